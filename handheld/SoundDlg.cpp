/*
 * Sets up the sound system from the Sound page and explains why a launch failed. OnInitDialog
 * fills the device lists and the slider ranges once; UpdatePage then locks the devices and quality
 * while the engine's sound system is up, and OnInitSound toggles the system on or off. When a
 * launch fails, the attempt is timed, and if it took long enough the page waits for the engine's
 * device error to tell a device that did not answer from one that is gone or busy. The hot key is
 * learned through a test hook whose toggle message carries the key in wParam.
 */
#include "handheld/SoundDlg.h"

#include "events/include/KivVoIPMessages.h"
#include "handheld/Engine.h"
#include "handheld/resource.h"

#include <chrono>
#include <thread>

namespace {

// The handheld lists its own sound system (1); on this platform sound runs
// over ALSA (3), and the handheld's systems have no devices.
const LONG SOUND_SYSTEM = 3;
// A single hot key id serves the page, so OnRegister can drop the old binding before it makes a
// new one.
const LONG HOT_KEY_ID = 1;
const int QUALITY_MIN = 1;
const int QUALITY_MAX = 10;
// Both sliders start at 2, which lies inside both the quality range 1..10 and the complexity range
// 0..5.
const int INITIAL_POSITION = 2;
const int VOICE_LEVEL_MAX = 20;
// The engine waits two seconds for a device to open; a launch that took
// about that long may have waited for one that never answered. The engine
// then raises its device error, which comes through the window's queue.
const std::chrono::milliseconds UNANSWERED_LAUNCH(1500);
// This bounds the wait in DeviceErrorCame, so a failed launch that raises no error delays the
// report by at most about three seconds.
const std::chrono::milliseconds DEVICE_ERROR_WAIT(3000);

void FillDevices(CComboBox& list, bool input)
{
    LONG count = input ? KIV_GetInputDevicesCount(g_nEngineInstance, SOUND_SYSTEM)
                      : KIV_GetOutputDevicesCount(g_nEngineInstance, SOUND_SYSTEM);
    for (LONG i = 0; i < count; ++i) {
        KIV_SoundDevice device = {};
        BOOL ok = input ? KIV_GetInputDevice(g_nEngineInstance, SOUND_SYSTEM, i, &device)
                        : KIV_GetOutputDevice(g_nEngineInstance, SOUND_SYSTEM, i, &device);
        // A device that cannot be read is skipped, so rows and engine indexes can differ; the
        // device id, not the row number, is what OnInitSound passes on.
        if (!ok)
            continue;
        int row = list.AddString(device.szDeviceName);
        list.SetItemData(row, static_cast<DWORD_PTR>(static_cast<INT_PTR>(device.nDeviceID)));
    }
    // The first device is preselected.
    list.SetCurSel(0);
}

}  // namespace

BEGIN_MESSAGE_MAP(CSoundDlg, CTabPageDlg)
    ON_BN_CLICKED(IDC_RATE_8KHZ, &CSoundDlg::OnRate8000)
    ON_BN_CLICKED(IDC_RATE_16KHZ, &CSoundDlg::OnRate16000)
    ON_BN_CLICKED(IDC_RATE_32KHZ, &CSoundDlg::OnRate32000)
    ON_BN_CLICKED(IDC_INIT_SOUND, &CSoundDlg::OnInitSound)
    ON_BN_CLICKED(IDC_REGISTER, &CSoundDlg::OnRegister)
    ON_BN_CLICKED(IDC_VOICE_ACTIVATED, &CSoundDlg::OnVoiceActivated)
    ON_NOTIFY(NM_CUSTOMDRAW, IDC_VOICE_LEVEL, &CSoundDlg::OnVoiceLevelDraw)
    ON_MESSAGE(WM_KIVVOIP_TESTKEYTOGGLE, &CSoundDlg::OnTestKeyToggle)
END_MESSAGE_MAP()

CSoundDlg::CSoundDlg(CWnd* pParent) : CTabPageDlg(IDD_SOUND, pParent)
{
}

void CSoundDlg::DoDataExchange(CDataExchange* pDX)
{
    CTabPageDlg::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_INPUT_DEVICES, m_wndInputDevices);
    DDX_Control(pDX, IDC_OUTPUT_DEVICES, m_wndOutputDevices);
    DDX_Control(pDX, IDC_QUALITY, m_wndQuality);
    DDX_Control(pDX, IDC_COMPLEXITY, m_wndComplexity);
    DDX_Control(pDX, IDC_INIT_SOUND, m_btnInitSound);
    DDX_Control(pDX, IDC_HOTKEY, m_wndHotKey);
    DDX_Control(pDX, IDC_VOICE_ACTIVATED, m_btnVoiceActivated);
    DDX_Control(pDX, IDC_VOICE_LEVEL, m_wndVoiceLevel);
}

BOOL CSoundDlg::OnInitDialog()
{
    CTabPageDlg::OnInitDialog();
    FillDevices(m_wndInputDevices, true);
    FillDevices(m_wndOutputDevices, false);
    m_wndQuality.SetRange(QUALITY_MIN, QUALITY_MAX);
    m_wndQuality.SetPos(INITIAL_POSITION);
    m_wndComplexity.SetRange(COMPLEXITY_MIN, COMPLEXITY_MAX);
    m_wndComplexity.SetPos(INITIAL_POSITION);
    m_wndVoiceLevel.SetRange(0, VOICE_LEVEL_MAX);
    return TRUE;
}

void CSoundDlg::UpdatePage()
{
    // Quality and devices can change only while the sound system is off; complexity stays enabled
    // because OnInitSound applies it every time.
    BOOL initialized = KIV_IsSoundSystemInitialized(g_nEngineInstance);
    m_wndInputDevices.EnableWindow(!initialized);
    m_wndOutputDevices.EnableWindow(!initialized);
    m_wndQuality.EnableWindow(!initialized);
    m_btnInitSound.SetWindowText(initialized ? L"Shutdown Sound" : L"Initialize Sound");
}

