#include "server/LineIntake.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using velmoran::server::LineIntake;

namespace {

// The connection behind the intake, as the server user would be: it records
// what the intake asks of it, and each line may act on it (quit, close,
// make the server write).
struct IntakeConnection : LineIntake::Owner
{
    bool open = true;
    bool quitting = false;
    bool paused = false;
    bool smallReads = false;
    bool unbounded = false;
    int delays = 0;
    int queued = 0;
    uint64_t linesForOthers = 0;
    uint64_t bytes = 0;
    std::vector<std::string> lines;
    std::function<void(const std::string&, bool&)> onLine;

    bool IsIntakeOpen() const override { return open; }
    bool IsIntakeQuitting() const override { return quitting; }
    void PauseIntakeReading(bool pause) override { paused = pause; }
    void SetIntakeSmallReads(bool small) override { smallReads = small; }
    void DelayIntake() override { ++delays; }
    void QueueIntake() override { ++queued; }
    void ProcessIntakeLine(const std::string& line, bool& keep) override
    {
        lines.push_back(line);
        if (onLine)
            onLine(line, keep);
    }
    bool IsCreditUnbounded() const override { return unbounded; }
    uint64_t GetLinesQueuedForOthers() const override { return linesForOthers; }
    uint64_t GetBytesQueued() const override { return bytes; }
};

// Feeds `bytes` as one read and runs a share, as a received read does.
bool IntakeRead(LineIntake& intake, const std::string& bytes)
{
    bool keep = true;
    intake.Append(bytes.data(), bytes.size(), keep);
    if (keep)
        intake.ProcessLines(keep);
    return keep;
}

// Gives the intake later shares (and ticks) until no line waits, at most
// for `limit`; what a node's passes would do.
void ContinueIntake(LineIntake& intake, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (intake.IsPending() && std::chrono::steady_clock::now() < end)
    {
        intake.TickPassed();
        intake.ResumeReading();
        bool keep = true;
        intake.ProcessLines(keep);
        ASSERT_TRUE(keep);
        if (intake.IsPending())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

TEST(LineIntakeTest, LinesAreHandedOnWholeAndInOrderHoweverTheReadsCutThem)
{
    struct Case
    {
        const char* name;
        std::vector<std::string> reads;
        std::vector<std::string> lines;
    };
    const Case kCases[] = {
        {"one line", {"ping\r\n"}, {"ping\r\n"}},
        {"two lines in one read", {"ping\r\nwhoami\r\n"}, {"ping\r\n", "whoami\r\n"}},
        {"split line", {"pi", "ng\r", "\n"}, {"ping\r\n"}},
        {"unfinished line waits", {"ping\r\nwho"}, {"ping\r\n"}},
        {"empty line", {"\r\n"}, {"\r\n"}},
    };
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.name);
        IntakeConnection connection;
        LineIntake intake(connection);
        for (const std::string& read : c.reads)
            ASSERT_TRUE(IntakeRead(intake, read));
        EXPECT_EQ(connection.lines, c.lines);
        EXPECT_FALSE(intake.IsPending());
    }
}

// A burst of lines gets a share a pass; the rest waits (unread, reading
// paused through IsPending) and comes in order in later turns.
TEST(LineIntakeTest, AShareOfLinesAPassLeavesTheRestForLaterTurns)
{
    IntakeConnection connection;
    LineIntake intake(connection);
    const size_t COUNT = 3 * LineIntake::LINE_SHARE + 1;
    std::string reads;
    std::vector<std::string> expected;
    for (size_t i = 0; i < COUNT; ++i)
    {
        expected.push_back("ping n=" + std::to_string(i) + "\r\n");
        reads += expected.back();
    }
    ASSERT_TRUE(IntakeRead(intake, reads));
    EXPECT_LE(connection.lines.size(), LineIntake::LINE_SHARE);
    EXPECT_TRUE(intake.IsPending());
    EXPECT_EQ(connection.queued, 1);

    ContinueIntake(intake, std::chrono::seconds(10));
    EXPECT_FALSE(intake.IsPending());
    EXPECT_EQ(connection.lines, expected);
    EXPECT_GE(connection.queued, 3);
}

// A line that made the server write more than the credit holds (lines to
// others, or bytes) keeps the next lines back, reading paused, until the
// credit has come back at its rate; an unbounded connection (an
// administrator) is never held.
TEST(LineIntakeTest, SpentOutputCreditHoldsTheNextLinesUntilItComesBack)
{
    struct Case
    {
        const char* name;
        uint64_t lines;
        uint64_t bytes;
        bool unbounded;
    };
    // A debt of a quarter of a second at the refill rate.
    const Case kCases[] = {
        {"lines to others", LineIntake::OUTPUT_LINES_BURST + LineIntake::OUTPUT_LINES_PER_SECOND / 4, 0, false},
        {"bytes", 0, LineIntake::OUTPUT_BYTES_BURST + LineIntake::OUTPUT_BYTES_PER_SECOND / 4, false},
        {"administrator", LineIntake::OUTPUT_LINES_BURST * 2, LineIntake::OUTPUT_BYTES_BURST * 2, true},
    };
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.name);
        IntakeConnection connection;
        connection.unbounded = c.unbounded;
        connection.onLine = [&](const std::string& line, bool&) {
            if (line == "join\r\n")
            {
                connection.linesForOthers += c.lines;
                connection.bytes += c.bytes;
            }
        };
        LineIntake intake(connection);
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(IntakeRead(intake, "join\r\nping\r\nping\r\n"));
        if (c.unbounded)
        {
            EXPECT_EQ(connection.lines.size(), 3u);
            EXPECT_FALSE(intake.IsPending());
            EXPECT_FALSE(connection.paused);
            continue;
        }
        EXPECT_EQ(connection.lines.size(), 1u);
        EXPECT_TRUE(intake.IsPending());
        EXPECT_TRUE(connection.paused);
        EXPECT_EQ(connection.delays, 1);

