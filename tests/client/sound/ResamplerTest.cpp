/*
 * Checks the resampler that converts wave-file audio to a target rate: a 44.1 kHz stereo file
 * comes out as 16 kHz mono, an 8 kHz mono file as 16 kHz, and invalid settings are refused. Init
 * reports how many interleaved input samples make one block of the requested output size.
 * ResampleFile then reads the file in blocks of that size and collects what each Resample call
 * writes.
 */
#include "client/sound/Resampler.h"
#include "client/WaveFile.h"
#include "client/WaveTestSupport.h"
#include "support/Signal.h"

#include <gtest/gtest.h>

using namespace velmoran::client;

namespace {

// Reads the whole file block by block as the wave-file source does.
std::vector<int16_t> ResampleFile(WaveFile& wave, int32_t outRate, int32_t outSamples)
{
    // Init fills inSamples, so the input buffer is sized to one block of input and the output
    // block to outSamples.
    Resampler resampler;
    int32_t inSamples = 0;
    EXPECT_TRUE(resampler.Init(wave.GetChannels(), Resampler::WAVE_QUALITY, wave.GetSampleRate(), outRate,
                               outSamples, inSamples));
    std::vector<int16_t> in(static_cast<size_t>(inSamples));
    std::vector<int16_t> block(static_cast<size_t>(outSamples));
    std::vector<int16_t> out;
    int32_t n;
    // The last read may return fewer than inSamples; a result of 0 or less ends the loop.
    while ((n = wave.ReadSamples(in.data(), inSamples)) > 0) {
        int32_t written = resampler.Resample(in.data(), n, block.data());
        // Only the first `written` samples are appended, because a call may fill less than the
        // whole block.
        out.insert(out.end(), block.begin(), block.begin() + written);
    }
    return out;
}

} // namespace

TEST(ResamplerTest, StereoWaveAt44kBecomesMonoAt16kOfTheSameLengthAndPitch)
{
    // Two seconds: 440 Hz on the left, 440 Hz a little softer on the right.
    const size_t frames = 44100 * 2;
    std::vector<int16_t> left = testsignal::Tone(440.0, 44100, frames, 10000.0);
    std::vector<int16_t> right = testsignal::Tone(440.0, 44100, frames, 6000.0);
    std::vector<int16_t> stereo;
    for (size_t i = 0; i < frames; ++i) {
        stereo.push_back(left[i]);
        stereo.push_back(right[i]);
    }
    WaveSpec spec;
    spec.channels = 2;
    spec.rate = 44100;
    TempFile file(WaveBytes(spec, stereo));
    WaveFile wave;
    ASSERT_TRUE(wave.Open(file.Path())) << wave.GetLastError();

    int32_t inSamples = 0;
    Resampler probe;
    // 640 output samples at 16 kHz are 40 ms. 40 ms at 44.1 kHz is 1764 frames, and two channels
    // make 3528 interleaved input samples.
    ASSERT_TRUE(probe.Init(2, 5, 44100, 16000, 640, inSamples));
    EXPECT_EQ(2 * 1764, inSamples);

    // Two seconds at 16 kHz mono is 32000 samples, and the tolerance below is 1% of that.
    std::vector<int16_t> mono = ResampleFile(wave, 16000, 640);
    // Same length, less the filter's delay (a few milliseconds).
    EXPECT_NEAR(32000.0, double(mono.size()), 320.0);
    // Samples 8000 to 24000 cover 0.5 s to 1.5 s, away from both ends.
    std::vector<int16_t> middle(mono.begin() + 8000, mono.begin() + 24000);
    EXPECT_EQ(440.0, testsignal::StrongestOf(middle, 16000, testsignal::Scan(300.0, 600.0, 5.0)));
    // The two channels are mixed: (10000 + 6000) / 2 at the peak.
    EXPECT_NEAR(8000.0 / std::sqrt(2.0), testsignal::Rms(middle), 400.0);
}

TEST(ResamplerTest, MonoIsTakenAsItIs)
{
    std::vector<int16_t> tone = testsignal::Tone(1000.0, 8000, 8000);
    WaveSpec spec;
    spec.rate = 8000;
    TempFile file(WaveBytes(spec, tone));
    WaveFile wave;
    ASSERT_TRUE(wave.Open(file.Path()));
    std::vector<int16_t> out = ResampleFile(wave, 16000, 320);
    // One second of 8 kHz input should give about 16000 samples at 16 kHz, within 1%.
    EXPECT_NEAR(16000.0, double(out.size()), 160.0);
    // This slice is 0.25 s to 0.75 s of the output.
    std::vector<int16_t> middle(out.begin() + 4000, out.begin() + 12000);
    EXPECT_EQ(1000.0, testsignal::StrongestOf(middle, 16000, testsignal::Scan(500.0, 2000.0, 10.0)));
}

TEST(ResamplerTest, RefusesWhatItCannotConvert)
{
    struct Case { int32_t channels; int32_t inRate; int32_t outRate; int32_t outSamples; };
    // Each case breaks one rule: zero channels, three channels, a zero input rate, a negative
    // output rate, or a zero output block.
    const Case kCases[] = {{0, 8000, 16000, 320}, {3, 8000, 16000, 320}, {1, 0, 16000, 320},
                           {1, 8000, -1, 320}, {2, 44100, 16000, 0}};
    for (const Case& c : kCases) {
        Resampler resampler;
        int32_t inSamples = -1;
        EXPECT_FALSE(resampler.Init(c.channels, 5, c.inRate, c.outRate, c.outSamples, inSamples));
        // A refused Init leaves inSamples at its old value, and Close on a resampler that was
        // never set up returns false.
        EXPECT_EQ(-1, inSamples);
        EXPECT_FALSE(resampler.Close());
    }
    Resampler resampler;
    int32_t inSamples = 0;
    ASSERT_TRUE(resampler.Init(2, 5, 32000, 16000, 320, inSamples));
    // 320 samples at 16 kHz are 20 ms, which at 32 kHz is 640 frames; two channels make 1280.
    EXPECT_EQ(1280, inSamples);
    EXPECT_EQ(2, resampler.GetChannels());
    // More input than a block is cut to the block, never past the buffer.
    std::vector<int16_t> tooMuch(10000, 5), out(320);
    EXPECT_LE(resampler.Resample(tooMuch.data(), int32_t(tooMuch.size()), out.data()), 320);
    EXPECT_TRUE(resampler.Close());
    // After Close the channel count reads 1, and a second Close returns false.
    EXPECT_EQ(1, resampler.GetChannels());
    EXPECT_FALSE(resampler.Close());
}
