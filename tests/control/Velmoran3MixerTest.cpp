// The mixer methods over a device model: the speakers' master, wave and
// microphone lines, the recording lines and the recording selector of a
// single-select and a multiple-select mixer; then over a real ALSA mixer.

#include "InvokeTestSupport.h"

#include "control/Velmoran3.h"

#include "platform/MmMixer.h"

#include "support/PulseAudioServer.h"

#include <gtest/gtest.h>

using namespace invoketest;

namespace {


// Builds one model control; items stays empty except for selector controls, where each entry is an
// index into the destination's sources, so item 1 of {0, 1, 2} names the second source.
MixerModelControl ModelControl(DWORD type, const wchar_t* name, std::vector<LONG> values,
                          std::vector<DWORD> items = {})
{
    MixerModelControl control;
    control.type = type;
    control.name = name;
    control.values = std::move(values);
    control.itemSources = std::move(items);
    return control;
}

MixerModelLine Line(DWORD type, const wchar_t* name, std::vector<MixerModelControl> controls)
{
    return MixerModelLine{type, name, std::move(controls)};
}

// Two devices: the first has a speakers destination and a recording destination, and the second
// has recording only. Output lines are numbered 0 for the speakers and 1 and 2 for their sources.
// Recording sources continue from 3, so Microphone is 3, Line In is 4 and Stereo Mix is 5.
std::vector<MixerModelDevice> Model()
{
    MixerModelDevice single;
    single.name = L"Model Mixer";
    single.destinations.push_back(MixerModelDestination{
        Line(MIXERLINE_COMPONENTTYPE_DST_SPEAKERS, L"Master",
             {ModelControl(MIXERCONTROL_CONTROLTYPE_VOLUME, L"Volume", {30000}),
              ModelControl(MIXERCONTROL_CONTROLTYPE_MUTE, L"Mute", {0})}),
        {Line(MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT, L"Wave",
              {ModelControl(MIXERCONTROL_CONTROLTYPE_VOLUME, L"Volume", {20000}),
               ModelControl(MIXERCONTROL_CONTROLTYPE_MUTE, L"Mute", {1})}),
         Line(MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE, L"Mic",
              {ModelControl(MIXERCONTROL_CONTROLTYPE_VOLUME, L"Volume", {1000}),
               ModelControl(MIXERCONTROL_CONTROLTYPE_MUTE, L"Mute", {0})})}});
    // The microphone's one control is its boost switch: it has no volume.
    single.destinations.push_back(MixerModelDestination{
        Line(MIXERLINE_COMPONENTTYPE_DST_WAVEIN, L"Capture",
             {ModelControl(MIXERCONTROL_CONTROLTYPE_MUX, L"Input Source", {1, 0, 0}, {0, 1, 2})}),
        {Line(MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE, L"Microphone",
              {ModelControl(MIXERCONTROL_CONTROLTYPE_ONOFF, L"Mic Boost", {0})}),
         Line(MIXERLINE_COMPONENTTYPE_SRC_LINE, L"Line In",
              {ModelControl(MIXERCONTROL_CONTROLTYPE_VOLUME, L"Volume", {500})}),
         Line(MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT, L"Stereo Mix",
              {ModelControl(MIXERCONTROL_CONTROLTYPE_VOLUME, L"Volume", {700})})}});

    // Recording only, a selector of many switches over more items than are looked at.
    MixerModelDevice multiple;
    multiple.name = L"Second";
    // Only item 0 starts switched on, and it names source 0 (Mic); the other 119 items all name
    // source 1 (Line).
    std::vector<LONG> values(120, 0);
    values[0] = 1;
    std::vector<DWORD> items(120, 1);
    items[0] = 0;
    multiple.destinations.push_back(MixerModelDestination{
        Line(MIXERLINE_COMPONENTTYPE_DST_WAVEIN, L"Capture",
             {ModelControl(MIXERCONTROL_CONTROLTYPE_MIXER, L"Capture Switches", values, items)}),
        {Line(MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE, L"Mic", {}),
         Line(MIXERLINE_COMPONENTTYPE_SRC_LINE, L"Line", {})}});
    return {single, multiple};
}

class ControlMixerTest : public ::testing::Test
{
protected:
    // The model is installed before the control is made, so the control works over it rather than
    // over sound cards.
    ControlMixerTest()
    {
        MixerInstallDeviceModel(Model());
        m_control = new CVelmoran3();
        m_control->AddRef();
    }
    // Switching back to sound cards keeps the model from reaching any later test.
    ~ControlMixerTest() override
    {
        m_control->Release();
        MixerUseSoundCards();
    }

