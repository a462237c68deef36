#ifndef VELMORAN_TESTS_SUPPORT_FIFO_H
#define VELMORAN_TESTS_SUPPORT_FIFO_H

// A named pipe where a program expects a file, and a way to tell whether a
// call waited on it without the test waiting for ever.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace testsupport {

inline bool MakeFifo(const std::string& path)
{
    return ::mkfifo(path.c_str(), 0600) == 0;
}

// A reader blocked in opening `fifo` goes on once a writer opens it.
inline void ReleaseFifoReaders(const std::string& fifo)
{
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd != -1)
        ::close(fd);
}

// Runs `call` on a thread of its own; true when it had not returned after
// `limit`. A call still waiting then is released by a writer on `fifo`.
inline bool WaitsOnFifo(const std::string& fifo, const std::function<void()>& call,
                        std::chrono::milliseconds limit = std::chrono::milliseconds(2000))
{
    std::atomic<bool> done{false};
    std::thread caller([&] {
        call();
        done = true;
    });
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const bool waited = !done;
    for (int attempt = 0; attempt < 200 && !done; ++attempt)
    {
        ReleaseFifoReaders(fifo);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    caller.join();
    return waited;
}

} // namespace testsupport

#endif
