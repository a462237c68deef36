#include "server/UdpTestSupport.h"

#include "server/RelayRoutes.h"
#include "server/SubscriptionBits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

using namespace servertest;
using velmoran::server::ServerNodeInspector;
using velmoran::server::ServerNodeProperties;
using namespace velmoran;

namespace {

const Bytes KEEPALIVE_REPLY = {PACKET_KIND_KEEPALIVE_REPLY, PACKET_PROTOCOL, MINIMUM_PACKET_SIZE, 0, 0, 0};
const int UNKNOWN_USER = 999;

// The receivers of one packet: how many copies each client got.
using Heard = std::map<std::string, int>;

class RelayRoutesTest : public VoiceTest
{
protected:
    struct Named
    {
        std::string name;
        VoiceClient* client;
    };

    // ann, bob and cid in /a/, dan in /b/, eve in no channel, two
    // administrators.
    void Cast()
    {
        ann = User("ann");
        bob = User("bob");
        cid = User("cid");
        dan = User("dan");
        eve = User("eve");
        adm = AdminUser();
        sue = AdminUser();
        Join(*ann, "/a/");
        Join(*bob, "/a/");
        Join(*cid, "/a/");
        Join(*dan, "/b/");
        everybody = {{"ann", ann.get()}, {"bob", bob.get()}, {"cid", cid.get()}, {"dan", dan.get()},
                     {"eve", eve.get()}, {"adm", adm.get()}, {"sue", sue.get()}};
        for (const Named& n : everybody)
            n.client->Sync();
    }

    // One packet of `sender` to `dest`, and who got it. The sender's
    // keep-alive, answered after the packet, says the relay is done.
    Heard Relay(VoiceClient& sender, int dest, int packetno)
    {
        Heard heard;
        const Bytes packet = VoiceBytes(PACKET_KIND_AUDIO_FORWARD, sender.userid, dest, 20, packetno);
        EXPECT_TRUE(sender.udp.Send(packet));
        EXPECT_TRUE(sender.udp.Send(KeepAliveBytes(sender.userid)));
        for (Bytes got = sender.udp.Read(); got != KEEPALIVE_REPLY; got = sender.udp.Read())
        {
            if (got.empty())
            {
                ADD_FAILURE() << "no keep-alive answer";
                return heard;
            }
            ++heard[NameOf(sender)];
        }
        for (const Named& n : everybody)
        {
            if (n.client == &sender)
                continue;
            for (Bytes got = n.client->udp.Read(std::chrono::milliseconds(0)); !got.empty();
                 got = n.client->udp.Read(std::chrono::milliseconds(0)))
            {
                EXPECT_EQ(got, Remarked(packet, PACKET_KIND_AUDIO));
                ++heard[n.name];
            }
        }
        return heard;
    }

    // Who should hear that packet by the rules the node's users hold.
    Heard ByTheUsers(const VoiceClient& sender, int dest)
    {
        Heard heard;
        for (uint16_t port : ServerNodeInspector::ReceiversByTheUsers(server.node, sender.userid, dest))
        {
            for (const Named& n : everybody)
            {
                if (n.client->udp.Port() == port)
                    ++heard[n.name];
            }
        }
        return heard;
    }

    std::string NameOf(const VoiceClient& client) const
    {
        for (const Named& n : everybody)
        {
            if (n.client == &client)
                return n.name;
        }
        return "?";
    }

