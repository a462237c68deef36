#ifndef VELMORAN_CLIENT_SOUND_SOFTLIMITER_H
#define VELMORAN_CLIENT_SOUND_SOFTLIMITER_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmoran {
namespace sound {

// Brings a mix of several talkers into 16 bits without clipping, and leaves
// alone a mix that fits: while the gain is at one, a period whose samples
// all fit in 16 bits passes unchanged, sample for sample (one member alone
// never overflows, however loud). Where a sum would overflow, the gain falls
// to what that frame needs, ATTACK_MSEC ahead of it as far as the period
// reaches (falling over the ATTACK_MSEC before that), stays there HOLD_MSEC (so the next cycles of a voice are
// not flattened at their tops one by one), and then comes back towards one
// with the time constant RELEASE_MSEC. All are set in time, so the gain
// moves alike at every rate and device period. Owned by one audio thread; allocates nothing once
// Reserve has sized it for the longest period.
class SoftLimiter
{
public:
    // The largest magnitude a 16-bit sample takes either way.
    static constexpr int32_t LIMIT = 32767;
    static constexpr float ATTACK_MSEC = 2.0f;
    // Longer than the period of the lowest voice.
    static constexpr float HOLD_MSEC = 20.0f;
    static constexpr float RELEASE_MSEC = 100.0f;

    // Room for periods of up to `frames` frames.
    void Reserve(size_t frames);
    // `mix` holds `frames` frames of `channels` interleaved summed samples
    // at `rate` Hz; `out` gets them limited.
    void Process(const int32_t* mix, int16_t* out, size_t frames, int32_t channels, int32_t rate);
    float GetGain() const { return m_gain; }

private:
    void SetRate(int32_t rate);

    float m_gain = 1.0f;
    int32_t m_rate = 0;
    // Per frame: the gain's fall towards a coming peak, and the share of
    // what is left to one that the gain regains.
    int32_t m_attackFrames = 1;
    float m_attackStep = 1.0f;
    float m_releaseShare = 1.0f;
    int32_t m_holdFrames = 0;
    int32_t m_holdLeft = 0;
    // The highest gain each frame of the period may have.
    std::vector<float> m_ceiling;
};

} // namespace sound
} // namespace velmoran

#endif
