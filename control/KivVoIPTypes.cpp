/*
 * Defines the control's identifiers and builds, for each of the six records, a table giving every
 * field's name, byte offset and variant type. Each table is wrapped in a RecordInfo, which the
 * RecordTraits specializations in KivVoIPTypes.h hand out by type. Offsets come from offsetof and
 * lengths from CountOf, so reordering a struct's members leaves every entry correct without an
 * edit here. Adding, removing or retyping a member does need a matching change to its table.
 */
#include "control/KivVoIPTypes.h"

#include <cstddef>

// LIBID_RistaneLib, CLSID_KivVoIP and APPID_KivVoIP are the binary forms of KIVVOIP_LIBID_TEXT,
// KIVVOIP_CLSID_TEXT and KIVVOIP_APPID_TEXT in KivVoIPTypes.h. Each binary form and its text have
// to change together.
const GUID LIBID_RistaneLib = {0xA07C2E91, 0x3B58, 0x4D1E, {0xB6, 0xF4, 0x7E, 0x0D, 0x95, 0xC2, 0x1A, 0x38}};
const CLSID CLSID_KivVoIP = {0x5B1E7A24, 0x9C3D, 0x4F60, {0x8D, 0x72, 0x1A, 0x6E, 0x3C, 0x90, 0xB4, 0xF5}};
const IID IID_IKivVoIP = {0x2F8D6B13, 0xE4A7, 0x4C95, {0xA3, 0x1B, 0xC8, 0x6E, 0x07, 0xF4, 0xD2, 0x9A}};
const IID DIID_IKivVoIPEvents = {0x94E31C5A, 0x7B0F, 0x4A26, {0x9D, 0x8E, 0x51, 0xB3, 0xF6, 0xA0, 0xC7, 0xE2}};
const GUID APPID_KivVoIP = {0xD6A2F0B8, 0x1C49, 0x4E73, {0x8F, 0x25, 0x3B, 0x9E, 0x7D, 0x14, 0xA6, 0xC0}};

namespace RistaneLib {

// FIELD stringizes the member name and pastes L onto it, so FIELD(Channel, szName, VT_BSTR)
// becomes {L"szName", offsetof(Channel, szName), VT_BSTR}. Renaming a member therefore also
// renames the name stored in its entry.
#define FIELD(type, name, vt) {L## #name, static_cast<ULONG>(offsetof(type, name)), vt}

namespace {

// Each entry's variant type has to match the member's declared type: VT_BSTR for BSTR, VT_BOOL for
// VARIANT_BOOL and VT_I4 for LONG.
const RecordField kServerPropertiesFields[] = {
    FIELD(ServerProperties, szServerName, VT_BSTR),   FIELD(ServerProperties, szMOTD, VT_BSTR),
    FIELD(ServerProperties, bAllowChannels, VT_BOOL), FIELD(ServerProperties, bAllowOperators, VT_BOOL),
    FIELD(ServerProperties, nMaxUsers, VT_I4),        FIELD(ServerProperties, bShowAllUsers, VT_BOOL),
    FIELD(ServerProperties, nTcpPort, VT_I4),         FIELD(ServerProperties, nUdpPort, VT_I4),
    FIELD(ServerProperties, nUserTimeout, VT_I4),     FIELD(ServerProperties, szServerProtocol, VT_BSTR),
};

const RecordField kChannelFields[] = {
    FIELD(Channel, nParentID, VT_I4),     FIELD(Channel, nChannelID, VT_I4),  FIELD(Channel, szName, VT_BSTR),
    FIELD(Channel, szTopic, VT_BSTR),     FIELD(Channel, bPassword, VT_BOOL), FIELD(Channel, bStatic, VT_BOOL),
    FIELD(Channel, nDiskQuota, VT_I4),    FIELD(Channel, nDiskUsage, VT_I4),  FIELD(Channel, szOpPassword, VT_BSTR),
    FIELD(Channel, nMaxUsers, VT_I4),     FIELD(Channel, nUserCount, VT_I4),
};

const RecordField kUserFields[] = {
    FIELD(User, nUserID, VT_I4),       FIELD(User, szNickName, VT_BSTR),   FIELD(User, nStatusMode, VT_I4),
    FIELD(User, szStatusMsg, VT_BSTR), FIELD(User, nChannelID, VT_I4),     FIELD(User, szIPAddress, VT_BSTR),
    FIELD(User, nUdpPort, VT_I4),      FIELD(User, szVersion, VT_BSTR),    FIELD(User, nFrequency, VT_I4),
    FIELD(User, nPacketsLost, VT_I4),  FIELD(User, nPacketsCount, VT_I4),  FIELD(User, nPlayingPacket, VT_I4),
    FIELD(User, bForwarding, VT_BOOL), FIELD(User, bTalking, VT_BOOL),     FIELD(User, bAdmin, VT_BOOL),
};

const RecordField kFileInfoFields[] = {
    FIELD(FileInfo, nFileID, VT_I4),
    FIELD(FileInfo, szFileName, VT_BSTR),
    FIELD(FileInfo, nFileSize, VT_I4),
};

const RecordField kFileTransferFields[] = {
    FIELD(FileTransfer, nTransferID, VT_I4),        FIELD(FileTransfer, nChannelID, VT_I4),
    FIELD(FileTransfer, szLocalFilePath, VT_BSTR),  FIELD(FileTransfer, szRemoteFileName, VT_BSTR),
    FIELD(FileTransfer, nFileSize, VT_I4),          FIELD(FileTransfer, nTransferred, VT_I4),
    FIELD(FileTransfer, bInbound, VT_BOOL),
};

const RecordField kAgcFields[] = {
    FIELD(AGC, nGainLevel, VT_I4),
    FIELD(AGC, nMaxIncrement, VT_I4),
    FIELD(AGC, nMaxDecrement, VT_I4),
    FIELD(AGC, nMaxGain, VT_I4),
};

// CountOf takes the array by reference, so its length is deduced at compile time; kUserFields
// gives 15 and kAgcFields gives 4. Passing a pointer instead would not compile.
template <class T, size_t N>
constexpr ULONG CountOf(const T (&)[N])
{
    return static_cast<ULONG>(N);
}

// The records carry no identifier of their own.
const GUID kNoGuid = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

} // namespace

#undef FIELD

// Each RecordInfo gives the record's name, kNoGuid, the struct's sizeof, its field table and that
// table's length. For example, g_channelInfo covers Channel with 11 fields.
const RecordInfo g_serverPropertiesInfo = {L"ServerProperties", kNoGuid, sizeof(ServerProperties),
                                           kServerPropertiesFields, CountOf(kServerPropertiesFields)};
const RecordInfo g_channelInfo = {L"Channel", kNoGuid, sizeof(Channel), kChannelFields, CountOf(kChannelFields)};
const RecordInfo g_userInfo = {L"User", kNoGuid, sizeof(User), kUserFields, CountOf(kUserFields)};
const RecordInfo g_fileInfoInfo = {L"FileInfo", kNoGuid, sizeof(FileInfo), kFileInfoFields,
                                   CountOf(kFileInfoFields)};
const RecordInfo g_fileTransferInfo = {L"FileTransfer", kNoGuid, sizeof(FileTransfer), kFileTransferFields,
                                       CountOf(kFileTransferFields)};
const RecordInfo g_agcInfo = {L"AGC", kNoGuid, sizeof(AGC), kAgcFields, CountOf(kAgcFields)};

} // namespace RistaneLib
