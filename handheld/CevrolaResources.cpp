// The dialog templates, as a resource script would give them. Positions are
// in dialog units; a page lies over its parent from the top left, so its
// controls start below the tab bar.
#include <mutex>

#include "handheld/resource.h"
#include "platform/AfxWin.h"

namespace {

// Font name and point size shared by all five templates below.
const wchar_t FONT[] = L"MS Shell Dlg";
const WORD FONT_SIZE = 8;
// Style of every push button here: a tab stop and a plain push button.
const DWORD PUSH = WS_TABSTOP | BS_PUSHBUTTON;
// Bordered single-line edit that scrolls sideways and takes a tab stop; the password boxes add
// ES_PASSWORD to it.
const DWORD TEXT_EDIT = WS_TABSTOP | WS_BORDER | ES_AUTOHSCROLL;

// The main dialog holds only the tab strip. The pages are separate child dialogs laid over it, so
// its height is just the tab bar.
const AfxDialogItem kMainItems[] = {
    {WC_TABCONTROLW, IDC_TAB, L"Tab1", WS_TABSTOP, 1, 2, 160, 13},
};

// Content starts at y 24, below the tab bar. A combo box's height of 60 includes its dropped-down
// list. WS_GROUP on the 8 KHz button opens the group in which the three automatic radio buttons
// exclude each other. The group boxes come last, and their rectangles enclose the controls above
// them.
const AfxDialogItem kSoundItems[] = {
    {WC_STATICW, IDC_STATIC, L"Input device", SS_LEFT, 8, 24, 60, 8},
    {WC_COMBOBOXW, IDC_INPUT_DEVICES, L"", WS_TABSTOP | CBS_DROPDOWNLIST, 8, 32, 130, 60},
    {WC_STATICW, IDC_STATIC, L"Output device", SS_LEFT, 8, 40, 60, 8},
    {WC_COMBOBOXW, IDC_OUTPUT_DEVICES, L"", WS_TABSTOP | CBS_DROPDOWNLIST, 8, 48, 130, 60},
    {WC_BUTTONW, IDC_RATE_8KHZ, L"8 KHz", WS_TABSTOP | BS_AUTORADIOBUTTON | WS_GROUP, 8, 56, 40, 10},
    {WC_BUTTONW, IDC_RATE_16KHZ, L"16 KHz", WS_TABSTOP | BS_AUTORADIOBUTTON, 52, 56, 40, 10},
    {WC_BUTTONW, IDC_RATE_32KHZ, L"32 KHz", WS_TABSTOP | BS_AUTORADIOBUTTON, 96, 56, 40, 10},
    {WC_STATICW, IDC_STATIC, L"Voice quality", SS_LEFT, 8, 64, 60, 8},
    {TRACKBAR_CLASSW, IDC_QUALITY, L"Slider1", WS_TABSTOP | TBS_AUTOTICKS, 64, 64, 74, 8},
    {WC_STATICW, IDC_STATIC, L"Complexity", SS_LEFT, 8, 72, 60, 8},
    {TRACKBAR_CLASSW, IDC_COMPLEXITY, L"Slider2", WS_TABSTOP | TBS_AUTOTICKS, 64, 72, 74, 8},
    {WC_BUTTONW, IDC_INIT_SOUND, L"Initialize sound", PUSH, 8, 80, 80, 8},
    {WC_STATICW, IDC_STATIC, L"Key comb.", SS_LEFT, 8, 104, 40, 8},
    {WC_EDITW, IDC_HOTKEY, L"", WS_BORDER | ES_READONLY, 52, 104, 30, 8},
    {WC_BUTTONW, IDC_REGISTER, L"Register", PUSH, 96, 104, 42, 8},
    {WC_BUTTONW, IDC_VOICE_ACTIVATED, L"Voice activated", WS_TABSTOP | BS_AUTOCHECKBOX, 8, 112, 80, 8},
    {TRACKBAR_CLASSW, IDC_VOICE_LEVEL, L"Slider1", WS_TABSTOP | TBS_AUTOTICKS, 8, 120, 130, 8},
    {WC_BUTTONW, IDC_STATIC, L"Sound system initialization", BS_GROUPBOX, 2, 16, 142, 78},
    {WC_BUTTONW, IDC_STATIC, L"Voice transmission", BS_GROUPBOX, 2, 96, 142, 40},
};

// The password edit uses ES_PASSWORD, so its text is masked.
const AfxDialogItem kServerItems[] = {
    {WC_STATICW, IDC_STATIC, L"Host-address", SS_LEFT, 8, 24, 60, 8},
    {WC_EDITW, IDC_HOST, L"", TEXT_EDIT, 70, 24, 78, 8},
    {WC_STATICW, IDC_STATIC, L"TCP port", SS_LEFT, 8, 32, 60, 8},
    {WC_EDITW, IDC_TCP_PORT, L"", TEXT_EDIT, 70, 32, 40, 8},
    {WC_STATICW, IDC_STATIC, L"UDP port", SS_LEFT, 8, 40, 60, 8},
    {WC_EDITW, IDC_UDP_PORT, L"", TEXT_EDIT, 70, 40, 40, 8},
    {WC_BUTTONW, IDC_CONNECT, L"Connect", PUSH, 70, 48, 60, 8},
    {WC_BUTTONW, IDC_STATIC, L"Connect to server", BS_GROUPBOX, 2, 16, 151, 46},
    {WC_STATICW, IDC_STATIC, L"Nick name", SS_LEFT, 8, 72, 60, 8},
    {WC_EDITW, IDC_NICKNAME, L"", TEXT_EDIT, 70, 72, 78, 8},
    {WC_STATICW, IDC_STATIC, L"Server password", SS_LEFT, 8, 80, 60, 8},
    {WC_EDITW, IDC_SERVER_PASSWORD, L"", TEXT_EDIT | ES_PASSWORD, 70, 80, 78, 8},
    {WC_BUTTONW, IDC_LOGIN, L"Login", PUSH, 70, 88, 60, 8},
    {WC_BUTTONW, IDC_STATIC, L"Server login", BS_GROUPBOX, 2, 64, 151, 40},
};

// LBS_NOTIFY makes both list boxes send the selection changes that ChannelsDlg's message map
// handles. The channel list has no LBS_SORT, so rows stay in the order they are added.
const AfxDialogItem kChannelsItems[] = {
    {WC_LISTBOXW, IDC_CHANNELS, L"", WS_TABSTOP | WS_BORDER | LBS_NOTIFY, 8, 24, 139, 48},
    {WC_STATICW, IDC_STATIC, L"Channel", SS_LEFT, 8, 80, 34, 8},
    {WC_EDITW, IDC_CHANNEL_PATH, L"", TEXT_EDIT, 44, 80, 103, 8},
    {WC_STATICW, IDC_STATIC, L"Passwd", SS_LEFT, 8, 88, 34, 8},
    {WC_EDITW, IDC_CHANNEL_PASSWORD, L"", TEXT_EDIT | ES_PASSWORD, 44, 88, 60, 8},
    {WC_BUTTONW, IDC_JOIN, L"Join", PUSH, 108, 88, 40, 8},
    {WC_LISTBOXW, IDC_USERS, L"", WS_TABSTOP | WS_BORDER | LBS_NOTIFY, 8, 112, 139, 56},
    {WC_BUTTONW, IDC_STATIC, L"Channels on server", BS_GROUPBOX, 2, 16, 151, 86},
    {WC_BUTTONW, IDC_STATIC, L"Users in joined channel", BS_GROUPBOX, 2, 104, 151, 72},
};

// LBS_SORT keeps the file names in sorted order whatever order they are added in.
const AfxDialogItem kFilesItems[] = {
    {WC_LISTBOXW, IDC_FILES, L"", WS_TABSTOP | WS_BORDER | LBS_NOTIFY | LBS_SORT, 8, 24, 142, 120},
    {WC_BUTTONW, IDC_DOWNLOAD, L"Download", PUSH, 8, 160, 44, 8},
    {WC_BUTTONW, IDC_UPLOAD, L"Upload", PUSH, 56, 160, 44, 8},
    {WC_BUTTONW, IDC_STATIC, L"Files available in joined channel", BS_GROUPBOX, 2, 16, 154, 136},
    {WC_BUTTONW, IDC_DELETE, L"Delete", PUSH, 104, 160, 44, 8},
};

// Expands to the array and its element count. It works only on a true array, not on a pointer.
#define ITEMS(a) a, sizeof(a) / sizeof((a)[0])
// One template per dialog id, each with its caption, size in dialog units, font and item list; the
// pages have empty captions.
const AfxDialogTemplate kTemplates[] = {
    {IDD_CEVROLA_DIALOG, L"Velmoran 3 CE client", 162, 194, FONT_SIZE, FONT, ITEMS(kMainItems)},
    {IDD_SOUND, L"", 146, 201, FONT_SIZE, FONT, ITEMS(kSoundItems)},
    {IDD_SERVER, L"", 155, 199, FONT_SIZE, FONT, ITEMS(kServerItems)},
    {IDD_CHANNELS, L"", 155, 201, FONT_SIZE, FONT, ITEMS(kChannelsItems)},
    {IDD_FILES, L"", 158, 201, FONT_SIZE, FONT, ITEMS(kFilesItems)},
};

}  // namespace

void CevrolaRegisterResources()
{
    static std::once_flag once;
    // call_once lets every dialog construction call this while registering the templates only
    // once, even across threads.
    std::call_once(once, [] {
        for (const AfxDialogTemplate& t : kTemplates)
            AfxRegisterDialogTemplate(&t);
    });
}
