/*
 * Tests the file node, which moves one registered file between a local path and a transfer server
 * over TCP and reports begin, completed or failed to a listener. The daemon tests run whole
 * uploads and downloads against a real daemon and compare bytes, events and the files left in the
 * local temporary directory. The scripted tests use a hand-driven server to reach cases the daemon
 * never produces: cut connections, stops, wrong or missing sizes, extra bytes and overlong lines.
 * Each test launches a node, waits for an outcome on the recording listener, then checks the event
 * list, the counters and which local names remain.
 */
#include "client/FileNode.h"

#include "client/FileTransferTestSupport.h"
#include "core/CmdError.h"

#include <gtest/gtest.h>

#include <thread>

using namespace filetest;
using velmoran::client::FileNode;
using velmoran::client::ServerFileTransfer;
using Event = RecordingFileListener::Event;

namespace {

// Builds an outbound transfer on the root channel; only uploads carry the size, since the daemon
// registered that size under the same transfer id.
ServerFileTransfer Upload(const std::string& localfile, int64_t size, int transferid)
{
    ServerFileTransfer transfer;
    transfer.channel = L"/";
    transfer.localfile = Wide(localfile);
    transfer.filesize = size;
    transfer.transferid = transferid;
    transfer.inbound = false;
    return transfer;
}

// Builds an inbound transfer; the size is left at its default because the server announces it in
// fileready, and replace decides whether an existing local file may be overwritten.
ServerFileTransfer Download(const std::string& localfile, int transferid, bool replace = false)
{
    ServerFileTransfer transfer;
    transfer.channel = L"/";
    transfer.localfile = Wide(localfile);
    transfer.transferid = transferid;
    transfer.inbound = true;
    transfer.replace = replace;
    return transfer;
}

class FileNodeTest : public ::testing::Test
{
protected:
    // Full path of a name inside this test's own temporary directory.
    std::string Local(const std::string& name) const { return local.Path(name); }

    // Names in the local directory, to see that no temporary file stays.
    std::set<std::string> LocalNames() const
    {
        std::vector<std::string> names = local.Entries();
        return std::set<std::string>(names.begin(), names.end());
    }

    // A fresh directory per test, so the name checks below see only what that test made.
    TempDir local;
};

class FileNodeDaemonTest : public FileNodeTest
{
protected:
    // A daemon that failed to start stops the test here, with its stderr in the message.
    void SetUp() override { ASSERT_TRUE(daemon.Start()) << daemon.Stderr(); }
    void TearDown() override { daemon.Stop(); }

