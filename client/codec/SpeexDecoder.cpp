/*
 * Wraps one Speex decoder state and its bit buffer. Init picks the mode and records the frame
 * size. Decode and Conceal write whole frames back to back into `out` and do nothing before Init.
 * Close frees both and returns the object to its uninitialised state, and the destructor calls it.
 */
#include "client/codec/SpeexDecoder.h"

#include "client/codec/Codec.h"
#include "client/codec/SpeexModes.h"

namespace velmoran {
namespace client {

SpeexDecoder::SpeexDecoder() : m_bits(), m_state(nullptr), m_frameSize(0)
{
}

SpeexDecoder::~SpeexDecoder()
{
    Close();
}

bool SpeexDecoder::Init(int32_t bandmode)
{
    const SpeexMode* mode = SpeexModeOf(bandmode);
    // Init on a decoder that is already live fails, so Close must come first.
    if (m_state || !mode)
        return false;
    speex_bits_init(&m_bits);
    m_state = speex_decoder_init(mode);
    if (!m_state) {
        speex_bits_destroy(&m_bits);
        return false;
    }
    m_frameSize = GetBandModeFrameSize(bandmode);
    return m_frameSize > 0;
}

void SpeexDecoder::Close()
{
    if (!m_state)
        return;
    speex_bits_destroy(&m_bits);
    speex_decoder_destroy(m_state);
    m_state = nullptr;
    m_frameSize = 0;
}

void SpeexDecoder::Decode(int32_t encodedFrameSize, int32_t frameCount, const char* data,
                          int32_t dataLength, int16_t* out, int32_t outCapacity)
{
    if (encodedFrameSize <= 0 || m_frameSize <= 0 || !m_state)
        return;
    int32_t offset = 0;
    int32_t consumed = 0;
    // With 320-sample frames and a capacity of 1000, at most 3 frames are written. Samples past
    // the last written frame are left as they were.
    for (int32_t i = 0; i < frameCount && offset + m_frameSize <= outCapacity; ++i) {
        // Never read past what the caller holds, whatever the packet claims.
        if (consumed + encodedFrameSize > dataLength)
            break;
        speex_bits_read_from(&m_bits, const_cast<char*>(data + consumed), encodedFrameSize);
        speex_decode_int(m_state, &m_bits, out + offset);
        offset += m_frameSize;
        consumed += encodedFrameSize;
    }
}

void SpeexDecoder::Conceal(int32_t frameCount, int16_t* out, int32_t outCapacity)
{
    if (!m_state || m_frameSize <= 0)
        return;
    int32_t offset = 0;
    for (int32_t i = 0; i < frameCount && offset + m_frameSize <= outCapacity; ++i) {
        // Passing no bits makes Speex fill the frame from its own state, as packet-loss
        // concealment.
        speex_decode_int(m_state, nullptr, out + offset);
        offset += m_frameSize;
    }
}

} // namespace client
} // namespace velmoran
