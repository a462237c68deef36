#ifndef VELMORAN_CORE_TEXTMESSAGE_H
#define VELMORAN_CORE_TEXTMESSAGE_H

#include <cstdint>
#include <map>
#include <string>

namespace velmoran {

constexpr int TEXTMSG_USER = 1;
constexpr int TEXTMSG_CHANNEL = 2;
constexpr int TEXTMSG_BROADCAST = 3;

struct TextMessage
{
    int msgType = TEXTMSG_USER;
    int from = 0;          // the sender's user id
    int to = 0;            // the receiver's user id (user messages)
    std::string content;
    std::string channel;   // the channel path (channel messages)
};

// Messages waiting to be fetched, each under a 16-bit running id: the first
// is 1 and 65535 is followed by 0. A newer message replaces an old one that
// still sits under its id.
class TextMessageStore
{
public:
    int Add(const TextMessage& msg);
    // Hands the message out once: true and `msg` filled when it was stored
    // under `msgid` (and is removed now); false and `msg` untouched else.
    bool Take(int msgid, TextMessage& msg);
    size_t Size() const { return m_messages.size(); }

private:
    std::map<int, TextMessage> m_messages;
    uint16_t m_lastMessageID = 0;
};

} // namespace velmoran

#endif
