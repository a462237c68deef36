/*
 * Tests the shared talking-users service, which hands each posted stretch of voice to the
 * listeners of the sound group it was posted for, on its own thread and only while it runs. Ear
 * records every call it gets, together with the calling thread. Its Hold switch keeps that thread
 * inside OnTalk, so a test can fill the queue behind it, stop the service while it waits, or
 * remove listeners during the call. The fixture gets the single instance in SetUp and stops it in
 * TearDown, so each test starts from a stopped service.
 */
#include "client/sound/TalkingUsers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono;

namespace {

// One OnTalk call as Ear saw it; the thread id lets a test check that delivery came from the
// service's thread and not the test's.
struct Heard
{
    int32_t userID;
    int32_t sampleRate;
    std::vector<int16_t> samples;
    std::thread::id thread;
};

// Records what it hears; can hold the talking-users thread in its first call.
class Ear : public TalkingListener
{
public:
    explicit Ear(int32_t group) : m_group(group) {}

    void OnTalk(int32_t userID, int32_t sampleRate, const int16_t* samples, int32_t count) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The samples are copied because the pointer is only good during the call. A stop-talking
        // post (nullptr, 0) makes an empty range, so it is stored as an empty vector.
        m_heard.push_back({userID, sampleRate, std::vector<int16_t>(samples, samples + count),
                           std::this_thread::get_id()});
        // Waiters are woken before the hold below, so WaitFor counts this call even while the
        // service's thread stays held in it.
        m_changed.notify_all();
        // wait_for gives up the mutex while held, so Hold, WaitFor and HeardSoFar still run from
        // the test thread. The 10-second cap frees the thread if a test fails before it calls
        // Hold(false).
        m_changed.wait_for(lock, seconds(10), [this] { return !m_hold; });
    }
    int32_t GetSoundGroupID() override { return m_group; }

    // Setting false wakes an OnTalk call that is held in its wait.
    void Hold(bool hold)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_hold = hold;
        m_changed.notify_all();
    }

    // True once at least `count` calls have been recorded, false when `limit` passes first. Tests
    // that expect nothing pass a short limit, so they wait only that long.
    bool WaitFor(size_t count, milliseconds limit = milliseconds(5000))
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_heard.size() >= count; });
    }

    // Returns a copy taken under the lock, so the caller can read it while the service goes on
    // delivering.
    std::vector<Heard> HeardSoFar()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_heard;
    }

private:
    int32_t m_group;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Heard> m_heard;
    bool m_hold = false;
};

class TalkingUsersTest : public testing::Test
{
protected:
    // The instance is shared by every test, so the state each test leaves behind carries over to
    // the next one.
    void SetUp() override { m_talking = TalkingUsers::Instance(); }
    void TearDown() override
    {
        // Without this stop, the next test's Start would return false (StartsAndStopsOnce expects
        // that Start returns true only when the service was stopped).
        m_talking->Stop();
        EXPECT_FALSE(m_talking->IsRunning());
    }

    TalkingUsers* m_talking = nullptr;
    const int16_t m_samples[4] = {1, -2, 3, -4};
};

} // namespace

// Start and Stop each report whether they changed the state: Stop on a stopped service is false, a
// second Start is false, and a second Stop is false. The final Start leaves the service running
// for TearDown to stop.
TEST_F(TalkingUsersTest, StartsAndStopsOnce)
{
    EXPECT_FALSE(m_talking->Stop());
    ASSERT_TRUE(m_talking->Start());
    EXPECT_FALSE(m_talking->Start());
    EXPECT_TRUE(m_talking->IsRunning());
    EXPECT_TRUE(m_talking->Stop());
    EXPECT_FALSE(m_talking->Stop());
    ASSERT_TRUE(m_talking->Start());
}

TEST_F(TalkingUsersTest, VoiceReachesTheListenersOfItsGroupOnTheTalkingThread)
{
    Ear groupOne(1), alsoOne(1), groupTwo(2);
    m_talking->AddListener(&groupOne);
    m_talking->AddListener(&alsoOne);
    m_talking->AddListener(&groupTwo);
    EXPECT_EQ(3u, m_talking->GetListenerCount());
    // Posted before Start, this is not kept for later, so groupOne ends up with exactly the two
    // records that follow.
    m_talking->Post(1, 7, 16000, m_samples, 4); // not running: dropped
    ASSERT_TRUE(m_talking->Start());

    m_talking->Post(1, 7, 16000, m_samples, 4);
    m_talking->Post(3, 8, 16000, m_samples, 4); // nobody listens to group 3
    m_talking->Post(1, 7, 16000, nullptr, 0);   // stopped talking
    ASSERT_TRUE(groupOne.WaitFor(2));
    ASSERT_TRUE(alsoOne.WaitFor(2));
    // Group 2 gets nothing. The short limit keeps this expected miss from taking the full five
    // seconds.
    EXPECT_FALSE(groupTwo.WaitFor(1, milliseconds(100)));
    std::vector<Heard> heard = groupOne.HeardSoFar();
    ASSERT_EQ(2u, heard.size());
    EXPECT_EQ(7, heard[0].userID);
    EXPECT_EQ(16000, heard[0].sampleRate);
    EXPECT_EQ(std::vector<int16_t>(m_samples, m_samples + 4), heard[0].samples);
    // Delivery ran on another thread than the one that posted.
    EXPECT_NE(std::this_thread::get_id(), heard[0].thread);
    // The stop-talking post arrives as a call with no samples.
    EXPECT_TRUE(heard[1].samples.empty());

    m_talking->RemoveListener(&groupOne);
    m_talking->RemoveListener(&groupOne); // twice is harmless
    m_talking->Post(1, 7, 16000, m_samples, 4);
    ASSERT_TRUE(alsoOne.WaitFor(3));
    // The removed listener still holds only its first two records.
    EXPECT_EQ(2u, groupOne.HeardSoFar().size());
    m_talking->RemoveListener(&alsoOne);
    m_talking->RemoveListener(&groupTwo);
    EXPECT_EQ(0u, m_talking->GetListenerCount());
}

