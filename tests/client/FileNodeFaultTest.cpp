// Transfers against a server that breaks off: the transfer connection cut at
// every phase of a download and of an upload, a server that stops
// answering in the middle, and a disk that fills during a download. Each
// ends in exactly one failure, never a completion, and a download leaves no
// file, whole or partial.

#include "client/FileNode.h"

#include "client/FileTransferTestSupport.h"
#include "core/CmdError.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/resource.h>

#include <dirent.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <thread>

using namespace filetest;
using velmoran::client::FileNode;
using velmoran::client::ServerFileTransfer;
using Event = RecordingFileListener::Event;

namespace {

const int TRANSFER_ID = 4;
const int64_t FILE_SIZE = 100;
// Short, so a silent server is given up quickly.
const int IDLE_SEC = 1;

ServerFileTransfer Transfer(const std::string& localfile, bool inbound)
{
    ServerFileTransfer transfer;
    transfer.channel = L"/";
    transfer.localfile = std::wstring(localfile.begin(), localfile.end());
    transfer.transferid = TRANSFER_ID;
    transfer.inbound = inbound;
    transfer.filesize = inbound ? 0 : FILE_SIZE;
    return transfer;
}

// How far the server goes before it breaks off.
enum Phase
{
    BEFORE_WELCOME,
    AFTER_REQUEST,  // read "recvfile" or "sendfile", answered nothing
    AFTER_READY,    // announced the download or asked for the upload
    MID_DATA,       // 40 bytes of the download
    ONE_BYTE_SHORT, // 99 bytes of the download
    AFTER_DATA,     // the upload's bytes taken, "filecompleted" never sent
};

class FileNodeFaultTest : public ::testing::Test
{
protected:
    // Plays the server up to `phase`; false when the node did not go along.
    bool DriveTo(Phase phase, bool inbound)
    {
        if (!server.Accept())
            return false;
        if (phase == BEFORE_WELCOME)
            return true;
        if (!server.Send("welcome userid=7 servername=\"s\" protocol=\"3.9\"\r\n"))
            return false;
        const std::string request = (inbound ? "recvfile" : "sendfile") + std::string(" transferid=4");
        if (server.ReadLine() != request)
            return false;
        if (phase == AFTER_REQUEST)
            return true;
        if (inbound)
        {
            if (!server.Send("fileready transferid=4 filesize=100\r\n") || server.ReadLine() != "filedeliver")
                return false;
            if (phase == MID_DATA)
                return server.Send(PatternBytes(40));
            if (phase == ONE_BYTE_SHORT)
                return server.Send(PatternBytes(99));
            return true;
        }
        if (!server.Send("filedeliver filesize=100\r\n"))
            return false;
        if (phase == AFTER_DATA)
            std::this_thread::sleep_for(milliseconds(200)); // the bytes arrive
        return true;
    }

