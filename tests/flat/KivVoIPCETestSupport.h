// What the flat interface's tests share: a host window on the test thread
// that records every message it gets (and on which thread), a bounded pump
// through GetMessageW, and the daemon on free loopback ports.
#pragma once

#include "daemon/DaemonTestSupport.h"

#include "flat/include/KivVoIPCE.h"
#include "platform/WinBase.h"
#include "platform/WinUser.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace flattest {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const milliseconds WAIT_LIMIT(10000);

struct Received
{
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD thread;
};

// A top-level window of the test thread; its procedure keeps what it gets.
class HostWindow
{
public:
    HostWindow()
    {
        static const ATOM atom = [] {
            WNDCLASSW wc{};
            wc.lpfnWndProc = &HostWindow::WindowProc;
            wc.lpszClassName = L"FlatTestHost";
            return RegisterClassW(&wc);
        }();
        (void)atom;
        m_hWnd = CreateWindowExW(0, L"FlatTestHost", L"host", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr,
                                 nullptr, nullptr);
        SetWindowLongPtrW(m_hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    }
    ~HostWindow()
    {
        if (IsWindow(m_hWnd))
            DestroyWindow(m_hWnd);
    }
    HostWindow(const HostWindow&) = delete;
    HostWindow& operator=(const HostWindow&) = delete;

    HWND Handle() const { return m_hWnd; }
    std::vector<Received>& Messages() { return m_received; }

    // How many of that message came so far.
    size_t Count(UINT message) const
    {
        size_t n = 0;
        for (const Received& r : m_received)
            n += r.message == message ? 1 : 0;
        return n;
    }

    const Received* Last(UINT message) const
    {
        for (auto ite = m_received.rbegin(); ite != m_received.rend(); ++ite)
            if (ite->message == message)
                return &*ite;
        return nullptr;
    }

    // Called inside the window's procedure for each engine message, after it is kept.
    std::function<void(const Received&)> onMessage;

private:
    static LRESULT CALLBACK WindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
    {
        HostWindow* self = reinterpret_cast<HostWindow*>(GetWindowLongPtrW(hWnd, GWLP_USERDATA));
        if (self != nullptr && uMsg >= WM_USER) {
            Received r{uMsg, wParam, lParam, GetCurrentThreadId()};
            self->m_received.push_back(r);
            if (self->onMessage)
                self->onMessage(r);
            return 1;
        }
        return DefWindowProcW(hWnd, uMsg, wParam, lParam);
    }

    HWND m_hWnd = nullptr;
    std::vector<Received> m_received;
};

// Takes and dispatches the test thread's messages with GetMessageW until
// `done` holds or the limit passes; a ticker posts empty messages so the
// wait never outlasts the limit.
inline bool PumpUntil(const std::function<bool()>& done, milliseconds limit = WAIT_LIMIT)
{
    const DWORD self = GetCurrentThreadId();
    std::atomic<bool> stop(false);
    std::thread ticker([&] {
        while (!stop.load()) {
            PostThreadMessageW(self, WM_NULL, 0, 0);
            std::this_thread::sleep_for(milliseconds(20));
        }
    });
    const Clock::time_point end = Clock::now() + limit;
    bool ok = done();
    while (!ok && Clock::now() < end) {
        MSG msg;
        if (GetMessageW(&msg, nullptr, 0, 0) <= 0)
            break;
        DispatchMessageW(&msg);
        ok = done();
    }
    stop.store(true);
    ticker.join();
    return ok;
}

// The daemon in a temporary directory on free ports, stopped by its pid.
class DaemonRun : public testsupport::LoopbackDaemon
{
public:
    bool Start()
    {
        return LoopbackDaemon::Start("<auto-save>false</auto-save><channel-diskquota>10000000</channel-diskquota>"
                                     "<root-diskquota>10000000</root-diskquota>"
                                     "<max-diskusage>100000000</max-diskusage>");
    }
};

} // namespace flattest
