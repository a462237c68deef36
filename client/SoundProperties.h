#ifndef VELMORAN_CLIENT_SOUNDPROPERTIES_H
#define VELMORAN_CLIENT_SOUNDPROPERTIES_H

#include "client/ClientUser.h"
#include "client/sound/SoundSystem.h"

#include <atomic>

namespace velmoran {
namespace client {

// The sound system "no sound": nothing is opened, users' hellos still start.
constexpr int SOUNDSYSTEM_NOSOUND = velmoran::sound::PORTAUDIO_NOSOUND;
// The device id used while the sound system is "no sound".
constexpr int SOUNDDEVICE_NONE = -2;

// The client node's sound settings. The flags are read by the capture
// thread without a lock, hence atomic.
struct SoundProperties
{
    int inputdeviceid = -1;
    int outputdeviceid = -1;
    int soundsystem = 1;
    int samplerate = 0;
    int channels = 1;
    int framesperbuffer = 0;
    int playbackmode = PLAYBACKMODE_STABLE;
    std::atomic<bool> voiceactivated{false};
    std::atomic<bool> voiceactive{false};
    std::atomic<bool> transmitting{false};
    std::atomic<int> soundgroupid{0};
    std::atomic<bool> wavefiletransmitting{false};
    std::atomic<bool> wavefileecho{false};
};

} // namespace client
} // namespace velmoran

#endif
