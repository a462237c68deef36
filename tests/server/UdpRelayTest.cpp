#include "server/UdpTestSupport.h"

#include <gtest/gtest.h>

#include <ace/Guard_T.h>

#include <fstream>

using namespace servertest;
using velmoran::server::ServerNodeProperties;
using velmoran::server::ServerUserPtr;
using namespace velmoran;

namespace {

const std::chrono::milliseconds QUIET(100);
// The one-second timer announces address changes; allow it two ticks.
const std::chrono::milliseconds NEXT_TICK(2500);

class UdpRelayTest : public VoiceTest
{
protected:
    // ann, bob and cid in /a/, dan in /b/.
    void FourUsers()
    {
        ann = User("ann");
        bob = User("bob");
        cid = User("cid");
        dan = User("dan");
        Join(*ann, "/a/");
        Join(*bob, "/a/");
        Join(*cid, "/a/");
        Join(*dan, "/b/");
        SyncAll({ann.get(), bob.get(), cid.get(), dan.get()});
    }

    // The UDP address the node holds for `userid`, read under its lock.
    ACE_INET_Addr UdpAddressOf(int userid)
    {
        ACE_Guard<ACE_Lock> guard(server.node.GetReactorLock());
        ServerUserPtr user = server.node.GetUser(userid);
        return user ? user->GetUdpAddress() : ACE_INET_Addr();
    }

    std::unique_ptr<VoiceClient> ann, bob, cid, dan;
};

TEST_F(UdpRelayTest, HelloIsAcknowledgedAndKeepAliveAnswered)
{
    VoiceClient guest(server);
    ASSERT_TRUE(guest.udp.Send(HelloBytes(guest.userid)));
    EXPECT_EQ(guest.udp.Read(), ACKNOWLEDGE);
    EXPECT_EQ(UdpAddressOf(guest.userid).get_port_number(), guest.udp.Port());
    // Every hello is answered, the second too.
    guest.udp.Send(HelloBytes(guest.userid));
    EXPECT_EQ(guest.udp.Read(), ACKNOWLEDGE);

    {
        ACE_Guard<ACE_Lock> guard(server.node.GetReactorLock());
        server.node.GetUser(guest.userid)->SetIdleSeconds(5);
    }
    guest.udp.Send(KeepAliveBytes(guest.userid));
    EXPECT_EQ(guest.udp.Read(), (Bytes{6, 7, 6, 0, 0, 0}));
    {
        ACE_Guard<ACE_Lock> guard(server.node.GetReactorLock());
        EXPECT_EQ(server.node.GetUser(guest.userid)->GetIdleSeconds(), 0);
    }

    // A keep-alive naming nobody comes back as it was.
    const Bytes unknown = KeepAliveBytes(4321);
    guest.udp.Send(unknown);
    EXPECT_EQ(guest.udp.Read(), unknown);
}

TEST_F(UdpRelayTest, MalformedDatagramsAreDroppedQuietly)
{
    VoiceClient guest(server);
    ASSERT_TRUE(guest.Hello());
    FourUsers();
    const int id = guest.userid;

    Bytes tooShort = HelloBytes(id);
    tooShort.pop_back();
    Bytes sizeBeyondDatagram = HelloBytes(id);
    PutUInt16(sizeBeyondDatagram, PACKET_INDEX_SIZE, 7);
    Bytes voiceSizeBeyond = VoiceBytes(PACKET_KIND_AUDIO_FORWARD, ann->userid, 0, 20);
    PutUInt16(voiceSizeBeyond, PACKET_INDEX_SIZE, 60);
    Bytes voiceSizeBelowHeader = VoiceBytes(PACKET_KIND_AUDIO_FORWARD, ann->userid, 0, 20);
    PutUInt16(voiceSizeBelowHeader, PACKET_INDEX_SIZE, 10);
    Bytes voiceHeaderOnly(VoiceBytes(PACKET_KIND_AUDIO_FORWARD, ann->userid, 0, 0));
    voiceHeaderOnly.resize(10);
    Bytes cryptShort = VoiceBytes(PACKET_KIND_CRYPTAUDIO_FORWARD, ann->userid, 0, 0);
    cryptShort.resize(18);

    struct Case
    {
        const char* what;
        Bytes bytes;
        UdpPeer* peer;
    };
    const Case kCases[] = {
        {"hello of 5 bytes", tooShort, &guest.udp},
        {"hello whose size exceeds the datagram", sizeBeyondDatagram, &guest.udp},
        {"acknowledge kind", ShortPacket(PACKET_KIND_ACK, id), &guest.udp},
        {"keep-alive reply kind", ShortPacket(PACKET_KIND_KEEPALIVE_REPLY, id), &guest.udp},
        {"unknown kind", ShortPacket(11, id), &guest.udp},
        {"voice whose size exceeds the datagram", voiceSizeBeyond, &ann->udp},
        {"voice whose size is below its header", voiceSizeBelowHeader, &ann->udp},
        {"voice shorter than its header", voiceHeaderOnly, &ann->udp},
        {"crypt voice shorter than its header", cryptShort, &ann->udp},
        {"crypt audio that needs no forwarding", VoiceBytes(PACKET_KIND_CRYPTAUDIO, ann->userid, 0, 8), &ann->udp},
    };
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.what);
        log.Clear();
        ASSERT_TRUE(c.peer->Send(c.bytes));
        EXPECT_TRUE(c.peer->NothingFor(QUIET));
        EXPECT_TRUE(bob->udp.NothingFor(std::chrono::milliseconds(0)));
        EXPECT_EQ(log.Text(), "");
    }
}

