#ifndef VELMORAN_TESTS_SUPPORT_CRASHTRACE_H
#define VELMORAN_TESTS_SUPPORT_CRASHTRACE_H

// A test program or helper that dies of a signal prints its stack first, so a
// crash seen once in a CI log says where it was. The sanitizers print their
// own reports: under them the handlers stay theirs.

#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <initializer_list>

namespace crashtrace {

inline void PrintAndDie(int signal)
{
    static const char HEADER[] = "\n*** fatal signal; the stack of the thread that took it:\n";
    ssize_t written = ::write(2, HEADER, sizeof(HEADER) - 1);
    (void)written;
    void* frames[64];
    const int count = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, count, 2);
    // Dies of the same signal, so the parent sees what happened.
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

inline void Install()
{
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The first call loads what backtrace needs, outside a signal handler.
    void* frame[1];
    ::backtrace(frame, 1);
    for (int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) {
        struct sigaction action = {};
        action.sa_handler = &PrintAndDie;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESETHAND;
        ::sigaction(signal, &action, nullptr);
    }
#endif
}

} // namespace crashtrace

#endif
