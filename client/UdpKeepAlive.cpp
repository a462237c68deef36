/*
 * Sends keep-alives in rounds driven by two reactor timers. The round timer repeats while there is
 * any destination and at each round copies every destination into m_mActiveDests. The probe timer
 * repeats every half second while any destination is active and sends each of them a keep-alive.
 * RemoveActiveDestination and RemoveDestination stop each timer once its map is empty, so the
 * owner must remove every destination before destruction.
 */
#include "client/UdpKeepAlive.h"

#include "core/PacketLayout.h"
#include "core/vqassert.h"

#include <ace/Reactor.h>

namespace velmoran {
namespace client {

const ACE_Time_Value UdpKeepAlive::ROUND_INTERVAL(10);
const ACE_Time_Value UdpKeepAlive::PROBE_INTERVAL(0, 500000);

UdpKeepAlive::UdpKeepAlive(ACE_Reactor* reactor)
    : m_pReactor(reactor)
    , m_nKeepAliveID(-1)
    , m_nActiveID(-1)
    , m_pListener(nullptr)
    , m_roundInterval(ROUND_INTERVAL)
{
    if (!reactor)
        VQFAIL("reactor");
}

UdpKeepAlive::~UdpKeepAlive()
{
    // The owner must have removed everything before destruction; RemoveAll then stops whatever is
    // left.
    if (!m_mActiveDests.empty())
        VQFAIL("m_mActiveDests.empty()");
    if (!m_mDests.empty())
        VQFAIL("m_mDests.empty()");
    if (m_nKeepAliveID != -1)
        VQFAIL("m_nKeepAliveID == -1");
    if (m_nActiveID != -1)
        VQFAIL("m_nActiveID == -1");
    RemoveAll();
}

void UdpKeepAlive::AddDestination(int userid, int ownid, const ACE_INET_Addr& addr)
{
    RemoveDestination(userid);
    m_mDests[userid] = Destination{ownid, addr};
    // The first destination starts the round timer; the first keep-alive only goes out after the
    // first round.
    if (m_mDests.size() != 1 || !m_pReactor)
        return;

    if (m_nKeepAliveID != -1)
        VQFAIL("m_nKeepAliveID == -1");
    TimerHandler* timer = new TimerHandler(this, TIMER_ROUND, 0);
    m_nKeepAliveID = m_pReactor->schedule_timer(timer, nullptr, m_roundInterval, m_roundInterval);
    if (m_nKeepAliveID == -1)
    {
        VQFAIL("m_nKeepAliveID != -1");
        delete timer;
    }
}

void UdpKeepAlive::CancelTimer(long& timerId)
{
    if (timerId != -1 && m_pReactor)
        m_pReactor->cancel_timer(timerId, nullptr, 0);
    // Reset even without a reactor, so the id never refers to a cancelled timer.
    timerId = -1;
}

void UdpKeepAlive::RemoveDestination(int userid)
{
    m_mDests.erase(userid);
    if (m_mDests.empty() && m_nKeepAliveID != -1)
        CancelTimer(m_nKeepAliveID);
    // A destination that is gone no longer owes an answer.
    RemoveActiveDestination(userid);
}

void UdpKeepAlive::RemoveActiveDestination(int userid)
{
    m_mActiveDests.erase(userid);
    if (m_mActiveDests.empty() && m_nActiveID != -1)
        CancelTimer(m_nActiveID);
}

void UdpKeepAlive::RemoveAll()
{
    while (!m_mDests.empty())
        RemoveDestination(m_mDests.begin()->first);
    // Nothing may stay active without a destination.
    while (!m_mActiveDests.empty())
        RemoveActiveDestination(m_mActiveDests.begin()->first);
}

int UdpKeepAlive::OnTimer(int timerId, int)
{
    switch (timerId)
    {
    case TIMER_ROUND:
    {
        const bool wasEmpty = m_mActiveDests.empty();
        for (const auto& entry : m_mDests)
            m_mActiveDests.insert(entry);
        // A non-empty active map before the round means the probe timer already runs.
        if (!wasEmpty || m_mActiveDests.empty() || !m_pReactor)
            break;
        if (m_nActiveID != -1)
            VQFAIL("m_nActiveID == -1");
        TimerHandler* timer = new TimerHandler(this, TIMER_PROBE, 0);
        m_nActiveID = m_pReactor->schedule_timer(timer, nullptr, PROBE_INTERVAL, PROBE_INTERVAL);
        if (m_nActiveID == -1)
        {
            VQFAIL("m_nActiveID != -1");
            delete timer;
        }
        break;
    }
    case TIMER_PROBE:
        // Without a listener the round still goes on but nothing is sent.
        if (!m_pListener)
            break;
        for (const auto& entry : m_mActiveDests)
        {
            KeepAlivePacket packet(entry.second.ownid, false);
            m_pListener->SendPacket(packet.GetPacket(), packet.GetPacketSize(), entry.second.addr);
        }
        break;
    default:
        VQFAIL("0");
        break;
    }
    return 0;
}

} // namespace client
} // namespace velmoran
