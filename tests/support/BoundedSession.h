#ifndef VELMORAN_TESTS_SUPPORT_BOUNDEDSESSION_H
#define VELMORAN_TESTS_SUPPORT_BOUNDEDSESSION_H

// Runs a host's session on a thread of its own (which owns the session's
// windows) and waits for it a bounded time. A session that hangs, say a
// close that waits for the handler it was called from, cannot be ended from
// outside: the test then says so, `onHang` stops what the test started (a
// daemon, by its pid), and the process ends with a failure instead of
// hanging.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

namespace testsupport {

inline void RunBoundedSession(const char* what, std::chrono::milliseconds limit, const std::function<void()>& session,
                              const std::function<void()>& onHang)
{
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
    std::thread host([&] {
        session();
        std::lock_guard<std::mutex> guard(lock);
        done = true;
        ended.notify_all();
    });
    std::unique_lock<std::mutex> guard(lock);
    if (!ended.wait_for(guard, limit, [&] { return done; })) {
        std::fprintf(stderr, "FAILED: the session \"%s\" did not end within %lld ms; stopping.\n", what,
                     static_cast<long long>(limit.count()));
        std::fflush(stderr);
        onHang();
        std::_Exit(1);
    }
    guard.unlock();
    host.join();
}

} // namespace testsupport

#endif
