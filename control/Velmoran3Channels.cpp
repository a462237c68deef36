// The server, its channels and users as the engine mirrors them; the
// playback of one user; transmission; hot keys.
#include "control/ControlValues.h"
#include "control/ControlEventHandler.h"
#include "events/HotKeyManager.h"
#include "control/Velmoran3.h"

#include "client/ClientNode.h"
#include "client/codec/Codec.h"
#include "client/sound/TalkingUsers.h"

using namespace controlvalues;
using velmoran::client::ChannelRecord;
using velmoran::client::ClientNode;
using velmoran::client::UserRecord;
using velmoran::client::clientuser_t;

namespace {

const LONG USER_VOLUME_MAX = 255;
// Gain bounds for SetUserGainLevel, inclusive at both ends. The lower bound is also what
// GetUserGainLevel reports when no record is found, so a missing user reads as the lowest accepted
// gain, not 0.
const LONG USER_GAIN_MIN = 100;
const LONG USER_GAIN_MAX = 8000;

// Formats only the host part of the address, without its port. The buffer holds INET6_ADDRSTRLEN
// characters plus a terminator, so IPv6 text fits.
BSTR AllocAddressText(const ACE_INET_Addr& address)
{
    char text[INET6_ADDRSTRLEN + 1] = {0};
    // When get_host_addr fails, the buffer is reset so AllocUtf8Text still gets a terminated
    // string.
    if (address.get_host_addr(text, sizeof(text)) == nullptr)
        text[0] = '\0';
    return AllocUtf8Text(text);
}

} // namespace

// The record is cleared first, so a missing node or a failed query still returns S_OK with empty
// fields. Only a non-null node is required, not a connected one.
HRESULT CVelmoran3::GetServerProperties(ServerProperties* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    ClearRecord(ret);
    velmoran::client::ServerInfo info;
    if (m_pClientNode == nullptr || !m_pClientNode->GetServerProperties(info))
        return S_OK;
    ret->szServerName = AllocText(info.servername);
    ret->szMOTD = AllocText(info.motd);
    ret->bAllowChannels = ToVariantBool(info.allowChannels);
    ret->bAllowOperators = ToVariantBool(info.allowOperators);
    ret->nMaxUsers = info.maxUsers;
    ret->bShowAllUsers = ToVariantBool(info.showAllUsers);
    // The two ports come from two separate addresses: TCP from the host address, UDP from the UDP
    // address.
    ret->nTcpPort = info.hostaddr.get_port_number();
    ret->nUdpPort = info.udpaddr.get_port_number();
    // The server does not tell its user timeout.
    ret->nUserTimeout = 0;
    ret->szServerProtocol = AllocText(info.protocol);
    return S_OK;
}

// Reports -1 when not connected.
HRESULT CVelmoran3::GetRootChannelID(LONG* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    *ret = -1;
    if (!IsConnectedNode(m_pClientNode))
        return S_OK;
    // A root ID of 0 counts as no root, so a connected node without one still reports -1, not 0.
    if (const int root = m_pClientNode->GetRootChannelID())
        *ret = root;
    return S_OK;
}

// Only a missing node gives -1. Otherwise the node's own value is returned even when not
// connected, and the file code treats 0 as "in no channel".
HRESULT CVelmoran3::GetMyChannelID(LONG* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    *ret = m_pClientNode != nullptr ? m_pClientNode->GetMyChannelID() : -1;
    return S_OK;
}

// Because of the clear, an unknown channel and a disconnected node both give an all-empty record
// with S_OK.
HRESULT CVelmoran3::GetChannel(LONG nChannelID, RistaneLib::Channel* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    ClearRecord(ret);
    if (!IsConnectedNode(m_pClientNode))
        return S_OK;
    // From the records: never waits for the engine's lock.
    ChannelRecord channel;
    if (!m_pClientNode->GetChannelRecord(nChannelID, channel))
        return S_OK;
    ret->nParentID = channel.parentid;
    ret->nChannelID = channel.channelid;
    ret->szName = AllocText(channel.name);
    ret->szTopic = AllocText(channel.topic);
    ret->bPassword = ToVariantBool(channel.passwordProtected);
    ret->bStatic = ToVariantBool(channel.staticChannel);
    // Disk figures pass through SaturateToLong to fit the LONG fields.
    ret->nDiskQuota = SaturateToLong(channel.diskQuota);
    ret->nDiskUsage = SaturateToLong(channel.diskUsage);
    // The server never tells the operator password.
    ret->szOpPassword = SysAllocString(L"");
    ret->nMaxUsers = channel.maxUsers;
    ret->nUserCount = channel.userCount;
    return S_OK;
}

