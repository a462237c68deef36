#ifndef VELMORAN_CLIENT_SOUND_SOUNDLOOPBACK_H
#define VELMORAN_CLIENT_SOUND_SOUNDLOOPBACK_H

#include "client/sound/SoundSystem.h"

#include <cstdint>
#include <mutex>
#include <vector>

// The sound-device test: what the microphone hears is played straight back.
class SoundLoopback : public velmoran::sound::AudioAcceptor, public velmoran::sound::StreamPlayer
{
public:
    // The longest the played sound trails the captured one; older samples
    // are dropped when playback falls behind.
    static const int32_t MAX_DELAY_MS = 500;

    // On `sound` (null: the process's default).
    explicit SoundLoopback(velmoran::sound::SoundSystem* sound = nullptr);
    ~SoundLoopback() override;

    // A device below 0 is the sound system's first listed device.
    bool StartTest(int32_t soundSystem, int32_t inputDevice, int32_t outputDevice, int32_t sampleRate);
    // True when neither stream is left open.
    bool StopTest();

    void OnCapturedAudio(const int16_t* samples, int32_t count) override;
    bool OnPlayback(int16_t* buffer, int32_t frames) override;
    void OnStreamFinished() override {}
    int32_t GetSoundGroupID() override { return 0; }

    // Samples waiting to be played.
    int32_t GetQueuedSamples();

private:
    velmoran::sound::SoundSystem* m_sound;
    std::recursive_mutex m_mutex;
    // A ring of captured samples, sized at start so the audio threads never allocate.
    std::vector<int16_t> m_ring;
    size_t m_readPos;
    size_t m_queued;
    bool m_inputOpen;
    bool m_outputOpen;
};

#endif
