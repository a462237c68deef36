// The client node's datagrams against a scripted fake server and peers on
// 127.0.0.1: the voice it sends (to the server for the channel, or to each
// member directly or through the server), and what it believes of what it
// receives.

#include "ClientTestSupport.h"

#include "client/ClientNode.h"
#include "client/ReactorCall.h"
#include "client/ServerMirror.h"
#include "client/codec/Codec.h"
#include "client/sound/SoundSystem.h"
#include "client/sound/StreamOpener.h"
#include "core/PacketLayout.h"
#include "support/FakeAudioBackend.h"
#include "support/Signal.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <thread>

using namespace clienttest;
using velmoran::client::ClientNode;
using velmoran::client::clientuser_t;

namespace {

const int PEER_A = 7;
const int PEER_B = 8;
const int CHANNEL_ID = 2;
// Band mode 1, quality 5: two frames of 42 bytes.
const int PAYLOAD = 84;

int Kind(const std::string& datagram)
{
    return datagram.empty() ? 0 : static_cast<unsigned char>(datagram[0]);
}

int Field(const std::string& datagram, int offset)
{
    return velmoran::ReadUInt16(datagram.data() + offset);
}

// The next datagram of `kind` on the socket, skipping hellos and keep-alives.
std::string ReceiveKind(UdpSocket& socket, int kind, milliseconds limit = milliseconds(2000),
                        uint16_t* from = nullptr)
{
    const Clock::time_point end = Clock::now() + limit;
    for (;;)
    {
        auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now());
        if (left.count() <= 0)
            return std::string();
        std::string datagram = socket.Receive(left, from);
        if (Kind(datagram) == kind)
            return datagram;
    }
}

// A voice datagram as a talker (or the relaying server) sends it.
std::string VoiceDatagram(int source, int packetno)
{
    velmoran::AudioPacket packet(source, OWN_ID, CHANNEL_ID, packetno, std::string(PAYLOAD, 'v').data(), PAYLOAD);
    return std::string(packet.GetPacket(), packet.GetPacketSize());
}

std::string AddUser(int id, uint16_t port)
{
    return "adduser userid=" + std::to_string(id) + " nickname=\"u" + std::to_string(id) +
           "\" address=\"127.0.0.1\" soundport=" + std::to_string(port) + " channel=\"/a/\" channelid=" +
           std::to_string(CHANNEL_ID) +
           " bandmode=1 framesize=320 encodedframesize=42 fpp=2 statusmode=0 statusmessage=\"\" packetprotocol=7";
}

std::string RemoveUser(int id)
{
    return "removeuser userid=" + std::to_string(id) + " channel=\"/a/\" channelid=" + std::to_string(CHANNEL_ID);
}

// The node with its packet counter in reach of the tests.
class CountedNode : public ClientNode
{
public:
    using ClientNode::ClientNode;
    using ClientNode::m_nAudioPacketCounter;
};

class ClientNodeUdpTest : public ::testing::Test
{
protected:
    ClientNodeUdpTest() : node(new CountedNode(L"3.0.0.1", reactor.Reactor(), &events, &sound)) {}
    ~ClientNodeUdpTest() override
    {
        node->Disconnect();
        node.reset();
        reactor.Stop();
        // Its members' devices are let go on the opener's threads: before the sound system goes.
        velmoran::client::StreamOpener::Instance()->WaitIdle(milliseconds(5000));
    }

