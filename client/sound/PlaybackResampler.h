#ifndef VELMORAN_CLIENT_SOUND_PLAYBACKRESAMPLER_H
#define VELMORAN_CLIENT_SOUND_PLAYBACKRESAMPLER_H

#include <speex/speex_resampler.h>

#include <cstdint>
#include <vector>

namespace velmoran {
namespace sound {

class StreamPlayer;

// Plays a player's audio on a device stream of another rate: takes from the
// player what each period needs at the player's rate and converts it. Made
// and reset off the audio thread's path; Fill allocates nothing.
class PlaybackResampler
{
public:
    // Quality for voice (0 fastest .. 10 best): a talker's band is narrow.
    static const int QUALITY = 3;
    // The most frames one period asks for.
    static const int32_t MAX_FRAMES = 8192;

    PlaybackResampler(int32_t channels, int32_t playerRate, int32_t deviceRate);
    ~PlaybackResampler();
    PlaybackResampler(const PlaybackResampler&) = delete;
    PlaybackResampler& operator=(const PlaybackResampler&) = delete;

    bool IsValid() const { return m_state != nullptr; }
    // Fills `frames` frames at the device's rate; false when the player
    // ended (the rest is silence).
    bool Fill(StreamPlayer* player, int16_t* out, int32_t frames);
    // Forgets what was taken and not played (a new talk starts afresh).
    void Reset();

private:
    SpeexResamplerState* m_state;
    int32_t m_channels;
    int32_t m_playerRate;
    int32_t m_deviceRate;
    std::vector<int16_t> m_input;
    int32_t m_inputStart = 0;
    int32_t m_inputFrames = 0;
};

} // namespace sound
} // namespace velmoran

#endif
