#ifndef VELMORAN_CLIENT_CODEC_CODEC_H
#define VELMORAN_CLIENT_CODEC_CODEC_H

#include <cstdint>

namespace velmoran {
namespace client {

// Band modes: 0 narrowband (8 kHz), 1 wideband (16 kHz), 2 ultra-wideband (32 kHz).
const int32_t BANDMODE_NARROW = 0;
const int32_t BANDMODE_WIDE = 1;
const int32_t BANDMODE_ULTRAWIDE = 2;
const int32_t BANDMODE_COUNT = 3;
const int32_t SPEEX_QUALITY_MAX = 10;

// Sample rate of a band mode in Hz; 0 for an unknown band mode.
int32_t GetBandModeFrequency(int32_t bandmode);
// The band mode of a sample rate; -1 when none has it.
int32_t GetBandModeFromFrequency(int32_t samplerate);
// Samples in one Speex frame of a band mode; 0 for an unknown band mode.
int32_t GetBandModeFrameSize(int32_t bandmode);
// Bytes of one encoded frame (a fixed table, so every peer agrees on packet
// sizes); 0 for an unknown band mode or a quality outside 0..10.
int32_t GetBandModeEncodedFrameSize(int32_t bandmode, int32_t quality);

// How many frames make one voice packet: more than 35 ms of audio and more
// than 60 encoded bytes. Any output may be null. False, writing nothing, for
// an unknown band mode or quality.
bool CalcFramesPerPacket(int32_t bandmode, int32_t quality, int32_t* samplesPerPacket,
                         int32_t* framesPerPacket, int32_t* bytesPerPacket);

// Scales samples by a gain in per mille (1000 = unity), truncating and
// clamping to -32767..32767. Used on captured and on decoded voice.
void ApplyGain(int16_t* samples, int32_t count, int32_t gainPerMille);

} // namespace client
} // namespace velmoran

#endif
