#ifndef VELMORAN_SERVER_TEXTSHARES_H
#define VELMORAN_SERVER_TEXTSHARES_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>

namespace velmoran {
namespace server {

// The texts still waiting in one receiver's output, by sender. Each sender
// with texts waiting there gets an equal share of TEXT_ROOM, whatever their
// number, and one text at least when it has none waiting: however many
// flood the receiver, an honest sender's text goes in at once and waits
// behind no more than the room. Positions are counted in the bytes the
// output has sent. Owned by the receiver, on the reactor's thread.
class TextShares
{
public:
    static constexpr size_t TEXT_ROOM = 0x10000;

    // The output has sent `sent` bytes in all: the texts before that are out.
    void Sent(uint64_t sent);
    // Whether `bytes` more from `senderid` fit its share now.
    bool Fits(int senderid, size_t bytes) const;
    // A text of `bytes` from `senderid`, out once `end` bytes are sent.
    void Queued(int senderid, size_t bytes, uint64_t end);
    size_t GetWaitingBytes() const { return m_nWaiting; }
    size_t GetSenderCount() const { return m_bySender.size(); }

private:
    struct Text
    {
        int senderid;
        size_t bytes;
        uint64_t end;
    };
    std::deque<Text> m_texts;
    std::map<int, size_t> m_bySender;
    size_t m_nWaiting = 0;
};

} // namespace server
} // namespace velmoran

#endif
