/* The public headers as a C program includes them, built by the C compiler
 * with every warning: a header that only C++ takes fails the build. */
#include "KivVoIPCE.h"
#include "KivVoIPMessages.h"
#include "WinPlatform.h"

_Static_assert(sizeof(KIV_User) == KIV_USER_SIZE, "user record size");
_Static_assert(WM_KIVVOIP_USERTALKING == WM_USER + 467, "talking message");

/* One use of each kind of name, so that a declaration C cannot take shows. */
int KivVoIPCEHeaderCheck(void);
int KivVoIPCEHeaderCheck(void)
{
    KIV_Channel channel;
    MSG msg;
    WNDCLASSW windowClass;
    UserAudioData audio;
    BOOL (*init)(HWND, BOOL, LONG*) = KIV_InitVoIP;
    BOOL (*peek)(LPMSG, HWND, UINT, UINT, UINT) = PeekMessageW;
    (void)init;
    (void)peek;
    channel.nChannelID = 1;
    msg.message = WM_KIVVOIP_USERSTOPPEDTALKING;
    windowClass.lpfnWndProc = DefWindowProcW;
    audio.nSamples = 0;
    return (int)channel.nChannelID + (int)msg.message + (windowClass.lpfnWndProc != 0) + audio.nSamples;
}
