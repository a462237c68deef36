#ifndef VELMORAN_TESTS_SUPPORT_LOCKHELDELSEWHERE_H
#define VELMORAN_TESTS_SUPPORT_LOCKHELDELSEWHERE_H

// An engine's lock held on a thread of its own, as the engine's thread holds
// it for each line of a burst, until released: what a host asks meanwhile
// must be answered all the same.

#include <ace/Guard_T.h>
#include <ace/Lock.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

namespace testsupport {

class LockHeldElsewhere
{
public:
    // Returns once the lock is held.
    explicit LockHeldElsewhere(ACE_Lock& lock)
    {
        std::promise<void> held;
        std::future<void> heldNow = held.get_future();
        m_thread = std::thread([this, &lock, &held] {
            ACE_Guard<ACE_Lock> guard(lock);
            held.set_value();
            m_release.get_future().wait();
        });
        heldNow.wait();
    }
    ~LockHeldElsewhere() { Release(); }
    LockHeldElsewhere(const LockHeldElsewhere&) = delete;
    LockHeldElsewhere& operator=(const LockHeldElsewhere&) = delete;

    void Release()
    {
        if (!m_thread.joinable())
            return;
        m_release.set_value();
        m_thread.join();
    }

private:
    std::promise<void> m_release;
    std::thread m_thread;
};

// What `queries` return, asked on a thread of their own while `lock` is held
// elsewhere; empty when they did not answer within 5 s (a query that waits
// for the lock then fails its test instead of hanging it).
template <typename Queries>
auto AnsweredWhileHeld(ACE_Lock& lock, Queries queries) -> std::optional<decltype(queries())>
{
    LockHeldElsewhere holder(lock);
    auto answers = std::async(std::launch::async, queries);
    const bool answered = answers.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    holder.Release();
    if (!answered)
    {
        answers.wait();
        return std::nullopt;
    }
    return answers.get();
}

} // namespace testsupport

#endif
