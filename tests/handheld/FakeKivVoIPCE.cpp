/*
 * Implements each function of the flat client library against the one FakeEngine that Fake()
 * returns, so the dialog pages run on state the test sets up. Calls the tests inspect are written
 * into Fake().calls as text of the form "Name(arg,...)". Plain lookups such as KIV_GetChannel,
 * KIV_GetUser, KIV_IsConnected and KIV_GetPendingEventCount answer without being recorded. Most
 * functions ignore the instance number they receive; KIV_InitVoIP hands out Fake().instance.
 * Strings go into fixed-size buffers through Copy, which cuts text that is too long.
 */
#include "handheld/FakeKivVoIPCE.h"

#include <cstring>
#include <cwchar>

#include "platform/AfxTerminal.h"

namespace {

std::string Arg(LONG value)
{
    return std::to_string(value);
}

// A null text is recorded as "(null)"; any other text is converted to UTF-8.
std::string Arg(LPCWSTR text)
{
    return AfxToUtf8(text != nullptr ? text : L"(null)");
}

// Only whether a window was passed is recorded, not the handle's value, so recorded calls stay the
// same from run to run.
std::string Arg(HWND hWnd)
{
    return hWnd != nullptr ? "hwnd" : "null";
}

// Each argument is turned into text by the Arg overload for its type, then joined with commas; for
// example, Record("KIV_GetChannelPath", 7, 2) adds "KIV_GetChannelPath(7,2)".
template <typename... Args>
void Record(const char* name, Args... args)
{
    std::string call = std::string(name) + "(";
    std::vector<std::string> parts = {Arg(args)...};
    for (size_t i = 0; i < parts.size(); ++i)
        call += (i > 0 ? "," : "") + parts[i];
    Fake().calls.push_back(call + ")");
}

// Copies at most units - 1 characters and always writes the terminator into the last unit, so a
// long name is cut to fit instead of overrunning the buffer; units must be at least 1.
void Copy(WCHAR* target, size_t units, const std::wstring& text)
{
    wcsncpy(target, text.c_str(), units - 1);
    target[units - 1] = L'\0';
}

}  // namespace

// A function-local static, so every call and every test shares one engine; SetUp's Reset puts it
// back to its defaults.
FakeEngine& Fake()
{
    static FakeEngine engine;
    return engine;
}

std::vector<std::string> FakeEngine::CallsTo(const std::string& name) const
{
    std::vector<std::string> found;
    for (const std::string& call : calls) {
        // The name is matched together with "(", so "KIV_GetChannel" does not also pick up
        // KIV_GetChannels or KIV_GetChannelPath calls.
        if (call.compare(0, name.size() + 1, name + "(") == 0)
            found.push_back(call);
    }
    return found;
}

std::wstring FakeErrorText(LONG error)
{
    return L"error text " + std::to_wstring(error);
}

BOOL KIV_InitVoIP(HWND hWnd, BOOL bLowLevelMouseHook, LONG* pnInstance)
{
    // The call is recorded even when initialisation is made to fail; the instance is written only
    // on success.
    Record("KIV_InitVoIP", hWnd, bLowLevelMouseHook);
    if (!Fake().initSucceeds)
        return FALSE;
    *pnInstance = Fake().instance;
    return TRUE;
}

BOOL KIV_CloseVoIP(LONG n) { Record("KIV_CloseVoIP", n); return TRUE; }

BOOL KIV_GetErrorMessage(LONG nCmdError, LPWSTR szMessage)
{
    Record("KIV_GetErrorMessage", nCmdError);
    Copy(szMessage, KIV_STRLEN, FakeErrorText(nCmdError));
    return TRUE;
}

BOOL KIV_Connect(LONG n, LPCWSTR host, LONG tcp, LONG udp, LONG localTcp, LONG localUdp)
{
    Record("KIV_Connect", n, host, tcp, udp, localTcp, localUdp);
    // Only the connecting flag changes; connected stays whatever the test set.
    Fake().connecting = true;
    return TRUE;
}

BOOL KIV_Disconnect(LONG n) { Record("KIV_Disconnect", n); return TRUE; }
BOOL KIV_IsConnected(LONG) { return Fake().connected; }
BOOL KIV_IsConnecting(LONG) { return Fake().connecting; }
BOOL KIV_IsAuthorized(LONG) { return Fake().authorized; }

BOOL KIV_DoLogin(LONG n, LPCWSTR nick, LPCWSTR password)
{
    Record("KIV_DoLogin", n, nick, password);
    return TRUE;
}

BOOL KIV_DoLogout(LONG n) { Record("KIV_DoLogout", n); return TRUE; }

LONG KIV_GetMyChannelID(LONG n)
{
    // Recorded because the channels test counts these calls to measure how often the pages
    // refresh.
    Record("KIV_GetMyChannelID", n);
    return Fake().myChannelID;
}

