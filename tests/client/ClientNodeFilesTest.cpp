/*
 * Tests the client node's file transfers and wave-file streaming against a daemon started for each
 * test, then checks, against a scripted fake server, the answers and lines the daemon never sends.
 * The fixture runs the node's reactor on a thread of its own, connects and logs in as "ann", and
 * waits on flags the event host sets from that thread. Tests read the host's file events as a
 * letter, a transfer id and an error number, and compare whole sequences of them. TearDown undoes
 * SetUp in reverse, and every step copes with a SetUp that stopped early.
 */
#include "client/ClientNode.h"

#include "ClientTestSupport.h"

#include "client/ClientReactor.h"
#include "client/codec/Codec.h"
#include "client/FileTransferTestSupport.h"
#include "client/codec/SpeexDecoder.h"
#include "client/WaveTestSupport.h"
#include "core/CmdError.h"
#include "core/PacketLayout.h"
#include "support/Fifo.h"
#include "support/Signal.h"

#include <ace/Reactor.h>
#include <ace/Thread.h>

#include <gtest/gtest.h>

#include <thread>

using namespace filetest;
using velmoran::client::ClientNode;
using velmoran::client::ServerFileTransfer;
using Event = RecordingFileListener::Event;

namespace {

// A client node logged in to the daemon, its reactor on a thread of its own.
class ClientNodeFilesTest : public ::testing::Test
{
protected:
    // The daemon must be up before Connect. The loop thread must be running before Connect too, or
    // nothing would process the handshake that sets host.connected.
    void SetUp() override
    {
        ASSERT_TRUE(daemon.Start()) << daemon.Stderr();
        reactor.reset(velmoran::client::CreateClientReactor());
        ASSERT_TRUE(reactor);
        node.reset(new ClientNode(L"3.0.0.1", reactor.get(), &host));
        loop = std::thread([this] {
            // Makes the loop thread the reactor's owner before the event loop runs on it.
            reactor->owner(ACE_Thread::self());
            reactor->run_reactor_event_loop();
        });
        // Sound system 0: no devices, which file transfers do not need.
        ASSERT_TRUE(node->InitSoundSystem(0, -1, -1, 1, 1, 5, 2));
        ASSERT_TRUE(node->Connect(L"127.0.0.1", daemon.tcpPort, daemon.udpPort, 0, 0, 0));
        // The flag is atomic because the reactor thread sets it while this thread polls it.
        ASSERT_TRUE(WaitUntil([this] { return host.connected.load(); }));
        ASSERT_TRUE(node->DoLogin(L"ann", L""));
        ASSERT_TRUE(WaitUntil([this] { return host.accepted.load(); }));
    }

    // The node disconnects while the loop still runs, so the reactor can process the teardown. The
    // loop is ended and joined before the node and reactor are destroyed, so no handler runs on
    // freed objects. The node goes before the reactor it was built on.
    void TearDown() override
    {
        if (node)
            node->Disconnect();
        if (loop.joinable())
        {
            reactor->end_reactor_event_loop();
            loop.join();
        }
        node.reset();
        reactor.reset();
        daemon.Stop();
    }

    std::wstring Local(const std::string& name) const { return Wide(local.Path(name)); }

    // Queries the transfer until it has completed and left; how often it was seen.
    int QueryUntilGone(int transferid, ServerFileTransfer& transfer, int64_t& transferred)
    {
        // Polls until GetFileTransfer returns false and counts the queries that found the record.
        // A timed-out WaitUntil is ignored, so the count then covers every poll. The caller reads
        // transfer and transferred as the queries left them.
        int seen = 0;
        WaitUntil([&] {
            if (!node->GetFileTransfer(transferid, transfer, transferred))
                return true;
            ++seen;
            return false;
        });
        return seen;
    }

