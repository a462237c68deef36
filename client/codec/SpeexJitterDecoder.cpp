/*
 * Decodes one frame per Get from a Speex jitter buffer. Put queues encoded frames with their
 * sample timestamps. Get first takes any further frame left in the packet it holds; only then does
 * it ask the buffer for the frame due now. A gap is concealed by decoding without bits. After each
 * Get the buffer's clock advances one frame, and its delay changes only while the decoded speech
 * is quiet. Put and Get do nothing until Init has succeeded; Close undoes Init and may be called
 * repeatedly.
 */
#include "client/codec/SpeexJitterDecoder.h"

#include "client/codec/Codec.h"
#include "client/codec/SpeexModes.h"

#include <cstring>

namespace velmoran {
namespace client {

namespace {
// Fewer bits than this left in a packet are its byte padding, not a frame.
const int32_t MIN_FRAME_BITS = 8;
// Below this activity the speech is quiet enough to change the delay unheard.
const spx_int32_t LOW_ACTIVITY = 30;
}

SpeexJitterDecoder::SpeexJitterDecoder()
    : m_currentPacket(), m_validBits(false), m_packets(nullptr), m_decoder(nullptr), m_frameSize(0),
      m_packetData()
{
}

SpeexJitterDecoder::~SpeexJitterDecoder()
{
    Close();
}

bool SpeexJitterDecoder::Init(int32_t bandmode)
{
    const SpeexMode* mode = SpeexModeOf(bandmode);
    if (m_decoder || !mode)
        return false;
    m_decoder = speex_decoder_init(mode);
    if (!m_decoder)
        return false;
    m_frameSize = GetBandModeFrameSize(bandmode);
    m_packets = jitter_buffer_init(m_frameSize);
    // On failure the decoder is freed again, so IsInitialized stays false and Close has nothing
    // half made to undo.
    if (!m_packets) {
        speex_decoder_destroy(m_decoder);
        m_decoder = nullptr;
        m_frameSize = 0;
        return false;
    }
    // The bit buffer is made only after both library objects exist, matching Close, which destroys
    // it only while a decoder is set.
    speex_bits_init(&m_currentPacket);
    m_validBits = false;
    return true;
}

void SpeexJitterDecoder::Close()
{
    if (!m_decoder)
        return;
    speex_bits_destroy(&m_currentPacket);
    jitter_buffer_destroy(m_packets);
    m_packets = nullptr;
    speex_decoder_destroy(m_decoder);
    m_decoder = nullptr;
    m_validBits = false;
    m_frameSize = 0;
}

void SpeexJitterDecoder::Put(const char* data, int32_t length, int32_t timestamp)
{
    if (!m_decoder || length <= 0 || length > MAX_ENCODED_FRAME)
        return;
    JitterBufferPacket packet;
    // Zeroed so the fields not set here, such as the sequence and user data, go in as 0.
    std::memset(&packet, 0, sizeof(packet));
    packet.data = const_cast<char*>(data); // the buffer copies it
    packet.len = static_cast<spx_uint32_t>(length);
    packet.timestamp = static_cast<spx_uint32_t>(timestamp);
    // Each packet spans exactly one frame, so with 160-sample frames consecutive frames carry
    // timestamps 0, 160 and 320.
    packet.span = static_cast<spx_uint32_t>(m_frameSize);
    jitter_buffer_put(m_packets, &packet);
}

bool SpeexJitterDecoder::DecodeHeldFrame(int16_t* out)
{
    if (!m_validBits)
        return false;
    // A packet can carry several frames. Fewer than MIN_FRAME_BITS left means it is used up, and a
    // nonzero decode result also drops it, so the next Get fetches a fresh packet.
    if (speex_bits_remaining(&m_currentPacket) >= MIN_FRAME_BITS &&
        speex_decode_int(m_decoder, &m_currentPacket, out) == 0)
        return true;
    m_validBits = false;
    return false;
}

void SpeexJitterDecoder::Get(int16_t* out)
{
    if (!m_decoder)
        return;
    JitterBufferPacket packet;
    std::memset(&packet, 0, sizeof(packet));
    packet.data = m_packetData;
    // The capacity of m_packetData; the buffer copies a packet out into it only up to this length.
    packet.len = sizeof(m_packetData);

    if (!DecodeHeldFrame(out)) {
        int ret = jitter_buffer_get(m_packets, &packet, m_frameSize, nullptr);
        if (ret == JITTER_BUFFER_OK) {
            speex_bits_read_from(&m_currentPacket, packet.data, static_cast<int>(packet.len));
            m_validBits = true;
            // A fetched packet that yields no frame is concealed by decoding with no bits, the
            // same as a late or lost packet below.
            if (!DecodeHeldFrame(out))
                speex_decode_int(m_decoder, nullptr, out);
        } else {
            speex_decode_int(m_decoder, nullptr, out);
        }
    }

    spx_int32_t activity = 0;
    speex_decoder_ctl(m_decoder, SPEEX_GET_ACTIVITY, &activity);
    // The delay changes only during quiet stretches so the jump is not heard. The tick then moves
    // the buffer's clock past the frame just taken.
    if (activity < LOW_ACTIVITY)
        jitter_buffer_update_delay(m_packets, &packet, nullptr);
    jitter_buffer_tick(m_packets);
}

} // namespace client
} // namespace velmoran
