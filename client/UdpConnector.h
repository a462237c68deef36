#ifndef VELMORAN_CLIENT_UDPCONNECTOR_H
#define VELMORAN_CLIENT_UDPCONNECTOR_H

#include "core/PacketHandler.h"
#include "core/TimerHandler.h"

#include <ace/INET_Addr.h>

#include <chrono>
#include <map>
#include <vector>

class ACE_Reactor;

namespace velmoran {
namespace client {

// Sends a hello every half second to each destination (0 = the server,
// else a user) until the owner removes it on its acknowledgement. Runs on
// the reactor's thread or under its lock; no lock of its own.
class UdpConnector : public TimerListener
{
public:
    static constexpr int TIMER_HELLO = 1;
    static const ACE_Time_Value HELLO_INTERVAL;

    explicit UdpConnector(ACE_Reactor* reactor);
    virtual ~UdpConnector();

    UdpConnector(const UdpConnector&) = delete;
    UdpConnector& operator=(const UdpConnector&) = delete;

    void SetListener(PacketListener* listener) { m_pListener = listener; }

    // Replaces an earlier record of the same id; `ownid` goes into the packets.
    void AddDestination(int userid, int ownid, const ACE_INET_Addr& addr);
    void RemoveDestination(int userid);
    bool HasDestination(int userid) const { return m_dests.count(userid) > 0; }
    // The ids added at least `timeout` ago, in id order.
    std::vector<int> GetExpiredDestinations(std::chrono::milliseconds timeout) const;
    void RemoveAll();

    int OnTimer(int timerId, int userData) override;

private:
    struct Destination
    {
        int ownid;
        ACE_INET_Addr addr;
        std::chrono::steady_clock::time_point added;
    };

    void SendHellos();

    ACE_Reactor* m_pReactor;
    std::map<int, Destination> m_dests;
    PacketListener* m_pListener;
    long m_nUdpTimerID;
};

} // namespace client
} // namespace velmoran

#endif
