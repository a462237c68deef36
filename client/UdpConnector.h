#ifndef VELMORAN_CLIENT_UDPCONNECTOR_H
#define VELMORAN_CLIENT_UDPCONNECTOR_H

#include "core/PacketHandler.h"
#include "core/TimerHandler.h"

#include <ace/INET_Addr.h>

#include <chrono>
#include <map>
#include <set>
#include <utility>
#include <vector>

class ACE_Reactor;

namespace velmoran {
namespace client {

// Sends a hello every half second to each destination (0 = the server,
// else a user) until the owner removes it on its acknowledgement. Each
// destination keeps the half second of its own add, so members added in a
// burst get their hellos a slice at a time, not all in one round. Runs on
// the reactor's thread or under its lock; no lock of its own.
class UdpConnector : public TimerListener
{
public:
    static constexpr int TIMER_HELLO = 1;
    static const ACE_Time_Value HELLO_INTERVAL;
    // How often the hellos that have come due go out.
    static const ACE_Time_Value HELLO_SLICE;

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
    using TimePoint = std::chrono::steady_clock::time_point;

    struct Destination
    {
        int ownid;
        ACE_INET_Addr addr;
        TimePoint added;
        TimePoint due;
    };

    void SendHellos();

    ACE_Reactor* m_pReactor;
    std::map<int, Destination> m_dests;
    // The destinations by the time their next hello is due.
    std::set<std::pair<TimePoint, int>> m_due;
    PacketListener* m_pListener;
    long m_nUdpTimerID;
};

} // namespace client
} // namespace velmoran

#endif
