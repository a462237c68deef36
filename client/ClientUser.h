#ifndef VELMORAN_CLIENT_CLIENTUSER_H
#define VELMORAN_CLIENT_CLIENTUSER_H

#include "client/SoundSystem.h"
#include "client/UserPlayback.h"
#include "core/User.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

class ACE_Reactor;

namespace velmoran {
namespace client {

class ClientChannel;
class ClientUserListener;

// One user as the client sees it, and the playback of that user's voice:
// packets come in on the reactor thread, the sound system's audio thread
// pulls one decoded packet per buffer.
class ClientUser : public velmoran::User, public portaudio::StreamPlayer, private PlaybackRate
{
public:
    static constexpr int SPEAKER_LEFT = 1;
    static constexpr int SPEAKER_RIGHT = 2;

    ClientUser(ACE_Reactor* reactor, int userid, ClientUserListener* listener);
    ~ClientUser() override;
    ClientUser(const ClientUser&) = delete;
    ClientUser& operator=(const ClientUser&) = delete;

    virtual void SetChannel(const std::shared_ptr<ClientChannel>& channel);
    virtual std::shared_ptr<ClientChannel> GetChannel() const;

    // Opens a stopped playback stream for the announced codec; false when the
    // codec values cannot be played, a stream is open, or the device fails
    // (reported through OnSoundDeviceError).
    bool OpenSoundStream(portaudio::SoundSystem* sound, int soundgroup, int outputdevice, int channels);
    void CloseSoundStream();
    bool IsSoundStreamOpen() const;

    // One received packet of encoded frames; starts the stream when it is
    // not running. Without a stream, or of the wrong length, it is dropped.
    void AddAudioPacket(const char* data, int len, int packetno);

    bool OnPlayback(int16_t* buffer, int32_t frames) override;
    void OnStreamFinished() override;
    int32_t GetSoundGroupID() override;

    void SetPlaybackMode(int mode);
    int GetPlaybackMode() const;
    // Software gain in per mille; 1000 is unity.
    void SetGainLevel(int gain);
    int GetGainLevel() const;

    void SetVolume(int volume);
    int GetVolume();
    void SetMute(bool mute);
    bool GetMute();
    bool SetPosition(float x, float y, float z);
    bool GetPosition(float& x, float& y, float& z);
    bool SetStereo(bool left, bool right);
    bool GetStereo(bool& left, bool& right);

    void SetTalking(bool talking) { m_bTalking = talking; }
    bool IsTalking() const { return m_bTalking; }

    int GetPacketsCount() const;
    int GetPacketsLost() const;
    int GetPlayingPacket() const;

    ClientUserListener* GetListener() const { return m_pListener; }
    ACE_Reactor* GetReactor() const { return reactor_; }

private:
    // Which of the application's settings to apply again to a new stream.
    enum
    {
        SET_POSITION = 1,
        SET_MUTE = 2,
        SET_VOLUME = 4,
    };

    int GetSampleRate() override;
    void SetSampleRate(int samplerate) override;

    std::weak_ptr<ClientChannel> m_channel;
    ClientUserListener* m_pListener;
    mutable std::recursive_mutex m_mutex;
    UserPlayback m_playback;
    portaudio::SoundSystem* m_pPortAudio = nullptr;
    // The stream runs (started, not yet finished).
    std::atomic<bool> m_bStarted{false};
    std::atomic<bool> m_bTalking{false};
    int m_nSoundGroupID = 0;
    int m_nChannels = 1;
    ACE_Reactor* reactor_;

    int m_nSettings = 0;
    bool m_bMute = false;
    float m_x = 0, m_y = 0, m_z = 0;
    int m_nVolume = portaudio::VOLUME_MAX;
    int m_nSpeakers = SPEAKER_LEFT | SPEAKER_RIGHT;
};

} // namespace client
} // namespace velmoran

#endif
