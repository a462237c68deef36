// The waveform mixer over a real ALSA mixer with no sound card: a
// PulseAudio server of the test's own behind ALSA's pulse control plugin,
// its elements renamed as cards name theirs, so each way of finding the
// speakers and the recording line is taken. What the mixer writes must
// reach the server, and what the server changes must read back.
#include "platform/MmMixer.h"

#include "support/PulseAudioServer.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// Every mixer call here is compared against this success code.
const MMRESULT PULSE_OK = MMSYSERR_NOERROR;

// One way a card names its elements: a trace label, the plugin element renames to apply, and the
// name and component type the recording line's single source must then have.
struct Naming
{
    const char* what;
    std::vector<std::pair<std::string, std::string>> renames;
    const wchar_t* recordingName;
    DWORD recordingType;
};

// Renames the pulse plugin's element names to card-style names; a null argument leaves that pair
// unchanged. For example, Renamed("Speaker", "Mic") maps "Master Playback Volume" to "Speaker
// Playback Volume", and likewise the switch and both capture elements, four pairs in all.
// Renamed("Digital Out", nullptr) gives only the two playback pairs.
std::vector<std::pair<std::string, std::string>> Renamed(const char* speakers, const char* capture)
{
    std::vector<std::pair<std::string, std::string>> renames;
    if (speakers != nullptr) {
        renames.push_back({"Master Playback Volume", std::string(speakers) + " Playback Volume"});
        renames.push_back({"Master Playback Switch", std::string(speakers) + " Playback Switch"});
    }
    if (capture != nullptr) {
        renames.push_back({"Capture Volume", std::string(capture) + " Capture Volume"});
        renames.push_back({"Capture Switch", std::string(capture) + " Capture Switch"});
    }
    return renames;
}

// A thin wrapper over an open mixer handle. Every query passes MIXER_OBJECTF_HMIXER with the
// handle cast to HMIXEROBJ, and failures come back as false, 0 or -1 rather than as MMRESULT
// codes.
class PulseMixer
{
public:
    explicit PulseMixer(HMIXER mixer) : m_mixer(mixer) {}

    HMIXEROBJ Object() const { return reinterpret_cast<HMIXEROBJ>(m_mixer); }

    // Finds the first line of the given component type. The struct is zeroed first so that no
    // field left from an earlier query is sent in.
    bool Line(DWORD componentType, MIXERLINEW* line) const
    {
        *line = {};
        line->cbStruct = sizeof(*line);
        line->dwComponentType = componentType;
        return mixerGetLineInfoW(Object(), line, MIXER_OBJECTF_HMIXER | MIXER_GETLINEINFOF_COMPONENTTYPE) == PULSE_OK;
    }

    // Finds source number index of the given destination line.
    bool Source(const MIXERLINEW& destination, DWORD index, MIXERLINEW* line) const
    {
        *line = {};
        line->cbStruct = sizeof(*line);
        line->dwDestination = destination.dwDestination;
        line->dwSource = index;
        return mixerGetLineInfoW(Object(), line, MIXER_OBJECTF_HMIXER | MIXER_GETLINEINFOF_SOURCE) == PULSE_OK;
    }

    // The id of the line's control of that type, or 0.
    DWORD ControlId(DWORD lineId, DWORD type, DWORD* items = nullptr) const
    {
        // Room for exactly one control, which is what a ONEBYTYPE query fills.
        MIXERCONTROLW control = {};
        MIXERLINECONTROLSW controls = {};
        controls.cbStruct = sizeof(controls);
        controls.dwLineID = lineId;
        controls.dwControlType = type;
        controls.cControls = 1;
        controls.cbmxctrl = sizeof(control);
        controls.pamxctrl = &control;
        if (mixerGetLineControlsW(Object(), &controls, MIXER_OBJECTF_HMIXER | MIXER_GETLINECONTROLSF_ONEBYTYPE) !=
            PULSE_OK)
            return 0;
        // Reports how many list items the control has, which the selector's details calls need.
        if (items != nullptr)
            *items = control.cMultipleItems;
        return control.dwControlID;
    }

