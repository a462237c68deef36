// What the voice tests share: the codec settings (wideband at quality 5: two
// frames of 42 bytes, 640 samples a packet) and packets of a tone encoded as
// a sender makes them.
#pragma once

#include "client/codec/Codec.h"
#include "client/codec/SpeexEncoder.h"
#include "support/Signal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace voicetest {

constexpr int BANDMODE = velmoran::client::BANDMODE_WIDE;
constexpr int QUALITY = 5;
constexpr int RATE = 16000;

inline std::vector<std::string> TonePackets(double frequency, int count, double amplitude = 10000.0)
{
    using namespace velmoran::client;
    int32_t spp = 0, fpp = 0;
    CalcFramesPerPacket(BANDMODE, QUALITY, &spp, &fpp, nullptr);
    const int32_t framesize = GetBandModeFrameSize(BANDMODE);
    const int32_t encsize = GetBandModeEncodedFrameSize(BANDMODE, QUALITY);
    SpeexEncoder encoder;
    EXPECT_TRUE(encoder.Init(BANDMODE, QUALITY));
    const std::vector<int16_t> tone = testsignal::Tone(frequency, RATE, size_t(spp) * count, amplitude);
    std::vector<std::string> packets;
    for (int p = 0; p < count; p++)
    {
        std::string bytes(size_t(encsize) * fpp, '\0');
        for (int f = 0; f < fpp; f++)
            encoder.Encode(&tone[size_t(p) * spp + size_t(f) * framesize], &bytes[size_t(f) * encsize], encsize);
        packets.push_back(bytes);
    }
    return packets;
}

} // namespace voicetest