BOOL KIV_GetChannel(LONG, LONG id, KIV_Channel* channel)
{
    // An unknown id returns FALSE and leaves the caller's record as it was.
    auto it = Fake().channels.find(id);
    if (it == Fake().channels.end())
        return FALSE;
    channel->nChannelID = id;
    channel->nParentID = it->second.parentID;
    Copy(channel->szName, sizeof(channel->szName) / sizeof(WCHAR), it->second.name);
    return TRUE;
}

LONG KIV_GetChannelParentID(LONG, LONG id)
{
    auto it = Fake().channels.find(id);
    // An unknown id answers 0, which ends the parent walks here and in KIV_GetChannels, since they
    // stop at any parent below 1.
    return it != Fake().channels.end() ? it->second.parentID : 0;
}

BOOL KIV_GetChannelPath(LONG n, LONG id, LPWSTR path)
{
    Record("KIV_GetChannelPath", n, id);
    auto it = Fake().channels.find(id);
    if (it == Fake().channels.end())
        return FALSE;
    Copy(path, KIV_STRLEN, it->second.path);
    return TRUE;
}

BOOL KIV_DoJoinChannel(LONG n, LPCWSTR path, LPCWSTR password, LPCWSTR topic, LPCWSTR opPassword)
{
    Record("KIV_DoJoinChannel", n, path, password, topic, opPassword);
    return TRUE;
}

BOOL KIV_DoLeaveChannel(LONG n) { Record("KIV_DoLeaveChannel", n); return TRUE; }

BOOL KIV_GetUser(LONG, LONG id, KIV_User* user)
{
    auto it = Fake().users.find(id);
    if (it == Fake().users.end())
        return FALSE;
    user->nUserID = id;
    Copy(user->szNickName, sizeof(user->szNickName) / sizeof(WCHAR), it->second);
    return TRUE;
}

BOOL KIV_GetChannels(LONG n, LONG count, const LONG* ids, KIV_Channel* channels, LONG* depths)
{
    // Records "depths" or "records" depending on whether a depth array was passed, so a test can
    // check that no per-row ancestor walk was asked for. When disconnected it returns FALSE
    // without touching the arrays.
    Record("KIV_GetChannels", n, count, depths != nullptr ? L"depths" : L"records");
    if (!Fake().connected)
        return FALSE;
    for (LONG i = 0; i < count; ++i) {
        // Each record is zeroed first, so an id the engine does not know comes back blank.
        std::memset(&channels[i], 0, sizeof(channels[i]));
        // The depth is the number of ancestors, or -1 for an unknown id. For the chain 4 → 2 → 1 →
        // 0, id 4 gets depth 2. The cap of 64 also ends a loop of parents.
        LONG depth = -1;
        if (KIV_GetChannel(n, ids[i], &channels[i])) {
            depth = 0;
            for (LONG parent = KIV_GetChannelParentID(n, ids[i]); parent >= 1 && depth < 64;
                 parent = KIV_GetChannelParentID(n, parent))
                ++depth;
        }
        if (depths != nullptr)
            depths[i] = depth;
    }
    return TRUE;
}

BOOL KIV_GetUsers(LONG n, LONG count, const LONG* ids, KIV_User* users)
{
    Record("KIV_GetUsers", n, count);
    if (!Fake().connected)
        return FALSE;
    for (LONG i = 0; i < count; ++i) {
        std::memset(&users[i], 0, sizeof(users[i]));
        // An unknown user leaves its record zeroed and does not fail the whole call.
        KIV_GetUser(n, ids[i], &users[i]);
    }
    return TRUE;
}

BOOL KIV_GetChannelUsers(LONG n, LONG channelID, LONG max, LONG* ids, LONG* count)
{
    Record("KIV_GetChannelUsers", n, channelID);
    auto it = Fake().members.find(channelID);
    if (!Fake().connected || it == Fake().members.end())
        return FALSE;
    // Writes at most max ids but reports the full member count, so a caller can tell that its
    // buffer was too small. An unknown channel, or no connection, returns FALSE and leaves count
    // unset.
    for (size_t i = 0; i < it->second.size() && static_cast<LONG>(i) < max; ++i)
        ids[i] = it->second[i];
    *count = static_cast<LONG>(it->second.size());
    return TRUE;
}

LONG KIV_GetPendingEventCount(LONG)
{
    // Answers what the test set, standing for how many events of the current batch are still
    // queued.
    return Fake().pendingEvents;
}

BOOL KIV_GetChannelFilesCount(LONG n, LONG channelID, LONG* count)
{
    Record("KIV_GetChannelFilesCount", n, channelID);
    auto it = Fake().files.find(channelID);
    if (it == Fake().files.end())
        return FALSE;
    *count = static_cast<LONG>(it->second.size());
    return TRUE;
}

