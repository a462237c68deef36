// The main dialog: owns the engine instance, the tab control and the four
// pages, and turns the engine's event messages into page refreshes.
#pragma once

#include <chrono>
#include <vector>

#include "handheld/ChannelsDlg.h"
#include "handheld/FilesDlg.h"
#include "handheld/ServerDlg.h"
#include "handheld/SoundDlg.h"

class CCevrolaDlg : public CDialog
{
public:
    explicit CCevrolaDlg(CWnd* pParent = nullptr);
    // A dialog still open goes through its destruction (and closes the engine) while its pages exist.
    ~CCevrolaDlg() override;
    BOOL OnInitDialog() override;

    void ShowSelectedPage();
    void UpdateAllPages();

    // An engine message asks for its pages to be refreshed; they are, once
    // the engine's batch of waiting messages has been taken in, or while a
    // burst lasts every BURST_UPDATE_INTERVAL and at least four times as long
    // as the last refresh took. A page costs as much as the server is large:
    // refreshed after each of a login burst's thousands of messages, or at a
    // fixed pace once a refresh takes longer than that pace, the client would
    // stall.
    static constexpr std::chrono::milliseconds BURST_UPDATE_INTERVAL{50};
    void RequestChannelsUpdate() { m_channelsUpdatePending = true; }
    void RequestAllPagesUpdate() { m_allPagesUpdatePending = true; }
    // Refreshes what was asked for, now.
    void FlushPageUpdates();

    CTabCtrl m_wndTab;
    std::vector<CTabPageDlg*> m_pages;
    CSoundDlg m_soundDlg;
    CServerDlg m_serverDlg;
    CChannelsDlg m_channelsDlg;
    CFilesDlg m_filesDlg;

protected:
    DECLARE_MESSAGE_MAP()
    void DoDataExchange(CDataExchange* pDX) override;
    void OnOK() override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

    afx_msg void OnDestroy();
    afx_msg void OnTabSelChange(NMHDR* pNMHDR, LRESULT* pResult);
    afx_msg LRESULT OnUpdateAll(WPARAM wParam, LPARAM lParam);
    afx_msg LRESULT OnIgnore(WPARAM wParam, LPARAM lParam);
    afx_msg LRESULT OnAddChannel(WPARAM wParam, LPARAM lParam);
    afx_msg LRESULT OnUpdateChannels(WPARAM wParam, LPARAM lParam);
    afx_msg LRESULT OnRemoveChannel(WPARAM wParam, LPARAM lParam);
    afx_msg LRESULT OnAddUser(WPARAM wParam, LPARAM lParam);
    afx_msg LRESULT OnRemoveUser(WPARAM wParam, LPARAM lParam);
    afx_msg LRESULT OnFileTransferCompleted(WPARAM wParam, LPARAM lParam);
    afx_msg LRESULT OnFileTransferFailed(WPARAM wParam, LPARAM lParam);
    afx_msg LRESULT OnHotKeyToggle(WPARAM wParam, LPARAM lParam);
    afx_msg LRESULT OnSoundDeviceError(WPARAM wParam, LPARAM lParam);
    afx_msg LRESULT OnAccepted(WPARAM wParam, LPARAM lParam);
    afx_msg LRESULT OnUserTalking(WPARAM wParam, LPARAM lParam);
    afx_msg LRESULT OnUserStoppedTalking(WPARAM wParam, LPARAM lParam);
    // The engine sends while push-to-talk is on or voice activation hears
    // the own voice (the own user's talking events).
    void ShowTransmitting();

    HICON m_hIcon;
    LONG m_nMyUserID = 0;
    bool m_bPushToTalk = false;
    bool m_bVoiceActive = false;

private:
    bool m_channelsUpdatePending = false;
    bool m_allPagesUpdatePending = false;
    std::chrono::steady_clock::time_point m_lastPageUpdate{};
    std::chrono::steady_clock::duration m_burstUpdateInterval{BURST_UPDATE_INTERVAL};
};