TEST_F(UdpRelayTest, ChannelVoiceReachesEveryOtherMemberAsKind4Unchanged)
{
    FourUsers();
    const Bytes packet = VoiceBytes(PACKET_KIND_AUDIO_FORWARD, ann->userid, 0, 40, 77);
    ASSERT_TRUE(ann->udp.Send(packet));
    EXPECT_EQ(bob->udp.Read(), Remarked(packet, PACKET_KIND_AUDIO));
    EXPECT_EQ(cid->udp.Read(), Remarked(packet, PACKET_KIND_AUDIO));
    EXPECT_TRUE(ann->udp.NothingFor(QUIET));
    EXPECT_TRUE(dan->udp.NothingFor(std::chrono::milliseconds(0)));
    // Nobody got a second copy.
    EXPECT_TRUE(bob->udp.NothingFor(std::chrono::milliseconds(0)));
    EXPECT_TRUE(cid->udp.NothingFor(std::chrono::milliseconds(0)));
}

TEST_F(UdpRelayTest, EveryVoiceKindIsRelayedUnderItsRelayedKind)
{
    FourUsers();
    struct Case
    {
        int sent;
        int relayed;
    };
    const Case kCases[] = {
        {PACKET_KIND_AUDIO_FORWARD, PACKET_KIND_AUDIO},
        {PACKET_KIND_AUDIO, PACKET_KIND_AUDIO},
        {PACKET_KIND_CRYPTAUDIO_FORWARD, PACKET_KIND_CRYPTAUDIO},
        {PACKET_KIND_FILESTREAM, PACKET_KIND_FILESTREAM},
        {PACKET_KIND_CRYPTFILESTREAM, PACKET_KIND_CRYPTFILESTREAM},
    };
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.sent);
        const Bytes packet = VoiceBytes(c.sent, ann->userid, 0, 33, c.sent);
        ASSERT_TRUE(ann->udp.Send(packet));
        EXPECT_EQ(bob->udp.Read(), Remarked(packet, c.relayed));
        EXPECT_EQ(cid->udp.Read(), Remarked(packet, c.relayed));
    }
    // A datagram longer than its size field goes out at the size it names.
    Bytes padded = VoiceBytes(PACKET_KIND_AUDIO_FORWARD, ann->userid, 0, 10);
    const Bytes expected = Remarked(padded, PACKET_KIND_AUDIO);
    padded.resize(padded.size() + 16, 0xEE);
    ann->udp.Send(padded);
    EXPECT_EQ(bob->udp.Read(), expected);
}

