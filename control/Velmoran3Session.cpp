// The connection and the commands to the server; the utilities that work
// in every state (version, error texts, the message pump of console hosts).
#include "control/ControlValues.h"
#include "control/ControlEventHandler.h"
#include "control/Velmoran3.h"

#include "client/ClientNode.h"
#include "core/CmdError.h"
#include "events/ClientEngine.h"

#include "platform/WinUser.h"

#include <arpa/inet.h>

#include <string>

using namespace controlvalues;
using velmoran::client::ClientNode;

namespace {

// The bind address is read as 8-bit text from a buffer of this size.
const size_t BIND_TEXT_BYTES = 256;
// Subscription bits the server knows; SUBSCRIBE_ALL carries more.
const ULONG KNOWN_SUBSCRIPTIONS = 0x0F;

// The limit applies to the UTF-8 bytes, one of which is kept for the terminator: 255 ASCII
// characters fit, but 100 characters of three bytes each (300 bytes) do not.
bool BindTextFits(const std::wstring& text)
{
    return velmoran::client::WideToUtf8(text).size() < BIND_TEXT_BYTES;
}

// A dotted IPv4 address in host order; the broadcast address is no bind address.
bool ParseBindAddress(const std::wstring& text, uint32_t& address)
{
    // The same length test as BindTextFits, repeated so that a stored text Connect could not read
    // is refused here too.
    const std::string narrow = velmoran::client::WideToUtf8(text);
    if (narrow.size() >= BIND_TEXT_BYTES)
        return false;
    in_addr parsed;
    // inet_pton returns 1 only for a complete dotted IPv4 address; 0 or -1 mean the text was not
    // one.
    if (inet_pton(AF_INET, narrow.c_str(), &parsed) != 1)
        return false;
    address = ntohl(parsed.s_addr);
    return address != INADDR_NONE;
}

} // namespace

HRESULT CVelmoran3::Connect(BSTR szAddress, LONG nTcpPort, LONG nUdpPort, LONG nLocalTcpPort, LONG nLocalUdpPort,
                            VARIANT_BOOL* ret)
{
    // E_POINTER only for a missing out pointer; every other refusal returns S_OK with FALSE in
    // ret.
    if (ret == nullptr)
        return E_POINTER;
    *ret = VARIANT_FALSE;
    // Refused while a connection exists or is being set up: the caller has to Disconnect first.
    if (m_pClientNode == nullptr || szAddress == nullptr || m_pClientNode->IsConnected() ||
        m_pClientNode->IsConnecting())
        return S_OK;
    uint32_t bindAddress = 0;
    const std::wstring bindText = ArgText(m_szLocalBindIP);
    // An empty bind text leaves bindAddress at 0; a text that does not parse refuses the whole
    // connect rather than using some other address.
    if (!bindText.empty() && !ParseBindAddress(bindText, bindAddress))
        return S_OK;
    *ret = ToVariantBool(
        m_pClientNode->Connect(ArgText(szAddress), nTcpPort, nUdpPort, nLocalTcpPort, nLocalUdpPort, bindAddress));
    return S_OK;
}

HRESULT CVelmoran3::Disconnect(VARIANT_BOOL* ret)
{
    // The lambda always answers true, so the result depends only on what CallEngine does with the
    // node pointer.
    return CallEngine(m_pClientNode, ret, [&](ClientNode& node) {
        node.Disconnect();
        return true;
    });
}

HRESULT CVelmoran3::IsConnecting(VARIANT_BOOL* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    *ret = ToVariantBool(m_pClientNode != nullptr && m_pClientNode->IsConnecting());
    return S_OK;
}

HRESULT CVelmoran3::IsConnected(VARIANT_BOOL* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    *ret = ToVariantBool(IsConnectedNode(m_pClientNode));
    return S_OK;
}

HRESULT CVelmoran3::IsAuthorized(VARIANT_BOOL* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    *ret = ToVariantBool(m_pClientNode != nullptr && m_pClientNode->IsLoggedIn());
    return S_OK;
}

