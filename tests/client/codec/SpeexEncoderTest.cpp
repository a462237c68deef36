#include "client/codec/Codec.h"
#include "client/codec/SpeexDecoder.h"
#include "client/codec/SpeexEncoder.h"
#include "client/codec/SpeexJitterDecoder.h"
#include "support/Signal.h"
#include "client/VoiceTestSupport.h"

#include <gtest/gtest.h>

#include <vector>

using namespace velmoran::client;

using namespace voicetest;

namespace {

const int32_t WIDE = BANDMODE_WIDE;
const double TONE = 440.0;

// Encodes `frames` frames of a 440 Hz tone into one packet per frame.
std::vector<std::vector<char>> EncodeTone(SpeexEncoder& encoder, int32_t frames)
{
    int32_t frameSize = GetBandModeFrameSize(WIDE);
    std::vector<int16_t> tone = testsignal::Tone(TONE, RATE, size_t(frameSize * frames));
    std::vector<std::vector<char>> packets;
    for (int32_t i = 0; i < frames; ++i) {
        std::vector<char> packet(256);
        int32_t bytes = encoder.Encode(&tone[size_t(i * frameSize)], packet.data(), int32_t(packet.size()));
        packet.resize(size_t(bytes));
        packets.push_back(packet);
    }
    return packets;
}

} // namespace

TEST(SpeexEncoderTest, InitOnceForKnownBandModesOnly)
{
    SpeexEncoder encoder;
    EXPECT_EQ(2, encoder.GetQuality());
    EXPECT_EQ(-1, encoder.GetBandMode());
    EXPECT_EQ(0, encoder.GetComplexity());
    EXPECT_FALSE(encoder.Init(3, 5));
    EXPECT_FALSE(encoder.Init(-1, 5));
    ASSERT_TRUE(encoder.Init(WIDE, 7));
    EXPECT_FALSE(encoder.Init(0, 4)); // the first state stays
    EXPECT_EQ(WIDE, encoder.GetBandMode());
    EXPECT_EQ(7, encoder.GetQuality());
    encoder.SetComplexity(3);
    EXPECT_EQ(3, encoder.GetComplexity());
    encoder.Close();
    // The stored values outlive the state; without one nothing changes.
    encoder.SetQuality(9);
    EXPECT_EQ(7, encoder.GetQuality());
    EXPECT_EQ(WIDE, encoder.GetBandMode());
    char out[64];
    int16_t frame[320] = {};
    EXPECT_EQ(0, encoder.Encode(frame, out, sizeof(out)));
    EXPECT_TRUE(encoder.Init(0, 4));
}

TEST(SpeexEncoderTest, EveryModeAndVoiceQualityEncodesToTheTableSize)
{
    for (int32_t mode = 0; mode < BANDMODE_COUNT; ++mode) {
        int32_t frameSize = GetBandModeFrameSize(mode);
        std::vector<int16_t> tone = testsignal::Tone(TONE, GetBandModeFrequency(mode), size_t(frameSize));
        // Quality 0 is never used for voice (the sound settings start at 1);
        // there the wider modes write fewer bytes than the table's.
        for (int32_t quality = 1; quality <= SPEEX_QUALITY_MAX; ++quality) {
            SCOPED_TRACE(testing::Message() << "mode " << mode << " quality " << quality);
            SpeexEncoder encoder;
            ASSERT_TRUE(encoder.Init(mode, quality));
            char out[256];
            EXPECT_EQ(GetBandModeEncodedFrameSize(mode, quality), encoder.Encode(tone.data(), out, sizeof(out)));
        }
    }
}

TEST(SpeexEncoderTest, WidebandQualityFivePacketRoundTripsThroughBothDecoders)
{
    const int32_t frames = 50; // one second
    const int32_t frameSize = GetBandModeFrameSize(WIDE);
    SpeexEncoder encoder;
    ASSERT_TRUE(encoder.Init(WIDE, QUALITY));
    std::vector<std::vector<char>> packets = EncodeTone(encoder, frames);
    for (const std::vector<char>& p : packets)
        ASSERT_EQ(size_t(GetBandModeEncodedFrameSize(WIDE, QUALITY)), p.size());

    // In-order decoder: two frames a packet, as a voice packet carries them.
    SpeexDecoder decoder;
    ASSERT_TRUE(decoder.Init(WIDE));
    std::vector<int16_t> plain(size_t(frames * frameSize));
    for (int32_t i = 0; i + 1 < frames; i += 2) {
        std::vector<char> packet(packets[size_t(i)]);
        packet.insert(packet.end(), packets[size_t(i + 1)].begin(), packets[size_t(i + 1)].end());
        decoder.Decode(int32_t(packets[0].size()), 2, packet.data(), int32_t(packet.size()),
                       &plain[size_t(i * frameSize)], 2 * frameSize);
    }

    // Jitter decoder: frames timestamped in samples, one frame out per Get.
    SpeexJitterDecoder jitter;
    ASSERT_TRUE(jitter.Init(WIDE));
    std::vector<int16_t> buffered(size_t(frames * frameSize));
    for (int32_t i = 0; i < frames; ++i) {
        const std::vector<char>& p = packets[size_t(i)];
        jitter.Put(p.data(), int32_t(p.size()), i * frameSize);
        jitter.Get(&buffered[size_t(i * frameSize)]);
    }

    // Judge the second half, after the codec and the buffer have settled.
    for (const std::vector<int16_t>* decoded : {&plain, &buffered}) {
        std::vector<int16_t> tail(decoded->begin() + decoded->size() / 2, decoded->end());
        EXPECT_GT(testsignal::Rms(tail), 2000.0);
        EXPECT_EQ(TONE, testsignal::StrongestOf(tail, RATE, testsignal::Scan(200.0, 1000.0, 20.0)));
        EXPECT_GT(testsignal::Goertzel(tail, TONE, RATE), 20 * testsignal::Goertzel(tail, 880.0, RATE));
    }
}
