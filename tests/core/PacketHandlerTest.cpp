/*
 * Exercises PacketHandler, which receives UDP datagrams through a reactor and passes each one to
 * its registered PacketListener objects. The fixture opens a handler on loopback and reads back
 * the port it was bound to. It then opens a second socket that sends to that port, and tests pump
 * the reactor until a recording listener has seen what was sent. The cases cover cutting datagrams
 * to the receive buffer, adding and removing listeners, changes to the set during delivery,
 * reopening, a port already in use and a missing reactor.
 */
#include "core/PacketHandler.h"
#include "ReactorTestSupport.h"
#include "support/LogCapture.h"

#include <ace/SOCK_Dgram.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace reactortest;
using velmoran::PacketHandler;
using velmoran::PacketListener;

namespace {

// Records each delivered datagram and its sender, then runs onPacket when one is set, so a test
// can act from inside a delivery. SendPacket returns -1 and is not used here.
class RecordingPacketListener : public PacketListener
{
public:
    void ReceivedPacket(const char* data, int len, const ACE_INET_Addr& from) override
    {
        // Stores exactly len bytes, so a datagram cut short is seen at the length it was delivered
        // with.
        packets.emplace_back(data, static_cast<size_t>(len));
        senders.push_back(from);
        if (onPacket)
            onPacket();
    }
    int SendPacket(const char*, int, const ACE_INET_Addr&) override { return -1; }

    std::vector<std::string> packets;
    std::vector<ACE_INET_Addr> senders;
    std::function<void()> onPacket;
};

class PacketHandlerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_reactor = MakeReactor();
        m_handler.reset(new PacketHandler(m_reactor.get()));
        ASSERT_TRUE(m_handler->Open(Loopback()));
        ACE_INET_Addr bound;
        // The handler's actual port is read back and becomes the address Send targets.
        m_handler->GetSocket().get_local_addr(bound);
        m_address = Loopback(bound.get_port_number());
        ASSERT_EQ(0, m_sender.open(Loopback()));
    }

    // The sender and handler are closed first, then the handler is destroyed before the reactor,
    // so it never outlives the reactor it is registered with.
    void TearDown() override
    {
        m_sender.close();
        if (m_handler)
            m_handler->Close();
        m_handler.reset();
        m_reactor.reset();
    }

    void Send(const std::string& data)
    {
        // ASSERT inside a void helper only returns from Send; the test that called it goes on
        // unless it checks for a fatal failure.
        ASSERT_EQ(static_cast<ssize_t>(data.size()), m_sender.send(data.data(), data.size(), m_address));
    }

    std::unique_ptr<ACE_Reactor> m_reactor;
    std::unique_ptr<PacketHandler> m_handler;
    ACE_INET_Addr m_address;
    ACE_SOCK_Dgram m_sender;
};

TEST_F(PacketHandlerTest, DatagramsReachTheListenerCutToTheBuffer)
{
    RecordingPacketListener listener;
    m_handler->AddListener(&listener);

    struct Case
    {
        const char* name;
        size_t sent;
        size_t delivered; // 0: not delivered at all
    };
    // A datagram longer than MAX_DATAGRAM_SIZE arrives cut to that size rather than being dropped.
    // An empty datagram reaches no listener, which shows as a count of one: the marker alone.
    const Case kCases[] = {
        {"one byte", 1, 1},
        {"a full buffer", PacketHandler::MAX_DATAGRAM_SIZE, PacketHandler::MAX_DATAGRAM_SIZE},
        {"longer than the buffer", 600, PacketHandler::MAX_DATAGRAM_SIZE},
        {"empty", 0, 0},
    };
    for (const Case& k : kCases)
    {
        SCOPED_TRACE(k.name);
        listener.packets.clear();
        listener.senders.clear();
        const std::string data = Pattern(k.sent);
        Send(data);
        // A marker after each datagram shows that the handler goes on receiving.
        Send("marker");
        // Waiting for the marker, sent second, bounds the wait; the checks below then look at what
        // the datagram before it produced.
        ASSERT_TRUE(PumpUntil(*m_reactor, [&] {
            return !listener.packets.empty() && listener.packets.back() == "marker";
        }));
        if (k.delivered == 0)
        {
            EXPECT_EQ(1u, listener.packets.size());
            continue;
        }
        ASSERT_EQ(2u, listener.packets.size());
        EXPECT_EQ(data.substr(0, k.delivered), listener.packets[0]);
        ACE_INET_Addr sender;
        m_sender.get_local_addr(sender);
        EXPECT_EQ(sender.get_port_number(), listener.senders[0].get_port_number());
        EXPECT_STREQ("127.0.0.1", listener.senders[0].get_host_addr());
    }
}

