// The streams of the own channel's members against a scripted fake server on
// 127.0.0.1: what a host thread and the reactor thread may both reach while
// members come and go.

#include "ClientTestSupport.h"

#include "client/ClientNode.h"
#include "client/sound/StreamOpener.h"
#include "client/sound/TalkingUsers.h"
#include "client/SoundTestSupport.h"
#include "client/VoiceTestSupport.h"
#include "client/WaveTestSupport.h"
#include "core/PacketLayout.h"
#include "support/FakeAudioBackend.h"
#include "support/Signal.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <set>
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

// Entries of a /proc/self folder: the process's threads or open files.
size_t CountEntries(const char* folder)
{
    size_t count = 0;
    if (DIR* dir = ::opendir(folder))
    {
        while (const dirent* entry = ::readdir(dir))
            count += entry->d_name[0] != '.';
        ::closedir(dir);
    }
    return count;
}

class ClientNodeStreamsTest : public ::testing::Test
{
protected:
    ClientNodeStreamsTest() : node(new ClientNode(L"3.0.0.1", reactor.Reactor(), &events, &sound)) {}
    ~ClientNodeStreamsTest() override
    {
        node->Disconnect();
        node.reset();
        reactor.Stop();
        // Its members' devices are let go on the opener's threads: before the sound system goes.
        velmoran::client::StreamOpener::Instance()->WaitIdle(milliseconds(5000));
    }