    bool Set(DWORD controlId, LONG value, DWORD items = 0) const
    {
        // With items at 0 one value is written; otherwise every item gets the same value, so
        // Set(selector, 1, 1) writes {1}.
        std::vector<LONG> values(items == 0 ? 1 : items, value);
        return Details(controlId, items, values.data(), true);
    }

    LONG Get(DWORD controlId, DWORD items = 0) const
    {
        // Starts at -1 so that a failed read returns -1, a value no check here expects. Only the
        // first item is returned.
        std::vector<LONG> values(items == 0 ? 1 : items, -1);
        return Details(controlId, items, values.data(), false) ? values[0] : -1;
    }

private:
    bool Details(DWORD controlId, DWORD items, LONG* values, bool set) const
    {
        MIXERCONTROLDETAILS details = {};
        details.cbStruct = sizeof(details);
        details.dwControlID = controlId;
        // One channel of LONGs. cbDetails is the size of one item, and cMultipleItems at 0 means a
        // plain single value.
        details.cChannels = 1;
        details.cMultipleItems = items;
        details.cbDetails = sizeof(LONG);
        details.paDetails = values;
        return (set ? mixerSetControlDetails(Object(), &details, MIXER_OBJECTF_HMIXER)
                    : mixerGetControlDetailsW(Object(), &details, MIXER_OBJECTF_HMIXER)) == PULSE_OK;
    }

    HMIXER m_mixer;
};

// The server's volume for one of ours: 65536 is its full volume, 65535 ours.
long ServerVolume(LONG ours)
{
    // Rounds ours*65536/65535 to the nearest integer. 65535 gives 65536 and 0 gives 0, while 21001
    // gives (21001*65536+32767)/65535 = 21001.
    return (static_cast<long>(ours) * 65536 + 65535 / 2) / 65535;
}

