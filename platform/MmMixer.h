// The waveform mixer: mixers by index, each with destination lines (the
// speakers, the recording input), their source lines and the lines'
// controls (volume, mute, on/off, the recording selector).
//
// The mixers are ALSA's: its default mixer when that is a sound server's
// rather than a card's, then the sound cards with a mixer of their own, their
// elements taken by role (MmMixerRoles.h); or, once a program (a test)
// installs one, a device model of its own making. With no mixer every call
// fails as the platform's does.
#pragma once

#include "platform/WinTypes.h"

#include <string>
#include <vector>

typedef UINT MMRESULT;
typedef DWORD MMVERSION;
struct HMIXER__;
typedef HMIXER__* HMIXER;
typedef HMIXER* LPHMIXER;
struct HMIXEROBJ__;
typedef HMIXEROBJ__* HMIXEROBJ;

#define MMSYSERR_NOERROR 0
#define MMSYSERR_ERROR 1
#define MMSYSERR_BADDEVICEID 2
#define MMSYSERR_INVALHANDLE 5
#define MMSYSERR_NODRIVER 6
#define MMSYSERR_NOMEM 7
#define MMSYSERR_NOTSUPPORTED 8
#define MMSYSERR_INVALFLAG 10
#define MMSYSERR_INVALPARAM 11
#define MIXERR_INVALLINE 1024
#define MIXERR_INVALCONTROL 1025
#define MIXERR_INVALVALUE 1026

#define MAXPNAMELEN 32
#define MIXER_SHORT_NAME_CHARS 16
#define MIXER_LONG_NAME_CHARS 64

#define MIXER_OBJECTF_HANDLE 0x80000000L
#define MIXER_OBJECTF_MIXER 0x00000000L
#define MIXER_OBJECTF_HMIXER (MIXER_OBJECTF_HANDLE | MIXER_OBJECTF_MIXER)

#define MIXER_GETLINEINFOF_DESTINATION 0x00000000L
#define MIXER_GETLINEINFOF_SOURCE 0x00000001L
#define MIXER_GETLINEINFOF_LINEID 0x00000002L
#define MIXER_GETLINEINFOF_COMPONENTTYPE 0x00000003L
#define MIXER_GETLINEINFOF_QUERYMASK 0x0000000FL

#define MIXER_GETLINECONTROLSF_ALL 0x00000000L
#define MIXER_GETLINECONTROLSF_ONEBYID 0x00000001L
#define MIXER_GETLINECONTROLSF_ONEBYTYPE 0x00000002L
#define MIXER_GETLINECONTROLSF_QUERYMASK 0x0000000FL

#define MIXER_GETCONTROLDETAILSF_VALUE 0x00000000L
#define MIXER_GETCONTROLDETAILSF_LISTTEXT 0x00000001L
#define MIXER_GETCONTROLDETAILSF_QUERYMASK 0x0000000FL
#define MIXER_SETCONTROLDETAILSF_VALUE 0x00000000L

#define MIXERLINE_LINEF_ACTIVE 0x00000001L
#define MIXERLINE_LINEF_SOURCE 0x80000000L

#define MIXERLINE_COMPONENTTYPE_DST_UNDEFINED 0x0000
#define MIXERLINE_COMPONENTTYPE_DST_SPEAKERS 0x0004
#define MIXERLINE_COMPONENTTYPE_DST_WAVEIN 0x0007
#define MIXERLINE_COMPONENTTYPE_SRC_UNDEFINED 0x1000
#define MIXERLINE_COMPONENTTYPE_SRC_DIGITAL 0x1001
#define MIXERLINE_COMPONENTTYPE_SRC_LINE 0x1002
#define MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE 0x1003
#define MIXERLINE_COMPONENTTYPE_SRC_COMPACTDISC 0x1005
#define MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT 0x1008

#define MIXERCONTROL_CONTROLF_UNIFORM 0x00000001L
#define MIXERCONTROL_CONTROLF_MULTIPLE 0x00000002L

#define MIXERCONTROL_CONTROLTYPE_BOOLEAN 0x20010000L
#define MIXERCONTROL_CONTROLTYPE_ONOFF 0x20010001L
#define MIXERCONTROL_CONTROLTYPE_MUTE 0x20010002L
#define MIXERCONTROL_CONTROLTYPE_VOLUME 0x50030001L
#define MIXERCONTROL_CONTROLTYPE_SINGLESELECT 0x70010000L
#define MIXERCONTROL_CONTROLTYPE_MUX 0x70010001L
#define MIXERCONTROL_CONTROLTYPE_MULTIPLESELECT 0x71010000L
#define MIXERCONTROL_CONTROLTYPE_MIXER 0x71010001L

struct MIXERCAPSW
{
    WORD wMid;
    WORD wPid;
    MMVERSION vDriverVersion;
    WCHAR szPname[MAXPNAMELEN];
    DWORD fdwSupport;
    DWORD cDestinations;
};
typedef MIXERCAPSW* LPMIXERCAPSW;