    // Connected, logged in and in channel /a/ (with the members given), the
    // own user announced there too.
    void Join(int soundSystem, int input, int output, const std::vector<int>& members)
    {
        ASSERT_TRUE(node->InitSoundSystem(soundSystem, input, output, 1, 1, 5, 2));
        ASSERT_TRUE(node->Connect(L"127.0.0.1", server.TcpPort(), server.UdpPort(), 0, 0, 0));
        ASSERT_TRUE(AnswerConnect(server, events, nodePort));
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

    bool Script(const std::vector<std::string>& lines) { return RunScript(server, events, lines); }

    // Waits until the node has made as many threads and files as it will for
    // what it holds now (hellos sent, devices settled).
    // The node's work done, and the opener's threads (they end a second
    // after their last job) gone, so counts of threads compare.
    void Settle()
    {
        std::this_thread::sleep_for(milliseconds(700));
        WaitUntil([] { return velmoran::client::StreamOpener::Instance()->GetThreadCount() == 0; },
                  milliseconds(5000));
        std::this_thread::sleep_for(milliseconds(50));
    }

    // The node's sound: a fake device, its periods run at the wall clock's pace.
    FakeAudioBackend backend;
    const int32_t device = backend.AddDevice(FakeAudioBackend::Device());
    velmoran::sound::SoundSystem sound{backend};
    FakeAudioClock clock{backend};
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

// Device resources follow talkers: a channel of many silent members costs no
// more threads or files than one of a single member (whose voice would play
// on the shared stream the node holds for it), the node answers while they
// come, and when one of them talks its voice is heard at once.
TEST_F(ClientNodeStreamsTest, SilentMembersHoldNoDevicesAndATalkerIsHeard)
{
    const int MEMBERS = 250;
    const int FIRST_MEMBER = 100;
    const int TALKER = FIRST_MEMBER + 123;
    Join(velmoran::sound::SOUNDSYSTEM_ALSA, device, device, {FIRST_MEMBER + MEMBERS});
    Settle();
    EXPECT_EQ(1u, sound.GetSharedStreamCount());
    // The microphone's and the shared output.
    const size_t streams = backend.OpenStreamCount();
    EXPECT_EQ(2u, streams);
    const size_t threads = CountEntries("/proc/self/task");
    const size_t files = CountEntries("/proc/self/fd");

    // The host asks the node (under its lock) while the members come.
    std::atomic<bool> done{false};
    std::atomic<long long> slowestMs{0};
    std::thread host([&] {
        while (!done)
        {
            const Clock::time_point start = Clock::now();
            EXPECT_TRUE(node->GetUser(OWN_ID) != nullptr);
            const long long ms = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
            if (ms > slowestMs)
                slowestMs = ms;
            std::this_thread::sleep_for(milliseconds(5));
        }
    });
    std::vector<std::string> lines;
    for (int id = FIRST_MEMBER; id < FIRST_MEMBER + MEMBERS; ++id)
        lines.push_back(StreamsMember(id, peer.Port()));
    const Clock::time_point burst = Clock::now();
    const bool handled = Script(lines);
    const auto burstMs = std::chrono::duration_cast<milliseconds>(Clock::now() - burst).count();
    done = true;
    host.join();
    ASSERT_TRUE(handled);
    EXPECT_EQ(static_cast<size_t>(MEMBERS + 1), node->GetMyChannel()->GetUsers().size() - 1);
    EXPECT_LT(slowestMs.load(), 500) << "the node answered nothing for that long";
    EXPECT_LT(burstMs, 3000);

    Settle();
    EXPECT_LE(CountEntries("/proc/self/task"), threads + 2);
    EXPECT_LE(CountEntries("/proc/self/fd"), files + 4);
    EXPECT_EQ(streams, backend.OpenStreamCount());
    // The recording starts with this talk: no stream of an earlier one runs on.
    sound.CloseIdleStreams();
    backend.TakeRecording(device);
    velmoran::client::clientuser_t talker = node->GetUser(TALKER);
    ASSERT_TRUE(talker);
    EXPECT_TRUE(talker->IsSoundStreamOpen());
    EXPECT_FALSE(talker->IsDeviceOpen());

    // One member talks: a second of tone from its announced address.
    const std::vector<std::string> packets = voicetest::TonePackets(440.0, 25);
    Clock::time_point next = Clock::now();
    for (size_t i = 0; i < packets.size(); ++i)
    {
        std::this_thread::sleep_until(next);
        velmoran::AudioPacket packet(TALKER, OWN_ID, STREAMS_CHANNEL_ID, static_cast<int>(i) + 1,
                                     packets[i].data(), static_cast<int>(packets[i].size()));
        peer.SendTo(std::string(packet.GetPacket(), packet.GetPacketSize()), nodePort);
        next += milliseconds(40);
    }
    ASSERT_TRUE(events.WaitFor("OnUserTalking " + std::to_string(TALKER)));
    ASSERT_TRUE(events.WaitFor("OnUserStoppedTalking " + std::to_string(TALKER), milliseconds(3000)));
    EXPECT_EQ(1u, events.Count("OnUserTalking"));
    // The first packet was not lost to the opening of the device.
    EXPECT_EQ(0, talker->GetPacketsLost());
    EXPECT_EQ(static_cast<int>(packets.size()), talker->GetPacketsCount());
    // The talk over, its device goes too.
    ASSERT_TRUE(WaitUntil([&] { return !talker->IsDeviceOpen(); }));
    const std::vector<int16_t> heard = FromFirstSound(backend.TakeRecording(device));
    ASSERT_GT(heard.size(), static_cast<size_t>(voicetest::RATE / 2));
    const std::vector<int16_t> middle(heard.begin() + voicetest::RATE / 8, heard.begin() + voicetest::RATE / 2);
    EXPECT_EQ(440.0, testsignal::StrongestOf(middle, voicetest::RATE, testsignal::Scan(200, 2000, 20)));
    // It waits a while, running, for the next talk, then closes.
    EXPECT_TRUE(WaitUntil([&] { return sound.GetIdleStreamCount() == 0; },
                          milliseconds(velmoran::sound::SoundSystem::POOL_IDLE_MSEC + 5000)));
    Settle();
    EXPECT_LE(CountEntries("/proc/self/task"), threads + 2);
    EXPECT_LE(CountEntries("/proc/self/fd"), files + 4);
    EXPECT_EQ(streams, backend.OpenStreamCount());
}

// Members that start to talk at once from the fake server's side: every
// member given a tone of `packets` packets, all sent in the same 40 ms ticks.
void TalkAtOnce(UdpSocket& from, uint16_t to, const std::vector<int>& ids, int firstNumber, int packets)
{
    const std::vector<std::string> tone = voicetest::TonePackets(440.0, packets);
    Clock::time_point next = Clock::now();
    for (int i = 0; i < packets; ++i)
    {
        std::this_thread::sleep_until(next);
        for (int id : ids)
        {
            velmoran::AudioPacket packet(id, OWN_ID, STREAMS_CHANNEL_ID, firstNumber + i, tone[size_t(i)].data(),
                                         static_cast<int>(tone[size_t(i)].size()));
            from.SendTo(std::string(packet.GetPacket(), packet.GetPacketSize()), to);
        }
        next += milliseconds(40);
    }
}

// Many members start to talk in the same moment: each is told talking and
// heard (the bound only catches a hang; the speed goal is client_scale_bench's),
// the node's threads and files stay as they were, and afterwards a member's
// short talk is one talk again, not a flicker of starts and stops.
TEST_F(ClientNodeStreamsTest, MembersStartingToTalkAtOnceAreHeardAndLaterTalksDoNotFlicker)
{
    const int MEMBERS = 60;
    const int FIRST_MEMBER = 1000;
    ASSERT_TRUE(TalkingUsers::Instance()->Start());
    std::vector<int> ids;
    for (int id = FIRST_MEMBER; id < FIRST_MEMBER + MEMBERS; ++id)
        ids.push_back(id);
    Join(velmoran::sound::SOUNDSYSTEM_ALSA, device, device, ids);
    Settle();
    const size_t streams = backend.OpenStreamCount();
    const size_t threads = CountEntries("/proc/self/task");
    const size_t files = CountEntries("/proc/self/fd");

    // Half a second each, all at once; the peak of threads and files is
    // sampled meanwhile.
    std::atomic<bool> sampling{true};
    size_t peakThreads = 0, peakFiles = 0;
    std::thread sampler([&] {
        while (sampling)
        {
            peakThreads = std::max(peakThreads, CountEntries("/proc/self/task"));
            peakFiles = std::max(peakFiles, CountEntries("/proc/self/fd"));
            std::this_thread::sleep_for(milliseconds(20));
        }
    });
    const Clock::time_point start = Clock::now();
    TalkAtOnce(peer, nodePort, ids, 1, 13);
    bool allHeard = true;
    for (int id : ids)
    {
        const std::string who = " " + std::to_string(id);
        allHeard = allHeard && events.WaitFor("OnUserTalking" + who, milliseconds(30000)) &&
                   events.WaitFor("OnUserAudioData" + who + " 16000", milliseconds(5000));
    }
    for (int id : ids)
        events.WaitFor("OnUserStoppedTalking " + std::to_string(id), milliseconds(20000));
    sampling = false;
    sampler.join();
    ASSERT_TRUE(allHeard);
    // The first audio of each member is when it is first heard.
    Clock::time_point lastTalking = start, lastHeard = start;
    std::set<std::string> heard;
    for (const auto& event : events.TimedEvents())
    {
        const std::string& text = event.second;
        if (text.rfind("OnUserTalking ", 0) == 0)
            lastTalking = std::max(lastTalking, event.first);
        if (text.rfind("OnUserAudioData ", 0) == 0 && text.compare(text.size() - 2, 2, " 0") != 0 &&
            heard.insert(text.substr(0, text.find(' ', 16))).second)
            lastHeard = std::max(lastHeard, event.first);
    }
    EXPECT_EQ(size_t(MEMBERS), heard.size());
    // A bound for a hang or a starvation, not a speed goal (the benchmark's).
    EXPECT_LT(lastTalking - start, milliseconds(30000));
    EXPECT_LT(lastHeard - start, milliseconds(30000));
    EXPECT_EQ(size_t(MEMBERS), events.Count("OnUserTalking"));
    EXPECT_EQ(size_t(MEMBERS), events.Count("OnUserStoppedTalking"));
    // They all play on the shared stream the node held before they talked:
    // no device opens for them (a device stream costs a few threads and
    // files, 6 * MEMBERS of them here before), only the opener's threads come.
    EXPECT_EQ(1u, sound.GetSharedStreamCount());
    EXPECT_EQ(streams, backend.OpenStreamCount());
    EXPECT_LE(peakThreads, threads + velmoran::client::StreamOpener::MAX_THREADS + 4);
    EXPECT_LE(peakFiles, files + 8);

    // One member talks again, half a second: one start and one stop, whether
    // it numbers its packets on or from the start again (a sender that
    // started over: every packet was taken for one played already, and the
    // device started and stopped for nothing again and again).
    for (int round = 0; round < 2; ++round)
    {
        SCOPED_TRACE(round);
        const int talker = FIRST_MEMBER + MEMBERS - 1;
        const std::string who = " " + std::to_string(talker);
        const size_t talking = events.Count("OnUserTalking" + who);
        const size_t stopped = events.Count("OnUserStoppedTalking" + who);
        TalkAtOnce(peer, nodePort, {talker}, round == 0 ? 20 : 1, 13);
        ASSERT_TRUE(WaitUntil([&] { return events.Count("OnUserStoppedTalking" + who) > stopped; },
                              milliseconds(5000)));
        std::this_thread::sleep_for(milliseconds(1500));
        EXPECT_EQ(talking + 1, events.Count("OnUserTalking" + who));
        EXPECT_EQ(stopped + 1, events.Count("OnUserStoppedTalking" + who));
    }
    TalkingUsers::Instance()->Stop();
    // The streams kept for the next talks end with the test.
    node->Disconnect();
    velmoran::client::StreamOpener::Instance()->WaitIdle(milliseconds(5000));
    sound.CloseIdleStreams();
}

} // namespace
