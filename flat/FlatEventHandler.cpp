/*
 * Aims the new handler at the host window, then hands it the node.
 */
#include "flat/FlatEventHandler.h"

FlatEventHandler::FlatEventHandler(HWND hostWindow, velmoran::client::ClientNode* node)
{
    SetTargetWindow(hostWindow);
    SetClientNode(node);
}
