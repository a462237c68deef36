/*
 * Converts a player's audio from its own rate to a device stream's rate with a speex resampler.
 * The constructor sizes one input buffer for the largest period. Fill pulls from
 * StreamPlayer::OnPlayback only what the rest of the period needs. Frames taken but not yet
 * converted stay in that buffer, tracked by m_inputStart and m_inputFrames, and are used first on
 * the next call; Reset drops them.
 */
#include "client/sound/PlaybackResampler.h"

#include "client/sound/PlaybackMixer.h"

#include <algorithm>
#include <cstring>

namespace velmoran {
namespace sound {

PlaybackResampler::PlaybackResampler(int32_t channels, int32_t playerRate, int32_t deviceRate)
    : m_state(nullptr), m_channels(channels), m_playerRate(playerRate), m_deviceRate(deviceRate)
{
    // On bad arguments m_state stays null, so IsValid is false and Fill only writes silence.
    if (channels < 1 || playerRate <= 0 || deviceRate <= 0)
        return;
    int err = 0;
    m_state = speex_resampler_init(spx_uint32_t(channels), spx_uint32_t(playerRate), spx_uint32_t(deviceRate),
                                   QUALITY, &err);
    if (err != RESAMPLER_ERR_SUCCESS && m_state) {
        speex_resampler_destroy(m_state);
        m_state = nullptr;
    }
    // A period's worth at the player's rate, and one frame for rounding.
    const int64_t most = int64_t(MAX_FRAMES) * playerRate / deviceRate + 2;
    // Example: a 16000 Hz player on a 48000 Hz device gets 8192*16000/48000 = 2730 plus 2, which
    // is 2732 frames times channels.
    m_input.resize(size_t(most) * size_t(channels));
}

PlaybackResampler::~PlaybackResampler()
{
    if (m_state)
        speex_resampler_destroy(m_state);
}

void PlaybackResampler::Reset()
{
    if (m_state)
        speex_resampler_reset_mem(m_state);
    m_inputStart = 0;
    m_inputFrames = 0;
}

bool PlaybackResampler::Fill(StreamPlayer* player, int16_t* out, int32_t frames)
{
    const int32_t capacity = int32_t(m_input.size()) / m_channels;
    bool goOn = true;
    int32_t produced = 0;
    while (produced < frames && m_state) {
        if (m_inputFrames == 0) {
            // Once the player has returned false, its last frames still play but it is never asked
            // again.
            if (!goOn)
                break;
            // What the rest of the period needs at the player's rate.
            const int64_t need = (int64_t(frames - produced) * m_playerRate + m_deviceRate - 1) / m_deviceRate;
            const int32_t take = int32_t(std::max<int64_t>(1, std::min<int64_t>(need, capacity)));
            goOn = player->OnPlayback(m_input.data(), take);
            m_inputStart = 0;
            m_inputFrames = take;
        }
        spx_uint32_t inLength = spx_uint32_t(m_inputFrames);
        spx_uint32_t outLength = spx_uint32_t(frames - produced);
        speex_resampler_process_interleaved_int(m_state, m_input.data() + size_t(m_inputStart) * size_t(m_channels),
                                                &inLength, out + size_t(produced) * size_t(m_channels), &outLength);
        // The resampler neither took nor gave anything, so looping again would spin.
        if (inLength == 0 && outLength == 0)
            break;
        m_inputStart += int32_t(inLength);
        m_inputFrames -= int32_t(inLength);
        produced += int32_t(outLength);
    }
    // Whatever the resampler could not produce is padded with silence.
    if (produced < frames)
        std::memset(out + size_t(produced) * size_t(m_channels), 0,
                    size_t(frames - produced) * size_t(m_channels) * sizeof(int16_t));
    return goOn;
}

} // namespace sound
} // namespace velmoran
