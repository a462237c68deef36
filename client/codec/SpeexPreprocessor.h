#ifndef VELMORAN_CLIENT_CODEC_SPEEXPREPROCESSOR_H
#define VELMORAN_CLIENT_CODEC_SPEEXPREPROCESSOR_H

#include <speex/speex_preprocess.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace velmoran {
namespace client {

// The library's preprocessor (denoise, automatic gain control) plus a
// software gain. Host threads change the settings while the encoder thread
// runs frames through it, so every call is serialised.
class SpeexPreprocessor
{
public:
    static const int32_t GAIN_UNITY = 1000;

    SpeexPreprocessor();
    ~SpeexPreprocessor();
    SpeexPreprocessor(const SpeexPreprocessor&) = delete;
    SpeexPreprocessor& operator=(const SpeexPreprocessor&) = delete;

    bool Init(int32_t bandmode);
    void Close();
    bool IsInitialized();
    int32_t GetFrameSize();

    bool EnableDenoise(bool enable);
    bool IsDenoising();
    bool EnableAGC(bool enable);
    bool IsAGCEnabled();
    void SetAGCLevel(int32_t level);
    int32_t GetAGCLevel();
    bool SetAGCSettings(int32_t maxIncrement, int32_t maxDecrement, int32_t maxGain);
    bool GetAGCSettings(int32_t* maxIncrement, int32_t* maxDecrement, int32_t* maxGain);

    // Software gain in per mille, applied before the library's processing.
    void SetGainLevel(int32_t gainPerMille) { m_gain = gainPerMille; }
    int32_t GetGainLevel() const { return m_gain; }

    // Applies the gain to one frame in place, then the library's processing;
    // false without a state (the gain is applied all the same).
    bool Preprocess(int16_t* frame);

private:
    bool Control(int request, void* value);

    std::mutex m_mutex;
    SpeexPreprocessState* m_state;
    std::atomic<int32_t> m_gain;
    int32_t m_frameSize;
};

} // namespace client
} // namespace velmoran

#endif
