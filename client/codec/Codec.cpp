/*
 * Holds the band-mode tables (sample rate, frame size and encoded bytes per quality) and two
 * helpers built on them: sizing a voice packet and scaling samples by a gain. The lookups return
 * 0, or -1 for a rate, rather than index past a table.
 */
#include "client/codec/Codec.h"

namespace velmoran {
namespace client {

namespace {

const int32_t FREQUENCIES[BANDMODE_COUNT] = {8000, 16000, 32000};
const int32_t FRAME_SIZES[BANDMODE_COUNT] = {160, 320, 640};
// Rows are indexed by band mode and columns by quality 0..SPEEX_QUALITY_MAX.
const int32_t ENCODED_FRAME_SIZES[BANDMODE_COUNT][SPEEX_QUALITY_MAX + 1] = {
    {6, 10, 15, 20, 20, 28, 28, 38, 38, 46, 62},
    {15, 15, 20, 25, 32, 42, 52, 60, 70, 86, 106},
    {19, 19, 24, 29, 37, 47, 56, 64, 74, 90, 110},
};

// A packet holds more than this much audio and more than this many bytes.
const float PACKET_MIN_SECONDS = 0.035f;
const int32_t PACKET_MIN_BYTES = 60;
const int32_t GAIN_UNITY = 1000;
const int32_t SAMPLE_LIMIT = 32767;

bool IsBandMode(int32_t bandmode)
{
    return bandmode >= 0 && bandmode < BANDMODE_COUNT;
}

} // namespace

int32_t GetBandModeFrequency(int32_t bandmode)
{
    return IsBandMode(bandmode) ? FREQUENCIES[bandmode] : 0;
}

int32_t GetBandModeFromFrequency(int32_t samplerate)
{
    for (int32_t mode = 0; mode < BANDMODE_COUNT; ++mode) {
        if (FREQUENCIES[mode] == samplerate)
            return mode;
    }
    return -1;
}

int32_t GetBandModeFrameSize(int32_t bandmode)
{
    return IsBandMode(bandmode) ? FRAME_SIZES[bandmode] : 0;
}

int32_t GetBandModeEncodedFrameSize(int32_t bandmode, int32_t quality)
{
    if (!IsBandMode(bandmode) || quality < 0 || quality > SPEEX_QUALITY_MAX)
        return 0;
    return ENCODED_FRAME_SIZES[bandmode][quality];
}

bool CalcFramesPerPacket(int32_t bandmode, int32_t quality, int32_t* samplesPerPacket,
                         int32_t* framesPerPacket, int32_t* bytesPerPacket)
{
    int32_t rate = GetBandModeFrequency(bandmode);
    int32_t frame = GetBandModeFrameSize(bandmode);
    int32_t bytes = GetBandModeEncodedFrameSize(bandmode, quality);
    if (rate == 0 || frame == 0 || bytes == 0)
        return false;
    // Example: narrowband at quality 2 has 160-sample frames of 15 bytes, and the limit is about
    // 280 samples. The loop runs through 320/30, 480/45 and 640/60, and stops at 800 samples and
    // 75 bytes, which is 5 frames.
    int32_t limit = static_cast<int32_t>(static_cast<float>(rate) * PACKET_MIN_SECONDS);
    int32_t samples = frame;
    int32_t total = bytes;
    // Frames are added until both conditions hold, so either the duration or the size alone can
    // lengthen the packet.
    while (samples <= limit || total <= PACKET_MIN_BYTES) {
        samples += frame;
        total += bytes;
    }
    if (samplesPerPacket)
        *samplesPerPacket = samples;
    // The division is exact because the total is always a whole number of frames.
    if (framesPerPacket)
        *framesPerPacket = total / bytes;
    if (bytesPerPacket)
        *bytesPerPacket = total;
    return true;
}

void ApplyGain(int16_t* samples, int32_t count, int32_t gainPerMille)
{
    // At unity the samples are left untouched, so even -32768 survives unchanged.
    if (gainPerMille == GAIN_UNITY)
        return;
    float factor = static_cast<float>(gainPerMille) * 0.001f;
    for (int32_t i = 0; i < count; ++i) {
        float scaled = static_cast<float>(samples[i]) * factor;
        int32_t value;
        // Gain 1500 on a sample of 30000 gives 45000, clamped to 32767. Smaller results are
        // truncated toward zero, so 2.7 becomes 2.
        if (scaled >= static_cast<float>(SAMPLE_LIMIT))
            value = SAMPLE_LIMIT;
        else if (scaled <= -static_cast<float>(SAMPLE_LIMIT))
            value = -SAMPLE_LIMIT;
        else
            value = static_cast<int32_t>(scaled);
        samples[i] = static_cast<int16_t>(value);
    }
}

} // namespace client
} // namespace velmoran
