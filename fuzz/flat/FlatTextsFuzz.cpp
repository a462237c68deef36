// The flat interface fed arbitrary texts both ways. A harness that plays the
// server over loopback sends lines whose channel names, nicknames, file
// names and message texts are over-long, cut inside a UTF-8 sequence or no
// UTF-8 at all; the host calls the functions that take texts with over-long
// ones and with code units that are no character (lone surrogates, values
// past U+10FFFF, negative ones). Every record and text buffer the library
// fills lies before a guard that must stay untouched and holds a text
// terminated within its room; a channel's name agrees with its path, and a
// plain name the harness sent comes back whole or cut to the room.
//
// The script, step by step: a step byte whose low three bits choose:
//   0 LINE     the input up to and including its next LF, sent as it is
//   1 CHANNEL  addchannel of a channel under a known one, named by a text
//   2 USER     loggedin of user id = next byte % 32 + 2 with a nickname text,
//              then adduser into a known channel
//   3 FILE     addfile into a known channel, its name a text
//   4 MESSAGE  messagedeliver of a text, type = next byte % 3 + 1
//   5 JOIN     joined a known channel (the next byte chooses it)
//   6 CHECK    every line so far handled; every record and text read back
//   7 HOST     the host calls a text function (next byte) with a wide text
// A text (sent in a line): form = next byte % 4: n = next word % MAX_TEXT
// bytes of the input as they are; n plain letters; n copies of a two, three
// or four byte UTF-8 character (the next byte chooses); the input's bytes
// with a UTF-8 sequence cut at the end. A wide text: n = next word % MAX_TEXT
// units, each from two bytes: plain, a lone surrogate, past U+10FFFF, or
// negative; never 0 before its end.
// A step that needs the connection makes it again (a few times per input).

#include "fuzz/flat/FlatTextsFuzz.h"

#include "fuzz/FuzzScript.h"
#include "fuzz/FuzzSupport.h"

#include "flat/include/KivVoIPCE.h"
#include "platform/WinBase.h"
#include "platform/WinUser.h"

#include <ace/INET_Addr.h>
#include <ace/Log_Msg.h>
#include <ace/SOCK_Acceptor.h>
#include <ace/SOCK_Dgram.h>
#include <ace/SOCK_Stream.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace velmoran {
namespace fuzz {

const char* const FLAT_TEXTS_TARGET = "flat_texts";

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const size_t MAX_INPUT_SIZE = 0x8000;
const int MAX_STEPS = 200;
const int MAX_CONNECTIONS = 3;
// Past every room of a record or buffer (the longest is a channel name's).
const size_t MAX_TEXT = 1600;
const int GUARD_WORDS = 16;
const uint32_t GUARD = 0xA5A5A5A5u;
const int OWN_ID = 1;
// An error number no server sends: its event marks the lines before it handled.
const int MARKER_ERROR = 65432;
const milliseconds EVENT_WAIT(3000);
// Ids tried when reading records back: the engine gives channels and files
// small ids of its own.
const LONG MAX_ID = 48;

// What the host window heard.
struct Heard
{
    int connected = 0;
    int ended = 0;
    int markers = 0;
};

Heard g_heard;

LRESULT CALLBACK HostProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message)
    {
    case WM_KIVVOIP_CONNECTSUCCESS:
        ++g_heard.connected;
        return 1;
    case WM_KIVVOIP_CONNECTFAILED:
    case WM_KIVVOIP_CONNECTIONLOST:
    case WM_KIVVOIP_KICKED:
        ++g_heard.ended;
        return 1;
    case WM_KIVVOIP_COMMANDERROR:
        if (static_cast<int>(wParam) == MARKER_ERROR)
            ++g_heard.markers;
        return 1;
    default:
        return message >= WM_USER ? 1 : DefWindowProcW(hWnd, message, wParam, lParam);
    }
}

