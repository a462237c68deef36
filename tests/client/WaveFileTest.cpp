/*
 * Checks WaveFile against wave files that WaveBytes builds and TempFile writes to disk, each
 * removed when its TempFile goes out of scope. The tests cover the header values reported after
 * Open, interleaved samples read back in order across partial reads, chunks found in any order and
 * with any padding, and files refused with an error that names the reason. They also check that a
 * named pipe is refused without blocking.
 */
#include "client/WaveFile.h"
#include "client/WaveTestSupport.h"
#include "support/Fifo.h"

#include <gtest/gtest.h>

using velmoran::client::WaveFile;

TEST(WaveFileTest, StereoHeaderIsReportedAndTheSamplesFollowIt)
{
    WaveSpec spec;
    spec.channels = 2;
    spec.rate = 44100;
    std::vector<int16_t> samples = {1, -2, 300, -400, 32767, -32768};
    TempFile file(WaveBytes(spec, samples));
    WaveFile wave;
    // Before any Open the rate reads as zero.
    EXPECT_EQ(0, wave.GetSampleRate());
    ASSERT_TRUE(wave.Open(file.Path())) << wave.GetLastError();
    EXPECT_EQ(44100, wave.GetSampleRate());
    EXPECT_EQ(2, wave.GetChannels());
    // The count is of interleaved values, not frames: six values make three stereo frames.
    EXPECT_EQ(6, wave.GetSampleCount());
    int16_t buffer[10] = {};
    // Reads count single values: four of the six, then only the two left although ten are asked
    // for, then nothing at the end.
    EXPECT_EQ(4, wave.ReadSamples(buffer, 4));
    EXPECT_EQ(2, wave.ReadSamples(buffer + 4, 10));
    EXPECT_EQ(0, wave.ReadSamples(buffer, 10));
    for (size_t i = 0; i < samples.size(); ++i)
        EXPECT_EQ(samples[i], buffer[i]) << i;
    wave.Close();
    // Close clears the header values, so the channel count is zero again.
    EXPECT_EQ(0, wave.GetChannels());
}

TEST(WaveFileTest, FindsTheChunksWhereverTheyAre)
{
    struct Case { const char* name; WaveSpec spec; size_t expected; };
    std::vector<int16_t> samples(100, 1234);
    WaveSpec list; list.listChunkFirst = true;
    WaveSpec trailing; trailing.trailingChunk = true;
    WaveSpec longFmt; longFmt.fmtSize = 18;
    // The data chunk claims 1000 bytes more than the file holds; reading must stop at the file's
    // end with the 100 samples that are really there.
    WaveSpec tooLong; tooLong.dataSizeDelta = 1000;
    // Format tag 0xFFFE with a 40-byte format chunk, which WaveBytes pads with zeros after the
    // usual sixteen bytes.
    WaveSpec extensible; extensible.format = 0xFFFE; extensible.fmtSize = 40;
    const Case kCases[] = {
        {"a list chunk before the format", list, 100},
        {"a chunk after the samples is not read as sound", trailing, 100},
        {"a longer format chunk", longFmt, 100},
        {"a data size past the end of the file", tooLong, 100},
        {"the extensible format", extensible, 100},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        TempFile file(WaveBytes(c.spec, samples));
        WaveFile wave;
        ASSERT_TRUE(wave.Open(file.Path())) << wave.GetLastError();
        // Asking for 300 when only 100 exist shows where reading stops, so trailing chunk bytes
        // can't pass for samples.
        std::vector<int16_t> read(300, 0);
        ASSERT_EQ(int32_t(c.expected), wave.ReadSamples(read.data(), 300));
        for (size_t i = 0; i < c.expected; ++i)
            ASSERT_EQ(1234, read[i]) << i;
    }
}

TEST(WaveFileTest, RefusesWhatItCannotPlayWithAReason)
{
    struct Case { const char* name; std::string bytes; const char* reason; };
    std::vector<int16_t> samples(10, 0);
    WaveSpec eightBit; eightBit.bits = 8;
    WaveSpec floats; floats.format = 3; floats.bits = 32;
    WaveSpec sixChannels; sixChannels.channels = 6;
    WaveSpec noChannels; noChannels.channels = 0;
    WaveSpec hugeRate; hugeRate.rate = 0x7fffffff;
    WaveSpec zeroRate; zeroRate.rate = 0;
    WaveSpec noData; noData.omitData = true;
    // Twelve bytes keep the format, channels, rate and byte rate but cut off the block align and
    // bits per sample.
    WaveSpec shortFmt; shortFmt.fmtSize = 12;
    const Case kCases[] = {
        {"8-bit", WaveBytes(eightBit, samples), "16-bit"},
        {"float", WaveBytes(floats, samples), "not PCM"},
        {"six channels", WaveBytes(sixChannels, samples), "channels"},
        {"no channels", WaveBytes(noChannels, samples), "channels"},
        {"huge rate", WaveBytes(hugeRate, samples), "sample rate"},
        {"zero rate", WaveBytes(zeroRate, samples), "sample rate"},
        {"no data chunk", WaveBytes(noData, samples), "no data"},
        {"short format chunk", WaveBytes(shortFmt, samples), "format chunk"},
        {"not RIFF", "RIFX" + WaveBytes(WaveSpec(), samples).substr(4), "not a wave"},
        {"empty", "", "not a wave"},
        {"text", "hello, this is not sound at all", "not a wave"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        TempFile file(c.bytes);
        WaveFile wave;
        EXPECT_FALSE(wave.Open(file.Path()));
        EXPECT_FALSE(wave.IsOpen());
        // The reason only has to appear somewhere in the error text.
        EXPECT_NE(std::string::npos, wave.GetLastError().find(c.reason)) << wave.GetLastError();
        int16_t buffer[4];
        // A refused file reads as empty.
        EXPECT_EQ(0, wave.ReadSamples(buffer, 4));
    }
    WaveFile missing;
    EXPECT_FALSE(missing.Open("/nonexistent/velmoran.wav"));
    // For a file that can't be opened, the error names the path.
    EXPECT_NE(std::string::npos, missing.GetLastError().find("/nonexistent/velmoran.wav"));
}

// Chosen as the file to stream, a named pipe is refused at once: the open
// runs under the engine's lock and must not wait for a writer.
TEST(WaveFileTest, ANamedPipeIsRefusedWithoutWaiting)
{
    // The temp file only supplies a unique name; the pipe is made beside it with ".pipe" added.
    TempFile file(std::string("not used"));
    const std::string fifo = file.Path() + ".pipe";
    ASSERT_TRUE(testsupport::MakeFifo(fifo));
    WaveFile wave;
    // Starting at true shows that Open really ran and returned false.
    bool opened = true;
    EXPECT_FALSE(testsupport::WaitsOnFifo(fifo, [&] { opened = wave.Open(fifo); }));
    EXPECT_FALSE(opened);
    EXPECT_FALSE(wave.IsOpen());
    EXPECT_FALSE(wave.GetLastError().empty());
    ::unlink(fifo.c_str());
}
