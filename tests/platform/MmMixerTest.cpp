/*
 * Tests the waveform mixer functions against an installed in-memory device model instead of a
 * sound card. Handheld builds one device with two destinations, the speakers and the recording
 * input. SetUp installs two copies that differ only in the recording selector's type, MUX on
 * device 0 and MIXER on device 1, then opens device 0 into m_mixer; TearDown closes it and
 * installs an empty model. The helpers fill in the MIXERLINEW, MIXERLINECONTROLSW and
 * MIXERCONTROLDETAILS structures the calls take, and some checks read the model back through
 * MixerGetDeviceModel to confirm that writes reached it. The last test runs first with no model
 * and then with the sound cards.
 */
#include "platform/MmMixer.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// A one-value control: volumes range up to 65535 and every other type up to 1, and the given value
// is its only entry.
MixerModelControl Control(DWORD type, const wchar_t* name, LONG value = 0)
{
    MixerModelControl control;
    control.type = type;
    control.name = name;
    control.maximum = type == MIXERCONTROL_CONTROLTYPE_VOLUME ? 65535 : 1;
    control.values = {value};
    return control;
}

// A selector whose list items refer to the destination's sources by index and whose values hold
// one selected flag per item.
MixerModelControl Selector(DWORD type, std::vector<DWORD> items, std::vector<LONG> values)
{
    MixerModelControl control;
    control.type = type;
    control.name = L"Recording Source";
    control.maximum = 1;
    control.itemSources = items;
    control.values = values;
    return control;
}

// A handheld's mixer: speakers with wave and microphone sources, and a
// recording input choosing among microphone, line in and wave output.
MixerModelDevice Handheld(DWORD selectorType)
{
    // Longer than the 31 characters szPname holds, so the capabilities show it cut short.
    MixerModelDevice device;
    device.name = L"Handheld Audio Mixer With A Long Name";
    MixerModelDestination speakers;
    speakers.line = {MIXERLINE_COMPONENTTYPE_DST_SPEAKERS, L"Speakers",
                     {Control(MIXERCONTROL_CONTROLTYPE_VOLUME, L"Master Volume", 40000),
                      Control(MIXERCONTROL_CONTROLTYPE_MUTE, L"Master Mute")}};
    speakers.sources = {{MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT, L"Wave",
                         {Control(MIXERCONTROL_CONTROLTYPE_VOLUME, L"Wave Volume", 1000),
                          Control(MIXERCONTROL_CONTROLTYPE_MUTE, L"Wave Mute")}},
                        {MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE, L"Microphone",
                         {Control(MIXERCONTROL_CONTROLTYPE_VOLUME, L"Mic Volume"),
                          Control(MIXERCONTROL_CONTROLTYPE_MUTE, L"Mic Mute", 1)}}};
    MixerModelDestination recording;
    // Items 0, 1 and 2 are the recording sources below, with the microphone selected at first.
    recording.line = {MIXERLINE_COMPONENTTYPE_DST_WAVEIN, L"Recording Control",
                      {Selector(selectorType, {0, 1, 2}, {1, 0, 0})}};
    recording.sources = {{MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE, L"Microphone",
                          {Control(MIXERCONTROL_CONTROLTYPE_ONOFF, L"Mic Boost")}},
                         {MIXERLINE_COMPONENTTYPE_SRC_LINE, L"Line In",
                          {Control(MIXERCONTROL_CONTROLTYPE_VOLUME, L"Line Volume", 5)}},
                         {MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT, L"Wave Out Mix", {}}};
    // Destination 0 is the speakers and 1 the recording input; the tests index the model in this
    // order.
    device.destinations = {speakers, recording};
    return device;
}

class MmMixerTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // Device 0 gets the single-select selector and device 1 the multiple-select one.
        MixerInstallDeviceModel({Handheld(MIXERCONTROL_CONTROLTYPE_MUX), Handheld(MIXERCONTROL_CONTROLTYPE_MIXER)});
        ASSERT_EQ(mixerOpen(&m_mixer, 0, 0, 0, 0), static_cast<MMRESULT>(MMSYSERR_NOERROR));
    }
    void TearDown() override
    {
        mixerClose(m_mixer);
        // Leaves no model installed for the tests that follow.
        MixerInstallDeviceModel({});
    }

    HMIXEROBJ Object() const { return reinterpret_cast<HMIXEROBJ>(m_mixer); }

    // Uses EXPECT because gtest's ASSERT cannot be used in a function that returns a value; a
    // failed lookup still returns the zeroed line.
    MIXERLINEW LineByType(DWORD componentType)
    {
        MIXERLINEW line = {};
        line.cbStruct = sizeof(line);
        line.dwComponentType = componentType;
        EXPECT_EQ(mixerGetLineInfoW(Object(), &line, MIXER_OBJECTF_HMIXER | MIXER_GETLINEINFOF_COMPONENTTYPE),
                  static_cast<MMRESULT>(MMSYSERR_NOERROR));
        return line;
    }

    // Asks for one control of the given type into the caller's struct and returns the call's code,
    // so tests can also expect failures.
    MMRESULT ControlByType(DWORD lineId, DWORD type, MIXERCONTROLW* control)
    {
        MIXERLINECONTROLSW controls = {};
        controls.cbStruct = sizeof(controls);
        controls.dwLineID = lineId;
        controls.dwControlType = type;
        controls.cControls = 1;
        controls.cbmxctrl = sizeof(MIXERCONTROLW);
        controls.pamxctrl = control;
        return mixerGetLineControlsW(Object(), &controls, MIXER_OBJECTF_HMIXER | MIXER_GETLINECONTROLSF_ONEBYTYPE);
    }

    // cbDetails is the size of one item, and data must hold items of them, or one when items is 0;
    // set chooses the set call or the get call.
    MMRESULT Details(DWORD controlId, DWORD items, void* data, DWORD size, DWORD flags, bool set)
    {
        MIXERCONTROLDETAILS details = {};
        details.cbStruct = sizeof(details);
        details.dwControlID = controlId;
        details.cChannels = 1;
        details.cMultipleItems = items;
        details.cbDetails = size;
        details.paDetails = data;
        return set ? mixerSetControlDetails(Object(), &details, MIXER_OBJECTF_HMIXER | flags)
                   : mixerGetControlDetailsW(Object(), &details, MIXER_OBJECTF_HMIXER | flags);
    }

    HMIXER m_mixer = nullptr;
};

TEST_F(MmMixerTest, CapabilitiesNameTheMixerAndItsDestinations)
{
    EXPECT_EQ(mixerGetNumDevs(), 2u);
    MIXERCAPSW caps = {};
    ASSERT_EQ(mixerGetDevCapsW(0, &caps, sizeof(caps)), static_cast<MMRESULT>(MMSYSERR_NOERROR));
    // The name has 37 characters, so it is cut after the 31st, at "Lon".
    EXPECT_STREQ(caps.szPname, L"Handheld Audio Mixer With A Lon");  // 31 characters and the NUL
    EXPECT_EQ(caps.cDestinations, 2u);
    // Ids run 0 and 1, so 2 is past the end.
    EXPECT_EQ(mixerGetDevCapsW(2, &caps, sizeof(caps)), static_cast<MMRESULT>(MMSYSERR_BADDEVICEID));
}

