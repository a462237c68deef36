/*
 * Tests the server's subscription rules at two levels: directly on ServerUser objects through
 * GetSubscriptions, and over the text protocol through the subscribe, unsubscribe and
 * querysubscribers commands of connected test clients. The fixture's Result builds the expected
 * querysubscribers reply and Query sends one as an administrator and reads its reply, so the
 * protocol tests compare whole lines. Case tables run in one session per test, so a change made by
 * an earlier case stays in force for the later ones. Further tests switch the subscriptions
 * property off and reuse a departed user's id.
 */
#include "server/ServerTestLines.h"

#include <gtest/gtest.h>

#include <set>

using namespace servertest;
using velmoran::server::ServerChannel;
using velmoran::server::ServerNodeInspector;
using velmoran::server::ServerNodeProperties;
using velmoran::server::ServerUser;

namespace {

using velmoran::server::SUBSCRIBE_AUDIO;
using velmoran::server::SUBSCRIBE_BROADCAST_MSG;
using velmoran::server::SUBSCRIBE_CHANNEL_MSG;
using velmoran::server::SUBSCRIBE_USER_MSG;

// Short names for the four subscription bits, so that the expected masks in the case tables read
// as one line each.
const int AUDIO = SUBSCRIBE_AUDIO;
const int USERMSG = SUBSCRIBE_USER_MSG;
const int CHANMSG = SUBSCRIBE_CHANNEL_MSG;
const int BCAST = SUBSCRIBE_BROADCAST_MSG;

class SubscriptionsTest : public ConversationTest
{
protected:
    // The ids come from a std::set, so they appear sorted and without duplicates, joined by commas
    // with none before the first: {3, 7} gives "[3,7]" and an empty set gives "[]". Each of the
    // four bits is printed as 1 or 0 in a fixed order, whatever other bits are set.
    static std::string Result(int userid, int bits, const std::set<int>& subscribers)
    {
        std::string ids;
        for (int id : subscribers)
            ids += (ids.empty() ? "" : ",") + std::to_string(id);
        auto bit = [bits](int b) { return (bits & b) ? "1" : "0"; };
        return "subscribersresult userid=" + Id(userid) + " audio=" + bit(AUDIO) + " usermsg=" + bit(USERMSG) +
               " channelmsg=" + bit(CHANMSG) + " broadcastmsg=" + bit(BCAST) + " subscribers=[" + ids + "]";
    }

