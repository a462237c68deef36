#include "client/UserPlayback.h"

#include "client/codec/Codec.h"
#include "client/codec/SpeexEncoder.h"
#include "support/LogCapture.h"
#include "support/Signal.h"
#include "client/VoiceTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

using namespace velmoran::client;

using namespace voicetest;

namespace {

struct Codec
{
    int framesize = GetBandModeFrameSize(BANDMODE);
    int encframesize = GetBandModeEncodedFrameSize(BANDMODE, QUALITY);
    int fpp = 0;
    int spp = 0;
    Codec() { CalcFramesPerPacket(BANDMODE, QUALITY, &spp, &fpp, nullptr); }
    int PacketBytes() const { return encframesize * fpp; }
};

class Playback
{
public:
    explicit Playback(int mode = PLAYBACKMODE_STABLE)
    {
        EXPECT_TRUE(m_playback.Open(BANDMODE, m_codec.framesize, m_codec.encframesize, m_codec.fpp));
        m_playback.SetMode(mode);
        m_packet = TonePackets(440.0, 1).front();
    }

    bool Add(int packetno) { return m_playback.AddPacket(m_packet.data(), int(m_packet.size()), packetno); }
    bool Add(const std::string& bytes, int packetno)
    {
        return m_playback.AddPacket(bytes.data(), int(bytes.size()), packetno);
    }
    void AddRange(int first, int last)
    {
        for (int n = first; n <= last; n++)
            Add(n);
    }

    // The number of the packet the next fill plays, -1 when it plays none.
    int PlayOne(int64_t now = 1000)
    {
        m_buffer.assign(size_t(m_codec.spp), SENTINEL);
        m_last = m_playback.Fill(m_buffer.data(), m_codec.spp, now, m_rate);
        if (m_last != UserPlayback::FILL_PLAYED)
            return -1;
        return (m_playback.GetCurrentPacket() - 1) & 0xffff;
    }