TEST_F(UdpRelayTest, ADestinationGetsThePacketAlone)
{
    FourUsers();
    const Bytes toBob = VoiceBytes(PACKET_KIND_AUDIO_FORWARD, ann->userid, bob->userid, 20);
    ann->udp.Send(toBob);
    EXPECT_EQ(bob->udp.Read(), Remarked(toBob, PACKET_KIND_AUDIO));
    EXPECT_TRUE(cid->udp.NothingFor(QUIET));
    EXPECT_TRUE(dan->udp.NothingFor(std::chrono::milliseconds(0)));

    // With subscriptions on, a user outside the channel does not hear ann...
    const Bytes toDan = VoiceBytes(PACKET_KIND_AUDIO_FORWARD, ann->userid, dan->userid, 20);
    ann->udp.Send(toDan);
    EXPECT_TRUE(dan->udp.NothingFor(QUIET));
    // ...with them off, the destination gets it whatever its channel.
    SetProperty(&ServerNodeProperties::subscriptions, false);
    ann->udp.Send(toDan);
    EXPECT_EQ(dan->udp.Read(), Remarked(toDan, PACKET_KIND_AUDIO));
    EXPECT_TRUE(bob->udp.NothingFor(QUIET));
    EXPECT_TRUE(cid->udp.NothingFor(std::chrono::milliseconds(0)));
    // A destination nobody holds receives nothing, and nothing breaks.
    ann->udp.Send(VoiceBytes(PACKET_KIND_AUDIO_FORWARD, ann->userid, 999, 20));
    EXPECT_TRUE(bob->udp.NothingFor(QUIET));
}

TEST_F(UdpRelayTest, WithSubscriptionsOffTheChannelHearsEverything)
{
    FourUsers();
    bob->Command("unsubscribe userid=" + Id(ann->userid) + " audio=1");
    SetProperty(&ServerNodeProperties::subscriptions, false);
    const Bytes packet = VoiceBytes(PACKET_KIND_AUDIO_FORWARD, ann->userid, 0, 20);
    ann->udp.Send(packet);
    EXPECT_EQ(bob->udp.Read(), Remarked(packet, PACKET_KIND_AUDIO));
    EXPECT_EQ(cid->udp.Read(), Remarked(packet, PACKET_KIND_AUDIO));
}

TEST_F(UdpRelayTest, AnUnsubscribedListenerIsSkippedUntilItSubscribesAgain)
{
    FourUsers();
    const std::string who = " userid=" + Id(ann->userid) + " audio=1";
    ASSERT_EQ(bob->Command("unsubscribe" + who), std::vector<std::string>{"ok"});

    const Bytes first = VoiceBytes(PACKET_KIND_AUDIO_FORWARD, ann->userid, 0, 20, 1);
    ann->udp.Send(first);
    EXPECT_EQ(cid->udp.Read(), Remarked(first, PACKET_KIND_AUDIO));
    EXPECT_TRUE(bob->udp.NothingFor(QUIET));
    // Unsubscribed also as the destination.
    ann->udp.Send(VoiceBytes(PACKET_KIND_AUDIO_FORWARD, ann->userid, bob->userid, 20, 2));
    EXPECT_TRUE(bob->udp.NothingFor(QUIET));

    ASSERT_EQ(bob->Command("subscribe" + who), std::vector<std::string>{"ok"});
    const Bytes again = VoiceBytes(PACKET_KIND_AUDIO_FORWARD, ann->userid, 0, 20, 3);
    ann->udp.Send(again);
    EXPECT_EQ(bob->udp.Read(), Remarked(again, PACKET_KIND_AUDIO));
}