void CSoundDlg::OnInitSound()
{
    // Both ids are read from the rows selected now, before the branch decides between launch and
    // shutdown.
    LONG inputID = static_cast<LONG>(m_wndInputDevices.GetItemData(m_wndInputDevices.GetCurSel()));
    LONG outputID = static_cast<LONG>(m_wndOutputDevices.GetItemData(m_wndOutputDevices.GetCurSel()));
    if (KIV_IsSoundSystemInitialized(g_nEngineInstance))
        KIV_ShutdownSoundSystem(g_nEngineInstance);
    else {
        // The flag is cleared before the launch, so only an error raised by this launch counts.
        m_bDeviceError = false;
        const auto started = std::chrono::steady_clock::now();
        if (!KIV_LaunchSoundSystem(g_nEngineInstance, SOUND_SYSTEM, inputID, outputID, m_nSampleRate,
                                   m_wndQuality.GetPos(), FALSE)) {
            // Example: a launch that fails after 1.7 s passes the 1.5 s test and then waits up to
            // 3 s for the device error; one that fails after 0.2 s short-circuits and is reported
            // as gone or busy at once.
            bool unanswered = std::chrono::steady_clock::now() - started >= UNANSWERED_LAUNCH && DeviceErrorCame();
            AfxReportError(LaunchFailure(unanswered).c_str());
        }
    }
    // Complexity is applied after either branch, so it also reaches the engine on shutdown; the
    // slider's range matches the 0 to 5 that the engine takes.
    KIV_SetEncoderComplexity(g_nEngineInstance, m_wndComplexity.GetPos());
    UpdatePage();
}

void CSoundDlg::OnSoundDeviceError()
{
    m_bDeviceError = true;
}

// Waits (bounded) for the engine's device error: the library may deliver it
// while this thread peeks (then OnSoundDeviceError notes it) or leave it
// posted (then it stays queued and is shown as any event is).
bool CSoundDlg::DeviceErrorCame() const
{
    const auto deadline = std::chrono::steady_clock::now() + DEVICE_ERROR_WAIT;
    MSG msg;
    // PM_NOREMOVE leaves a queued error in place for the normal handler; the loop polls every 10
    // ms until the flag is set, the message is waiting, or the deadline passes.
    while (!m_bDeviceError &&
           !PeekMessageW(&msg, nullptr, WM_KIVVOIP_SOUNDDEVICEERROR, WM_KIVVOIP_SOUNDDEVICEERROR, PM_NOREMOVE)) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Why "Initialize Sound" left the sound system off, with the devices it tried.
CString CSoundDlg::LaunchFailure(bool unanswered) const
{
    // An empty list explains the failure better than a device name would; input is checked first,
    // and which list is empty picks the word in the text.
    if (m_wndInputDevices.GetCount() == 0 || m_wndOutputDevices.GetCount() == 0) {
        CString text;
        text.Format(L"Initialize Sound: no %ls device found: the sound system (ALSA) lists none. Without a sound "
                    L"card, run scripts/virtual-sound and start cevrola with what `scripts/virtual-sound env` prints",
                    m_wndInputDevices.GetCount() == 0 ? L"input" : L"output");
        return text;
    }
    CString input;
    CString output;
    m_wndInputDevices.GetLBText(m_wndInputDevices.GetCurSel(), input);
    m_wndOutputDevices.GetLBText(m_wndOutputDevices.GetCurSel(), output);
    CString text;
    text.Format(L"Initialize Sound: input device \"%ls\" (with output device \"%ls\") could not be opened "
                L"for capture at %d Hz: %ls",
                input.c_str(), output.c_str(), static_cast<int>(m_nSampleRate),
                unanswered ? L"it did not answer (its sound server may be stopped or hung)"
                           : L"it is gone, busy, or does not take that rate");
    return text;
}

void CSoundDlg::OnRegister()
{
    // The old key is unregistered first so that a changed key never leaves the old one bound; the
    // hook then sends the next key pressed to this window.
    KIV_UnregisterHotKey(g_nEngineInstance, HOT_KEY_ID);
    KIV_InstallTestHook(g_nEngineInstance, m_hWnd);
    // 0 means no key has been learned yet, so nothing is registered.
    if (m_nHotKey != 0)
        KIV_RegisterHotKey(g_nEngineInstance, HOT_KEY_ID, FALSE, FALSE, FALSE, FALSE, m_nHotKey);
}

void CSoundDlg::OnVoiceActivated()
{
    KIV_EnableVoiceActivation(g_nEngineInstance, m_btnVoiceActivated.GetCheck() == BST_CHECKED);
}

void CSoundDlg::OnVoiceLevelDraw(NMHDR*, LRESULT* pResult)
{
    *pResult = 0;
    // Custom draw arrives whenever the slider repaints, so the engine's level follows the thumb
    // without a change handler; a result of 0 keeps the default drawing.
    KIV_SetVoiceActivationLevel(g_nEngineInstance, m_wndVoiceLevel.GetPos());
}

LRESULT CSoundDlg::OnTestKeyToggle(WPARAM wParam, LPARAM lParam)
{
    CString text;
    text.Format(L"%d", static_cast<int>(wParam));
    m_wndHotKey.SetWindowText(text);
    // wParam is the key code; it is shown as a number and kept for the next OnRegister.
    m_nHotKey = static_cast<LONG>(wParam);
    // An lParam of 0 removes the hook, which ends the key capture.
    if (lParam == 0)
        KIV_RemoveTestHook(g_nEngineInstance);
    return 1;
}
