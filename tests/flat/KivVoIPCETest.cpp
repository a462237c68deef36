// The flat functions as a host program uses them: handles checked by every
// function, texts cut to their buffers, records filled, and the engine's
// events reaching the host window on its own thread, against the real
// daemon (and a scripted server for texts the daemon never sends).

#include "KivVoIPCETestSupport.h"
#include "client/ClientTestSupport.h"
#include "support/LockHeldElsewhere.h"

#include "client/ClientNode.h"
#include "core/CmdError.h"
#include "flat/FlatInstance.h"

#include <ace/Guard_T.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <random>

using namespace flattest;

namespace {

// Passed wherever a call takes a sound system. With it the engine lists no input or output
// devices, as ArgumentsOutOfRangeChangeNothing checks, so no test here depends on the machine's
// hardware.
const LONG SOUNDSYSTEM_NONE = 0;

// These tests use no sound device: ALSA reads a configuration of ours with
// one silent device, and no JACK server is started, so the machine's own
// devices and plugins stay out of the run.
class QuietSoundEnvironment : public ::testing::Environment
{
public:
    // googletest runs a global environment's SetUp once, before the first test. The variables set
    // here therefore reach ALSA and JACK before any engine of the run has opened them.
    void SetUp() override
    {
        // Without a temporary directory the environment is left as it is, and the tests run
        // against the machine's own sound configuration.
        if (!m_home.Valid())
            return;
        // The default PCM is ALSA's null device, so whatever is played is dropped and a capture
        // gives silence. The temporary stream is flushed and closed at the end of this statement,
        // so the file is complete before the variables below point at it.
        std::ofstream(m_home.Path(".asoundrc")) << "pcm.!default { type null }\nctl.!default { type hw card 0 }\n";
        // HOME is the temporary directory, so a lookup of ~/.asoundrc finds the file just written.
        // The last argument 1 replaces any value the process already had.
        setenv("HOME", m_home.Path("").c_str(), 1);
        // ALSA's configuration path names the same file, so the system-wide configuration and its
        // plugins are not loaded in its place.
        setenv("ALSA_CONFIG_PATH", m_home.Path(".asoundrc").c_str(), 1);
        // A JACK client that finds no server running then fails at once instead of starting a
        // server of its own.
        setenv("JACK_NO_START_SERVER", "1", 1);
    }

private:
    // The directory lives as long as the environment object. googletest owns that object until the
    // program ends, so .asoundrc stays in place for every test.
    TempDir m_home;
};

// Registering during static initialization puts the environment in place before RUN_ALL_TESTS
// runs, and googletest takes ownership of the object. The pointer is kept only so that the call
// has a place to run.
const ::testing::Environment* const g_quietSound = ::testing::AddGlobalTestEnvironment(new QuietSoundEnvironment);

// Used after Scribble: true only when every byte of the record, padding included, is zero. That
// proves a call cleared the whole record rather than leaving it partly untouched.
template <class Record>
bool IsZero(const Record& record)
{
    // Reading an object's bytes through unsigned char is allowed by C++'s aliasing rules, whatever
    // the record's type.
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&record);
    for (size_t i = 0; i < sizeof(Record); ++i)
        if (bytes[i] != 0)
            return false;
    return true;
}

// Fills every byte with one nonzero value before a call, so that any field the call did not write
// stays nonzero and IsZero fails.
template <class Record>
void Scribble(Record& record)
{
    std::memset(&record, 0x5A, sizeof(Record));
}

// Returns the whole file as bytes. A file that cannot be opened gives an empty string, because the
// stream fails and both iterators are end iterators.
std::string ReadFile(const std::string& path)
{
    // Binary mode, so that the content compares byte for byte with the uploaded data.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The names in a directory, sorted.
std::vector<std::string> FileNames(const std::string& directory)
{
    // Stays empty when the directory cannot be opened.
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(directory.c_str()))
    {
        while (const dirent* entry = ::readdir(dir))
        {
            // The "." and ".." entries are skipped, so an otherwise empty directory gives an empty
            // list.
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                names.push_back(entry->d_name);
        }
        ::closedir(dir);
    }
    // readdir returns entries in no fixed order. Sorting lets a test compare the result with an
    // expected vector.
    std::sort(names.begin(), names.end());
    return names;
}

// One engine for one host window, closed at the end.
struct Engine
{
    // The members are built in declaration order, so window exists before its handle is passed
    // here. A failed init leaves handle at 0, the value the destructor tests for.
    Engine() { EXPECT_TRUE(KIV_InitVoIP(window.Handle(), FALSE, &handle)); }
    ~Engine()
    {
        // The destructor body runs before the members are destroyed, so the engine is closed while
        // its host window still exists.
        if (handle != 0)
            KIV_CloseVoIP(handle);
    }

    // Sound system 0, connect, and wait for the connection.
    bool ConnectTo(uint16_t tcpPort, uint16_t udpPort)
    {
        // The steps are chained with &&, so a failed launch or connect stops the chain before the
        // wait. The wait pumps this thread until the connect-success message has arrived at least
        // once.
        return KIV_LaunchSoundSystem(handle, SOUNDSYSTEM_NONE, -1, -1, 16000, 5, FALSE) &&
               KIV_Connect(handle, L"127.0.0.1", tcpPort, udpPort, 0, 0) && WaitFor(WM_KIVVOIP_CONNECTSUCCESS);
    }

    // Sound system 0, connect to a scripted server, welcome as user 5 and
    // acknowledge the hello.
    bool ConnectTo(clienttest::FakeServer& server)
    {
        using clienttest::ShortPacket;
        // The steps follow the order a scripted handshake needs: sound system, TCP connect, the
        // server's accept, then the welcome for user 5. A failure at any step returns false before
        // the UDP part starts.
        if (!KIV_LaunchSoundSystem(handle, SOUNDSYSTEM_NONE, -1, -1, 16000, 5, FALSE) ||
            !KIV_Connect(handle, L"127.0.0.1", server.TcpPort(), server.UdpPort(), 0, 0) || !server.Accept() ||
            !server.SendWelcome(5))
            return false;
        // Filled by Receive with the source port of the engine's first UDP packet. The reply must
        // go to that port.
        uint16_t nodePort = 0;
        // The engine's first datagram must be exactly ShortPacket(1, 5) within three seconds.
        // Anything else, or nothing, fails the connection.
        if (server.udp.Receive(milliseconds(3000), &nodePort) != ShortPacket(1, 5))
            return false;
        // The answer to that datagram. The connect-success event is only awaited after it has been
        // sent.
        server.udp.SendTo(ShortPacket(2, 0), nodePort);
        return WaitFor(WM_KIVVOIP_CONNECTSUCCESS);
    }

    // Counts every message of this kind the window has received since it was made. A second wait
    // for the same message therefore needs count 2, as the file download below does after the
    // upload.
    bool WaitFor(UINT message, size_t count = 1)
    {
        // PumpUntil dispatches this thread's messages while it waits, and the engine's events
        // reach the window through them.
        return PumpUntil([&] { return window.Count(message) >= count; });
    }