// False when not connected or when the channel has no record. Otherwise true only if the user ID
// is in the channel's operator set.
HRESULT CVelmoran3::IsChannelOperator(LONG nUserID, LONG nChannelID, VARIANT_BOOL* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    *ret = VARIANT_FALSE;
    if (!IsConnectedNode(m_pClientNode))
        return S_OK;
    ChannelRecord channel;
    if (m_pClientNode->GetChannelRecord(nChannelID, channel))
        *ret = ToVariantBool(channel.operators.count(nUserID) > 0);
    return S_OK;
}

HRESULT CVelmoran3::GetMyUserID(LONG* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    *ret = m_pClientNode != nullptr ? m_pClientNode->GetUserID() : -1;
    return S_OK;
}

HRESULT CVelmoran3::GetUser(LONG nUserID, RistaneLib::User* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    ClearRecord(ret);
    if (!IsConnectedNode(m_pClientNode))
        return S_OK;
    // From the records: never waits for the engine's lock, nor for the
    // user's playback.
    UserRecord user;
    if (!m_pClientNode->GetUserRecord(nUserID, user))
        return S_OK;
    ret->nUserID = user.userid;
    ret->szNickName = AllocText(user.nickname);
    ret->nStatusMode = user.statusMode;
    ret->szStatusMsg = AllocUtf8Text(user.statusMessage);
    // A channel removed since the user was put in it is no channel.
    ChannelRecord channel;
    // The channel ID is kept only if it is nonzero and still has a record. For example, a user
    // whose channel 5 has been removed reports channel 0.
    ret->nChannelID = user.channelid != 0 && m_pClientNode->GetChannelRecord(user.channelid, channel)
                          ? user.channelid
                          : 0;
    // None told: the empty address's text, as the user object gave it.
    ret->szIPAddress = AllocAddressText(user.udpKnown ? ACE_INET_Addr(static_cast<u_short>(user.udpPort), user.udpIp)
                                                      : ACE_INET_Addr());
    ret->nUdpPort = user.udpPort;
    ret->szVersion = AllocUtf8Text(user.version);
    ret->nFrequency = velmoran::client::GetBandModeFrequency(user.bandMode);
    ret->nPacketsLost = user.playback->packetsLost;
    ret->nPacketsCount = user.playback->packetsCount;
    ret->nPlayingPacket = user.playback->playingPacket;
    ret->bForwarding = ToVariantBool(user.forwarding);
    ret->bTalking = ToVariantBool(user.playback->talking);
    ret->bAdmin = ToVariantBool(user.admin);
    return S_OK;
}

// Null BSTR when there is no node or no such channel. This method checks only that a node exists,
// not the connection.
HRESULT CVelmoran3::GetChannelPath(LONG nChannelID, BSTR* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    *ret = nullptr;
    if (m_pClientNode == nullptr)
        return S_OK;
    ChannelRecord channel;
    if (m_pClientNode->GetChannelRecord(nChannelID, channel))
        *ret = AllocText(channel.path);
    return S_OK;
}

// The range check runs before the lookup. For example, 256 or -1 is rejected without touching the
// user. The change goes to the live user object, not to a record.
HRESULT CVelmoran3::SetUserVolume(LONG nUserID, LONG nVolume, VARIANT_BOOL* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    *ret = VARIANT_FALSE;
    if (!IsConnectedNode(m_pClientNode) || nVolume < 0 || nVolume > USER_VOLUME_MAX)
        return S_OK;
    if (clientuser_t user = m_pClientNode->GetUser(nUserID)) {
        user->SetVolume(nVolume);
        *ret = VARIANT_TRUE;
    }
    return S_OK;
}

// 0 for a missing user or when not connected. Otherwise the playback's current volume.
HRESULT CVelmoran3::GetUserVolume(LONG nUserID, LONG* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    *ret = 0;
    UserRecord user;
    if (IsConnectedNode(m_pClientNode) && m_pClientNode->GetUserRecord(nUserID, user))
        *ret = user.playback->volume;
    return S_OK;
}

// Succeeds only when connected and the live user exists. The VARIANT_BOOL is reduced to a plain
// bool first.
HRESULT CVelmoran3::SetUserMute(LONG nUserID, VARIANT_BOOL bMute, VARIANT_BOOL* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    *ret = VARIANT_FALSE;
    if (!IsConnectedNode(m_pClientNode))
        return S_OK;
    if (clientuser_t user = m_pClientNode->GetUser(nUserID)) {
        user->SetMute(bMute != VARIANT_FALSE);
        *ret = VARIANT_TRUE;
    }
    return S_OK;
}

// Reads the playback's mute state; false when there is no record.
HRESULT CVelmoran3::GetUserMute(LONG nUserID, VARIANT_BOOL* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    *ret = VARIANT_FALSE;
    UserRecord user;
    if (IsConnectedNode(m_pClientNode) && m_pClientNode->GetUserRecord(nUserID, user))
        *ret = ToVariantBool(user.playback->mute);
    return S_OK;
}