TEST_F(MmMixerTest, OutputVolumeAndMuteOfTheSpeakersAndTheirSources)
{
    MIXERLINEW speakers = LineByType(MIXERLINE_COMPONENTTYPE_DST_SPEAKERS);
    // Two sources, wave and microphone, and two controls, volume and mute.
    EXPECT_EQ(speakers.cConnections, 2u);
    EXPECT_EQ(speakers.cControls, 2u);
    MIXERCONTROLW volume = {};
    ASSERT_EQ(ControlByType(speakers.dwLineID, MIXERCONTROL_CONTROLTYPE_VOLUME, &volume),
              static_cast<MMRESULT>(MMSYSERR_NOERROR));
    EXPECT_EQ(volume.Bounds.dwMaximum, 65535u);
    LONG value = 0;
    ASSERT_EQ(Details(volume.dwControlID, 0, &value, 4, MIXER_GETCONTROLDETAILSF_VALUE, false),
              static_cast<MMRESULT>(MMSYSERR_NOERROR));
    // The model's starting value is 40000.
    EXPECT_EQ(value, 40000);
    value = 12345;
    ASSERT_EQ(Details(volume.dwControlID, 0, &value, 4, MIXER_SETCONTROLDETAILSF_VALUE, true),
              static_cast<MMRESULT>(MMSYSERR_NOERROR));
    value = 0;
    Details(volume.dwControlID, 0, &value, 4, MIXER_GETCONTROLDETAILSF_VALUE, false);
    // The written value reads back unchanged.
    EXPECT_EQ(value, 12345);

    // The sources by index, with the handle passed without its flag.
    MIXERLINEW source = {};
    source.cbStruct = sizeof(source);
    source.dwDestination = speakers.dwDestination;
    source.dwSource = 1;
    // Expected to succeed with the mixer handle even though the MIXER_OBJECTF_HMIXER flag is not
    // passed.
    ASSERT_EQ(mixerGetLineInfoW(Object(), &source, MIXER_GETLINEINFOF_SOURCE), static_cast<MMRESULT>(MMSYSERR_NOERROR));
    EXPECT_EQ(source.dwComponentType, static_cast<DWORD>(MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE));
    EXPECT_STREQ(source.szName, L"Microphone");
    source.dwSource = 2;
    // The speakers have only sources 0 and 1.
    EXPECT_EQ(mixerGetLineInfoW(Object(), &source, MIXER_GETLINEINFOF_SOURCE), static_cast<MMRESULT>(MIXERR_INVALLINE));

    MIXERCONTROLW mute = {};
    source.dwSource = 1;
    mixerGetLineInfoW(Object(), &source, MIXER_GETLINEINFOF_SOURCE);
    ASSERT_EQ(ControlByType(source.dwLineID, MIXERCONTROL_CONTROLTYPE_MUTE, &mute),
              static_cast<MMRESULT>(MMSYSERR_NOERROR));
    LONG muted = 0;
    Details(mute.dwControlID, 0, &muted, 4, MIXER_GETCONTROLDETAILSF_VALUE, false);
    // The microphone mute starts at 1 in the model.
    EXPECT_EQ(muted, 1);
    muted = 0;
    Details(mute.dwControlID, 0, &muted, 4, MIXER_SETCONTROLDETAILSF_VALUE, true);
    // Device 0, destination 0 (speakers), source 1 (microphone), control 1 (mute): the write has
    // reached the model.
    EXPECT_EQ(MixerGetDeviceModel()[0].destinations[0].sources[1].controls[1].values[0], 0);
    // A line without the asked control.
    MIXERLINEW recordingWave = LineByType(MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT);
    // Neither of the model's wave-output lines, the speakers' Wave or the recording's Wave Out
    // Mix, has an on/off control, so the lookup fails whichever one LineByType returned.
    MIXERCONTROLW onoff = {};
    EXPECT_EQ(ControlByType(recordingWave.dwLineID, MIXERCONTROL_CONTROLTYPE_ONOFF, &onoff),
              static_cast<MMRESULT>(MIXERR_INVALCONTROL));
}

