/*
 * Wraps one Speex preprocess state behind a mutex. Init makes the state for a band mode's frame
 * size and rate. The Enable, Set and Get methods forward to the library through Control, and
 * Preprocess scales a frame by the software gain before running the library on it. Control returns
 * false without a state, so every setting fails quietly before Init and after Close. The gain is
 * atomic and is set without the mutex, so it can change between frames without waiting for a
 * running Preprocess.
 */
#include "client/codec/SpeexPreprocessor.h"

#include "client/codec/Codec.h"

namespace velmoran {
namespace client {

SpeexPreprocessor::SpeexPreprocessor() : m_state(nullptr), m_gain(GAIN_UNITY), m_frameSize(0)
{
}

SpeexPreprocessor::~SpeexPreprocessor()
{
    Close();
}

bool SpeexPreprocessor::Init(int32_t bandmode)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    int32_t frameSize = GetBandModeFrameSize(bandmode);
    // An existing state is kept. A band mode without a positive frame size is refused before the
    // library is asked.
    if (m_state || frameSize <= 0)
        return false;
    m_state = speex_preprocess_state_init(frameSize, GetBandModeFrequency(bandmode));
    if (!m_state)
        return false;
    m_frameSize = frameSize;
    return true;
}

void SpeexPreprocessor::Close()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    // Without a state only the fields are reset, so Close can run any number of times, including
    // from the destructor after an explicit Close.
    if (m_state)
        speex_preprocess_state_destroy(m_state);
    m_state = nullptr;
    m_frameSize = 0;
}

bool SpeexPreprocessor::IsInitialized()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_state != nullptr;
}

int32_t SpeexPreprocessor::GetFrameSize()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_frameSize;
}

bool SpeexPreprocessor::Control(int request, void* value)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    // The library's ctl returns 0 on success. The short circuit keeps a null state from ever
    // reaching it.
    return m_state && speex_preprocess_ctl(m_state, request, value) == 0;
}

bool SpeexPreprocessor::EnableDenoise(bool enable)
{
    spx_int32_t value = enable ? 1 : 0;
    return Control(SPEEX_PREPROCESS_SET_DENOISE, &value);
}

bool SpeexPreprocessor::IsDenoising()
{
    spx_int32_t value = 0;
    // A failed query reads as off, because value stays 0 and the conjunction is false anyway.
    return Control(SPEEX_PREPROCESS_GET_DENOISE, &value) && value != 0;
}

bool SpeexPreprocessor::EnableAGC(bool enable)
{
    spx_int32_t value = enable ? 1 : 0;
    return Control(SPEEX_PREPROCESS_SET_AGC, &value);
}

bool SpeexPreprocessor::IsAGCEnabled()
{
    spx_int32_t value = 0;
    return Control(SPEEX_PREPROCESS_GET_AGC, &value) && value != 0;
}

void SpeexPreprocessor::SetAGCLevel(int32_t level)
{
    // The library keeps the AGC level as a float. The integer is converted going in and truncated
    // coming out, so a stored 8000.7 reads back as 8000.
    float value = static_cast<float>(level);
    Control(SPEEX_PREPROCESS_SET_AGC_LEVEL, &value);
}

int32_t SpeexPreprocessor::GetAGCLevel()
{
    float value = 0.0f;
    if (!Control(SPEEX_PREPROCESS_GET_AGC_LEVEL, &value))
        return 0;
    // Truncation toward zero: 8000.7 becomes 8000, and without a state the result is 0.
    return static_cast<int32_t>(value);
}

bool SpeexPreprocessor::SetAGCSettings(int32_t maxIncrement, int32_t maxDecrement, int32_t maxGain)
{
    spx_int32_t increment = maxIncrement;
    spx_int32_t decrement = maxDecrement;
    spx_int32_t gain = maxGain;
    bool ok = Control(SPEEX_PREPROCESS_SET_AGC_INCREMENT, &increment);
    // Control comes first in each conjunction so all three settings are tried even after one
    // fails. The result is true only if every one succeeded.
    ok = Control(SPEEX_PREPROCESS_SET_AGC_DECREMENT, &decrement) && ok;
    ok = Control(SPEEX_PREPROCESS_SET_AGC_MAX_GAIN, &gain) && ok;
    return ok;
}

bool SpeexPreprocessor::GetAGCSettings(int32_t* maxIncrement, int32_t* maxDecrement, int32_t* maxGain)
{
    spx_int32_t increment = 0;
    spx_int32_t decrement = 0;
    spx_int32_t gain = 0;
    bool ok = Control(SPEEX_PREPROCESS_GET_AGC_INCREMENT, &increment);
    ok = Control(SPEEX_PREPROCESS_GET_AGC_DECREMENT, &decrement) && ok;
    ok = Control(SPEEX_PREPROCESS_GET_AGC_MAX_GAIN, &gain) && ok;
    // Outputs are written even on failure, giving 0 for a value not read. A null pointer skips
    // only its own value.
    if (maxIncrement)
        *maxIncrement = increment;
    if (maxDecrement)
        *maxDecrement = decrement;
    if (maxGain)
        *maxGain = gain;
    return ok;
}

bool SpeexPreprocessor::Preprocess(int16_t* frame)
{
    // The same mutex as Control, so a frame is never processed while Init or Close replaces the
    // state.
    std::lock_guard<std::mutex> guard(m_mutex);
    // The frame is one frame of the band mode the state was made for; without
    // a state that size is 0 and the gain has nothing to scale.
    ApplyGain(frame, m_frameSize, m_gain);
    if (!m_state)
        return false;
    speex_preprocess_run(m_state, frame);
    return true;
}

} // namespace client
} // namespace velmoran
