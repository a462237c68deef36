#ifndef VELMORAN_CLIENT_CODEC_SPEEXJITTERDECODER_H
#define VELMORAN_CLIENT_CODEC_SPEEXJITTERDECODER_H

#include <speex/speex.h>
#include <speex/speex_jitter.h>

#include <cstdint>

namespace velmoran {
namespace client {

// The library's adaptive jitter buffer in front of a Speex decoder: encoded
// frames go in with their timestamps (in samples), one decoded frame comes out
// per Get, concealed when its frame is late or lost.
class SpeexJitterDecoder
{
public:
    // Largest encoded frame the buffer hands back (well above any band
    // mode's largest encoded frame).
    static const int32_t MAX_ENCODED_FRAME = 512;

    SpeexJitterDecoder();
    ~SpeexJitterDecoder();
    SpeexJitterDecoder(const SpeexJitterDecoder&) = delete;
    SpeexJitterDecoder& operator=(const SpeexJitterDecoder&) = delete;

    bool Init(int32_t bandmode);
    void Close();
    bool IsInitialized() const { return m_decoder != nullptr; }
    int32_t GetFrameSize() const { return m_frameSize; }

    // One encoded frame and the timestamp of its first sample.
    void Put(const char* data, int32_t length, int32_t timestamp);
    // One frame of samples.
    void Get(int16_t* out);

private:
    bool DecodeHeldFrame(int16_t* out);

    SpeexBits m_currentPacket;
    bool m_validBits;
    JitterBuffer* m_packets;
    void* m_decoder;
    int32_t m_frameSize;
    char m_packetData[MAX_ENCODED_FRAME];
};

} // namespace client
} // namespace velmoran

#endif
