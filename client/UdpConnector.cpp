/*
 * Keeps sending hellos to each destination from its add until it is removed, driven by one
 * repeating reactor timer that exists only while at least one destination does. AddDestination
 * records the destination and its first due time in both m_dests and m_due, RemoveDestination
 * takes it out of both, and OnTimer hands each slice to SendHellos. m_due orders destinations by
 * their next hello, so each slice looks only at those already due. The two containers must be
 * changed together: a due time in a Destination always matches its entry in m_due.
 */
#include "client/UdpConnector.h"

#include "core/PacketLayout.h"
#include "core/vqassert.h"

#include <ace/Reactor.h>

#include <algorithm>

namespace velmoran {
namespace client {

const ACE_Time_Value UdpConnector::HELLO_INTERVAL(0, 500000);
const ACE_Time_Value UdpConnector::HELLO_SLICE(0, 50000);

namespace {

std::chrono::steady_clock::duration ToDuration(const ACE_Time_Value& value)
{
    // usec() is only the microsecond part, so the seconds are added separately: (0, 500000) gives
    // 500000 microseconds.
    return std::chrono::microseconds(value.usec()) + std::chrono::seconds(value.sec());
}

} // namespace

UdpConnector::UdpConnector(ACE_Reactor* reactor)
    : m_pReactor(reactor)
    , m_pListener(nullptr)
    , m_nUdpTimerID(-1)
{
    if (!reactor)
        VQFAIL("reactor");
}

UdpConnector::~UdpConnector()
{
    RemoveAll();
}

void UdpConnector::AddDestination(int userid, int ownid, const ACE_INET_Addr& addr)
{
    // Also drops the old due entry; without it m_due would keep a second entry for the id.
    RemoveDestination(userid);
    const TimePoint now = std::chrono::steady_clock::now();
    const TimePoint due = now + ToDuration(HELLO_INTERVAL);
    m_dests[userid] = Destination{ownid, addr, now, due};
    m_due.emplace(due, userid);
    // Only the first destination starts the timer; the rest share it.
    if (m_dests.size() != 1 || !m_pReactor)
        return;

    if (m_nUdpTimerID != -1)
        VQFAIL("m_nUdpTimerID == -1");
    TimerHandler* timer = new TimerHandler(this, TIMER_HELLO, 0);
    // Fires every slice (50 ms), not every interval, so each destination goes out within a slice
    // of its own due time.
    m_nUdpTimerID = m_pReactor->schedule_timer(timer, nullptr, HELLO_SLICE, HELLO_SLICE);
    if (m_nUdpTimerID < 0)
    {
        VQFAIL("m_nUdpTimerID >= 0");
        delete timer;
    }
}

void UdpConnector::RemoveDestination(int userid)
{
    const auto found = m_dests.find(userid);
    if (found == m_dests.end())
        return;
    m_due.erase(std::make_pair(found->second.due, userid));
    m_dests.erase(found);
    // The last removal stops the timer; the next add starts a new one.
    if (!m_dests.empty())
        return;
    if (m_nUdpTimerID >= 0 && m_pReactor)
        m_pReactor->cancel_timer(m_nUdpTimerID, nullptr, 0);
    m_nUdpTimerID = -1;
}

std::vector<int> UdpConnector::GetExpiredDestinations(std::chrono::milliseconds timeout) const
{
    std::vector<int> expired;
    const auto now = std::chrono::steady_clock::now();
    for (const auto& entry : m_dests)
    {
        if (entry.second.added + timeout <= now)
            expired.push_back(entry.first);
    }
    return expired;
}

void UdpConnector::RemoveAll()
{
    // Each pass removes the first id, so the last one also cancels the timer.
    while (!m_dests.empty())
        RemoveDestination(m_dests.begin()->first);
}

int UdpConnector::OnTimer(int, int)
{
    SendHellos();
    return 0;
}

void UdpConnector::SendHellos()
{
    if (!m_pListener)
        return;
    const TimePoint now = std::chrono::steady_clock::now();
    const auto interval = ToDuration(HELLO_INTERVAL);
    // Each destination due goes out once, then waits its half second (from
    // when it was due, so a late round does not shift it for good); its
    // next due lies past `now`, so the loop ends. The node is moved, not
    // made anew.
    while (!m_due.empty() && m_due.begin()->first <= now)
    {
        auto node = m_due.extract(m_due.begin());
        const auto found = m_dests.find(node.value().second);
        // An entry with no destination is simply not reinserted.
        if (found == m_dests.end())
            continue;
        Destination& dest = found->second;
        HelloPacket packet(dest.ownid);
        m_pListener->SendPacket(packet.GetPacket(), packet.GetPacketSize(), dest.addr);
        // A round that ran very late does not let hellos bunch up: due 500 ms, run at 520 gives
        // max(1000, 970) = 1000; run at 1200 gives max(1000, 1650) = 1650.
        dest.due = std::max(node.value().first + interval, now + interval - ToDuration(HELLO_SLICE));
        node.value().first = dest.due;
        m_due.insert(std::move(node));
    }
}

} // namespace client
} // namespace velmoran