// Needs only a node, not a connection. The outcome is whatever SetPosition reports.
HRESULT CVelmoran3::SetUserPosition(LONG nUserID, float x, float y, float z, VARIANT_BOOL* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    *ret = VARIANT_FALSE;
    if (m_pClientNode == nullptr)
        return S_OK;
    if (clientuser_t user = m_pClientNode->GetUser(nUserID))
        *ret = ToVariantBool(user->SetPosition(x, y, z));
    return S_OK;
}

// On false, x, y and z are left untouched. A playback with two channels reports no position.
HRESULT CVelmoran3::GetUserPosition(LONG nUserID, float* x, float* y, float* z, VARIANT_BOOL* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    *ret = VARIANT_FALSE;
    if (m_pClientNode == nullptr || x == nullptr || y == nullptr || z == nullptr)
        return S_OK;
    // From the playback's figures: never waits for the engine's lock.
    UserRecord user;
    if (!m_pClientNode->GetUserRecord(nUserID, user) || user.playback->channels == 2)
        return S_OK;
    user.playback->GetPosition(*x, *y, *z);
    *ret = VARIANT_TRUE;
    return S_OK;
}

// Unlike volume, this needs only a node. For example, 50 or 9000 is rejected, while 100 and 8000
// are accepted.
HRESULT CVelmoran3::SetUserGainLevel(LONG nUserID, LONG nGainLevel, VARIANT_BOOL* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    *ret = VARIANT_FALSE;
    if (m_pClientNode == nullptr || nGainLevel < USER_GAIN_MIN || nGainLevel > USER_GAIN_MAX)
        return S_OK;
    if (clientuser_t user = m_pClientNode->GetUser(nUserID)) {
        user->SetGainLevel(nGainLevel);
        *ret = VARIANT_TRUE;
    }
    return S_OK;
}

HRESULT CVelmoran3::GetUserGainLevel(LONG nUserID, LONG* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    *ret = USER_GAIN_MIN;
    UserRecord user;
    if (m_pClientNode != nullptr && m_pClientNode->GetUserRecord(nUserID, user))
        *ret = user.playback->gainLevel;
    return S_OK;
}

// Needs only a node. The outcome is whatever SetStereo reports for the pair of speaker flags.
HRESULT CVelmoran3::SetUserStereo(LONG nUserID, VARIANT_BOOL bLeftSpeaker, VARIANT_BOOL bRightSpeaker,
                                  VARIANT_BOOL* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    *ret = VARIANT_FALSE;
    if (m_pClientNode == nullptr)
        return S_OK;
    if (clientuser_t user = m_pClientNode->GetUser(nUserID))
        *ret = ToVariantBool(user->SetStereo(bLeftSpeaker != VARIANT_FALSE, bRightSpeaker != VARIANT_FALSE));
    return S_OK;
}

// A playback with one channel gives false and leaves both outputs untouched. Otherwise the speaker
// bitmask is split, so a mask with both bits set yields true for both speakers.
HRESULT CVelmoran3::GetUserStereo(LONG nUserID, VARIANT_BOOL* lpbLeftSpeaker, VARIANT_BOOL* lpbRightSpeaker,
                                  VARIANT_BOOL* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    *ret = VARIANT_FALSE;
    if (m_pClientNode == nullptr || lpbLeftSpeaker == nullptr || lpbRightSpeaker == nullptr)
        return S_OK;
    UserRecord user;
    if (!m_pClientNode->GetUserRecord(nUserID, user) || user.playback->channels == 1)
        return S_OK;
    const int speakers = user.playback->speakers;
    *lpbLeftSpeaker = ToVariantBool((speakers & velmoran::client::ClientUser::SPEAKER_LEFT) != 0);
    *lpbRightSpeaker = ToVariantBool((speakers & velmoran::client::ClientUser::SPEAKER_RIGHT) != 0);
    *ret = VARIANT_TRUE;
    return S_OK;
}

HRESULT CVelmoran3::SetForwardToAll(VARIANT_BOOL bEnable, VARIANT_BOOL* ret)
{
    // SetForwardToAll gives no result, so the lambda hands CallEngine true.
    return CallEngine(m_pClientNode, ret, [&](ClientNode& node) {
        node.SetForwardToAll(bEnable != VARIANT_FALSE);
        return true;
    });
}

// False when there is no node; otherwise the node's current setting.
HRESULT CVelmoran3::GetForwardToAll(VARIANT_BOOL* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    *ret = ToVariantBool(m_pClientNode != nullptr && m_pClientNode->GetForwardToAll());
    return S_OK;
}

