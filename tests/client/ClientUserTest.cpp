/*
 * These tests drive a ClientUser through a fake audio backend whose recording is then checked for
 * pitch, level and channel. Packets go in at a 40 ms pace, the way the reactor thread would hand
 * them over. A recording listener stamps each talking, stopped or device event with the steady
 * clock, so a test can time the stop against the last packet. Codec settings must be set before
 * OpenSoundStream, since a user without them is refused. TearDown closes the user's stream, then
 * the idle shared streams, then waits for the stream opener, all before the sound system is
 * destroyed.
 */
#include "client/ClientUser.h"

#include "client/ClientListener.h"
#include "client/codec/Codec.h"
#include "client/SoundTestSupport.h"
#include "client/codec/SpeexEncoder.h"
#include "client/sound/StreamOpener.h"
#include "support/LogCapture.h"
#include "support/FakeAudioBackend.h"
#include "support/Signal.h"
#include "client/VoiceTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace velmoran::client;
using namespace std::chrono;

using namespace voicetest;

namespace {

// The id every event for the fixture's user must carry; the refused users in
// RefusesStreamsItCannotPlay use 8 and 9 so they cannot be mistaken for it.
constexpr int USERID = 7;

// One listener call, kept with its steady-clock time so a test can measure, for example, how long
// after the last packet the stop came.
struct UserEvent
{
    std::string what;
    int id;
    steady_clock::time_point when;
};

// What a listener was told, for a failure's message.
std::string Told(const std::vector<UserEvent>& events)
{
    // Yields text such as "told: talking 7 stopped 7" for an assertion's message.
    std::string text = "told:";
    for (const UserEvent& e : events)
        text += " " + e.what + " " + std::to_string(e.id);
    return text;
}

// Copies what it is told; never blocks or calls back.
class RecordingUserListener : public ClientUserListener
{
public:
    void OnUserTalking(int userid) override { Add("talking", userid); }
    void OnUserStoppedTalking(int userid) override { Add("stopped", userid); }
    void OnSoundDeviceError(int deviceid) override { Add("device", deviceid); }

    // Returns a copy taken under the lock, so a caller can iterate while the playback thread keeps
    // adding events.
    std::vector<UserEvent> Events()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_events;
    }
    // Counts exact matches by adding each comparison's bool: with talking, stopped, talking
    // recorded, Count("talking") is 2.
    int Count(const std::string& what)
    {
        int n = 0;
        for (const UserEvent& e : Events())
            n += e.what == what;
        return n;
    }

private:
    // The time is taken under the same lock as the push, so the order of the events matches the
    // order of their times.
    void Add(const char* what, int id)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_events.push_back({what, id, steady_clock::now()});
    }
    std::mutex m_mutex;
    std::vector<UserEvent> m_events;
};

class ClientUserTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // Every test's user gets the codec settings before any stream is opened, because
        // OpenSoundStream refuses a user without them.
        SetCodec(m_user);
    }

    void TearDown() override
    {
        // Closing the user's stream first leaves its shared stream idle, so the next line can
        // release it.
        m_user.CloseSoundStream();
        m_sound->CloseIdleStreams();
        // The opener's passes let go of the shared stream later: before the sound system goes.
        StreamOpener::Instance()->WaitIdle(milliseconds(5000));
    }

    static void SetCodec(ClientUser& user)
    {
        // Frames per packet are derived from the band mode and quality; these are the values the
        // stream checks when it opens.
        int fpp = 0;
        CalcFramesPerPacket(BANDMODE, QUALITY, nullptr, &fpp, nullptr);
        user.SetBandMode(BANDMODE);
        user.SetFrameSize(GetBandModeFrameSize(BANDMODE));
        user.SetEncodedFrameSize(GetBandModeEncodedFrameSize(BANDMODE, QUALITY));
        user.SetFramesPerPacket(fpp);
    }

    // Sends the packets at the talker's pace, as the reactor thread would
    // hand them over; returns when the last one went in.
    steady_clock::time_point Talk(const std::vector<std::string>& packets, int firstNumber)
    {
        // Sleeping until a running deadline keeps packets 40 ms apart, however long AddAudioPacket
        // takes, without the drift that fixed sleeps would add.
        auto next = steady_clock::now();
        for (size_t i = 0; i < packets.size(); i++)
        {
            std::this_thread::sleep_until(next);
            // Numbers are masked to 16 bits, so a run starting at 65534 goes on 65535, 0, 1.
            m_user.AddAudioPacket(packets[i].data(), int(packets[i].size()), (firstNumber + int(i)) & 0xffff);
            next += milliseconds(40);
        }
        return steady_clock::now();
    }

    // A fake speaker whose periods run at the wall clock's pace (a talk
    // ends after half a second of silence).
    FakeAudioBackend m_backend;
    // Members are destroyed in reverse order, so the user, listener and sound system go before the
    // backend they rely on.
    const int32_t m_output = m_backend.AddDevice(FakeAudioBackend::Device());
    velmoran::sound::SoundSystem m_soundSystem{m_backend};
    velmoran::sound::SoundSystem* m_sound = &m_soundSystem;
    FakeAudioClock m_clock{m_backend};
    RecordingUserListener m_listener;
    // Shared, as the engine holds its users: the stream opener keeps a user
    // while it works on its device.
    std::shared_ptr<ClientUser> m_shared = std::make_shared<ClientUser>(nullptr, USERID, &m_listener);
    // The tests use this alias; m_shared only exists so the stream opener can hold the user.
    ClientUser& m_user = *m_shared;
};