    // The bits text is appended straight after the userid, so callers pass it with a leading
    // space, as in " audio=1"; an empty text asks about no kind. Exactly one reply line is read.
    std::string Query(TestClient& admin, int userid, const std::string& bits)
    {
        admin.tcp.Send("querysubscribers userid=" + Id(userid) + bits);
        return admin.tcp.ReadLine();
    }
};

// The bits one user receives from another, straight from the rules.
TEST_F(SubscriptionsTest, GetSubscriptionsFollowsTheUserAndAdministratorRules)
{
    // NONE leaves the user in no channel, through the null pointer that channelOf returns for it.
    enum Where { NONE, A, B };
    struct Change
    {
        bool subscribe;
        bool aboutTarget; // else about a third user
        // The mask handed to Subscribe or Unsubscribe.
        int bits;
    };
    struct Case
    {
        const char* name;
        bool subscriberAdmin;
        Where subscriberIn;
        bool targetAdmin;
        Where targetIn;
        // When set, the target is the subscriber itself, and targetAdmin and targetIn are not
        // applied.
        bool self;
        // Applied in order, so a later change can undo part of an earlier one.
        std::vector<Change> changes;
        int expected;
    };
    // The case "administrator subscribed and unsubscribed", for example, adds AUDIO | CHANMSG and
    // then removes AUDIO, which leaves CHANMSG on top of the USERMSG | BCAST an administrator has
    // by default.
    const Case kCases[] = {
        // A user: private messages and broadcasts from all, voice and channel
        // messages from its channel and from administrators.
        {"same channel", false, A, false, A, false, {}, AUDIO | USERMSG | CHANMSG | BCAST},
        {"other channel", false, A, false, B, false, {}, USERMSG | BCAST},
        {"both in no channel", false, NONE, false, NONE, false, {}, USERMSG | BCAST},
        {"from an administrator", false, NONE, true, NONE, false, {}, AUDIO | USERMSG | CHANMSG | BCAST},
        {"itself in a channel", false, A, false, A, true, {}, USERMSG | CHANMSG | BCAST},
        {"itself in no channel", false, NONE, false, NONE, true, {}, USERMSG | CHANMSG | BCAST},
        {"unsubscribed voice", false, A, false, A, false, {{false, true, AUDIO}}, USERMSG | CHANMSG | BCAST},
        {"subscriptions are not read", false, A, false, B, false, {{true, true, AUDIO}}, USERMSG | BCAST},
        {"resubscribed", false, A, false, A, false, {{false, true, USERMSG | AUDIO}, {true, true, USERMSG}},
         USERMSG | CHANMSG | BCAST},
        {"unsubscribed from another user", false, A, false, A, false, {{false, false, AUDIO}},
         AUDIO | USERMSG | CHANMSG | BCAST},
        // An administrator: private messages and broadcasts, plus what it chose.
        {"administrator, same channel", true, NONE, false, A, false, {}, USERMSG | BCAST},
        {"administrator subscribed voice", true, NONE, false, A, false, {{true, true, AUDIO}},
         AUDIO | USERMSG | BCAST},
        {"administrator subscribed another's voice", true, NONE, false, A, false, {{true, false, AUDIO}},
         USERMSG | BCAST},
        {"administrator unsubscribed messages", true, NONE, false, A, false, {{false, true, USERMSG}}, BCAST},
        {"administrator subscribed and unsubscribed", true, NONE, false, B, false,
         {{true, true, AUDIO | CHANMSG}, {false, true, AUDIO}}, CHANMSG | USERMSG | BCAST},
    };

    // The two channels are shared by every case; only the users are rebuilt.
    auto a = std::make_shared<ServerChannel>(2, "a");
    auto b = std::make_shared<ServerChannel>(3, "b");
    auto channelOf = [&](Where where) { return where == A ? a : where == B ? b : nullptr; };
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.name);
        // New users for each case, so no subscription change carries over. The third user is what
        // a change that is not aboutTarget applies to, which shows that changes about one user
        // leave the bits from another untouched.
        ServerUser subscriber(11, &server.node, nullptr);
        ServerUser other(12, &server.node, nullptr);
        ServerUser third(13, &server.node, nullptr);
        ServerUser& target = c.self ? subscriber : other;
        subscriber.SetAdmin(c.subscriberAdmin);
        subscriber.SetChannel(channelOf(c.subscriberIn));
        // For a self case, setting the target would overwrite the subscriber's own admin flag and
        // channel.
        if (!c.self)
        {
            target.SetAdmin(c.targetAdmin);
            target.SetChannel(channelOf(c.targetIn));
        }
        for (const Change& change : c.changes)
        {
            const ServerUser& about = change.aboutTarget ? target : third;
            if (change.subscribe)
                subscriber.Subscribe(about, change.bits);
            else
                subscriber.Unsubscribe(about, change.bits);
        }
        EXPECT_EQ(subscriber.GetSubscriptions(target), c.expected);
    }
}

