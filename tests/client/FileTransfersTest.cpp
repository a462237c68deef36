/*
 * Tests the queue that links transfer registrations to server answers. RegisterUpload and
 * RegisterDownload build a command line and queue a pending entry. HandleFileAccepted,
 * HandleFileRejected and HandleError then consume those entries oldest first, and each acceptance
 * becomes a transfer that can be queried, cancelled or cleared. A transfer that leaves comes back
 * through a FileNodePtr out-parameter, so the caller frees it outside the queue's lock. A
 * daemon-backed fixture runs the same path end to end against real answers.
 */
#include "client/FileTransfers.h"

#include "client/FileNode.h"
#include "client/FileTransferTestSupport.h"
#include "core/CmdError.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <thread>

using namespace filetest;
using velmoran::client::FileTransfers;
using velmoran::client::ServerFileTransfer;
using Event = RecordingFileListener::Event;

namespace {

// Copies each wchar_t into one char, so the result is faithful only for ASCII; it serves trace
// labels and lines sent to the daemon.
std::string Narrow(const std::wstring& ascii)
{
    return std::string(ascii.begin(), ascii.end());
}

// Each test gets a fresh temporary folder and a host that records events. The member order
// matters: transfers is built after host and destroyed before it, so the host it points to
// outlives it.
class FileTransfersTest : public ::testing::Test
{
protected:
    std::wstring Local(const std::string& name) const { return Wide(local.Path(name)); }

    // The record and progress of a transfer; the node that leaves is
    // released here, outside any lock.
    bool Query(int transferid, ServerFileTransfer& transfer, int64_t& transferred)
    {
        FileTransfers::FileNodePtr released;
        return transfers.GetFileTransfer(transferid, transfer, transferred, released);
    }