HRESULT CVelmoran3::SetLocalBindIP(BSTR szIPAddress, VARIANT_BOOL* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    *ret = VARIANT_FALSE;
    // Refused while connected or connecting, because Connect reads the stored text only when a
    // connection starts.
    if (m_pClientNode == nullptr || m_pClientNode->IsConnected() || m_pClientNode->IsConnecting())
        return S_OK;
    const std::wstring text = ArgText(szIPAddress);
    // Connect reads it from a fixed buffer: a longer text is refused here.
    if (!BindTextFits(text))
        return S_OK;
    // The new copy is made before the old one is freed, so a failed allocation keeps the previous
    // address.
    BSTR copy = AllocText(text);
    if (copy == nullptr)
        return S_OK;
    // SysFreeString does nothing for a null string, so the first call needs no special case.
    SysFreeString(m_szLocalBindIP);
    m_szLocalBindIP = copy;
    *ret = VARIANT_TRUE;
    return S_OK;
}

HRESULT CVelmoran3::SetTcpKeepAliveInterval(LONG nPingIntervalSec, VARIANT_BOOL* ret)
{
    return CallEngine(m_pClientNode, ret, [&](ClientNode& node) {
        node.SetTcpKeepAliveInterval(nPingIntervalSec);
        return true;
    });
}

HRESULT CVelmoran3::GetTcpKeepAliveInterval(LONG* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    *ret = m_pClientNode != nullptr ? m_pClientNode->GetTcpKeepAliveInterval() : -1;
    return S_OK;
}

HRESULT CVelmoran3::SetServerTimeout(LONG nTimeoutSec, VARIANT_BOOL* ret)
{
    return CallEngine(m_pClientNode, ret, [&](ClientNode& node) {
        node.SetServerTimeout(nTimeoutSec);
        return true;
    });
}

HRESULT CVelmoran3::GetServerTimeout(LONG* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    *ret = m_pClientNode != nullptr ? m_pClientNode->GetServerTimeout() : -1;
    return S_OK;
}

HRESULT CVelmoran3::GetBytesReceived(LONG* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    *ret = m_pClientNode != nullptr ? static_cast<LONG>(m_pClientNode->GetBytesReceived()) : 0;
    return S_OK;
}

HRESULT CVelmoran3::GetBytesSent(LONG* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    *ret = m_pClientNode != nullptr ? static_cast<LONG>(m_pClientNode->GetBytesSent()) : 0;
    return S_OK;
}

// Every command needs the connection and answers whether its line was
// queued for the server: TRUE then, FALSE when nothing was sent.
#define KIVVOIP_COMMAND(call)                                                                                    \
    if (ret == nullptr)                                                                                          \
        return E_POINTER;                                                                                        \
    *ret = VARIANT_FALSE;                                                                                        \
    if (IsConnectedNode(m_pClientNode))                                                                          \
        *ret = ToVariantBool(m_pClientNode->call);                                                               \
    return S_OK

// Each text argument passes through ArgText before reaching the node, in this and every command
// below.
HRESULT CVelmoran3::DoLogin(BSTR szNickName, BSTR szServerPassword, VARIANT_BOOL* ret)
{
    KIVVOIP_COMMAND(DoLogin(ArgText(szNickName), ArgText(szServerPassword)));
}

HRESULT CVelmoran3::DoLogout(VARIANT_BOOL* ret)
{
    KIVVOIP_COMMAND(DoLogout());
}

HRESULT CVelmoran3::DoJoinChannel(BSTR szChannelPath, BSTR szPassword, BSTR szTopic, BSTR szOpPassword,
                                  VARIANT_BOOL* ret)
{
    KIVVOIP_COMMAND(
        DoJoinChannel(ArgText(szChannelPath), ArgText(szPassword), ArgText(szTopic), ArgText(szOpPassword)));
}

HRESULT CVelmoran3::DoLeaveChannel(VARIANT_BOOL* ret)
{
    KIVVOIP_COMMAND(DoLeaveChannel());
}

HRESULT CVelmoran3::DoChangeNick(BSTR szNewNickName, VARIANT_BOOL* ret)
{
    KIVVOIP_COMMAND(DoChangeNick(ArgText(szNewNickName)));
}

HRESULT CVelmoran3::DoChangeStatus(LONG nStatusMode, BSTR szStatusMsg, VARIANT_BOOL* ret)
{
    KIVVOIP_COMMAND(DoChangeStatus(nStatusMode, ArgText(szStatusMsg)));
}