TEST_F(TalkingUsersTest, AtMostAHundredRecordsWait)
{
    Ear ear(5);
    m_talking->AddListener(&ear);
    ASSERT_TRUE(m_talking->Start());
    ear.Hold(true);
    m_talking->Post(5, 1, 8000, m_samples, 4);
    ASSERT_TRUE(ear.WaitFor(1)); // the thread is held in the listener; nothing waits
    // The first post's delivery is held, so these 120 posts pile up behind it. The test expects
    // 101 of them to be kept: 1 held plus 101 waiting makes the 102 awaited below, and a 103rd
    // never comes.
    for (int i = 0; i < 120; ++i)
        m_talking->Post(5, 1, 8000, m_samples, 4);
    ear.Hold(false);
    // 100 waiting still let one more in; the 102nd and later were dropped.
    ASSERT_TRUE(ear.WaitFor(102));
    EXPECT_FALSE(ear.WaitFor(103, milliseconds(200)));
    m_talking->RemoveListener(&ear);
}

// Stop is called while the thread is held in a listener with ten posts waiting. The test expects
// the waiting posts to be dropped rather than delivered: at most 2 records, the held one and at
// most one more.
TEST_F(TalkingUsersTest, StopDropsWhatWaits)
{
    Ear ear(6);
    m_talking->AddListener(&ear);
    ASSERT_TRUE(m_talking->Start());
    ear.Hold(true);
    m_talking->Post(6, 1, 8000, m_samples, 4);
    ASSERT_TRUE(ear.WaitFor(1));
    for (int i = 0; i < 10; ++i)
        m_talking->Post(6, 1, 8000, m_samples, 4);
    // Stop runs on its own thread because it has to wait for the held call to return, which needs
    // Hold(false) from this thread.
    std::thread stopper([&] { m_talking->Stop(); });
    // Gives Stop time to begin before the listener is released, so the drop happens while posts
    // still wait.
    std::this_thread::sleep_for(milliseconds(100));
    ear.Hold(false);
    stopper.join();
    EXPECT_FALSE(m_talking->IsRunning());
    EXPECT_LE(ear.HeardSoFar().size(), 2u);
    m_talking->RemoveListener(&ear);
}

// A listener held in its call (a host window's thread that has not answered
// yet) holds up its own removal only: removing another listener, from the
// very thread the held one waits for, returns at once.
TEST_F(TalkingUsersTest, ARemovalWaitsForThatListenersCallOnly)
{
    Ear held(7), other(8);
    m_talking->AddListener(&held);
    m_talking->AddListener(&other);
    ASSERT_TRUE(m_talking->Start());
    held.Hold(true);
    m_talking->Post(7, 1, 8000, m_samples, 4);
    ASSERT_TRUE(held.WaitFor(1));

    // Run asynchronously so the test can time the removal instead of blocking on it.
    std::future<void> removeOther = std::async(std::launch::async, [&] { m_talking->RemoveListener(&other); });
    EXPECT_EQ(std::future_status::ready, removeOther.wait_for(milliseconds(2000)));
    std::future<void> removeHeld = std::async(std::launch::async, [&] { m_talking->RemoveListener(&held); });
    // Removing the listener that is inside its call does not return until that call ends.
    EXPECT_EQ(std::future_status::timeout, removeHeld.wait_for(milliseconds(200)));
    held.Hold(false);
    EXPECT_EQ(std::future_status::ready, removeHeld.wait_for(milliseconds(5000)));
    removeOther.get();
    removeHeld.get();

    // Removed, neither is called again.
    ASSERT_TRUE(m_talking->IsRunning());
    m_talking->Post(7, 1, 8000, m_samples, 4);
    m_talking->Post(8, 1, 8000, m_samples, 4);
    // held still has only its first record, though the service is running and a post for its group
    // was made.
    EXPECT_FALSE(held.WaitFor(2, milliseconds(200)));
    EXPECT_TRUE(other.HeardSoFar().empty());
    EXPECT_EQ(0u, m_talking->GetListenerCount());
}