    // Connected, logged in and in channel /a/ with peers A and B.
    void Join(bool forwardToAll, int soundSystem = velmoran::client::SOUNDSYSTEM_NOSOUND, int input = -1,
              int output = -1)
    {
        node->SetForwardToAll(forwardToAll);
        ASSERT_TRUE(node->InitSoundSystem(soundSystem, input, output, 1, 1, 5, 2));
        ASSERT_TRUE(node->Connect(L"127.0.0.1", server.TcpPort(), server.UdpPort(), 0, 0, 0));
        ASSERT_TRUE(server.Accept());
        server.SendWelcome(OWN_ID);
        ASSERT_EQ(ShortPacket(1, OWN_ID), server.udp.Receive(milliseconds(2000), &nodePort));
        server.udp.SendTo(ShortPacket(2, 0), nodePort);
        ASSERT_TRUE(events.WaitFor("OnConnectSuccess"));
        ASSERT_TRUE(Script({"accepted userid=5 nickname=\"me\" address=\"127.0.0.1\" soundport=" +
                                std::to_string(nodePort) + " bandmode=1 framesize=320 encodedframesize=42 fpp=2",
                            "addchannel channel=\"/\" channelid=1",
                            "addchannel channel=\"/a/\" channelid=2", AddUser(PEER_A, peerA.Port()),
                            AddUser(PEER_B, peerB.Port()), "joined channel=\"/a/\" channelid=2",
                            AddUser(OWN_ID, nodePort)}));
        joined = Clock::now();
    }

    // Read as the node's threads write it: under the reactor lock.
    bool IsForwarding(int userid)
    {
        ACE_Guard<ACE_Lock> guard(node->GetReactorLock());
        clientuser_t user = node->GetUser(userid);
        return user && user->IsForwarding();
    }

    bool Script(const std::vector<std::string>& lines)
    {
        const size_t before = events.Count("OnListCommandCompleted");
        for (const std::string& line : lines)
            server.Send(line);
        server.Send("done");
        return WaitUntil([&] { return events.Count("OnListCommandCompleted") > before; }) && Settled();
    }

    // Back once the reactor thread has finished what it was handling: the
    // voice route a read or a datagram changed is published after its events.
    bool Settled() { return velmoran::client::ReactorCall::Run(reactor.Reactor(), [] {}); }

    // A answers the node's hello from its announced address.
    void AnswerHelloFromA()
    {
        ASSERT_EQ(ShortPacket(1, OWN_ID), ReceiveKind(peerA, 1));
        peerA.SendTo(ShortPacket(2, PEER_A), nodePort);
        ASSERT_TRUE(WaitUntil([&] { return !IsForwarding(PEER_A); }));
        ASSERT_TRUE(Settled());
    }

    // The node's sound: a fake device whose periods the test runs.
    FakeAudioBackend backend;
    const int32_t device = backend.AddDevice(FakeAudioBackend::Device());
    velmoran::sound::SoundSystem sound{backend};
    ReactorThread reactor;
    RecordingListener events;
    FakeServer server;
    UdpSocket peerA, peerB, forger;
    std::unique_ptr<CountedNode> node;
    uint16_t nodePort = 0;
    Clock::time_point joined;
};

TEST_F(ClientNodeUdpTest, ForwardToAllSendsEachPacketOnceToTheServer)
{
    Join(true);
    const std::string payload(PAYLOAD, 'x');
    for (int n = 0; n < 3; n++)
    {
        SCOPED_TRACE(n);
        node->OnEncodedAudio(payload.data(), PAYLOAD);
        const std::string datagram = ReceiveKind(server.udp, velmoran::PACKET_KIND_AUDIO_FORWARD);
        ASSERT_EQ(size_t(velmoran::PACKET_AUDIO_INDEX_DATABEGIN + PAYLOAD), datagram.size());
        EXPECT_EQ(98u, datagram.size());
        EXPECT_EQ(OWN_ID, Field(datagram, velmoran::PACKET_AUDIO_INDEX_SRCUSERID));
        EXPECT_EQ(0, Field(datagram, velmoran::PACKET_AUDIO_INDEX_DESTUSERID));
        EXPECT_EQ(CHANNEL_ID, Field(datagram, velmoran::PACKET_AUDIO_INDEX_CHANNELID));
        EXPECT_EQ(n, Field(datagram, velmoran::PACKET_AUDIO_INDEX_PACKETNO));
        EXPECT_EQ(payload, datagram.substr(velmoran::PACKET_AUDIO_INDEX_DATABEGIN));
    }
    // Nothing goes to the members themselves.
    EXPECT_EQ("", ReceiveKind(peerA, velmoran::PACKET_KIND_AUDIO, milliseconds(200)));

    // The number goes on by one and wraps after 65535.
    {
        ACE_Guard<ACE_Lock> guard(node->GetReactorLock());
        node->m_nAudioPacketCounter = 65534;
    }
    for (int expected : {65534, 65535, 0, 1})
    {
        node->OnEncodedAudio(payload.data(), PAYLOAD);
        const std::string datagram = ReceiveKind(server.udp, velmoran::PACKET_KIND_AUDIO_FORWARD);
        EXPECT_EQ(expected, Field(datagram, velmoran::PACKET_AUDIO_INDEX_PACKETNO));
    }
}

