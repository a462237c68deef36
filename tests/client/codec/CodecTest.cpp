/*
 * Checks the band-mode helpers: mode to sample rate and frame size and back, encoded bytes per
 * frame for each quality, frames per packet, and gain scaling. Each test walks a table of cases.
 * SCOPED_TRACE names the failing case.
 */
#include "client/codec/Codec.h"

#include <gtest/gtest.h>

#include <vector>

using namespace velmoran::client;

TEST(CodecTest, BandModesGiveRateAndFrameSize)
{
    // A rate and frame of 0 mark a band mode that the helpers refuse.
    struct Case { int32_t bandmode; int32_t rate; int32_t frame; };
    const Case kCases[] = {
        {0, 8000, 160}, {1, 16000, 320}, {2, 32000, 640}, {-1, 0, 0}, {3, 0, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.bandmode);
        EXPECT_EQ(c.rate, GetBandModeFrequency(c.bandmode));
        EXPECT_EQ(c.frame, GetBandModeFrameSize(c.bandmode));
        // The reverse lookup is checked only for known modes, since rate 0 is not a valid input to
        // it.
        if (c.rate != 0) {
            EXPECT_EQ(c.bandmode, GetBandModeFromFrequency(c.rate));
        }
    }
    // Only the three exact rates map back; near or negative rates give -1.
    for (int32_t rate : {0, 11025, 44100, 48000, -8000})
        EXPECT_EQ(-1, GetBandModeFromFrequency(rate)) << rate;
}

TEST(CodecTest, EncodedFrameSizeAndFramesPerPacketForEveryModeAndQuality)
{
    // Bytes a frame, then frames a packet, by quality 0..10.
    const int32_t kBytes[3][11] = {
        {6, 10, 15, 20, 20, 28, 28, 38, 38, 46, 62},
        {15, 15, 20, 25, 32, 42, 52, 60, 70, 86, 106},
        {19, 19, 24, 29, 37, 47, 56, 64, 74, 90, 110},
    };
    // Mode 0 at quality 0 packs 11 frames of 6 bytes: 1760 samples (220 ms) and 66 bytes. Mode 1
    // at quality 4 packs 2 frames of 32 bytes: 640 samples (40 ms) and 64 bytes.
    const int32_t kFrames[3][11] = {
        {11, 7, 5, 4, 4, 3, 3, 2, 2, 2, 2},
        {5, 5, 4, 3, 2, 2, 2, 2, 2, 2, 2},
        {4, 4, 3, 3, 2, 2, 2, 2, 2, 2, 2},
    };
    for (int32_t mode = 0; mode < 3; ++mode) {
        for (int32_t quality = 0; quality <= 10; ++quality) {
            SCOPED_TRACE(testing::Message() << "mode " << mode << " quality " << quality);
            EXPECT_EQ(kBytes[mode][quality], GetBandModeEncodedFrameSize(mode, quality));
            int32_t samples = 0, frames = 0, bytes = 0;
            ASSERT_TRUE(CalcFramesPerPacket(mode, quality, &samples, &frames, &bytes));
            EXPECT_EQ(kFrames[mode][quality], frames);
            EXPECT_EQ(frames * GetBandModeFrameSize(mode), samples);
            EXPECT_EQ(frames * kBytes[mode][quality], bytes);
            // Every packet holds more than 35 ms and more than 60 bytes.
            EXPECT_GT(samples * 1000, 35 * GetBandModeFrequency(mode));
            EXPECT_GT(bytes, 60);
        }
    }
}

TEST(CodecTest, RefusedValuesGiveNothing)
{
    struct Case { int32_t bandmode; int32_t quality; };
    const Case kCases[] = {{0, 11}, {3, 5}, {-1, 4}, {1, -1}, {2, 100}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.bandmode << "/" << c.quality);
        EXPECT_EQ(0, GetBandModeEncodedFrameSize(c.bandmode, c.quality));
        // The -7 sentinels show that a refused call leaves every output unwritten.
        int32_t samples = -7, frames = -7, bytes = -7;
        EXPECT_FALSE(CalcFramesPerPacket(c.bandmode, c.quality, &samples, &frames, &bytes));
        EXPECT_EQ(-7, samples);
        EXPECT_EQ(-7, frames);
        EXPECT_EQ(-7, bytes);
    }
}

TEST(CodecTest, FramesPerPacketSkipsAbsentOutputs)
{
    int32_t frames = 0;
    // Mode 1 at quality 4 gives 2 frames, so 2 x 320 = 640 samples and 2 x 32 = 64 bytes; a null
    // pointer skips only that output.
    ASSERT_TRUE(CalcFramesPerPacket(1, 4, nullptr, &frames, nullptr));
    EXPECT_EQ(2, frames);
    int32_t samples = 0, bytes = 0;
    ASSERT_TRUE(CalcFramesPerPacket(1, 4, &samples, nullptr, &bytes));
    EXPECT_EQ(640, samples);
    EXPECT_EQ(64, bytes);
    EXPECT_TRUE(CalcFramesPerPacket(0, 0, nullptr, nullptr, nullptr));
}

TEST(CodecTest, GainScalesTruncatesAndClamps)
{
    struct Case { int32_t gain; int16_t in; int16_t out; };
    // Gain is in thousandths. 2000 x 20000 overflows and clamps to 32767, and negatives clamp to
    // -32767 rather than -32768. Gain 1000 leaves -32768 as it is. 500 x 3 = 1.5 truncates toward
    // zero to 1, and 1500 x 1001 = 1501.5 gives 1501.
    const Case kCases[] = {
        {2000, 20000, 32767}, {2000, -20000, -32767}, {2000, -32768, -32767}, {1000, -32768, -32768},
        {500, 3, 1}, {500, -3, -1}, {0, 12345, 0}, {1500, 1001, 1501},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.gain << " " << c.in);
        int16_t sample = c.in;
        ApplyGain(&sample, 1, c.gain);
        EXPECT_EQ(c.out, sample);
    }
}
