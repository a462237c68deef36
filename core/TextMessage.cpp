/*
 * Add files a copy under the next id of a 16-bit counter, replacing whatever still sits there;
 * Take moves the message out, then erases its entry.
 */
#include "core/TextMessage.h"

namespace velmoran {

int TextMessageStore::Add(const TextMessage& msg)
{
    ++m_lastMessageID;
    m_messages[m_lastMessageID] = msg;
    return m_lastMessageID;
}

bool TextMessageStore::Take(int msgid, TextMessage& msg)
{
    auto ite = m_messages.find(msgid);
    if (ite == m_messages.end())
        return false;
    msg = std::move(ite->second);
    m_messages.erase(ite);
    return true;
}

} // namespace velmoran