    static constexpr int16_t SENTINEL = 12345;
    Codec m_codec;
    UserPlayback m_playback;
    std::string m_packet;
    std::vector<int16_t> m_buffer;
    UserPlayback::FillResult m_last = UserPlayback::FILL_SILENCE;
    PlaybackRate* m_rate = nullptr;
};

TEST(UserPlaybackTest, PlaysQueuedPacketsInOrderThenSilence)
{
    Playback p;
    p.AddRange(7, 9);
    EXPECT_EQ(7, p.m_playback.GetCurrentPacket());
    EXPECT_EQ(9, p.m_playback.GetMaxPacket());
    EXPECT_EQ(7, p.PlayOne());
    EXPECT_EQ(8, p.PlayOne());
    EXPECT_EQ(9, p.PlayOne());
    EXPECT_EQ(-1, p.PlayOne());
    EXPECT_EQ(UserPlayback::FILL_SILENCE, p.m_last);
    EXPECT_TRUE(std::all_of(p.m_buffer.begin(), p.m_buffer.end(), [](int16_t s) { return s == 0; }));
    EXPECT_EQ(3, p.m_playback.GetPacketsCount());
    EXPECT_EQ(0, p.m_playback.GetPacketsLost());
}

// A member who does not talk holds no decoder and no ring; a talk makes
// them, its end lets them go, and the next talk plays on as the first did.
TEST(UserPlaybackTest, DecodersAreHeldOnlyFromTheFirstPacketToTheEndOfTheTalk)
{
    for (int mode : {PLAYBACKMODE_STABLE, PLAYBACKMODE_LOWLATENCY, PLAYBACKMODE_VARIABLE, PLAYBACKMODE_JITTER})
    {
        SCOPED_TRACE(mode);
        Playback p(mode);
        EXPECT_FALSE(p.m_playback.IsActive());
        p.m_playback.Idle();
        EXPECT_EQ(-1, p.PlayOne(100));
        EXPECT_TRUE(std::all_of(p.m_buffer.begin(), p.m_buffer.end(), [](int16_t s) { return s == 0; }));
        EXPECT_FALSE(p.m_playback.IsActive());

        p.AddRange(1, 3);
        EXPECT_TRUE(p.m_playback.IsActive());
        EXPECT_EQ(1, p.PlayOne(1000));
        // Not over yet: kept.
        p.m_playback.Idle();
        EXPECT_TRUE(p.m_playback.IsActive());
        EXPECT_EQ(2, p.PlayOne(1040));
        EXPECT_EQ(3, p.PlayOne(1080));
        EXPECT_EQ(-1, p.PlayOne(2000));
        EXPECT_EQ(UserPlayback::FILL_STOPPED, p.m_last);
        p.m_playback.Idle();
        EXPECT_FALSE(p.m_playback.IsActive());

        // The next talk numbers on.
        p.AddRange(4, 5);
        EXPECT_TRUE(p.m_playback.IsActive());
        EXPECT_EQ(4, p.PlayOne(3000));
        EXPECT_NE(0, *std::max_element(p.m_buffer.begin(), p.m_buffer.end()));
        EXPECT_EQ(5, p.PlayOne(3040));
        EXPECT_EQ(0, p.m_playback.GetPacketsLost());
    }
}

TEST(UserPlaybackTest, SkipsByModeAndNeverPlaysOverwrittenSlots)
{
    struct Case
    {
        const char* name;
        int mode;
        int first, max; // packets first..max queued before the fill
        int played;
    };
    const Case kCases[] = {
        {"stable, 12 queued: half skipped", PLAYBACKMODE_STABLE, 100, 112, 106},
        {"stable, 10 queued: none skipped", PLAYBACKMODE_STABLE, 100, 110, 100},
        {"low latency, 3 queued", PLAYBACKMODE_LOWLATENCY, 100, 103, 101},
        {"low latency, 2 queued", PLAYBACKMODE_LOWLATENCY, 100, 102, 100},
        {"variable, 24 queued: all kept", PLAYBACKMODE_VARIABLE, 100, 124, 100},
        // The ring holds the newest 25 only: 100..105 were overwritten.
        {"variable, ring full", PLAYBACKMODE_VARIABLE, 100, 130, 106},
        {"jitter, ring full", PLAYBACKMODE_JITTER, 100, 130, 106},
        {"stable, ring full, then half", PLAYBACKMODE_STABLE, 100, 130, 118},
        {"low latency, ring full, then half", PLAYBACKMODE_LOWLATENCY, 100, 130, 118},
    };
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.name);
        Playback p(c.mode);
        p.AddRange(c.first, c.max);
        EXPECT_EQ(c.played, p.PlayOne());
        EXPECT_EQ(0, p.m_playback.GetPacketsLost());
    }
}

// Packets arriving and buffers played on their own clocks, in ms.
struct Timeline
{
    std::vector<int> played;  // packet numbers in order; -1 for silence
    std::vector<int> backlog; // packets queued behind the one played
};

template <typename Arrival, typename FillAt>
Timeline PlayTimeline(int mode, int packets, Arrival arrival, FillAt fillAt)
{
    Playback p(mode);
    Timeline t;
    int next = 0;
    for (int fill = 0; next < packets && fill < 4 * packets; fill++)
    {
        const int64_t now = fillAt(fill);
        while (next < packets && arrival(next) <= now)
            p.Add(next++);
        t.played.push_back(p.PlayOne(now));
        t.backlog.push_back(p.m_playback.GetMaxPacket() - p.m_playback.GetCurrentPacket() + 1);
    }
    return t;
}

int SkippedPackets(const Timeline& t)
{
    int skipped = 0, last = -1;
    for (int n : t.played)
    {
        if (n < 0)
            continue;
        EXPECT_GT(n, last) << "played out of order";
        skipped += n - last - 1;
        last = n;
    }
    return skipped;
}

int SilencesAfterStart(const Timeline& t)
{
    const auto first = std::find_if(t.played.begin(), t.played.end(), [](int n) { return n >= 0; });
    return int(std::count(first, t.played.end(), -1));
}

// The backlog that stood through the last second.
int StandingBacklog(const Timeline& t)
{
    const size_t second = std::min<size_t>(25, t.backlog.size());
    return *std::min_element(t.backlog.end() - long(second), t.backlog.end());
}

// A pseudo-random delay below `limit` ms for packet n.
int64_t Jitter(int n, int limit)
{
    return int64_t((uint32_t(n) * 2654435761u) >> 16) % limit;
}