// Each playback mode gets a fresh user and listener, so events from one round cannot satisfy the
// next.
TEST_F(ClientUserTest, PlaysATalkersToneAndStopsHalfASecondAfterIt)
{
    const std::vector<std::string> packets = TonePackets(440.0, 20);
    for (int mode : {PLAYBACKMODE_STABLE, PLAYBACKMODE_LOWLATENCY, PLAYBACKMODE_VARIABLE, PLAYBACKMODE_JITTER})
    {
        SCOPED_TRACE(mode);
        RecordingUserListener listener;
        auto shared = std::make_shared<ClientUser>(nullptr, USERID, &listener);
        ClientUser& user = *shared;
        SetCodec(user);
        // Streams kept running for reuse write on into the recording: each
        // round records from a stream of its own.
        m_sound->CloseIdleStreams();
        m_backend.TakeRecording(m_output);
        ASSERT_TRUE(user.OpenSoundStream(m_sound, 0, m_output, 1));
        user.SetPlaybackMode(mode);

        auto next = steady_clock::now();
        for (size_t i = 0; i < packets.size(); i++)
        {
            std::this_thread::sleep_until(next);
            // Numbers start at 65530 and run past 65535 over the 20 packets.
            user.AddAudioPacket(packets[i].data(), int(packets[i].size()), 65530 + int(i));
            next += milliseconds(40);
        }
        const auto lastPacket = steady_clock::now();
        // The stop is due half a second after the tone ends; the window of 400 to 1500 ms below
        // leaves room for scheduling on a loaded machine.
        ASSERT_TRUE(WaitUntil([&] { return listener.Count("stopped") > 0; }, milliseconds(3000)))
            << Told(listener.Events()) << "; packets " << user.GetPacketsCount() << ", lost "
            << user.GetPacketsLost() << ", device open " << user.IsDeviceOpen() << ", playing "
            << user.IsTalking() << ", shared streams " << m_sound->GetSharedStreamCount();
        const std::vector<UserEvent> events = listener.Events();
        ASSERT_EQ(2u, events.size());
        EXPECT_EQ("talking", events[0].what);
        EXPECT_EQ("stopped", events[1].what);
        EXPECT_EQ(USERID, events[1].id);
        const auto after = duration_cast<milliseconds>(events[1].when - lastPacket).count();
        EXPECT_GE(after, 400);
        EXPECT_LE(after, 1500);
        EXPECT_FALSE(user.IsTalking());
        EXPECT_EQ(int(packets.size()), user.GetPacketsCount());

        user.CloseSoundStream();
        m_sound->CloseIdleStreams();
        // Twenty packets of 40 ms make 800 ms of tone; the check looks from 1/8 to 1/2 second
        // after the first sound, well inside it and past the onset.
        const std::vector<int16_t> heard = FromFirstSound(m_backend.TakeRecording(m_output));
        ASSERT_GT(heard.size(), size_t(RATE / 2));
        const std::vector<int16_t> middle(heard.begin() + RATE / 8, heard.begin() + RATE / 2);
        // The scan runs from 200 to 2000 Hz in 20 Hz steps; 440 lies on that grid, so exact
        // equality is expected.
        EXPECT_EQ(440.0, testsignal::StrongestOf(middle, RATE, testsignal::Scan(200, 2000, 20)));
        EXPECT_GT(testsignal::Rms(middle), 2000.0);
    }
}

