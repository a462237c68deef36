// The streams of the own channel's members against a scripted fake server on
// 127.0.0.1: what a host thread and the reactor thread may both reach while
// members come and go.

#include "ClientTestSupport.h"

#include "client/ClientNode.h"
#include "support/Signal.h"
#include "client/WaveTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>

using namespace clienttest;
using velmoran::client::ClientNode;

namespace {

const int STREAMS_CHANNEL_ID = 2;

std::string StreamsMember(int id, uint16_t port)
{
    return "adduser userid=" + std::to_string(id) + " nickname=\"m" + std::to_string(id) +
           "\" address=\"127.0.0.1\" soundport=" + std::to_string(port) + " channel=\"/a/\" channelid=" +
           std::to_string(STREAMS_CHANNEL_ID) +
           " bandmode=1 framesize=320 encodedframesize=42 fpp=2 statusmode=0 statusmessage=\"\" packetprotocol=7";
}

std::string StreamsLeaver(int id)
{
    return "removeuser userid=" + std::to_string(id) + " channel=\"/a/\" channelid=" +
           std::to_string(STREAMS_CHANNEL_ID);
}

class ClientNodeStreamsTest : public ::testing::Test
{
protected:
    ClientNodeStreamsTest() : node(new ClientNode(L"3.0.0.1", reactor.Reactor(), &events)) {}
    ~ClientNodeStreamsTest() override
    {
        node->Disconnect();
        node.reset();
        reactor.Stop();
    }

    // Connected, logged in and in channel /a/ (with the members given), the
    // own user announced there too.
    void Join(int soundSystem, int input, int output, const std::vector<int>& members)
    {
        ASSERT_TRUE(node->InitSoundSystem(soundSystem, input, output, 1, 1, 5, 2));
        ASSERT_TRUE(node->Connect(L"127.0.0.1", server.TcpPort(), server.UdpPort(), 0, 0, 0));
        ASSERT_TRUE(server.Accept());
        server.SendWelcome(OWN_ID);
        ASSERT_EQ(ShortPacket(1, OWN_ID), server.udp.Receive(milliseconds(2000), &nodePort));
        server.udp.SendTo(ShortPacket(2, 0), nodePort);
        ASSERT_TRUE(events.WaitFor("OnConnectSuccess"));
        std::vector<std::string> lines = {"accepted userid=5 nickname=\"me\" address=\"127.0.0.1\" soundport=" +
                                              std::to_string(nodePort) +
                                              " bandmode=1 framesize=320 encodedframesize=42 fpp=2",
                                          "addchannel channel=\"/\" channelid=1",
                                          "addchannel channel=\"/a/\" channelid=2"};
        for (int member : members)
            lines.push_back(StreamsMember(member, peer.Port()));
        lines.push_back("joined channel=\"/a/\" channelid=2");
        lines.push_back(StreamsMember(OWN_ID, nodePort));
        ASSERT_TRUE(Script(lines));
    }

    bool Script(const std::vector<std::string>& lines)
    {
        const size_t before = events.Count("OnListCommandCompleted");
        for (const std::string& line : lines)
            server.Send(line);
        server.Send("done");
        return WaitUntil([&] { return events.Count("OnListCommandCompleted") > before; }, milliseconds(20000));
    }

    ReactorThread reactor;
    RecordingListener events;
    FakeServer server;
    UdpSocket peer;
    std::unique_ptr<ClientNode> node;
    uint16_t nodePort = 0;
};

// A host thread stops wave files while the server takes members away and
// brings them back: both ends change the hellos and keep-alives of the
// members, which only the reactor may touch (ThreadSanitizer watches).
TEST_F(ClientNodeStreamsTest, StoppingAWaveFileWhileMembersComeAndGoIsSafe)
{
    Join(velmoran::client::SOUNDSYSTEM_NOSOUND, -1, -1, {7, 8});
    WaveSpec spec;
    spec.channels = 1;
    spec.rate = 16000;
    const TempFile wave(WaveBytes(spec, testsignal::Tone(500, 16000, 16000, 8000)));
    const std::wstring wide(wave.Path().begin(), wave.Path().end());

    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::thread host([&] {
        while (!stop)
        {
            if (node->StartTransmittingWaveFile(wide, false))
            {
                node->StopTransmittingWaveFile();
                ++rounds;
            }
        }
    });
    const Clock::time_point end = Clock::now() + milliseconds(10000);
    int cycles = 0;
    while ((cycles < 20 || rounds < 20) && Clock::now() < end)
    {
        ASSERT_TRUE(Script({StreamsLeaver(7), StreamsLeaver(8), StreamsMember(7, peer.Port()),
                            StreamsMember(8, peer.Port())}));
        ++cycles;
    }
    stop = true;
    host.join();
    EXPECT_GE(rounds.load(), 20);
    EXPECT_GE(cycles, 20);

    // The node still answers and mirrors the members.
    EXPECT_TRUE(node->GetUser(7) != nullptr);
    EXPECT_TRUE(node->GetUser(8) != nullptr);
    EXPECT_FALSE(node->IsTransmittingWaveFile());
}

} // namespace
