#ifndef VELMORAN_CLIENT_CLIENTUSER_H
#define VELMORAN_CLIENT_CLIENTUSER_H

#include "client/ClientListener.h"
#include "client/SoundSystem.h"
#include "core/User.h"

#include <memory>

class ACE_Reactor;

namespace velmoran {
namespace client {

class ClientChannel;

// Playback modes of a user's stream.
enum PlaybackMode
{
    PLAYBACKMODE_STABLE = 0,
    PLAYBACKMODE_LOWLATENCY = 1,
    PLAYBACKMODE_VARIABLE = 2,
    PLAYBACKMODE_JITTER = 3
};

// A user as the client sees it: the protocol's user record, the channel it
// is in, and what the mirror and the host read of its playback (mode and
// talking). Texts in the base are UTF-8. No lock of its own for these
// fields: the client node's reactor lock covers them.
class ClientUser : public User
{
public:
    ClientUser(ACE_Reactor* reactor, int userid, ClientUserListener* listener);
    ~ClientUser() override;

    ClientUser(const ClientUser&) = delete;
    ClientUser& operator=(const ClientUser&) = delete;

    virtual void SetChannel(const std::shared_ptr<ClientChannel>& channel) { m_channel = channel; }
    virtual std::shared_ptr<ClientChannel> GetChannel() const { return m_channel.lock(); }

    // The playback stream of the user's voice. This record plays nothing:
    // no stream opens, and closing has nothing to close.
    bool OpenSoundStream(portaudio::SoundSystem* sound, int soundgroup, int outputdevice, int channels);
    void CloseSoundStream();

    void SetPlaybackMode(int mode) { m_nPlaybackMode = mode; }
    int GetPlaybackMode() const { return m_nPlaybackMode; }

    void SetTalking(bool talking) { m_bTalking = talking; }
    bool IsTalking() const { return m_bTalking; }

    ClientUserListener* GetListener() const { return m_pListener; }
    ACE_Reactor* GetReactor() const { return m_pReactor; }

private:
    std::weak_ptr<ClientChannel> m_channel;
    ClientUserListener* m_pListener;
    int m_nPlaybackMode;
    bool m_bTalking;
    ACE_Reactor* m_pReactor;
};

} // namespace client
} // namespace velmoran

#endif
