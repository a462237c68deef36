// Every device open is bounded: a device that hangs in its open (a sound
// server that was stopped) fails the caller's call in time, the open that
// completes later leaves nothing open, and the device works once it answers.
// On the fake backend, whose opens hang until the test lets them go.

#include "client/SoundLoopback.h"
#include "client/SoundSystem.h"
#include "client/SoundTestSupport.h"
#include "support/FakeAudioBackend.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

using namespace portaudio;
using namespace std::chrono;

namespace {

const int32_t HANG_RATE = 16000;
// What the host may wait for any one call.
const milliseconds HOST_BOUND(3000);

class DeviceCallerTest : public testing::Test
{
protected:
    DeviceCallerTest() : m_device(m_backend.AddDevice(FakeAudioBackend::Device())), m_sound(new SoundSystem(m_backend)) {}

    FakeAudioBackend m_backend;
    const int32_t m_device;
    std::unique_ptr<SoundSystem> m_sound;
};

} // namespace

TEST_F(DeviceCallerTest, AnOpenOnAHungDeviceFailsInTimeAndLeavesNothingOpen)
{
    RecordingAcceptor acceptor;
    SamplePlayer player;
    SoundLoopback loopback(m_sound.get());
    struct Case
    {
        const char* name;
        std::function<bool()> open;
        std::function<void()> close;
    };
    const Case kCases[] = {
        {"capture", [&] { return m_sound->OpenInputStream(&acceptor, m_device, HANG_RATE, 320); },
         [&] { m_sound->CloseInputStream(&acceptor); }},
        {"a stream of its own",
         [&] { return m_sound->OpenOutputStream(&player, m_device, HANG_RATE, 1, 320, false); },
         [&] { m_sound->CloseOutputStream(&player); }},
        {"a member's stream", [&] { return m_sound->OpenPooledOutputStream(&player, m_device, HANG_RATE, 1); },
         [&] {
             m_sound->CloseOutputStream(&player);
             m_sound->CloseIdleStreams();
         }},
        {"the shared stream", [&] { return m_sound->HoldSharedOutput(m_device, HANG_RATE, 1); },
         [&] { m_sound->ReleaseSharedOutput(m_device, HANG_RATE, 1); }},
        {"the loopback test", [&] { return loopback.StartTest(SOUNDSYSTEM_ALSA, m_device, m_device, HANG_RATE); },
         [&] { loopback.StopTest(); }},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        m_backend.SetHang(m_device, true);
        const auto start = steady_clock::now();
        EXPECT_FALSE(c.open());
        EXPECT_LT(steady_clock::now() - start, HOST_BOUND);
        EXPECT_EQ(1u, m_backend.OpensInside());
        EXPECT_EQ(0u, m_sound->GetSharedStreamCount());

        // The server answers: what it opened late is closed at once.
        m_backend.SetHang(m_device, false);
        EXPECT_TRUE(WaitUntil([&] { return m_backend.OpensInside() == 0 && m_backend.OpenStreamCount() == 0; },
                              milliseconds(3000)));

        // And the device opens again.
        EXPECT_TRUE(c.open());
        EXPECT_GT(m_backend.OpenStreamCount(), 0u);
        c.close();
        EXPECT_TRUE(WaitUntil([&] { return m_backend.OpenStreamCount() == 0; }, milliseconds(3000)));
    }
}

// A device that refuses answers at once: the caller is told it answered.
TEST_F(DeviceCallerTest, ARefusedOpenIsToldApartFromOneNotAnswered)
{
    FakeAudioBackend::Device picky;
    picky.rates = {48000};
    const int32_t only48 = m_backend.AddDevice(picky);
    RecordingAcceptor acceptor;
    bool unanswered = true;
    EXPECT_FALSE(m_sound->OpenInputStream(&acceptor, only48, HANG_RATE, 320, &unanswered));
    EXPECT_FALSE(unanswered);
    m_backend.SetHang(only48, true);
    EXPECT_FALSE(m_sound->OpenInputStream(&acceptor, only48, 48000, 320, &unanswered));
    EXPECT_TRUE(unanswered);
    m_backend.SetHang(only48, false);
    EXPECT_TRUE(WaitUntil([&] { return m_backend.OpensInside() == 0 && m_backend.OpenStreamCount() == 0; },
                          milliseconds(3000)));
}