    ServedDaemon daemon;
};

TEST_F(FileNodeDaemonTest, UploadAndDownloadKeepEveryByteAtBlockEdges)
{
    // Zero and one byte, one below, at and above 0x10000, and a size over three megabytes that is
    // not a round number, so a length off by one anywhere shows up as a byte mismatch.
    const size_t sizes[] = {0, 1, 0xFFFF, 0x10000, 0x10001, 3 * 0x100000 + 7};
    for (size_t size : sizes)
    {
        SCOPED_TRACE(size);
        const std::string name = "file" + std::to_string(size);
        // The seed follows the size, so a download that returned another size's file would not
        // compare equal.
        const std::string bytes = PatternBytes(size, static_cast<uint32_t>(size));
        WriteText(Local(name), bytes);

        // Taken before the upload so the one new data file can be found by set difference below.
        const std::set<std::string> before = daemon.StoredFiles();
        const int up = daemon.RegisterUpload(name, static_cast<int64_t>(size));
        ASSERT_GT(up, 0);
        RecordingFileListener upListener;
        {
            // The node lives in this block only, so its destructor has run before the events are
            // compared.
            FileNode node(daemon.Address(), Upload(Local(name), static_cast<int64_t>(size), up), &upListener);
            ASSERT_TRUE(node.Launch());
            ASSERT_TRUE(upListener.WaitForOutcome());
            EXPECT_TRUE(node.IsCompleted());
            EXPECT_EQ(static_cast<int64_t>(size), node.GetTransferred());
        }
        // Exactly one begin and one completion, both with errnum 0; a duplicate or late report
        // would make this list longer.
        EXPECT_EQ((std::vector<Event>{{'b', up, 0}, {'c', up, 0}}), upListener.Events());
        std::set<std::string> after = daemon.StoredFiles();
        for (const std::string& old : before)
            after.erase(old);
        // Exactly one new stored file per upload, and its content must equal the local bytes.
        ASSERT_EQ(1u, after.size());
        EXPECT_TRUE(ReadText(daemon.FilesRoot() + "/" + *after.begin()) == bytes);

        const std::string copy = Local(name + ".copy");
        const int down = daemon.RegisterDownload(name);
        ASSERT_GT(down, 0);
        RecordingFileListener downListener;
        {
            FileNode node(daemon.Address(), Download(copy, down), &downListener);
            ASSERT_TRUE(node.Launch());
            ASSERT_TRUE(downListener.WaitForOutcome());
            EXPECT_TRUE(node.IsCompleted());
            EXPECT_EQ(static_cast<int64_t>(size), node.GetTransferred());
            EXPECT_EQ(static_cast<int64_t>(size), node.GetTransfer().filesize);
        }
        EXPECT_EQ((std::vector<Event>{{'b', down, 0}, {'c', down, 0}}), downListener.Events());
        EXPECT_TRUE(ReadText(copy) == bytes);
    }
    // Every temporary download file took its final name.
    std::set<std::string> names = LocalNames();
    // Six sizes give twelve names, each original and its copy; a temporary download file left
    // behind would raise the count.
    EXPECT_EQ(2 * (sizeof sizes / sizeof sizes[0]), names.size());
}

TEST_F(FileNodeDaemonTest, FailuresAreToldOnceAndLeaveNoFile)
{
    WriteText(Local("kept"), "old bytes");
    // A port taken from FreePort with no listener bound to it, so the connect in the last case is
    // refused.
    const int free = static_cast<int>(daemontest::FreePort(SOCK_STREAM));
    struct Case
    {
        const char* what;
        ServerFileTransfer transfer;
        ACE_INET_Addr server;
        int errnum;
    };
    // Each case fails at a different stage: the server does not know the id, the local source is
    // missing, the target folder is missing, the target already exists without replace, or the
    // connection is refused.
    const Case cases[] = {
        {"unknown transfer id", Download(Local("never"), 4242), daemon.Address(),
         VQ3_ERR_FILETRANSFER_NOT_FOUND},
        {"local file missing", Upload(Local("missing"), 10, 4243), daemon.Address(), VQ3_ERR_OPENFILE_FAILED},
        {"no folder for the download", Download(Local("no/such/dir"), 4244), daemon.Address(),
         VQ3_ERR_OPENFILE_FAILED},
        {"file would be replaced", Download(Local("kept"), 4245), daemon.Address(), VQ3_ERR_FILE_EXISTS},
        {"nobody listens", Download(Local("refused"), 4246), LoopbackAddr(static_cast<uint16_t>(free)),
         VQ3_ERR_FILETRANSFER_FAILED},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        RecordingFileListener listener;
        FileNode node(c.server, c.transfer, &listener);
        ASSERT_TRUE(node.Launch());
        ASSERT_TRUE(listener.WaitForOutcome());
        // Give a second report the time to come.
        std::this_thread::sleep_for(milliseconds(50));
        // Stopped before the check so no node thread can append to the listener while it is read.
        node.Stop();
        EXPECT_EQ((std::vector<Event>{{'f', c.transfer.transferid, c.errnum}}), listener.Events());
        EXPECT_FALSE(node.IsCompleted());
        EXPECT_EQ(0, node.GetTransferred());
    }
    // No case may create or remove a local file, and the existing one must keep its bytes.
    EXPECT_EQ((std::set<std::string>{"kept"}), LocalNames());
    EXPECT_EQ("old bytes", ReadText(Local("kept")));
}

TEST_F(FileNodeDaemonTest, ADownloadReplacesAnExistingFileWhenAsked)
{
    const std::string bytes = PatternBytes(1000);
    WriteText(Local("song.wav"), bytes);
    {
        RecordingFileListener listener;
        FileNode node(daemon.Address(), Upload(Local("song.wav"), 1000, daemon.RegisterUpload("song.wav", 1000)),
                      &listener);
        ASSERT_TRUE(node.Launch());
        ASSERT_TRUE(listener.WaitForOutcome());
        ASSERT_TRUE(node.IsCompleted());
    }
    // Overwritten with other bytes so the download must really replace it for the comparison to
    // pass.
    WriteText(Local("song.wav"), "mine");
    const int down = daemon.RegisterDownload("song.wav");
    ASSERT_GT(down, 0);
    RecordingFileListener listener;
    // replace is true here, unlike the FILE_EXISTS case above, and the file ends with the uploaded
    // bytes under its own name alone.
    FileNode node(daemon.Address(), Download(Local("song.wav"), down, true), &listener);
    ASSERT_TRUE(node.Launch());
    ASSERT_TRUE(listener.WaitForOutcome());
    EXPECT_EQ((std::vector<Event>{{'b', down, 0}, {'c', down, 0}}), listener.Events());
    EXPECT_TRUE(ReadText(Local("song.wav")) == bytes);
    EXPECT_EQ((std::set<std::string>{"song.wav"}), LocalNames());
}

TEST_F(FileNodeTest, AConnectThatIsNeverAnsweredRunsOutOfTime)
{
    // A listener whose queue is full: the kernel drops further attempts
    // without an answer.
    ScriptedServer silent;
    // A backlog of 0 on the server's socket, then four nonblocking connects, fill the queue so the
    // node's own attempt is never answered.
    ASSERT_EQ(0, ::listen(silent.ListenFd(), 0));
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i)
    {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(silent.port);
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        fillers.push_back(fd);
    }
    // Gives the filler handshakes time to finish before the node tries.
    std::this_thread::sleep_for(milliseconds(100));
    RecordingFileListener listener;
    // The fourth argument 1 goes with the bounds below: the failure is expected after at least 900
    // ms and well before five seconds.
    FileNode node(silent.Address(), Download(Local("late"), 12), &listener, 1);
    const Clock::time_point start = Clock::now();
    ASSERT_TRUE(node.Launch());
    ASSERT_TRUE(listener.WaitForOutcome());
    const auto waited = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
    EXPECT_GE(waited, 900);
    EXPECT_LT(waited, 5000);
    EXPECT_EQ((std::vector<Event>{{'f', 12, VQ3_ERR_FILETRANSFER_FAILED}}), listener.Events());
    node.Stop();
    EXPECT_TRUE(LocalNames().empty());
    for (int fd : fillers)
        ::close(fd);
}

