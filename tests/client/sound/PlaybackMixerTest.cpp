// Playback logic on a fake backend driven period by period: volumes, ends
// of streams, groups and placement. The real device path is tested on the
// virtual sound device (SoundSystemTest).

#include "client/sound/SoundSystem.h"
#include "client/SoundTestSupport.h"
#include "support/FakeAudioBackend.h"
#include "support/Signal.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace velmoran::sound;

namespace {

const int32_t MIX_RATE = 16000;
const int32_t MIX_BUFFER = 320;
const unsigned long MIX_PERIOD = 256;

class PlaybackMixerTest : public testing::Test
{
protected:
    PlaybackMixerTest() : m_out(m_backend.AddDevice(FakeAudioBackend::Device())), m_sound(new SoundSystem(m_backend)) {}

    // Runs periods until `done` holds, at most `limit` of them.
    template <typename Done>
    bool RunUntil(Done done, int limit = 1000)
    {
        for (int i = 0; i < limit && !done(); ++i)
            m_backend.Tick(MIX_PERIOD);
        return done();
    }
    void Run(int periods)
    {
        for (int i = 0; i < periods; ++i)
            m_backend.Tick(MIX_PERIOD);
    }

    FakeAudioBackend m_backend;
    const int32_t m_out;
    std::unique_ptr<SoundSystem> m_sound;
};

} // namespace

TEST_F(PlaybackMixerTest, VolumeAndMuteChangeWhatIsPlayed)
{
    struct Case { const char* name; int32_t volume; bool mute; int32_t master; bool muteAll; double ratio; };
    const Case kCases[] = {
        {"full", 255, false, 255, false, 1.0},
        {"half volume", 128, false, 255, false, 128.0 / 255},
        {"half master", 255, false, 128, false, 128.0 / 255},
        {"both at half", 128, false, 128, false, (128.0 / 255) * (128.0 / 255)},
        {"muted", 255, true, 255, false, 0.0},
        {"volume 0", 0, false, 255, false, 0.0},
        {"group muted", 255, false, 255, true, 0.0},
        {"master 0", 255, false, 0, false, 0.0},
    };
    int32_t group = m_sound->NewSoundGroup();
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<int16_t> tone = testsignal::Tone(440.0, MIX_RATE, size_t(MIX_RATE / 4));
        SamplePlayer player(tone, 1, group);
        m_sound->SetMasterVolume(group, c.master);
        m_sound->SetAllMute(group, c.muteAll);
        // Opened stopped, so the settings hold from the first buffer.
        ASSERT_TRUE(m_sound->OpenOutputStream(&player, m_out, MIX_RATE, 1, MIX_BUFFER, true));
        EXPECT_TRUE(m_sound->IsStreamStopped(&player));
        m_sound->SetVolume(&player, c.volume);
        m_sound->SetMute(&player, c.mute);
        EXPECT_EQ(c.volume, m_sound->GetVolume(&player));
        EXPECT_EQ(c.mute, m_sound->IsMute(&player));
        ASSERT_TRUE(m_sound->StartStream(&player));
        EXPECT_TRUE(RunUntil([&] { return player.Done(); }));
        ASSERT_TRUE(m_sound->CloseOutputStream(&player));
        std::vector<int16_t> recorded = m_backend.TakeRecording(m_out);
        ASSERT_GE(recorded.size(), tone.size());
        // Every sample scaled by both volumes, from the first period on.
        const double factor = double(c.volume) * c.master / (255.0 * 255.0);
        const double scale = c.mute || c.muteAll ? 0.0 : factor;
        EXPECT_NEAR(c.ratio, scale, 1e-9);
        for (size_t i = 0; i < tone.size(); i += 97)
            ASSERT_NEAR(scale * tone[i], recorded[i], 1.0) << "sample " << i;
    }
    m_sound->RemoveSoundGroup(group);
}

