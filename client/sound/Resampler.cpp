/*
 * Resamples mono or stereo 16-bit audio with a one-channel speex resampler, first averaging stereo
 * down to mono. Init fixes the output block and reports the input block it needs. Resample
 * converts one block. Close frees everything and allows Init again.
 */
#include "client/sound/Resampler.h"

#include <algorithm>

namespace velmoran {
namespace client {

Resampler::Resampler() : m_state(nullptr), m_channels(1), m_outSamples(0)
{
}

Resampler::~Resampler()
{
    Close();
}

bool Resampler::Init(int32_t channels, int32_t quality, int32_t inRate, int32_t outRate, int32_t outSamples,
                     int32_t& inSamples)
{
    // An existing state is refused, so Close must come before a second Init.
    if (m_state || channels < 1 || channels > 2 || inRate <= 0 || outRate <= 0 || outSamples <= 0)
        return false;
    int err = 0;
    m_state = speex_resampler_init(1, spx_uint32_t(inRate), spx_uint32_t(outRate), quality, &err);
    if (!m_state)
        return false;
    // Example: 48000 to 16000 Hz with 320 out gives 960 per channel, so 1920 for stereo. Fractions
    // are truncated.
    double perChannel = double(inRate) / double(outRate) * double(outSamples);
    inSamples = channels * int32_t(perChannel);
    m_mono.assign(size_t(inSamples), 0);
    m_channels = channels;
    m_outSamples = outSamples;
    return true;
}

int32_t Resampler::Resample(const int16_t* in, int32_t inCount, int16_t* out)
{
    if (!m_state || inCount <= 0)
        return 0;
    const int16_t* input = in;
    int32_t count = inCount;
    if (m_channels == 2) {
        // Mixed to mono in our buffer; never more than it holds.
        count = std::min(inCount / 2, int32_t(m_mono.size()));
        for (int32_t i = 0; i < count; ++i)
            m_mono[size_t(i)] = int16_t((int32_t(in[2 * i]) + int32_t(in[2 * i + 1])) / 2);
        input = m_mono.data();
    }
    spx_uint32_t inLength = spx_uint32_t(count);
    spx_uint32_t outLength = spx_uint32_t(m_outSamples);
    // `out` must hold m_outSamples. The number of input samples the resampler consumed is not
    // passed back.
    speex_resampler_process_int(m_state, 0, input, &inLength, out, &outLength);
    return int32_t(outLength);
}

bool Resampler::Close()
{
    m_mono.clear();
    m_mono.shrink_to_fit();
    m_channels = 1;
    // The buffers are reset even when nothing was open; false only means there was no state.
    if (!m_state)
        return false;
    speex_resampler_destroy(m_state);
    m_state = nullptr;
    return true;
}

} // namespace client
} // namespace velmoran
