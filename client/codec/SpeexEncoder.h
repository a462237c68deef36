#ifndef VELMORAN_CLIENT_CODEC_SPEEXENCODER_H
#define VELMORAN_CLIENT_CODEC_SPEEXENCODER_H

#include <speex/speex.h>

#include <cstdint>

namespace velmoran {
namespace client {

// One Speex encoder state with its bit buffer. Never throws; without a state
// every operation does nothing.
class SpeexEncoder
{
public:
    SpeexEncoder();
    ~SpeexEncoder();
    SpeexEncoder(const SpeexEncoder&) = delete;
    SpeexEncoder& operator=(const SpeexEncoder&) = delete;

    // False when already initialised or the band mode is unknown.
    bool Init(int32_t bandmode, int32_t quality);
    void Close();
    bool IsInitialized() const { return m_state != nullptr; }

    void SetQuality(int32_t quality);
    int32_t GetQuality() const { return m_quality; }
    int32_t GetBandMode() const { return m_bandmode; }
    void SetComplexity(int32_t complexity);
    int32_t GetComplexity();

    // Encodes exactly one frame of the band mode's samples; returns the bytes
    // written to `out` (at most `maxBytes`), 0 without a state.
    int32_t Encode(const int16_t* samples, char* out, int32_t maxBytes);

private:
    void* m_state;
    SpeexBits m_bits;
    int32_t m_quality;
    int32_t m_bandmode;
};

} // namespace client
} // namespace velmoran

#endif