TEST_F(SubscriptionsTest, SubscribeAndUnsubscribeAnswerOkOrTheirRefusal)
{
    auto admin = Administrator();
    auto ann = User("ann");
    auto bob = User("bob");
    auto carl = User("carl");
    auto dave = User("dave");
    TestClient guest(server);
    // The guest never logs in and serves the cases that must be refused before a login.
    Track({admin.get(), ann.get(), bob.get(), carl.get(), dave.get(), &guest});
    Join(*ann, "/a/");
    Join(*bob, "/a/");
    Join(*carl, "/c/");
    const std::string ok = "ok";

    struct Case
    {
        const char* name;
        TestClient* client;
        std::string line;
        std::string reply;
    };
    // The cases share one session. The administrator's message intercept from one case is still on
    // when a later case stops intercepting voice.
    const Case kCases[] = {
        {"channel member's voice, value not read", ann.get(), "subscribe userid=" + Id(bob->userid) + " audio=0", ok},
        {"private messages from another channel", ann.get(), "subscribe userid=" + Id(carl->userid) + " usermsg=1",
         ok},
        {"voice from another channel", ann.get(), "subscribe userid=" + Id(carl->userid) + " audio=1", Error(218)},
        {"channel messages from another channel", ann.get(),
         "subscribe userid=" + Id(carl->userid) + " channelmsg=1", Error(218)},
        {"own voice", ann.get(), "subscribe userid=" + Id(ann->userid) + " audio=1", Error(218)},
        {"own channel messages in a channel", ann.get(), "subscribe userid=" + Id(ann->userid) + " channelmsg=1", ok},
        {"own channel messages in none", dave.get(), "subscribe userid=" + Id(dave->userid) + " channelmsg=1",
         Error(218)},
        {"unsubscribe from another channel", ann.get(), "unsubscribe userid=" + Id(carl->userid) + " audio=1", ok},
        {"nobody", ann.get(), "subscribe userid=999 usermsg=1", Error(311)},
        {"intercept as a user", ann.get(), "subscribe usermsg=1", Error(205)},
        {"stop intercepting as a user", ann.get(), "unsubscribe usermsg=1", Error(205)},
        {"intercept voice before the UDP hello", admin.get(), "subscribe audio=1", Error(302)},
        {"intercept messages before the UDP hello", admin.get(), "subscribe usermsg=1", ok},
        {"stop intercepting voice", admin.get(), "unsubscribe audio=1", ok},
        {"administrator subscribes voice without hello", admin.get(),
         "subscribe userid=" + Id(carl->userid) + " audio=1", Error(302)},
        {"query as a user", ann.get(), "querysubscribers userid=" + Id(bob->userid), Error(205)},
        {"query about nobody", admin.get(), "querysubscribers userid=999", Error(311)},
        {"subscribe before login", &guest, "subscribe userid=" + Id(ann->userid) + " usermsg=1", Error(301)},
    };
    // Each case expects exactly one reply line to its one command line.
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.name);
        c.client->tcp.Send(c.line);
        EXPECT_EQ(c.client->tcp.ReadLine(), c.reply);
    }

    // Switched off, every change is refused but a query still answers.
    ServerNodeProperties properties = server.node.GetProperties();
    // With the property off, the changes below are refused. The query still answers with every
    // logged-in user: all five appear, because the earlier unsubscribes and intercepts did not
    // touch broadcasts from bob.
    properties.subscriptions = false;
    server.node.UpdateServer(properties);
    DrainAll();
    const Case kOff[] = {
        {"subscribe", ann.get(), "subscribe userid=" + Id(bob->userid) + " usermsg=1", Error(217)},
        {"unsubscribe", ann.get(), "unsubscribe userid=" + Id(bob->userid) + " usermsg=1", Error(217)},
        {"intercept", admin.get(), "subscribe usermsg=1", Error(217)},
        {"stop intercepting", admin.get(), "unsubscribe usermsg=1", Error(217)},
        {"query", admin.get(), "querysubscribers userid=" + Id(bob->userid) + " broadcastmsg=1",
         Result(bob->userid, BCAST,
                {admin->userid, ann->userid, bob->userid, carl->userid, dave->userid})},
    };
    for (const Case& c : kOff)
    {
        SCOPED_TRACE(std::string("off: ") + c.name);
        c.client->tcp.Send(c.line);
        EXPECT_EQ(c.client->tcp.ReadLine(), c.reply);
    }
}