TEST_F(PlaybackMixerTest, AFinishedStreamReportsAndStartsAgain)
{
    SamplePlayer player(testsignal::Tone(440.0, MIX_RATE, MIX_BUFFER * 2), 1, 0, 1);
    ASSERT_TRUE(m_sound->OpenOutputStream(&player, m_out, MIX_RATE, 1, MIX_BUFFER, false));
    ASSERT_TRUE(RunUntil([&] { return player.Finished() == 1; }));
    int calls = player.Calls();
    Run(5);
    EXPECT_EQ(calls, player.Calls()); // ended: no more calls until a start
    player.Restart(testsignal::Tone(440.0, MIX_RATE, MIX_BUFFER * 2));
    ASSERT_TRUE(m_sound->StartStream(&player));
    EXPECT_TRUE(RunUntil([&] { return player.Finished() == 2; }));
    EXPECT_GT(player.Calls(), calls);
    EXPECT_TRUE(m_sound->StopStream(&player));
    EXPECT_TRUE(m_sound->IsStreamStopped(&player));
    EXPECT_TRUE(m_sound->CloseOutputStream(&player));
    EXPECT_FALSE(m_sound->StartStream(&player));
    EXPECT_FALSE(m_sound->CloseOutputStream(&player));

    // A stop or close asked for while the player goes on is not its finish.
    SamplePlayer endless;
    ASSERT_TRUE(m_sound->OpenOutputStream(&endless, m_out, MIX_RATE, 1, MIX_BUFFER, false));
    ASSERT_TRUE(RunUntil([&] { return endless.Calls() > 2; }));
    EXPECT_TRUE(m_sound->StopStream(&endless));
    EXPECT_TRUE(m_sound->StartStream(&endless));
    Run(3);
    EXPECT_TRUE(m_sound->CloseOutputStream(&endless));
    EXPECT_EQ(0, endless.Finished());
    EXPECT_EQ(0u, m_backend.OpenStreamCount());
}

TEST_F(PlaybackMixerTest, GroupsAndStreamSettingsKeepToTheirRanges)
{
    int32_t a = m_sound->NewSoundGroup();
    int32_t b = m_sound->NewSoundGroup();
    EXPECT_GT(a, 0);
    EXPECT_EQ(a + 1, b);
    m_sound->SetMasterVolume(a, 300);
    EXPECT_EQ(255, m_sound->GetMasterVolume(a));
    m_sound->SetMasterVolume(a, -3);
    EXPECT_EQ(0, m_sound->GetMasterVolume(a));
    m_sound->SetAllMute(b, true);
    EXPECT_TRUE(m_sound->IsAllMute(b));
    m_sound->RemoveSoundGroup(a);
    m_sound->RemoveSoundGroup(b);
    EXPECT_EQ(255, m_sound->GetMasterVolume(a));
    EXPECT_FALSE(m_sound->IsAllMute(b));
    EXPECT_FALSE(m_sound->IsAutoPositioning(b));
    m_sound->RemoveSoundGroup(0);
    EXPECT_EQ(255, m_sound->GetMasterVolume(0));

    SamplePlayer unknown;
    RecordingAcceptor nobody;
    m_sound->SetVolume(&unknown, 100);
    EXPECT_EQ(0, m_sound->GetVolume(&unknown));
    EXPECT_FALSE(m_sound->IsMute(&unknown));
    EXPECT_FALSE(m_sound->IsStreamStopped(&unknown));
    EXPECT_EQ(0, m_sound->GetInputLevel(&nobody));
    EXPECT_FALSE(m_sound->IsVoiceActive(&nobody));

    SamplePlayer player;
    ASSERT_TRUE(m_sound->OpenOutputStream(&player, m_out, MIX_RATE, 1, MIX_BUFFER, true));
    EXPECT_EQ(255, m_sound->GetVolume(&player));
    m_sound->SetVolume(&player, 300);
    EXPECT_EQ(255, m_sound->GetVolume(&player));
    m_sound->SetVolume(&player, -1);
    EXPECT_EQ(0, m_sound->GetVolume(&player));
    float x = 7, y = 7, z = 7;
    EXPECT_FALSE(m_sound->GetPosition(&player, x, y, z));
    EXPECT_EQ(7.0f, x);
    EXPECT_EQ(0, m_sound->GetSampleRate(&player));
    EXPECT_TRUE(m_sound->CloseOutputStream(&player));
}