    ServedDaemon daemon;
    TempDir local;
    FileEventHost host;
    std::unique_ptr<ACE_Reactor> reactor;
    std::unique_ptr<ClientNode> node;
    std::thread loop;
};

TEST_F(ClientNodeFilesTest, AnUploadAndItsDownloadCompleteOnceAndLeaveAtTheQuery)
{
    // 0x10001 is 65537 bytes, one past 64 KiB.
    const std::string bytes = PatternBytes(0x10001, 7);
    // The local name holds a backslash. The registered name is expected to be only "song.wav", the
    // part after it.
    WriteText(local.Path("c\\song.wav"), bytes);
    ASSERT_TRUE(node->DoSendFile(Local("c\\song.wav"), L"/"));
    ASSERT_TRUE(host.events.WaitForOutcome());
    // Exactly two events: one pair for the upload and nothing more.
    ASSERT_TRUE(WaitUntil([this] { return host.events.Events().size() == 2; }))
        << ::testing::PrintToString(host.events.Events());
    const int up = host.events.Events()[0].transferid;
    EXPECT_EQ((std::vector<Event>{{'b', up, 0}, {'c', up, 0}}), host.events.Events());

    ServerFileTransfer transfer;
    int64_t transferred = 0;
    // A completed transfer is found by one query and is gone at the next.
    EXPECT_EQ(1, QueryUntilGone(up, transfer, transferred));
    EXPECT_EQ(L"song.wav", transfer.filename);
    EXPECT_EQ(0x10001, transferred);

    // The own copy is there: a download must be asked to replace it.
    EXPECT_FALSE(node->DoRecvFile(Local("c\\song.wav"), L"song.wav", L"/"));
    ASSERT_TRUE(node->DoRecvFile(Local("copy.wav"), L"song.wav", L"/"));
    ASSERT_TRUE(WaitUntil([this] { return host.events.Events().size() == 4; }));
    const std::vector<Event> events = host.events.Events();
    // The download's id is taken from its first event, at index 2 after the upload's pair.
    const int down = events[2].transferid;
    EXPECT_EQ((std::vector<Event>{{'b', down, 0}, {'c', down, 0}}), std::vector<Event>(events.begin() + 2, events.end()));
    EXPECT_EQ(1, QueryUntilGone(down, transfer, transferred));
    EXPECT_EQ(0x10001, transferred);
    // The downloaded copy must match the uploaded pattern byte for byte.
    EXPECT_TRUE(ReadText(local.Path("copy.wav")) == bytes);
}

TEST_F(ClientNodeFilesTest, ARefusedRegistrationAndAnUnrelatedErrorLeaveTheNextToItsOwnFile)
{
    const std::string bytes = PatternBytes(5000, 3);
    WriteText(local.Path("keep.bin"), bytes);
    // Sent together: a kick the server refuses, an upload to no channel, and
    // a good upload. The error and the refusal must not move the good
    // upload's transfer to the other file.
    WriteText(local.Path("other.bin"), "other bytes");
    // User 12345 does not exist, so the server refuses the kick with an error unrelated to files.
    ASSERT_TRUE(node->DoKickUser(12345));
    ASSERT_TRUE(node->DoSendFile(Local("other.bin"), L"/no/such/"));
    ASSERT_TRUE(node->DoSendFile(Local("keep.bin"), L"/"));
    ASSERT_TRUE(WaitUntil([this] { return host.events.Events().size() == 3; }));
    const std::vector<Event> events = host.events.Events();
    // The failure to a missing channel carries transfer id 0 and the channel-not-found error.
    EXPECT_EQ((Event{'f', 0, VQ3_ERR_CHANNEL_NOT_FOUND}), events[0]);
    const int up = events[1].transferid;
    EXPECT_EQ((std::vector<Event>{{'b', up, 0}, {'c', up, 0}}), std::vector<Event>(events.begin() + 1, events.end()));
    ServerFileTransfer transfer;
    int64_t transferred = 0;
    ASSERT_TRUE(node->GetFileTransfer(up, transfer, transferred));
    EXPECT_EQ(Local("keep.bin"), transfer.localfile);
    EXPECT_EQ(5000, transferred);
    // The refused kick reaches the host only as a command error, not as a file event.
    EXPECT_EQ(1u, host.Errors().size());
}

TEST_F(ClientNodeFilesTest, CancelAndDisconnectDuringTransfersNeitherHangNorLeaveFiles)
{
    // Large enough to be under way when cancelled.
    const std::string bytes = PatternBytes(64u << 20, 5);
    WriteText(local.Path("big.bin"), bytes);
    ASSERT_TRUE(node->DoSendFile(Local("big.bin"), L"/"));
    ASSERT_TRUE(WaitUntil([this] { return !host.events.Events().empty(); }));
    const int up = host.events.Events()[0].transferid;
    ASSERT_TRUE(host.events.WaitForOutcome());

    // Downloads cancelled at once, as they complete, and cut by a disconnect.
    for (int round = 0; round < 3; ++round)
    {
        const size_t before = host.events.Events().size();
        // The download goes to down.bin, a name that does not exist locally.
        ASSERT_TRUE(node->DoRecvFile(Local("down.bin"), L"big.bin", L"/", true));
        ASSERT_TRUE(WaitUntil([&] { return host.events.Events().size() > before; }));
        const int down = host.events.Events()[before].transferid;
        // The rounds wait 0, 20 and 40 ms, cancelling at different points of the transfer.
        std::this_thread::sleep_for(milliseconds(round * 20));
        EXPECT_TRUE(node->CancelFileTransfer(down));
        // A second cancel of the same id finds nothing to cancel.
        EXPECT_FALSE(node->CancelFileTransfer(down));
        // Either the whole file or nothing, never a piece.
        const std::vector<std::string> names = local.Entries();
        // One entry means only big.bin is left. Two means down.bin is there and complete.
        EXPECT_TRUE(names.size() == 1 || (names.size() == 2 && ReadText(local.Path("down.bin")) == bytes));
        ::unlink(local.Path("down.bin").c_str());
    }
    const size_t before = host.events.Events().size();
    ASSERT_TRUE(node->DoRecvFile(Local("down.bin"), L"big.bin", L"/", true));
    ASSERT_TRUE(WaitUntil([&] { return host.events.Events().size() > before; }));
    // Disconnect here cuts the fourth download while it may still be running.
    node->Disconnect();
    std::vector<std::string> names = local.Entries();
    EXPECT_TRUE(names.size() == 1 || ReadText(local.Path("down.bin")) == bytes);
    ServerFileTransfer transfer;
    int64_t transferred = 0;
    // The disconnect also drops the record of the completed upload.
    EXPECT_FALSE(node->GetFileTransfer(up, transfer, transferred));
}

TEST_F(ClientNodeFilesTest, RegistrationsNeedALogin)
{
    WriteText(local.Path("x"), "x");
    // The node disconnects right after the login SetUp waited for.
    node->Disconnect();
    EXPECT_FALSE(node->DoSendFile(Local("x"), L"/"));
    EXPECT_FALSE(node->DoRecvFile(Local("y"), L"x", L"/"));
    EXPECT_TRUE(host.events.Events().empty());
}

// A wave file played into a channel: another member receives it as voice
// packets, one per capture buffer, and hears the file's tone in them.
TEST_F(ClientNodeFilesTest, AWaveFileIsHeardInTheChannelAsTheOwnVoice)
{
    // The listener: a plain connection, logged in and in the room first.
    daemontest::LineClient tcp(daemon.tcpPort);
    daemontest::UdpClient udp(daemon.udpPort);
    // ReadWelcome returns the user id the daemon gives this plain connection.
    const int listener = tcp.ReadWelcome();
    ASSERT_GT(listener, 0);
    velmoran::HelloPacket hello(listener);
    udp.Send(hello.GetPacket(), hello.GetPacketSize());
    // The listener must hear back from the daemon before its UDP port is known to carry voice.
    ASSERT_FALSE(udp.Receive().empty());
    tcp.Send("login protocol=\"3.9\" nickname=\"bob\" serverpassword=\"\" bandmode=1 framesize=320 "
             "encodedframesize=42 fpp=2 version=\"3.0.0.1\"");
    ASSERT_EQ("done", tcp.ReadUntil("done").back());
    tcp.Send("join channel=\"/room/\" password=\"\"");
    ASSERT_EQ("done", tcp.ReadUntil("done").back());
    // The node joins after bob is already in /room/, so bob receives its voice.
    ASSERT_TRUE(node->DoJoinChannel(L"/room/", L"", L"", L""));
    ASSERT_TRUE(WaitUntil([this] { return node->GetMyChannel() != nullptr; }));

    WaveSpec spec;
    spec.channels = 2;
    spec.rate = 44100;
    std::vector<int16_t> stereo;
    // 44100 samples at 44100 Hz make one second. Each sample is written twice to fill both stereo
    // channels.
    for (int16_t sample : testsignal::Tone(1000, 44100, 44100, 8000))
    {
        stereo.push_back(sample);
        stereo.push_back(sample);
    }
    WriteText(local.Path("tone.wav"), WaveBytes(spec, stereo));
    ASSERT_TRUE(node->StartTransmittingWaveFile(Local("tone.wav"), false));
    EXPECT_TRUE(node->IsTransmittingWaveFile());
    // A second file is refused while the first still plays.
    EXPECT_FALSE(node->StartTransmittingWaveFile(Local("tone.wav"), false));

    // Voice packets until the file has ended and none came for a while
    // (bounded generously: under ThreadSanitizer beside other test programs
    // the first packets have come only after 5 s).
    std::vector<Clock::time_point> arrivals;
    std::vector<int16_t> heard;
    velmoran::client::SpeexDecoder decoder;
    ASSERT_TRUE(decoder.Init(1));
    // The size of one encoded frame is used to split each packet's payload into frames.
    const int32_t frameBytes = velmoran::client::GetBandModeEncodedFrameSize(1, 5);
    const Clock::time_point end = Clock::now() + milliseconds(20000);
    while (Clock::now() < end)
    {
        // Silence alone does not end the loop. It ends only once the node reports that the file
        // has finished, since the first packets can come late.
        std::string datagram = udp.Receive(milliseconds(500));
        if (datagram.empty())
        {
            if (!node->IsTransmittingWaveFile())
                break;
            continue;
        }
        const int kind = velmoran::GetPacketKind(datagram.data(), static_cast<int>(datagram.size()));
        if (kind != velmoran::PACKET_KIND_AUDIO && kind != velmoran::PACKET_KIND_AUDIO_FORWARD)
            continue;
        velmoran::AudioPacket packet(&datagram[0], static_cast<int>(datagram.size()));
        // Only packets from the node itself count, not other traffic on the channel.
        if (packet.GetSrcUserID() != node->GetUserID())
            continue;
        arrivals.push_back(Clock::now());
        // The frame count times the decoder's frame size gives the PCM samples to allocate.
        const int32_t frames = packet.GetEncodedAudioSize() / frameBytes;
        std::vector<int16_t> pcm(static_cast<size_t>(frames * decoder.GetFrameSize()));
        decoder.Decode(frameBytes, frames, packet.GetEncodedAudio(), packet.GetEncodedAudioSize(), pcm.data(),
                       static_cast<int32_t>(pcm.size()));
        heard.insert(heard.end(), pcm.begin(), pcm.end());
    }
    EXPECT_FALSE(node->IsTransmittingWaveFile());

    // One second of file: 25 buffers of 40 ms, one packet each.
    ASSERT_GE(arrivals.size(), 23u);
    EXPECT_LE(arrivals.size(), 26u);
    // The mean gap is (last − first) over n − 1 gaps. It should sit near the 40 ms buffer, within
    // 30 to 60 ms.
    const double spacing = std::chrono::duration<double, std::milli>(arrivals.back() - arrivals.front()).count() /
                           static_cast<double>(arrivals.size() - 1);
    EXPECT_GT(spacing, 30.0);
    EXPECT_LT(spacing, 60.0);
    ASSERT_GT(heard.size(), 16000u / 2);
    // At 16000 Hz, samples 3200 to 8000 are 0.2 s to 0.5 s, past the start of the stream.
    const std::vector<int16_t> middle(heard.begin() + 3200, heard.begin() + 8000);
    EXPECT_EQ(1000.0, testsignal::StrongestOf(middle, 16000, testsignal::Scan(300, 4000, 50)));
    EXPECT_GT(testsignal::Rms(middle.data(), middle.size()), 1000.0);

    const std::string self = std::to_string(node->GetUserID());
    ASSERT_TRUE(WaitUntil([&] { return host.Sound().size() >= 2; }));
    // The host hears talking and then stopped for the node's own id, in that order.
    EXPECT_EQ((std::vector<std::string>{"talking " + self, "stopped " + self}), host.Sound());
    // The next file may start once the first has ended.
    EXPECT_TRUE(node->StartTransmittingWaveFile(Local("tone.wav"), true));
    node->StopTransmittingWaveFile();
    EXPECT_FALSE(node->IsTransmittingWaveFile());
}

} // namespace

