#include "client/ClientUser.h"

namespace velmoran {
namespace client {

ClientUser::ClientUser(ACE_Reactor* reactor, int userid, ClientUserListener* listener)
    : User(userid)
    , m_pListener(listener)
    , m_nPlaybackMode(PLAYBACKMODE_STABLE)
    , m_bTalking(false)
    , m_pReactor(reactor)
{
}

ClientUser::~ClientUser() = default;

bool ClientUser::OpenSoundStream(portaudio::SoundSystem*, int, int, int)
{
    return false;
}

void ClientUser::CloseSoundStream()
{
    m_bTalking = false;
}

} // namespace client
} // namespace velmoran