// A scripted server up to the point where the file's bytes flow.
class FileNodeScriptTest : public FileNodeTest
{
protected:
    // Accepts the node's connection and answers its recvfile with fileready.
    void StartDownload(int transferid, int64_t size)
    {
        ASSERT_TRUE(server.Accept());
        ASSERT_TRUE(server.Send("welcome userid=7 servername=\"s\" protocol=\"3.9\"\r\n"));
        // The node must answer the greeting with a recvfile naming its own transfer id before the
        // server says fileready.
        ASSERT_EQ("recvfile transferid=" + std::to_string(transferid), server.ReadLine());
        ASSERT_TRUE(server.Send("fileready transferid=" + std::to_string(transferid) +
                                " filesize=" + std::to_string(size) + "\r\n"));
        // After fileready the node asks for delivery; the test then sends file bytes with Send.
        ASSERT_EQ("filedeliver", server.ReadLine());
    }

    ScriptedServer server;
    RecordingFileListener listener;
};

TEST_F(FileNodeScriptTest, ADownloadCutShortLeavesNoFile)
{
    FileNode node(server.Address(), Download(Local("part"), 3), &listener);
    ASSERT_TRUE(node.Launch());
    StartDownload(3, 1000);
    ASSERT_TRUE(server.Send(PatternBytes(500)));
    const Clock::time_point end = Clock::now() + filetest::WAIT_LIMIT;
    // Waits for the node to count all 500 bytes, up to the common limit, so the closing below cuts
    // a transfer in progress.
    while (node.GetTransferred() < 500 && Clock::now() < end)
        std::this_thread::sleep_for(milliseconds(2));
    EXPECT_EQ(500, node.GetTransferred());
    // Mid-download exactly one local name exists, the temporary file, not the final name part.
    EXPECT_EQ(1u, LocalNames().size()); // the temporary file
    server.CloseConnection();
    ASSERT_TRUE(listener.WaitForOutcome());
    node.Stop();
    // A close before the announced 1000 bytes counts as failure, and the temporary file is
    // removed.
    EXPECT_EQ((std::vector<Event>{{'b', 3, 0}, {'f', 3, VQ3_ERR_FILETRANSFER_FAILED}}), listener.Events());
    EXPECT_TRUE(LocalNames().empty());
}