// What lives for the whole process: the host window (on the fuzzing thread)
// and the server's sockets.
struct Process
{
    Process()
    {
        FuzzSetUp();
        WNDCLASSW wc{};
        wc.lpfnWndProc = &HostProc;
        wc.lpszClassName = L"FlatFuzzHost";
        RegisterClassW(&wc);
        window = CreateWindowExW(0, L"FlatFuzzHost", L"host", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr,
                                 nullptr, nullptr);
        ACE_INET_Addr local(static_cast<u_short>(0), static_cast<ACE_UINT32>(INADDR_LOOPBACK));
        ok = window != nullptr && acceptor.open(local, 1) == 0 && acceptor.get_local_addr(tcpAddr) == 0 &&
             udp.open(local) == 0 && udp.get_local_addr(udpAddr) == 0 && scratch.IsUsable();
        if (scratch.IsUsable())
            scratchWide.assign(scratch.Path().begin(), scratch.Path().end());
    }

    HWND window = nullptr;
    ACE_SOCK_Acceptor acceptor;
    ACE_SOCK_Dgram udp;
    ACE_INET_Addr tcpAddr;
    ACE_INET_Addr udpAddr;
    ScratchDir scratch;
    std::wstring scratchWide;
    bool ok = false;
};

Process& TheProcess()
{
    static Process process;
    return process;
}

