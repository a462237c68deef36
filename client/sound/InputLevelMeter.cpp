#include "client/sound/InputLevelMeter.h"

namespace velmoran {
namespace sound {

namespace {
// An average (over every second sample) of 1600 reads as the top level.
const int64_t LEVEL_SCALE = 8000;
const int64_t LEVEL_PERCENT = 100;
}

void InputLevelMeter::SetThreshold(int32_t level)
{
    m_threshold = level < 0 ? 0 : (level > LEVEL_MAX ? LEVEL_MAX : level);
}

void InputLevelMeter::Update(const int16_t* samples, int32_t count, int32_t sampleRate)
{
    if (count <= 0)
        return;
    // Every second sample is enough for a meter and halves the work.
    int64_t sum = 0;
    for (int32_t i = 0; i < count; i += 2)
        sum += samples[i] < 0 ? -int64_t(samples[i]) : int64_t(samples[i]);
    int64_t average = sum / count;
    int64_t level = average * LEVEL_PERCENT / LEVEL_SCALE;
    if (level > LEVEL_MAX)
        level = LEVEL_MAX;
    if (level > m_peak)
        m_peak = int32_t(level);
    m_callbackCount++;

    if (m_voiceActive) {
        // About once a second the loudest buffer since the last look decides,
        // so speech does not drop out between words.
        int32_t every = sampleRate / count;
        if (every <= 0)
            every = 1;
        if (m_callbackCount % every == 0) {
            if (m_peak < m_threshold)
                m_voiceActive = false;
            m_peak = 0;
        }
    } else if (level >= m_threshold) {
        m_voiceActive = true;
    }
    // Published last: whoever reads this level also reads the activation it
    // brought about.
    m_level = int32_t(level);
}

} // namespace sound
} // namespace velmoran