TEST_F(PacketHandlerTest, EveryListenerHearsEachDatagramAndRemovedOnesNoMore)
{
    RecordingPacketListener first, second;
    m_handler->AddListener(&first);
    m_handler->AddListener(&second);
    // Adding a listener a second time must still give it each datagram once, as the counts of 1
    // and 2 confirm.
    m_handler->AddListener(&first); // once only

    Send("one");
    ASSERT_TRUE(PumpUntil(*m_reactor, [&] { return first.packets.size() == 1 && second.packets.size() == 1; }));

    m_handler->RemoveListener(&second);
    m_handler->RemoveListener(&second); // absent: nothing happens
    Send("two");
    ASSERT_TRUE(PumpUntil(*m_reactor, [&] { return first.packets.size() == 2; }));
    // Extra rounds give a wrongly delivered datagram time to reach the removed listener before its
    // count is checked.
    PumpRounds(*m_reactor, 3);
    EXPECT_EQ(1u, second.packets.size());
    EXPECT_EQ(2u, first.packets.size());
}

// A listener may change the set while a datagram is being delivered: it does
// not block, and a listener removed meanwhile is not called any more.
TEST_F(PacketHandlerTest, ListenerMayChangeTheSetWhileADatagramIsDelivered)
{
    RecordingPacketListener a, b, late;
    // Whichever of a and b is called first removes both and adds late. Only one of them may
    // therefore ever record a packet, and late is checked only on the second datagram.
    auto dropBothAddLate = [&] {
        m_handler->RemoveListener(&a);
        m_handler->RemoveListener(&b);
        m_handler->AddListener(&late);
    };
    a.onPacket = dropBothAddLate;
    b.onPacket = dropBothAddLate;
    m_handler->AddListener(&a);
    m_handler->AddListener(&b);

    Send("one");
    ASSERT_TRUE(PumpUntil(*m_reactor, [&] { return a.packets.size() + b.packets.size() > 0; }));
    EXPECT_EQ(1u, a.packets.size() + b.packets.size()) << "a removed listener was still called";

    Send("two");
    ASSERT_TRUE(PumpUntil(*m_reactor, [&] { return !late.packets.empty() && late.packets.back() == "two"; }));
    EXPECT_EQ(1u, a.packets.size() + b.packets.size());
}

TEST_F(PacketHandlerTest, ClosedHandlerCanBeOpenedAgain)
{
    RecordingPacketListener listener;
    m_handler->AddListener(&listener);
    ASSERT_TRUE(m_handler->Close());
    // Reopening on the same address shows that Close released the port.
    ASSERT_TRUE(m_handler->Open(m_address));
    Send("again");
    ASSERT_TRUE(PumpUntil(*m_reactor, [&] { return listener.packets.size() == 1; }));
    EXPECT_EQ("again", listener.packets[0]);
}

TEST_F(PacketHandlerTest, OpenFailsOnAPortInUse)
{
    PacketHandler other(m_reactor.get());
    // The fixture's handler holds this port, so a second handler's Open on it returns false.
    EXPECT_FALSE(other.Open(m_address));
}

TEST(PacketHandler, WithoutAReactorItReportsAndStaysUnusable)
{
    LogCapture log;
    // A null reactor is reported as an assertion line in the log, and the handler then refuses
    // both Open and Close.
    PacketHandler handler(nullptr);
    EXPECT_NE(std::string::npos, log.Text().find("Failed assertion r in file")) << log.Text();
    EXPECT_FALSE(handler.Open(Loopback()));
    EXPECT_FALSE(handler.Close());
}

// A handler whose owner forgot Close leaves the reactor as it goes.
TEST(PacketHandler, DestroyedOpenHandlerLeavesTheReactor)
{
    std::unique_ptr<ACE_Reactor> reactor = MakeReactor();
    ACE_INET_Addr address;
    {
        PacketHandler handler(reactor.get());
        ASSERT_TRUE(handler.Open(Loopback()));
        ACE_INET_Addr bound;
        handler.GetSocket().get_local_addr(bound);
        address = Loopback(bound.get_port_number());
    }
    ACE_SOCK_Dgram sender;
    ASSERT_EQ(0, sender.open(Loopback()));
    sender.send("x", 1, address);
    PumpRounds(*reactor, 3);
    sender.close();
}

} // namespace
