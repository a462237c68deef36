#ifndef VELMORAN_CLIENT_CODEC_SPEEXDECODER_H
#define VELMORAN_CLIENT_CODEC_SPEEXDECODER_H

#include <speex/speex.h>

#include <cstdint>

namespace velmoran {
namespace client {

// One Speex decoder state with its bit buffer, for packets played in order.
class SpeexDecoder
{
public:
    SpeexDecoder();
    ~SpeexDecoder();
    SpeexDecoder(const SpeexDecoder&) = delete;
    SpeexDecoder& operator=(const SpeexDecoder&) = delete;

    bool Init(int32_t bandmode);
    void Close();
    bool IsInitialized() const { return m_state != nullptr; }
    int32_t GetFrameSize() const { return m_frameSize; }

    // Decodes `frameCount` frames of `encodedFrameSize` bytes each into `out`
    // while whole frames fit in `outCapacity` samples. Frames that
    // `dataLength` does not hold in full are left undecoded.
    void Decode(int32_t encodedFrameSize, int32_t frameCount, const char* data, int32_t dataLength,
                int16_t* out, int32_t outCapacity);
    // Loss concealment for `frameCount` missing frames.
    void Conceal(int32_t frameCount, int16_t* out, int32_t outCapacity);

private:
    SpeexBits m_bits;
    void* m_state;
    int32_t m_frameSize;
};

} // namespace client
} // namespace velmoran

#endif
