// What a file node refuses or bounds, against a scripted server: a local
// file that is not a regular file, a download size that disagrees with the
// channel's list or that the server never fills, a name as long as the file
// system allows, and the transfer's connection once the transfer is over.

#include "client/FileNode.h"

#include "client/FileTransferTestSupport.h"
#include "core/CmdError.h"
#include "support/Fifo.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <thread>

using namespace filetest;
using velmoran::client::FileNode;
using velmoran::client::ServerFileTransfer;
using Event = RecordingFileListener::Event;

namespace {

const int LIMITS_TRANSFER_ID = 6;
const std::string LIMITS_WELCOME = "welcome userid=7 servername=\"s\" protocol=\"3.9\"\r\n";
// Long enough to tell a transfer that waits from one that does not.
const milliseconds PROMPTLY(2000);

ServerFileTransfer LimitsTransfer(const std::string& localfile, bool inbound, int64_t size,
                                  int64_t listedsize = -1)
{
    ServerFileTransfer transfer;
    transfer.channel = L"/";
    transfer.localfile = Wide(localfile);
    transfer.transferid = LIMITS_TRANSFER_ID;
    transfer.inbound = inbound;
    transfer.filesize = inbound ? 0 : size;
    transfer.listedsize = listedsize;
    return transfer;
}

// The server's side of a download up to its announcement.
bool AnnounceDownload(ScriptedServer& server, int64_t size)
{
    return server.Accept() && server.Send(LIMITS_WELCOME) &&
           server.ReadLine() == "recvfile transferid=" + std::to_string(LIMITS_TRANSFER_ID) &&
           server.Send("fileready transferid=" + std::to_string(LIMITS_TRANSFER_ID) +
                       " filesize=" + std::to_string(size) + "\r\n");
}

class FileNodeLimitsTest : public ::testing::Test
{
protected:
    TempDir local;
    ScriptedServer server;
    RecordingFileListener events;
};

TEST_F(FileNodeLimitsTest, AnUploadOfANamedPipeFailsAtOnce)
{
    const std::string fifo = local.Path("pipe");
    ASSERT_TRUE(testsupport::MakeFifo(fifo));
    {
        FileNode node(server.Address(), LimitsTransfer(fifo, false, 100), &events);
        ASSERT_TRUE(node.Launch());
        const bool told = events.WaitForOutcome(PROMPTLY);
        // A node still waiting in the open would hold its Stop as well.
        for (int attempt = 0; attempt < 100 && !events.WaitForOutcome(milliseconds(20)); ++attempt)
            testsupport::ReleaseFifoReaders(fifo);
        EXPECT_TRUE(told) << "the node waited on the pipe";
    }
    EXPECT_EQ((std::vector<Event>{{'f', LIMITS_TRANSFER_ID, VQ3_ERR_OPENFILE_FAILED}}), events.Events());
}

// A download whose size the channel's list named: the server must announce
// that size. Anything else is another file and fails before a byte is
// taken; the connection is closed and nothing stays on the disk.
TEST_F(FileNodeLimitsTest, AnAnnouncedSizeThatDisagreesWithTheListFailsTheDownload)
{
    struct Case
    {
        const char* what;
        int64_t listed;
        int64_t announced;
        bool completes;
    };
    const Case cases[] = {
        {"as listed", 4096, 4096, true},
        {"far larger than listed", 4096, int64_t(1) << 30, false},
        {"smaller than listed", 4096, 100, false},
        {"bytes for an empty file", 0, 4096, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::string path = local.Path("down.bin");
        RecordingFileListener heard;
        ScriptedServer peer;
        {
            FileNode node(peer.Address(), LimitsTransfer(path, true, 0, c.listed), &heard);
            ASSERT_TRUE(node.Launch());
            ASSERT_TRUE(AnnounceDownload(peer, c.announced));
            if (c.completes)
            {
                ASSERT_EQ("filedeliver", peer.ReadLine());
                ASSERT_TRUE(peer.Send(PatternBytes(static_cast<size_t>(c.announced))));
            }
            ASSERT_TRUE(heard.WaitForOutcome());
            EXPECT_TRUE(peer.WaitForClose(PROMPTLY));
            EXPECT_EQ(c.completes, node.IsCompleted());
        }
        const std::vector<Event> seen = heard.Events();
        if (c.completes)
        {
            EXPECT_EQ((std::vector<Event>{{'b', LIMITS_TRANSFER_ID, 0}, {'c', LIMITS_TRANSFER_ID, 0}}), seen);
            EXPECT_EQ(std::vector<std::string>{"down.bin"}, local.Entries());
            ::unlink(path.c_str());
        }
        else
        {
            EXPECT_EQ((std::vector<Event>{{'f', LIMITS_TRANSFER_ID, VQ3_ERR_FILETRANSFER_FAILED}}), seen);
            EXPECT_TRUE(local.Entries().empty());
        }
    }
}

// A server that announces far more than it sends (here with no list to
// check it against) does not get that much of the disk: the download's
// blocks follow the bytes that came.
TEST_F(FileNodeLimitsTest, TheDiskFollowsTheBytesReceivedNotTheAnnouncedSize)
{
    const int64_t announced = int64_t(256) << 20;
    const size_t sent = 4096;
    FileNode node(server.Address(), LimitsTransfer(local.Path("down.bin"), true, 0), &events);
    ASSERT_TRUE(node.Launch());
    ASSERT_TRUE(AnnounceDownload(server, announced));
    ASSERT_EQ("filedeliver", server.ReadLine());
    ASSERT_TRUE(server.Send(PatternBytes(sent)));
    ASSERT_TRUE(WaitUntil([&] { return node.GetTransferred() == int64_t(sent); }));

    const std::vector<std::string> names = local.Entries();
    ASSERT_EQ(1u, names.size());
    struct stat info;
    ASSERT_EQ(0, ::stat(local.Path(names[0]).c_str(), &info));
    EXPECT_EQ(int64_t(sent), int64_t(info.st_size));
    // Claimed ahead of the bytes by a few MiB at most.
    EXPECT_LT(int64_t(info.st_blocks) * 512, int64_t(16) << 20);
    EXPECT_FALSE(node.IsCompleted());
}

// The server allows names of up to 255 bytes, and so does the file system:
// the download's temporary name must fit beside such a file too.
TEST_F(FileNodeLimitsTest, AFileNamedAsLongAsTheFileSystemAllowsIsDownloaded)
{
    const std::string name = std::string(251, 'n') + ".bin";
    ASSERT_EQ(255u, name.size());
    const std::string path = local.Path(name);
    {
        FileNode node(server.Address(), LimitsTransfer(path, true, 0), &events);
        ASSERT_TRUE(node.Launch());
        ASSERT_TRUE(AnnounceDownload(server, 100));
        ASSERT_EQ("filedeliver", server.ReadLine());
        ASSERT_TRUE(server.Send(PatternBytes(100)));
        ASSERT_TRUE(events.WaitForOutcome());
    }
    EXPECT_EQ((std::vector<Event>{{'b', LIMITS_TRANSFER_ID, 0}, {'c', LIMITS_TRANSFER_ID, 0}}), events.Events());
    EXPECT_EQ(std::vector<std::string>{name}, local.Entries());
    EXPECT_TRUE(ReadText(path) == PatternBytes(100));
}

// However a transfer ends, its connection ends with it, while the node is
// still held: the server would otherwise keep it until its idle limit.
TEST_F(FileNodeLimitsTest, TheConnectionClosesWhenTheTransferEnds)
{
    struct Case
    {
        const char* what;
        bool inbound;
        int64_t size;
        const char* serverEnd; // the server's last line; none for a download
        bool completes;
    };
    const Case cases[] = {
        {"download", true, 100, nullptr, true},
        {"empty download", true, 0, nullptr, true},
        {"upload", false, 100, "filecompleted", true},
        {"upload refused by the server", false, 100, "error number=314 message=\"Unknown file transfer\"", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::string path = local.Path(c.inbound ? "down.bin" : "up.bin");
        if (!c.inbound)
            WriteText(path, PatternBytes(static_cast<size_t>(c.size)));
        RecordingFileListener heard;
        ScriptedServer peer;
        FileNode node(peer.Address(), LimitsTransfer(path, c.inbound, c.size), &heard);
        ASSERT_TRUE(node.Launch());
        if (c.inbound)
        {
            ASSERT_TRUE(AnnounceDownload(peer, c.size));
            // Even an empty download says it is ready for the bytes.
            ASSERT_EQ("filedeliver", peer.ReadLine());
            ASSERT_TRUE(peer.Send(PatternBytes(static_cast<size_t>(c.size))));
        }
        else
        {
            ASSERT_TRUE(peer.Accept());
            ASSERT_TRUE(peer.Send(LIMITS_WELCOME));
            ASSERT_EQ("sendfile transferid=" + std::to_string(LIMITS_TRANSFER_ID), peer.ReadLine());
            if (c.completes)
            {
                ASSERT_TRUE(peer.Send("filedeliver filesize=" + std::to_string(c.size) + "\r\n"));
                std::string bytes(static_cast<size_t>(c.size), '\0');
                size_t got = 0;
                while (got < bytes.size())
                {
                    const ssize_t n = peer.Receive(&bytes[got], bytes.size() - got);
                    ASSERT_GT(n, 0);
                    got += static_cast<size_t>(n);
                }
            }
            ASSERT_TRUE(peer.Send(std::string(c.serverEnd) + "\r\n"));
        }
        ASSERT_TRUE(heard.WaitForOutcome());
        EXPECT_EQ(c.completes, node.IsCompleted());
        EXPECT_TRUE(peer.WaitForClose(PROMPTLY));
        node.Stop();
        ::unlink(path.c_str());
    }
}

} // namespace