TEST_F(PlaybackMixerTest, AutoPositionSpreadsAGroupOverAHalfCircle)
{
    int32_t group = m_sound->NewSoundGroup();
    SamplePlayer players[3] = {SamplePlayer({}, 1, group), SamplePlayer({}, 1, group), SamplePlayer({}, 1, group)};
    SamplePlayer other({}, 1, 0);
    for (SamplePlayer& p : players)
        ASSERT_TRUE(m_sound->OpenOutputStream(&p, m_out, MIX_RATE, 1, MIX_BUFFER, true));
    ASSERT_TRUE(m_sound->OpenOutputStream(&other, m_out, MIX_RATE, 1, MIX_BUFFER, true));

    EXPECT_TRUE(m_sound->AutoPositionPlayers(group, false).empty()); // the group does not auto-position
    m_sound->SetAutoPositioning(group, true);
    std::vector<SoundSystem::Placement> placed = m_sound->AutoPositionPlayers(group, false);
    ASSERT_EQ(3u, placed.size());
    const float kAngles[] = {0.785f, 1.571f, 2.356f};
    for (size_t i = 0; i < placed.size(); ++i) {
        EXPECT_NEAR(std::cos(kAngles[i]), placed[i].x, 0.001);
        EXPECT_NEAR(std::sin(kAngles[i]), placed[i].y, 0.001);
        EXPECT_EQ(0.0f, placed[i].z);
    }
    m_sound->SetAutoPosition(&players[1], false);
    EXPECT_EQ(2u, m_sound->AutoPositionPlayers(group, false).size());
    EXPECT_EQ(3u, m_sound->AutoPositionPlayers(group, true).size());

    for (SamplePlayer& p : players)
        EXPECT_TRUE(m_sound->CloseOutputStream(&p));
    EXPECT_TRUE(m_sound->CloseOutputStream(&other));
    m_sound->RemoveSoundGroup(group);
}

// The device's answers reach the caller: no rate it takes among those
// asked for (the player's, the one it says it works at, the common ones), a
// device gone.
TEST_F(PlaybackMixerTest, RefusedRatesAndVanishedDevicesFailTheOpen)
{
    FakeAudioBackend::Device picky;
    picky.rates = {96000};
    picky.defaultRate = 22050; // says so, but refuses it
    const int32_t only96 = m_backend.AddDevice(picky);
    SamplePlayer player;
    EXPECT_FALSE(m_sound->OpenOutputStream(&player, only96, MIX_RATE, 1, MIX_BUFFER, true));
    EXPECT_FALSE(m_sound->OpenOutputStream(&player, only96, MIX_RATE, 1, 0, true));
    EXPECT_FALSE(m_sound->HoldSharedOutput(only96, MIX_RATE, 1));
    EXPECT_EQ(0u, m_backend.OpenStreamCount());
    ASSERT_TRUE(m_sound->OpenOutputStream(&player, only96, 96000, 1, MIX_BUFFER, true));
    EXPECT_TRUE(m_sound->CloseOutputStream(&player));

    picky.rates = {48000};
    picky.defaultRate = 0;
    const int32_t only48 = m_backend.AddDevice(picky);

    m_backend.Vanish(only48);
    EXPECT_FALSE(m_sound->OpenPooledOutputStream(&player, only48, 48000, 1));
    EXPECT_FALSE(m_sound->HoldSharedOutput(only48, 48000, 1));
    EXPECT_EQ(0u, m_sound->GetSharedStreamCount());
    EXPECT_EQ(0u, m_backend.OpenStreamCount());
}

