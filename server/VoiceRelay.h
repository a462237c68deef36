#ifndef VELMORAN_SERVER_VOICERELAY_H
#define VELMORAN_SERVER_VOICERELAY_H

#include "core/PacketHandler.h"
#include "core/PacketLayout.h"
#include "server/RelayRoutes.h"

#include <ace/INET_Addr.h>

#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace velmoran {
namespace server {

// The UDP thread's own work: it reads what waits on the socket in batches,
// relays voice by the routes the command thread published last, sends the
// relayed datagrams in batches, and hands what only the node can answer (a
// hello, a keep-alive, voice from an address no route knows) to the command
// thread through a bounded queue, after what it already sent (each sender's
// order kept). It never takes the command reactor's lock and needs no
// reactor: whoever reads a datagram calls Receive, and the command thread
// publishes routes to it and drains its queue.
class VoiceRelay
{
public:
    // Told on the UDP thread that datagrams wait for the node.
    class Listener
    {
    public:
        virtual void OnHandedOver() = 0;

    protected:
        ~Listener() = default;
    };

    // One datagram to a receiver; the bytes and the address must outlive the send.
    struct OutgoingDatagram
    {
        const char* data;
        int len;
        const ACE_INET_Addr* to;
    };
    // What the UDP thread handed over, in the order it came.
    struct NodeDatagram
    {
        std::vector<char> bytes;
        ACE_INET_Addr from;
        bool voice = false; // relayed voice, its kind already set
        int srcuserid = 0;
        int destuserid = 0;
    };
    // Handed over and not yet taken: a flood the command thread cannot
    // follow is dropped beyond this, as a full socket would.
    static constexpr size_t MAX_NODE_DATAGRAMS = 4096;
    // Taken by the command thread a batch at a time.
    static constexpr size_t NODE_DATAGRAM_BATCH = 64;

    typedef std::chrono::steady_clock Clock;
    // A hold not renewed for this long is forgotten: a later move of the
    // user's address is taken at once, as after a NAT rebinding.
    static constexpr std::chrono::seconds HOLD_MEMORY{2};

    explicit VoiceRelay(Listener& listener);
    VoiceRelay(const VoiceRelay&) = delete;
    VoiceRelay& operator=(const VoiceRelay&) = delete;

    // --- The UDP thread ---
    // One pass: the datagram its reader took from `socket`, then what else
    // waits there (at most a read batch), then the relayed voice sent.
    void Receive(ACE_HANDLE socket, const char* data, int len, const ACE_INET_Addr& from);

    // --- Either thread ---
    // Many datagrams a system call; a receiver the kernel refuses is passed over.
    static void SendDatagrams(ACE_HANDLE socket, const std::vector<OutgoingDatagram>& datagrams);
    // Voice bytes received and relayed, counted by both threads.
    uint64_t GetVoiceRX() const { return m_nVoiceRX.load(std::memory_order_relaxed); }
    uint64_t GetVoiceTX() const { return m_nVoiceTX.load(std::memory_order_relaxed); }
    void CountVoiceTX(uint64_t bytes) { m_nVoiceTX += bytes; }
    void ResetCounters();

    // --- The command thread ---
    // Replaces the routes; the UDP thread takes them at its next packet,
    // after sending what it queued by the older. Freed here, not there.
    void Publish(std::shared_ptr<const RelayRoutes> routes);
    // The routes published last.
    const RelayRoutes* GetRoutes() const { return m_routes.get(); }
    // Counts the routes published: a change of who hears whom moves it.
    uint64_t GetRoutesVersion() const { return m_routesVersion.load(std::memory_order_acquire); }
    // Takes the next handed-over datagrams, at most NODE_DATAGRAM_BATCH;
    // true when more wait. Taken voice holds its senders' later packets back
    // until ReleaseTaken, so that none overtakes it.
    bool TakeHandedOver(std::vector<NodeDatagram>& taken);
    void ReleaseTaken(const std::vector<NodeDatagram>& taken);
    bool HasHandedOver();
    void ClearHandedOver();
    // Datagrams handed over in all.
    uint64_t GetHandedOverCount() const { return m_nHandedOver.load(std::memory_order_relaxed); }

