#ifndef VELMORAN_SERVER_LINEINTAKE_H
#define VELMORAN_SERVER_LINEINTAKE_H

#include "server/SecondWindow.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace velmoran {
namespace server {

// The command side of a connection's reading: cuts its bytes into lines
// within the work bound, hands them on a bounded share a pass, and holds
// reading back while the passed-over bytes' allowance or the output credit
// is spent. Owned by the connection's ServerUser; runs on the command
// reactor's thread.
class LineIntake
{
public:
    // An unfinished line longer than this closes the connection.
    static const size_t MAX_LINE_LENGTH = 0x10000;
    // The work bound of a line: a longer one is answered with a syntax
    // error without being parsed. The longest command a client sends (a
    // message or motd of 4 KiB, every byte escaped, and its other texts)
    // stays under it.
    static constexpr size_t MAX_COMMAND_LENGTH = 0x4000;
    // The read per pass while the rest of such a line is passed over.
    static constexpr size_t SKIPPED_LINE_READ_SIZE = 0x1000;
    // Bytes of such lines passed over a second (two of the longest): past
    // that the connection is not read until the node's next tick, so that a
    // sender of endless long lines costs the command thread little however
    // fast it sends; its socket fills and holds it back.
    static constexpr size_t SKIPPED_BYTES_PER_SECOND = 2 * MAX_LINE_LENGTH;
    // Lines get a bounded share of the command thread a pass: at most this
    // many, up to the first line to reach LINE_SHARE_BYTES or to end after
    // LINE_SHARE_MICROS. The rest wait for a later pass, and nothing more is
    // read from the socket until then.
    static constexpr size_t LINE_SHARE = 8;
    static constexpr size_t LINE_SHARE_BYTES = 0x2000;
    static constexpr int LINE_SHARE_MICROS = 500;
    // What a connection's commands may have the server write, a second and
    // at most in one go: lines to others, and bytes to others and back to
    // itself. Past that its next lines wait (unread, like a share's rest) until
    // the credit is back: one join in a full server writes a line to every
    // user, and a loop of them would take the thread from everybody; a
    // line counts by its size, so long texts cannot pass for short lines.
    // Administrators are not bounded.
    static constexpr int OUTPUT_LINES_PER_SECOND = 2000;
    static constexpr int OUTPUT_LINES_BURST = 4000;
    static constexpr int64_t OUTPUT_BYTES_PER_SECOND = 0x100000;
    static constexpr int64_t OUTPUT_BYTES_BURST = 0x400000;
    // Bytes a second of lines whose texts a receiver could not take (its
    // room for this sender was full), about eight texts of the longest
    // (4 KiB): past that the connection is not read until the node's next
    // tick. Texts dropped unread cost the command thread their reading and
    // parsing all the same, and a sender whose texts keep meeting a full
    // receiver is flooding it; an honest sender's text finds room
    // (TextShares), and one dropped now and then never holds its lines.
    // Counted by size, as the reading and parsing cost: short texts pass in
    // their hundreds. Administrators are not bounded.
    static constexpr size_t DROPPED_TEXT_BYTES_PER_SECOND = 0x8000;

    // The connection behind the intake.
    class Owner
    {
    public:
        virtual ~Owner() = default;
        // The connection is still open.
        virtual bool IsIntakeOpen() const = 0;
        // No more lines are taken after "quit".
        virtual bool IsIntakeQuitting() const = 0;
        virtual void PauseIntakeReading(bool pause) = 0;
        // Small reads while a line past the work bound is passed over; the
        // usual reads again after a line within it.
        virtual void SetIntakeSmallReads(bool small) = 0;
        // Asks to be continued at the node's next tick (ContinueAfterTick).
        virtual void DelayIntake() = 0;
        // Asks for a later turn of the node's pass (ContinueLines).
        virtual void QueueIntake() = 0;
        virtual void ProcessIntakeLine(const std::string& line, bool& keep) = 0;
        // Unbounded by the output credit (an administrator).
        virtual bool IsCreditUnbounded() const = 0;
        // Lines the server has queued for others than this connection, and
        // bytes for anybody, so far: what a line made written is the growth.
        virtual uint64_t GetLinesQueuedForOthers() const = 0;
        virtual uint64_t GetBytesQueued() const = 0;
    };

    explicit LineIntake(Owner& owner);

    LineIntake(const LineIntake&) = delete;
    LineIntake& operator=(const LineIntake&) = delete;

    // What stands for a line past the work bound that has no blank in its
    // kept part: it is answered as an unknown command, as it would have been
    // whole. Any other line past the bound carries a NUL.
    static bool IsUnknownStandIn(const std::string& line);

    // Adds received bytes. Of a line past the work bound only a stand-in is
    // kept, and the rest of it is passed over as it comes; a line past
    // MAX_LINE_LENGTH clears `keep`.
    void Append(const char* data, size_t len, bool& keep);
    // Runs one share of the complete lines.
    void ProcessLines(bool& keep);
    // Complete lines wait for a later share; reading is paused meanwhile.
    bool IsPending() const { return m_bLinesPending; }
    // Before a later share: reading goes on unless the passed-over bytes'
    // allowance holds it.
    void ResumeReading();
    // At the node's tick: reading goes on if it waited for the passed-over
    // bytes' allowance (and no lines wait).
    void TickPassed();
    // The connection is closing: no share is left to come.
    void Stop() { m_bLinesPending = false; }
    // A text of the line being processed was dropped by a receiver.
    void TextDropped() { m_bTextDropped = true; }

private:
    // Bytes of lines past the work bound, passed over: reads are small from
    // now on, and past the allowance reading waits for the node's tick.
    void PassedOver(size_t count);
    // Refills the output credit for the time gone by; true while some is left.
    bool HasOutputCredit();
    // A line of `bytes` whose text was dropped: past the allowance reading
    // waits for the node's tick, and so do the lines already read.
    void CountDroppedText(size_t bytes);

    Owner& m_owner;
    std::string m_lineBuffer;
    // Bytes of the unfinished line past the work bound passed over so far; 0
    // while no such line is coming.
    size_t m_nSkippedLength = 0;
    // Reads are small since a line past the work bound, until a line within it.
    bool m_bSmallReads = false;
    // Bytes of such lines passed over; reading waits for the next tick once
    // they reach SKIPPED_BYTES_PER_SECOND.
    SecondWindow m_skipped{SKIPPED_BYTES_PER_SECOND};
    // Bytes of lines whose texts were dropped; past the allowance no line is
    // taken until the next tick.
    SecondWindow m_dropped{DROPPED_TEXT_BYTES_PER_SECOND};
    bool m_bTextDropped = false;
    // Bytes of m_lineBuffer already handled; lines are left for a later pass.
    size_t m_nLineConsumed = 0;
    bool m_bLinesPending = false;
    // Lines and bytes the commands may still cause (below zero: in debt),
    // as of m_outputCreditTime.
    double m_outputCredit = OUTPUT_LINES_BURST;
    double m_outputByteCredit = static_cast<double>(OUTPUT_BYTES_BURST);
    std::chrono::steady_clock::time_point m_outputCreditTime = std::chrono::steady_clock::now();
};

} // namespace server
} // namespace velmoran

#endif