    std::unique_ptr<VoiceClient> ann, bob, cid, dan, eve, adm, sue;
    std::vector<Named> everybody;
};

// A series of changes. After each, for every sender and destination, the
// packet relayed by the routes the change published reaches the receivers
// the node's users say should hear it, each once.
TEST_F(RelayRoutesTest, AfterEveryChangeTheRoutesRelayAsTheUsersSay)
{
    Cast();
    auto command = [](VoiceClient* client, std::string line, std::string answer) {
        return [client, line, answer] {
            const std::vector<std::string> lines = client->Command(line);
            EXPECT_EQ(FindLine(lines, "error"), "") << line;
            EXPECT_TRUE(answer.empty() || !FindLine(lines, answer).empty()) << line;
        };
    };
    struct Step
    {
        const char* what;
        std::function<void()> apply;
    };
    const std::vector<Step> kSteps = {
        {"bob unsubscribed ann", command(bob.get(), "unsubscribe userid=" + Id(ann->userid) + " audio=1", "ok")},
        {"adm intercepts", command(adm.get(), "subscribe audio=1", "ok")},
        {"sue subscribed dan", command(sue.get(), "subscribe userid=" + Id(dan->userid) + " audio=1", "ok")},
        {"cid unsubscribed sue", command(cid.get(), "unsubscribe userid=" + Id(sue->userid) + " audio=1", "ok")},
        {"bob subscribed ann again", command(bob.get(), "subscribe userid=" + Id(ann->userid) + " audio=1", "ok")},
        {"subscriptions off", [this] { SetProperty(&ServerNodeProperties::subscriptions, false); }},
        {"dan joined /a/", command(dan.get(), "join channel=\"/a/\"", "done")},
        {"ann left", command(ann.get(), "leave", "left")},
        {"subscriptions on", [this] { SetProperty(&ServerNodeProperties::subscriptions, true); }},
        {"adm moved ann to /a/", command(adm.get(), "moveuser userid=" + Id(ann->userid) + " destchannel=\"/a/\"", "")},
        {"adm stopped intercepting", command(adm.get(), "unsubscribe audio=1", "ok")},
        {"dan logged out", command(dan.get(), "logout", "loggedout")},
        {"sue logged out", command(sue.get(), "logout", "loggedout")},
        {"dan logged in", command(dan.get(), LoginLine("dan"), "done")},
        {"sue logged in as administrator",
         command(sue.get(), "admin username=\"Admin\" password=\"pw\" protocol=\"3.9\"", "done")},
        {"dan joined /b/", command(dan.get(), "join channel=\"/b/\"", "done")},
    };

    std::vector<int> destinations = {0, UNKNOWN_USER};
    for (const Named& n : everybody)
        destinations.push_back(n.client->userid);
    int packetno = 0;
    int heardSomething = 0;
    for (const Step& step : kSteps)
    {
        SCOPED_TRACE(step.what);
        step.apply();
        for (const Named& n : everybody)
            n.client->Sync();
        for (const Named& sender : everybody)
        {
            for (int dest : destinations)
            {
                SCOPED_TRACE(sender.name + " to " + Id(dest));
                const Heard byRoutes = Relay(*sender.client, dest, ++packetno);
                const Heard byUsers = ByTheUsers(*sender.client, dest);
                EXPECT_EQ(byRoutes, byUsers);
                heardSomething += byUsers.empty() ? 0 : 1;
            }
        }
    }
    // Not every state is silent.
    EXPECT_GT(heardSomething, 200);
}

// A few cases the comparison above must see with their own eyes.
TEST_F(RelayRoutesTest, PublishedRoutesKeepTheRules)
{
    Cast();
    struct Case
    {
        const char* what;
        VoiceClient* sender;
        int dest;
        Heard expected;
    };
    adm->Command("subscribe audio=1");
    bob->Command("unsubscribe userid=" + Id(ann->userid) + " audio=1");
    const Case kCases[] = {
        {"channel, bob unsubscribed, adm intercepts", ann.get(), 0, {{"cid", 1}, {"adm", 1}}},
        {"to an administrator, heard once", ann.get(), adm->userid, {{"adm", 1}}},
        {"to a user in another channel", dan.get(), ann->userid, {{"adm", 1}}},
        {"an administrator to a user", sue.get(), eve->userid, {{"eve", 1}, {"adm", 1}}},
        {"no channel, no receivers", eve.get(), 0, {}},
        {"unknown destination", ann.get(), UNKNOWN_USER, {}},
    };
    int packetno = 0;
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Relay(*c.sender, c.dest, ++packetno), c.expected);
    }
}

