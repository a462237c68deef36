// What the flat interface's tests share: a host window on the test thread
// that records every message it gets (and on which thread), a bounded pump
// through GetMessageW, and the daemon on free loopback ports.
#pragma once

#include "daemon/DaemonTestSupport.h"

#include "handheld/kivvoipce/KivVoIPCE.h"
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
class DaemonRun
{
public:
    bool Start()
    {
        ::mkdir(daemon.WorkFile("files").c_str(), 0700);
        std::ofstream(daemon.WorkFile("KivVoIP.xml"))
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><kivvoip version=\"3.5\"><hosting><files-root>"
            << daemon.WorkFile("files")
            << "</files-root><auto-save>false</auto-save><channel-diskquota>10000000</channel-diskquota>"
               "<root-diskquota>10000000</root-diskquota><max-diskusage>100000000</max-diskusage>"
               "</hosting></kivvoip>";
        for (int attempt = 0; attempt < 5; ++attempt) {
            tcpPort = daemontest::FreePort(SOCK_STREAM);
            udpPort = daemontest::FreePort(SOCK_DGRAM);
            if (!daemon.Start({"-nd", "-ip", "127.0.0.1", "-tcpport", std::to_string(tcpPort), "-udpport",
                               std::to_string(udpPort)}))
                return false;
            if (daemon.WaitForStderr("Started KivVoIP server."))
                return true;
            if (daemon.Stderr().find("Unable to launch server") == std::string::npos)
                return false;
            daemon.Wait();
        }
        return false;
    }

    ~DaemonRun()
    {
        daemon.Signal(SIGTERM);
        daemon.Wait();
    }

    TempDir dir;
    daemontest::Daemon daemon{dir};
    uint16_t tcpPort = 0;
    uint16_t udpPort = 0;
};

} // namespace flattest
