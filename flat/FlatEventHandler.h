// The engine's event handler aimed at a host window instead of a hidden
// one: each event is sent to the window given at initialisation, on that
// window's thread, and the test key to the test hook's window.
//
// Nothing in the flat interface fetches message texts, so each one is taken
// out of its store once its event has been delivered (a dropped one's at
// once): the stores would otherwise grow with every message.
#pragma once

#include "events/EventHandler.h"

class FlatEventHandler : public EventHandler
{
public:
    FlatEventHandler(HWND hostWindow, velmoran::client::ClientNode* node = nullptr);

    // Null: the test key goes to the host window.
    void SetTestHookWindow(HWND hWnd) { SetTestKeyWindow(hWnd); }

    // Ends the event thread. On the host window's thread the sends it may
    // be waiting in are served meanwhile, so it can end.
    void Shutdown() { Stop(); }
};
