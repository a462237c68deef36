#ifndef VELMORAN_CORE_PACKETHANDLER_H
#define VELMORAN_CORE_PACKETHANDLER_H

#include <ace/Event_Handler.h>
#include <ace/INET_Addr.h>
#include <ace/SOCK_Dgram.h>

#include <atomic>
#include <mutex>
#include <set>

namespace velmoran {

// The owner of a UDP socket: it receives the datagrams and sends its own.
class PacketListener
{
public:
    virtual void ReceivedPacket(const char* data, int len, const ACE_INET_Addr& from) = 0;
    // Sends one datagram on the owner's socket (the handler never calls it).
    virtual int SendPacket(const char* data, int len, const ACE_INET_Addr& to) = 0;

protected:
    ~PacketListener() = default;
};

// The UDP socket on a reactor. Listeners may be added and removed from any
// thread, and from inside ReceivedPacket.
class PacketHandler : public ACE_Event_Handler
{
public:
    static constexpr int PRIORITY = 10;
    // Longer datagrams are cut to this; no valid packet is longer.
    static constexpr int MAX_DATAGRAM_SIZE = 512;
    static constexpr int SOCKET_BUFFER_SIZE = 0x20000;

    explicit PacketHandler(ACE_Reactor* reactor);
    // Leaves the reactor if still registered, so it never calls a dead handler.
    ~PacketHandler() override;

    PacketHandler(const PacketHandler&) = delete;
    PacketHandler& operator=(const PacketHandler&) = delete;

    bool Open(const ACE_INET_Addr& local);
    bool Close();

    void AddListener(PacketListener* listener);
    void RemoveListener(PacketListener* listener);

    ACE_SOCK_Dgram& GetSocket() { return m_socket; }

    ACE_HANDLE get_handle() const override;
    int handle_input(ACE_HANDLE handle) override;
    int handle_close(ACE_HANDLE handle, ACE_Reactor_Mask mask) override;

private:
    ACE_SOCK_Dgram m_socket;
    std::set<PacketListener*> m_listeners;
    std::recursive_mutex m_mutex;
    // Whether the reactor still holds this handler (it lets go in handle_close
    // when it shuts down first).
    std::atomic<bool> m_bRegistered;
};

} // namespace velmoran

#endif
