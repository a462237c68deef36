#include "client/sound/SoftLimiter.h"

#include <algorithm>
#include <cmath>

namespace velmoran {
namespace sound {

namespace {

// Near enough to one to be one: from here the mix passes unchanged again.
const float UNITY_SNAP = 0.999f;

int16_t Saturate(float value)
{
    return int16_t(std::max(-32768.0f, std::min(32767.0f, std::round(value))));
}

} // namespace

void SoftLimiter::Process(const int32_t* mix, int16_t* out, size_t samples)
{
    int32_t peak = 0;
    for (size_t i = 0; i < samples; ++i)
        peak = std::max(peak, mix[i] < 0 ? -mix[i] : mix[i]);
    const float allowed = peak > THRESHOLD ? float(THRESHOLD) / float(peak) : 1.0f;
    if (m_gain >= 1.0f && allowed >= 1.0f) {
        for (size_t i = 0; i < samples; ++i)
            out[i] = int16_t(mix[i]);
        return;
    }
    if (allowed <= m_gain) {
        // Down at once for the whole period: none of it passes the threshold.
        m_gain = allowed;
        for (size_t i = 0; i < samples; ++i)
            out[i] = Saturate(float(mix[i]) * m_gain);
        return;
    }
    // Back up gradually, never past what this period allows.
    float target = std::min(allowed, m_gain + (1.0f - m_gain) * RELEASE);
    if (target >= UNITY_SNAP && allowed >= 1.0f)
        target = 1.0f;
    const float step = samples > 0 ? (target - m_gain) / float(samples) : 0.0f;
    float gain = m_gain;
    for (size_t i = 0; i < samples; ++i) {
        gain += step;
        out[i] = Saturate(float(mix[i]) * gain);
    }
    m_gain = target;
}

} // namespace sound
} // namespace velmoran
