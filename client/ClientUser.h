#ifndef VELMORAN_CLIENT_CLIENTUSER_H
#define VELMORAN_CLIENT_CLIENTUSER_H

#include "client/PlaybackFigures.h"
#include "client/sound/SoundSystem.h"
#include "client/UserPlayback.h"
#include "core/User.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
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
//
// The playback device follows the talker: OpenSoundStream only prepares the
// playback (cheap, allowed under the engine's lock); the first packet has the
// stream opener open and start a device, and the end of the talk (the silence
// that ends the stream) has it closed again. Packets wait in the ring
// meanwhile. Owned through shared pointers: the opener keeps the user while
// it works on its device.
class ClientUser : public velmoran::User,
                   public velmoran::sound::StreamPlayer,
                   public std::enable_shared_from_this<ClientUser>,
                   private PlaybackRate
{
public:
    static constexpr int SPEAKER_LEFT = 1;
    static constexpr int SPEAKER_RIGHT = 2;
    // How long CloseSoundStream waits for the device work under way.
    static constexpr std::chrono::milliseconds SETTLE_WAIT{3000};

    ClientUser(ACE_Reactor* reactor, int userid, ClientUserListener* listener);
    ~ClientUser() override;
    ClientUser(const ClientUser&) = delete;
    ClientUser& operator=(const ClientUser&) = delete;

    virtual void SetChannel(const std::shared_ptr<ClientChannel>& channel);
    virtual std::shared_ptr<ClientChannel> GetChannel() const;

    // Prepares the playback of the announced codec on that device; the device
    // itself opens when voice comes. False when the codec values cannot be
    // played, the playback is prepared already, or the device is not an
    // output device (reported through OnSoundDeviceError). Never blocks.
    bool OpenSoundStream(velmoran::sound::SoundSystem* sound, int soundgroup, int outputdevice, int channels);
    // Ends the playback; an open device is handed to the opener to close.
    // Never blocks: for the reactor thread and holders of the engine's lock.
    void ReleaseSoundStream();
    // Ends the playback and waits until the device is closed (bounded: a
    // device the sound server never answers is left to the opener). Not
    // under the engine's lock.
    void CloseSoundStream();
    // No event reaches the listener after this returns (it waits for one
    // under way). For an owner that goes while device work may still run.
    void DetachListener();
    // The playback is prepared (a device may or may not be open).
    bool IsSoundStreamOpen() const;
    // A device is open for the user: it talks, or stopped a moment ago.
    bool IsDeviceOpen() const;
    // The device stopped playing (it was lost): a talk under way is told
    // ended now, since its silence never will be.
    void EndTalk();

    // One received packet of encoded frames; asks for the device when none
    // plays. Without a prepared playback, or of the wrong length, it is dropped.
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

    void SetTalking(bool talking) { m_figures->talking = talking; }
    bool IsTalking() const { return m_figures->talking; }

    int GetPacketsCount() const;
    int GetPacketsLost() const;
    int GetPlayingPacket() const;
    // The figures above, with volume and mute, as the playback last
    // published them: for readers that must not wait for the user's mutex.
    std::shared_ptr<const PlaybackFigures> GetPlaybackFigures() const { return m_figures; }

    ClientUserListener* GetListener() const;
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

    // Has the opener bring the device in line with the playback, unless a
    // pass is queued already. Called with m_mutex held.
    void RequestSettle();
    // On the opener's thread: opens and starts, or closes, the device until
    // it matches what the playback wants.
    void SettleDevice();
    // Part of a pass: holds the shared stream while prepared, lets it go
    // when not. True when it changed something (the lock was let go).
    bool SettleHold(std::unique_lock<std::recursive_mutex>& lock);
    void ApplySettings();
    // Tell the listener, unless detached; never under m_mutex. A talk is
    // told started once and ended once, whatever ends it: the silence, the
    // release of the playback (the member went, the device changed) or the
    // device's close.
    void TellTalkStarted();
    void TellTalkEnded();
    void TellDeviceError(int device);
    // After the playback's counters moved; called with m_mutex held.
    void PublishFigures();

    std::weak_ptr<ClientChannel> m_channel;
    ClientUserListener* m_pListener;
    // Held while the listener is told: a detach waits for that.
    mutable std::recursive_mutex m_listenerMutex;
    // Where the talk on the device is: started on the device (its start not
    // yet told), told, or none. Told changes under m_listenerMutex.
    enum
    {
        TALK_NONE,
        TALK_DUE,
        TALK_TOLD,
    };
    std::atomic<int> m_nTalkState{TALK_NONE};
    mutable std::recursive_mutex m_mutex;
    std::condition_variable_any m_settled;
    UserPlayback m_playback;
    // The playback is prepared for this sound system and device.
    velmoran::sound::SoundSystem* m_pSound = nullptr;
    int m_nOutputDevice = -1;
    // Each preparation; a device opened for an older one is closed.
    int m_nGeneration = 0;
    // The device open for the user, and the preparation it was opened for.
    velmoran::sound::SoundSystem* m_pPortAudio = nullptr;
    int m_nDeviceGeneration = 0;
    int m_nDeviceChannels = 1;
    // The shared stream held for the prepared device and format, so a talk
    // starts on it at once; and the preparation a hold was last tried for.
    velmoran::sound::SoundSystem* m_pHeldSound = nullptr;
    int m_nHeldDevice = -1;
    int m_nHeldRate = 0;
    int m_nHeldChannels = 0;
    int m_nHoldGeneration = 0;
    // Voice waits or plays: the device should be open and running.
    bool m_bWantDevice = false;
    // The device's stream was started and the player has not ended it.
    bool m_bRunning = false;
    // The player ended the stream (the talk is over).
    bool m_bPlayerEnded = false;
    // The device failed for this preparation: no new attempt until the next.
    bool m_bDeviceFailed = false;
    bool m_bSettleQueued = false;
    bool m_bSettling = false;
    // Made with the user, never replaced: records hold it.
    const std::shared_ptr<PlaybackFigures> m_figures = std::make_shared<PlaybackFigures>();
    int m_nSoundGroupID = 0;
    int m_nChannels = 1;
    ACE_Reactor* reactor_;

    int m_nSettings = 0;
    bool m_bMute = false;
    float m_x = 0, m_y = 0, m_z = 0;
    int m_nVolume = velmoran::sound::VOLUME_MAX;
    int m_nSpeakers = SPEAKER_LEFT | SPEAKER_RIGHT;
};

} // namespace client
} // namespace velmoran

#endif