HRESULT CVelmoran3::StartTransmitting(VARIANT_BOOL* ret)
{
    return CallEngine(m_pClientNode, ret, [&](ClientNode& node) {
        node.StartTransmitting();
        return true;
    });
}

HRESULT CVelmoran3::StopTransmitting(VARIANT_BOOL* ret)
{
    return CallEngine(m_pClientNode, ret, [&](ClientNode& node) {
        node.StopTransmitting();
        return true;
    });
}

HRESULT CVelmoran3::IsTransmitting(VARIANT_BOOL* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    *ret = ToVariantBool(m_pClientNode != nullptr && m_pClientNode->IsTransmitting());
    return S_OK;
}

HRESULT CVelmoran3::StartTransmittingWaveFile(BSTR szWaveFilePath, VARIANT_BOOL bEchoWaveFile, VARIANT_BOOL* ret)
{
    // Unlike start and stop, this lambda passes on the node's own result for the wave file.
    return CallEngine(m_pClientNode, ret, [&](ClientNode& node) {
        return node.StartTransmittingWaveFile(ArgText(szWaveFilePath), bEchoWaveFile != VARIANT_FALSE);
    });
}

HRESULT CVelmoran3::StopTransmittingWaveFile(VARIANT_BOOL* ret)
{
    return CallEngine(m_pClientNode, ret, [&](ClientNode& node) {
        node.StopTransmittingWaveFile(true);
        return true;
    });
}

// ret is true only if this call started TalkingUsers. When it was already running, ret stays
// false, yet the callback below is still installed.
HRESULT CVelmoran3::RegisterTalkingCallback(VARIANT_BOOL* ret)
{
    if (ret == nullptr)
        return E_POINTER;
    *ret = VARIANT_FALSE;
    if (m_pClientNode == nullptr)
        return S_OK;
    TalkingUsers* talking = TalkingUsers::Instance();
    if (!talking->IsRunning())
        *ret = ToVariantBool(talking->Start());
    m_pEventHandler->SetTalkingCallback(&EventHandler::SendUserAudioData, m_pEventHandler);
    return S_OK;
}

// The hold is taken before CallEngine, so it spans clearing the callback while audio data may
// still arrive.
HRESULT CVelmoran3::UnregisterTalkingCallback(VARIANT_BOOL* ret)
{
    // The notification thread may be sending audio data to this thread.
    AudioDataHold hold(m_pEventHandler);
    return CallEngine(m_pClientNode, ret, [&](ClientNode&) {
        m_pEventHandler->SetTalkingCallback(nullptr, nullptr);
        // The shared TalkingUsers instance is stopped only when no listeners remain, so other
        // listeners keep getting data.
        if (TalkingUsers::Instance()->GetListenerCount() == 0)
            TalkingUsers::Instance()->Stop();
        return true;
    });
}

HRESULT CVelmoran3::RegisterHotKey(LONG nHotKeyID, VARIANT_BOOL bCtrl, VARIANT_BOOL bAlt, VARIANT_BOOL bShift,
                                   VARIANT_BOOL bWin, LONG nVirtualKey, VARIANT_BOOL* ret)
{
    // Hot keys are registered under this control's event handler, so the manager can tell them
    // apart from other handlers' keys with the same ID.
    return CallEngine(m_pClientNode, ret, [&](ClientNode&) {
        HotKeyManager::Instance()->RegisterHotKey(m_pEventHandler, nHotKeyID, bCtrl != VARIANT_FALSE,
                                                  bAlt != VARIANT_FALSE, bShift != VARIANT_FALSE,
                                                  bWin != VARIANT_FALSE, nVirtualKey);
        return true;
    });
}

HRESULT CVelmoran3::UnregisterHotKey(LONG nHotKeyID, VARIANT_BOOL* ret)
{
    return CallEngine(m_pClientNode, ret, [&](ClientNode&) {
        HotKeyManager::Instance()->UnregisterHotKey(m_pEventHandler, nHotKeyID);
        return true;
    });
}

HRESULT CVelmoran3::InstallTestKeyHook(VARIANT_BOOL* ret)
{
    return CallEngine(m_pClientNode, ret, [&](ClientNode&) {
        // The test hook, like the hot keys, is keyed by this control's event handler; the unhook
        // below passes the same handler.
        HotKeyManager::Instance()->InstallTestKeyHook(m_pEventHandler);
        return true;
    });
}

HRESULT CVelmoran3::UninstallTestKeyHook(VARIANT_BOOL* ret)
{
    return CallEngine(m_pClientNode, ret, [&](ClientNode&) {
        HotKeyManager::Instance()->UninstallTestKeyHook(m_pEventHandler);
        return true;
    });
}
