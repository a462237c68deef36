// The control's event handler: the events that reach its hidden window are
// fired as the control's COM events, on the window's thread.
#pragma once

#include "events/EventHandler.h"

#include <atomic>

class CVelmoran3;

class ControlEventHandler : public EventHandler
{
public:
    ControlEventHandler() : m_control(nullptr) {}

    // Whose events are fired (null: none).
    void SetControl(CVelmoran3* control) { m_control.store(control); }

protected:
    void FireEvent(UINT message, LONG wParam, LONG lParam) override;
    void FireUserMessage(const velmoran::TextMessage& msg) override;
    void FireChannelMessage(LONG channelid, const velmoran::TextMessage& msg) override;
    void FireBroadcastMessage(LONG userid, const velmoran::TextMessage& msg) override;
    void FireUserAudioData(const UserAudioData& data) override;

private:
    std::atomic<CVelmoran3*> m_control;
};
