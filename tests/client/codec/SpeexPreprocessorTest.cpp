/*
 * Tests the preprocessor. Without a state, every setting and Preprocess call is refused, while the
 * gain level is still stored. With a state, settings read back. The stored gain scales the frame,
 * so 500 halves the level.
 */
#include "client/codec/Codec.h"
#include "client/codec/SpeexPreprocessor.h"
#include "support/Signal.h"

#include <gtest/gtest.h>

#include <vector>

using namespace velmoran::client;

TEST(SpeexPreprocessorTest, WithoutStateEverythingIsRefusedButTheGainIsKept)
{
    SpeexPreprocessor pre;
    // Default gain 1000, which leaves samples unchanged.
    EXPECT_EQ(1000, pre.GetGainLevel());
    EXPECT_FALSE(pre.EnableDenoise(true));
    EXPECT_FALSE(pre.IsDenoising());
    EXPECT_FALSE(pre.EnableAGC(true));
    EXPECT_FALSE(pre.IsAGCEnabled());
    EXPECT_FALSE(pre.SetAGCSettings(12, -40, 30));
    EXPECT_EQ(0, pre.GetAGCLevel());
    // The gain is kept even though nothing else can be set without a state.
    pre.SetGainLevel(2000);
    EXPECT_EQ(2000, pre.GetGainLevel());
    int16_t frame[160];
    for (int16_t& s : frame)
        s = 1234;
    // The refused frame is left untouched.
    EXPECT_FALSE(pre.Preprocess(frame));
    EXPECT_EQ(1234, frame[0]);
    EXPECT_FALSE(pre.Init(3));
}

TEST(SpeexPreprocessorTest, SettingsReadBackThroughTheLibrary)
{
    SpeexPreprocessor pre;
    ASSERT_TRUE(pre.Init(BANDMODE_WIDE));
    // A second Init on the same object is refused.
    EXPECT_FALSE(pre.Init(BANDMODE_WIDE));
    EXPECT_EQ(320, pre.GetFrameSize());
    EXPECT_TRUE(pre.EnableDenoise(true));
    EXPECT_TRUE(pre.IsDenoising());
    EXPECT_TRUE(pre.EnableDenoise(false));
    EXPECT_FALSE(pre.IsDenoising());
    // The library's build decides whether it has automatic gain control.
    if (pre.EnableAGC(true)) {
        EXPECT_TRUE(pre.IsAGCEnabled());
        pre.SetAGCLevel(16000);
        EXPECT_EQ(16000, pre.GetAGCLevel());
        EXPECT_TRUE(pre.SetAGCSettings(12, -40, 30));
        int32_t inc = 0, dec = 0, gain = 0;
        EXPECT_TRUE(pre.GetAGCSettings(&inc, &dec, &gain));
        EXPECT_EQ(12, inc);
        EXPECT_EQ(-40, dec);
        EXPECT_EQ(30, gain);
    } else {
        EXPECT_FALSE(pre.IsAGCEnabled());
    }
    // After Close the frame size reads 0 and denoise reads off.
    pre.Close();
    EXPECT_EQ(0, pre.GetFrameSize());
    EXPECT_FALSE(pre.IsDenoising());
}

TEST(SpeexPreprocessorTest, GainIsAppliedToTheFrameBeforeProcessing)
{
    SpeexPreprocessor pre;
    ASSERT_TRUE(pre.Init(BANDMODE_NARROW));
    // Denoise is off, so only the gain changes the level.
    pre.EnableDenoise(false);
    pre.SetGainLevel(500);
    std::vector<int16_t> tone = testsignal::Tone(440.0, 8000, 160 * 25);
    double before = testsignal::Rms(tone);
    for (size_t i = 0; i < tone.size(); i += 160)
        ASSERT_TRUE(pre.Preprocess(&tone[i]));
    // Only the last 5 of the 25 frames are judged.
    std::vector<int16_t> tail(tone.begin() + 160 * 20, tone.end());
    // Gain 500 should halve the RMS, within 10% of the input level.
    EXPECT_NEAR(before / 2, testsignal::Rms(tail), before * 0.1);
}