TEST_F(FileNodeScriptTest, StoppingDuringADownloadReportsNothingAndLeavesNoFile)
{
    {
        FileNode node(server.Address(), Download(Local("part"), 3), &listener);
        ASSERT_TRUE(node.Launch());
        StartDownload(3, 1000);
        ASSERT_TRUE(server.Send(PatternBytes(10)));
        // Stop ends the connection, which the server sees as a close; no failure is reported for a
        // stop.
        node.Stop();
        EXPECT_TRUE(server.WaitForClose());
    }
    // Checked after the node's scope, so its destructor could not add a late event either.
    EXPECT_EQ((std::vector<Event>{{'b', 3, 0}}), listener.Events());
    EXPECT_TRUE(LocalNames().empty());
}

TEST_F(FileNodeScriptTest, ASizeAnnouncedInFileReadyHoldsAndExtraBytesAreNotWritten)
{
    const std::string bytes = PatternBytes(300);
    FileNode node(server.Address(), Download(Local("got"), 9), &listener);
    ASSERT_TRUE(node.Launch());
    // The announced size is 200 while 300 bytes are sent.
    StartDownload(9, 200);
    ASSERT_TRUE(server.Send(bytes));
    ASSERT_TRUE(listener.WaitForOutcome());
    server.CloseConnection();
    std::this_thread::sleep_for(milliseconds(50));
    // Completion comes at 200 bytes, and the extra 100 neither fail the transfer nor reach the
    // file.
    EXPECT_EQ((std::vector<Event>{{'b', 9, 0}, {'c', 9, 0}}), listener.Events());
    EXPECT_EQ(200, node.GetTransfer().filesize);
    EXPECT_EQ(200, node.GetTransferred());
    EXPECT_TRUE(ReadText(Local("got")) == bytes.substr(0, 200));
}