    // The parameter of the most recent such message as a LONG, with wParam by default and lParam
    // when wParam is false. It is -1 when none has come, which cannot be told apart from a real
    // parameter of -1.
    LONG ArgOf(UINT message, bool wParam = true) const
    {
        const Received* r = window.Last(message);
        return r == nullptr ? -1 : static_cast<LONG>(wParam ? r->wParam : r->lParam);
    }

    // Declared before handle, so the window is built before the constructor uses it and destroyed
    // after the destructor's close.
    HostWindow window;
    LONG handle = 0;
};

} // namespace

// A null out-pointer is refused. Each handle given is nonzero, a closed handle cannot be closed
// twice, and the next engine gets a different handle.
TEST(KivVoIPCEHandleTest, HandlesAreNeverZeroNorGivenTwice)
{
    HostWindow window;
    EXPECT_FALSE(KIV_InitVoIP(window.Handle(), FALSE, nullptr));

    LONG first = 0;
    ASSERT_TRUE(KIV_InitVoIP(window.Handle(), FALSE, &first));
    EXPECT_NE(0, first);
    EXPECT_TRUE(KIV_CloseVoIP(first));
    EXPECT_FALSE(KIV_CloseVoIP(first));

    LONG second = 0;
    ASSERT_TRUE(KIV_InitVoIP(window.Handle(), FALSE, &second));
    EXPECT_NE(0, second);
    EXPECT_NE(first, second);
    EXPECT_TRUE(KIV_CloseVoIP(second));
}

// Init writes 0 to the out-parameter even when it fails. The 7 set before each call shows that the
// value was overwritten.
TEST(KivVoIPCEHandleTest, AnEngineNeedsAWindowForItsEvents)
{
    LONG handle = 7;
    EXPECT_FALSE(KIV_InitVoIP(nullptr, FALSE, &handle));
    EXPECT_EQ(0, handle);

    // The handle of a window already destroyed: a value that named a window and no longer does.
    HWND gone = nullptr;
    {
        HostWindow window;
        gone = window.Handle();
    }
    handle = 7;
    EXPECT_FALSE(KIV_InitVoIP(gone, FALSE, &handle));
    EXPECT_EQ(0, handle);
}

