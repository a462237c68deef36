// Every device open is bounded, with its start and the library's own start:
// a device that hangs there (a sound server that was stopped) fails the
// caller's call in time, what completes later leaves nothing open or
// running, and the device works once it answers. On the fake backend, whose
// opens and starts hang until the test lets them go.

#include "client/sound/SoundLoopback.h"
#include "client/sound/SoundSystem.h"
#include "client/SoundTestSupport.h"
#include "support/FakeAudioBackend.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace velmoran::sound;
using namespace std::chrono;

namespace {

const int32_t HANG_RATE = 16000;
// What the host may wait for any one call.
const milliseconds HOST_BOUND(3000);

// Lets the hang go after `after` whatever the test does, so a call that
// waits for it fails the test by its time instead of hanging it.
class ReleaseLater
{
public:
    ReleaseLater(std::function<void()> release, milliseconds after)
        : m_thread([this, release, after] {
              std::unique_lock<std::mutex> lock(m_mutex);
              m_wake.wait_for(lock, after, [this] { return m_done; });
              lock.unlock();
              release();
          })
    {
    }
    ~ReleaseLater()
    {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_done = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_done = false;
    std::thread m_thread;
};

class DeviceCallerTest : public testing::Test
{
protected:
    DeviceCallerTest() : m_device(m_backend.AddDevice(FakeAudioBackend::Device())), m_sound(new SoundSystem(m_backend)) {}

    struct Case
    {
        const char* name;
        std::function<bool()> open;
        std::function<void()> close;
    };
    // Every open, each of them started at once.
    std::vector<Case> Opens()
    {
        return {
            {"capture", [&] { return m_sound->OpenInputStream(&m_acceptor, m_device, HANG_RATE, 320); },
             [&] { m_sound->CloseInputStream(&m_acceptor); }},
            {"a stream of its own",
             [&] { return m_sound->OpenOutputStream(&m_player, m_device, HANG_RATE, 1, 320, false); },
             [&] { m_sound->CloseOutputStream(&m_player); }},
            {"a member's stream", [&] { return m_sound->OpenPooledOutputStream(&m_player, m_device, HANG_RATE, 1); },
             [&] {
                 m_sound->CloseOutputStream(&m_player);
                 m_sound->CloseIdleStreams();
             }},
            {"the shared stream", [&] { return m_sound->HoldSharedOutput(m_device, HANG_RATE, 1); },
             [&] { m_sound->ReleaseSharedOutput(m_device, HANG_RATE, 1); }},
            {"the loopback test",
             [&] { return m_loopback.StartTest(SOUNDSYSTEM_ALSA, m_device, m_device, HANG_RATE); },
             [&] { m_loopback.StopTest(); }},
        };
    }