TEST_F(UdpRelayTest, AnAdministratorsInterceptHearsEveryChannelOnce)
{
    FourUsers();
    auto admin = AdminUser();
    const Bytes before = VoiceBytes(PACKET_KIND_AUDIO_FORWARD, dan->userid, 0, 20, 1);
    dan->udp.Send(before);
    EXPECT_TRUE(admin->udp.NothingFor(QUIET));

    ASSERT_EQ(admin->Command("subscribe audio=1"), std::vector<std::string>{"ok"});
    const Bytes fromAnn = VoiceBytes(PACKET_KIND_AUDIO_FORWARD, ann->userid, 0, 20, 2);
    ann->udp.Send(fromAnn);
    EXPECT_EQ(bob->udp.Read(), Remarked(fromAnn, PACKET_KIND_AUDIO));
    EXPECT_EQ(cid->udp.Read(), Remarked(fromAnn, PACKET_KIND_AUDIO));
    EXPECT_EQ(admin->udp.Read(), Remarked(fromAnn, PACKET_KIND_AUDIO));
    // dan is alone in /b/: the administrator still hears him.
    const Bytes fromDan = VoiceBytes(PACKET_KIND_AUDIO_FORWARD, dan->userid, 0, 20, 3);
    dan->udp.Send(fromDan);
    EXPECT_EQ(admin->udp.Read(), Remarked(fromDan, PACKET_KIND_AUDIO));

    // Addressed to the intercepting administrator: one copy, not two.
    const Bytes toAdmin = VoiceBytes(PACKET_KIND_AUDIO_FORWARD, ann->userid, admin->userid, 20, 4);
    ann->udp.Send(toAdmin);
    EXPECT_EQ(admin->udp.Read(), Remarked(toAdmin, PACKET_KIND_AUDIO));
    EXPECT_TRUE(admin->udp.NothingFor(QUIET));
    // Addressed to bob: bob and the administrator.
    const Bytes toBob = VoiceBytes(PACKET_KIND_AUDIO_FORWARD, ann->userid, bob->userid, 20, 5);
    ann->udp.Send(toBob);
    EXPECT_EQ(bob->udp.Read(), Remarked(toBob, PACKET_KIND_AUDIO));
    EXPECT_EQ(admin->udp.Read(), Remarked(toBob, PACKET_KIND_AUDIO));
    EXPECT_TRUE(cid->udp.NothingFor(QUIET));
}

TEST_F(UdpRelayTest, VoiceComesOnlyFromLoggedInUsers)
{
    FourUsers();
    SetProperty(&ServerNodeProperties::subscriptions, false);
    VoiceClient guest(server);
    ASSERT_TRUE(guest.Hello());
    guest.udp.Send(VoiceBytes(PACKET_KIND_AUDIO_FORWARD, guest.userid, bob->userid, 20));
    EXPECT_TRUE(bob->udp.NothingFor(QUIET));

    // Logged out, ann is silent too.
    ann->tcp.Send("logout");
    ASSERT_EQ(ann->tcp.ReadUntil("loggedout").back(), "loggedout");
    ann->udp.Send(VoiceBytes(PACKET_KIND_AUDIO_FORWARD, ann->userid, bob->userid, 20));
    EXPECT_TRUE(bob->udp.NothingFor(QUIET));
}

TEST_F(UdpRelayTest, ANewPortIsAnnouncedAtTheNextTick)
{
    FourUsers();
    struct Case
    {
        const char* what;
        Bytes (*packet)(int userid);
        Bytes answer; // to the new port
    };
    const Case kCases[] = {
        {"hello", [](int id) { return HelloBytes(id); }, ACKNOWLEDGE},
        {"keep-alive", [](int id) { return KeepAliveBytes(id); }, Bytes{6, 7, 6, 0, 0, 0}},
        {"voice", [](int id) { return VoiceBytes(PACKET_KIND_AUDIO_FORWARD, id, 0, 20); }, Bytes{}},
    };
    std::vector<std::unique_ptr<UdpPeer>> moved;
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.what);
        moved.push_back(std::make_unique<UdpPeer>(server));
        UdpPeer& newPort = *moved.back();
        ASSERT_TRUE(newPort.Send(c.packet(bob->userid)));
        if (!c.answer.empty())
        {
            EXPECT_EQ(newPort.Read(), c.answer);
        }
        ASSERT_TRUE(server.PumpUntil(
            [&] { return UdpAddressOf(bob->userid).get_port_number() == newPort.Port(); }));

        // ann shares the channel and learns the new port.
        const std::string line = ann->tcp.ReadLine(NEXT_TICK);
        EXPECT_EQ(line.compare(0, 11, "updateuser "), 0) << line;
        EXPECT_EQ(LineValue(line, "userid"), Id(bob->userid));
        EXPECT_EQ(LineValue(line, "soundport"), std::to_string(newPort.Port()));
        // Relayed voice follows the move.
        const Bytes packet = VoiceBytes(PACKET_KIND_AUDIO_FORWARD, ann->userid, 0, 20);
        ann->udp.Send(packet);
        EXPECT_EQ(newPort.Read(), Remarked(packet, PACKET_KIND_AUDIO));
        if (c.answer.empty()) // bob's own voice reached ann and cid
        {
            ann->udp.Read();
            cid->udp.Read();
        }
        cid->udp.Read();
        SyncAll({bob.get(), cid.get(), dan.get()});
    }
}