// What the daemon never says: answers scripted by a fake server.
namespace {

TEST(ClientNodeFilesScriptTest, AnswersKeepToTheirRegistrationsAndStreamsFollowAdministrators)
{
    clienttest::ReactorThread reactor;
    clienttest::RecordingListener events;
    clienttest::FakeServer server;
    TempDir local;
    std::unique_ptr<ClientNode> node(new ClientNode(L"3.0.0.1", reactor.Reactor(), &events));
    ASSERT_TRUE(node->InitSoundSystem(0, -1, -1, 1, 1, 5, 2));
    ASSERT_TRUE(node->Connect(L"127.0.0.1", server.TcpPort(), server.UdpPort(), 0, 0, 0));
    ASSERT_TRUE(server.Accept());
    // The fake server welcomes the node with id 5. The node must answer over UDP with
    // ShortPacket(1, 5) before the reply completes the connection.
    server.SendWelcome(5);
    uint16_t nodeUdpPort = 0;
    ASSERT_EQ(clienttest::ShortPacket(1, 5), server.udp.Receive(milliseconds(2000), &nodeUdpPort));
    server.udp.SendTo(clienttest::ShortPacket(2, 0), nodeUdpPort);
    ASSERT_TRUE(events.WaitFor("OnConnectSuccess"));
    // Not logged in yet: no registration goes out.
    WriteText(local.Path("up.bin"), "12345");
    EXPECT_FALSE(node->DoSendFile(Wide(local.Path("up.bin")), L"/"));

    // The "done" after the lines marks the point at which the node has read all of them.
    auto script = [&](const std::vector<std::string>& lines) {
        const size_t before = events.Count("OnListCommandCompleted");
        for (const std::string& line : lines)
            server.Send(line);
        server.Send("done");
        return WaitUntil([&] { return events.Count("OnListCommandCompleted") > before; });
    };
    // User 7 joins as a plain user and user 8 as an administrator. The stream lines below tell
    // them apart by this.
    ASSERT_TRUE(script({"accepted userid=5 nickname=\"a\" address=\"127.0.0.1\" soundport=1 bandmode=1"
                        " framesize=320 encodedframesize=42 fpp=2",
                        "loggedin userid=7 nickname=\"bob\" address=\"127.0.0.1\" soundport=1 bandmode=1"
                        " framesize=320 encodedframesize=42 fpp=2 statusmode=0 statusmessage=\"\""
                        " version=\"3.0.0.1\" admin=0",
                        "loggedin userid=8 nickname=\"root\" address=\"127.0.0.1\" soundport=1 bandmode=1"
                        " framesize=320 encodedframesize=42 fpp=2 statusmode=0 statusmessage=\"\""
                        " version=\"3.0.0.1\" admin=1"}));
    ASSERT_TRUE(node->IsLoggedIn());

    // A named pipe chosen as the file to send is refused at once: the
    // registration runs under the engine's lock.
    const std::string fifo = local.Path("pipe");
    ASSERT_TRUE(testsupport::MakeFifo(fifo));
    // If DoSendFile blocked on the pipe, WaitsOnFifo would report true.
    EXPECT_FALSE(testsupport::WaitsOnFifo(fifo, [&] { EXPECT_FALSE(node->DoSendFile(Wide(fifo), L"/")); }));
    ::unlink(fifo.c_str());

    // The download's record carries the size the channel's list gave.
    ASSERT_TRUE(script({"addchannel channel=\"/\" channelid=1",
                        "addfile channel=\"/\" filename=\"song.wav\" filesize=4096"}));
    ASSERT_TRUE(node->DoSendFile(Wide(local.Path("up.bin")), L"/"));
    ASSERT_TRUE(node->DoRecvFile(Wide(local.Path("down.bin")), L"song.wav", L"/"));
    // Registrations go out in call order. The file size 5 is the length of "12345".
    EXPECT_EQ("regsendfile filename=\"up.bin\" filesize=5 channel=\"/\"", server.ReadLine());
    EXPECT_EQ("regrecvfile filename=\"song.wav\" channel=\"/\"", server.ReadLine());
    // An error for some other command, the first refused, the second accepted.
    ASSERT_TRUE(script({"error number=311 message=\"x\"", "filerejected number=316", "fileaccepted transferid=5"}));
    EXPECT_EQ(std::vector<std::string>{"OnFileTransferFailed 0 316"}, events.Matching("OnFileTransfer"));
    EXPECT_EQ(1u, events.Count("OnCommandError 311"));
    ServerFileTransfer transfer;
    int64_t transferred = -1;
    ASSERT_TRUE(node->GetFileTransfer(5, transfer, transferred));
    EXPECT_EQ(Wide(local.Path("down.bin")), transfer.localfile);
    EXPECT_TRUE(transfer.inbound);
    // listedsize comes from the addfile line's filesize=4096, not from any local file.
    EXPECT_EQ(4096, transfer.listedsize);
    EXPECT_TRUE(node->CancelFileTransfer(5));
    // An error that answers a registration takes it; with none waiting, nothing.
    ASSERT_TRUE(node->DoSendFile(Wide(local.Path("up.bin")), L"/"));
    // The first 2022 fails the new upload. The second finds no registration waiting and adds no
    // file event.
    ASSERT_TRUE(script({"error number=2022 message=\"y\"", "error number=2022 message=\"y\""}));
    EXPECT_EQ((std::vector<std::string>{"OnFileTransferFailed 0 316", "OnFileTransferFailed 0 2022"}),
              events.Matching("OnFileTransfer"));

    // A file stream takes the codec its line names, from an administrator only
    // and only with values a voice packet can carry.
    ASSERT_TRUE(script({"openstream from=7 to=0 bandmode=2 framesize=640 encodedframesize=70 fpp=1"
                        " filename=\"s.wav\"",
                        "openstream from=8 to=0 bandmode=2 framesize=640 encodedframesize=70 fpp=1",
                        "openstream from=8 to=0 bandmode=2 framesize=999 encodedframesize=70 fpp=1"
                        " filename=\"s.wav\"",
                        "openstream from=8 to=0 bandmode=2 framesize=640 encodedframesize=600 fpp=1"
                        " filename=\"s.wav\""}));
    // Both users keep band mode 1 from their login lines.
    EXPECT_EQ(1, node->GetUser(7)->GetBandMode());
    EXPECT_EQ(1, node->GetUser(8)->GetBandMode());
    ASSERT_TRUE(script({"openstream from=8 to=0 bandmode=2 framesize=640 encodedframesize=70 fpp=1"
                        " filename=\"s.wav\"",
                        "closestream from=8"}));
    velmoran::client::clientuser_t root = node->GetUser(8);
    // The codec from the accepted openstream stays after closestream.
    EXPECT_EQ(2, root->GetBandMode());
    EXPECT_EQ(640, root->GetFrameSize());
    EXPECT_EQ(70, root->GetEncodedFrameSize());
    EXPECT_EQ(1, root->GetFramesPerPacket());

    // The node is destroyed before the reactor thread stops.
    node->Disconnect();
    node.reset();
    reactor.Stop();
}

} // namespace
