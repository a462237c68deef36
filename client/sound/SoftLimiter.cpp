#include "client/sound/SoftLimiter.h"

#include <algorithm>
#include <cmath>

namespace velmoran {
namespace sound {

namespace {

// Near enough to one to be one (0.01 dB): from here a mix that fits passes
// unchanged again.
const float UNITY_SNAP = 0.999f;

int16_t Saturate(float value)
{
    return int16_t(std::max(-32768.0f, std::min(32767.0f, std::round(value))));
}

bool Fits(int32_t sample)
{
    return sample >= -SoftLimiter::LIMIT - 1 && sample <= SoftLimiter::LIMIT;
}

// The gain that brings a sample into 16 bits.
float Needed(int32_t sample)
{
    if (sample > SoftLimiter::LIMIT)
        return float(SoftLimiter::LIMIT) / float(sample);
    if (sample < -SoftLimiter::LIMIT - 1)
        return float(-SoftLimiter::LIMIT - 1) / float(sample);
    return 1.0f;
}

} // namespace

void SoftLimiter::Reserve(size_t frames)
{
    if (m_ceiling.size() < frames)
        m_ceiling.resize(frames);
}

void SoftLimiter::SetRate(int32_t rate)
{
    m_rate = rate;
    const float framesPerMsec = float(rate) / 1000.0f;
    m_attackFrames = std::max(1, int32_t(ATTACK_MSEC * framesPerMsec));
    m_attackStep = 1.0f / float(m_attackFrames);
    m_releaseShare = 1.0f - std::exp(-1.0f / std::max(1.0f, RELEASE_MSEC * framesPerMsec));
    m_holdFrames = int32_t(HOLD_MSEC * framesPerMsec);
}

void SoftLimiter::Process(const int32_t* mix, int16_t* out, size_t frames, int32_t channels, int32_t rate)
{
    const size_t width = size_t(std::max(1, channels));
    const size_t samples = frames * width;
    bool fits = true;
    for (size_t i = 0; i < samples && fits; ++i)
        fits = Fits(mix[i]);
    if (m_gain >= 1.0f && fits) {
        for (size_t i = 0; i < samples; ++i)
            out[i] = int16_t(mix[i]);
        return;
    }
    if (rate > 0 && rate != m_rate)
        SetRate(rate);
    Reserve(frames);

    // Backwards: each frame's ceiling is what it needs itself, or what a
    // louder frame within the attack after it needs (the flanks of a peak
    // are turned down with it, not brought to full scale one by one), with
    // a fall over the attack before that.
    float held = 1.0f;
    int32_t heldFor = 0;
    float next = 1.0f;
    for (size_t f = frames; f-- > 0;) {
        float needed = 1.0f;
        for (size_t c = 0; c < width; ++c)
            needed = std::min(needed, Needed(mix[f * width + c]));
        if (needed <= held || heldFor >= m_attackFrames) {
            held = needed;
            heldFor = 0;
        } else {
            ++heldFor;
        }
        next = std::min(held, next + m_attackStep);
        m_ceiling[f] = next;
    }
    // Forwards: held, then released towards one, never above the ceiling.
    float gain = m_gain;
    for (size_t f = 0; f < frames; ++f) {
        if (m_holdLeft > 0)
            --m_holdLeft;
        else
            gain += (1.0f - gain) * m_releaseShare;
        // Held as long as a frame needs it, and HOLD_MSEC after the last.
        if (m_ceiling[f] < 1.0f && m_ceiling[f] <= gain) {
            gain = m_ceiling[f];
            m_holdLeft = m_holdFrames;
        }
        if (gain >= UNITY_SNAP && m_ceiling[f] >= 1.0f)
            gain = 1.0f;
        for (size_t c = 0; c < width; ++c) {
            const size_t i = f * width + c;
            out[i] = gain >= 1.0f ? int16_t(mix[i]) : Saturate(float(mix[i]) * gain);
        }
    }
    m_gain = gain;
}

} // namespace sound
} // namespace velmoran