TEST_F(UdpRelayTest, ADatagramFromAnotherHostChangesNothing)
{
    FourUsers();
    UdpPeer stranger(server, "127.0.0.2");
    ASSERT_TRUE(stranger.IsBound());
    const ACE_INET_Addr before = UdpAddressOf(bob->userid);
    const Bytes voice = VoiceBytes(PACKET_KIND_AUDIO_FORWARD, bob->userid, 0, 20);
    struct Case
    {
        const char* what;
        Bytes packet;
    };
    const Case kCases[] = {
        {"hello", HelloBytes(bob->userid)},
        {"keep-alive", KeepAliveBytes(bob->userid)},
        {"voice to the channel", voice},
        {"voice to one user", VoiceBytes(PACKET_KIND_AUDIO_FORWARD, bob->userid, ann->userid, 20)},
    };
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(stranger.Send(c.packet));
        EXPECT_TRUE(stranger.NothingFor(QUIET));
        EXPECT_TRUE(ann->udp.NothingFor(std::chrono::milliseconds(0)));
        EXPECT_TRUE(cid->udp.NothingFor(std::chrono::milliseconds(0)));
        EXPECT_TRUE(UdpAddressOf(bob->userid) == before);
    }
    // No "updateuser" at the next ticks either.
    EXPECT_TRUE(ann->tcp.NothingFor(NEXT_TICK));
    // bob's own host still speaks for him.
    bob->udp.Send(voice);
    EXPECT_EQ(ann->udp.Read(), Remarked(voice, PACKET_KIND_AUDIO));
}

TEST_F(UdpRelayTest, ABurstArrivesWhole)
{
    FourUsers();
    const int kPackets = 300; // several holds of the lock
    std::vector<Bytes> sent;
    for (int i = 0; i < kPackets; ++i)
    {
        sent.push_back(VoiceBytes(PACKET_KIND_AUDIO_FORWARD, ann->userid, 0, 60, i));
        ASSERT_TRUE(ann->udp.Send(sent.back()));
    }
    for (int i = 0; i < kPackets; ++i)
    {
        SCOPED_TRACE(i);
        ASSERT_EQ(bob->udp.Read(), Remarked(sent[i], PACKET_KIND_AUDIO));
    }
}