TEST_F(MmMixerTest, SingleSelectSelectorKeepsExactlyTheChosenItem)
{
    MIXERLINEW recording = LineByType(MIXERLINE_COMPONENTTYPE_DST_WAVEIN);
    MIXERCONTROLW selector = {};
    ASSERT_EQ(ControlByType(recording.dwLineID, MIXERCONTROL_CONTROLTYPE_MUX, &selector),
              static_cast<MMRESULT>(MMSYSERR_NOERROR));
    // One item per recording source.
    ASSERT_EQ(selector.cMultipleItems, 3u);
    MIXERCONTROLDETAILS_LISTTEXTW texts[3];
    ASSERT_EQ(Details(selector.dwControlID, 3, texts, sizeof(texts[0]), MIXER_GETCONTROLDETAILSF_LISTTEXT, false),
              static_cast<MMRESULT>(MMSYSERR_NOERROR));
    // List texts come in item order, so item 1 is Line In.
    EXPECT_STREQ(texts[1].szName, L"Line In");
    // The item's line is found by the id its list text carries.
    MIXERLINEW itemLine = {};
    itemLine.cbStruct = sizeof(itemLine);
    itemLine.dwLineID = texts[1].dwParam1;
    ASSERT_EQ(mixerGetLineInfoW(Object(), &itemLine, MIXER_OBJECTF_HMIXER | MIXER_GETLINEINFOF_LINEID),
              static_cast<MMRESULT>(MMSYSERR_NOERROR));
    EXPECT_EQ(itemLine.dwComponentType, static_cast<DWORD>(MIXERLINE_COMPONENTTYPE_SRC_LINE));

    // Exactly one selected item is accepted and reads back as written.
    LONG values[3] = {0, 1, 0};
    ASSERT_EQ(Details(selector.dwControlID, 3, values, 4, MIXER_SETCONTROLDETAILSF_VALUE, true),
              static_cast<MMRESULT>(MMSYSERR_NOERROR));
    LONG read[3] = {9, 9, 9};
    Details(selector.dwControlID, 3, read, 4, MIXER_GETCONTROLDETAILSF_VALUE, false);
    EXPECT_EQ(std::vector<LONG>(read, read + 3), (std::vector<LONG>{0, 1, 0}));
    // Two selected items at once are refused by a single-select selector.
    LONG two[3] = {1, 1, 0};
    EXPECT_EQ(Details(selector.dwControlID, 3, two, 4, MIXER_SETCONTROLDETAILSF_VALUE, true),
              static_cast<MMRESULT>(MIXERR_INVALVALUE));
    // An item count other than the control's 3 is refused.
    EXPECT_EQ(Details(selector.dwControlID, 2, read, 4, MIXER_GETCONTROLDETAILSF_VALUE, false),
              static_cast<MMRESULT>(MMSYSERR_INVALPARAM));
}

TEST_F(MmMixerTest, MultipleSelectSelectorAddsToTheSelectionAndBoostIsFoundAmongAllControls)
{
    HMIXER second = nullptr;
    // Device 1 has the multiple-select selector. The swap points the helpers at it, and the swap
    // is undone before TearDown closes m_mixer.
    ASSERT_EQ(mixerOpen(&second, 1, 0, 0, 0), static_cast<MMRESULT>(MMSYSERR_NOERROR));
    std::swap(second, m_mixer);
    MIXERLINEW recording = LineByType(MIXERLINE_COMPONENTTYPE_DST_WAVEIN);
    MIXERCONTROLW selector = {};
    // This device's selector is of the MIXER type only, so a MUX lookup fails.
    EXPECT_EQ(ControlByType(recording.dwLineID, MIXERCONTROL_CONTROLTYPE_MUX, &selector),
              static_cast<MMRESULT>(MIXERR_INVALCONTROL));
    ASSERT_EQ(ControlByType(recording.dwLineID, MIXERCONTROL_CONTROLTYPE_MIXER, &selector),
              static_cast<MMRESULT>(MMSYSERR_NOERROR));
    LONG values[3] = {1, 0, 1};
    ASSERT_EQ(Details(selector.dwControlID, 3, values, 4, MIXER_SETCONTROLDETAILSF_VALUE, true),
              static_cast<MMRESULT>(MMSYSERR_NOERROR));
    // Two items selected at once are accepted here, and the model holds them as written.
    EXPECT_EQ(MixerGetDeviceModel()[1].destinations[1].line.controls[0].values, (std::vector<LONG>{1, 0, 1}));

    // All of a line's controls at once, with room for exactly that many.
    MIXERLINEW microphone = LineByType(MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE);
    // microphone, found by type, is the speakers' microphone with volume and mute; the recording
    // input's own microphone is taken by index below.
    MIXERLINEW inRecording = {};
    inRecording.cbStruct = sizeof(inRecording);
    inRecording.dwDestination = recording.dwDestination;
    // Source 0 of the recording input is its microphone, whose only control is Mic Boost.
    inRecording.dwSource = 0;
    ASSERT_EQ(mixerGetLineInfoW(Object(), &inRecording, MIXER_GETLINEINFOF_SOURCE),
              static_cast<MMRESULT>(MMSYSERR_NOERROR));
    EXPECT_NE(inRecording.dwLineID, microphone.dwLineID);  // the speakers' microphone came first by type
    MIXERCONTROLW boost = {};
    MIXERLINECONTROLSW all = {};
    all.cbStruct = sizeof(all);
    all.dwLineID = inRecording.dwLineID;
    all.cControls = 1;
    all.cbmxctrl = sizeof(MIXERCONTROLW);
    all.pamxctrl = &boost;
    // ALL writes every control of the line into pamxctrl, which here has room for one.
    ASSERT_EQ(mixerGetLineControlsW(Object(), &all, MIXER_OBJECTF_HMIXER | MIXER_GETLINECONTROLSF_ALL),
              static_cast<MMRESULT>(MMSYSERR_NOERROR));
    EXPECT_EQ(boost.dwControlType, static_cast<DWORD>(MIXERCONTROL_CONTROLTYPE_ONOFF));
    all.dwLineID = microphone.dwLineID;  // two controls: no room
    EXPECT_EQ(mixerGetLineControlsW(Object(), &all, MIXER_OBJECTF_HMIXER | MIXER_GETLINECONTROLSF_ALL),
              static_cast<MMRESULT>(MMSYSERR_INVALPARAM));
    // Swaps back so that m_mixer is device 0 again for TearDown and second holds the device 1
    // handle.
    std::swap(second, m_mixer);
    EXPECT_EQ(mixerClose(second), static_cast<MMRESULT>(MMSYSERR_NOERROR));
    // A handle that has been closed is no longer valid.
    EXPECT_EQ(mixerClose(second), static_cast<MMRESULT>(MMSYSERR_INVALHANDLE));
}