    TempDir local;
    ScriptedServer server;
    RecordingFileListener listener;
};

struct Case
{
    const char* what;
    bool inbound;
    Phase phase;
};

const Case CASES[] = {
    {"download, before the welcome", true, BEFORE_WELCOME},
    {"download, after recvfile", true, AFTER_REQUEST},
    {"download, after fileready", true, AFTER_READY},
    {"download, mid-data", true, MID_DATA},
    {"download, one byte short", true, ONE_BYTE_SHORT},
    {"upload, before the welcome", false, BEFORE_WELCOME},
    {"upload, after sendfile", false, AFTER_REQUEST},
    {"upload, after filedeliver", false, AFTER_READY},
    {"upload, every byte sent, no filecompleted", false, AFTER_DATA},
};

// The server closes the transfer connection.
TEST_F(FileNodeFaultTest, ACutAtEveryPhaseFailsOnceAndLeavesNoDownload)
{
    for (const Case& c : CASES)
    {
        SCOPED_TRACE(c.what);
        const std::string path = local.Path(c.inbound ? "down.bin" : "up.bin");
        if (!c.inbound)
            WriteText(path, PatternBytes(FILE_SIZE));
        RecordingFileListener events;
        {
            FileNode node(server.Address(), Transfer(path, c.inbound), &events);
            ASSERT_TRUE(node.Launch());
            ASSERT_TRUE(DriveTo(c.phase, c.inbound));
            server.CloseConnection();
            ASSERT_TRUE(events.WaitForOutcome());
            std::this_thread::sleep_for(milliseconds(50)); // a second report would come now
            EXPECT_FALSE(node.IsCompleted());
        }
        const std::vector<Event> seen = events.Events();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ((Event{'f', TRANSFER_ID, VQ3_ERR_FILETRANSFER_FAILED}), seen.back());
        for (const Event& e : seen)
            EXPECT_NE('c', e.kind);
        if (c.inbound)
        {
            EXPECT_TRUE(local.Entries().empty());
        }
        else
        {
            EXPECT_TRUE(ReadText(path) == PatternBytes(FILE_SIZE)); // the upload's source is untouched
        }
        ::unlink(path.c_str());
    }
}

// The server keeps the connection open and says nothing more.
TEST_F(FileNodeFaultTest, AServerThatStopsAnsweringFailsTheTransferAfterTheIdleLimit)
{
    const Case silent[] = {
        {"download, after the welcome", true, AFTER_REQUEST},
        {"download, mid-data", true, MID_DATA},
        {"upload, every byte sent, no filecompleted", false, AFTER_DATA},
    };
    for (const Case& c : silent)
    {
        SCOPED_TRACE(c.what);
        const std::string path = local.Path(c.inbound ? "down.bin" : "up.bin");
        if (!c.inbound)
            WriteText(path, PatternBytes(FILE_SIZE));
        RecordingFileListener events;
        {
            FileNode node(server.Address(), Transfer(path, c.inbound), &events, FileNode::CONNECT_TIMEOUT_SEC,
                          IDLE_SEC);
            ASSERT_TRUE(node.Launch());
            ASSERT_TRUE(DriveTo(c.phase, c.inbound));
            const Clock::time_point silentFrom = Clock::now();
            ASSERT_TRUE(events.WaitForOutcome(milliseconds(8000)));
            const double waited = std::chrono::duration<double>(Clock::now() - silentFrom).count();
            EXPECT_GE(waited, 0.7);
            EXPECT_LT(waited, 6.0);
            // The node closes its end.
            EXPECT_TRUE(server.WaitForClose());
            EXPECT_FALSE(node.IsCompleted());
        }
        const std::vector<Event> seen = events.Events();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ((Event{'f', TRANSFER_ID, VQ3_ERR_FILETRANSFER_FAILED}), seen.back());
        if (c.inbound)
        {
            EXPECT_TRUE(local.Entries().empty());
        }
        ::unlink(path.c_str());
    }
}

// Where a download's bytes stop fitting: a file size limit (EFBIG on the
// write that passes it, the signal ignored), which any user can set, and a
// real full file system, a small tmpfs, where the process may mount one.
class DiskFull
{
public:
    static const int64_t ROOM = 64 * 1024;

    // Null when the way is not open to this process; `why` says why.
    static std::unique_ptr<DiskFull> FileSizeLimit(const std::string& dir, std::string& why)
    {
        if (::mkdir(dir.c_str(), 0700) != 0)
        {
            why = "no directory to write in";
            return nullptr;
        }
        std::unique_ptr<DiskFull> full(new DiskFull(dir));
        if (::getrlimit(RLIMIT_FSIZE, &full->m_oldLimit) != 0)
        {
            why = "no file size limit to read";
            return nullptr;
        }
        full->m_oldSignal = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = full->m_oldLimit;
        limit.rlim_cur = static_cast<rlim_t>(ROOM);
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
        {
            std::signal(SIGXFSZ, full->m_oldSignal);
            why = "the file size limit cannot be lowered";
            return nullptr;
        }
        full->m_limited = true;
        return full;
    }