// Keep-alives need the node's lock; held here, they make the voice after
// them pile up, so that the relay reads voice and keep-alives in one batch.
// They come from a second port of ann's: the first moves her there, and the
// voice from her first port, too soon after, does not move her back. It is
// relayed all the same, by the node, in its place among the rest.
// A NAT rebinding while the node is busy: the talker's voice and
// keep-alives come from a new port in the middle of one batch, the first
// of them through the node, and nothing overtakes anything.
TEST_F(UdpRelayTest, VoiceMixedWithAddressChangesInOneBatchKeepsItsOrder)
{
    FourUsers();
    UdpPeer otherPort(server);
    const int kPackets = 120;
    const int kEvery = 10;
    const Bytes reply = {PACKET_KIND_KEEPALIVE_REPLY, PACKET_PROTOCOL, MINIMUM_PACKET_SIZE, 0, 0, 0};
    std::vector<Bytes> sent;
    {
        ACE_Guard<ACE_Lock> guard(server.node.GetReactorLock());
        for (int i = 0; i < kPackets; ++i)
        {
            const bool rebound = i >= kPackets / 2;
            if (rebound && i % kEvery == 0)
            {
                ASSERT_TRUE(otherPort.Send(KeepAliveBytes(ann->userid)));
            }
            sent.push_back(VoiceBytes(PACKET_KIND_AUDIO_FORWARD, ann->userid, 0, 20, i));
            ASSERT_TRUE((rebound ? otherPort : ann->udp).Send(sent.back()));
        }
    }
    for (int i = 0; i < kPackets; ++i)
    {
        SCOPED_TRACE(i);
        ASSERT_EQ(bob->udp.Read(), Remarked(sent[i], PACKET_KIND_AUDIO));
        ASSERT_EQ(cid->udp.Read(), Remarked(sent[i], PACKET_KIND_AUDIO));
    }
    for (int i = 0; i < kPackets / kEvery / 2; ++i)
        EXPECT_EQ(otherPort.Read(), reply);
    EXPECT_TRUE(otherPort.NothingFor(std::chrono::milliseconds(0)));
    for (VoiceClient* client : {ann.get(), bob.get(), cid.get(), dan.get()})
        EXPECT_TRUE(client->udp.NothingFor(std::chrono::milliseconds(0)));
    EXPECT_EQ(UdpAddressOf(ann->userid).get_port_number(), otherPort.Port());
}

// The relay kept from running a while (as on a loaded machine): the voice
// that came meanwhile waits in the socket and goes out whole, in order.
TEST_F(UdpRelayTest, VoiceWaitsForAStalledRelay)
{
    const long kRoom = 1 << 20;
    long allowed = 0;
    std::ifstream("/proc/sys/net/core/rmem_max") >> allowed;
    if (allowed < kRoom)
        GTEST_SKIP() << "the kernel allows UDP receive buffers of " << allowed << " bytes only (rmem_max)";
    FourUsers();
    const int kPackets = 1000; // several times what the socket's old buffer held
    // Nothing pumps the reactors while ann talks.
    for (int i = 0; i < kPackets; ++i)
        ASSERT_TRUE(ann->udp.Send(VoiceBytes(PACKET_KIND_AUDIO_FORWARD, ann->userid, 0, 20, i)));
    for (int i = 0; i < kPackets; ++i)
    {
        const Bytes got = bob->udp.Read();
        ASSERT_FALSE(got.empty()) << "packet " << i;
        ASSERT_EQ(GetUInt16(got, PACKET_AUDIO_INDEX_PACKETNO), i);
    }
}

TEST_F(UdpRelayTest, AChannelLargerThanOneSendBatchHearsEachPacketOnce)
{
    const int kListeners = 70; // more receivers than one system call takes
    // All of them from 127.0.0.1.
    velmoran::server::ServerNodeProperties properties = server.node.GetProperties();
    properties.maxusersperaddress = 0;
    server.node.UpdateServer(properties);
    auto talker = User("talker");
    Join(*talker, "/big/");
    std::vector<std::unique_ptr<VoiceClient>> listeners;
    for (int i = 0; i < kListeners; ++i)
    {
        listeners.push_back(User("l" + std::to_string(i)));
        Join(*listeners.back(), "/big/");
    }
    for (int n = 0; n < 3; ++n)
    {
        const Bytes packet = VoiceBytes(PACKET_KIND_AUDIO_FORWARD, talker->userid, 0, 30, n);
        ASSERT_TRUE(talker->udp.Send(packet));
        for (auto& listener : listeners)
        {
            SCOPED_TRACE(listener->userid);
            ASSERT_EQ(listener->udp.Read(), Remarked(packet, PACKET_KIND_AUDIO));
        }
    }
    for (auto& listener : listeners)
        EXPECT_TRUE(listener->udp.NothingFor(std::chrono::milliseconds(0)));
    EXPECT_TRUE(talker->udp.NothingFor(std::chrono::milliseconds(0)));
}

// Streams ------------------------------------------------------------------

