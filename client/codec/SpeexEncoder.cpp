/*
 * Wraps one Speex encoder state and its bit buffer. Init picks the mode and applies the quality.
 * Encode then turns one frame at a time into bytes. Settings made through SetQuality and
 * SetComplexity go straight to the library state and are dropped while no state exists. Close
 * frees both, and the destructor calls it.
 */
#include "client/codec/SpeexEncoder.h"

#include "client/codec/Codec.h"
#include "client/codec/SpeexModes.h"

namespace velmoran {
namespace client {

namespace {
const int32_t DEFAULT_QUALITY = 2;
}

SpeexEncoder::SpeexEncoder()
    : m_state(nullptr), m_bits(), m_quality(DEFAULT_QUALITY), m_bandmode(-1)
{
}

SpeexEncoder::~SpeexEncoder()
{
    Close();
}

bool SpeexEncoder::Init(int32_t bandmode, int32_t quality)
{
    const SpeexMode* mode = SpeexModeOf(bandmode);
    // Init on an encoder that is already live fails, so Close must come first.
    if (m_state || !mode)
        return false;
    speex_bits_init(&m_bits);
    m_state = speex_encoder_init(mode);
    if (!m_state) {
        speex_bits_destroy(&m_bits);
        return false;
    }
    // SetQuality runs after the state exists because it ignores calls made without one; before
    // Init, m_quality stays at DEFAULT_QUALITY.
    SetQuality(quality);
    m_bandmode = bandmode;
    return true;
}

void SpeexEncoder::Close()
{
    if (!m_state)
        return;
    speex_bits_destroy(&m_bits);
    speex_encoder_destroy(m_state);
    m_state = nullptr;
}

void SpeexEncoder::SetQuality(int32_t quality)
{
    if (!m_state)
        return;
    spx_int32_t value = quality;
    speex_encoder_ctl(m_state, SPEEX_SET_QUALITY, &value);
    m_quality = quality;
}

void SpeexEncoder::SetComplexity(int32_t complexity)
{
    if (!m_state)
        return;
    spx_int32_t value = complexity;
    speex_encoder_ctl(m_state, SPEEX_SET_COMPLEXITY, &value);
}

int32_t SpeexEncoder::GetComplexity()
{
    if (!m_state)
        return 0;
    spx_int32_t value = 0;
    speex_encoder_ctl(m_state, SPEEX_GET_COMPLEXITY, &value);
    return value;
}

int32_t SpeexEncoder::Encode(const int16_t* samples, char* out, int32_t maxBytes)
{
    if (!m_state || maxBytes <= 0)
        return 0;
    // The bits are reset so each call returns only this frame. `samples` must hold one full frame
    // of the mode, and the result is the number of bytes written, at most maxBytes.
    speex_bits_reset(&m_bits);
    // The library's integer interface takes a non-const frame but only reads it.
    speex_encode_int(m_state, const_cast<spx_int16_t*>(samples), &m_bits);
    return speex_bits_write(&m_bits, out, maxBytes);
}

} // namespace client
} // namespace velmoran
