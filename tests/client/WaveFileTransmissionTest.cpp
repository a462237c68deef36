/*
 * Checks WaveFileTransmission, which opens a wave file for a target rate and block size and then
 * hands out mono blocks of that size through ReadBlock until the file runs out. The tests cover
 * the block timing derived at Open, stereo mixed to mono, 44.1 kHz brought to 16 kHz with the
 * tone's pitch kept, a short last block padded with silence, and refusal of unplayable files, bad
 * arguments and a second Open.
 */
#include "client/WaveFileTransmission.h"

#include "client/WaveTestSupport.h"
#include "support/Signal.h"

#include <gtest/gtest.h>

using velmoran::client::WaveFileTransmission;

namespace {

std::wstring WidePath(const std::string& ascii)
{
    // Widening byte by byte is right only for ASCII paths, which the temp file paths are.
    return std::wstring(ascii.begin(), ascii.end());
}

// Interleaved stereo: a tone on the left, another on the right.
std::vector<int16_t> StereoTones(double left, double right, int rate, size_t frames)
{
    const std::vector<int16_t> l = testsignal::Tone(left, rate, frames, 8000);
    const std::vector<int16_t> r = testsignal::Tone(right, rate, frames, 8000);
    std::vector<int16_t> out;
    for (size_t i = 0; i < frames; ++i)
    {
        out.push_back(l[i]);
        out.push_back(r[i]);
    }
    return out;
}

TEST(WaveFileTransmissionTest, AStereoFileAt44kComesOutInMono40MsBlocksAt16k)
{
    WaveSpec spec;
    spec.channels = 2;
    spec.rate = 44100;
    const size_t frames = 44100; // one second
    TempFile file(WaveBytes(spec, StereoTones(1000, 1000, 44100, frames)));

    WaveFileTransmission wave;
    ASSERT_TRUE(wave.Open(WidePath(file.Path()), 16000, 640));
    EXPECT_EQ(40, wave.GetBlockIntervalMs());
    // 640 samples at 16 kHz last 40 ms; 40 ms at 44100 Hz is 1764 frames, times two channels gives
    // 3528 file values per block.
    EXPECT_EQ(2 * 1764, wave.GetInputSamples());
    EXPECT_EQ(640, wave.GetBlockSamples());

    std::vector<int16_t> heard;
    const int16_t* samples = nullptr;
    int32_t count = 0;
    int blocks = 0;
    // The cap of 100 blocks keeps the loop finite if ReadBlock never returns false.
    while (blocks < 100 && wave.ReadBlock(samples, count))
    {
        ASSERT_EQ(640, count);
        heard.insert(heard.end(), samples, samples + count);
        ++blocks;
    }
    // 88200 file samples in blocks of 3528: 25 blocks, the last one full.
    EXPECT_EQ(25, blocks);
    EXPECT_FALSE(wave.ReadBlock(samples, count));
    // Samples 1600 to 14400 are 0.1 s to 0.9 s at 16 kHz, leaving out both ends of the second.
    const std::vector<int16_t> middle(heard.begin() + 1600, heard.begin() + 14400);
    // After the rate change, the strongest frequency in the scan must still be the 1000 Hz tone.
    EXPECT_EQ(1000.0, testsignal::StrongestOf(middle, 16000, testsignal::Scan(200, 4000, 50)));
    EXPECT_GT(testsignal::Rms(middle.data(), middle.size()), 3000.0);
}

TEST(WaveFileTransmissionTest, TheChannelsAreMixedAndTheLastBlockIsPaddedWithSilence)
{
    WaveSpec spec;
    spec.channels = 2;
    spec.rate = 16000;
    // A tone on the left only, and a block and a bit of it.
    TempFile file(WaveBytes(spec, StereoTones(500, 0, 16000, 640 + 100)));
    WaveFileTransmission wave;
    ASSERT_TRUE(wave.Open(WidePath(file.Path()), 16000, 640));
    const int16_t* samples = nullptr;
    int32_t count = 0;
    ASSERT_TRUE(wave.ReadBlock(samples, count));
    const std::vector<int16_t> first(samples, samples + count);
    EXPECT_EQ(500.0, testsignal::StrongestOf(first, 16000, testsignal::Scan(100, 2000, 50)));
    // Half the left channel's level after the mix.
    EXPECT_NEAR(4000.0 / std::sqrt(2.0), testsignal::Rms(first.data() + 200, 400), 600.0);
    ASSERT_TRUE(wave.ReadBlock(samples, count));
    EXPECT_EQ(640, count);
    // The second block holds only 100 samples from the file; everything from 200 on must be exact
    // silence.
    EXPECT_EQ(0.0, testsignal::Rms(samples + 200, 440));
    EXPECT_FALSE(wave.ReadBlock(samples, count));
}

TEST(WaveFileTransmissionTest, FilesThatCannotPlayAreRefused)
{
    WaveSpec eightBit;
    eightBit.bits = 8;
    TempFile notWave("just some text, not a wave file at all......");
    TempFile wrongWidth(WaveBytes(eightBit, std::vector<int16_t>(100, 1)));
    TempFile good(WaveBytes(WaveSpec(), std::vector<int16_t>(100, 1)));
    // Text, an 8-bit wave and a path that doesn't exist must each fail to open and yield no block.
    for (const std::string& path : {notWave.Path(), wrongWidth.Path(), std::string("/no/such/file.wav")})
    {
        SCOPED_TRACE(path);
        WaveFileTransmission wave;
        EXPECT_FALSE(wave.Open(WidePath(path), 16000, 640));
        const int16_t* samples = nullptr;
        int32_t count = 0;
        EXPECT_FALSE(wave.ReadBlock(samples, count));
    }
    WaveFileTransmission wave;
    // A zero rate or a zero block size is refused even for a good file.
    EXPECT_FALSE(wave.Open(WidePath(good.Path()), 0, 640));
    EXPECT_FALSE(wave.Open(WidePath(good.Path()), 16000, 0));
    ASSERT_TRUE(wave.Open(WidePath(good.Path()), 16000, 640));
    EXPECT_FALSE(wave.Open(WidePath(good.Path()), 16000, 640)); // one file per transmission
}

} // namespace