TEST_F(ClientNodeUdpTest, WithoutForwardToAllMembersGetVoiceDirectOrThroughTheServer)
{
    Join(false);
    AnswerHelloFromA();
    // B never answers: after 3 s its voice goes through the server.
    ASSERT_TRUE(events.WaitFor("OnUserForwarded 8", milliseconds(5000)));
    const double after = std::chrono::duration<double>(events.TimeOf("OnUserForwarded 8") - joined).count();
    EXPECT_GE(after, 2.9);
    EXPECT_LE(after, 4.5);
    EXPECT_EQ(0u, events.Count("OnUserForwarded 7"));
    EXPECT_TRUE(IsForwarding(PEER_B));

    const std::string payload(PAYLOAD, 'y');
    node->OnEncodedAudio(payload.data(), PAYLOAD);
    uint16_t from = 0;
    const std::string direct = ReceiveKind(peerA, velmoran::PACKET_KIND_AUDIO, milliseconds(2000), &from);
    ASSERT_FALSE(direct.empty());
    EXPECT_EQ(nodePort, from);
    EXPECT_EQ(PEER_A, Field(direct, velmoran::PACKET_AUDIO_INDEX_DESTUSERID));
    EXPECT_EQ(OWN_ID, Field(direct, velmoran::PACKET_AUDIO_INDEX_SRCUSERID));
    const std::string relayed = ReceiveKind(server.udp, velmoran::PACKET_KIND_AUDIO_FORWARD);
    ASSERT_FALSE(relayed.empty());
    EXPECT_EQ(PEER_B, Field(relayed, velmoran::PACKET_AUDIO_INDEX_DESTUSERID));
    EXPECT_EQ(Field(direct, velmoran::PACKET_AUDIO_INDEX_PACKETNO),
              Field(relayed, velmoran::PACKET_AUDIO_INDEX_PACKETNO));
    EXPECT_EQ("", ReceiveKind(peerB, velmoran::PACKET_KIND_AUDIO, milliseconds(200)));
    EXPECT_EQ("", ReceiveKind(server.udp, velmoran::PACKET_KIND_AUDIO_FORWARD, milliseconds(200)));

    // The direct member answers keep-alives; the node's own answers too.
    peerA.SendTo(ShortPacket(3, PEER_A), nodePort);
    EXPECT_EQ(ShortPacket(6, OWN_ID), ReceiveKind(peerA, 6));
}