    // CallText gives the result as its type followed by its value, such as "I4 2", and this is
    // what each expectation compares against.
    std::string Call(DISPID id, std::vector<Arg> args = {})
    {
        return CallText(static_cast<IKivVoIP*>(m_control), id, std::move(args));
    }

private:
    CVelmoran3* m_control;
};

} // namespace

TEST_F(ControlMixerTest, NamesAndCountWithoutInitialising)
{
    // Dispid 64 is the mixer count and 63 a mixer's name by index; both answer with no
    // initialising call first.
    EXPECT_EQ("I4 2", Call(64));
    EXPECT_EQ("BSTR \"Model Mixer\"", Call(63, {I4(0)}));
    EXPECT_EQ("BSTR \"Second\"", Call(63, {I4(1)}));
    // An index past the last mixer, or a negative one, gives an empty name rather than an error.
    EXPECT_EQ("BSTR \"\"", Call(63, {I4(2)}));
    EXPECT_EQ("BSTR \"\"", Call(63, {I4(-1)}));
}

TEST_F(ControlMixerTest, OutputLinesReadAndWrite)
{
    struct Case
    {
        DISPID id;
        std::vector<LONG> args;
        const char* answer;
    };
    // The cases share the model and run in order: 71 writes wave to 12345 before 72 reads it back,
    // and 69 sets the master mute before 70 reads it.
    const Case kCases[] = {
        {72, {0, 0}, "I4 30000"},
        {72, {0, 1}, "I4 20000"},
        {72, {0, 2}, "I4 1000"},
        {72, {0, 3}, "I4 0"},  // not an output line
        {72, {0, -1}, "I4 0"},
        {72, {2, 0}, "I4 0"},  // no such mixer
        {72, {1, 0}, "I4 0"},  // a mixer without speakers
        {71, {0, 1, 12345}, BT},
        {72, {0, 1}, "I4 12345"},
        {71, {0, 3, 5}, B0},
        {71, {1, 0, 5}, B0},
        {70, {0, 1}, BT},
        {70, {0, 0}, B0},
        {69, {0, 0, 1}, BT},
        {70, {0, 0}, BT},
        {69, {0, 1, 0}, BT},
        {70, {0, 1}, B0},
        {69, {0, 7, 1}, B0},
    };
    for (const Case& c : kCases) {
        // Every case has at least two arguments, so args[1], the line number, always exists for
        // the trace.
        SCOPED_TRACE("dispid " + std::to_string(c.id) + " line " + std::to_string(c.args[1]));
        std::vector<Arg> args;
        for (size_t i = 0; i < c.args.size(); ++i)
            args.push_back(c.id == 69 && i == 2 ? Bool(c.args[i] != 0) : I4(c.args[i]));
        EXPECT_EQ(c.answer, Call(c.id, std::move(args)));
    }
    // The write reached the mixer itself.
    EXPECT_EQ(12345, MixerGetDeviceModel()[0].destinations[0].sources[0].controls[0].values[0]);
}