// Device-paced clocks: a packet of 640 samples is taken or given at the
// first 512-sample period boundary after it is whole (every 32, 32, 32, 64 ms).
int64_t PeriodPaced(int n)
{
    return 32 * ((640 * (n + 1) + 511) / 512);
}

TEST(UserPlaybackTest, LowLatencyDrainsAStandingBacklogAndKeepsWhatJitterNeeds)
{
    const int PACKETS = 250; // 10 s of 40 ms packets
    struct Case
    {
        const char* name;
        int mode;
        std::function<int64_t(int)> arrival, fillAt;
        int skipped;
        int standing; // backlog through the last second
    };
    const Case kCases[] = {
        // The player started late: one packet waits at every buffer.
        {"backlog of one", PLAYBACKMODE_LOWLATENCY, [](int n) { return 40 * n + 5; },
         [](int f) { return 40 * f + 50; }, 1, 0},
        {"backlog of two", PLAYBACKMODE_LOWLATENCY, [](int n) { return 40 * n + 5; },
         [](int f) { return 40 * f + 90; }, 2, 0},
        // Up to 60 ms late: the one packet held back is needed, now and then.
        {"jitter of 1.5 packets", PLAYBACKMODE_LOWLATENCY, [](int n) { return 40 * n + Jitter(n, 60); },
         [](int f) { return 40 * f + 60; }, 0, 0},
        {"both ends paced by the device", PLAYBACKMODE_LOWLATENCY, [](int n) { return PeriodPaced(n) + 1; },
         [](int f) { return PeriodPaced(f) + 40; }, 0, 0},
        {"paced, a packet more", PLAYBACKMODE_LOWLATENCY, [](int n) { return PeriodPaced(n) + 1; },
         [](int f) { return PeriodPaced(f) + 80; }, 1, 0},
        // The other modes keep what they have.
        {"stable keeps its backlog", PLAYBACKMODE_STABLE, [](int n) { return 40 * n + 5; },
         [](int f) { return 40 * f + 90; }, 0, 2},
        {"variable keeps its backlog", PLAYBACKMODE_VARIABLE, [](int n) { return 40 * n + 5; },
         [](int f) { return 40 * f + 90; }, 0, 2},
    };
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.name);
        const Timeline t = PlayTimeline(c.mode, PACKETS, c.arrival, c.fillAt);
        EXPECT_EQ(c.skipped, SkippedPackets(t));
        EXPECT_EQ(0, SilencesAfterStart(t));
        EXPECT_EQ(c.standing, StandingBacklog(t));
    }
}

// Buffers of the device's period, whatever it is against the packet: the
// same samples as whole packets, in order, with nothing lost between buffers.
TEST(UserPlaybackTest, PeriodBuffersPlayTheSameSamplesAsWholePackets)
{
    const std::vector<std::string> packets = TonePackets(440.0, 10);
    for (int period : {64, 256, 512, 1000})
    {
        SCOPED_TRACE(period);
        Playback whole, cut;
        for (int n = 0; n < int(packets.size()); n++)
        {
            whole.Add(packets[size_t(n)], n);
            cut.Add(packets[size_t(n)], n);
        }
        std::vector<int16_t> expected;
        for (size_t n = 0; n < packets.size(); n++)
        {
            ASSERT_GE(whole.PlayOne(), 0);
            expected.insert(expected.end(), whole.m_buffer.begin(), whole.m_buffer.end());
        }
        std::vector<int16_t> played;
        std::vector<int16_t> buffer(static_cast<size_t>(period));
        while (played.size() < expected.size())
        {
            ASSERT_EQ(UserPlayback::FILL_PLAYED,
                      cut.m_playback.FillFrames(buffer.data(), period, 1000, nullptr));
            played.insert(played.end(), buffer.begin(), buffer.end());
        }
        played.resize(expected.size());
        EXPECT_EQ(expected, played);
    }
}