    TempDir local;
    FileEventHost host;
    FileTransfers transfers{&host};
};

TEST_F(FileTransfersTest, RegistrationLinesCarryTheNameAfterTheLastSeparatorAnd64BitSizes)
{
    WriteText(local.Path("a\\song.wav"), "12345");
    const int big = ::open(local.Path("big").c_str(), O_WRONLY | O_CREAT, 0600);
    // 3LL << 30 is 3221225472, above the 32-bit signed maximum, so a size held in 32 bits would
    // show up wrong in the line.
    ASSERT_EQ(0, ::ftruncate(big, 3LL << 30)); // sparse: no disk
    ::close(big);

    std::wstring line;
    // Only the part after the last backslash is sent as the name. Quotes inside the channel are
    // escaped, so /room "1"/ becomes "/room \"1\"/".
    ASSERT_TRUE(transfers.RegisterUpload(Local("a\\song.wav"), L"/room \"1\"/", 3, line));
    EXPECT_EQ(L"regsendfile filename=\"song.wav\" filesize=5 channel=\"/room \\\"1\\\"/\"", line);
    ASSERT_TRUE(transfers.RegisterUpload(Local("big"), L"/", 3, line));
    EXPECT_EQ(L"regsendfile filename=\"big\" filesize=3221225472 channel=\"/\"", line);
    // A download line carries the remote name, not the local path, and no size.
    ASSERT_TRUE(transfers.RegisterDownload(Local("new"), L"x.txt", L"/", 3, false, line));
    EXPECT_EQ(L"regrecvfile filename=\"x.txt\" channel=\"/\"", line);
    EXPECT_EQ(3u, transfers.GetPendingCount());

    // Refused here, with nothing queued: a file that cannot be read, a folder,
    // and a download onto an existing file without leave to replace it.
    EXPECT_FALSE(transfers.RegisterUpload(Local("missing"), L"/", 3, line));
    // An empty name gives the temporary folder itself, which is a directory.
    EXPECT_FALSE(transfers.RegisterUpload(Wide(local.Path("")), L"/", 3, line));
    EXPECT_FALSE(transfers.RegisterDownload(Local("big"), L"x.txt", L"/", 3, false, line));
    EXPECT_EQ(3u, transfers.GetPendingCount());
    // With leave to replace, the same download is accepted. WithdrawLastRegistration then removes
    // that entry, so the count falls back to 3.
    EXPECT_TRUE(transfers.RegisterDownload(Local("big"), L"x.txt", L"/", 3, true, line));
    transfers.WithdrawLastRegistration();
    EXPECT_EQ(3u, transfers.GetPendingCount());
}

TEST_F(FileTransfersTest, AnswersGoToTheRegistrationsInOrder)
{
    ScriptedServer server;
    WriteText(local.Path("up.bin"), "abc");
    std::wstring line;
    ASSERT_TRUE(transfers.RegisterUpload(Local("up.bin"), L"/", 3, line));
    ASSERT_TRUE(transfers.RegisterDownload(Local("down.bin"), L"song.wav", L"/", 3, false, line));
    ASSERT_TRUE(transfers.RegisterDownload(Local("third.bin"), L"other.wav", L"/", 3, false, line));

    FileTransfers::FileNodePtr released;
    // An error that answers no registration leaves the queue alone; answers
    // without a usable id are ignored.
    EXPECT_FALSE(transfers.HandleError(VQ3_ERR_NOT_LOGGEDIN));
    // A line with no transferid key at all is ignored without consuming anything.
    transfers.HandleFileAccepted(L"fileaccepted", server.Address(), released);
    EXPECT_EQ(3u, transfers.GetPendingCount());
    // Values out of range answer nothing (saturated, 4294967307 became
    // transfer 2147483647), and the caller learns which key was at fault.
    struct Malformed
    {
        bool accepted; // else rejected
        const wchar_t* line;
        const wchar_t* key;
    };
    // Each malformed answer returns the name of the offending key. Nothing is consumed: pending
    // stays at 3, no transfer appears and no event is raised.
    const Malformed malformed[] = {
        {true, L"fileaccepted transferid=0", L"transferid"},
        {true, L"fileaccepted transferid=-5", L"transferid"},
        {true, L"fileaccepted transferid=4294967307", L"transferid"},
        {false, L"filerejected number=-1", L"number"},
        {false, L"filerejected number=4294967307", L"number"},
    };
    for (const Malformed& m : malformed)
    {
        SCOPED_TRACE(Narrow(m.line));
        const wchar_t* key = m.accepted ? transfers.HandleFileAccepted(m.line, server.Address(), released)
                                               : transfers.HandleFileRejected(m.line);
        ASSERT_TRUE(key);
        EXPECT_EQ(std::wstring(m.key), key);
        EXPECT_EQ(3u, transfers.GetPendingCount());
        EXPECT_EQ(0u, transfers.GetTransferCount());
        EXPECT_TRUE(host.events.Events().empty());
    }

    // This rejection answers the oldest registration, the upload, and is reported as a failure
    // event with transfer id 0.
    transfers.HandleFileRejected(L"filerejected number=316");
    // The acceptance answers the next registration, the song.wav download, so only the third stays
    // pending. Nothing leaves, so released stays empty.
    transfers.HandleFileAccepted(L"fileaccepted transferid=5", server.Address(), released);
    EXPECT_FALSE(released);
    EXPECT_EQ(1u, transfers.GetPendingCount());

    ServerFileTransfer transfer;
    int64_t transferred = -1;
    ASSERT_TRUE(Query(5, transfer, transferred));
    EXPECT_EQ(L"song.wav", transfer.filename);
    EXPECT_EQ(Local("down.bin"), transfer.localfile);
    EXPECT_TRUE(transfer.inbound);
    EXPECT_EQ(5, transfer.transferid);
    EXPECT_EQ(0, transferred);
    // The node names transfer 5 as the download it is.
    ASSERT_TRUE(server.Accept());
    ASSERT_TRUE(server.Send("welcome userid=3\r\n"));
    EXPECT_EQ("recvfile transferid=5", server.ReadLine());

    // An error that answers a registration consumes the last pending one and returns true. The
    // next error and the next rejection find the queue empty, so neither raises an event.
    EXPECT_TRUE(transfers.HandleError(VQ3_ERR_MISSING_FILENAME));
    EXPECT_EQ(0u, transfers.GetPendingCount());
    EXPECT_FALSE(transfers.HandleError(VQ3_ERR_MISSING_CHANNEL));
    transfers.HandleFileRejected(L"filerejected number=315");

    EXPECT_EQ((std::vector<Event>{{'f', 0, VQ3_ERR_FILE_EXISTS}, {'f', 0, VQ3_ERR_MISSING_FILENAME}}),
              host.events.Events());
    // Cancelling succeeds once and hands out the node. Resetting it here releases the node, which
    // closes the connection; a second cancel finds nothing.
    EXPECT_TRUE(transfers.CancelFileTransfer(5, released));
    released.reset();
    EXPECT_FALSE(transfers.CancelFileTransfer(5, released));
    EXPECT_TRUE(server.WaitForClose());
}

TEST_F(FileTransfersTest, CancelAndClearDuringATransferLeaveNoFileAndRaiseNothing)
{
    // The fixture is shared by both rounds, so host events accumulate; the final check therefore
    // expects one begin event per round.
    for (bool clear : {false, true})
    {
        SCOPED_TRACE(clear ? "clear" : "cancel");
        ScriptedServer server;
        std::wstring line;
        ASSERT_TRUE(transfers.RegisterDownload(Local("part.bin"), L"f", L"/", 3, false, line));
        FileTransfers::FileNodePtr released;
        transfers.HandleFileAccepted(L"fileaccepted transferid=8", server.Address(), released);
        ASSERT_TRUE(server.Accept());
        ASSERT_TRUE(server.Send("welcome userid=3\r\n"));
        ASSERT_EQ("recvfile transferid=8", server.ReadLine());
        ASSERT_TRUE(server.Send("fileready transferid=8 filesize=100\r\n"));
        ASSERT_EQ("filedeliver", server.ReadLine());
        // Only 40 of the 100 announced bytes arrive before the transfer is stopped, so the partial
        // file must be removed.
        ASSERT_TRUE(server.Send(PatternBytes(40)));
        if (clear)
        {
            std::vector<FileTransfers::FileNodePtr> all;
            // Clear hands every node out in the vector, so they are released when the vector
            // leaves this scope.
            transfers.Clear(all);
            EXPECT_EQ(1u, all.size());
        }
        else
        {
            EXPECT_TRUE(transfers.CancelFileTransfer(8, released));
            released.reset();
        }
        EXPECT_TRUE(server.WaitForClose());
        EXPECT_EQ(0u, transfers.GetTransferCount());
        EXPECT_TRUE(local.Entries().empty());
    }
    // The pause gives any late completion or failure event time to show up before the check.
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ((std::vector<Event>{{'b', 8, 0}, {'b', 8, 0}}), host.events.Events());
}

// The whole path against the daemon: registration lines on an
// administrator's command connection, the answers handed back in order.
class FileTransfersDaemonTest : public FileTransfersTest
{
protected:
    // The daemon's stderr is printed when it fails to start.
    void SetUp() override { ASSERT_TRUE(daemon.Start()) << daemon.Stderr(); }
    void TearDown() override { daemon.Stop(); }