struct MIXERLINEW
{
    DWORD cbStruct;
    DWORD dwDestination;
    DWORD dwSource;
    DWORD dwLineID;
    DWORD fdwLine;
    DWORD_PTR dwUser;
    DWORD dwComponentType;
    DWORD cChannels;
    DWORD cConnections;
    DWORD cControls;
    WCHAR szShortName[MIXER_SHORT_NAME_CHARS];
    WCHAR szName[MIXER_LONG_NAME_CHARS];
    struct
    {
        DWORD dwType;
        DWORD dwDeviceID;
        WORD wMid;
        WORD wPid;
        MMVERSION vDriverVersion;
        WCHAR szPname[MAXPNAMELEN];
    } Target;
};
typedef MIXERLINEW* LPMIXERLINEW;

struct MIXERCONTROLW
{
    DWORD cbStruct;
    DWORD dwControlID;
    DWORD dwControlType;
    DWORD fdwControl;
    DWORD cMultipleItems;
    WCHAR szShortName[MIXER_SHORT_NAME_CHARS];
    WCHAR szName[MIXER_LONG_NAME_CHARS];
    union {
        struct
        {
            LONG lMinimum;
            LONG lMaximum;
        };
        struct
        {
            DWORD dwMinimum;
            DWORD dwMaximum;
        };
        DWORD dwReserved[6];
    } Bounds;
    union {
        DWORD cSteps;
        DWORD cbCustomData;
        DWORD dwReserved[6];
    } Metrics;
};
typedef MIXERCONTROLW* LPMIXERCONTROLW;

struct MIXERLINECONTROLSW
{
    DWORD cbStruct;
    DWORD dwLineID;
    union {
        DWORD dwControlID;
        DWORD dwControlType;
    };
    DWORD cControls;
    DWORD cbmxctrl;
    LPMIXERCONTROLW pamxctrl;
};
typedef MIXERLINECONTROLSW* LPMIXERLINECONTROLSW;

struct MIXERCONTROLDETAILS
{
    DWORD cbStruct;
    DWORD dwControlID;
    DWORD cChannels;
    union {
        HWND hwndOwner;
        DWORD cMultipleItems;
    };
    DWORD cbDetails;
    LPVOID paDetails;
};
typedef MIXERCONTROLDETAILS* LPMIXERCONTROLDETAILS;

struct MIXERCONTROLDETAILS_UNSIGNED
{
    DWORD dwValue;
};
struct MIXERCONTROLDETAILS_SIGNED
{
    LONG lValue;
};
struct MIXERCONTROLDETAILS_BOOLEAN
{
    LONG fValue;
};
struct MIXERCONTROLDETAILS_LISTTEXTW
{
    DWORD dwParam1;  // the line id of the item's source line
    DWORD dwParam2;
    WCHAR szName[MIXER_LONG_NAME_CHARS];
};

UINT mixerGetNumDevs();
// uMxId: a mixer index, or an open HMIXER with MIXER_OBJECTF_HMIXER.
MMRESULT mixerGetDevCapsW(UINT_PTR uMxId, LPMIXERCAPSW pmxcaps, UINT cbmxcaps);
MMRESULT mixerOpen(LPHMIXER phmx, UINT uMxId, DWORD_PTR dwCallback, DWORD_PTR dwInstance, DWORD fdwOpen);
MMRESULT mixerClose(HMIXER hmx);
// hmxobj: an open HMIXER (MIXER_OBJECTF_HMIXER, or without the flag when it
// is one), else a mixer index.
MMRESULT mixerGetLineInfoW(HMIXEROBJ hmxobj, LPMIXERLINEW pmxl, DWORD fdwInfo);
MMRESULT mixerGetLineControlsW(HMIXEROBJ hmxobj, LPMIXERLINECONTROLSW pmxlc, DWORD fdwControls);
// Values are 4 bytes each (unsigned, signed or boolean); a control of several
// items (a selector) takes one per item; a list text is one
// MIXERCONTROLDETAILS_LISTTEXTW per item.
MMRESULT mixerGetControlDetailsW(HMIXEROBJ hmxobj, LPMIXERCONTROLDETAILS pmxcd, DWORD fdwDetails);
MMRESULT mixerSetControlDetails(HMIXEROBJ hmxobj, LPMIXERCONTROLDETAILS pmxcd, DWORD fdwDetails);

// Ours: a device model that stands in for the sound cards.
struct MixerModelControl
{
    DWORD type;  // MIXERCONTROL_CONTROLTYPE_*
    std::wstring name;
    LONG minimum = 0;
    LONG maximum = 65535;
    std::vector<LONG> values;         // one, or one per item of a selector
    std::vector<DWORD> itemSources;   // a selector's items: indexes of its destination's sources
};

struct MixerModelLine
{
    DWORD componentType;  // MIXERLINE_COMPONENTTYPE_*
    std::wstring name;
    std::vector<MixerModelControl> controls;
};

struct MixerModelDestination
{
    MixerModelLine line;
    std::vector<MixerModelLine> sources;
};

struct MixerModelDevice
{
    std::wstring name;
    std::vector<MixerModelDestination> destinations;
};

// From now on the mixers are these (an empty list: no mixer at all).
void MixerInstallDeviceModel(const std::vector<MixerModelDevice>& devices);
// The model as the mixer calls have left it.
std::vector<MixerModelDevice> MixerGetDeviceModel();
// Back to the sound cards.
void MixerUseSoundCards();
