/*
 * Tests SocketFileSplice::Move, which carries bytes from a non-blocking socket into a file
 * descriptor and reports through `written` whether the file took them. Each test gets a connected
 * loopback TCP pair, a new file in a private temporary directory and an opened splice. MoveUntil
 * repeats Move until a byte total, end of stream, a non-retryable error or a ten-second deadline.
 * The cases check order and exact limits, a fallback for files that refuse splice, EAGAIN on an
 * empty socket and 0 after shutdown, and file errors reported after bytes have already left the
 * socket.
 */
#include "core/SocketFileSplice.h"
#include "support/PatternBytes.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

using velmoran::SocketFileSplice;

namespace {

// A connected loopback TCP pair: bytes sent on `out` arrive on `in`, which
// does not block, as a reactor's socket.
struct LoopbackPair
{
    int in = -1;
    int out = -1;

    LoopbackPair()
    {
        // The listener binds port 0 on loopback; getsockname then fills in the port the system
        // chose, and connect uses that same address.
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        {
            ::close(listener);
            // On any failure `in` stays -1, which SetUp asserts against.
            return;
        }
        out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A blocking connect completes against the listen backlog before accept runs; accept4
        // makes the accepted end non-blocking so Move returns EAGAIN rather than blocking.
        if (::connect(out, reinterpret_cast<sockaddr*>(&addr), len) == 0)
            in = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        ::close(listener);
    }
    ~LoopbackPair()
    {
        ::close(in);
        ::close(out);
    }
    bool Send(const std::string& bytes) const
    {
        for (size_t sent = 0; sent < bytes.size();)
        {
            // MSG_NOSIGNAL turns a closed receiver into an error return instead of a SIGPIPE that
            // would end the test process.
            const ssize_t n = ::send(out, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }
};

class SocketFileSpliceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/velmoran-splice-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(pattern));
        m_dir = pattern;
        m_path = m_dir + "/data.bin";
        // O_EXCL in a directory just made by mkdtemp ensures the file is new and belongs to this
        // test.
        m_file = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_NE(-1, m_file);
        ASSERT_NE(-1, m_pair.in);
        ASSERT_TRUE(m_splice.Open());
    }
    void TearDown() override
    {
        ::close(m_file);
        ::unlink(m_path.c_str());
        ::rmdir(m_dir.c_str());
    }

    std::string FileBytes() const
    {
        std::string bytes;
        char block[0x10000];
        // pread reads at explicit offsets and leaves the file position alone, so later Move calls
        // keep writing where they stopped.
        for (off_t at = 0;;)
        {
            const ssize_t n = ::pread(m_file, block, sizeof block, at);
            if (n <= 0)
                return bytes;
            bytes.append(block, static_cast<size_t>(n));
            at += n;
        }
    }

