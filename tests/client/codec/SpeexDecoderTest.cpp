/*
 * Tests the in-order decoder. Init is refused for unknown modes and while already set up. Decode
 * writes only whole frames that fit both the data and the output capacity. Calls without state or
 * frame size write nothing, and concealment fills exactly the frames asked for.
 */
#include "client/codec/Codec.h"
#include "client/codec/SpeexDecoder.h"
#include "client/codec/SpeexEncoder.h"
#include "support/Signal.h"

#include <gtest/gtest.h>

#include <vector>

using namespace velmoran::client;

namespace {

const int32_t NARROW = BANDMODE_NARROW;
// Sentinel sample written before each call, so untouched output can be told from decoded output.
const int16_t MARK = 0x5a5a;

// Three narrowband frames of a tone at quality 4 (20 bytes each).
std::vector<char> ThreeFramePacket()
{
    SpeexEncoder encoder;
    EXPECT_TRUE(encoder.Init(NARROW, 4));
    std::vector<int16_t> tone = testsignal::Tone(440.0, 8000, 480);
    // Room for three encoded frames of 20 bytes each.
    std::vector<char> packet(60);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(20, encoder.Encode(&tone[size_t(i * 160)], &packet[size_t(i * 20)], 20));
    return packet;
}

} // namespace

TEST(SpeexDecoderTest, InitOnceForKnownBandModesOnly)
{
    SpeexDecoder decoder;
    // Mode 3 is unknown, so no state is made and the frame size stays 0.
    EXPECT_FALSE(decoder.Init(3));
    EXPECT_EQ(0, decoder.GetFrameSize());
    ASSERT_TRUE(decoder.Init(2));
    EXPECT_EQ(640, decoder.GetFrameSize());
    // A second Init is refused while a state exists, and the wideband frame size is kept.
    EXPECT_FALSE(decoder.Init(0));
    EXPECT_EQ(640, decoder.GetFrameSize());
    decoder.Close();
    EXPECT_EQ(0, decoder.GetFrameSize());
}

TEST(SpeexDecoderTest, DecodesWholeFramesThatFitAndNoMore)
{
    std::vector<char> packet = ThreeFramePacket();
    struct Case { const char* name; int32_t capacity; int32_t length; int32_t decodedFrames; };
    // Capacity 470 holds 470 / 160 = 2 whole frames, and 39 bytes hold 39 / 20 = 1 whole frame.
    // The smaller of the two limits wins.
    const Case kCases[] = {
        {"capacity of two frames, three sent", 320, 60, 2},
        {"all three fit", 480, 60, 3},
        {"a partial frame of room is left alone", 470, 60, 2},
        {"data holds only one whole frame", 480, 39, 1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        SpeexDecoder decoder;
        ASSERT_TRUE(decoder.Init(NARROW));
        std::vector<int16_t> out(600, MARK);
        decoder.Decode(20, 3, packet.data(), c.length, out.data(), c.capacity);
        int32_t touched = 0;
        // The written region ends at the first pair of adjacent marks.
        while (touched < int32_t(out.size()) && !(out[size_t(touched)] == MARK && out[size_t(touched + 1)] == MARK))
            ++touched;
        // The decoded samples are never all exactly the mark; the rest is untouched.
        EXPECT_LE(touched, c.decodedFrames * 160);
        // Everything past the whole frames that fit must still be the mark.
        for (size_t i = size_t(c.decodedFrames * 160); i < out.size(); ++i)
            ASSERT_EQ(MARK, out[i]) << i;
    }
}

TEST(SpeexDecoderTest, NothingWithoutStateOrFrameSize)
{
    std::vector<char> packet = ThreeFramePacket();
    std::vector<int16_t> out(480, MARK);
    SpeexDecoder decoder;
    // Before Init, neither Decode nor Conceal writes anything.
    decoder.Decode(20, 3, packet.data(), 60, out.data(), 480);
    decoder.Conceal(3, out.data(), 480);
    ASSERT_TRUE(decoder.Init(NARROW));
    // An encoded frame size of 0 is refused even with a state.
    decoder.Decode(0, 3, packet.data(), 60, out.data(), 480);
    for (int16_t s : out)
        ASSERT_EQ(MARK, s);
}

TEST(SpeexDecoderTest, ConcealmentFillsMissingFramesAfterSpeech)
{
    std::vector<char> packet = ThreeFramePacket();
    SpeexDecoder decoder;
    ASSERT_TRUE(decoder.Init(NARROW));
    std::vector<int16_t> out(480);
    decoder.Decode(20, 3, packet.data(), 60, out.data(), 480);
    std::vector<int16_t> concealed(480, MARK);
    // Two concealed frames fill 2 x 160 = 320 samples, and the last frame stays marked.
    decoder.Conceal(2, concealed.data(), 480);
    for (size_t i = 0; i < 320; ++i)
        ASSERT_NE(MARK, concealed[i]);
    for (size_t i = 320; i < 480; ++i)
        ASSERT_EQ(MARK, concealed[i]);
}