// A packet that comes late costs the low-latency mode the buffer it missed,
// not a packet of silence in front of it; the other modes keep the packet
// of silence and the slack it leaves.
TEST(UserPlaybackTest, ADryQueueSilencesOneBufferInLowLatencyAPacketOtherwise)
{
    const int PERIOD = 256;
    struct Case
    {
        const char* name;
        int mode;
        int silentBuffers; // whole buffers of silence before packet 1 plays
    };
    const Case kCases[] = {
        {"low latency", PLAYBACKMODE_LOWLATENCY, 1},
        {"stable", PLAYBACKMODE_STABLE, 2}, // 128 of the rest of a buffer, then 512 more: 2 whole buffers
        {"jitter", PLAYBACKMODE_JITTER, 2},
    };
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.name);
        Playback p(c.mode);
        std::vector<int16_t> buffer(PERIOD, Playback::SENTINEL);
        p.Add(0);
        for (int i = 0; i < 2; i++)
            EXPECT_EQ(UserPlayback::FILL_PLAYED, p.m_playback.FillFrames(buffer.data(), PERIOD, 1000, nullptr));
        // The rest of the packet, then silence.
        EXPECT_EQ(UserPlayback::FILL_PLAYED, p.m_playback.FillFrames(buffer.data(), PERIOD, 1000, nullptr));
        const int rest = p.m_codec.spp - 2 * PERIOD;
        EXPECT_TRUE(std::all_of(buffer.begin() + rest, buffer.end(), [](int16_t s) { return s == 0; }));
        int silent = 0;
        for (int64_t now = 1010; silent < 10; now += 10)
        {
            if (now == 1010 + 10 * c.silentBuffers)
                p.Add(1);
            if (p.m_playback.FillFrames(buffer.data(), PERIOD, now, nullptr) == UserPlayback::FILL_PLAYED &&
                !std::all_of(buffer.begin(), buffer.end(), [](int16_t s) { return s == 0; }))
                break;
            silent++;
        }
        EXPECT_EQ(c.silentBuffers, silent);
        EXPECT_EQ(1, p.m_playback.GetCurrentPacket() - 1);
    }
}

// Packets of 40 ms every 40 ms, buffers of 16 ms every 16 ms on the same
// clock, the player started 110 ms late: low latency trims what stands in
// front of the device to within a buffer, to the sample; stable keeps it.
TEST(UserPlaybackTest, LowLatencyTrimsAStandingWaitToTheSample)
{
    const int PERIOD = 256, PERIOD_MSEC = 16, PACKETS = 250;
    struct Case
    {
        const char* name;
        int mode;
        int64_t leastWait, mostWait; // ms from a packet's arrival to its first buffer, over the last second
    };
    const Case kCases[] = {
        {"low latency", PLAYBACKMODE_LOWLATENCY, 0, PERIOD_MSEC},
        {"stable", PLAYBACKMODE_STABLE, 80, 130},
    };
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.name);
        Playback p(c.mode);
        std::vector<int16_t> buffer(PERIOD);
        std::vector<int64_t> waits;
        int next = 0, silences = 0;
        bool started = false;
        for (int64_t now = 112; next < PACKETS; now += PERIOD_MSEC)
        {
            while (next < PACKETS && 40 * next + 1 <= now)
                p.Add(next++);
            const int before = p.m_playback.GetCurrentPacket();
            const UserPlayback::FillResult result = p.m_playback.FillFrames(buffer.data(), PERIOD, now, nullptr);
            started = started || result == UserPlayback::FILL_PLAYED;
            if (started && result != UserPlayback::FILL_PLAYED)
                silences++;
            // Each packet decoded in this buffer starts in it (skipped ones too, near enough).
            for (int n = std::max(before, 0); n < p.m_playback.GetCurrentPacket(); n++)
                waits.push_back(now - (40 * n + 1));
        }
        EXPECT_EQ(0, silences);
        ASSERT_GT(waits.size(), 25u);
        const auto lastSecond = waits.end() - 25;
        EXPECT_GE(*std::min_element(lastSecond, waits.end()), c.leastWait);
        EXPECT_LE(*std::max_element(lastSecond, waits.end()), c.mostWait);
    }
}

TEST(UserPlaybackTest, SlotSharedByAnOlderPacketIsConcealedNotReplayed)
{
    // 5 and 30 share a slot: 30 replaces 5, and the player never plays the
    // bytes of 30 as packet 5.
    Playback p(PLAYBACKMODE_VARIABLE);
    p.Add(5);
    p.Add(30);
    std::vector<int> played;
    for (int i = 0; i < 30; i++)
    {
        const int n = p.PlayOne();
        if (n < 0)
            break;
        played.push_back(n);
    }
    ASSERT_FALSE(played.empty());
    EXPECT_EQ(6, played.front());
    EXPECT_EQ(30, played.back());
    EXPECT_EQ(int(played.size()) - 1, p.m_playback.GetPacketsLost());
}