TEST_F(ClientNodeUdpTest, ForgedDatagramsChangeNothing)
{
    FakeAudioClock clock(backend);
    Join(false);
    clientuser_t a = node->GetUser(PEER_A);
    ASSERT_TRUE(a);
    ASSERT_TRUE(a->OpenSoundStream(&sound, 0, device, 1));

    // An acknowledgement for B from elsewhere does not make B direct.
    forger.SendTo(ShortPacket(2, PEER_B), nodePort);
    // A hello or keep-alive for A from elsewhere is not answered (to A).
    forger.SendTo(ShortPacket(1, PEER_A), nodePort);
    forger.SendTo(ShortPacket(3, PEER_A), nodePort);
    // Voice for A from elsewhere is not played.
    forger.SendTo(VoiceDatagram(PEER_A, 1), nodePort);
    // The server's keep-alive and acknowledgement from elsewhere.
    forger.SendTo(ShortPacket(2, 0), nodePort);

    EXPECT_EQ("", ReceiveKind(peerA, velmoran::PACKET_KIND_ACK, milliseconds(300)));
    EXPECT_EQ("", ReceiveKind(peerA, velmoran::PACKET_KIND_KEEPALIVE_REPLY, milliseconds(100)));
    EXPECT_EQ("", forger.Receive(milliseconds(100)));
    EXPECT_EQ(0, a->GetPacketsCount());
    ASSERT_TRUE(events.WaitFor("OnUserForwarded 8", milliseconds(5000)));
    EXPECT_TRUE(IsForwarding(PEER_B));
    EXPECT_EQ(1u, events.Count("OnConnectSuccess"));

    // The same from the right places is believed.
    peerA.SendTo(ShortPacket(1, PEER_A), nodePort);
    EXPECT_EQ(ShortPacket(2, OWN_ID), ReceiveKind(peerA, velmoran::PACKET_KIND_ACK));
    peerA.SendTo(VoiceDatagram(PEER_A, 1), nodePort);
    server.udp.SendTo(VoiceDatagram(PEER_A, 2), nodePort);
    EXPECT_TRUE(WaitUntil([&] { return a->GetPacketsCount() == 2; }));
    // Voice of the wrong length is dropped even from the right place.
    velmoran::AudioPacket shortVoice(PEER_A, OWN_ID, CHANNEL_ID, 3, "abc", 3);
    peerA.SendTo(std::string(shortVoice.GetPacket(), shortVoice.GetPacketSize()), nodePort);
    peerA.SendTo(VoiceDatagram(PEER_A, 4), nodePort);
    EXPECT_TRUE(WaitUntil([&] { return a->GetPacketsCount() == 3; }));
    EXPECT_EQ(3, a->GetPacketsCount());
    a->CloseSoundStream();
}

TEST_F(ClientNodeUdpTest, VoiceActivationRaisesTheOwnTalkingEventsOnce)
{
    // The microphone: loud for a second, quiet for two, then loud again.
    const int rate = 16000;
    std::vector<int16_t> capture = testsignal::Tone(440.0, rate, size_t(rate));
    capture.resize(size_t(rate) * 3, 0);
    const std::vector<int16_t> loud = testsignal::Tone(440.0, rate, size_t(rate) * 6);
    capture.insert(capture.end(), loud.begin(), loud.end());
    backend.SetCapture(device, capture);
    Join(true, velmoran::sound::SOUNDSYSTEM_ALSA, device, device);
    node->SetVoiceActivationLevel(5);
    node->SetVoiceActivated(true);
    FakeAudioClock clock(backend);

    const std::string talking = "OnUserTalking " + std::to_string(OWN_ID);
    const std::string stopped = "OnUserStoppedTalking " + std::to_string(OWN_ID);
    // The own talking events with their times since the join and what the
    // device delivered, for a failure's message.
    auto seen = [&] {
        std::string out;
        for (const auto& timed : events.TimedEvents()) {
            if (timed.second.find("Talking " + std::to_string(OWN_ID)) != std::string::npos)
                out += timed.second + " at " +
                       std::to_string(std::chrono::duration_cast<milliseconds>(timed.first - joined).count()) + " ms; ";
        }
        return out + "level " + std::to_string(node->GetCurrentInputLevel());
    };
    ASSERT_TRUE(WaitUntil([&] { return events.Count(stopped) == 1; }, milliseconds(5000))) << seen();
    EXPECT_EQ(1u, events.Count(talking)) << seen();
    EXPECT_LT(events.TimeOf(talking), events.TimeOf(stopped));
    ASSERT_TRUE(WaitUntil([&] { return events.Count(talking) == 2; }, milliseconds(5000))) << seen();
    EXPECT_EQ(1u, events.Count(stopped)) << seen();

    // Turned off while the voice is up: the talk ends at once.
    node->SetVoiceActivated(false);
    EXPECT_EQ(2u, events.Count(stopped));
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(2u, events.Count(talking));
    EXPECT_EQ(2u, events.Count(stopped));
}

