#ifndef VELMORAN_CLIENT_SOUND_RESAMPLER_H
#define VELMORAN_CLIENT_SOUND_RESAMPLER_H

#include <speex/speex_resampler.h>

#include <cstdint>
#include <vector>

namespace velmoran {
namespace client {

// Turns blocks of a wave file's samples (mono or interleaved stereo, any
// rate) into mono blocks at the engine's rate.
class Resampler
{
public:
    // Quality the wave-file source uses (0 fastest .. 10 best).
    static const int32_t WAVE_QUALITY = 5;

    Resampler();
    ~Resampler();
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    // Prepares conversion from `inRate` to `outRate` in blocks of at most
    // `outSamples` output samples; `inSamples` tells how many interleaved
    // input samples to read for one block. False for 0 or more than 2
    // channels, a rate that is not positive or a refused resampler.
    bool Init(int32_t channels, int32_t quality, int32_t inRate, int32_t outRate, int32_t outSamples,
              int32_t& inSamples);
    // Converts `inCount` interleaved samples (at most the block's inSamples)
    // into `out`, which holds outSamples; returns the samples written.
    int32_t Resample(const int16_t* in, int32_t inCount, int16_t* out);
    bool Close();

    int32_t GetChannels() const { return m_channels; }

private:
    SpeexResamplerState* m_state;
    int32_t m_channels;
    std::vector<int16_t> m_mono;
    int32_t m_outSamples;
};

} // namespace client
} // namespace velmoran

#endif
