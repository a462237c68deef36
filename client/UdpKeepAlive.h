#ifndef VELMORAN_CLIENT_UDPKEEPALIVE_H
#define VELMORAN_CLIENT_UDPKEEPALIVE_H

#include "core/PacketHandler.h"
#include "core/TimerHandler.h"

#include <ace/INET_Addr.h>

#include <map>

class ACE_Reactor;

namespace velmoran {
namespace client {

// Every ten seconds each destination owes an answer; until it gives one
// (the owner calls RemoveActiveDestination on its keep-alive reply) it gets
// a keep-alive every half second. Runs on the reactor's thread or under its
// lock; no lock of its own.
class UdpKeepAlive : public TimerListener
{
public:
    static constexpr int TIMER_ROUND = 1;
    static constexpr int TIMER_PROBE = 2;
    static const ACE_Time_Value ROUND_INTERVAL;
    static const ACE_Time_Value PROBE_INTERVAL;

    explicit UdpKeepAlive(ACE_Reactor* reactor);
    virtual ~UdpKeepAlive();

    UdpKeepAlive(const UdpKeepAlive&) = delete;
    UdpKeepAlive& operator=(const UdpKeepAlive&) = delete;

    void SetListener(PacketListener* listener) { m_pListener = listener; }
    // The length of a round; takes effect when the next round timer starts
    // (tests shorten it).
    void SetRoundInterval(const ACE_Time_Value& interval) { m_roundInterval = interval; }

    void AddDestination(int userid, int ownid, const ACE_INET_Addr& addr);
    bool HasDestination(int userid) const { return m_mDests.count(userid) > 0; }
    void RemoveDestination(int userid);
    // The destination answered this round.
    void RemoveActiveDestination(int userid);
    void RemoveAll();

    int OnTimer(int timerId, int userData) override;

private:
    struct Destination
    {
        int ownid;
        ACE_INET_Addr addr;
    };

    void CancelTimer(long& timerId);

    ACE_Reactor* m_pReactor;
    long m_nKeepAliveID;
    long m_nActiveID;
    std::map<int, Destination> m_mDests;
    std::map<int, Destination> m_mActiveDests;
    PacketListener* m_pListener;
    ACE_Time_Value m_roundInterval;
};

} // namespace client
} // namespace velmoran

#endif
