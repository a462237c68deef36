/*
 * Passes text messages to and from the user's own store; the other members are inline accessors.
 */
#include "core/User.h"

namespace velmoran {

User::User(int userid)
    : m_nUserID(userid)
{
}

int User::AddTextMessage(const TextMessage& msg)
{
    return m_textMessages.Add(msg);
}

bool User::GetTextMessage(int msgid, TextMessage& msg)
{
    return m_textMessages.Take(msgid, msg);
}

} // namespace velmoran
