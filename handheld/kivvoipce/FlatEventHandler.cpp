#include "handheld/kivvoipce/FlatEventHandler.h"

#include "client/ClientNode.h"

#include <ace/Message_Block.h>

#include <cstring>

using velmoran::client::ClientNode;

FlatEventHandler::FlatEventHandler(HWND hostWindow, ClientNode* node)
    : m_hostWindow(hostWindow), m_testHookWindow(nullptr)
{
    SetClientNode(node);
}

void FlatEventHandler::SetNode(ClientNode* node)
{
    SetClientNode(node);
}

void FlatEventHandler::Shutdown()
{
    msg_queue()->close();
    // The thread may wait in a send to a window of this thread.
    while (thr_count() > 0) {
        MSG msg;
        PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
        Sleep(1);
    }
    Stop();
}

int FlatEventHandler::svc()
{
    for (;;) {
        ACE_Message_Block* block = nullptr;
        if (getq(block) == -1)
            return 0;
        uint32_t words[3] = {0, 0, 0};
        if (block->length() >= EVENT_BYTES)
            std::memcpy(words, block->rd_ptr(), EVENT_BYTES);
        block->release();
        const UINT message = words[0];
        // Ids and flags may be negative (-1 for none).
        const int32_t w = static_cast<int32_t>(words[1]);
        const int32_t l = static_cast<int32_t>(words[2]);
        HWND target = m_hostWindow;
        if (message == WM_KIVVOIP_TESTKEYTOGGLE && m_testHookWindow.load() != nullptr)
            target = m_testHookWindow.load();
        if (target != nullptr)
            SendMessageW(target, message, static_cast<WPARAM>(w), static_cast<LPARAM>(l));
        // Nothing here fetches texts: each leaves its store once delivered.
        DiscardText(message, static_cast<WPARAM>(w), static_cast<LPARAM>(l));
        Delivered(message);
    }
}