        ContinueIntake(intake, std::chrono::seconds(10));
        EXPECT_EQ(connection.lines.size(), 3u);
        EXPECT_FALSE(connection.paused);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    }
}

// Lines past the work bound are answered through a two-byte stand-in, read
// in small pieces; past the passed-over bytes' allowance reading waits for
// the node's tick. A line within the bound brings the usual reads back.
TEST(LineIntakeTest, LinesPastTheWorkBoundAreStoodInForAndReadAtTheirAllowance)
{
    IntakeConnection connection;
    LineIntake intake(connection);
    const std::string withBlank = "ping " + std::string(LineIntake::MAX_COMMAND_LENGTH * 3, 'x') + "\r\n";
    const std::string oneWord = std::string(LineIntake::MAX_COMMAND_LENGTH * 3, 'x') + "\r\n";
    const std::string sent[] = {withBlank, oneWord, withBlank};
    size_t passed = 0;
    for (const std::string& line : sent)
    {
        // In the small pieces that the connection reads meanwhile.
        for (size_t at = 0; at < line.size(); at += LineIntake::SKIPPED_LINE_READ_SIZE)
            ASSERT_TRUE(IntakeRead(intake, line.substr(at, LineIntake::SKIPPED_LINE_READ_SIZE)));
        passed += line.size();
        EXPECT_TRUE(connection.smallReads);
    }
    ASSERT_GE(passed, LineIntake::SKIPPED_BYTES_PER_SECOND);
    ASSERT_EQ(connection.lines.size(), 3u);
    EXPECT_EQ(connection.lines[0].size(), 2u);
    EXPECT_EQ(connection.lines[0].find('\0'), 0u) << "answered as a syntax error";
    EXPECT_TRUE(LineIntake::IsUnknownStandIn(connection.lines[1])) << "answered as an unknown command";
    EXPECT_FALSE(LineIntake::IsUnknownStandIn(connection.lines[2]));
    EXPECT_TRUE(connection.paused) << "past the allowance";
    EXPECT_EQ(connection.delays, 1);

    intake.TickPassed();
    EXPECT_FALSE(connection.paused);
    ASSERT_TRUE(IntakeRead(intake, "ping\r\n"));
    EXPECT_EQ(connection.lines.back(), "ping\r\n");
    EXPECT_FALSE(connection.smallReads);
}

// An unfinished line past the maximum closes the connection, in one read
// or trickled; one ended just within it is answered.
TEST(LineIntakeTest, AnUnfinishedLinePastTheMaximumCloses)
{
    struct Case
    {
        const char* name;
        size_t length;
        size_t piece;
        bool ended;
        bool keep;
    };
    const Case kCases[] = {
        {"one read", LineIntake::MAX_LINE_LENGTH + 1, LineIntake::MAX_LINE_LENGTH + 1, false, false},
        {"trickled", LineIntake::MAX_LINE_LENGTH + 1, 1000, false, false},
        {"short piece kept whole", LineIntake::MAX_LINE_LENGTH + 1, 7, false, false},
        {"ended within", LineIntake::MAX_LINE_LENGTH - 10, 1000, true, true},
    };
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.name);
        IntakeConnection connection;
        LineIntake intake(connection);
        std::string line(c.length, 'x');
        if (c.ended)
            line += "\n";
        bool keep = true;
        for (size_t at = 0; at < line.size() && keep; at += c.piece)
            keep = IntakeRead(intake, line.substr(at, c.piece));
        EXPECT_EQ(keep, c.keep);
        EXPECT_EQ(connection.lines.size(), c.ended ? 1u : 0u);
    }
}

// After a line that quits or closes, nothing more is taken: the lines
// behind it are not handed on and no share is left to come.
TEST(LineIntakeTest, NothingIsTakenAfterALineThatEndsTheConnection)
{
    struct Case
    {
        const char* name;
        std::function<void(IntakeConnection&, bool&)> end;
    };
    const Case kCases[] = {
        {"quit", [](IntakeConnection& c, bool&) { c.quitting = true; }},
        {"closed", [](IntakeConnection& c, bool&) { c.open = false; }},
        {"keep cleared", [](IntakeConnection&, bool& keep) { keep = false; }},
    };
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.name);
        IntakeConnection connection;
        connection.onLine = [&](const std::string& line, bool& keep) {
            if (line == "quit\r\n")
                c.end(connection, keep);
        };
        LineIntake intake(connection);
        bool keep = true;
        const std::string reads = "ping\r\nquit\r\nping\r\nping\r\n";
        intake.Append(reads.data(), reads.size(), keep);
        intake.ProcessLines(keep);
        EXPECT_EQ(connection.lines, (std::vector<std::string>{"ping\r\n", "quit\r\n"}));
        EXPECT_FALSE(intake.IsPending());
        EXPECT_EQ(connection.queued, 0);
    }
}

} // namespace
