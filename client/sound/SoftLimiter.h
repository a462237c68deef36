#ifndef VELMORAN_CLIENT_SOUND_SOFTLIMITER_H
#define VELMORAN_CLIENT_SOUND_SOFTLIMITER_H

#include <cstddef>
#include <cstdint>

namespace velmoran {
namespace sound {

// Brings a mix of several talkers into 16 bits without hard clipping: a
// period whose peak passes THRESHOLD is scaled down as a whole (the gain
// drops at once, so no sample of it passes the threshold), and the gain
// comes back up over the following periods. A mix that stays below the
// threshold while the gain is back at one passes unchanged, sample for sample.
// Owned by one audio thread; allocates nothing.
class SoftLimiter
{
public:
    static constexpr int32_t THRESHOLD = 24000;
    // Of what is left to full gain, the share regained each period.
    static constexpr float RELEASE = 0.05f;

    // `mix` holds `samples` summed samples; `out` gets them limited.
    void Process(const int32_t* mix, int16_t* out, size_t samples);
    float GetGain() const { return m_gain; }

private:
    float m_gain = 1.0f;
};

} // namespace sound
} // namespace velmoran

#endif
