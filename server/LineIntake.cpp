#include "server/LineIntake.h"

#include <algorithm>
#include <cstring>

namespace velmoran {
namespace server {

namespace {

// Stands for a line past the work bound, whose bytes are not kept: a NUL,
// which no command carries, so the line is answered as a syntax error in
// its turn.
const char LINE_PAST_BOUND = '\0';
// Stands for such a line without a blank in its kept part: a single word,
// no command's name, so it is answered as an unknown command, as it would
// have been whole.
const char NAME_PAST_BOUND = '\x01';

bool IsPastBound(const std::string& line)
{
    return line.size() == 2 && (line[0] == LINE_PAST_BOUND || line[0] == NAME_PAST_BOUND);
}

char StandInFor(const char* begin, size_t length)
{
    return std::memchr(begin, ' ', std::min<size_t>(length, LineIntake::MAX_COMMAND_LENGTH)) != nullptr ? LINE_PAST_BOUND
                                                                                            : NAME_PAST_BOUND;
}

} // namespace

LineIntake::LineIntake(Owner& owner)
    : m_owner(owner)
{
}

bool LineIntake::IsUnknownStandIn(const std::string& line)
{
    return IsPastBound(line) && line[0] == NAME_PAST_BOUND;
}

void LineIntake::Append(const char* data, size_t len, bool& keep)
{
    if (m_nSkippedLength > 0)
    {
        const char* lf = static_cast<const char*>(std::memchr(data, '\n', len));
        const size_t upto = lf != nullptr ? static_cast<size_t>(lf - data) : len;
        m_nSkippedLength += upto;
        PassedOver(upto);
        if (m_nSkippedLength > MAX_LINE_LENGTH)
        {
            keep = false; // no unbounded lines for a peer that never ends its line
            return;
        }
        if (lf == nullptr)
            return;
        // The LF ends the line held in its place.
        m_nSkippedLength = 0;
        data += upto;
        len -= upto;
    }
    m_lineBuffer.append(data, len);
    // memrchr, not rfind: this runs over every byte received.
    const void* lastLF = ::memrchr(m_lineBuffer.data(), '\n', m_lineBuffer.size());
    const size_t unfinished = lastLF == nullptr ? 0 : static_cast<size_t>(static_cast<const char*>(lastLF) - m_lineBuffer.data()) + 1;
    if (m_lineBuffer.size() - unfinished > MAX_COMMAND_LENGTH)
    {
        m_nSkippedLength = m_lineBuffer.size() - unfinished;
        PassedOver(m_nSkippedLength);
        if (m_nSkippedLength > MAX_LINE_LENGTH)
        {
            keep = false;
            return;
        }
        const char standIn = StandInFor(m_lineBuffer.data() + unfinished, m_lineBuffer.size() - unfinished);
        m_lineBuffer.resize(unfinished);
        m_lineBuffer += standIn;
    }
}

void LineIntake::PassedOver(size_t count)
{
    // Bytes nobody will read are taken in small pieces, until the peer
    // sends a line within the bound again: a pass of the reactor then
    // costs such a sender little, however fast it sends.
    if (!m_bSmallReads)
        m_owner.SetIntakeSmallReads(true);
    m_bSmallReads = true;
    if (!m_skipped.Count(count, std::chrono::steady_clock::now()) || !m_owner.IsIntakeOpen())
        return;
    m_skipped.Hold();
    m_owner.PauseIntakeReading(true);
    m_owner.DelayIntake();
}

void LineIntake::CountDroppedText(size_t bytes)
{
    if (m_owner.IsCreditUnbounded())
        return;
    if (!m_dropped.Count(bytes, std::chrono::steady_clock::now()) || !m_owner.IsIntakeOpen())
        return;
    m_dropped.Hold();
    m_owner.PauseIntakeReading(true);
    m_owner.DelayIntake();
}

void LineIntake::TickPassed()
{
    if (!m_skipped.IsHeld() && !m_dropped.IsHeld())
        return;
    const auto now = std::chrono::steady_clock::now();
    m_skipped.Release(now);
    m_dropped.Release(now);
    // Lines waiting for their turn resume reading when they go on.
    if (m_owner.IsIntakeOpen() && !m_bLinesPending)
        m_owner.PauseIntakeReading(false);
}

void LineIntake::ResumeReading()
{
    if (!m_skipped.IsHeld() && !m_dropped.IsHeld())
        m_owner.PauseIntakeReading(false);
}

void LineIntake::ProcessLines(bool& keep)
{
    m_bLinesPending = false;
    size_t lines = 0;
    const size_t start = m_nLineConsumed;
    const auto started = std::chrono::steady_clock::now();
    std::string line;
    while (keep && m_owner.IsIntakeOpen() && !m_owner.IsIntakeQuitting())
    {
        if (lines == LINE_SHARE || m_nLineConsumed - start >= LINE_SHARE_BYTES ||
            (lines > 0 && std::chrono::steady_clock::now() - started >= std::chrono::microseconds(LINE_SHARE_MICROS)))
        {
            m_bLinesPending = m_lineBuffer.find('\n', m_nLineConsumed) != std::string::npos;
            break;
        }
        // The tick goes on with the lines read already.
        if (m_dropped.IsHeld())
        {
            m_bLinesPending = m_lineBuffer.find('\n', m_nLineConsumed) != std::string::npos;
            if (m_bLinesPending)
                return;
            break;
        }
        if (!HasOutputCredit())
        {
            m_bLinesPending = m_lineBuffer.find('\n', m_nLineConsumed) != std::string::npos;
            if (m_bLinesPending)
            {
                m_owner.PauseIntakeReading(true);
                m_owner.DelayIntake();
                return;
            }
            break;
        }
        const size_t lf = m_lineBuffer.find('\n', m_nLineConsumed);
        if (lf == std::string::npos)
            break;
        // A line past the work bound is not copied: what stands for it is
        // refused. Come whole in a read, it counts as passed over all the same.
        if (lf + 1 - m_nLineConsumed > MAX_COMMAND_LENGTH)
        {
            line.assign(1, StandInFor(m_lineBuffer.data() + m_nLineConsumed, lf - m_nLineConsumed)).append(1, '\n');
            PassedOver(lf + 1 - m_nLineConsumed);
        }
        else
            line.assign(m_lineBuffer, m_nLineConsumed, lf + 1 - m_nLineConsumed);
        if (m_bSmallReads && !IsPastBound(line))
        {
            m_bSmallReads = false;
            m_owner.SetIntakeSmallReads(false);
        }
        m_nLineConsumed = lf + 1;
        ++lines;
        // Every byte the line made the server write counts, its own answers
        // too; lines count when they went to others (a share bounds the own).
        const uint64_t linesBefore = m_owner.GetLinesQueuedForOthers();
        const uint64_t bytesBefore = m_owner.GetBytesQueued();
        m_bTextDropped = false;
        m_owner.ProcessIntakeLine(line, keep);
        if (!m_owner.IsCreditUnbounded())
        {
            m_outputCredit -= static_cast<double>(m_owner.GetLinesQueuedForOthers() - linesBefore);
            m_outputByteCredit -= static_cast<double>(m_owner.GetBytesQueued() - bytesBefore);
        }
        if (m_bTextDropped)
            CountDroppedText(line.size());
    }
    if (!keep || !m_owner.IsIntakeOpen() || m_owner.IsIntakeQuitting())
    {
        m_bLinesPending = false;
        if (m_owner.IsIntakeQuitting())
        {
            m_lineBuffer.clear();
            m_nLineConsumed = 0;
        }
        return; // closing: the rest does not matter
    }
    if (m_bLinesPending)
    {
        m_owner.QueueIntake();
        return;
    }
    m_lineBuffer.erase(0, m_nLineConsumed);
    m_nLineConsumed = 0;
    if (m_lineBuffer.size() > MAX_LINE_LENGTH)
        keep = false; // no unbounded buffers for a peer that never ends its line
}

bool LineIntake::HasOutputCredit()
{
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - m_outputCreditTime).count();
    m_outputCreditTime = now;
    m_outputCredit = std::min<double>(OUTPUT_LINES_BURST, m_outputCredit + seconds * OUTPUT_LINES_PER_SECOND);
    m_outputByteCredit = std::min<double>(static_cast<double>(OUTPUT_BYTES_BURST),
                                          m_outputByteCredit + seconds * static_cast<double>(OUTPUT_BYTES_PER_SECOND));
    return (m_outputCredit > 0 && m_outputByteCredit > 0) || m_owner.IsCreditUnbounded();
}

} // namespace server
} // namespace velmoran