TEST(MmMixerAlsaTest, SpeakersAndRecordingLineFoundByRoleOnARealMixer)
{
    PulseAudioServer& pulse = PulseAudioServer::Get();
    // Without a running server the test is skipped, reporting the server's error.
    if (!pulse.Ready())
        GTEST_SKIP() << pulse.Error();
    // Points the mixer functions at the sound cards rather than at an installed model.
    MixerUseSoundCards();

    // The last naming renames only the speakers, so the recording source keeps the plugin's
    // "Capture" name and is taken as a microphone.
    const Naming kNamings[] = {
        {"the plugin's own names", {}, L"Capture", MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE},
        {"no Master: Speaker, and a Mic", Renamed("Speaker", "Mic"), L"Mic", MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE},
        {"a headset: Headphone, and a Line", Renamed("Headphone", "Line"), L"Line", MIXERLINE_COMPONENTTYPE_SRC_LINE},
        {"only PCM, and an Internal Mic", Renamed("PCM", "Internal Mic"), L"Internal Mic",
         MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE},
        {"a name of the card's own", Renamed("Digital Out", nullptr), L"Capture", MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE},
    };
    // Raised by 1001 per naming, from 21001 to 25005, so each pass writes a value the previous
    // pass did not, and a leftover value would not match.
    LONG volume = 20000;
    for (const Naming& naming : kNamings) {
        SCOPED_TRACE(naming.what);
        // Lives for one pass, so each naming gets its own configuration, dropped when the loop
        // body ends.
        PulseAudioServer::DefaultMixer config(pulse, naming.renames);
        ASSERT_GE(mixerGetNumDevs(), 1u);
        MIXERCAPSW caps = {};
        ASSERT_EQ(mixerGetDevCapsW(0, &caps, sizeof(caps)), PULSE_OK);
        // Device 0 must be the pulse plugin's mixer.
        EXPECT_STREQ(caps.szPname, L"PulseAudio");
        HMIXER handle = nullptr;
        ASSERT_EQ(mixerOpen(&handle, 0, 0, 0, 0), PULSE_OK);
        PulseMixer mixer(handle);

        // The speakers: volume and mute reach the server's sink and read back.
        MIXERLINEW speakers;
        ASSERT_TRUE(mixer.Line(MIXERLINE_COMPONENTTYPE_DST_SPEAKERS, &speakers));
        DWORD speakersVolume = mixer.ControlId(speakers.dwLineID, MIXERCONTROL_CONTROLTYPE_VOLUME);
        DWORD speakersMute = mixer.ControlId(speakers.dwLineID, MIXERCONTROL_CONTROLTYPE_MUTE);
        ASSERT_NE(speakersVolume, 0u);
        ASSERT_NE(speakersMute, 0u);
        volume += 1001;
        ASSERT_TRUE(mixer.Set(speakersVolume, volume));
        EXPECT_EQ(volume, mixer.Get(speakersVolume));
        // The mixer's scale tops out at 65535 and the server's at 65536, so the server side is
        // compared through ServerVolume.
        EXPECT_EQ(ServerVolume(volume), pulse.SinkVolume());
        ASSERT_TRUE(mixer.Set(speakersMute, 1));
        EXPECT_EQ(1, mixer.Get(speakersMute));
        // Mute at 1 must show as the server's sink muted, and mute at 0 as unmuted.
        EXPECT_EQ(1, pulse.SinkMute());
        ASSERT_TRUE(mixer.Set(speakersMute, 0));
        EXPECT_EQ(0, pulse.SinkMute());
        // A change made on the server reads back through the open mixer,
        // once the server's notice has reached the plugin.
        ASSERT_TRUE(pulse.SetSinkVolume(13107));
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Polls every 10 ms for up to 5 seconds; if time runs out, the check below reports the
        // last value read.
        while (mixer.Get(speakersVolume) != 13107 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(13107, mixer.Get(speakersVolume));

        // The recording line, its volume on the server's source, and the
        // source chosen or not by its capture switch.
        MIXERLINEW recording, source;
        ASSERT_TRUE(mixer.Line(MIXERLINE_COMPONENTTYPE_DST_WAVEIN, &recording));
        // The recording destination has one source, checked by name and component type against the
        // naming.
        ASSERT_EQ(recording.cConnections, 1u);
        ASSERT_TRUE(mixer.Source(recording, 0, &source));
        EXPECT_STREQ(source.szName, naming.recordingName);
        EXPECT_EQ(source.dwComponentType, naming.recordingType);
        DWORD sourceVolume = mixer.ControlId(source.dwLineID, MIXERCONTROL_CONTROLTYPE_VOLUME);
        ASSERT_NE(sourceVolume, 0u);
        // Set 5000 below the speakers' value, so the sink's and the source's volumes cannot be
        // mistaken for each other.
        ASSERT_TRUE(mixer.Set(sourceVolume, volume - 5000));
        EXPECT_EQ(volume - 5000, mixer.Get(sourceVolume));
        EXPECT_EQ(ServerVolume(volume - 5000), pulse.SourceVolume());
        DWORD items = 0;
        // The recording line's selector, which has one item because there is one source.
        DWORD selector = mixer.ControlId(recording.dwLineID, MIXERCONTROL_CONTROLTYPE_MIXER, &items);
        ASSERT_NE(selector, 0u);
        ASSERT_EQ(items, 1u);
        // Clearing the only item mutes the server's source, and setting it unmutes the source.
        ASSERT_TRUE(mixer.Set(selector, 0, items));
        EXPECT_EQ(0, mixer.Get(selector, items));
        EXPECT_EQ(1, pulse.SourceMute());
        ASSERT_TRUE(mixer.Set(selector, 1, items));
        EXPECT_EQ(1, mixer.Get(selector, items));
        EXPECT_EQ(0, pulse.SourceMute());
        // Closed on each pass, before config is destroyed at the end of the loop body.
        EXPECT_EQ(mixerClose(handle), PULSE_OK);
    }
}

}  // namespace
