#include "core/LogFile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

class LogFileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/logfile-test-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(pattern));
        m_dir = pattern;
        path = m_dir + "/KivVoIP.log";
    }
    void TearDown() override
    {
        std::remove(path.c_str());
        std::remove((path + ".moved").c_str());
        for (int number = 1; number <= LogFile::MAX_KEPT_FILES + 1; ++number)
            std::remove((path + "." + std::to_string(number)).c_str());
        ::rmdir(m_dir.c_str());
    }

    static std::string Read(const std::string& file)
    {
        std::ifstream in(file);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    static off_t Size(const std::string& file)
    {
        struct stat status;
        return ::stat(file.c_str(), &status) == 0 ? status.st_size : -1;
    }

    std::string path;

private:
    std::string m_dir;
};

TEST_F(LogFileTest, AppendsWholeLinesForItsOwnerOnly)
{
    {
        std::ofstream earlier(path);
        earlier << "an earlier run\n";
    }
    ::chmod(path.c_str(), 0600);
    LogFile file(path, 1000);
    ASSERT_TRUE(file.Open());
    file.Stream() << "first " << 1 << '\n' << std::flush;
    file.Stream() << "second";
    // A line is written once it is complete.
    EXPECT_EQ("an earlier run\nfirst 1\n", Read(path));
    file.Stream() << " line\n" << std::flush;
    file.Close();
    EXPECT_EQ("an earlier run\nfirst 1\nsecond line\n", Read(path));

    std::remove(path.c_str());
    LogFile fresh(path, 1000);
    ASSERT_TRUE(fresh.Open());
    struct stat status;
    ASSERT_EQ(0, ::stat(path.c_str(), &status));
    EXPECT_EQ(0600u, status.st_mode & 0777u);
}

// Past its bound the file moves to ".1", with one file kept replacing an
// older one: the log never holds much more than twice the bound, and no
// line is split.
TEST_F(LogFileTest, PastItsBoundTheFileIsRotatedOnce)
{
    const std::uint64_t BOUND = 1000;
    LogFile file(path, BOUND, 1);
    ASSERT_TRUE(file.Open());
    const std::string line(99, 'x');
    for (int i = 0; i < 100; ++i)
        file.Stream() << line << '\n' << std::flush;
    file.Stream() << "last\n" << std::flush;

    const std::string rotated = path + LogFile::ROTATED_SUFFIX;
    EXPECT_LE(Size(path), static_cast<off_t>(BOUND));
    EXPECT_LE(Size(rotated), static_cast<off_t>(BOUND));
    EXPECT_GT(Size(rotated), static_cast<off_t>(BOUND - 100));
    EXPECT_EQ(0, Size(rotated) % 100);
    const std::string current = Read(path);
    EXPECT_EQ("last\n", current.substr(current.size() - 5));
    EXPECT_EQ(0u, (current.size() - 5) % 100);
}

// Each rotation shifts the older files by one and drops the oldest: the
// files kept, oldest first, hold the last lines written, none twice and none
// missing between them.
TEST_F(LogFileTest, RotationsKeepTheLastFilesInOrder)
{
    const std::uint64_t BOUND = 1000;
    const int KEPT = 3;
    LogFile file(path, BOUND, KEPT);
    ASSERT_TRUE(file.Open());
    const int LINES = 100; // 10 files' worth
    for (int i = 0; i < LINES; ++i)
    {
        std::string line = std::to_string(1000 + i);
        file.Stream() << line << std::string(99 - line.size(), '.') << '\n' << std::flush;
    }
    file.Close();

    EXPECT_EQ(-1, Size(path + "." + std::to_string(KEPT + 1)));
    std::string all;
    for (int number = KEPT; number >= 1; --number)
    {
        const std::string rotated = path + "." + std::to_string(number);
        EXPECT_LE(Size(rotated), static_cast<off_t>(BOUND)) << rotated;
        EXPECT_GT(Size(rotated), static_cast<off_t>(BOUND - 100)) << rotated;
        all += Read(rotated);
    }
    all += Read(path);
    std::istringstream lines(all);
    int expected = -1;
    for (std::string line; std::getline(lines, line);)
    {
        const int number = std::atoi(line.c_str()) - 1000;
        if (expected >= 0)
        {
            EXPECT_EQ(expected, number) << line;
        }
        expected = number + 1;
    }
    EXPECT_EQ(LINES, expected);
    EXPECT_GT(all.size(), static_cast<size_t>(KEPT) * (BOUND - 100));
}

// After the file was moved away, a reopen sends the next line to a new file
// of the name; every line before it is in the moved one, and the size bound
// counts the new file from its start.
TEST_F(LogFileTest, AReopenAfterAMoveLosesNoLine)
{
    LogFile file(path, 1000, 2);
    ASSERT_TRUE(file.Open());
    file.Stream() << "before\n" << std::flush;
    const std::string moved = path + ".moved";
    ASSERT_EQ(0, std::rename(path.c_str(), moved.c_str()));
    file.Stream() << "between\n" << std::flush;
    file.RequestReopen();
    file.Stream() << "after\n" << std::flush;
    EXPECT_EQ("before\nbetween\n", Read(moved));
    EXPECT_EQ("after\n", Read(path));
    struct stat status;
    ASSERT_EQ(0, ::stat(path.c_str(), &status));
    EXPECT_EQ(0600u, status.st_mode & 0777u);

    // A name that cannot be opened keeps the file held.
    ASSERT_EQ(0, std::rename(path.c_str(), moved.c_str()));
    ASSERT_EQ(0, ::mkdir(path.c_str(), 0700));
    file.RequestReopen();
    file.Stream() << "kept\n" << std::flush;
    ::rmdir(path.c_str());
    EXPECT_EQ("after\nkept\n", Read(moved));

    // The new file is counted from its own size: nine lines fit before the bound.
    file.RequestReopen();
    for (int i = 0; i < 9; ++i)
        file.Stream() << std::string(99, 'z') << '\n' << std::flush;
    EXPECT_EQ(-1, Size(path + ".1"));
    EXPECT_EQ(900, Size(path));
}

// Where the file cannot be moved, it stops at its bound with a line that says so.
TEST_F(LogFileTest, AFileThatCannotBeMovedStopsWithOneLine)
{
    const std::uint64_t BOUND = 500;
    LogFile file(path, BOUND, 1);
    ASSERT_TRUE(file.Open());
    // A folder in the way of ".1" makes the move fail (with only ".1" kept,
    // nothing moves it aside).
    const std::string rotated = path + LogFile::ROTATED_SUFFIX;
    ASSERT_EQ(0, ::mkdir(rotated.c_str(), 0700));
    ASSERT_EQ(0, ::mkdir((rotated + "/x").c_str(), 0700));
    for (int i = 0; i < 50; ++i)
        file.Stream() << std::string(49, 'y') << '\n' << std::flush;
    const std::string text = Read(path);
    ::rmdir((rotated + "/x").c_str());
    ::rmdir(rotated.c_str());
    EXPECT_LT(text.size(), BOUND + 200);
    EXPECT_NE(std::string::npos, text.find("nothing more is logged.\n")) << text;
    EXPECT_EQ(text.size() - text.find("The log file reached"), text.size() - text.rfind("The log file reached"));
}

} // namespace