BOOL KIV_GetChannelFileID(LONG, LONG channelID, LONG index, LONG* fileID)
{
    auto it = Fake().files.find(channelID);
    if (it == Fake().files.end() || index < 0 || static_cast<size_t>(index) >= it->second.size())
        return FALSE;
    *fileID = it->second[static_cast<size_t>(index)].fileID;
    return TRUE;
}

BOOL KIV_GetChannelFileInfo(LONG, LONG fileID, KIV_FileInfo* info)
{
    // A file is found by its id across every channel's list, taking the first match.
    for (const auto& entry : Fake().files) {
        for (const FakeFile& file : entry.second) {
            if (file.fileID == fileID) {
                info->nFileID = fileID;
                Copy(info->szFileName, sizeof(info->szFileName) / sizeof(WCHAR), file.name);
                return TRUE;
            }
        }
    }
    return FALSE;
}

BOOL KIV_DoRecvFile(LONG n, LONG fileID, LPCWSTR path)
{
    Record("KIV_DoRecvFile", n, fileID, path);
    // Whether a receive succeeds is chosen by the test through recvFileSucceeds.
    return Fake().recvFileSucceeds;
}

BOOL KIV_DoSendFile(LONG n, LPCWSTR path)
{
    Record("KIV_DoSendFile", n, path);
    return Fake().sendFileSucceeds;
}

BOOL KIV_DoDeleteFile(LONG n, LONG fileID) { Record("KIV_DoDeleteFile", n, fileID); return TRUE; }
BOOL KIV_StartTransmitting(LONG n) { Record("KIV_StartTransmitting", n); return TRUE; }
BOOL KIV_StopTransmitting(LONG n) { Record("KIV_StopTransmitting", n); return TRUE; }
LONG KIV_GetInputDevicesCount(LONG, LONG) { return static_cast<LONG>(Fake().inputDevices.size()); }
LONG KIV_GetOutputDevicesCount(LONG, LONG) { return static_cast<LONG>(Fake().outputDevices.size()); }

namespace {

BOOL GetDevice(const std::vector<FakeDevice>& devices, LONG index, KIV_SoundDevice* device)
{
    // Checks the index against the list's bounds before reading.
    if (index < 0 || static_cast<size_t>(index) >= devices.size())
        return FALSE;
    device->nDeviceID = devices[static_cast<size_t>(index)].deviceID;
    Copy(device->szDeviceName, sizeof(device->szDeviceName) / sizeof(WCHAR), devices[static_cast<size_t>(index)].name);
    return TRUE;
}

}  // namespace

BOOL KIV_GetInputDevice(LONG, LONG, LONG index, KIV_SoundDevice* device)
{
    return GetDevice(Fake().inputDevices, index, device);
}

BOOL KIV_GetOutputDevice(LONG, LONG, LONG index, KIV_SoundDevice* device)
{
    return GetDevice(Fake().outputDevices, index, device);
}

BOOL KIV_LaunchSoundSystem(LONG n, LONG system, LONG input, LONG output, LONG rate, LONG quality, BOOL stereo)
{
    Record("KIV_LaunchSoundSystem", n, system, input, output, rate, quality, stereo);
    return TRUE;
}

BOOL KIV_ShutdownSoundSystem(LONG n) { Record("KIV_ShutdownSoundSystem", n); return TRUE; }

BOOL KIV_IsSoundSystemInitialized(LONG n)
{
    Record("KIV_IsSoundSystemInitialized", n);
    return Fake().soundInitialized;
}

BOOL KIV_SetEncoderComplexity(LONG n, LONG complexity)
{
    Record("KIV_SetEncoderComplexity", n, complexity);
    // Only complexities 0 through 5 are accepted; the call is recorded either way.
    return complexity >= 0 && complexity <= 5;
}

BOOL KIV_RegisterHotKey(LONG n, LONG id, BOOL ctrl, BOOL alt, BOOL shift, BOOL win, LONG vk)
{
    Record("KIV_RegisterHotKey", n, id, ctrl, alt, shift, win, vk);
    return TRUE;
}

BOOL KIV_UnregisterHotKey(LONG n, LONG id) { Record("KIV_UnregisterHotKey", n, id); return TRUE; }
BOOL KIV_InstallTestHook(LONG n, HWND hWnd) { Record("KIV_InstallTestHook", n, hWnd); return TRUE; }
BOOL KIV_RemoveTestHook(LONG n) { Record("KIV_RemoveTestHook", n); return TRUE; }

BOOL KIV_EnableVoiceActivation(LONG n, BOOL enable)
{
    Record("KIV_EnableVoiceActivation", n, enable);
    return TRUE;
}

BOOL KIV_SetVoiceActivationLevel(LONG n, LONG level)
{
    Record("KIV_SetVoiceActivationLevel", n, level);
    return TRUE;
}