TEST(UserPlaybackTest, PacketNumbersWrapAt16Bits)
{
    Playback p;
    p.AddRange(65533, 65535);
    p.AddRange(0, 1);
    std::vector<int> played;
    for (int n = p.PlayOne(); n >= 0 && played.size() < 10; n = p.PlayOne())
        played.push_back(n);
    EXPECT_EQ((std::vector<int>{65533, 65534, 65535, 0, 1}), played);
    EXPECT_EQ(0, p.m_playback.GetPacketsLost());

    // Later packets go on from the new start.
    p.Add(2);
    EXPECT_EQ(2, p.PlayOne());
}

TEST(UserPlaybackTest, WrapWithTheTailLostGoesStraightToTheNewNumbers)
{
    Playback p;
    p.Add(65500);
    EXPECT_EQ(65500, p.PlayOne());
    p.AddRange(0, 2);
    EXPECT_EQ(0, p.PlayOne());
    EXPECT_EQ(1, p.PlayOne());
    EXPECT_EQ(2, p.PlayOne());
    EXPECT_EQ(-1, p.PlayOne());
    EXPECT_EQ(0, p.m_playback.GetPacketsLost());
}

TEST(UserPlaybackTest, LostPacketIsConcealedWithAFullPacketOfSamples)
{
    Playback p;
    const std::vector<std::string> tone = TonePackets(440.0, 3);
    p.Add(tone[0], 10);
    p.Add(tone[2], 12);
    EXPECT_EQ(10, p.PlayOne());
    EXPECT_EQ(11, p.PlayOne());
    EXPECT_EQ(1, p.m_playback.GetPacketsLost());
    EXPECT_EQ(p.m_buffer.end(), std::find(p.m_buffer.begin(), p.m_buffer.end(), Playback::SENTINEL));
    EXPECT_GT(testsignal::Rms(p.m_buffer), 0.0);
    EXPECT_EQ(12, p.PlayOne());
    EXPECT_EQ(1, p.m_playback.GetPacketsLost());
}

TEST(UserPlaybackTest, DecodedToneKeepsItsFrequencyInEveryMode)
{
    const std::vector<std::string> tone = TonePackets(440.0, 20);
    for (int mode : {PLAYBACKMODE_STABLE, PLAYBACKMODE_LOWLATENCY, PLAYBACKMODE_VARIABLE, PLAYBACKMODE_JITTER})
    {
        SCOPED_TRACE(mode);
        Playback p(mode);
        std::vector<int16_t> heard;
        // Packets arrive one per buffer, as from a live sender.
        for (int n = 0; n < int(tone.size()); n++)
        {
            p.Add(tone[n], 1000 + n);
            ASSERT_EQ(1000 + n, p.PlayOne());
            heard.insert(heard.end(), p.m_buffer.begin(), p.m_buffer.end());
        }
        // Past the decoder's start-up.
        const std::vector<int16_t> tail(heard.begin() + heard.size() / 2, heard.end());
        EXPECT_EQ(440.0, testsignal::StrongestOf(tail, RATE, testsignal::Scan(200, 2000, 20)));
        EXPECT_GT(testsignal::Rms(tail), 2000.0);
    }
}

TEST(UserPlaybackTest, JitterModeCountsMissingPacketsAsLost)
{
    const std::vector<std::string> tone = TonePackets(440.0, 6);
    Playback p(PLAYBACKMODE_JITTER);
    for (int n : {0, 1, 2, 4, 5})
        p.Add(tone[n], n);
    for (int n = 0; n <= 5; n++)
        EXPECT_EQ(n, p.PlayOne());
    EXPECT_EQ(1, p.m_playback.GetPacketsLost());
    EXPECT_EQ(-1, p.PlayOne());
}