class FileStreamTest : public UdpRelayTest
{
protected:
    static std::string OpenLine(int from, int to)
    {
        return "openstream from=" + Id(from) +
               " bandmode=1 framesize=320 encodedframesize=20 fpp=2 filename=\"a.wav\" to=" + Id(to);
    }
    static std::string OpenCommand(int to)
    {
        return "openstream userid=" + Id(to) +
               " bandmode=1 fpp=2 framesize=320 encodedframesize=20 filename=\"a.wav\"";
    }
};

TEST_F(FileStreamTest, OpenAndCloseAreToldToBothEndsAndTheAdministrators)
{
    FourUsers();
    auto admin = AdminUser();
    SyncAll({ann.get(), bob.get(), cid.get(), dan.get()});
    ann->tcp.Send(OpenCommand(bob->userid));
    EXPECT_EQ(bob->tcp.ReadLine(), OpenLine(ann->userid, bob->userid));
    EXPECT_EQ(ann->tcp.ReadLine(), OpenLine(ann->userid, bob->userid));
    EXPECT_EQ(admin->tcp.ReadLine(), OpenLine(ann->userid, bob->userid));
    EXPECT_TRUE(cid->Sync().empty());
    // A stream to another receiver is allowed, the same one again is not.
    EXPECT_EQ(ann->Command(OpenCommand(cid->userid)), std::vector<std::string>{OpenLine(ann->userid, cid->userid)});
    EXPECT_EQ(ann->Command(OpenCommand(bob->userid)),
              std::vector<std::string>{Error(216)});
    SyncAll({bob.get(), cid.get(), admin.get()});

    // An administrator who logs in now is told of the open streams.
    auto late = std::make_unique<VoiceClient>(server);
    late->tcp.Send("admin username=\"Admin\" password=\"pw\" protocol=\"3.9\"");
    const std::vector<std::string> lines = late->tcp.ReadUntil("done");
    EXPECT_NE(std::find(lines.begin(), lines.end(), OpenLine(ann->userid, bob->userid)), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), OpenLine(ann->userid, cid->userid)), lines.end());
    SyncAll({ann.get(), bob.get(), admin.get()});

    const std::string close = "closestream from=" + Id(ann->userid) + " to=" + Id(bob->userid);
    ann->tcp.Send("closestream userid=" + Id(bob->userid));
    EXPECT_EQ(bob->tcp.ReadLine(), close);
    EXPECT_EQ(ann->tcp.ReadLine(), close);
    EXPECT_EQ(admin->tcp.ReadLine(), close);
    EXPECT_EQ(late->tcp.ReadLine(), close);
    EXPECT_EQ(ann->Command("closestream userid=" + Id(bob->userid)),
              std::vector<std::string>{Error(319)});
}

TEST_F(FileStreamTest, RefusalsLeaveNoStream)
{
    FourUsers();
    auto old = User("old", "3.6");
    Join(*old, "/a/");
    VoiceClient guest(server);
    SyncAll({ann.get(), bob.get(), cid.get()});
    ASSERT_EQ(bob->Command("unsubscribe userid=" + Id(ann->userid) + " audio=1"), std::vector<std::string>{"ok"});

    struct Case
    {
        std::string line;
        int error;
    };
    const Case kCases[] = {
        {OpenCommand(old->userid), 103},
        {OpenCommand(bob->userid), 213},
        {OpenCommand(dan->userid), 213},
        {OpenCommand(4321), 311},
        {OpenCommand(guest.userid), 311},
        {"closestream userid=" + Id(cid->userid), 319},
        {"closestream userid=4321", 311},
    };
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(ann->Command(c.line), std::vector<std::string>{Error(c.error)});
    }
    EXPECT_TRUE(old->Sync().empty());
    EXPECT_TRUE(bob->Sync().empty());
}

