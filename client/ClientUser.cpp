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

} // namespace client
} // namespace velmoran