    static std::unique_ptr<DiskFull> SmallFileSystem(const std::string& dir, std::string& why)
    {
        if (::mkdir(dir.c_str(), 0700) != 0)
        {
            why = "no directory to mount on";
            return nullptr;
        }
        std::unique_ptr<DiskFull> full(new DiskFull(dir));
        const std::string size = "size=" + std::to_string(ROOM);
        if (::mount("velmoran-test", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, size.c_str()) != 0)
        {
            why = std::string("a tmpfs cannot be mounted here (") + std::strerror(errno) +
                  "; it needs CAP_SYS_ADMIN)";
            return nullptr;
        }
        full->m_mounted = true;
        return full;
    }

    ~DiskFull()
    {
        if (m_limited)
        {
            ::setrlimit(RLIMIT_FSIZE, &m_oldLimit);
            std::signal(SIGXFSZ, m_oldSignal);
        }
        if (m_mounted)
            ::umount2(m_dir.c_str(), MNT_DETACH);
        ::rmdir(m_dir.c_str());
    }

    const std::string& Dir() const { return m_dir; }

    std::vector<std::string> Entries() const
    {
        std::vector<std::string> names;
        if (DIR* dir = ::opendir(m_dir.c_str()))
        {
            while (dirent* entry = ::readdir(dir))
            {
                if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                    names.push_back(entry->d_name);
            }
            ::closedir(dir);
        }
        return names;
    }

private:
    explicit DiskFull(const std::string& dir) : m_dir(dir) {}

    std::string m_dir;
    bool m_limited = false;
    bool m_mounted = false;
    rlimit m_oldLimit{};
    void (*m_oldSignal)(int) = SIG_DFL;
};

// The disk fills part way through a download: the host hears one failure
// naming the local file, and neither the file nor its temporary name stays.
void DownloadOntoAFullDisk(const DiskFull& full)
{
    const int64_t size = 4 * DiskFull::ROOM;
    const std::string path = full.Dir() + "/down.bin";
    RecordingFileListener events;
    ScriptedServer server;
    {
        FileNode node(server.Address(), Transfer(path, true), &events);
        ASSERT_TRUE(node.Launch());
        ASSERT_TRUE(server.Accept());
        ASSERT_TRUE(server.Send("welcome userid=7 servername=\"s\" protocol=\"3.9\"\r\n"));
        ASSERT_EQ("recvfile transferid=4", server.ReadLine());
        ASSERT_TRUE(server.Send("fileready transferid=4 filesize=" + std::to_string(size) + "\r\n"));
        ASSERT_EQ("filedeliver", server.ReadLine());
        // The node stops reading once it fails: the send then ends with the connection.
        server.Send(PatternBytes(static_cast<size_t>(size)));
        ASSERT_TRUE(events.WaitForOutcome());
        EXPECT_TRUE(server.WaitForClose());
        EXPECT_FALSE(node.IsCompleted());
    }
    const std::vector<Event> seen = events.Events();
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ((Event{'b', TRANSFER_ID, 0}), seen[0]);
    EXPECT_EQ((Event{'f', TRANSFER_ID, VQ3_ERR_OPENFILE_FAILED}), seen[1]);
    const std::vector<std::string> left = full.Entries();
    EXPECT_TRUE(left.empty()) << left.front();
}

TEST_F(FileNodeFaultTest, AFileSizeLimitPassedDuringADownloadFailsItAndLeavesNoFile)
{
    std::string why;
    std::unique_ptr<DiskFull> full = DiskFull::FileSizeLimit(local.Path("limited"), why);
    if (!full)
        GTEST_SKIP() << why;
    DownloadOntoAFullDisk(*full);
}

TEST_F(FileNodeFaultTest, AFileSystemThatFillsDuringADownloadFailsItAndLeavesNoFile)
{
    std::string why;
    std::unique_ptr<DiskFull> full = DiskFull::SmallFileSystem(local.Path("small"), why);
    if (!full)
        GTEST_SKIP() << why;
    DownloadOntoAFullDisk(*full);
}

} // namespace