// Both reactors on threads of their own. The talker's packets are numbered;
// a listener stops and starts hearing it while it talks. Whatever the
// talker sends after a change is answered goes by the new routes: nothing
// after a leave or an unsubscribe, everything after a join or a subscribe.
TEST_F(RelayRoutesTest, ARoutingChangeRacingWithVoiceTakesEffectWhenAnswered)
{
    ReactorThread cmdThread(server.cmdReactor);
    ReactorThread udpThread(server.udpReactor);
    ThreadedClient ann(server), bob(server), cid(server);
    ASSERT_TRUE(ann.Enter("ann", "/a/"));
    ASSERT_TRUE(bob.Enter("bob", "/a/"));
    ASSERT_TRUE(cid.Enter("cid", "/a/"));

    struct Change
    {
        const char* what;
        std::string stop, stopped, start, started;
    };
    const Change kChanges[] = {
        {"leave and join", "leave", "left", "join channel=\"/a/\"", "done"},
        {"unsubscribe and subscribe", "unsubscribe userid=" + Id(ann.userid) + " audio=1", "ok",
         "subscribe userid=" + Id(ann.userid) + " audio=1", "ok"},
    };
    const int kRounds = 15;
    const int kGap = 4; // packets sent between one change and the next
    const int kMaxPacket = 0xFFFF;

    for (const Change& change : kChanges)
    {
        SCOPED_TRACE(change.what);
        // The number of the packet the talker sends now; it is set before the send.
        std::atomic<int> sending(0);
        std::atomic<bool> moverDone(false);
        struct Round
        {
            int stopSent = 0, stopAnswered = 0, startSent = 0, startAnswered = 0;
        };
        std::vector<Round> rounds(kRounds);
        std::mutex heardLock;
        std::set<int> heard;
        std::vector<int> outOfOrder;
        std::atomic<int> lastHeard(0);
        bool answered = true;

        auto awaitPackets = [&](int count) {
            const int target = sending.load() + count;
            const Clock::time_point end = Clock::now() + WAIT_LIMIT;
            while (sending.load() < target && Clock::now() < end)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        };
        std::thread mover([&] {
            for (Round& round : rounds)
            {
                round.stopSent = sending.load();
                bob.Send(change.stop);
                if (bob.ReadLine(change.stopped).empty())
                    answered = false;
                round.stopAnswered = sending.load();
                awaitPackets(kGap);
                round.startSent = sending.load();
                bob.Send(change.start);
                if (bob.ReadLine(change.started).empty())
                    answered = false;
                round.startAnswered = sending.load();
                awaitPackets(kGap);
            }
            moverDone = true;
        });
        std::atomic<bool> listening(true);
        std::thread listener([&] {
            while (listening)
            {
                Bytes got = bob.udp.Read(std::chrono::milliseconds(10));
                if (got.size() > static_cast<size_t>(PACKET_AUDIO_INDEX_PACKETNO + 1))
                {
                    std::lock_guard<std::mutex> lock(heardLock);
                    const int number = GetUInt16(got, PACKET_AUDIO_INDEX_PACKETNO);
                    // Never twice, never out of order.
                    if (number <= lastHeard.load())
                        outOfOrder.push_back(number);
                    heard.insert(number);
                    lastHeard = number;
                }
            }
        });

        // The talker goes in step with a witness that stays in the channel,
        // so every packet is known to have gone out, and waits a moment for
        // bob too, so that bob's socket never overflows while bob's thread
        // is kept from running. Numbering starts afresh for each change.
        int packetno = 0;
        bool witnessed = true;
        while (!moverDone && packetno < kMaxPacket && witnessed)
        {
            sending = ++packetno;
            ann.udp.Send(VoiceBytes(PACKET_KIND_AUDIO_FORWARD, ann.userid, 0, 20, packetno));
            const Bytes got = cid.udp.Read();
            witnessed = got.size() > static_cast<size_t>(PACKET_AUDIO_INDEX_PACKETNO + 1) &&
                        GetUInt16(got, PACKET_AUDIO_INDEX_PACKETNO) == packetno;
            const Clock::time_point waitForBob = Clock::now() + std::chrono::milliseconds(2);
            while (lastHeard.load() < packetno && Clock::now() < waitForBob)
                std::this_thread::yield();
        }
        mover.join();
        // bob's last packets are on their way, or in its socket already.
        const Clock::time_point end = Clock::now() + WAIT_LIMIT;
        for (;;)
        {
            {
                std::lock_guard<std::mutex> lock(heardLock);
                if (heard.count(packetno) || Clock::now() > end)
                    break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        listening = false;
        listener.join();

        ASSERT_TRUE(witnessed);
        ASSERT_TRUE(answered);
        EXPECT_EQ(outOfOrder, std::vector<int>());
        ASSERT_LT(packetno, kMaxPacket);
        for (size_t r = 0; r < rounds.size(); ++r)
        {
            SCOPED_TRACE("round " + std::to_string(r));
            // A packet numbered below what `sending` read was relayed to
            // everybody before that read (the witness had it).
            const int nextStop = r + 1 < rounds.size() ? rounds[r + 1].stopSent : packetno + 1;
            // Sent after the stop was answered, relayed before the start was sent.
            for (int n = rounds[r].stopAnswered + 1; n < rounds[r].startSent; ++n)
                EXPECT_EQ(heard.count(n), 0u) << "packet " << n;
            // Sent after the start was answered, relayed before the next stop was sent.
            std::string missing;
            for (int n = rounds[r].startAnswered + 1; n < nextStop && n <= packetno; ++n)
                missing += heard.count(n) ? "" : " " + std::to_string(n);
            EXPECT_EQ(missing, "") << "stop sent " << rounds[r].stopSent << ", answered " << rounds[r].stopAnswered
                                   << "; start sent " << rounds[r].startSent << ", answered "
                                   << rounds[r].startAnswered << "; next stop sent " << nextStop;
        }
        // Back as it was for the next change.
        cid.udp.NothingFor(std::chrono::milliseconds(20));
        bob.udp.NothingFor(std::chrono::milliseconds(20));
    }

    udpThread.Stop();
    cmdThread.Stop();
}

// The talker moves to a new port every few packets, announced by a hello
// (its acknowledgement read first) or by its voice alone, while dan keeps
// joining and leaving the channel. Those who stay hear every packet once,
// in order; dan hears none twice or out of order.
TEST_F(RelayRoutesTest, VoiceKeepsItsOrderWhileTheTalkerMovesAndOthersComeAndGo)
{
    ReactorThread cmdThread(server.cmdReactor);
    ReactorThread udpThread(server.udpReactor);
    ThreadedClient ann(server), bob(server), cid(server), dan(server);
    ASSERT_TRUE(ann.Enter("ann", "/a/"));
    ASSERT_TRUE(bob.Enter("bob", "/a/"));
    ASSERT_TRUE(cid.Enter("cid", "/a/"));
    ASSERT_TRUE(dan.Enter("dan", "/b/"));

    const int kPackets = 400;
    const int kMoveEvery = 50;
    std::atomic<bool> talking(true);
    std::atomic<bool> answered(true);
    std::thread visitor([&] {
        while (talking)
        {
            dan.Send("join channel=\"/a/\"");
            if (dan.ReadLine("done").empty())
                answered = false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            dan.Send("leave");
            if (dan.ReadLine("left").empty())
                answered = false;
        }
    });
    struct Listener
    {
        ThreadedClient* client = nullptr;
        std::vector<int> heard; // the listener thread's until it is joined
        std::atomic<size_t> count{0};
    };
    Listener listeners[3];
    listeners[0].client = &bob;
    listeners[1].client = &cid;
    listeners[2].client = &dan;
    std::atomic<bool> listening(true);
    std::vector<std::thread> listenerThreads;
    for (Listener& listener : listeners)
    {
        listenerThreads.emplace_back([&listener, &listening] {
            while (listening)
            {
                const Bytes got = listener.client->udp.Read(std::chrono::milliseconds(10));
                if (got.size() > static_cast<size_t>(PACKET_AUDIO_INDEX_PACKETNO + 1))
                {
                    listener.heard.push_back(GetUInt16(got, PACKET_AUDIO_INDEX_PACKETNO));
                    ++listener.count;
                }
            }
        });
    }

    std::vector<std::unique_ptr<UdpPeer>> ports;
    UdpPeer* port = &ann.udp;
    for (int n = 1; n <= kPackets; ++n)
    {
        if (n % kMoveEvery == 0)
        {
            // An address moves again only after a while.
            std::this_thread::sleep_for(std::chrono::milliseconds(velmoran::server::ServerNode::UDP_MOVE_INTERVAL_MS + 20));
            ports.push_back(std::make_unique<UdpPeer>(server, "127.0.0.1", Waiting::SLEEP));
            port = ports.back().get();
            if ((n / kMoveEvery) % 2 == 0)
            {
                port->Send(HelloBytes(ann.userid));
                EXPECT_EQ(port->Read(), ACKNOWLEDGE) << "packet " << n;
            }
        }
        port->Send(VoiceBytes(PACKET_KIND_AUDIO_FORWARD, ann.userid, 0, 20, n));
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    talking = false;
    visitor.join();
    const Clock::time_point end = Clock::now() + WAIT_LIMIT;
    while (Clock::now() < end &&
           (listeners[0].count < static_cast<size_t>(kPackets) || listeners[1].count < static_cast<size_t>(kPackets)))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    listening = false;
    for (std::thread& thread : listenerThreads)
        thread.join();

    EXPECT_TRUE(answered);
    std::vector<int> everyPacket(kPackets);
    for (int n = 1; n <= kPackets; ++n)
        everyPacket[n - 1] = n;
    EXPECT_EQ(listeners[0].heard, everyPacket) << "bob";
    EXPECT_EQ(listeners[1].heard, everyPacket) << "cid";
    const std::vector<int>& danHeard = listeners[2].heard;
    EXPECT_TRUE(std::is_sorted(danHeard.begin(), danHeard.end()) &&
                std::adjacent_find(danHeard.begin(), danHeard.end()) == danHeard.end());
    // dan was there some of the time.
    EXPECT_GT(danHeard.size(), 0u);

    udpThread.Stop();
    cmdThread.Stop();
}

// The routes from plain records, as the node lays them out: channel
// members and administrators in the order given, a member the user table
// lacks reached only through its channel, the subscription rules on the
// records' own values.
TEST(RelayRoutesValues, ReceiversFollowTheRecordsAndTheirOrder)
{
    using velmoran::server::RelayRoutes;
    enum { ANN, BOB, CID, DAN, ADM, SUE, GHOST, MUTE };
    auto entry = [](int userid, int channel, u_short port) {
        RelayRoutes::Entry e;
        e.userid = userid;
        e.channel = channel;
        e.udp = ACE_INET_Addr(port, "127.0.0.1");
        return e;
    };
    auto build = [&](bool subscriptions) {
        std::vector<RelayRoutes::Entry> users = {
            entry(1, 0, 1001), entry(2, 0, 1002), entry(3, 0, 1003), entry(4, 1, 1004),
            entry(5, RelayRoutes::NO_CHANNEL, 1005), entry(6, RelayRoutes::NO_CHANNEL, 1006),
            entry(7, 0, 1007), entry(8, 1, 1008)};
        users[CID].audioExceptions = {1}; // does not hear ann
        users[ADM].admin = true;
        users[ADM].interceptFlags = velmoran::server::SUBSCRIBE_AUDIO;
        users[SUE].admin = true;
        users[SUE].audioExceptions = {1}; // hears ann
        users[GHOST].listed = false;
        users[MUTE].udp = ACE_INET_Addr(); // never said hello
        return std::make_shared<const RelayRoutes>(
            users, std::vector<std::vector<int>>{{BOB, ANN, GHOST, CID}, {DAN, MUTE}}, std::vector<int>{SUE, ADM},
            subscriptions);
    };
    struct Case
    {
        const char* what;
        bool subscriptions;
        int sender;
        int dest;
        std::vector<u_short> ports;
    };
    const Case kCases[] = {
        {"channel, subscriptions", true, 1, 0, {1002, 1007, 1006, 1005}},
        {"channel, no subscriptions", false, 1, 0, {1002, 1007, 1003}},
        {"a user outside, subscriptions", true, 1, 4, {1006, 1005}},
        {"a user outside, no subscriptions", false, 1, 4, {1004}},
        {"a channel with a member never heard", false, 4, 0, {}},
        {"an unlisted sender", false, 7, 0, {}},
        {"an unlisted destination", false, 1, 7, {}},
        {"an unknown destination", false, 1, 99, {}},
    };
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.what);
        const auto routes = build(c.subscriptions);
        std::vector<const ACE_INET_Addr*> to;
        routes->CollectReceivers(c.sender, c.dest, to);
        std::vector<u_short> ports;
        for (const ACE_INET_Addr* addr : to)
            ports.push_back(addr->get_port_number());
        EXPECT_EQ(c.ports, ports);
    }

    const auto routes = build(true);
    EXPECT_EQ(RelayRoutes::Sender::RELAY, routes->CheckSender(1, ACE_INET_Addr(1001, "127.0.0.1")));
    EXPECT_EQ(RelayRoutes::Sender::ASK_NODE, routes->CheckSender(1, ACE_INET_Addr(1009, "127.0.0.1")));
    EXPECT_EQ(RelayRoutes::Sender::DROP, routes->CheckSender(7, ACE_INET_Addr(1007, "127.0.0.1")));
    EXPECT_EQ(RelayRoutes::Sender::DROP, routes->CheckSender(99, ACE_INET_Addr(1001, "127.0.0.1")));
}

} // namespace