namespace {

// The longest run of samples at full scale (either sign).
size_t LongestFullScaleRun(const std::vector<int16_t>& samples)
{
    size_t longest = 0;
    size_t run = 0;
    for (int16_t s : samples) {
        run = s == INT16_MAX || s == INT16_MIN ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

} // namespace

// Eight members with the same loud tone at once are turned down together on
// the shared stream instead of clipped; one quiet member plays unchanged.
TEST_F(PlaybackMixerTest, LoudTalkersAtOnceDoNotClipAndAQuietOnePassesUnchanged)
{
    const size_t length = size_t(MIX_RATE / 2);
    ASSERT_TRUE(m_sound->HoldSharedOutput(m_out, MIX_RATE, 1));
    std::vector<std::unique_ptr<SamplePlayer>> loud;
    for (int i = 0; i < 8; ++i) {
        loud.emplace_back(new SamplePlayer(testsignal::Tone(440.0, MIX_RATE, length, 12000.0)));
        ASSERT_TRUE(m_sound->OpenPooledOutputStream(loud.back().get(), m_out, MIX_RATE, 1));
    }
    for (auto& player : loud)
        ASSERT_TRUE(m_sound->StartStream(player.get()));
    ASSERT_TRUE(RunUntil([&] { return loud.back()->Done(); }));
    std::vector<int16_t> recorded = m_backend.TakeRecording(m_out);
    ASSERT_GE(recorded.size(), length);
    recorded.resize(length);
    EXPECT_LT(LongestFullScaleRun(recorded), 2u);
    EXPECT_EQ(440.0, testsignal::StrongestOf(recorded, MIX_RATE, testsignal::Scan(200.0, 2000.0, 20.0)));
    // Turned down, not silenced.
    EXPECT_GT(testsignal::Rms(recorded), 10000.0);
    for (auto& player : loud)
        EXPECT_TRUE(m_sound->CloseOutputStream(player.get()));

    // The gain is back after the loud ones; a member below the threshold
    // comes out sample for sample as it went in.
    Run(200);
    m_backend.TakeRecording(m_out);
    const std::vector<int16_t> tone = testsignal::Tone(1000.0, MIX_RATE, length, 20000.0);
    SamplePlayer quiet(tone);
    ASSERT_TRUE(m_sound->OpenPooledOutputStream(&quiet, m_out, MIX_RATE, 1));
    ASSERT_TRUE(m_sound->StartStream(&quiet));
    ASSERT_TRUE(RunUntil([&] { return quiet.Done(); }));
    recorded = m_backend.TakeRecording(m_out);
    ASSERT_GE(recorded.size(), tone.size());
    EXPECT_TRUE(std::equal(tone.begin(), tone.end(), recorded.begin()));
    EXPECT_TRUE(m_sound->CloseOutputStream(&quiet));
    m_sound->ReleaseSharedOutput(m_out, MIX_RATE, 1);
    EXPECT_EQ(0u, m_backend.OpenStreamCount());
}

// One member cannot overflow 16 bits: alone on the shared stream it plays
// sample for sample, however loud, at once and after a loud pair was
// turned down.
TEST_F(PlaybackMixerTest, ALoneLoudMemberOnTheSharedStreamPassesBitExact)
{
    const size_t length = size_t(MIX_RATE / 2);
    const std::vector<int16_t> tone = testsignal::Tone(1000.0, MIX_RATE, length, 30000.0);
    ASSERT_TRUE(m_sound->HoldSharedOutput(m_out, MIX_RATE, 1));
    for (bool afterAPair : {false, true}) {
        SCOPED_TRACE(afterAPair ? "after a loud pair" : "first");
        if (afterAPair) {
            SamplePlayer first(testsignal::Tone(440.0, MIX_RATE, length, 30000.0));
            SamplePlayer second(testsignal::Tone(440.0, MIX_RATE, length, 30000.0));
            ASSERT_TRUE(m_sound->OpenPooledOutputStream(&first, m_out, MIX_RATE, 1));
            ASSERT_TRUE(m_sound->OpenPooledOutputStream(&second, m_out, MIX_RATE, 1));
            ASSERT_TRUE(m_sound->StartStream(&first));
            ASSERT_TRUE(m_sound->StartStream(&second));
            ASSERT_TRUE(RunUntil([&] { return first.Done() && second.Done(); }));
            EXPECT_TRUE(m_sound->CloseOutputStream(&first));
            EXPECT_TRUE(m_sound->CloseOutputStream(&second));
            // Silence while the gain comes back (about a second).
            Run(MIX_RATE / int(MIX_PERIOD));
            m_backend.TakeRecording(m_out);
        }
        SamplePlayer loud(tone);
        ASSERT_TRUE(m_sound->OpenPooledOutputStream(&loud, m_out, MIX_RATE, 1));
        ASSERT_TRUE(m_sound->StartStream(&loud));
        ASSERT_TRUE(RunUntil([&] { return loud.Done(); }));
        const std::vector<int16_t> recorded = m_backend.TakeRecording(m_out);
        ASSERT_GE(recorded.size(), tone.size());
        EXPECT_TRUE(std::equal(tone.begin(), tone.end(), recorded.begin()));
        EXPECT_TRUE(m_sound->CloseOutputStream(&loud));
    }
    m_sound->ReleaseSharedOutput(m_out, MIX_RATE, 1);
    EXPECT_EQ(0u, m_backend.OpenStreamCount());
}

// A device that plays one rate only: members of every band are converted to
// it, on the shared stream and on a stream of their own, and heard at their
// tone's frequency. 22.05 kHz is none of the common rates: only the device's
// own rate opens it.
TEST_F(PlaybackMixerTest, MembersOfEveryRateAreHeardOnADeviceOfOneRate)
{
    const double TONE = 1000.0;
    const double AMPLITUDE = 10000.0;
    for (int32_t deviceRate : {16000, 48000, 22050}) {
        FakeAudioBackend::Device fixed;
        fixed.rates = {deviceRate};
        const int32_t device = m_backend.AddDevice(fixed);
        for (int32_t memberRate : {8000, 16000, 32000}) {
            for (bool shared : {true, false}) {
                SCOPED_TRACE(std::to_string(deviceRate) + " Hz device, " + std::to_string(memberRate) +
                             " Hz member, " + (shared ? "shared stream" : "own stream"));
                if (shared) {
                    ASSERT_TRUE(m_sound->HoldSharedOutput(device, memberRate, 1));
                }
                SamplePlayer member(testsignal::Tone(TONE, memberRate, size_t(memberRate / 2), AMPLITUDE));
                ASSERT_TRUE(m_sound->OpenPooledOutputStream(&member, device, memberRate, 1));
                EXPECT_EQ(shared ? 1u : 0u, m_sound->GetSharedPlayerCount());
                ASSERT_TRUE(m_sound->StartStream(&member));
                ASSERT_TRUE(RunUntil([&] { return member.Done(); }));
                Run(4);
                std::vector<int16_t> recorded = m_backend.TakeRecording(device);
                EXPECT_TRUE(m_sound->CloseOutputStream(&member));
                if (shared)
                    m_sound->ReleaseSharedOutput(device, memberRate, 1);
                m_sound->CloseIdleStreams();
                // Half a second of tone at the device's rate, the resampler's delay aside.
                ASSERT_GE(recorded.size(), size_t(deviceRate / 2));
                std::vector<int16_t> middle(recorded.begin() + deviceRate / 8, recorded.begin() + deviceRate * 3 / 8);
                EXPECT_EQ(TONE, testsignal::StrongestOf(middle, deviceRate, testsignal::Scan(200.0, 3000.0, 20.0)));
                EXPECT_NEAR(AMPLITUDE / std::sqrt(2.0), testsignal::Rms(middle), 0.1 * AMPLITUDE);
            }
        }
        EXPECT_TRUE(WaitUntil([&] { return m_backend.OpenStreamCount() == 0; }, std::chrono::milliseconds(3000)));
    }
}

// A member closed while the shared stream's callback is inside its playback
// (a loaded machine took the callback's core away): the close returns only
// once the callback has let go of the player, which its owner then frees.
TEST_F(PlaybackMixerTest, AMemberClosedDuringASlowMixIsLetGoOfFirst)
{
    class SlowPlayer : public SamplePlayer
    {
    public:
        bool OnPlayback(int16_t* buffer, int32_t frames) override
        {
            if (slow) {
                inside = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(400));
                left = true;
            }
            return SamplePlayer::OnPlayback(buffer, frames);
        }
        std::atomic<bool> slow{false};
        std::atomic<bool> inside{false};
        std::atomic<bool> left{false};
    };
    ASSERT_TRUE(m_sound->HoldSharedOutput(m_out, MIX_RATE, 1));
    SlowPlayer member;
    ASSERT_TRUE(m_sound->OpenPooledOutputStream(&member, m_out, MIX_RATE, 1));
    ASSERT_EQ(1u, m_sound->GetSharedPlayerCount());
    ASSERT_TRUE(m_sound->StartStream(&member));
    Run(2);
    member.slow = true;
    std::thread period([this] { m_backend.Tick(MIX_PERIOD); });
    ASSERT_TRUE(WaitUntil([&] { return member.inside.load(); }, std::chrono::milliseconds(5000)));
    EXPECT_TRUE(m_sound->CloseOutputStream(&member));
    EXPECT_TRUE(member.left) << "the close returned while the mix still played the member";
    period.join();
    m_sound->ReleaseSharedOutput(m_out, MIX_RATE, 1);
}