TEST_F(ClientNodeUdpTest, TransmittingSendsOnePacketEvery40Milliseconds)
{
    backend.SetCapture(device, testsignal::Tone(440.0, 16000, 16000 * 10));
    FakeAudioClock clock(backend, false);
    Join(true, velmoran::sound::SOUNDSYSTEM_ALSA, device, device);
    node->StartTransmitting();

    // Two seconds of the microphone: a packet of two frames each 40 ms.
    clock.Run(100);
    std::vector<std::string> packets;
    for (int i = 0; i < 100; ++i)
    {
        std::string datagram = ReceiveKind(server.udp, velmoran::PACKET_KIND_AUDIO_FORWARD, milliseconds(1000));
        if (datagram.empty())
            break;
        packets.push_back(datagram);
    }
    node->StopTransmitting();
    EXPECT_EQ(50u, packets.size());
    for (size_t i = 0; i < packets.size(); i++)
    {
        ASSERT_EQ(98u, packets[i].size());
        EXPECT_EQ(0, Field(packets[i], velmoran::PACKET_AUDIO_INDEX_DESTUSERID));
        if (i > 0)
        {
            EXPECT_EQ((Field(packets[i - 1], velmoran::PACKET_AUDIO_INDEX_PACKETNO) + 1) % 65536,
                      Field(packets[i], velmoran::PACKET_AUDIO_INDEX_PACKETNO));
        }
    }
}

// The voice path never waits for the engine's lock: while a host (or the
// reactor, through a burst of lines) holds it, the microphone's packets still
// leave on time.
TEST_F(ClientNodeUdpTest, VoiceLeavesWhileTheEngineLockIsHeld)
{
    backend.SetCapture(device, testsignal::Tone(440.0, 16000, 16000 * 10));
    FakeAudioClock clock(backend, false);
    Join(true, velmoran::sound::SOUNDSYSTEM_ALSA, device, device);
    node->StartTransmitting();
    int received = 0;
    {
        ACE_Guard<ACE_Lock> guard(node->GetReactorLock());
        // One second of the microphone: 25 packets.
        clock.Run(50);
        for (; received < 25; ++received)
        {
            if (ReceiveKind(server.udp, velmoran::PACKET_KIND_AUDIO_FORWARD, milliseconds(1000)).empty())
                break;
        }
    }
    node->StopTransmitting();
    EXPECT_EQ(25, received);
}

// Members who leave stop getting the voice and members who come get it, as
// soon as the lines that say so are taken.
TEST_F(ClientNodeUdpTest, TheVoiceFollowsTheChannelsMembers)
{
    const int PEER_C = 9;
    UdpSocket peerC;
    Join(false);
    const std::string payload(PAYLOAD, 'z');
    node->OnEncodedAudio(payload.data(), PAYLOAD);
    EXPECT_EQ(PEER_A, Field(ReceiveKind(peerA, velmoran::PACKET_KIND_AUDIO), velmoran::PACKET_AUDIO_INDEX_DESTUSERID));

    ASSERT_TRUE(Script({"removeuser userid=7 channel=\"/a/\"", AddUser(PEER_C, peerC.Port())}));
    node->OnEncodedAudio(payload.data(), PAYLOAD);
    const std::string toC = ReceiveKind(peerC, velmoran::PACKET_KIND_AUDIO);
    ASSERT_FALSE(toC.empty());
    EXPECT_EQ(PEER_C, Field(toC, velmoran::PACKET_AUDIO_INDEX_DESTUSERID));
    EXPECT_EQ("", ReceiveKind(peerA, velmoran::PACKET_KIND_AUDIO, milliseconds(200)));

    // Leaving the channel ends the voice to everyone.
    ASSERT_TRUE(Script({"left channel=\"/a/\""}));
    node->OnEncodedAudio(payload.data(), PAYLOAD);
    EXPECT_EQ("", ReceiveKind(peerC, velmoran::PACKET_KIND_AUDIO, milliseconds(200)));
}