TEST(UserPlaybackTest, GainScalesAndClamps)
{
    const std::vector<std::string> tone = TonePackets(440.0, 4, 20000.0);
    for (int gain : {2000, 500, 8000})
    {
        SCOPED_TRACE(gain);
        Playback unity, gained;
        gained.m_playback.SetGain(gain);
        for (int n = 0; n < 4; n++)
        {
            unity.Add(tone[n], n);
            gained.Add(tone[n], n);
            unity.PlayOne();
            gained.PlayOne();
            const float factor = gain * 0.001f;
            for (size_t i = 0; i < unity.m_buffer.size(); i++)
            {
                const int expected = std::clamp(int(unity.m_buffer[i] * factor), -32767, 32767);
                ASSERT_EQ(expected, gained.m_buffer[i]) << "sample " << i;
            }
        }
    }
}

TEST(UserPlaybackTest, StereoSpreadFollowsTheSpeakerBits)
{
    struct Case
    {
        int speakers;
        std::vector<int16_t> stereo;
    };
    const Case kCases[] = {
        {3, {1, 1, -2, -2, 3, 3}},
        {1, {1, 0, -2, 0, 3, 0}},
        {2, {0, 1, 0, -2, 0, 3}},
        {0, {0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.speakers);
        std::vector<int16_t> buffer = {1, -2, 3, 99, 99, 99};
        UserPlayback::SpreadStereo(buffer.data(), 3, c.speakers);
        EXPECT_EQ(c.stereo, buffer);
    }
}

TEST(UserPlaybackTest, StopsAfterHalfASecondOfSilence)
{
    Playback p;
    p.Add(1);
    EXPECT_EQ(1, p.PlayOne(10000));
    EXPECT_EQ(-1, p.PlayOne(10040));
    EXPECT_EQ(UserPlayback::FILL_SILENCE, p.m_last);
    EXPECT_EQ(-1, p.PlayOne(10500));
    EXPECT_EQ(UserPlayback::FILL_SILENCE, p.m_last);
    EXPECT_EQ(-1, p.PlayOne(10501));
    EXPECT_EQ(UserPlayback::FILL_STOPPED, p.m_last);
    // The next packet plays again.
    p.Add(2);
    EXPECT_EQ(2, p.PlayOne(12000));
}

// A talk after the last one ended plays from its first packet, whatever its
// number: numbered on, numbered from the start again (a sender that started
// over), or far ahead. Before, a talk numbered below the last one's end was
// taken for packets already played and never played at all.
TEST(UserPlaybackTest, ATalkAfterTheLastEndedPlaysFromItsFirstPacket)
{
    struct Case
    {
        const char* what;
        int first;
    };
    const Case kCases[] = {{"numbered on", 21}, {"numbered again", 1}, {"just below", 15}, {"far ahead", 40000}};
    for (int mode : {PLAYBACKMODE_STABLE, PLAYBACKMODE_LOWLATENCY, PLAYBACKMODE_JITTER})
    {
        for (const Case& c : kCases)
        {
            SCOPED_TRACE(std::string(c.what) + " in mode " + std::to_string(mode));
            Playback p(mode);
            p.AddRange(1, 20);
            int64_t now = 10000;
            int played = 0;
            for (; p.PlayOne(now) >= 0 && played < 40; now += 40)
                ++played;
            while (p.m_last != UserPlayback::FILL_STOPPED && now < 20000)
                p.PlayOne(now += 40);
            ASSERT_EQ(UserPlayback::FILL_STOPPED, p.m_last);

            // As it comes: a packet, then the buffer that plays it.
            now += 2000;
            std::vector<int> heard;
            for (int i = 0; i < 5; i++, now += 40)
            {
                p.Add((c.first + i) & 0xffff);
                heard.push_back(p.PlayOne(now));
            }
            EXPECT_EQ((std::vector<int>{c.first, c.first + 1, c.first + 2, c.first + 3, c.first + 4}), heard);
        }
    }
}

TEST(UserPlaybackTest, RefusesCodecValuesThatCannotBePlayed)
{
    struct Case
    {
        const char* name;
        int bandmode, framesize, encframesize, fpp;
        bool ok;
    };
    const Case kCases[] = {
        {"wideband q5", 1, 320, 42, 2, true},
        {"narrowband q0", 0, 160, 6, 11, true},
        {"one frame byte, a datagram full", 1, 320, 1, 498, true},
        {"frame size of another band", 1, 160, 42, 2, false},
        {"frame size larger than the band's", 0, 640, 20, 4, false},
        {"unknown band", 3, 320, 42, 2, false},
        {"no band", -1, -1, -1, -1, false},
        {"no encoded bytes", 1, 320, 0, 2, false},
        {"no frames", 1, 320, 42, 0, false},
        {"negative frames", 1, 320, 42, -3, false},
        {"packet larger than a datagram", 1, 320, 2, 250, false},
        {"product overflows", 1, 320, 1 << 20, 1 << 20, false},
    };
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.ok, UserPlayback::IsPlayableCodec(c.bandmode, c.framesize, c.encframesize, c.fpp));
        UserPlayback playback;
        EXPECT_EQ(c.ok, playback.Open(c.bandmode, c.framesize, c.encframesize, c.fpp));
        EXPECT_EQ(c.ok, playback.IsOpen());
    }
}

