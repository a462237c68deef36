// The control's public types: the identifiers, enumerations and records
// that hosts build their calls from.
#pragma once

#include "platform/DispatchTable.h"

extern const GUID LIBID_RistaneLib;
extern const CLSID CLSID_KivVoIP;
extern const IID IID_IKivVoIP;
extern const IID DIID_IKivVoIPEvents;
extern const GUID APPID_KivVoIP;

// The same identifiers as registry texts.
#define KIVVOIP_CLSID_TEXT L"{5B1E7A24-9C3D-4F60-8D72-1A6E3C90B4F5}"
// A change to any of these texts needs the same change to its GUID in KivVoIPTypes.cpp.
#define KIVVOIP_LIBID_TEXT L"{A07C2E91-3B58-4D1E-B6F4-7E0D95C21A38}"
#define KIVVOIP_APPID_TEXT L"{D6A2F0B8-1C49-4E73-8F25-3B9E7D14A6C0}"
// KIVVOIP_PROGID carries a version suffix while KIVVOIP_VERSION_INDEPENDENT_PROGID does not. By
// ProgID convention, the version-independent name points at whichever versioned ProgID is current.
#define KIVVOIP_PROGID L"Ristane.KivVoIP.3"
#define KIVVOIP_VERSION_INDEPENDENT_PROGID L"Ristane.KivVoIP"

namespace RistaneLib {

// Bits of the subscribe and unsubscribe commands.
enum _Subscriptions : LONG
{
    // The named bits are 1, 2, 4 and 8, which combine by or. SUBSCRIBE_ALL is 255, so it sets all
    // eight low bits, including the four unnamed ones from 16 to 128.
    SUBSCRIBE_NONE = 0,
    SUBSCRIBE_AUDIO = 1,
    SUBSCRIBE_USER_MSG = 2,
    SUBSCRIBE_CHANNEL_MSG = 4,
    SUBSCRIBE_BROADCAST_MSG = 8,
    SUBSCRIBE_ALL = 255
};

// How a user's voice stream is played.
enum _PlaybackMode : LONG
{
    PLAYBACKMODE_STABLE = 0,
    PLAYBACKMODE_LOWLATENCY = 1,
    PLAYBACKMODE_VARIABLE = 2,
    PLAYBACKMODE_JITTER = 3
};

// The records a host receives. Their strings belong to the receiver.
struct ServerProperties
{
    // A field added to any of these records needs a matching FIELD entry, with the right variant
    // type, in KivVoIPTypes.cpp. Without one, the field is left out of the record's description.
    BSTR szServerName;
    BSTR szMOTD;
    VARIANT_BOOL bAllowChannels;
    VARIANT_BOOL bAllowOperators;
    LONG nMaxUsers;
    VARIANT_BOOL bShowAllUsers;
    LONG nTcpPort;
    LONG nUdpPort;
    LONG nUserTimeout;
    BSTR szServerProtocol;
};

struct Channel
{
    LONG nParentID;
    LONG nChannelID;
    BSTR szName;
    BSTR szTopic;
    VARIANT_BOOL bPassword;
    VARIANT_BOOL bStatic;
    LONG nDiskQuota;
    LONG nDiskUsage;
    BSTR szOpPassword;
    LONG nMaxUsers;
    LONG nUserCount;
};

struct User
{
    LONG nUserID;
    BSTR szNickName;
    LONG nStatusMode;
    BSTR szStatusMsg;
    LONG nChannelID;
    BSTR szIPAddress;
    LONG nUdpPort;
    BSTR szVersion;
    LONG nFrequency;
    LONG nPacketsLost;
    LONG nPacketsCount;
    LONG nPlayingPacket;
    VARIANT_BOOL bForwarding;
    VARIANT_BOOL bTalking;
    VARIANT_BOOL bAdmin;
};

struct FileInfo
{
    LONG nFileID;
    BSTR szFileName;
    LONG nFileSize;
};

struct FileTransfer
{
    LONG nTransferID;
    LONG nChannelID;
    BSTR szLocalFilePath;
    BSTR szRemoteFileName;
    LONG nFileSize;
    LONG nTransferred;
    VARIANT_BOOL bInbound;
};

struct AGC
{
    // AGC is the only record a host passes in, to SetAGCSettings, and it holds no strings.
    LONG nGainLevel;
    LONG nMaxIncrement;
    LONG nMaxDecrement;
    LONG nMaxGain;
};

// The records' descriptions, for VARIANTs and the dispatch tables.
extern const RecordInfo g_serverPropertiesInfo;
extern const RecordInfo g_channelInfo;
extern const RecordInfo g_userInfo;
extern const RecordInfo g_fileInfoInfo;
extern const RecordInfo g_fileTransferInfo;
extern const RecordInfo g_agcInfo;

} // namespace RistaneLib

using RistaneLib::_PlaybackMode;
using RistaneLib::_Subscriptions;
using RistaneLib::AGC;
using RistaneLib::FileInfo;
using RistaneLib::FileTransfer;
using RistaneLib::ServerProperties;

// Each specialization ties a record type to its RecordInfo, so templated code can reach a
// description from the type alone. The returned pointers refer to namespace-scope constants that
// live for the whole program.
template <>
struct RecordTraits<RistaneLib::ServerProperties>
{
    static const RecordInfo* Info() { return &RistaneLib::g_serverPropertiesInfo; }
};
template <>
struct RecordTraits<RistaneLib::Channel>
{
    static const RecordInfo* Info() { return &RistaneLib::g_channelInfo; }
};
template <>
struct RecordTraits<RistaneLib::User>
{
    static const RecordInfo* Info() { return &RistaneLib::g_userInfo; }
};
template <>
struct RecordTraits<RistaneLib::FileInfo>
{
    static const RecordInfo* Info() { return &RistaneLib::g_fileInfoInfo; }
};
template <>
struct RecordTraits<RistaneLib::FileTransfer>
{
    static const RecordInfo* Info() { return &RistaneLib::g_fileTransferInfo; }
};
template <>
struct RecordTraits<RistaneLib::AGC>
{
    static const RecordInfo* Info() { return &RistaneLib::g_agcInfo; }
};
