/* The window messages that carry the client engine's events to a host
 * window: the control's hidden window and the flat library's host window get
 * the same. Each is sent, one at a time and in order, on the window's
 * thread; wParam and lParam carry what the comment beside its number says
 * (ids are those the engine's lookups take; 0 where nothing is said).
 * Compiles as C11 and as C++. */
#ifndef VELMORAN_KIVVOIPMESSAGES_H
#define VELMORAN_KIVVOIPMESSAGES_H

#include "WinPlatform.h"

#include <stdint.h>

#define WM_KIVVOIP_CONNECTSUCCESS (WM_USER + 451)        /* 0, 0 */
#define WM_KIVVOIP_CONNECTFAILED (WM_USER + 452)         /* 0, 0 */
#define WM_KIVVOIP_CONNECTIONLOST (WM_USER + 453)        /* 0, 0 */
#define WM_KIVVOIP_ACCEPTED (WM_USER + 454)              /* own user id, 0 */
#define WM_KIVVOIP_ADDUSER (WM_USER + 455)               /* user id, channel id */
#define WM_KIVVOIP_UPDATEUSER (WM_USER + 456)            /* user id, channel id */
#define WM_KIVVOIP_REMOVEUSER (WM_USER + 457)            /* user id, channel id */
#define WM_KIVVOIP_ADDCHANNEL (WM_USER + 458)            /* channel id, 0 */
#define WM_KIVVOIP_UPDATECHANNEL (WM_USER + 459)         /* channel id, 0 */
#define WM_KIVVOIP_REMOVECHANNEL (WM_USER + 460)         /* channel id, 0 */
#define WM_KIVVOIP_USERMESSAGE (WM_USER + 461)           /* sender's user id, message id */
#define WM_KIVVOIP_CHANNELMESSAGE (WM_USER + 462)        /* channel id, message id */
#define WM_KIVVOIP_KICKED (WM_USER + 463)                /* 0, 0 */
#define WM_KIVVOIP_SERVERUPDATE (WM_USER + 464)          /* 0, 0 */
#define WM_KIVVOIP_JOINEDCHANNEL (WM_USER + 465)         /* channel id, 0 */
#define WM_KIVVOIP_COMMANDERROR (WM_USER + 466)          /* error number, 0 */
#define WM_KIVVOIP_USERTALKING (WM_USER + 467)           /* user id, 0 */
#define WM_KIVVOIP_USERSTOPPEDTALKING (WM_USER + 468)    /* user id, 0 */
#define WM_KIVVOIP_USERFORWARDED (WM_USER + 469)         /* user id, 0 */
#define WM_KIVVOIP_LISTCOMMANDCOMPLETED (WM_USER + 470)  /* 0, 0 */
#define WM_KIVVOIP_LEFTCHANNEL (WM_USER + 471)           /* channel id, 0 */
#define WM_KIVVOIP_LOGGEDOUT (WM_USER + 472)             /* 0, 0 */
#define WM_KIVVOIP_ADDFILE (WM_USER + 473)               /* channel id, file id */
#define WM_KIVVOIP_REMOVEFILE (WM_USER + 474)            /* channel id, file id */
#define WM_KIVVOIP_FILETRANSFERBEGIN (WM_USER + 475)     /* transfer id, 0 */
#define WM_KIVVOIP_FILETRANSFERCOMPLETED (WM_USER + 476) /* transfer id, 0 */
#define WM_KIVVOIP_FILETRANSFERFAILED (WM_USER + 477)    /* transfer id, error number */
#define WM_KIVVOIP_BROADCASTMESSAGE (WM_USER + 478)      /* sender's user id, message id */
/* WM_USER + 479 is not used. */
#define WM_KIVVOIP_USERLOGGEDIN (WM_USER + 480)          /* user id, 0 */
#define WM_KIVVOIP_USERLOGGEDOUT (WM_USER + 481)         /* user id, 0 */
#define WM_KIVVOIP_SOUNDDEVICEERROR (WM_USER + 482)      /* device id, 0 */
#define WM_KIVVOIP_HOTKEYTOGGLE (WM_USER + 500)          /* hot-key id, 1 became active, 0 inactive */
#define WM_KIVVOIP_TESTKEYTOGGLE (WM_USER + 501)         /* virtual-key code, 1 key down, 0 key up */
#define WM_KIVVOIP_USERAUDIODATA (WM_USER + 550)         /* 0, pointer to a UserAudioData */
#define WM_KIVVOIP_DESTROYSINK (WM_USER + 551)           /* 0, 0: the control's window destroys itself */

/* What lParam of WM_KIVVOIP_USERAUDIODATA points at, valid during the send only. */
typedef struct UserAudioData
{
    int32_t reserved;
    int32_t nUserID;
    int32_t nSampleRate;
    const int16_t* pRawAudio;
    /* 0: the user's playback has finished. */
    int32_t nSamples;
} UserAudioData;

#endif
