// The Sound page: devices, sample rate, quality and complexity, the hot key
// for push-to-talk, voice activation.
#pragma once

#include "handheld/TabPageDlg.h"

class CSoundDlg : public CTabPageDlg
{
public:
    explicit CSoundDlg(CWnd* pParent = nullptr);
    void UpdatePage() override;
    BOOL OnInitDialog() override;
    // The engine's device error came (one that did not answer, or was lost).
    void OnSoundDeviceError();

    // The encoder takes complexities 0 to 5.
    static const int COMPLEXITY_MIN = 0;
    static const int COMPLEXITY_MAX = 5;

protected:
    DECLARE_MESSAGE_MAP()
    void DoDataExchange(CDataExchange* pDX) override;

    afx_msg void OnRate8000() { m_nSampleRate = 8000; }
    afx_msg void OnRate16000() { m_nSampleRate = 16000; }
    afx_msg void OnRate32000() { m_nSampleRate = 32000; }
    afx_msg void OnInitSound();
    CString LaunchFailure(bool unanswered) const;
    bool DeviceErrorCame() const;
    afx_msg void OnRegister();
    afx_msg void OnVoiceActivated();
    afx_msg void OnVoiceLevelDraw(NMHDR* pNMHDR, LRESULT* pResult);
    afx_msg LRESULT OnTestKeyToggle(WPARAM wParam, LPARAM lParam);

    CComboBox m_wndInputDevices;
    CComboBox m_wndOutputDevices;
    CSliderCtrl m_wndQuality;
    CSliderCtrl m_wndComplexity;
    CButton m_btnInitSound;
    CEdit m_wndHotKey;
    CButton m_btnVoiceActivated;
    CSliderCtrl m_wndVoiceLevel;

    LONG m_nHotKey = 0;
    LONG m_nSampleRate = 8000;
    bool m_bDeviceError = false;  // the engine raised its device error since the last launch
};