// What a host reads without the user's mutex follows the talk and the settings.
TEST_F(ClientUserTest, PublishedFiguresFollowTheTalkAndTheSettings)
{
    // The figures object is shared and updated in place, so the same pointer shows every later
    // change without calling the user again.
    const std::shared_ptr<const PlaybackFigures> figures = m_user.GetPlaybackFigures();
    EXPECT_EQ(m_user.GetVolume(), figures->volume);
    EXPECT_EQ(-1, figures->playingPacket);
    m_user.SetVolume(100);
    m_user.SetMute(true);
    EXPECT_EQ(100, figures->volume);
    EXPECT_TRUE(figures->mute);
    EXPECT_EQ(m_user.GetGainLevel(), figures->gainLevel);
    m_user.SetGainLevel(2500);
    EXPECT_EQ(2500, figures->gainLevel);
    ASSERT_TRUE(m_user.SetPosition(1.5f, -2, 3));
    float x = 0, y = 0, z = 0;
    figures->GetPosition(x, y, z);
    EXPECT_EQ(1.5f, x);
    EXPECT_EQ(-2.0f, y);
    EXPECT_EQ(3.0f, z);

    ASSERT_TRUE(m_user.OpenSoundStream(m_sound, 0, m_output, 1));
    const std::vector<std::string> packets = TonePackets(440.0, 10);
    std::atomic<bool> seenTalking{false};
    // Packets go in on another thread so this thread can poll the published figures while the talk
    // is still going.
    std::thread talker([&] { Talk(packets, 100); });
    // Each packet counts as it comes; the playback moves through them.
    const bool talked = WaitUntil(
        [&] {
            // Talking is latched because it may be seen only briefly between polls; without the
            // latch a missed moment would fail the wait.
            seenTalking = seenTalking || figures->talking;
            // Playback must have reached the first number sent, 100, for the figures to show it
            // moving through the talk.
            return seenTalking && figures->packetsCount == int(packets.size()) && figures->playingPacket >= 100;
        },
        milliseconds(5000));
    talker.join();
    EXPECT_TRUE(talked) << "talking " << seenTalking << ", packets " << figures->packetsCount << ", playing "
                        << figures->playingPacket;
    ASSERT_TRUE(WaitUntil([&] { return m_listener.Count("stopped") > 0; }, milliseconds(3000)));
    EXPECT_FALSE(figures->talking);
    EXPECT_EQ(m_user.GetPacketsCount(), figures->packetsCount);
    EXPECT_EQ(m_user.GetPacketsLost(), figures->packetsLost);
    EXPECT_EQ(m_user.GetPlayingPacket(), figures->playingPacket);
    m_user.SetMute(false);
    EXPECT_FALSE(figures->mute);
}

TEST_F(ClientUserTest, TalkingAgainAfterASilenceRestartsTheStream)
{
    const std::vector<std::string> packets = TonePackets(440.0, 6);
    ASSERT_TRUE(m_user.OpenSoundStream(m_sound, 0, m_output, 1));
    Talk(packets, 100);
    ASSERT_TRUE(WaitUntil([&] { return m_listener.Count("stopped") == 1; }, milliseconds(3000)));
    // The second talk continues from 106, right after the first talk's 100 to 105, so no packet
    // should count as lost.
    Talk(packets, 106);
    ASSERT_TRUE(WaitUntil([&] { return m_listener.Count("stopped") == 2; }, milliseconds(3000)));
    EXPECT_EQ(2, m_listener.Count("talking"));
    EXPECT_EQ(0, m_user.GetPacketsLost());
}

TEST_F(ClientUserTest, StereoStreamPlaysOnTheChosenSpeakersOnly)
{
    const std::vector<std::string> packets = TonePackets(440.0, 12);
    const std::shared_ptr<const PlaybackFigures> figures = m_user.GetPlaybackFigures();
    // Without a stream the user is mono, so asking for stereo is refused and both speakers stay
    // selected.
    EXPECT_FALSE(m_user.SetStereo(true, false)); // no stream: mono
    EXPECT_EQ(1, figures->channels);
    EXPECT_EQ(ClientUser::SPEAKER_LEFT | ClientUser::SPEAKER_RIGHT, figures->speakers);
    ASSERT_TRUE(m_user.OpenSoundStream(m_sound, 0, m_output, 2));
    EXPECT_EQ(2, figures->channels);
    EXPECT_TRUE(m_user.SetStereo(true, false));
    EXPECT_EQ(ClientUser::SPEAKER_LEFT, figures->speakers);
    bool left = false, right = true;
    EXPECT_TRUE(m_user.GetStereo(left, right));
    EXPECT_TRUE(left);
    EXPECT_FALSE(right);
    float x, y, z;
    // A stereo stream refuses a position.
    EXPECT_FALSE(m_user.SetPosition(1, 0, 0));
    EXPECT_FALSE(m_user.GetPosition(x, y, z));

    Talk(packets, 0);
    ASSERT_TRUE(WaitUntil([&] { return m_listener.Count("stopped") == 1; }, milliseconds(3000)));
    m_user.CloseSoundStream();
    EXPECT_EQ(1, figures->channels);
    const std::vector<int16_t> recorded = m_backend.TakeRecording(m_output);
    ASSERT_GT(recorded.size(), size_t(RATE));
    std::vector<int16_t> leftSamples;
    int rightNonZero = 0;
    // Samples are interleaved left, right; with only the left speaker chosen, every right sample
    // must be zero.
    for (size_t i = 0; i + 1 < recorded.size(); i += 2)
    {
        leftSamples.push_back(recorded[i]);
        rightNonZero += recorded[i + 1] != 0;
    }
    EXPECT_EQ(0, rightNonZero);
    EXPECT_GT(testsignal::Rms(FromFirstSound(leftSamples)), 1000.0);
}