// The command thread held up (here by the test holding the reactor's lock)
// right after a change: voice still goes by the routes the change
// published, and what needs the node (a hello) waits for it, not lost.
TEST_F(UdpRelayTest, VoiceNeverWaitsForTheCommandThread)
{
    ReactorThread cmdThread(server.cmdReactor);
    ReactorThread udpThread(server.udpReactor);
    ThreadedClient ann(server), bob(server), cid(server), dan(server);
    ASSERT_TRUE(ann.Enter("ann", "/a/"));
    ASSERT_TRUE(bob.Enter("bob", "/a/"));
    ASSERT_TRUE(cid.Enter("cid", "/a/"));
    ASSERT_TRUE(dan.Enter("dan", "/b/"));
    cid.Send("leave");
    ASSERT_FALSE(cid.ReadLine("left").empty());

    const int kPackets = 50;
    UdpPeer newPort(server, "127.0.0.1", Waiting::SLEEP);
    int heard = 0;
    {
        ACE_Guard<ACE_Lock> guard(server.node.GetReactorLock());
        newPort.Send(HelloBytes(dan.userid));
        for (int n = 1; n <= kPackets; ++n)
        {
            ann.udp.Send(VoiceBytes(PACKET_KIND_AUDIO_FORWARD, ann.userid, 0, 20, n));
            const Bytes got = bob.udp.Read(std::chrono::milliseconds(2000));
            if (got.size() <= static_cast<size_t>(PACKET_AUDIO_INDEX_PACKETNO + 1) ||
                GetUInt16(got, PACKET_AUDIO_INDEX_PACKETNO) != n)
                break;
            ++heard;
        }
        EXPECT_TRUE(cid.udp.NothingFor(std::chrono::milliseconds(0)));
        EXPECT_TRUE(newPort.NothingFor(std::chrono::milliseconds(50)));
    }
    EXPECT_EQ(heard, kPackets);
    EXPECT_EQ(newPort.Read(), ACKNOWLEDGE);

    udpThread.Stop();
    cmdThread.Stop();
}

// Both reactors on threads of their own, as in the daemon: datagrams are
// handled on the UDP thread while the command thread serves commands and
// the timer. The test thread only talks through sockets.
TEST_F(UdpRelayTest, TheRelayRunsOnItsOwnThread)
{
    ReactorThread cmdThread(server.cmdReactor);
    ReactorThread udpThread(server.udpReactor);
    ThreadedClient ann(server), bob(server), cid(server), dan(server);
    ASSERT_TRUE(ann.Enter("ann", "/a/"));
    ASSERT_TRUE(bob.Enter("bob", "/a/"));
    ASSERT_TRUE(cid.Enter("cid", "/a/"));
    ASSERT_TRUE(dan.Enter("dan", "/b/"));

    const int kPackets = 200;
    int toBob = 0;
    int toCid = 0;
    for (int i = 0; i < kPackets; ++i)
    {
        ann.udp.Send(VoiceBytes(PACKET_KIND_AUDIO_FORWARD, ann.userid, 0, 40, i));
        // Commands that change what the relay reads, served meanwhile.
        if (i % 20 == 0)
        {
            cid.Send("unsubscribe userid=" + Id(ann.userid) + " audio=1");
            cid.Send("subscribe userid=" + Id(ann.userid) + " audio=1");
            dan.Send("changestatus statusmode=" + std::to_string(i) + " statusmessage=\"x\"");
            dan.Send("join channel=\"/" + std::to_string(i) + "/\"");
            dan.udp.Send(KeepAliveBytes(dan.userid));
        }
        if (!bob.udp.Read(std::chrono::milliseconds(2000)).empty())
            ++toBob;
        while (!cid.udp.NothingFor(std::chrono::milliseconds(0)))
            ++toCid;
    }
    EXPECT_EQ(toBob, kPackets);
    EXPECT_GT(toCid, 0);

    // A hello from a new port is announced by the command thread's timer.
    UdpPeer newPort(server, "127.0.0.1", Waiting::SLEEP);
    newPort.Send(HelloBytes(bob.userid));
    EXPECT_EQ(newPort.Read(), ACKNOWLEDGE);
    std::string line;
    const Clock::time_point end = Clock::now() + NEXT_TICK;
    while (Clock::now() < end && LineValue(line, "userid") != Id(bob.userid)) // dan's updates come too
        line = ann.ReadLine("updateuser", NEXT_TICK);
    EXPECT_EQ(LineValue(line, "soundport"), std::to_string(newPort.Port()));

    // The daemon's order: the UDP thread ends before the node stops.
    udpThread.Stop();
    cmdThread.Stop();
}

} // namespace