// A member the server tells of at a new address gets the voice there, and
// no more at the old one.
TEST_F(ClientNodeUdpTest, TheVoiceFollowsAMembersNewAddress)
{
    UdpSocket moved;
    Join(false);
    const std::string payload(PAYLOAD, 'm');
    node->OnEncodedAudio(payload.data(), PAYLOAD);
    EXPECT_EQ(PEER_A, Field(ReceiveKind(peerA, velmoran::PACKET_KIND_AUDIO), velmoran::PACKET_AUDIO_INDEX_DESTUSERID));

    ASSERT_TRUE(Script({"updateuser userid=7 nickname=\"u7\" address=\"127.0.0.1\" soundport=" +
                        std::to_string(moved.Port()) +
                        " bandmode=1 framesize=320 encodedframesize=42 fpp=2 statusmode=0 statusmessage=\"\""
                        " packetprotocol=7"}));
    node->OnEncodedAudio(payload.data(), PAYLOAD);
    EXPECT_EQ(PEER_A, Field(ReceiveKind(moved, velmoran::PACKET_KIND_AUDIO), velmoran::PACKET_AUDIO_INDEX_DESTUSERID));
    EXPECT_EQ("", ReceiveKind(peerA, velmoran::PACKET_KIND_AUDIO, milliseconds(200)));
}

} // namespace

// A member who wrote to us before joining our channel talks like any other:
// the user its message made is the one "adduser" takes.
TEST_F(ClientNodeUdpTest, AMemberWhoWroteFirstRaisesTalkingEvents)
{
    FakeAudioClock clock(backend);
    Join(true, velmoran::sound::SOUNDSYSTEM_ALSA, device, device);
    const int writer = 9;
    UdpSocket writerSocket;
    ASSERT_TRUE(Script({"messagedeliver type=1 from=" + std::to_string(writer) + " content=\"before\" admin=0",
                        AddUser(writer, writerSocket.Port())}));
    ASSERT_EQ(1u, events.Count("OnUserMessage " + std::to_string(writer)));

    // Both talk through the server: A, who never wrote, and the writer.
    const Clock::time_point end = Clock::now() + milliseconds(5000);
    bool heardBoth = false;
    for (int packet = 1; !heardBoth && Clock::now() < end; ++packet)
    {
        server.udp.SendTo(VoiceDatagram(PEER_A, packet), nodePort);
        server.udp.SendTo(VoiceDatagram(writer, packet), nodePort);
        std::this_thread::sleep_for(milliseconds(40));
        heardBoth = events.Count("OnUserTalking " + std::to_string(PEER_A)) > 0 &&
                    events.Count("OnUserTalking " + std::to_string(writer)) > 0;
    }
    EXPECT_EQ(1u, events.Count("OnUserTalking " + std::to_string(PEER_A)));
    EXPECT_EQ(1u, events.Count("OnUserTalking " + std::to_string(writer)));
}