    // Moves until `total` bytes are in the file, the socket ends or fails,
    // or time runs out; the bytes moved.
    size_t MoveUntil(size_t total, size_t max, bool& written, int file = -1)
    {
        // -1 selects the fixture's own file; the other tests pass a second descriptor for the same
        // path.
        if (file == -1)
            file = m_file;
        size_t moved = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (moved < total && std::chrono::steady_clock::now() < deadline)
        {
            const ssize_t n = m_splice.Move(m_pair.in, file, max, written);
            if (n > 0)
                moved += static_cast<size_t>(n);
            // Only EAGAIN is retried, after a 1 ms sleep: `written` false means the file refused,
            // 0 means end of stream, and any other error ends the loop with errno kept for the
            // caller.
            if (!written || n == 0 || (n < 0 && errno != EAGAIN))
                break;
            if (n < 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return moved;
    }

    LoopbackPair m_pair;
    SocketFileSplice m_splice;
    std::string m_dir;
    std::string m_path;
    int m_file = -1;
};

TEST_F(SocketFileSpliceTest, MovesEveryByteInOrderAndNoMoreThanAsked)
{
    // More than the pipe holds, sent from another thread while we move.
    const std::string bytes = testdata::PatternBytes(3 * SocketFileSplice::PIPE_SIZE + 12345);
    // The data is larger than socket buffers hold, so Send runs on another thread while this one
    // moves; a single thread would block in Send.
    std::thread sender([&] { m_pair.Send(bytes); });
    bool written = false;
    const size_t moved = MoveUntil(bytes.size(), bytes.size(), written);
    sender.join();
    EXPECT_TRUE(written);
    EXPECT_EQ(bytes.size(), moved);
    EXPECT_TRUE(FileBytes() == bytes);

    // A limit leaves the rest in the socket for whoever reads next.
    ASSERT_TRUE(m_pair.Send("0123456789"));
    // With max 4, "0123" reaches the file and "456789" must stay in the socket.
    EXPECT_EQ(4u, MoveUntil(4, 4, written));
    char rest[16] = {};
    // MSG_PEEK waits until all six bytes have arrived without taking them, since loopback may
    // deliver them in pieces.
    for (int i = 0; i < 1000 && ::recv(m_pair.in, rest, sizeof rest, MSG_PEEK) < 6; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(6, ::recv(m_pair.in, rest, sizeof rest, 0));
    EXPECT_EQ("456789", std::string(rest));
    EXPECT_EQ(bytes + "0123", FileBytes());
}

TEST_F(SocketFileSpliceTest, AFileThatTakesNoSpliceGetsTheBytesByWrites)
{
    // A file open for appending refuses splice; its bytes come all the same.
    const int appending = ::open(m_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_NE(-1, appending);
    const std::string bytes = testdata::PatternBytes(2 * SocketFileSplice::PIPE_SIZE + 777);
    std::thread sender([&] { m_pair.Send(bytes); });
    bool written = false;
    const size_t moved = MoveUntil(bytes.size(), bytes.size(), written, appending);
    sender.join();
    ::close(appending);
    EXPECT_TRUE(written);
    EXPECT_EQ(bytes.size(), moved);
    EXPECT_TRUE(FileBytes() == bytes);
}

TEST_F(SocketFileSpliceTest, AnEmptySocketWaitsAndAClosedOneEnds)
{
    bool written = false;
    // Nothing sent yet: the non-blocking socket gives -1 with EAGAIN.
    EXPECT_EQ(-1, m_splice.Move(m_pair.in, m_file, 100, written));
    EXPECT_EQ(EAGAIN, errno);
    ::shutdown(m_pair.out, SHUT_WR);
    ssize_t n = -1;
    // The end of stream arrives asynchronously after shutdown, so Move is retried for up to about
    // a second until it returns 0.
    for (int i = 0; i < 1000 && n != 0; ++i)
    {
        n = m_splice.Move(m_pair.in, m_file, 100, written);
        if (n != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(0, n);
    // Reaching the end with nothing moved still counts as the file having taken everything.
    EXPECT_TRUE(written);
    EXPECT_TRUE(FileBytes().empty());
}

TEST_F(SocketFileSpliceTest, AFileThatCannotTakeTheBytesIsToldAfterTheyLeftTheSocket)
{
    struct Case
    {
        const char* name;
        bool limitSize; // else the file is open for reading only
    };
    const Case kCases[] = {{"past the file size limit", true}, {"a file not open for writing", false}};
    const size_t ROOM = 0x4000;
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.name);
        ::ftruncate(m_file, 0);
        ::lseek(m_file, 0, SEEK_SET);
        int target = m_file;
        rlimit old{};
        ASSERT_EQ(0, ::getrlimit(RLIMIT_FSIZE, &old));
        void (*oldSignal)(int) = SIG_DFL;
        if (c.limitSize)
        {
            // With SIGXFSZ ignored, writing past RLIMIT_FSIZE fails with EFBIG instead of killing
            // the process.
            oldSignal = std::signal(SIGXFSZ, SIG_IGN);
            rlimit limit = old;
            // A 16 KiB soft limit against 64 KiB sent guarantees the file fills up partway.
            limit.rlim_cur = ROOM;
            ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &limit));
        }
        else
            target = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_TRUE(m_pair.Send(testdata::PatternBytes(4 * ROOM)));
        // Starting at true lets the check below show that Move itself cleared it.
        bool written = true;
        const size_t moved = MoveUntil(4 * ROOM, 4 * ROOM, written, target);
        // Saved at once, since setrlimit, signal and close below may change errno.
        int error = errno;
        if (c.limitSize)
        {
            ::setrlimit(RLIMIT_FSIZE, &old);
            std::signal(SIGXFSZ, oldSignal);
        }
        else
            ::close(target);
        EXPECT_FALSE(written);
        EXPECT_EQ(c.limitSize ? EFBIG : EBADF, error);
        // Bytes already taken from the socket before the file refused still count as moved.
        EXPECT_GT(moved, 0u);
        EXPECT_LE(FileBytes().size(), ROOM);
        // What is left in the socket and pipe is the caller's to drop.
        char drain[0x10000];
        while (::recv(m_pair.in, drain, sizeof drain, 0) > 0)
        {
        }
        // A fresh splice for the next case, so no bytes left in its pipe carry over.
        m_splice.Close();
        ASSERT_TRUE(m_splice.Open());
    }
}

} // namespace