    FakeAudioBackend m_backend;
    const int32_t m_device;
    std::unique_ptr<SoundSystem> m_sound;
    RecordingAcceptor m_acceptor;
    SamplePlayer m_player;
    SoundLoopback m_loopback{m_sound.get()};
};

} // namespace

TEST_F(DeviceCallerTest, AnOpenOnAHungDeviceFailsInTimeAndLeavesNothingOpen)
{
    for (const Case& c : Opens()) {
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

// The server stops between the open and the start: the start holds the
// caller no longer than an open would, and one that completes late is
// stopped and closed at once.
TEST_F(DeviceCallerTest, AStartOnAHungDeviceFailsInTimeAndLeavesNothingRunning)
{
    for (const Case& c : Opens()) {
        SCOPED_TRACE(c.name);
        m_backend.SetHangStart(m_device, true);
        {
            ReleaseLater release([&] { m_backend.SetHangStart(m_device, false); }, HOST_BOUND + milliseconds(2000));
            const auto start = steady_clock::now();
            EXPECT_FALSE(c.open());
            EXPECT_LT(steady_clock::now() - start, HOST_BOUND);
            EXPECT_EQ(1u, m_backend.StartsInside());
            EXPECT_EQ(0u, m_sound->GetSharedStreamCount());
        }
        m_backend.SetHangStart(m_device, false);
        EXPECT_TRUE(WaitUntil(
            [&] {
                return m_backend.StartsInside() == 0 && m_backend.OpensInside() == 0 &&
                       m_backend.OpenStreamCount() == 0;
            },
            milliseconds(3000)));
        EXPECT_EQ(0u, m_backend.RunningStreamCount());
        // What was let go is not called: the acceptor got nothing.
        m_backend.Tick(320);
        EXPECT_EQ(0u, m_acceptor.Count());

        EXPECT_TRUE(c.open());
        EXPECT_GT(m_backend.RunningStreamCount(), 0u);
        c.close();
        EXPECT_TRUE(WaitUntil([&] { return m_backend.OpenStreamCount() == 0; }, milliseconds(3000)));
    }
}

// The library's start probes every device, and one whose server stopped
// holds it: the device lists and the opens fail in time, and once the
// start ends the library runs for the next caller.
TEST(DeviceCallerLibraryTest, ALibraryStartThatHangsFailsCallsInTimeAndRunsOnceItEnds)
{
    FakeAudioBackend backend;
    const int32_t device = backend.AddDevice(FakeAudioBackend::Device());
    backend.SetHangLibraryStart(true);
    SoundSystem sound(backend);
    RecordingAcceptor acceptor;
    struct Case
    {
        const char* name;
        std::function<bool()> call;
    };
    const Case kCases[] = {
        {"the start", [&] { return sound.Start(); }},
        {"the check", [&] { return sound.CheckDevices(SOUNDSYSTEM_ALSA, device, device); }},
        {"capture", [&] { return sound.OpenInputStream(&acceptor, device, HANG_RATE, 320); }},
        {"the shared stream", [&] { return sound.HoldSharedOutput(device, HANG_RATE, 1); }},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const auto start = steady_clock::now();
        EXPECT_FALSE(c.call());
        EXPECT_LT(steady_clock::now() - start, HOST_BOUND);
    }
    bool unanswered = false;
    EXPECT_FALSE(sound.Start(&unanswered));
    EXPECT_TRUE(unanswered);
    EXPECT_FALSE(sound.IsOutputDevice(device));

    backend.SetHangLibraryStart(false);
    EXPECT_TRUE(WaitUntil([&] { return backend.IsInitialized(); }, milliseconds(3000)));
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.call());
    }
    EXPECT_TRUE(sound.Start(&unanswered));
    EXPECT_FALSE(unanswered);
    sound.CloseInputStream(&acceptor);
    sound.ReleaseSharedOutput(device, HANG_RATE, 1);
    EXPECT_TRUE(WaitUntil([&] { return backend.OpenStreamCount() == 0; }, milliseconds(3000)));
}

// A device that refuses answers at once: the caller is told it answered.
// A host lists the devices first, and a loaded machine may take seconds to
// start the library: the list waits longer than an open for a start that ends.
TEST(DeviceCallerLibraryTest, AListWaitsForASlowLibraryStart)
{
    FakeAudioBackend backend;
    const int32_t device = backend.AddDevice(FakeAudioBackend::Device());
    backend.SetHangLibraryStart(true);
    SoundSystem sound(backend);
    ReleaseLater release([&] { backend.SetHangLibraryStart(false); },
                         milliseconds(DeviceCaller::OPEN_WAIT_MSEC + 1000));
    std::vector<SoundDevice> devices;
    EXPECT_TRUE(sound.GetInputDevices(SOUNDSYSTEM_ALSA, devices));
    ASSERT_EQ(1u, devices.size());
    EXPECT_EQ(device, devices.front().deviceID);
}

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

namespace {

// A fake device whose closes answer only when the test lets them (a sound
// server slow to answer on a loaded machine).
class SlowCloseBackend : public FakeAudioBackend
{
public:
    AudioStream* OpenStream(const AudioStreamParams&) override
    {
        std::lock_guard<std::mutex> guard(m_closeMutex);
        ++m_streams;
        return new Stream(*this);
    }

    void AnswerCloses()
    {
        std::lock_guard<std::mutex> guard(m_closeMutex);
        m_answer = true;
        m_closeChanged.notify_all();
    }
    size_t ClosesInside()
    {
        std::lock_guard<std::mutex> guard(m_closeMutex);
        return m_closesInside;
    }
    // Opened and not yet deleted.
    size_t Streams()
    {
        std::lock_guard<std::mutex> guard(m_closeMutex);
        return m_streams;
    }

private:
    struct Stream : AudioStream
    {
        explicit Stream(SlowCloseBackend& owner) : backend(owner) {}
        ~Stream() override
        {
            std::lock_guard<std::mutex> guard(backend.m_closeMutex);
            --backend.m_streams;
        }
        bool SetFinishedCallback(AudioFinishedCallback) override { return true; }
        bool Start() override { return true; }
        bool Stop() override { return true; }
        bool Abort() override { return true; }
        bool Close() override
        {
            std::unique_lock<std::mutex> lock(backend.m_closeMutex);
            ++backend.m_closesInside;
            backend.m_closeChanged.wait(lock, [this] { return backend.m_answer; });
            --backend.m_closesInside;
            return true;
        }
        int IsStopped() override { return 1; }
        int IsActive() override { return 0; }

        SlowCloseBackend& backend;
    };

    std::mutex m_closeMutex;
    std::condition_variable m_closeChanged;
    bool m_answer = false;
    size_t m_closesInside = 0;
    size_t m_streams = 0;
};

} // namespace

// A close its bound left to its thread has ended, stream and all, before the
// sound system's end returns: at the process's end the libraries it runs in
// go next, and a close still inside one crashed the process at exit.
TEST(DeviceCallerEndTest, TheEndWaitsForACloseLeftToItsThread)
{
    SlowCloseBackend backend;
    const int32_t device = backend.AddDevice(FakeAudioBackend::Device());
    std::unique_ptr<SoundSystem> sound(new SoundSystem(backend));
    RecordingAcceptor acceptor;
    ASSERT_TRUE(sound->OpenInputStream(&acceptor, device, HANG_RATE, 320));
    EXPECT_TRUE(sound->CloseInputStream(&acceptor));
    ASSERT_EQ(1u, backend.ClosesInside());

    // The answer comes while the end is under way.
    std::thread answer([&] {
        std::this_thread::sleep_for(milliseconds(200));
        backend.AnswerCloses();
    });
    sound.reset();
    EXPECT_EQ(0u, backend.Streams());
    answer.join();
    // Nothing of it may outlive the backend, whatever the outcome above.
    EXPECT_TRUE(WaitUntil([&] { return backend.Streams() == 0; }, milliseconds(3000)));
}
