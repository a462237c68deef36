/*
 * Tests InputLevelMeter on synthetic 8000 Hz buffers of 640 samples: how the level is scaled and
 * capped, how the threshold turns voice on, how active voice is judged again about once a second,
 * and how the threshold is clamped. The table cases build a fresh meter each, so no state carries
 * from one case to the next.
 */
#include "client/sound/InputLevelMeter.h"

#include <gtest/gtest.h>

#include <vector>

using velmoran::sound::InputLevelMeter;

namespace {

// Even samples alternate between +peak and -peak, odd ones are 0.
std::vector<int16_t> EvenPeaks(int16_t peak, size_t count)
{
    std::vector<int16_t> samples(count, 0);
    for (size_t i = 0; i < count; i += 2)
        samples[i] = (i / 2) % 2 ? peak : int16_t(-peak);
    return samples;
}

} // namespace

TEST(InputLevelMeterTest, LevelIsTheAverageOfEverySecondSampleScaledAndCapped)
{
    struct Case { int16_t peak; int32_t level; };
    // Average = peak / 2; level = average * 100 / 8000, at most 20.
    const Case kCases[] = {{8000, 20}, {3200, 20}, {3199, 19}, {1600, 10}, {160, 1}, {159, 0}, {0, 0}};
    // Worked example from the rule above: peak 3199 gives 1599.5 * 100 / 8000, about 19.99, and 19
    // is expected, so the level is rounded down. Peak 159 likewise gives 0.
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.peak);
        InputLevelMeter meter;
        std::vector<int16_t> buffer = EvenPeaks(c.peak, 640);
        meter.Update(buffer.data(), 640, 8000);
        EXPECT_EQ(c.level, meter.GetLevel());
    }
}

TEST(InputLevelMeterTest, ThresholdDecidesWhenVoiceTurnsOn)
{
    struct Case { int32_t threshold; int16_t peak; bool active; };
    // Peak 1600 gives level 10, so threshold 10 turns voice on and 11 does not. Peak 3000 gives
    // level 18, below 20. Threshold 0 turns voice on even for silence.
    const Case kCases[] = {
        {0, 0, true}, {20, 3000, false}, {20, 8000, true}, {10, 1600, true}, {11, 1600, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.threshold << " " << c.peak);
        InputLevelMeter meter;
        meter.SetThreshold(c.threshold);
        std::vector<int16_t> buffer = EvenPeaks(c.peak, 640);
        meter.Update(buffer.data(), 640, 8000);
        EXPECT_EQ(c.active, meter.IsVoiceActive());
    }
}

TEST(InputLevelMeterTest, ActiveVoiceIsJudgedByItsPeakAboutOnceASecond)
{
    // At 8000 Hz with 640-sample buffers the peak is looked at every 12th buffer.
    InputLevelMeter meter;
    meter.SetThreshold(5);
    std::vector<int16_t> loud = EvenPeaks(8000, 640);
    std::vector<int16_t> quiet(640, 0);
    meter.Update(loud.data(), 640, 8000); // buffer 1: turns on
    ASSERT_TRUE(meter.IsVoiceActive());
    for (int i = 2; i <= 11; ++i) {
        meter.Update(quiet.data(), 640, 8000);
        EXPECT_TRUE(meter.IsVoiceActive()) << i;
    }
    meter.Update(quiet.data(), 640, 8000); // buffer 12: the peak (20) was loud enough
    EXPECT_TRUE(meter.IsVoiceActive());
    // Buffers 13 to 24 are all quiet, so the peak judged at buffer 24 is 0, below the threshold of
    // 5.
    for (int i = 13; i <= 23; ++i)
        meter.Update(quiet.data(), 640, 8000);
    EXPECT_TRUE(meter.IsVoiceActive());
    meter.Update(quiet.data(), 640, 8000); // buffer 24: a quiet second ends the voice
    EXPECT_FALSE(meter.IsVoiceActive());
    EXPECT_EQ(0, meter.GetLevel());
}

TEST(InputLevelMeterTest, ThresholdIsClamped)
{
    InputLevelMeter meter;
    meter.SetThreshold(-5);
    EXPECT_EQ(0, meter.GetThreshold());
    // Both ends are clamped to 0 through 20, the same range as the level.
    meter.SetThreshold(21);
    EXPECT_EQ(20, meter.GetThreshold());
}