TEST_F(ClientUserTest, RefusesStreamsItCannotPlay)
{
    LogCapture log;
    // Values a peer may lie about.
    ClientUser liar(nullptr, 8, &m_listener);
    SetCodec(liar);
    // A frame size of 640 contradicts the band mode set by SetCodec, and 100000 frames per packet
    // is out of range; both are refused.
    liar.SetFrameSize(640);
    EXPECT_FALSE(liar.OpenSoundStream(m_sound, 0, m_output, 1));
    liar.SetFrameSize(320);
    liar.SetFramesPerPacket(100000);
    EXPECT_FALSE(liar.OpenSoundStream(m_sound, 0, m_output, 1));
    EXPECT_FALSE(liar.IsSoundStreamOpen());

    ClientUser unannounced(nullptr, 9, &m_listener);
    // This user never received codec settings, so it is refused without a device event, as are a
    // null sound system and zero channels.
    EXPECT_FALSE(unannounced.OpenSoundStream(m_sound, 0, m_output, 1));
    EXPECT_FALSE(m_user.OpenSoundStream(nullptr, 0, m_output, 1));
    EXPECT_FALSE(m_user.OpenSoundStream(m_sound, 0, m_output, 0));
    EXPECT_TRUE(m_listener.Events().empty());

    // A device that is not there is reported once.
    EXPECT_FALSE(m_user.OpenSoundStream(m_sound, 0, 9999, 1));
    ASSERT_EQ(1u, m_listener.Events().size());
    EXPECT_EQ("device", m_listener.Events()[0].what);
    EXPECT_EQ(9999, m_listener.Events()[0].id);
    EXPECT_FALSE(m_user.IsSoundStreamOpen());

    // Without a stream nothing is kept.
    const std::string packet = TonePackets(440.0, 1).front();
    m_user.AddAudioPacket(packet.data(), int(packet.size()), 1);
    EXPECT_EQ(0, m_user.GetPacketsCount());

    // One stream at a time.
    ASSERT_TRUE(m_user.OpenSoundStream(m_sound, 0, m_output, 1));
    EXPECT_FALSE(m_user.OpenSoundStream(m_sound, 0, m_output, 1));
    // A packet of the wrong length starts nothing.
    m_user.AddAudioPacket(packet.data(), int(packet.size()) - 1, 1);
    EXPECT_EQ(0, m_user.GetPacketsCount());
    EXPECT_EQ(1u, m_listener.Events().size());
}

TEST_F(ClientUserTest, SettingsMadeBeforeTheStreamApplyToIt)
{
    m_user.SetVolume(100);
    m_user.SetMute(true);
    // Volume, mute and position set before a stream exists are kept and applied once the device
    // opens.
    EXPECT_TRUE(m_user.SetPosition(0.5f, 0.25f, 0));
    ASSERT_TRUE(m_user.OpenSoundStream(m_sound, 0, m_output, 1));
    // The device opens when voice comes.
    EXPECT_FALSE(m_user.IsDeviceOpen());
    Talk(TonePackets(440.0, 1), 0);
    ASSERT_TRUE(WaitUntil([&] { return m_user.IsDeviceOpen(); }, milliseconds(3000)));
    EXPECT_EQ(100, m_sound->GetVolume(&m_user));
    EXPECT_TRUE(m_sound->IsMute(&m_user));
    EXPECT_FALSE(m_sound->IsAutoPosition(&m_user));
    float x = 0, y = 0, z = 1;
    EXPECT_TRUE(m_user.GetPosition(x, y, z));
    EXPECT_FLOAT_EQ(0.5f, x);
    EXPECT_FLOAT_EQ(0.25f, y);
    m_user.SetVolume(300);
    // A volume of 300 is clamped to 255.
    EXPECT_EQ(255, m_user.GetVolume());
    m_user.SetMute(false);
    EXPECT_FALSE(m_user.GetMute());
}

} // namespace
