/* voice-host HOST TCP-PORT UDP-PORT NICKNAME [CHANNEL]: a voice client in
 * plain C over the flat client library. Opens the first listed ALSA capture
 * and playback devices, connects, logs in, joins CHANNEL ("/" when not given)
 * and prints who comes, goes and talks, one line each, until Ctrl+C. Build:
 *   cc voice-host.c $(pkg-config --cflags --libs kivvoipce) -o voice-host */
#include <KivVoIPCE.h>

#include <locale.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>

#define SOUND_SYSTEM_ALSA 3
#define SAMPLE_RATE 16000
#define QUALITY 5 /* 1 to 10 */

/* Atomic: Ctrl+C may reach any of the process's threads, the engine's too. */
static atomic_int g_stop = 0;
static int g_failed = 0;
static LONG g_engine = 0;
static WCHAR g_nickname[KIV_STRLEN];
static WCHAR g_channel[KIV_STRLEN] = L"/";

static void OnSignal(int signum)
{
    (void)signum;
    g_stop = 1;
}

static void Fail(const char* what)
{
    fprintf(stderr, "voice-host: %s\n", what);
    g_failed = 1;
    g_stop = 1;
}

/* A user's line: "<what> <nickname>", or the id of one already gone. */
static void PrintUser(const char* what, LONG userID)
{
    KIV_User user;
    if (KIV_GetUser(g_engine, userID, &user))
        printf("%s %ls\n", what, user.szNickName);
    else
        printf("%s user %ld\n", what, (long)userID);
}

/* The engine's events come here, one at a time, on the main thread. */
static LRESULT CALLBACK OnEvent(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    WCHAR path[KIV_STRLEN];
    switch (message) {
    case WM_KIVVOIP_CONNECTSUCCESS:
        printf("connected\n");
        if (!KIV_DoLogin(g_engine, g_nickname, L""))
            Fail("cannot log in");
        return 1;
    case WM_KIVVOIP_CONNECTFAILED:
    case WM_KIVVOIP_CONNECTIONLOST:
        Fail(message == WM_KIVVOIP_CONNECTFAILED ? "cannot connect" : "connection lost");
        return 1;
    case WM_KIVVOIP_ACCEPTED:
        printf("logged in as user %ld\n", (long)wParam);
        if (!KIV_DoJoinChannel(g_engine, g_channel, L"", L"", L""))
            Fail("cannot join");
        return 1;
    case WM_KIVVOIP_JOINEDCHANNEL:
        if (KIV_GetChannelPath(g_engine, (LONG)wParam, path))
            printf("joined %ls\n", path);
        return 1;
    case WM_KIVVOIP_COMMANDERROR:
        if (KIV_GetErrorMessage((LONG)wParam, path))
            printf("error %ld: %ls\n", (long)wParam, path);
        return 1;
    case WM_KIVVOIP_ADDUSER:
        if ((LONG)lParam == KIV_GetMyChannelID(g_engine))
            PrintUser("came", (LONG)wParam);
        return 1;
    case WM_KIVVOIP_REMOVEUSER:
        if ((LONG)lParam == KIV_GetMyChannelID(g_engine))
            PrintUser("went", (LONG)wParam);
        return 1;
    case WM_KIVVOIP_USERTALKING:
    case WM_KIVVOIP_USERSTOPPEDTALKING:
        PrintUser(message == WM_KIVVOIP_USERTALKING ? "talking" : "stopped talking", (LONG)wParam);
        return 1;
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

/* The id of the first device listed for a direction; -1 when none is. */
static LONG FirstDevice(BOOL input)
{
    KIV_SoundDevice device;
    BOOL listed = input ? KIV_GetInputDevice(g_engine, SOUND_SYSTEM_ALSA, 0, &device)
                        : KIV_GetOutputDevice(g_engine, SOUND_SYSTEM_ALSA, 0, &device);
    return listed ? device.nDeviceID : -1;
}

int main(int argc, char** argv)
{
    WNDCLASSW windowClass = {0};
    WCHAR host[KIV_STRLEN];
    HWND window;
    MSG msg;
    setlocale(LC_ALL, "");
    setvbuf(stdout, NULL, _IOLBF, 0);
    if (argc < 5 || argc > 6) {
        fprintf(stderr, "usage: voice-host HOST TCP-PORT UDP-PORT NICKNAME [CHANNEL]\n");
        return 2;
    }
    if (mbstowcs(host, argv[1], KIV_STRLEN) >= KIV_STRLEN || mbstowcs(g_nickname, argv[4], KIV_STRLEN) >= KIV_STRLEN ||
        (argc == 6 && mbstowcs(g_channel, argv[5], KIV_STRLEN) >= KIV_STRLEN)) {
        fprintf(stderr, "voice-host: an argument is too long or not text\n");
        return 2;
    }
    signal(SIGINT, OnSignal);
    signal(SIGTERM, OnSignal);

    /* The engine's events go to a window of this thread. */
    windowClass.lpfnWndProc = OnEvent;
    windowClass.lpszClassName = L"VoiceHost";
    RegisterClassW(&windowClass);
    window = CreateWindowExW(0, L"VoiceHost", L"voice host", 0, 0, 0, 0, 0, NULL, NULL, NULL, NULL);
    if (window == NULL || !KIV_InitVoIP(window, FALSE, &g_engine)) {
        fprintf(stderr, "voice-host: no engine\n");
        return 1;
    }
    if (!KIV_LaunchSoundSystem(g_engine, SOUND_SYSTEM_ALSA, FirstDevice(TRUE), FirstDevice(FALSE), SAMPLE_RATE,
                               QUALITY, FALSE))
        Fail("no sound device opens");
    else if (!KIV_Connect(g_engine, host, atoi(argv[2]), atoi(argv[3]), 0, 0))
        Fail("cannot connect");

    /* Take the events until Ctrl+C (or a failure). */
    while (!g_stop) {
        while (!g_stop && PeekMessageW(&msg, NULL, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        Sleep(10);
    }
    KIV_CloseVoIP(g_engine);
    DestroyWindow(window);
    printf("closed\n");
    return g_failed;
}
