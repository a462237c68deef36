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
        std::remove((path + LogFile::ROTATED_SUFFIX).c_str());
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

// Past its bound the file moves to ".1" once, replacing an older one: the
// log never holds much more than twice the bound, and no line is split.
TEST_F(LogFileTest, PastItsBoundTheFileIsRotatedOnce)
{
    const std::uint64_t BOUND = 1000;
    LogFile file(path, BOUND);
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

// Where the file cannot be moved, it stops at its bound with a line that says so.
TEST_F(LogFileTest, AFileThatCannotBeMovedStopsWithOneLine)
{
    const std::uint64_t BOUND = 500;
    LogFile file(path, BOUND);
    ASSERT_TRUE(file.Open());
    // A folder in the way of ".1" makes the move fail.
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