TEST(UserPlaybackTest, PacketsOfTheWrongLengthAreDropped)
{
    for (int mode : {PLAYBACKMODE_STABLE, PLAYBACKMODE_JITTER})
    {
        SCOPED_TRACE(mode);
        Playback p(mode);
        const std::string good = p.m_packet;
        const std::string shorter = good.substr(0, good.size() - 1);
        const std::string longer = good + good;
        EXPECT_FALSE(p.Add(shorter, 1));
        EXPECT_FALSE(p.Add(longer, 1));
        EXPECT_FALSE(p.Add(std::string(), 1));
        EXPECT_FALSE(p.m_playback.AddPacket(nullptr, int(good.size()), 1));
        EXPECT_EQ(0, p.m_playback.GetPacketsCount());
        EXPECT_EQ(-1, p.m_playback.GetCurrentPacket());
        EXPECT_EQ(-1, p.PlayOne());
        EXPECT_TRUE(p.Add(good, 1));
        EXPECT_EQ(1, p.PlayOne());
    }
}

TEST(UserPlaybackTest, NothingIsStoredOrPlayedWhileClosed)
{
    UserPlayback playback;
    const std::string bytes(84, 'x');
    EXPECT_FALSE(playback.AddPacket(bytes.data(), int(bytes.size()), 1));
    std::vector<int16_t> buffer(640);
    EXPECT_EQ(UserPlayback::FILL_STOPPED, playback.Fill(buffer.data(), 640, 0, nullptr));
}

class FakeRate : public PlaybackRate
{
public:
    int GetSampleRate() override { return rate; }
    void SetSampleRate(int samplerate) override { sets.push_back(samplerate); rate = samplerate; }
    int rate = RATE;
    std::vector<int> sets;
};

TEST(UserPlaybackTest, VariableModeSteersTheRateByTheQueue)
{
    struct Case
    {
        const char* name;
        int first, max; // queued before the fill; 16000 / 640 = every 25th packet is checked
        int rate;
        std::vector<int> sets;
    };
    const Case kCases[] = {
        {"a long queue speeds up", 50, 60, RATE, {RATE + 50}},
        {"not at a checked packet", 51, 61, RATE, {}},
        {"speeds up at most 3 %", 50, 60, RATE + 480, {}},
        {"the queue drained slows down", 50, 50, RATE, {RATE - 50}},
        {"slows down at most 0.7 %", 50, 50, RATE - 112, {}},
        {"a short queue keeps the rate", 50, 52, RATE, {}},
    };
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.name);
        Playback p(PLAYBACKMODE_VARIABLE);
        FakeRate rate;
        rate.rate = c.rate;
        p.m_rate = &rate;
        p.AddRange(c.first, c.max);
        EXPECT_EQ(c.first, p.PlayOne());
        EXPECT_EQ(c.sets, rate.sets);
    }

    // After more than 3 s without playing, the rate starts from the band's again.
    Playback p(PLAYBACKMODE_VARIABLE);
    FakeRate rate;
    rate.rate = RATE + 100;
    p.m_rate = &rate;
    p.Add(1);
    p.PlayOne(1000);
    p.Add(2);
    p.PlayOne(5000);
    EXPECT_EQ(std::vector<int>{RATE}, rate.sets);
}

} // namespace