bool IsReadable(ACE_HANDLE handle, int waitMsec)
{
    pollfd p{};
    p.fd = handle;
    p.events = POLLIN;
    return ::poll(&p, 1, waitMsec) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

u_short FreeUdpPort()
{
    ACE_SOCK_Dgram probe;
    ACE_INET_Addr local(static_cast<u_short>(0), static_cast<ACE_UINT32>(INADDR_LOOPBACK));
    u_short port = 0;
    if (probe.open(local) == 0 && probe.get_local_addr(local) == 0)
        port = local.get_port_number();
    probe.close();
    return port;
}

// Keeps every thread's log quiet: the engine's threads are the library's.
class QuietProcessLog
{
public:
    QuietProcessLog() : m_oldMask(ACE_LOG_MSG->priority_mask(ACE_Log_Msg::PROCESS))
    {
        if (!FuzzVerbose())
            ACE_LOG_MSG->priority_mask(0, ACE_Log_Msg::PROCESS);
    }
    ~QuietProcessLog() { ACE_LOG_MSG->priority_mask(m_oldMask, ACE_Log_Msg::PROCESS); }
    QuietProcessLog(const QuietProcessLog&) = delete;
    QuietProcessLog& operator=(const QuietProcessLog&) = delete;

private:
    u_long m_oldMask;
};

std::string EscapeLineText(const std::string& text)
{
    std::string out;
    for (char c : text)
    {
        if (c == '\\' || c == '"')
            out += '\\';
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// A text for a line, and whether it is plain letters (so its way back is known).
std::string LineText(Script& script, bool& plain)
{
    static const char* const WIDE_CHARACTERS[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
    const int form = script.Byte() % 4;
    const size_t n = static_cast<size_t>(script.Word()) % MAX_TEXT;
    plain = form == 1;
    switch (form)
    {
    case 0:
        return script.Take(n);
    case 1:
    {
        std::string text(n, 'a');
        for (size_t i = 0; i < n; ++i)
            text[i] = static_cast<char>('a' + i % 26);
        return text;
    }
    case 2:
    {
        const char* character = WIDE_CHARACTERS[script.Byte() % 3];
        std::string text;
        for (size_t i = 0; i < n; ++i)
            text += character;
        return text;
    }
    default:
        return script.Take(n) + "\xF0\x9F\x98";
    }
}

// A wide text of n units and its terminator, in a block of exactly that
// size: reading past the terminator shows under the sanitizers.
std::unique_ptr<WCHAR[]> WideText(Script& script)
{
    const size_t n = static_cast<size_t>(script.Word()) % MAX_TEXT;
    std::unique_ptr<WCHAR[]> text(new WCHAR[n + 1]);
    for (size_t i = 0; i < n; ++i)
    {
        const int form = script.Byte() % 4;
        const uint32_t low = static_cast<uint32_t>(script.Byte());
        uint32_t unit = 0;
        switch (form)
        {
        case 0:
            unit = 0x20 + low % 0x5F;
            break;
        case 1:
            unit = 0xD800 + (low << 3);
            break;
        case 2:
            unit = 0x110000 + (low << 12);
            break;
        default:
            unit = 0xFFFFFF00u | low;
            break;
        }
        text[i] = static_cast<WCHAR>(unit == 0 ? 1 : unit);
    }
    text[n] = L'\0';
    return text;
}

// A record or text buffer with a guard behind it.
template <typename T>
struct Guarded
{
    Guarded() { std::memset(static_cast<void*>(this), 0xA5, sizeof *this); }
    bool GuardIntact() const
    {
        for (uint32_t word : guard)
        {
            if (word != GUARD)
                return false;
        }
        return true;
    }
    T value;
    uint32_t guard[GUARD_WORDS];
};

using TextBuffer = WCHAR[KIV_STRLEN];

bool TerminatedWithin(const WCHAR* text, size_t room)
{
    return std::wmemchr(text, L'\0', room) != nullptr;
}

// A plain text as the library gives it back into `room` units.
std::wstring Cut(const std::string& text, size_t room)
{
    const std::string kept = text.substr(0, room - 1);
    return std::wstring(kept.begin(), kept.end());
}

class FlatHarness
{
public:
    FlatHarness() : m_process(TheProcess())
    {
        g_heard = Heard();
        if (!m_process.ok)
            return;
        m_process.scratch.Empty();
        if (!KIV_InitVoIP(m_process.window, FALSE, &m_instance))
            return;
        // No sound: device ids -1, 16 kHz.
        m_usable = KIV_LaunchSoundSystem(m_instance, 0, -1, -1, 16000, 5, FALSE) != FALSE;
    }

    ~FlatHarness()
    {
        if (m_instance != 0)
        {
            KIV_Disconnect(m_instance);
            FUZZ_CHECK(KIV_CloseVoIP(m_instance));
            // A closed handle does nothing.
            FUZZ_CHECK(!KIV_IsConnected(m_instance) && KIV_GetMyChannelID(m_instance) == -1);
        }
        m_server.close();
        Drain();
    }

    bool IsUsable() const { return m_usable; }

    void Step(Script& script)
    {
        const int step = script.Byte() & 7;
        if (step == 6)
        {
            Check();
            return;
        }
        if (!EnsureConnected())
            return;
        switch (step)
        {
        case 0:
            m_sentRaw = true;
            m_sentNul = true;
            Send(script.TakeLine());
            break;
        case 1:
        {
            bool plain = false;
            const std::string parent = KnownPath(script.Byte());
            const std::string name = LineText(script, plain);
            const std::string path = parent + name + "/";
            m_sentNul = m_sentNul || name.find('\0') != std::string::npos;
            m_paths.push_back(path);
            Send("addchannel channel=\"" + EscapeLineText(path) + "\" topic=\"t\"\r\n");
            break;
        }
        case 2:
        {
            bool plain = false;
            const int userid = script.Byte() % 32 + 2;
            const std::string channel = KnownPath(script.Byte());
            const std::string nickname = LineText(script, plain);
            if (plain)
                m_nicknames[userid] = nickname;
            else
                m_nicknames.erase(userid);
            const std::string escaped = EscapeLineText(nickname);
            Send("loggedin userid=" + std::to_string(userid) + " nickname=\"" + escaped +
                 "\" address=\"127.0.0.1\" soundport=0 bandmode=1 framesize=320 encodedframesize=20 fpp=1"
                 " statusmode=0 statusmessage=\"\"\r\n");
            Send("adduser userid=" + std::to_string(userid) + " nickname=\"" + escaped + "\" channel=\"" +
                 EscapeLineText(channel) +
                 "\" address=\"127.0.0.1\" soundport=0 bandmode=1 framesize=320 encodedframesize=20 fpp=1"
                 " statusmode=0 statusmessage=\"\"\r\n");
            break;
        }
        case 3:
        {
            bool plain = false;
            const std::string channel = KnownPath(script.Byte());
            const std::string name = LineText(script, plain);
            m_allFilesPlain = m_allFilesPlain && plain;
            if (plain)
                m_fileNames.insert(Cut(name, KIV_FILEINFO_NAME_LEN));
            Send("addfile channel=\"" + EscapeLineText(channel) + "\" filename=\"" + EscapeLineText(name) +
                 "\" filesize=10\r\n");
            break;
        }
        case 4:
        {
            bool plain = false;
            const int type = script.Byte() % 3 + 1;
            const std::string channel = KnownPath(script.Byte());
            Send("messagedeliver type=" + std::to_string(type) + " userid=" + std::to_string(OWN_ID) +
                 " from=2 channel=\"" + EscapeLineText(channel) + "\" content=\"" +
                 EscapeLineText(LineText(script, plain)) + "\"\r\n");
            break;
        }
        case 5:
            Send("joined channel=\"" + EscapeLineText(KnownPath(script.Byte())) + "\"\r\n");
            break;
        default:
            HostCall(script);
            break;
        }
    }

    // The lines so far handled, then every record and text read back.
    void Check()
    {
        if (!Sync())
            return;
        const bool exact = !m_sentRaw;
        for (LONG id = 1; id <= MAX_ID; ++id)
        {
            Guarded<KIV_Channel> channel;
            const BOOL found = KIV_GetChannel(m_instance, id, &channel.value);
            FUZZ_CHECK(channel.GuardIntact());
            FUZZ_CHECK(TerminatedWithin(channel.value.szName, KIV_CHANNEL_NAME_LEN));
            Guarded<TextBuffer> path;
            const BOOL hasPath = KIV_GetChannelPath(m_instance, id, path.value);
            FUZZ_CHECK(path.GuardIntact());
            FUZZ_CHECK(TerminatedWithin(path.value, KIV_STRLEN));
            if (!found)
                continue;
            FUZZ_CHECK(channel.value.nChannelID == id);
            // A path that was not cut ends with the channel's name. (A name
            // the server sent with a NUL in it reads cut at the NUL, in the
            // path as in the record: the path of that channel, or of any
            // below it, then ends wherever the NUL was.)
            const std::wstring fullPath = path.value;
            if (hasPath && !m_sentNul && fullPath.size() < KIV_STRLEN - 1 && !fullPath.empty() &&
                fullPath.back() == L'/')
            {
                const size_t slash = fullPath.find_last_of(L'/', fullPath.size() - 2);
                const std::wstring last =
                    fullPath.size() == 1 ? std::wstring() : fullPath.substr(slash + 1, fullPath.size() - slash - 2);
                FUZZ_CHECK(last == channel.value.szName);
            }
            CheckFiles(id, exact);
        }
        for (LONG id = 0; id <= 34; ++id)
        {
            Guarded<KIV_User> user;
            const BOOL found = KIV_GetUser(m_instance, id, &user.value);
            FUZZ_CHECK(user.GuardIntact());
            FUZZ_CHECK(TerminatedWithin(user.value.szNickName, KIV_USER_NICKNAME_LEN));
            auto known = m_nicknames.find(id);
            if (found && exact && known != m_nicknames.end())
                FUZZ_CHECK(Cut(known->second, KIV_USER_NICKNAME_LEN) == user.value.szNickName);
        }
    }

private:
    // A path the harness sent, or the root.
    std::string KnownPath(int choice) const
    {
        return m_paths.empty() ? "/" : m_paths[static_cast<size_t>(choice) % m_paths.size()];
    }

    void CheckFiles(LONG channelid, bool exact)
    {
        LONG count = -1;
        if (!KIV_GetChannelFilesCount(m_instance, channelid, &count))
            return;
        FUZZ_CHECK(count >= 0);
        for (LONG index = 0; index < count && index < MAX_ID; ++index)
        {
            LONG fileid = 0;
            if (!KIV_GetChannelFileID(m_instance, channelid, index, &fileid))
                continue;
            Guarded<KIV_FileInfo> file;
            const BOOL found = KIV_GetChannelFileInfo(m_instance, fileid, &file.value);
            FUZZ_CHECK(file.GuardIntact());
            FUZZ_CHECK(TerminatedWithin(file.value.szFileName, KIV_FILEINFO_NAME_LEN));
            if (found && exact && m_allFilesPlain)
                FUZZ_CHECK(m_fileNames.count(file.value.szFileName) == 1);
        }
    }

    void HostCall(Script& script)
    {
        const int which = script.Byte() % 6;
        std::unique_ptr<WCHAR[]> text = WideText(script);
        switch (which)
        {
        case 0:
            KIV_DoLogin(m_instance, text.get(), L"pw");
            break;
        case 1:
            KIV_DoJoinChannel(m_instance, text.get(), L"", text.get(), L"");
            break;
        case 2:
            KIV_DoJoinChannel(m_instance, L"/x/", text.get(), L"", text.get());
            break;
        case 3:
        case 4:
        {
            // Local files only ever in the scratch directory.
            std::wstring path = m_process.scratchWide + L"/" + text.get();
            for (size_t i = m_process.scratchWide.size() + 1; i < path.size(); ++i)
            {
                if (path[i] == L'/')
                    path[i] = L'_';
            }
            if (which == 3)
                KIV_DoRecvFile(m_instance, script.Byte() % MAX_ID, path.c_str());
            else
                KIV_DoSendFile(m_instance, path.c_str());
            break;
        }
        default:
        {
            Guarded<TextBuffer> message;
            FUZZ_CHECK(KIV_GetErrorMessage(static_cast<LONG>(script.Word()) - 0x100, message.value));
            FUZZ_CHECK(message.GuardIntact());
            FUZZ_CHECK(TerminatedWithin(message.value, KIV_STRLEN));
            break;
        }
        }
        Drain();
    }

    bool EnsureConnected()
    {
        if (KIV_IsConnected(m_instance))
            return true;
        if (m_connections >= MAX_CONNECTIONS)
            return false;
        ++m_connections;
        KIV_Disconnect(m_instance);
        m_server.close();
        m_paths.clear();
        m_nicknames.clear();
        m_fileNames.clear();
        const int connected = g_heard.connected;
        const int ended = g_heard.ended;
        // The engine's UDP port chosen here, so the server's acknowledgement
        // need not wait for the engine's first hello (half a second).
        const u_short localUdp = FreeUdpPort();
        if (!KIV_Connect(m_instance, L"127.0.0.1", m_process.tcpAddr.get_port_number(),
                         m_process.udpAddr.get_port_number(), 0, localUdp) &&
            !KIV_Connect(m_instance, L"127.0.0.1", m_process.tcpAddr.get_port_number(),
                         m_process.udpAddr.get_port_number(), 0, 0))
            return false;
        if (!IsReadable(m_process.acceptor.get_handle(), 2000) || m_process.acceptor.accept(m_server) != 0)
            return false;
        m_server.enable(ACE_NONBLOCK);
        Send("welcome userid=" + std::to_string(OWN_ID) + " servername=\"fuzz\" protocol=\"3.9\"\r\n");
        // The acknowledgement counts once the welcome is handled: it goes
        // again until the engine is connected, to the port chosen or to
        // where a hello came from.
        ACE_INET_Addr engine(localUdp, static_cast<ACE_UINT32>(INADDR_LOOPBACK));
        // Kind 2, packet protocol 7, 6 bytes, from the server (user 0).
        const char ack[6] = {2, 7, 6, 0, 0, 0};
        const bool done = PumpUntil([&] {
            char hello[64];
            ACE_INET_Addr from;
            if (m_process.udp.recv(hello, sizeof hello, from, MSG_DONTWAIT) >= 6 && hello[0] == 1)
                engine = from;
            m_process.udp.send(ack, sizeof ack, engine);
            return g_heard.connected > connected || g_heard.ended > ended;
        });
        if (!done)
            return false;
        if (!KIV_IsConnected(m_instance))
            return false;
        Send("addchannel channel=\"/\" topic=\"root\"\r\n");
        m_paths.push_back("/");
        m_sentRaw = false;
        m_sentNul = false;
        m_allFilesPlain = true;
        return true;
    }

    void Send(const std::string& bytes)
    {
        size_t sent = 0;
        const Clock::time_point end = Clock::now() + EVENT_WAIT;
        while (sent < bytes.size() && m_server.get_handle() != ACE_INVALID_HANDLE && Clock::now() < end)
        {
            const ssize_t n = ::send(m_server.get_handle(), bytes.data() + sent, bytes.size() - sent,
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                sent += static_cast<size_t>(n);
            else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                break;
            else
                Pump();
        }
        Drain();
    }

    // The marker after the lines sent: false when the connection is gone.
    bool Sync()
    {
        if (m_server.get_handle() == ACE_INVALID_HANDLE || !KIV_IsConnected(m_instance))
            return false;
        const int markers = g_heard.markers;
        const int ended = g_heard.ended;
        // After a line break: a raw line may have left one unfinished.
        Send("\r\nerror number=" + std::to_string(MARKER_ERROR) + " message=\"sync\"\r\n");
        return PumpUntil([&] { return g_heard.markers > markers || g_heard.ended > ended; }) &&
               g_heard.markers > markers;
    }

    // What the engine wrote, read and dropped.
    void Drain()
    {
        char buffer[0x4000];
        if (m_server.get_handle() != ACE_INVALID_HANDLE)
        {
            while (::recv(m_server.get_handle(), buffer, sizeof buffer, MSG_DONTWAIT) > 0)
            {
            }
        }
        while (::recv(m_process.udp.get_handle(), buffer, sizeof buffer, MSG_DONTWAIT) > 0)
        {
        }
    }

    // The host's messages served (the engine's events are sent to its window).
    void Pump()
    {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&msg);
    }

    template <typename Done>
    bool PumpUntil(Done done)
    {
        const Clock::time_point end = Clock::now() + EVENT_WAIT;
        for (;;)
        {
            Pump();
            Drain();
            if (done())
                return true;
            if (Clock::now() >= end)
                return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

    Process& m_process;
    LONG m_instance = 0;
    bool m_usable = false;
    ACE_SOCK_Stream m_server;
    int m_connections = 0;
    std::vector<std::string> m_paths;
    std::map<int, std::string> m_nicknames;
    std::set<std::wstring> m_fileNames;
    bool m_allFilesPlain = true;
    bool m_sentRaw = false;
    // A channel name with a NUL in it went out (or raw lines, which may hold one).
    bool m_sentNul = false;
};

} // namespace

int FuzzFlatTexts(const uint8_t* data, size_t size)
{
    QuietProcessLog quiet;
    if (size > MAX_INPUT_SIZE)
        size = MAX_INPUT_SIZE;
    FlatHarness harness;
    if (!harness.IsUsable())
        return 0;
    Script script(data, size);
    for (int steps = 0; steps < MAX_STEPS && !script.AtEnd(); ++steps)
        harness.Step(script);
    harness.Check();
    return 0;
}

} // namespace fuzz
} // namespace velmoran