HRESULT CVelmoran3::DoUserMessage(LONG nToUserID, BSTR szContent, VARIANT_BOOL* ret)
{
    KIVVOIP_COMMAND(DoUserMessage(nToUserID, ArgText(szContent)));
}

HRESULT CVelmoran3::DoChannelMessage(BSTR szContent, VARIANT_BOOL* ret)
{
    KIVVOIP_COMMAND(DoChannelMessage(ArgText(szContent)));
}

HRESULT CVelmoran3::DoBroadcastMessage(BSTR szMessage, VARIANT_BOOL* ret)
{
    KIVVOIP_COMMAND(DoBroadcastMessage(ArgText(szMessage)));
}

HRESULT CVelmoran3::DoChannelOp(LONG nUserID, VARIANT_BOOL* ret)
{
    KIVVOIP_COMMAND(DoChannelOp(nUserID));
}

HRESULT CVelmoran3::DoKickUser(LONG nUserID, VARIANT_BOOL* ret)
{
    KIVVOIP_COMMAND(DoKickUser(nUserID));
}

HRESULT CVelmoran3::DoUserSubscribe(LONG nUserID, ULONG uSubscriptions, VARIANT_BOOL* ret)
{
    // Only the four known bits go to the server: 0xFF becomes 0x0F, and 0x30 becomes 0, which is
    // still sent.
    KIVVOIP_COMMAND(DoUserSubscribe(nUserID, static_cast<int>(uSubscriptions & KNOWN_SUBSCRIPTIONS)));
}

HRESULT CVelmoran3::DoUserUnsubscribe(LONG nUserID, ULONG uSubscriptions, VARIANT_BOOL* ret)
{
    KIVVOIP_COMMAND(DoUserUnsubscribe(nUserID, static_cast<int>(uSubscriptions & KNOWN_SUBSCRIPTIONS)));
}

#undef KIVVOIP_COMMAND

HRESULT CVelmoran3::GetErrorMessage(LONG nCmdError, BSTR* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    *ret = AllocText(::GetErrorMessage<wchar_t>(static_cast<CmdError>(nCmdError)));
    return S_OK;
}

HRESULT CVelmoran3::GetVersion(BSTR* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    *ret = SysAllocString(ClientEngine::VERSION);
    return S_OK;
}

HRESULT CVelmoran3::ProcessMessageQueue(VARIANT_BOOL bAllMessages, VARIANT_BOOL* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    *ret = VARIANT_FALSE;
    HWND filter = nullptr;
    // With FALSE, only the control's hidden window is pumped, and a call from any thread but its
    // own is refused.
    if (bAllMessages == VARIANT_FALSE) {
        // The hidden window's messages can only be taken on its own thread.
        filter = m_pEventHandler != nullptr ? m_pEventHandler->GetSinkWindow() : nullptr;
        if (filter == nullptr || GetWindowThreadProcessId(filter, nullptr) != GetCurrentThreadId())
            return S_OK;
    }
    // The events come as sent messages, which nothing posts after: return
    // once some were delivered, or a posted message was taken.
    for (;;) {
        // Read before PeekMessageW, because PeekMessageW itself delivers waiting sent messages and
        // may then return FALSE; only this earlier snapshot shows that events were handled during
        // the call.
        const bool sendsWaiting = (GetQueueStatus(QS_SENDMESSAGE) & QS_SENDMESSAGE) != 0;
        MSG msg;
        if (PeekMessageW(&msg, filter, 0, 0, PM_REMOVE)) {
            *ret = ToVariantBool(msg.message != WM_QUIT);
            return S_OK;
        }
        if (sendsWaiting) {
            *ret = VARIANT_TRUE;
            return S_OK;
        }
        // Once the window is destroyed, a wait filtered on it could never end, so the method
        // returns FALSE.
        if (filter != nullptr && !IsWindow(filter))
            return S_OK;
        if ((GetQueueStatus(QS_POSTMESSAGE) & QS_POSTMESSAGE) != 0)
            Sleep(1); // only other windows' messages wait: no busy loop over them
        else
            WaitMessage();
    }
}
