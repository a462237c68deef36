#include "client/UdpConnector.h"

#include "core/PacketLayout.h"
#include "core/vqassert.h"

#include <ace/Reactor.h>

namespace velmoran {
namespace client {

const ACE_Time_Value UdpConnector::HELLO_INTERVAL(0, 500000);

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
    RemoveDestination(userid);
    m_dests[userid] = Destination{ownid, addr, std::chrono::steady_clock::now()};
    if (m_dests.size() != 1 || !m_pReactor)
        return;

    if (m_nUdpTimerID != -1)
        VQFAIL("m_nUdpTimerID == -1");
    TimerHandler* timer = new TimerHandler(this, TIMER_HELLO, 0);
    m_nUdpTimerID = m_pReactor->schedule_timer(timer, nullptr, HELLO_INTERVAL, HELLO_INTERVAL);
    if (m_nUdpTimerID < 0)
    {
        VQFAIL("m_nUdpTimerID >= 0");
        delete timer;
    }
}

void UdpConnector::RemoveDestination(int userid)
{
    if (m_dests.erase(userid) == 0 || !m_dests.empty())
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
    for (const auto& entry : m_dests)
    {
        HelloPacket packet(entry.second.ownid);
        m_pListener->SendPacket(packet.GetPacket(), packet.GetPacketSize(), entry.second.addr);
    }
}

} // namespace client
} // namespace velmoran