TEST_F(ControlMixerTest, RecordingLinesVolumesAndBoost)
{
    // Dispids 76 and 75 read and write recording-line volumes by the numbering that starts at 3: 4
    // is Line In (500) and 5 is Stereo Mix (700).
    EXPECT_EQ("I4 500", Call(76, {I4(0), I4(4)}));
    EXPECT_EQ("I4 700", Call(76, {I4(0), I4(5)}));
    EXPECT_EQ(BT, Call(75, {I4(0), I4(5), I4(900)}));
    EXPECT_EQ("I4 900", Call(76, {I4(0), I4(5)}));
    // The microphone has no volume control.
    EXPECT_EQ(B0, Call(75, {I4(0), I4(3), I4(5)}));
    // A line with no volume control reads back as 0.
    EXPECT_EQ("I4 0", Call(76, {I4(0), I4(3)}));
    EXPECT_EQ(B0, Call(75, {I4(0), I4(2), I4(5)}));  // an output line number
    // The boost switch starts at 0, so the first read is false, and the read after 77 is true.
    EXPECT_EQ(B0, Call(78, {I4(0)}));
    EXPECT_EQ(BT, Call(77, {I4(0), Bool(true)}));
    EXPECT_EQ(BT, Call(78, {I4(0)}));
    // There is no mixer 5, so the boost write fails.
    EXPECT_EQ(B0, Call(77, {I4(5), Bool(true)}));
}

TEST_F(ControlMixerTest, SingleSelectKeepsExactlyTheChosenSource)
{
    EXPECT_EQ(BT, Call(74, {I4(0), I4(3)}));
    EXPECT_EQ(B0, Call(74, {I4(0), I4(4)}));
    EXPECT_EQ(BT, Call(73, {I4(0), I4(4)}));
    EXPECT_EQ(B0, Call(74, {I4(0), I4(3)}));
    EXPECT_EQ(BT, Call(74, {I4(0), I4(4)}));
    EXPECT_EQ(B0, Call(73, {I4(0), I4(6)}));

    // Dispids 79 to 82 work on selector items by index: 79 counts them, 80 names one through its
    // source, 81 chooses one and 82 reads one.
    EXPECT_EQ("I4 3", Call(79, {I4(0)}));
    EXPECT_EQ("BSTR \"Line In\"", Call(80, {I4(0), I4(1)}));
    EXPECT_EQ("BSTR \"\"", Call(80, {I4(0), I4(3)}));
    // Choosing item 2 (Stereo Mix) clears item 1, which leaves exactly {0, 0, 1}, as checked
    // below.
    EXPECT_EQ(BT, Call(81, {I4(0), I4(2)}));
    EXPECT_EQ(BT, Call(82, {I4(0), I4(2)}));
    EXPECT_EQ(B0, Call(82, {I4(0), I4(1)}));
    EXPECT_EQ(B0, Call(82, {I4(0), I4(5)}));
    EXPECT_EQ((std::vector<LONG>{0, 0, 1}), MixerGetDeviceModel()[0].destinations[1].line.controls[0].values);
}

TEST_F(ControlMixerTest, MultipleSelectAddsAndLooksAtTheFirstHundredItems)
{
    EXPECT_EQ("I4 120", Call(79, {I4(1)}));
    // Choosing item 5 adds it to the selection: item 0 stays on as well.
    EXPECT_EQ(BT, Call(81, {I4(1), I4(5)}));
    EXPECT_EQ(BT, Call(82, {I4(1), I4(0)}));
    EXPECT_EQ(BT, Call(82, {I4(1), I4(5)}));
    // Items past the hundredth are not reached.
    EXPECT_EQ(B0, Call(81, {I4(1), I4(110)}));
    EXPECT_EQ(B0, Call(82, {I4(1), I4(110)}));
    EXPECT_EQ("BSTR \"\"", Call(80, {I4(1), I4(110)}));
    // Item 99 is still reached and names source 1, Line, while item 110 is not reached.
    EXPECT_EQ("BSTR \"Line\"", Call(80, {I4(1), I4(99)}));
    const std::vector<LONG> values = MixerGetDeviceModel()[1].destinations[0].line.controls[0].values;
    EXPECT_EQ(1, values[0]);
    EXPECT_EQ(1, values[5]);
    // Item 110 stays 0 because the choose call never wrote it.
    EXPECT_EQ(0, values[110]);
}

