/*
 * Tracks waiting texts in send order. Queued appends each text with its end position and adds its
 * bytes to the sender's tally. Sent pops the texts that are out and takes their bytes back, and
 * Fits tests a tally against an equal split of TEXT_ROOM.
 */
#include "server/TextShares.h"

namespace velmoran {
namespace server {

void TextShares::Sent(uint64_t sent)
{
    while (!m_texts.empty() && m_texts.front().end <= sent)
    {
        const Text& text = m_texts.front();
        auto sender = m_bySender.find(text.senderid);
        // A sender whose tally reaches zero is erased, so only senders with bytes waiting divide
        // the room.
        if (sender != m_bySender.end() && (sender->second -= text.bytes) == 0)
            m_bySender.erase(sender);
        m_nWaiting -= text.bytes;
        m_texts.pop_front();
    }
}

bool TextShares::Fits(int senderid, size_t bytes) const
{
    auto sender = m_bySender.find(senderid);
    if (sender == m_bySender.end())
        return true;
    // Four senders waiting get 0x10000/4 = 16384 bytes each; the map is not empty here, since the
    // sender was found.
    const size_t share = TEXT_ROOM / (m_bySender.size());
    return sender->second + bytes <= share;
}

void TextShares::Queued(int senderid, size_t bytes, uint64_t end)
{
    if (bytes == 0)
        return;
    // Lines go out in order: a later text is never out before an earlier one.
    if (!m_texts.empty() && end < m_texts.back().end)
        end = m_texts.back().end;
    m_texts.push_back(Text{senderid, bytes, end});
    m_bySender[senderid] += bytes;
    m_nWaiting += bytes;
}

} // namespace server
} // namespace velmoran
