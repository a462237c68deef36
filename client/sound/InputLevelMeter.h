#ifndef VELMORAN_CLIENT_SOUND_INPUTLEVELMETER_H
#define VELMORAN_CLIENT_SOUND_INPUTLEVELMETER_H

#include <atomic>
#include <cstdint>

namespace velmoran {
namespace sound {

// The level meter and voice activation of one capture stream. Update runs on
// the capture thread; the getters and the threshold are for any thread.
class InputLevelMeter
{
public:
    static const int32_t LEVEL_MAX = 20;

    // Measures one captured buffer of `count` samples at `sampleRate`.
    void Update(const int16_t* samples, int32_t count, int32_t sampleRate);

    int32_t GetLevel() const { return m_level; }
    bool IsVoiceActive() const { return m_voiceActive; }
    int32_t GetThreshold() const { return m_threshold; }
    // Clamped to 0..20.
    void SetThreshold(int32_t level);

private:
    std::atomic<int32_t> m_threshold{0};
    std::atomic<int32_t> m_level{0};
    int32_t m_callbackCount = 0;
    int32_t m_peak = 0;
    std::atomic<bool> m_voiceActive{false};
};

} // namespace sound
} // namespace velmoran

#endif