// Bursts of members into and out of a channel larger than the node copies its
// voice route for at every read: a member announced in the middle of a burst,
// and the last one, after which no line or datagram comes, get the voice
// within the route's bound of their announcement; removed in a burst that
// leaves the channel large, they stop getting it as promptly. Three rounds,
// so a last change left for the node's next one-second tick cannot pass by
// chance.
TEST_F(ClientNodeUdpTest, MembersOfALongBurstGetVoiceAndLoseItWithinTheRouteBound)
{
    using velmoran::client::ServerMirror;
    const int CROWD = 3 * int(ServerMirror::VOICE_ROUTE_COPY_FREE);
    const int ROUNDS = 3;
    const milliseconds BOUND = ServerMirror::MAX_VOICE_ROUTE_DELAY + milliseconds(200);
    Join(false);
    // The crowd's voice and hellos land on a socket of the test's own.
    UdpSocket crowd, watched;
    const std::string payload(PAYLOAD, 'r');

    // Voice every few milliseconds for `span`; when each watched member
    // first and last got it.
    struct Heard
    {
        Clock::time_point first, last;
    };
    auto talk = [&](std::map<int, Heard>& heard, milliseconds span, const std::function<bool()>& enough) {
        const Clock::time_point end = Clock::now() + span;
        while (Clock::now() < end && !enough())
        {
            node->OnEncodedAudio(payload.data(), PAYLOAD);
            for (int n = 0; n < 64; n++)
            {
                const std::string datagram = watched.Receive(milliseconds(3));
                if (datagram.empty())
                    break;
                if (Kind(datagram) != velmoran::PACKET_KIND_AUDIO)
                    continue;
                auto entry = heard.find(Field(datagram, velmoran::PACKET_AUDIO_INDEX_DESTUSERID));
                if (entry == heard.end())
                    continue;
                if (entry->second.first == Clock::time_point())
                    entry->second.first = Clock::now();
                entry->second.last = Clock::now();
            }
        }
    };
    auto eventTime = [&](const std::string& name, int id) { return events.TimeOf(name + " " + std::to_string(id) + " "); };

    for (int round = 0; round < ROUNDS; round++)
    {
        SCOPED_TRACE(round);
        const int base = 1000 + round * (CROWD + 10);
        const int middle = base + CROWD / 2, last = base + CROWD + 1;
        std::string adds, removes;
        for (int i = 0; i <= CROWD + 1; i++)
        {
            const int id = base + i;
            const bool isWatched = id == middle || id == last;
            adds += AddUser(id, isWatched ? watched.Port() : crowd.Port()) + "\r\n";
            // Half of them go, the middle one among them, the last one last.
            if ((i >= CROWD / 4 && i <= 3 * CROWD / 4) || id == last)
                removes += RemoveUser(id) + "\r\n";
        }

        std::map<int, Heard> heard{{middle, {}}, {last, {}}};
        ASSERT_TRUE(server.SendRaw(adds));
        talk(heard, milliseconds(10000), [&] {
            return heard[middle].first != Clock::time_point() && heard[last].first != Clock::time_point();
        });
        for (int id : {middle, last})
        {
            SCOPED_TRACE(id);
            const Clock::time_point announced = eventTime("OnAddUser", id);
            ASSERT_NE(Clock::time_point(), announced);
            ASSERT_NE(Clock::time_point(), heard[id].first);
            EXPECT_LE(heard[id].first - announced, BOUND);
        }

        heard = {{middle, {}}, {last, {}}};
        ASSERT_TRUE(server.SendRaw(removes));
        ASSERT_TRUE(events.WaitFor("OnRemoveUser " + std::to_string(last) + " ", milliseconds(10000)));
        // Long enough for the node's one-second tick to have come.
        talk(heard, milliseconds(1200), [] { return false; });
        for (int id : {middle, last})
        {
            SCOPED_TRACE(id);
            const Clock::time_point removed = eventTime("OnRemoveUser", id);
            ASSERT_NE(Clock::time_point(), removed);
            if (heard[id].last != Clock::time_point())
            {
                EXPECT_LE(heard[id].last - removed, BOUND);
            }
        }
    }
    // The members who stayed still get it.
    node->OnEncodedAudio(payload.data(), PAYLOAD);
    EXPECT_EQ(PEER_A, Field(ReceiveKind(peerA, velmoran::PACKET_KIND_AUDIO), velmoran::PACKET_AUDIO_INDEX_DESTUSERID));
}