TEST(MmMixerNoneTest, WithNoMixerEveryCallFails)
{
    // With an empty model there are no devices at all.
    MixerInstallDeviceModel({});
    EXPECT_EQ(mixerGetNumDevs(), 0u);
    HMIXER mixer = nullptr;
    EXPECT_EQ(mixerOpen(&mixer, 0, 0, 0, 0), static_cast<MMRESULT>(MMSYSERR_BADDEVICEID));
    // A failed open leaves the handle null.
    EXPECT_EQ(mixer, nullptr);
    MIXERCAPSW caps = {};
    EXPECT_NE(mixerGetDevCapsW(0, &caps, sizeof(caps)), static_cast<MMRESULT>(MMSYSERR_NOERROR));
    MIXERLINEW line = {};
    line.cbStruct = sizeof(line);
    EXPECT_NE(mixerGetLineInfoW(nullptr, &line, MIXER_GETLINEINFOF_DESTINATION), static_cast<MMRESULT>(MMSYSERR_NOERROR));
    // A handle value that no mixerOpen call returned is rejected.
    EXPECT_EQ(mixerGetLineInfoW(reinterpret_cast<HMIXEROBJ>(0x1234), &line, MIXER_OBJECTF_HMIXER),
              static_cast<MMRESULT>(MMSYSERR_INVALHANDLE));
    EXPECT_EQ(mixerClose(reinterpret_cast<HMIXER>(0x1234)), static_cast<MMRESULT>(MMSYSERR_INVALHANDLE));

    // The sound cards: whatever there are, one past the last opens nothing.
    MixerUseSoundCards();
    // Switched to the sound cards, so the count depends on the machine.
    UINT cards = mixerGetNumDevs();
    // Ids run from 0 to cards-1, so cards itself is out of range.
    EXPECT_EQ(mixerOpen(&mixer, cards, 0, 0, 0), static_cast<MMRESULT>(MMSYSERR_BADDEVICEID));
    if (cards > 0) {
        ASSERT_EQ(mixerOpen(&mixer, 0, 0, 0, 0), static_cast<MMRESULT>(MMSYSERR_NOERROR));
        // The open handle is passed in place of a device id, and the test expects capabilities to
        // be returned for it.
        EXPECT_EQ(mixerGetDevCapsW(reinterpret_cast<UINT_PTR>(mixer), &caps, sizeof(caps)),
                  static_cast<MMRESULT>(MMSYSERR_NOERROR));
        mixerClose(mixer);
    }
}

}  // namespace