TEST_F(SubscriptionsTest, QuerySubscribersListsWhoReceivesWhatFromAUser)
{
    auto admin = Administrator();
    auto ann = User("ann");
    auto bob = User("bob");
    auto carl = User("carl");
    // Not logged in: never a subscriber.
    TestClient guest(server); // not logged in: never a subscriber
    Track({admin.get(), ann.get(), bob.get(), carl.get(), &guest});
    Join(*ann, "/a/");
    Join(*bob, "/a/");
    Join(*carl, "/c/");
    const int annId = ann->userid;
    const int bobId = bob->userid;
    const int adminId = admin->userid;

    // With no kind asked, the list holds every logged-in user, bob's own id included, and every
    // bit prints 0.
    EXPECT_EQ(Query(*admin, annId, ""), Result(annId, 0, {adminId, annId, bobId, carl->userid}));
    // Only bob shares ann's channel. Ann does not hear her own voice, carl is in another channel
    // and the administrator has no voice subscription yet.
    EXPECT_EQ(Query(*admin, annId, " audio=1"), Result(annId, AUDIO, {bobId}));
    // A kind sent as 0 is not asked for. Channel messages include ann herself and bob, her channel
    // member.
    EXPECT_EQ(Query(*admin, annId, " audio=0 channelmsg=1"), Result(annId, CHANMSG, {annId, bobId}));

    // Voice follows unsubscribing and subscribing again.
    bob->tcp.Send("unsubscribe userid=" + Id(annId) + " audio=1");
    ASSERT_EQ(bob->tcp.ReadLine(), "ok");
    EXPECT_EQ(Query(*admin, annId, " audio=1"), Result(annId, AUDIO, {}));
    bob->tcp.Send("subscribe userid=" + Id(annId) + " audio=1");
    ASSERT_EQ(bob->tcp.ReadLine(), "ok");
    EXPECT_EQ(Query(*admin, annId, " audio=1"), Result(annId, AUDIO, {bobId}));

    // An intercepting administrator receives the kind from everybody.
    admin->tcp.Send("subscribe channelmsg=1");
    ASSERT_EQ(admin->tcp.ReadLine(), "ok");
    // With the intercept on, the administrator joins carl's channel-message list alongside carl
    // himself, though it shares no channel with him.
    EXPECT_EQ(Query(*admin, carl->userid, " channelmsg=1"), Result(carl->userid, CHANMSG, {adminId, carl->userid}));

    // Subscribed to one user's voice, an administrator receives no other's.
    ASSERT_TRUE(admin->Hello());
    admin->tcp.Send("subscribe userid=" + Id(annId) + " audio=1");
    ASSERT_EQ(admin->tcp.ReadLine(), "ok");
    EXPECT_EQ(Query(*admin, annId, " audio=1"), Result(annId, AUDIO, {adminId, bobId}));
    // The administrator is absent from bob's voice list: the subscription named ann only.
    EXPECT_EQ(Query(*admin, bobId, " audio=1"), Result(bobId, AUDIO, {annId}));
}

TEST_F(SubscriptionsTest, ALaterUserWithADepartedIdInheritsNoSubscriptions)
{
    auto admin = Administrator();
    auto ann = User("ann");
    auto bob = User("bob");
    // Bob is left out here; his client is reset below.
    Track({admin.get(), ann.get()});
    const int bobId = bob->userid;
    DrainAll();
    // Ann stops receiving bob's private messages and broadcasts, which is why she is missing from
    // the private-message list that follows.
    ann->tcp.Send("unsubscribe userid=" + Id(bobId) + " usermsg=1 broadcastmsg=1");
    ASSERT_EQ(ann->tcp.ReadLine(), "ok");
    ASSERT_TRUE(admin->Hello());
    admin->tcp.Send("subscribe userid=" + Id(bobId) + " audio=1");
    ASSERT_EQ(admin->tcp.ReadLine(), "ok");
    EXPECT_EQ(Query(*admin, bobId, " usermsg=1"), Result(bobId, USERMSG, {admin->userid, bobId}));
    EXPECT_EQ(Query(*admin, bobId, " audio=1"), Result(bobId, AUDIO, {admin->userid}));

    bob.reset();
    ASSERT_TRUE(server.PumpUntil([&] { return server.listener.Has("disconnected " + Id(bobId)); }));
    // Setting the counter to one below bob's id makes the next client receive bobId, as the
    // assertion after it checks.
    ServerNodeInspector::SetLastUserID(server.node, bobId - 1);
    auto next = std::make_unique<TestClient>(server);
    ASSERT_EQ(next->userid, bobId);
    ASSERT_TRUE(next->Hello());
    next->tcp.Send(LoginLine("newcomer"));
    ASSERT_EQ(next->tcp.ReadUntil("done").back(), "done");
    DrainAll();

    // Ann is back in the lists and the administrator's voice subscription is gone, so the new user
    // starts with none of the settings made about bob.
    EXPECT_EQ(Query(*admin, bobId, " usermsg=1 broadcastmsg=1"),
              Result(bobId, USERMSG | BCAST, {admin->userid, ann->userid, bobId}));
    EXPECT_EQ(Query(*admin, bobId, " audio=1"), Result(bobId, AUDIO, {}));
}

} // namespace