// A size that is not one fails the download at once, and no file stays: a
// saturated one was waited for for good, one without a number completed
// an empty file.
TEST_F(FileNodeScriptTest, AFileReadyWhoseSizeIsNoSizeFailsTheDownload)
{
    // A negative size, one too large for 64 bits, text, and an empty quoted string.
    const char* const sizes[] = {"-1", "99999999999999999999", "abc", "\"\""};
    for (const char* size : sizes) {
        SCOPED_TRACE(size);
        // A fresh server and listener per size, so each case starts with no recorded events.
        ScriptedServer script;
        RecordingFileListener events;
        FileNode node(script.Address(), Download(Local("got"), 5), &events);
        ASSERT_TRUE(node.Launch());
        ASSERT_TRUE(script.Accept());
        ASSERT_TRUE(script.Send("welcome userid=7\r\n"));
        ASSERT_EQ("recvfile transferid=5", script.ReadLine());
        ASSERT_TRUE(script.Send("fileready transferid=5 filesize=" + std::string(size) + "\r\n"));
        ASSERT_TRUE(events.WaitForOutcome());
        node.Stop();
        const std::vector<Event> seen = events.Events();
        ASSERT_FALSE(seen.empty());
        // Only the last event is fixed, whether a begin came first is left open, and it must be a
        // failure.
        EXPECT_EQ((Event{'f', 5, VQ3_ERR_FILETRANSFER_FAILED}), seen.back());
        EXPECT_FALSE(node.IsCompleted());
        EXPECT_TRUE(LocalNames().empty());
    }
}

TEST_F(FileNodeScriptTest, BytesInTheSameReadAsFileReadyAreKept)
{
    const std::string bytes = PatternBytes(100);
    FileNode node(server.Address(), Download(Local("got"), 5), &listener);
    ASSERT_TRUE(node.Launch());
    ASSERT_TRUE(server.Accept());
    // A server that does not wait for "filedeliver".
    ASSERT_TRUE(server.Send("welcome userid=7\r\n"));
    ASSERT_EQ("recvfile transferid=5", server.ReadLine());
    // The header line and the whole file go in one send, so the node's first read can hold both;
    // those trailing bytes must be written, not dropped.
    ASSERT_TRUE(server.Send("fileready transferid=5 filesize=100\r\n" + bytes));
    ASSERT_TRUE(listener.WaitForOutcome());
    EXPECT_EQ((std::vector<Event>{{'b', 5, 0}, {'c', 5, 0}}), listener.Events());
    EXPECT_TRUE(ReadText(Local("got")) == bytes);
}

TEST_F(FileNodeScriptTest, AnUploadFailsWhenTheLocalFileShrank)
{
    WriteText(Local("short"), "12345");
    // The upload claims 10 bytes while the file holds 5, so reading runs out mid-transfer.
    FileNode node(server.Address(), Upload(Local("short"), 10, 6), &listener);
    ASSERT_TRUE(node.Launch());
    ASSERT_TRUE(server.Accept());
    ASSERT_TRUE(server.Send("welcome userid=7\r\n"));
    ASSERT_EQ("sendfile transferid=6", server.ReadLine());
    ASSERT_TRUE(server.Send("filedeliver filesize=10\r\n"));
    ASSERT_TRUE(listener.WaitForOutcome());
    // The shortfall is reported as an open-file error after the begin, and the node closes its
    // connection.
    EXPECT_EQ((std::vector<Event>{{'b', 6, 0}, {'f', 6, VQ3_ERR_OPENFILE_FAILED}}), listener.Events());
    EXPECT_TRUE(server.WaitForClose());
}

TEST_F(FileNodeScriptTest, AServerLineThatNeverEndsFailsTheTransfer)
{
    FileNode node(server.Address(), Download(Local("got"), 5), &listener);
    ASSERT_TRUE(node.Launch());
    ASSERT_TRUE(server.Accept());
    // More than MAX_LINE_LENGTH bytes with no line end; the node must give up instead of buffering
    // without limit.
    server.Send(std::string(FileNode::MAX_LINE_LENGTH + 10, 'x'));
    ASSERT_TRUE(listener.WaitForOutcome());
    EXPECT_EQ((std::vector<Event>{{'f', 5, VQ3_ERR_FILETRANSFER_FAILED}}), listener.Events());
    EXPECT_TRUE(server.WaitForClose());
    node.Stop();
    EXPECT_TRUE(LocalNames().empty());
}

} // namespace