// The child process ends with std::exit, which runs static destructors but not the destructors of
// local objects. So the engine is closed by the library's statics while this window and this
// thread's queue are never torn down in order.
TEST(KivVoIPCEHandleTest, AHostThatEndsWithoutClosingItsEngineExitsCleanly)
{
    // The engine left open is closed with the library's statics, after the
    // host thread's own message queue has gone: that close read the freed
    // queue (a sanitizer report and an abort, else a chance crash).
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    // The "threadsafe" death-test style re-runs the test binary for the child instead of forking
    // this process, which earlier tests have left with engine threads. A failed init exits with 3,
    // so it cannot pass as a clean exit 0. The empty pattern accepts any standard error.
    EXPECT_EXIT(
        {
            HostWindow window;
            LONG h = 0;
            if (!KIV_InitVoIP(window.Handle(), FALSE, &h))
                std::_Exit(3);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Every handle tried names no engine: 0, one that was closed, -1 and the largest LONG. Each call
// must refuse it with FALSE, 0 or -1, and no event may reach the window.
TEST(KivVoIPCEHandleTest, EveryFunctionRefusesAHandleThatNamesNoEngine)
{
    HostWindow window;
    LONG closed = 0;
    ASSERT_TRUE(KIV_InitVoIP(window.Handle(), FALSE, &closed));
    ASSERT_TRUE(KIV_CloseVoIP(closed));

    // A closed handle is checked alongside the handles that were never given, so a freed slot must
    // not be taken as live.
    for (LONG h : {LONG(0), closed, LONG(-1), LONG(0x7fffffff)}) {
        SCOPED_TRACE(h);
        EXPECT_FALSE(KIV_CloseVoIP(h));
        EXPECT_FALSE(KIV_Connect(h, L"127.0.0.1", 1, 1, 0, 0));
        EXPECT_FALSE(KIV_Disconnect(h));
        EXPECT_FALSE(KIV_IsConnected(h));
        EXPECT_FALSE(KIV_IsConnecting(h));
        EXPECT_FALSE(KIV_IsAuthorized(h));
        EXPECT_FALSE(KIV_DoLogin(h, L"n", L""));
        EXPECT_FALSE(KIV_DoLogout(h));
        EXPECT_EQ(-1, KIV_GetMyChannelID(h));
        // Only "less than 1" is checked: any value below a real channel id counts as a refusal
        // here.
        EXPECT_LT(KIV_GetChannelParentID(h, 1), 1);
        EXPECT_FALSE(KIV_DoJoinChannel(h, L"/a/", L"", L"", L""));
        EXPECT_FALSE(KIV_DoLeaveChannel(h));
        EXPECT_FALSE(KIV_DoRecvFile(h, 1, L"/tmp/x"));
        EXPECT_FALSE(KIV_DoSendFile(h, L"/tmp/x"));
        EXPECT_FALSE(KIV_DoDeleteFile(h, 1));
        EXPECT_FALSE(KIV_StartTransmitting(h));
        EXPECT_FALSE(KIV_StopTransmitting(h));
        EXPECT_EQ(0, KIV_GetInputDevicesCount(h, SOUNDSYSTEM_NONE));
        EXPECT_EQ(0, KIV_GetOutputDevicesCount(h, SOUNDSYSTEM_NONE));
        EXPECT_FALSE(KIV_LaunchSoundSystem(h, SOUNDSYSTEM_NONE, -1, -1, 16000, 5, FALSE));
        EXPECT_FALSE(KIV_ShutdownSoundSystem(h));
        EXPECT_FALSE(KIV_IsSoundSystemInitialized(h));
        EXPECT_FALSE(KIV_SetEncoderComplexity(h, 2));
        EXPECT_FALSE(KIV_RegisterHotKey(h, 1, FALSE, FALSE, FALSE, FALSE, VK_F2));
        EXPECT_FALSE(KIV_UnregisterHotKey(h, 1));
        EXPECT_FALSE(KIV_InstallTestHook(h, window.Handle()));
        EXPECT_FALSE(KIV_RemoveTestHook(h));
        EXPECT_FALSE(KIV_EnableVoiceActivation(h, TRUE));
        EXPECT_FALSE(KIV_SetVoiceActivationLevel(h, 5));
        EXPECT_EQ(0, KIV_GetPendingEventCount(h));
        // The batch calls must refuse as well. The depth buffer, preset to 77, must keep its
        // value.
        const LONG one = 1;
        LONG depth = 77;
        KIV_Channel many;
        KIV_User manyUsers;
        EXPECT_FALSE(KIV_GetChannels(h, 1, &one, &many, &depth));
        EXPECT_FALSE(KIV_GetUsers(h, 1, &one, &manyUsers));
        EXPECT_EQ(77, depth);

        // Outputs: records cleared, texts empty, counts and ids untouched.
        KIV_Channel channel;
        // Each record is scribbled before a refused call. The calls must then leave each one all
        // zero, not merely unfilled.
        KIV_User user;
        KIV_FileInfo file;
        KIV_SoundDevice device;
        Scribble(channel);
        Scribble(user);
        Scribble(file);
        Scribble(device);
        EXPECT_FALSE(KIV_GetChannel(h, 1, &channel));
        EXPECT_FALSE(KIV_GetUser(h, 1, &user));
        EXPECT_FALSE(KIV_GetChannelFileInfo(h, 1, &file));
        EXPECT_FALSE(KIV_GetInputDevice(h, SOUNDSYSTEM_NONE, 0, &device));
        EXPECT_TRUE(IsZero(channel));
        EXPECT_TRUE(IsZero(user));
        EXPECT_TRUE(IsZero(file));
        EXPECT_TRUE(IsZero(device));
        // Scribbled again, so that the output-device call is checked on its own and is not passed
        // by the input call's clearing.
        Scribble(device);
        EXPECT_FALSE(KIV_GetOutputDevice(h, SOUNDSYSTEM_NONE, 0, &device));
        EXPECT_TRUE(IsZero(device));

        // The path starts with a nonzero character. A refused call must still write the terminator
        // at the front.
        WCHAR path[KIV_STRLEN];
        path[0] = L'x';
        EXPECT_FALSE(KIV_GetChannelPath(h, 1, path));
        EXPECT_EQ(L'\0', path[0]);
        // Unlike records and texts, counts and ids are outputs the refused calls must leave
        // untouched.
        LONG count = 77;
        LONG fileid = 77;
        EXPECT_FALSE(KIV_GetChannelFilesCount(h, 1, &count));
        EXPECT_FALSE(KIV_GetChannelFileID(h, 1, 0, &fileid));
        EXPECT_EQ(77, count);
        EXPECT_EQ(77, fileid);
    }
    // None of the refused calls may post an event to the window.
    EXPECT_TRUE(window.Messages().empty());
}

// The sample rate 11025 is refused while 16000 and 32000 are taken. The next argument is refused
// at 0 and 11 and taken at 4 and 5. Encoder complexity is refused at -1 and 6, voice activation
// level at -1 and 21, with 20 taken.
TEST(KivVoIPCETest, ArgumentsOutOfRangeChangeNothing)
{
    Engine engine;
    const LONG h = engine.handle;
    EXPECT_FALSE(KIV_LaunchSoundSystem(h, SOUNDSYSTEM_NONE, -1, -1, 11025, 5, FALSE));
    EXPECT_FALSE(KIV_LaunchSoundSystem(h, SOUNDSYSTEM_NONE, -1, -1, 16000, 0, FALSE));
    EXPECT_FALSE(KIV_LaunchSoundSystem(h, SOUNDSYSTEM_NONE, -1, -1, 16000, 11, FALSE));
    EXPECT_FALSE(KIV_IsSoundSystemInitialized(h));
    EXPECT_FALSE(KIV_SetEncoderComplexity(h, -1));
    EXPECT_FALSE(KIV_SetEncoderComplexity(h, 6));
    EXPECT_FALSE(KIV_SetVoiceActivationLevel(h, -1));
    EXPECT_FALSE(KIV_SetVoiceActivationLevel(h, 21));
    EXPECT_TRUE(KIV_SetVoiceActivationLevel(h, 20));
    EXPECT_FALSE(KIV_Connect(h, nullptr, 1, 1, 0, 0));
    // Connecting needs a sound system.
    EXPECT_FALSE(KIV_Connect(h, L"127.0.0.1", 1, 1, 0, 0));

    // Complexity is kept for the sound system that starts later, and taken
    // by the running one.
    EXPECT_TRUE(KIV_SetEncoderComplexity(h, 3));
    // The complexity of 3 set while no sound system ran must be accepted by this launch. A second
    // launch while this one runs is refused.
    ASSERT_TRUE(KIV_LaunchSoundSystem(h, SOUNDSYSTEM_NONE, -1, -1, 32000, 4, TRUE));
    EXPECT_TRUE(KIV_IsSoundSystemInitialized(h));
    EXPECT_FALSE(KIV_LaunchSoundSystem(h, SOUNDSYSTEM_NONE, -1, -1, 16000, 4, FALSE));
    EXPECT_TRUE(KIV_SetEncoderComplexity(h, 5));
    EXPECT_TRUE(KIV_ShutdownSoundSystem(h));
    EXPECT_FALSE(KIV_IsSoundSystemInitialized(h));

    // Sound system 0 lists no devices: a record asked for stays cleared.
    EXPECT_EQ(0, KIV_GetInputDevicesCount(h, SOUNDSYSTEM_NONE));
    KIV_SoundDevice device;
    Scribble(device);
    EXPECT_FALSE(KIV_GetInputDevice(h, SOUNDSYSTEM_NONE, 0, &device));
    EXPECT_TRUE(IsZero(device));

    // The flat call must give the same text as the library's own GetErrorMessage for the same
    // code. A null buffer is refused.
    WCHAR text[KIV_STRLEN];
    ASSERT_TRUE(KIV_GetErrorMessage(210, text));
    EXPECT_EQ(GetErrorMessage<wchar_t>(210), std::wstring(text));
    EXPECT_FALSE(KIV_GetErrorMessage(210, nullptr));
}

// A registered hot key is pressed and released through the keyboard hook. Each posts a toggle
// whose wParam is the hot key's id, 7, and whose lParam is 1 for the press and 0 for the release,
// delivered on this thread.
TEST(KivVoIPCETest, HotKeysAndTheTestKeyReachTheirWindowsOnTheirThread)
{
    Engine engine;
    HostWindow keyWindow;
    const LONG h = engine.handle;
    const DWORD self = GetCurrentThreadId();

    ASSERT_TRUE(KIV_RegisterHotKey(h, 7, FALSE, FALSE, FALSE, FALSE, VK_F2));
    KeyboardHookInject(VK_F2, true);
    ASSERT_TRUE(engine.WaitFor(WM_KIVVOIP_HOTKEYTOGGLE));
    KeyboardHookInject(VK_F2, false);
    ASSERT_TRUE(engine.WaitFor(WM_KIVVOIP_HOTKEYTOGGLE, 2));
    const std::vector<Received>& got = engine.window.Messages();
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(7u, got[0].wParam);
    EXPECT_EQ(1, got[0].lParam);
    EXPECT_EQ(7u, got[1].wParam);
    EXPECT_EQ(0, got[1].lParam);
    for (const Received& r : got)
        EXPECT_EQ(self, r.thread);

    // The test key goes to the test hook's window, each press and release.
    ASSERT_TRUE(KIV_InstallTestHook(h, keyWindow.Handle()));
    // The 'K' press and release reach the test hook's window, not the engine's window, with wParam
    // set to the virtual key.
    KeyboardHookInject('K', true);
    KeyboardHookInject('K', false);
    ASSERT_TRUE(PumpUntil([&] { return keyWindow.Count(WM_KIVVOIP_TESTKEYTOGGLE) >= 2; }));
    ASSERT_EQ(2u, keyWindow.Messages().size());
    EXPECT_EQ(static_cast<WPARAM>('K'), keyWindow.Messages()[0].wParam);
    EXPECT_EQ(1, keyWindow.Messages()[0].lParam);
    EXPECT_EQ(0, keyWindow.Messages()[1].lParam);
    EXPECT_EQ(self, keyWindow.Messages()[1].thread);
    EXPECT_EQ(0u, engine.window.Count(WM_KIVVOIP_TESTKEYTOGGLE));

    // Removed hook and unregistered key: nothing more.
    ASSERT_TRUE(KIV_RemoveTestHook(h));
    // Unregistered, so the F2 presses that follow must post nothing.
    ASSERT_TRUE(KIV_UnregisterHotKey(h, 7));
    KeyboardHookInject(VK_F2, true);
    KeyboardHookInject(VK_F2, false);
    // PumpUntil never succeeds here. It only pumps for 300 ms, so any late message would be
    // counted; its result is ignored.
    PumpUntil([] { return false; }, milliseconds(300));
    EXPECT_EQ(2u, keyWindow.Messages().size());
    EXPECT_EQ(2u, engine.window.Messages().size());
}

// Five presses and five releases can queue at most ten events. This thread takes no messages until
// after the close.
TEST(KivVoIPCETest, ClosingWhileEventsWaitForTheHostEnds)
{
    HostWindow window;
    LONG h = 0;
    ASSERT_TRUE(KIV_InitVoIP(window.Handle(), FALSE, &h));
    ASSERT_TRUE(KIV_RegisterHotKey(h, 3, FALSE, FALSE, FALSE, FALSE, VK_F1));
    // The events wait for this thread, which takes no message before the close.
    for (int i = 0; i < 5; ++i) {
        KeyboardHookInject(VK_F1, true);
        KeyboardHookInject(VK_F1, false);
    }
    // Gives the hook time to post its events before the engine is closed.
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_TRUE(KIV_CloseVoIP(h));
    // Up to ten may have been delivered before the close returned. Pumping afterwards must add
    // none, so the events still waiting are dropped with the engine.
    const size_t delivered = window.Messages().size();
    EXPECT_LE(delivered, 10u);
    PumpUntil([] { return false; }, milliseconds(200));
    EXPECT_EQ(delivered, window.Messages().size());
    EXPECT_FALSE(KIV_IsConnected(h));
}

// The connection is made before any login, so the engine reports connected but not authorized.
TEST(KivVoIPCEDaemonTest, ASessionThroughTheFlatFunctions)
{
    DaemonRun run;
    ASSERT_TRUE(run.Start());
    Engine a;
    const LONG h = a.handle;
    const DWORD self = GetCurrentThreadId();

    ASSERT_TRUE(a.ConnectTo(run.tcpPort, run.udpPort));
    EXPECT_TRUE(KIV_IsConnected(h));
    EXPECT_FALSE(KIV_IsConnecting(h));
    EXPECT_FALSE(KIV_IsAuthorized(h));

    // The nickname holds a non-ASCII character and must come back unchanged in the user record.
    ASSERT_TRUE(KIV_DoLogin(h, L"fl\u00e4t", L""));
    ASSERT_TRUE(a.WaitFor(WM_KIVVOIP_ACCEPTED));
    EXPECT_TRUE(KIV_IsAuthorized(h));
    const LONG myId = a.ArgOf(WM_KIVVOIP_ACCEPTED);
    KIV_User user;
    Scribble(user);
    ASSERT_TRUE(KIV_GetUser(h, myId, &user));
    EXPECT_EQ(myId, user.nUserID);
    EXPECT_EQ(std::wstring(L"fl\u00e4t"), user.szNickName);
    Scribble(user);
    EXPECT_FALSE(KIV_GetUser(h, myId + 1000, &user));
    EXPECT_TRUE(IsZero(user));

    // Before any join, the own channel id is 0.
    EXPECT_EQ(0, KIV_GetMyChannelID(h));
    ASSERT_TRUE(KIV_DoJoinChannel(h, L"/room/", L"", L"", L""));
    ASSERT_TRUE(a.WaitFor(WM_KIVVOIP_JOINEDCHANNEL));
    const LONG room = KIV_GetMyChannelID(h);
    EXPECT_GE(room, 1);
    EXPECT_EQ(room, a.ArgOf(WM_KIVVOIP_JOINEDCHANNEL));

    KIV_Channel channel;
    Scribble(channel);
    ASSERT_TRUE(KIV_GetChannel(h, room, &channel));
    EXPECT_EQ(room, channel.nChannelID);
    EXPECT_EQ(std::wstring(L"room"), channel.szName);
    // The root channel's parent is 0 and its name is empty. The parent of an unknown id is below
    // 1.
    const LONG root = channel.nParentID;
    EXPECT_GE(root, 1);
    EXPECT_EQ(root, KIV_GetChannelParentID(h, room));
    EXPECT_EQ(0, KIV_GetChannelParentID(h, root));
    EXPECT_LT(KIV_GetChannelParentID(h, room + 1000), 1);
    ASSERT_TRUE(KIV_GetChannel(h, root, &channel));
    EXPECT_EQ(0, channel.nParentID);
    EXPECT_EQ(std::wstring(L""), channel.szName);
    WCHAR path[KIV_STRLEN];
    ASSERT_TRUE(KIV_GetChannelPath(h, room, path));
    EXPECT_EQ(std::wstring(L"/room/"), path);
    // A refused path lookup still leaves an empty string in the buffer.
    EXPECT_FALSE(KIV_GetChannelPath(h, room + 1000, path));
    EXPECT_EQ(L'\0', path[0]);

    // A file up, its record, down again with the same bytes, and deleted.
    std::string bytes(150000, '\0');
    // A fixed seed gives the same 150000 pseudo-random bytes on every run. The downloaded copy is
    // compared with them exactly.
    std::mt19937 random(19);
    for (char& c : bytes)
        c = static_cast<char>(random());
    const std::string upload = run.dir.Path("notes.bin");
    std::ofstream(upload, std::ios::binary) << bytes;
    // Each byte is widened to one unit, which keeps the path only while it is ASCII.
    const std::wstring wideUpload(upload.begin(), upload.end());
    ASSERT_TRUE(KIV_DoSendFile(h, wideUpload.c_str()));
    // An upload ends with both a transfer-completed event and an add-file event, and the wait does
    // not depend on their order.
    ASSERT_TRUE(PumpUntil([&] {
        return a.window.Count(WM_KIVVOIP_FILETRANSFERCOMPLETED) >= 1 && a.window.Count(WM_KIVVOIP_ADDFILE) >= 1;
    }));
    LONG count = 0;
    ASSERT_TRUE(KIV_GetChannelFilesCount(h, room, &count));
    EXPECT_EQ(1, count);
    LONG fileId = 0;
    ASSERT_TRUE(KIV_GetChannelFileID(h, room, 0, &fileId));
    // The add-file event carries the channel in wParam and the file's id in lParam.
    EXPECT_EQ(a.ArgOf(WM_KIVVOIP_ADDFILE, false), fileId);
    EXPECT_EQ(room, a.ArgOf(WM_KIVVOIP_ADDFILE));
    LONG none = 77;
    // Indexes 1 and -1 lie outside a channel with one file. Both are refused and leave the output
    // at 77.
    EXPECT_FALSE(KIV_GetChannelFileID(h, room, 1, &none));
    EXPECT_FALSE(KIV_GetChannelFileID(h, room, -1, &none));
    EXPECT_EQ(77, none);
    KIV_FileInfo file;
    Scribble(file);
    ASSERT_TRUE(KIV_GetChannelFileInfo(h, fileId, &file));
    EXPECT_EQ(fileId, file.nFileID);
    EXPECT_EQ(std::wstring(L"notes.bin"), file.szFileName);

    // Saved over a file that is there: the save dialog has asked the user
    // first, so the finished download replaces it and leaves nothing else.
    const std::string saved = run.dir.Path("saved");
    ASSERT_EQ(0, ::mkdir(saved.c_str(), 0700));
    const std::string download = saved + "/copy.bin";
    std::ofstream(download, std::ios::binary) << "an older copy";
    const std::wstring wideDownload(download.begin(), download.end());
    // An id that names no file is refused before any transfer starts.
    EXPECT_FALSE(KIV_DoRecvFile(h, fileId + 1000, wideDownload.c_str()));
    ASSERT_TRUE(KIV_DoRecvFile(h, fileId, wideDownload.c_str()));
    // The count is 2 because the upload already gave one transfer-completed event.
    ASSERT_TRUE(a.WaitFor(WM_KIVVOIP_FILETRANSFERCOMPLETED, 2));
    EXPECT_TRUE(ReadFile(download) == bytes);
    EXPECT_EQ(0, a.window.Count(WM_KIVVOIP_FILETRANSFERFAILED));
    // The directory holds only the target name, so no partial or temporary file is left next to
    // it.
    EXPECT_EQ(std::vector<std::string>{"copy.bin"}, FileNames(saved));

    ASSERT_TRUE(KIV_DoDeleteFile(h, fileId));
    ASSERT_TRUE(a.WaitFor(WM_KIVVOIP_REMOVEFILE));
    ASSERT_TRUE(KIV_GetChannelFilesCount(h, room, &count));
    EXPECT_EQ(0, count);
    // Once the removal has arrived, the id names nothing and a second delete is refused.
    EXPECT_FALSE(KIV_DoDeleteFile(h, fileId));

    ASSERT_TRUE(KIV_DoLeaveChannel(h));
    ASSERT_TRUE(a.WaitFor(WM_KIVVOIP_LEFTCHANNEL));
    EXPECT_EQ(0, KIV_GetMyChannelID(h));
    ASSERT_TRUE(KIV_DoLogout(h));
    ASSERT_TRUE(a.WaitFor(WM_KIVVOIP_LOGGEDOUT));
    EXPECT_FALSE(KIV_IsAuthorized(h));
    ASSERT_TRUE(KIV_Disconnect(h));
    EXPECT_FALSE(KIV_IsConnected(h));
    // After the disconnect the engine refuses a login.
    EXPECT_FALSE(KIV_DoLogin(h, L"again", L""));

    // Every event of the session was delivered on the thread that made the host window.
    for (const Received& r : a.window.Messages())
        EXPECT_EQ(self, r.thread) << "message " << r.message;
}

// Two engines in one channel. a waits until it knows b as a user, so b's messages can be traced to
// a known sender.
TEST(KivVoIPCEDaemonTest, MessageTextsLeaveTheirStoresOnceDelivered)
{
    DaemonRun run;
    ASSERT_TRUE(run.Start());
    Engine a;
    Engine b;
    ASSERT_TRUE(a.ConnectTo(run.tcpPort, run.udpPort));
    ASSERT_TRUE(b.ConnectTo(run.tcpPort, run.udpPort));
    ASSERT_TRUE(KIV_DoLogin(a.handle, L"a", L""));
    ASSERT_TRUE(KIV_DoLogin(b.handle, L"b", L""));
    ASSERT_TRUE(a.WaitFor(WM_KIVVOIP_ACCEPTED));
    ASSERT_TRUE(b.WaitFor(WM_KIVVOIP_ACCEPTED));
    const LONG aId = a.ArgOf(WM_KIVVOIP_ACCEPTED);
    const LONG bId = b.ArgOf(WM_KIVVOIP_ACCEPTED);
    ASSERT_TRUE(KIV_DoJoinChannel(a.handle, L"/talk/", L"", L"", L""));
    ASSERT_TRUE(a.WaitFor(WM_KIVVOIP_JOINEDCHANNEL));
    ASSERT_TRUE(KIV_DoJoinChannel(b.handle, L"/talk/", L"", L"", L""));
    ASSERT_TRUE(b.WaitFor(WM_KIVVOIP_JOINEDCHANNEL));
    ASSERT_TRUE(PumpUntil([&] {
        KIV_User user;
        return KIV_GetUser(a.handle, bId, &user) != FALSE;
    }));

    // b speaks through its engine: a user message, a channel message, and
    // one more user message, whose arrival means the first two were handled.
    {
        // The lease reaches b's ClientNode directly to send the texts. It is dropped at the end of
        // the block, before this thread pumps for a's events.
        FlatInstance::Lease sender = FlatInstance::Acquire(b.handle);
        ASSERT_TRUE(sender);
        ASSERT_TRUE(sender->Node().DoUserMessage(aId, L"one"));
        ASSERT_TRUE(sender->Node().DoChannelMessage(L"two"));
        ASSERT_TRUE(sender->Node().DoUserMessage(aId, L"three"));
    }
    ASSERT_TRUE(a.WaitFor(WM_KIVVOIP_USERMESSAGE, 2));
    ASSERT_TRUE(a.WaitFor(WM_KIVVOIP_CHANNELMESSAGE));
    std::vector<Received> userMessages, channelMessages;
    for (const Received& r : a.window.Messages()) {
        if (r.message == WM_KIVVOIP_USERMESSAGE)
            userMessages.push_back(r);
        if (r.message == WM_KIVVOIP_CHANNELMESSAGE)
            channelMessages.push_back(r);
    }
    ASSERT_EQ(2u, userMessages.size());
    ASSERT_EQ(1u, channelMessages.size());
    EXPECT_EQ(static_cast<WPARAM>(bId), userMessages[0].wParam);

    FlatInstance::Lease receiver = FlatInstance::Acquire(a.handle);
    ASSERT_TRUE(receiver);
    velmoran::client::ClientNode& node = receiver->Node();
    velmoran::TextMessage msg;
    // The node's users and channels are read under its reactor lock, held until the test ends.
    ACE_Guard<ACE_Lock> guard(node.GetReactorLock());
    velmoran::client::clientuser_t sender = node.GetUser(bId);
    ASSERT_TRUE(sender);
    // An event's lParam is the text's key in its sender's or channel's store. A failed lookup
    // after delivery shows the text was taken out of the store.
    EXPECT_FALSE(sender->GetTextMessage(static_cast<int>(userMessages[0].lParam), msg));
    velmoran::client::clientchannel_t talk = node.GetChannel(static_cast<int>(channelMessages[0].wParam));
    ASSERT_TRUE(talk);
    EXPECT_FALSE(talk->GetTextMessage(static_cast<int>(channelMessages[0].lParam), msg));
}

// Null text arguments and virtual keys -1, 0 and 255 must all be refused. F1 and F2 are accepted
// in the tests above.
TEST(KivVoIPCEScriptedTest, MissingTextsAndKeysOutOfRangeAreRefusedAndSendNothing)
{
    using clienttest::FakeServer;
    Engine a;
    FakeServer server;
    const LONG h = a.handle;
    ASSERT_TRUE(a.ConnectTo(server));

    struct Case
    {
        const char* call;
        std::function<BOOL()> run;
    };
    const Case kCases[] = {
        {"login, no nickname", [&] { return KIV_DoLogin(h, nullptr, L""); }},
        {"login, no password", [&] { return KIV_DoLogin(h, L"a", nullptr); }},
        {"login, nothing", [&] { return KIV_DoLogin(h, nullptr, nullptr); }},
        {"join, no path", [&] { return KIV_DoJoinChannel(h, nullptr, L"", L"", L""); }},
        {"join, no password", [&] { return KIV_DoJoinChannel(h, L"/a/", nullptr, L"", L""); }},
        {"join, no topic", [&] { return KIV_DoJoinChannel(h, L"/a/", L"", nullptr, L""); }},
        {"join, no operator password", [&] { return KIV_DoJoinChannel(h, L"/a/", L"", L"", nullptr); }},
        {"send file, no path", [&] { return KIV_DoSendFile(h, nullptr); }},
        {"receive file, no path", [&] { return KIV_DoRecvFile(h, 1, nullptr); }},
        {"hot key -1", [&] { return KIV_RegisterHotKey(h, 1, FALSE, FALSE, FALSE, FALSE, -1); }},
        {"hot key 0", [&] { return KIV_RegisterHotKey(h, 1, FALSE, FALSE, FALSE, FALSE, 0); }},
        {"hot key 255", [&] { return KIV_RegisterHotKey(h, 1, FALSE, FALSE, FALSE, FALSE, 255); }},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.call);
        EXPECT_FALSE(c.run());
    }

    // The first line the server reads is the one sent after them all.
    ASSERT_TRUE(KIV_DoLogout(h));
    // The logout sent after the cases must be the first line the server reads, so none of the
    // refused calls wrote anything to the connection.
    EXPECT_EQ("logout", server.ReadLine());
}

TEST(KivVoIPCEScriptedTest, LongTextsAreCutToTheirBuffersAndTerminated)
{
    using clienttest::FakeServer;
    Engine a;
    FakeServer server;
    const LONG h = a.handle;
    ASSERT_TRUE(a.ConnectTo(server));

    // Each text is longer than the buffer that will hold it, so every field must be cut.
    const std::string longName(1500, 'c');
    const std::string longNick(1500, 'n');
    const std::string longFile(600, 'f');
    for (const std::string& line :
         {std::string("accepted userid=5 nickname=\"a\" address=\"127.0.0.1\" soundport=1 bandmode=1"),
          std::string("addchannel channel=\"/\" channelid=1"),
          "addchannel channel=\"/" + longName + "/\" channelid=2",
          "loggedin userid=7 nickname=\"" + longNick + "\" address=\"127.0.0.1\" soundport=1 bandmode=1",
          "joined channel=\"/" + longName + "/\" channelid=2",
          "addfile channel=\"/" + longName + "/\" filename=\"" + longFile + "\" filesize=10", std::string("done")})
        ASSERT_TRUE(server.Send(line));
    ASSERT_TRUE(a.WaitFor(WM_KIVVOIP_LISTCOMMANDCOMPLETED));
    // The join of channel 2 in the listing makes it the own channel.
    ASSERT_EQ(2, KIV_GetMyChannelID(h));

    // The path: 511 units and the terminator in a 512-unit buffer, nothing past it.
    std::vector<WCHAR> path(KIV_STRLEN + 16, L'#');
    // The buffer runs 16 units past KIV_STRLEN, all '#'. Any unit written beyond the limit shows
    // in the loop below.
    ASSERT_TRUE(KIV_GetChannelPath(h, 2, path.data()));
    // For example, "/" followed by 1500 c's and "/" keeps the leading slash and KIV_STRLEN - 2
    // c's, so the cut takes the trailing slash too.
    EXPECT_EQ(std::wstring(L"/") + std::wstring(KIV_STRLEN - 2, L'c'), std::wstring(path.data()));
    for (size_t i = KIV_STRLEN; i < path.size(); ++i)
        EXPECT_EQ(L'#', path[i]);

    KIV_Channel channel;
    Scribble(channel);
    ASSERT_TRUE(KIV_GetChannel(h, 2, &channel));
    EXPECT_EQ(1, channel.nParentID);
    // The name is kept whole when it fits, and otherwise cut to one unit less than its field so
    // the terminator fits.
    const size_t nameUnits = std::min<size_t>(longName.size(), KIV_CHANNEL_NAME_LEN - 1);
    EXPECT_EQ(std::wstring(nameUnits, L'c'), std::wstring(channel.szName));

    KIV_User user;
    Scribble(user);
    ASSERT_TRUE(KIV_GetUser(h, 7, &user));
    EXPECT_EQ(std::wstring(KIV_USER_NICKNAME_LEN - 1, L'n'), std::wstring(user.szNickName));

    LONG fileId = 0;
    ASSERT_TRUE(KIV_GetChannelFileID(h, 2, 0, &fileId));
    KIV_FileInfo file;
    Scribble(file);
    ASSERT_TRUE(KIV_GetChannelFileInfo(h, fileId, &file));
    EXPECT_EQ(std::wstring(KIV_FILEINFO_NAME_LEN - 1, L'f'), std::wstring(file.szFileName));
}

// What `queries` return while the engine's lock is held on another thread;
// empty when they waited for it.
template <typename Queries>
auto AnsweredWhileTheEngineIsHeld(LONG handle, Queries queries) -> std::optional<decltype(queries())>
{
    // Returns empty also when the handle names no engine, which a test reads as a failure.
    FlatInstance::Lease instance = FlatInstance::Acquire(handle);
    if (!instance)
        return std::nullopt;
    return testsupport::AnsweredWhileHeld(instance->Node().GetReactorLock(), queries);
}

// The login of user 5 with channels "/" (1) and "/a/" (2), then `more`
// lines, as one listing the engine has taken whole.
bool LoggedInWith(Engine& engine, clienttest::FakeServer& server, std::initializer_list<const char*> more)
{
    // Sent before `more`, so the extra lines can name the channels "/" and "/a/".
    std::vector<const char*> lines = {"accepted userid=5 nickname=\"me\" address=\"127.0.0.1\" soundport=1 bandmode=1",
                                      "addchannel channel=\"/\" channelid=1", "addchannel channel=\"/a/\" channelid=2"};
    lines.insert(lines.end(), more);
    lines.push_back("done");
    for (const char* line : lines)
        if (!server.Send(line))
            return false;
    // Each listing ends with "done", and its completion event is what this waits for. It counts
    // from one, so it fits only the first listing an engine takes.
    return engine.WaitFor(WM_KIVVOIP_LISTCOMMANDCOMPLETED);
}

TEST(KivVoIPCEScriptedTest, UsersAndChannelsAreAnsweredWhileTheEngineHoldsItsLock)
{
    using clienttest::FakeServer;
    Engine a;
    FakeServer server;
    const LONG h = a.handle;
    ASSERT_TRUE(a.ConnectTo(server));
    ASSERT_TRUE(LoggedInWith(
        a, server,
        {"addchannel channel=\"/a/b/\" channelid=3",
         "loggedin userid=7 nickname=\"seven\" address=\"127.0.0.1\" soundport=1 bandmode=1"}));

    // The batch asks for channels 3 and 9. Channel 3, "/a/b/", is at depth 2 below the root at
    // depth 0. The unknown 9 gives depth -1 and a record with id 0.
    const std::optional<bool> answers = AnsweredWhileTheEngineIsHeld(h, [h] {
        KIV_User user;
        KIV_Channel channel;
        WCHAR path[KIV_STRLEN];
        LONG ids[] = {3, 9};
        KIV_Channel channels[2];
        LONG depths[2] = {};
        return KIV_GetUser(h, 7, &user) && std::wstring(user.szNickName) == L"seven" && !KIV_GetUser(h, 9, &user) &&
               KIV_GetChannel(h, 3, &channel) && channel.nParentID == 2 && std::wstring(channel.szName) == L"b" &&
               KIV_GetChannelParentID(h, 3) == 2 && KIV_GetChannelPath(h, 3, path) &&
               std::wstring(path) == L"/a/b/" && KIV_GetChannels(h, 2, ids, channels, depths) && depths[0] == 2 &&
               depths[1] == -1 && channels[1].nChannelID == 0;
    });
    ASSERT_TRUE(answers) << "a query waited for the engine's lock";
    EXPECT_TRUE(*answers);
}

TEST(KivVoIPCEScriptedTest, OwnChannelAndItsFilesAreAnsweredWhileTheEngineHoldsItsLock)
{
    using clienttest::FakeServer;
    Engine a;
    FakeServer server;
    const LONG h = a.handle;
    ASSERT_TRUE(a.ConnectTo(server));
    ASSERT_TRUE(LoggedInWith(a, server,
                             {"joined channel=\"/a/\"", "addfile channel=\"/a/\" filename=\"f.bin\" filesize=3",
                              "addfile channel=\"/a/\" filename=\"g.bin\" filesize=4"}));

    // Gives the second file's id only when every check passed and the two ids differ, and 0
    // otherwise. The nonzero check below then covers all the queries.
    const std::optional<LONG> answers = AnsweredWhileTheEngineIsHeld(h, [h] {
        LONG count = 0, first = 0, second = 0, past = 0;
        // Index 2 is past two files and -1 is below the first. A count for channel 9, which is
        // unknown, is refused.
        const bool ok = KIV_GetMyChannelID(h) == 2 && KIV_GetChannelFilesCount(h, 2, &count) &&
                        KIV_GetChannelFileID(h, 2, 0, &first) && KIV_GetChannelFileID(h, 2, 1, &second) &&
                        !KIV_GetChannelFileID(h, 2, 2, &past) && !KIV_GetChannelFileID(h, 2, -1, &past) &&
                        !KIV_GetChannelFilesCount(h, 9, &past);
        return ok && count == 2 && first != second ? second : LONG(0);
    });
    ASSERT_TRUE(answers) << "a query waited for the engine's lock";
    const LONG second = *answers;
    ASSERT_NE(0, second);
    // The own channel's file by its id: deleted by its path and name.
    ASSERT_TRUE(KIV_DoDeleteFile(h, second));
    EXPECT_EQ("deletefile channel=\"/a/\" filename=\"g.bin\"", server.ReadLine());
    ASSERT_TRUE(server.Send("left channel=\"/a/\""));
    EXPECT_TRUE(WaitUntil([h] { return KIV_GetMyChannelID(h) == 0; }));
    // After leaving the channel, the same id can no longer be deleted.
    EXPECT_FALSE(KIV_DoDeleteFile(h, second));
}

TEST(KivVoIPCEScriptedTest, ChannelMembersAndFilesAreAnsweredWhileTheEngineHoldsItsLockAndFollowTheServer)
{
    using clienttest::FakeServer;
    Engine a;
    FakeServer server;
    const LONG h = a.handle;
    ASSERT_TRUE(a.ConnectTo(server));
    const std::string member = " address=\"127.0.0.1\" soundport=1 bandmode=1 framesize=320 encodedframesize=42"
                               " fpp=2 statusmode=0 statusmessage=\"\"";
    const std::string addSeven = "adduser userid=7 nickname=\"seven\"" + member;
    const std::string addEight = "adduser userid=8 nickname=\"eight\" channel=\"/a/\"" + member;
    ASSERT_TRUE(LoggedInWith(a, server,
                             {"addchannel channel=\"/a/b/\" channelid=3", (addSeven + " channel=\"/a/\"").c_str(),
                              addEight.c_str(), "addfile channel=\"/a/b/\" filename=\"f.bin\" filesize=3"}));
    LONG fileid = 0;
    ASSERT_TRUE(KIV_GetChannelFileID(h, 3, 0, &fileid));

    // The members of "/a/" and "/a/b/" in the order they joined, the first
    // of "/a/" alone when one fits, and the sub-channel's file by its id.
    auto seen = [h, fileid] {
        std::string text;
        for (LONG channel : {2, 3}) {
            LONG ids[8];
            LONG count = -1;
            text += std::to_string(channel) + ":";
            if (!KIV_GetChannelUsers(h, channel, 8, ids, &count))
                text += " unknown";
            for (LONG i = 0; i < count && i < 8; ++i)
                text += " " + std::to_string(ids[i]);
            text += " | ";
        }
        LONG first = 0, count = -1;
        if (KIV_GetChannelUsers(h, 2, 1, &first, &count))
            text += "first " + std::to_string(first) + " of " + std::to_string(count);
        else
            text += "first none";
        KIV_FileInfo file;
        Scribble(file);
        if (KIV_GetChannelFileInfo(h, fileid, &file) && file.nFileID == fileid)
            text += " | " + std::string(file.szFileName, file.szFileName + std::wcslen(file.szFileName));
        else
            text += " | no file";
        return text;
    };

    struct Step
    {
        std::string line;
        const char* expected;
    };
    const Step kSteps[] = {
        {"", "2: 7 8 | 3: | first 7 of 2 | f.bin"},
        {"removeuser userid=7 channel=\"/a/\"", "2: 8 | 3: | first 8 of 1 | f.bin"},
        {addSeven + " channel=\"/a/b/\"", "2: 8 | 3: 7 | first 8 of 1 | f.bin"},
        {"adduser userid=9 nickname=\"nine\" channel=\"/a/\"" + member, "2: 8 9 | 3: 7 | first 8 of 2 | f.bin"},
        {"removefile channel=\"/a/b/\" filename=\"f.bin\"", "2: 8 9 | 3: 7 | first 8 of 2 | no file"},
        {"removechannel channel=\"/a/b/\"", "2: 8 9 | 3: unknown | first 8 of 2 | no file"},
        {"removechannel channel=\"/a/\"", "2: unknown | 3: unknown | first none | no file"},
    };
    // LoggedInWith has already produced one listing-completed event, so the count starts at 1.
    size_t done = 1;
    for (const Step& step : kSteps) {
        SCOPED_TRACE(step.line);
        // The first step sends nothing and checks the state the login left.
        if (!step.line.empty()) {
            ASSERT_TRUE(server.Send(step.line));
            ASSERT_TRUE(server.Send("done"));
            // Each step's lines end with "done". Waiting for the raised count means the engine has
            // taken them all before the lock is held.
            ASSERT_TRUE(a.WaitFor(WM_KIVVOIP_LISTCOMMANDCOMPLETED, ++done));
        }
        const std::optional<std::string> answers = AnsweredWhileTheEngineIsHeld(h, seen);
        ASSERT_TRUE(answers) << "a query waited for the engine's lock";
        EXPECT_EQ(step.expected, *answers);
    }
}

TEST(KivVoIPCEScriptedTest, RecordsFollowAddUpdateAndRemove)
{
    using clienttest::FakeServer;
    Engine a;
    FakeServer server;
    const LONG h = a.handle;
    ASSERT_TRUE(a.ConnectTo(server));

    // Each step's lines, then what the host reads: a user's nickname (null:
    // not known) and a channel's parent, name and path (parent -1: not known).
    struct Step
    {
        std::vector<std::string> lines;
        LONG userid;
        const wchar_t* nickname;
        LONG channelid;
        LONG parentid;
        const wchar_t* name;
        const wchar_t* path;
    };
    const std::string user7 = " address=\"127.0.0.1\" soundport=1 bandmode=1 framesize=320 encodedframesize=42 fpp=2"
                              " statusmode=0 statusmessage=\"\"";
    const Step kSteps[] = {
        {{"accepted userid=5 nickname=\"me\" address=\"127.0.0.1\" soundport=1 bandmode=1",
          "addchannel channel=\"/\" channelid=1", "addchannel channel=\"/a/\" channelid=2",
          "addchannel channel=\"/a/b/\" channelid=3"},
         7, nullptr, 3, 2, L"b", L"/a/b/"},
        {{"addchannel channel=\"/\" channelid=1"}, 7, nullptr, 1, 0, L"", L"/"},
        {{"adduser userid=7 nickname=\"seven\" channel=\"/a/\"" + user7}, 7, L"seven", 2, 1, L"a", L"/a/"},
        {{"updateuser userid=7 nickname=\"renamed\" channel=\"/a/\"" + user7}, 7, L"renamed", 3, 2, L"b", L"/a/b/"},
        // Out of the channel, still on the server.
        {{"removeuser userid=7 channel=\"/a/\""}, 7, L"renamed", 2, 1, L"a", L"/a/"},
        // A channel goes with its sub-channels.
        {{"removechannel channel=\"/a/\""}, 7, L"renamed", 3, -1, nullptr, nullptr},
        {{"removechannel channel=\"/a/\""}, 7, L"renamed", 2, -1, nullptr, nullptr},
        {{"addchannel channel=\"/a/\" channelid=4"}, 7, L"renamed", 4, 1, L"a", L"/a/"},
        {{"loggedout userid=7"}, 7, nullptr, 4, 1, L"a", L"/a/"},
        {{"loggedin userid=7 nickname=\"back\" address=\"127.0.0.1\" soundport=1 bandmode=1"}, 7, L"back", 1, 0, L"",
         L"/"},
        // A sender never announced is known by its id alone.
        {{"messagedeliver type=2 from=8 channel=\"/none/\" content=\"x\""}, 8, L"", 4, 1, L"a", L"/a/"},
    };
    // ConnectTo sent no listing, so no listing-completed event has come yet.
    size_t done = 0;
    for (const Step& step : kSteps) {
        SCOPED_TRACE(step.lines.front());
        for (const std::string& line : step.lines)
            ASSERT_TRUE(server.Send(line));
        ASSERT_TRUE(server.Send("done"));
        ASSERT_TRUE(a.WaitFor(WM_KIVVOIP_LISTCOMMANDCOMPLETED, ++done));

        KIV_User user;
        Scribble(user);
        // A null nickname means the user must be unknown and the lookup refused.
        EXPECT_EQ(step.nickname != nullptr, KIV_GetUser(h, step.userid, &user) != FALSE);
        if (step.nickname != nullptr) {
            EXPECT_EQ(step.userid, user.nUserID);
            EXPECT_EQ(std::wstring(step.nickname), std::wstring(user.szNickName));
        }
        KIV_Channel channel;
        Scribble(channel);
        WCHAR path[KIV_STRLEN];
        // A parent of -1 marks a channel that must be unknown. The record and path lookups are
        // then expected to fail.
        EXPECT_EQ(step.parentid, KIV_GetChannelParentID(h, step.channelid));
        EXPECT_EQ(step.name != nullptr, KIV_GetChannel(h, step.channelid, &channel) != FALSE);
        EXPECT_EQ(step.path != nullptr, KIV_GetChannelPath(h, step.channelid, path) != FALSE);
        if (step.name != nullptr) {
            EXPECT_EQ(step.channelid, channel.nChannelID);
            EXPECT_EQ(step.parentid, channel.nParentID);
            EXPECT_EQ(std::wstring(step.name), std::wstring(channel.szName));
            EXPECT_EQ(std::wstring(step.path), std::wstring(path));
        } else {
            // A refused lookup leaves the scribbled record cleared, with id 0.
            EXPECT_EQ(0, channel.nChannelID);
        }
    }

    // The own logout empties them all.
    ASSERT_TRUE(server.Send("loggedout"));
    ASSERT_TRUE(a.WaitFor(WM_KIVVOIP_LOGGEDOUT));
    KIV_User user;
    KIV_Channel channel;
    // After the own logout, neither users nor channels are known, and the parent of channel 4 is
    // -1 again.
    EXPECT_FALSE(KIV_GetUser(h, 8, &user));
    EXPECT_FALSE(KIV_GetChannel(h, 1, &channel));
    EXPECT_EQ(-1, KIV_GetChannelParentID(h, 4));
}