    // Holds: the node refused to move `userid`'s UDP address away from
    // `current` before `until`. Until then what comes for that user from
    // anywhere else (voice, hellos, keep-alives) is dropped here and
    // counted, never handed over.
    void HoldAddress(int userid, const ACE_INET_Addr& current, Clock::time_point until);
    // A held user's address moved after all, its hold run out: the hold
    // follows it to `current` until `until`. Nothing for a user not held.
    void FollowHeldAddress(int userid, const ACE_INET_Addr& current, Clock::time_point until);
    // The user id is gone: the next user given it is not held.
    void ForgetHold(int userid);
    uint64_t GetHeldDrops() const { return m_nHeldDrops.load(std::memory_order_relaxed); }

private:
    // What waits on the socket after the datagram the reader took, in one
    // recvmmsg; with it a pass reads at most 64, so that the UDP reactor
    // serves its other events in a flood.
    static constexpr int READ_BATCH = 63;

    int ReadWaiting(ACE_HANDLE socket);
    void HandleDatagram(const char* data, int len, const ACE_INET_Addr& from);
    void ReceivedVoice(Packet& packet, int srcuserid, int destuserid, const ACE_INET_Addr& from);
    // False when the routes cannot tell (a sender the node must check).
    // The packet is queued until SendRelayed.
    bool RelayByRoutes(int srcuserid, int destuserid, Packet& packet, const ACE_INET_Addr& from);
    // The latest published routes, taken when a newer version is out.
    const RelayRoutes* CurrentRoutes();
    void SendRelayed();
    void HandToNode(const char* data, int len, const ACE_INET_Addr& from, bool voice, int srcuserid,
                    int destuserid);
    bool HasQueuedVoice(int srcuserid);
    // True (and counted) when `userid` is held at an address other than `from`.
    bool IsHeld(int userid, const ACE_INET_Addr& from);
    // The user id a hello or keep-alive speaks for, 0 for none.
    static int ShortPacketUserID(const char* data, int len);

    Listener& m_listener;
    std::atomic<uint64_t> m_nVoiceTX{0};
    std::atomic<uint64_t> m_nVoiceRX{0};

    // The UDP thread's own: the socket of the pass, its read batch, its
    // routes, the receivers they gave for one packet, and the send queue.
    ACE_HANDLE m_passSocket = ACE_INVALID_HANDLE;
    char m_buffers[READ_BATCH][PacketHandler::MAX_DATAGRAM_SIZE];
    ACE_INET_Addr m_froms[READ_BATCH];
    iovec m_vectors[READ_BATCH];
    mmsghdr m_messages[READ_BATCH];
    std::shared_ptr<const RelayRoutes> m_udpRoutes;
    uint64_t m_udpRoutesVersion = 0;
    std::vector<const ACE_INET_Addr*> m_routeAddrs;
    std::vector<OutgoingDatagram> m_relayed;
    uint64_t m_nRelayedBytes = 0;

    // The published routes (replaced by the command thread only) and their
    // version; the mutex guards only the hand-over of the pointer. Routes
    // the UDP thread let go wait in m_returnedRoutes, so that the command
    // thread, not the relay, frees them.
    std::mutex m_routesMutex;
    std::shared_ptr<const RelayRoutes> m_routes;
    std::shared_ptr<const RelayRoutes> m_returnedRoutes;
    std::atomic<uint64_t> m_routesVersion{0};

    // The hand-over queue, and the voice it holds by sender.
    std::mutex m_handOverMutex;
    std::deque<NodeDatagram> m_handedOver;
    std::unordered_map<int, int> m_queuedVoice; // under m_handOverMutex
    std::atomic<int> m_nQueuedVoice{0};         // their sum, read without the lock
    std::atomic<uint64_t> m_nHandedOver{0};

    struct Hold
    {
        ACE_INET_Addr current;
        Clock::time_point until;
    };
    std::mutex m_holdsMutex;
    std::unordered_map<int, Hold> m_holds; // by user id, under m_holdsMutex
    std::atomic<size_t> m_nHolds{0};       // their number, read without the lock
    std::atomic<uint64_t> m_nHeldDrops{0};
};

} // namespace server
} // namespace velmoran

#endif