// The same methods on a real ALSA mixer: a PulseAudio server's, through
// ALSA's pulse control plugin (tests/support/PulseAudioServer.h), its
// capture element named as a card's microphone.
TEST(ControlMixerAlsaTest, VolumesMuteAndCaptureSourceReachTheSoundServer)
{
    PulseAudioServer& pulse = PulseAudioServer::Get();
    // Without a running sound server the test is skipped rather than failed.
    if (!pulse.Ready())
        GTEST_SKIP() << pulse.Error();
    PulseAudioServer::DefaultMixer config(
        pulse, {{"Capture Volume", "Mic Capture Volume"}, {"Capture Switch", "Mic Capture Switch"}});
    // This test has no fixture, so it switches to sound cards itself.
    MixerUseSoundCards();
    CVelmoran3* control = new CVelmoran3();
    control->AddRef();
    IKivVoIP* voip = static_cast<IKivVoIP*>(control);

    // At least one mixer must be found, and the first is the server's.
    EXPECT_NE("I4 0", CallText(voip, 64, {}));
    EXPECT_EQ("BSTR \"PulseAudio\"", CallText(voip, 63, {I4(0)}));

    // The speakers' volume and mute, on the server's sink.
    EXPECT_EQ(BT, CallText(voip, 71, {I4(0), I4(0), I4(30000)}));
    EXPECT_EQ("I4 30000", CallText(voip, 72, {I4(0), I4(0)}));
    // The server's sink volume reads the same number that was written, 30000.
    EXPECT_EQ(30000, pulse.SinkVolume());
    EXPECT_EQ(BT, CallText(voip, 69, {I4(0), I4(0), Bool(true)}));
    EXPECT_EQ(BT, CallText(voip, 70, {I4(0), I4(0)}));
    EXPECT_EQ(1, pulse.SinkMute());
    EXPECT_EQ(BT, CallText(voip, 69, {I4(0), I4(0), Bool(false)}));
    EXPECT_EQ(B0, CallText(voip, 70, {I4(0), I4(0)}));
    EXPECT_EQ(0, pulse.SinkMute());
    // The server's wave output is what its sink plays: the same volume.
    EXPECT_EQ(BT, CallText(voip, 71, {I4(0), I4(1), I4(25000)}));
    EXPECT_EQ("I4 25000", CallText(voip, 72, {I4(0), I4(0)}));
    EXPECT_EQ(25000, pulse.SinkVolume());
    EXPECT_EQ(B0, CallText(voip, 71, {I4(0), I4(2), I4(100)}));  // no microphone in the speakers

    // The microphone's volume, on the server's source.
    EXPECT_EQ(BT, CallText(voip, 75, {I4(0), I4(3), I4(20000)}));
    EXPECT_EQ("I4 20000", CallText(voip, 76, {I4(0), I4(3)}));
    EXPECT_EQ(20000, pulse.SourceVolume());
    EXPECT_EQ(B0, CallText(voip, 75, {I4(0), I4(4), I4(20000)}));  // no line in

    // Choosing the capture source turns the server's source on.
    EXPECT_EQ("I4 1", CallText(voip, 79, {I4(0)}));
    EXPECT_EQ("BSTR \"Mic\"", CallText(voip, 80, {I4(0), I4(0)}));
    // While the server's source is muted, the microphone reads as not chosen, both through its
    // line (74) and through its item (82).
    ASSERT_TRUE(pulse.SetSourceMute(true));
    EXPECT_EQ(B0, CallText(voip, 74, {I4(0), I4(3)}));
    EXPECT_EQ(B0, CallText(voip, 82, {I4(0), I4(0)}));
    // Choosing the item unmutes the server's source.
    EXPECT_EQ(BT, CallText(voip, 81, {I4(0), I4(0)}));
    EXPECT_EQ(0, pulse.SourceMute());
    EXPECT_EQ(BT, CallText(voip, 82, {I4(0), I4(0)}));
    // The source is muted again so that choosing by line (73) can be seen to unmute it too.
    ASSERT_TRUE(pulse.SetSourceMute(true));
    EXPECT_EQ(BT, CallText(voip, 73, {I4(0), I4(3)}));
    EXPECT_EQ(0, pulse.SourceMute());
    EXPECT_EQ(BT, CallText(voip, 74, {I4(0), I4(3)}));
    control->Release();
}
