/*
 * Tests the jitter-buffered decoder. Init is refused for unknown modes and while already set up,
 * and Put and Get do nothing without a state. Wideband frames that arrive swapped or with some
 * missing still play the tone. With nothing received, Get yields quiet concealment.
 */
#include "client/codec/Codec.h"
#include "client/codec/SpeexEncoder.h"
#include "client/codec/SpeexJitterDecoder.h"
#include "support/Signal.h"
#include "client/VoiceTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using namespace velmoran::client;

using namespace voicetest;

namespace {

// Wideband samples per frame, which is also the timestamp step between frames.
const int32_t FRAME = 320;

// Encodes one wideband packet per frame at quality 5, trimming each 128-byte buffer to the bytes
// written.
std::vector<std::vector<char>> ToneFrames(int32_t frames)
{
    SpeexEncoder encoder;
    EXPECT_TRUE(encoder.Init(BANDMODE_WIDE, 5));
    std::vector<int16_t> tone = testsignal::Tone(440.0, RATE, size_t(frames * FRAME));
    std::vector<std::vector<char>> out;
    for (int32_t i = 0; i < frames; ++i) {
        std::vector<char> frame(128);
        frame.resize(size_t(encoder.Encode(&tone[size_t(i * FRAME)], frame.data(), 128)));
        out.push_back(frame);
    }
    return out;
}

} // namespace

TEST(SpeexJitterDecoderTest, InitOnceForKnownBandModesOnly)
{
    SpeexJitterDecoder decoder;
    // Mode 5 is unknown and is refused.
    EXPECT_FALSE(decoder.Init(5));
    ASSERT_TRUE(decoder.Init(BANDMODE_ULTRAWIDE));
    EXPECT_EQ(640, decoder.GetFrameSize());
    // A second Init is refused until Close.
    EXPECT_FALSE(decoder.Init(BANDMODE_WIDE));
    decoder.Close();
    EXPECT_FALSE(decoder.IsInitialized());
    // Without a state nothing is taken and nothing is written.
    char data[4] = {1, 2, 3, 4};
    // After Close, Put takes nothing and Get leaves the output at 7.
    decoder.Put(data, 4, 0);
    int16_t out[4] = {7, 7, 7, 7};
    decoder.Get(out);
    EXPECT_EQ(7, out[0]);
    EXPECT_TRUE(decoder.Init(BANDMODE_WIDE));
}

TEST(SpeexJitterDecoderTest, PacketsOutOfOrderOrLostStillPlayTheTone)
{
    const int32_t frames = 60;
    std::vector<std::vector<char>> encoded = ToneFrames(frames);
    struct Case { const char* name; bool swapPairs; int32_t loseEvery; };
    const Case kCases[] = {{"pairs swapped", true, 0}, {"every 10th lost", false, 10}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        SpeexJitterDecoder decoder;
        ASSERT_TRUE(decoder.Init(BANDMODE_WIDE));
        std::vector<int16_t> played;
        // Two frames arrive (in the order of the case), then two are played.
        for (int32_t i = 0; i + 1 < frames; i += 2) {
            int32_t order[2] = {i, i + 1};
            if (c.swapPairs)
                std::swap(order[0], order[1]);
            for (int32_t k : order) {
                // With loseEvery 10, frames 5, 15, 25 and so on are never put.
                if (c.loseEvery && k % c.loseEvery == 5)
                    continue;
                // Timestamps are in samples: frame k starts at k x 320.
                decoder.Put(encoded[size_t(k)].data(), int32_t(encoded[size_t(k)].size()), k * FRAME);
            }
            // Two Gets for every two Puts keep output pace equal to arrival.
            for (int j = 0; j < 2; ++j) {
                std::vector<int16_t> out(FRAME);
                decoder.Get(out.data());
                played.insert(played.end(), out.begin(), out.end());
            }
        }
        // The first third is skipped while the buffer settles, and only the rest is judged.
        std::vector<int16_t> tail(played.begin() + played.size() / 3, played.end());
        EXPECT_EQ(440.0, testsignal::StrongestOf(tail, RATE, testsignal::Scan(200.0, 1000.0, 20.0)));
        EXPECT_GT(testsignal::Rms(tail), 1500.0);
    }
}

TEST(SpeexJitterDecoderTest, NothingReceivedPlaysQuietConcealment)
{
    SpeexJitterDecoder decoder;
    ASSERT_TRUE(decoder.Init(BANDMODE_NARROW));
    // Output starts at 12345, so a quiet result shows that Get wrote it.
    std::vector<int16_t> out(160, 12345);
    for (int i = 0; i < 10; ++i)
        decoder.Get(out.data());
    EXPECT_LT(testsignal::Rms(out), 100.0);
}