    // Sends the line and hands the answer over as the client node would.
    void Answer(const std::wstring& line)
    {
        // The daemon's answer is routed by its first word, as the node would route it; an error
        // answer carries its code under the number key.
        const std::string answer = daemon.Run(Narrow(line));
        FileTransfers::FileNodePtr released;
        if (StartsWith(answer, "fileaccepted "))
            transfers.HandleFileAccepted(Wide(answer), daemon.Address(), released);
        else if (StartsWith(answer, "filerejected "))
            transfers.HandleFileRejected(Wide(answer));
        else if (StartsWith(answer, "error "))
            transfers.HandleError(static_cast<int>(LineNumber(answer, "number")));
    }

    // Queries until the transfer has completed; the query count that saw it.
    int QueryUntilGone(int transferid, ServerFileTransfer& transfer, int64_t& transferred)
    {
        // The loop ends when a query finds the transfer gone or WAIT_LIMIT passes. A return of 1
        // or more means it was seen while still present.
        const Clock::time_point end = Clock::now() + filetest::WAIT_LIMIT;
        int seen = 0;
        while (Clock::now() < end && Query(transferid, transfer, transferred))
        {
            ++seen;
            std::this_thread::sleep_for(milliseconds(1));
        }
        return seen;
    }

    ServedDaemon daemon;
};

TEST_F(FileTransfersDaemonTest, UploadThenDownloadCompleteOnceAndLeaveAtTheQuery)
{
    const std::string bytes = PatternBytes(200000);
    WriteText(local.Path("up.bin"), bytes);
    std::wstring line;
    ASSERT_TRUE(transfers.RegisterUpload(Local("up.bin"), L"/", 1, line));
    Answer(line);
    ASSERT_TRUE(host.events.WaitForOutcome());
    ASSERT_EQ(2u, host.events.Events().size());
    const int up = host.events.Events()[0].transferid;
    EXPECT_EQ((std::vector<Event>{{'b', up, 0}, {'c', up, 0}}), host.events.Events());

    ServerFileTransfer transfer;
    int64_t transferred = 0;
    // The first query after completion returns the full record and removes it, so the next query
    // fails.
    ASSERT_TRUE(Query(up, transfer, transferred));
    EXPECT_EQ(200000, transferred);
    EXPECT_EQ(L"up.bin", transfer.filename);
    EXPECT_FALSE(Query(up, transfer, transferred));

    ASSERT_TRUE(transfers.RegisterDownload(Local("down.bin"), L"up.bin", L"/", 1, false, line));
    Answer(line);
    // The test expects the daemon to number the download right after the upload.
    EXPECT_GE(QueryUntilGone(up + 1, transfer, transferred), 1);
    EXPECT_EQ(200000, transferred);
    EXPECT_EQ(200000, transfer.filesize);
    EXPECT_TRUE(ReadText(local.Path("down.bin")) == bytes);
    ASSERT_EQ(4u, host.events.Events().size());
    EXPECT_EQ((Event{'c', up + 1, 0}), host.events.Events()[3]);

    // A registration the server refuses: a name already in the channel.
    ASSERT_TRUE(transfers.RegisterUpload(Local("up.bin"), L"/", 1, line));
    Answer(line);
    EXPECT_EQ((Event{'f', 0, VQ3_ERR_FILE_EXISTS}), host.events.Events().back());
    EXPECT_EQ(0u, transfers.GetPendingCount());
}

} // namespace
