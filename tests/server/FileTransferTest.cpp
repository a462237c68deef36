/*
 * Tests the server's file transfers as a client sees them. A transfer is first registered on a
 * command connection, with regsendfile or regrecvfile answered by a transfer id. It is then
 * started on a separate transfer connection with sendfile or recvfile, moves raw bytes, and falls
 * back to line commands. Uploads sit in a tmp_ file named after the transfer id while they arrive,
 * are found under a data_ name once complete, and are announced with addfile. The cases cover
 * refusals, single use of an id, failures in mid-transfer, deletes, access checks, and the
 * timeouts and rate limits that release a transfer's registration and disk reservation.
 */
#include "server/FileTransferTestSupport.h"

#include "core/CmdError.h"
#include "support/LogCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace servertest;
using velmoran::ChannelFile;
using velmoran::server::FindChannelByPath;
using velmoran::server::ServerChannelPtr;
using velmoran::server::ServerFileTransfer;
using velmoran::server::ChannelProperties;
using velmoran::server::ServerNode;
using velmoran::server::ServerNodeInspector;
using velmoran::server::ServerNodeProperties;

namespace {

// Sends 5 MiB plus 123 bytes, a size that ends in a partial tail, and expects addfile at ann, bob
// and the administrator but not at carl, who is only logged in.
TEST_F(FileTransferTest, UploadStoresTheExactBytesAndTellsMembersAndAdministrators)
{
    auto ann = Member("ann");
    auto bob = Member("bob");
    auto carl = LoggedIn("carl");
    auto admin = Admin();
    // 5 * 1024 * 1024 + 123 = 5243003 bytes; size holds that count as text for the expected lines.
    const std::string bytes = PatternBytes(5 * 1024 * 1024 + 123);
    const std::string size = std::to_string(bytes.size());

    // In a fresh fixture the first accepted registration gets id 1, which the start below and the
    // tmp_1.dat name rely on.
    ASSERT_EQ(Register(*ann, RegSend("/room/", "big.bin", static_cast<long long>(bytes.size()))), 1);
    EXPECT_TRUE(files.Names().empty()); // nothing is created before the transfer starts

    auto transfer = Transfer();
    // The answer to the start repeats the registered size and the quoted name, and comes before
    // any byte is sent.
    EXPECT_EQ(Start(*transfer, "sendfile", 1), "filedeliver filesize=" + size + " filename=\"big.bin\"");
    // The temporary file appears as soon as the upload starts and is named after transfer id 1.
    EXPECT_EQ(files.Names(), std::vector<std::string>{"tmp_1.dat"});
    // SendRaw sends the bytes without line framing, so the server has to count exactly filesize
    // bytes to know where the upload ends.
    ASSERT_TRUE(transfer->SendRaw(bytes));
    EXPECT_EQ(transfer->ReadLine(), "filecompleted");

    // Stored before "filecompleted" came, under a data name.
    const std::vector<std::string> stored = files.Names();
    ASSERT_EQ(stored.size(), 1u);
    // The stored name no longer has the tmp_ prefix, so completion moved the data under a data_
    // name.
    EXPECT_THAT(stored[0], ::testing::MatchesRegex("data_[0-9]+\\.dat"));
    // Comparing inside EXPECT_TRUE keeps a failure from printing two 5 MiB strings.
    EXPECT_TRUE(ReadWholeFile(files.File(stored[0])) == bytes) << "stored data differs";
    ChannelFile record;
    // The channel's record links the visible name to the internal data file and keeps the size
    // that was sent.
    ASSERT_TRUE(Channel()->GetFile("big.bin", record));
    EXPECT_EQ(record.internalname, stored[0]);
    EXPECT_EQ(record.filesize, static_cast<int64_t>(bytes.size()));

    // Each receiver gets the same line: name, size, channel path and channel id, in that order.
    const std::string addfile = "addfile filename=\"big.bin\" filesize=" + size +
                                " channel=\"/room/\" channelid=" + std::to_string(Channel()->GetChannelID());
    EXPECT_EQ(NextLine(ann->tcp, "addfile"), addfile);
    EXPECT_EQ(NextLine(bob->tcp, "addfile"), addfile);
    EXPECT_EQ(NextLine(admin->tcp, "addfile"), addfile);
    // carl is logged in but not in the channel, so nothing he reads up to a pong may be an
    // addfile.
    EXPECT_FALSE(HasCommand(LinesUntilPong(carl->tcp), "addfile"));

    // The connection is back to lines, and the registration is used up.
    transfer->Send("ping");
    EXPECT_EQ(transfer->ReadLine(), "pong");
    // Transfer() opens a new connection each time; id 1 is refused there because the completed
    // upload used it.
    EXPECT_EQ(Start(*Transfer(), "sendfile", 1), Error(VQ3_ERR_FILETRANSFER_NOT_FOUND));
}

// With filesize 0 the server answers filecompleted right after filedeliver, without waiting for
// any byte, and still stores and announces an empty file.
TEST_F(FileTransferTest, EmptyUploadCompletesAtOnce)
{
    auto ann = Member("ann");
    // The id comes from Register rather than being assumed.
    const int transferid = Register(*ann, RegSend("/room/", "empty.txt", 0));
    auto transfer = Transfer();
    EXPECT_EQ(Start(*transfer, "sendfile", transferid), "filedeliver filesize=0 filename=\"empty.txt\"");
    EXPECT_EQ(transfer->ReadLine(), "filecompleted");
    const std::vector<std::string> stored = files.Names();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(ReadWholeFile(files.File(stored[0])), "");
    // StartsWith, because the channel path and channel id follow the size.
    EXPECT_THAT(NextLine(ann->tcp, "addfile"), ::testing::StartsWith("addfile filename=\"empty.txt\" filesize=0 "));
}

// A download sends exactly the size in the file's record as raw bytes, with no line after them,
// and then the connection takes lines again.
TEST_F(FileTransferTest, DownloadSendsExactlyTheRecordedSizeAndNoLine)
{
    struct Case
    {
        const char* name;
        size_t stored;   // bytes in the data file
        size_t recorded; // the size its record gives
        int rcvbuf;      // the client's receive buffer; small reads slowly
    };
    // 3 MiB + 7 = 3145735 bytes through a 16 KiB window forces many partial sends. 0x10001 = 65537
    // is one byte past 65536. With 200000 stored and 150000 recorded, only the first 150000 may go
    // out. The empty case sends nothing at all.
    const Case kCases[] = {
        {"several MiB through a small window", 3 * 1024 * 1024 + 7, 3 * 1024 * 1024 + 7, 16 * 1024},
        {"one byte past a block", 0x10001, 0x10001, 0},
        {"data file longer than its record", 200000, 150000, 0},
        {"empty file", 0, 0, 0},
    };
    auto ann = Member("ann");
    // n gives each case its own file name and pattern seed, so data left over from one case cannot
    // pass for another's.
    int n = 0;
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.name);
        const std::string filename = "file" + std::to_string(++n) + ".bin";
        const std::string bytes = PatternBytes(c.stored, static_cast<uint32_t>(n));
        // PutFile stores bytes and records a size of its own, which may differ from the stored
        // length, as in the third case.
        PutFile(filename, bytes, static_cast<int64_t>(c.recorded));
        const int transferid = Register(*ann, RegRecv("/room/", filename));

        auto transfer = Transfer("127.0.0.1", c.rcvbuf);
        // fileready gives the recorded size, not the stored one: filesize=150000 for the third
        // case.
        EXPECT_EQ(Start(*transfer, "recvfile", transferid),
                  "fileready transferid=" + std::to_string(transferid) + " filesize=" + std::to_string(c.recorded));
        transfer->Send("filedeliver");
        // ReadBytes asks for exactly the recorded count, zero for the empty file.
        const std::string received = transfer->ReadBytes(c.recorded);
        EXPECT_EQ(received.size(), c.recorded);
        EXPECT_TRUE(received == bytes.substr(0, c.recorded)) << "received data differs";
        // A 100 ms silence shows that neither the 50000 extra stored bytes of the third case nor
        // any line such as filecompleted follows the data.
        EXPECT_TRUE(transfer->NothingFor(std::chrono::milliseconds(100)));

        // Back to lines: the next thing on the wire is the pong.
        transfer->Send("ping");
        EXPECT_EQ(transfer->ReadLine(), "pong");
        // Used once: the registration is gone.
        EXPECT_EQ(Start(*Transfer(), "recvfile", transferid), Error(VQ3_ERR_FILETRANSFER_NOT_FOUND));
    }
}

// The record promises 150000 bytes but the data file holds 100000. The client must see the
// connection close rather than a short file that looks complete.
TEST_F(FileTransferTest, DownloadOfATruncatedDataFileClosesTheConnection)
{
    auto ann = Member("ann");
    const std::string bytes = PatternBytes(100000);
    PutFile("short.bin", bytes, 150000);
    const int transferid = Register(*ann, RegRecv("/room/", "short.bin"));
    auto transfer = Transfer();
    Start(*transfer, "recvfile", transferid);
    transfer->Send("filedeliver");
    // All there is arrives, then the end: never the recorded size.
    const std::string received = transfer->ReadBytes(150000);
    EXPECT_LE(received.size(), bytes.size());
    EXPECT_TRUE(received == bytes.substr(0, received.size()));
    // The server, not the client, ends the connection.
    EXPECT_TRUE(ClosedByServer(*transfer));
}

// The server meets a full socket while the reader pauses, and must resume at the next unsent byte.
TEST_F(FileTransferTest, DownloadToAReaderThatStallsGoesOnWhereItStopped)
{
    auto ann = Member("ann");
    const std::string bytes = PatternBytes(4 * 1024 * 1024 + 5);
    PutFile("big.bin", bytes, static_cast<int64_t>(bytes.size()));
    const int transferid = Register(*ann, RegRecv("/room/", "big.bin"));
    // A 16 KiB receive buffer makes the socket fill quickly once the reader stops.
    auto transfer = Transfer("127.0.0.1", 16 * 1024);
    Start(*transfer, "recvfile", transferid);
    transfer->Send("filedeliver");

    std::string received = transfer->ReadBytes(1024 * 1024);
    ASSERT_EQ(received.size(), 1024u * 1024u);
    // The reader stops: the server finds the socket full and must wait
    // for it, not lose or repeat a byte.
    server.PumpFor(std::chrono::milliseconds(300));
    // 4 MiB + 5 minus the 1 MiB already read leaves 3145733 bytes to collect.
    received += transfer->ReadBytes(bytes.size() - received.size());
    EXPECT_EQ(received.size(), bytes.size());
    EXPECT_TRUE(received == bytes) << "received data differs";
    // After the last byte, the connection answers line commands again.
    transfer->Send("ping");
    EXPECT_EQ(transfer->ReadLine(), "pong");
}

// The data file is cut to half its recorded 16 MiB while the download runs. The server must stop
// with what it can read, close the connection, and log that the download ended early.
TEST_F(FileTransferTest, ADataFileThatShrinksDuringTheDownloadClosesTheConnection)
{
    auto ann = Member("ann");
    const size_t size = 16 * 1024 * 1024;
    const std::string bytes = PatternBytes(size);
    PutFile("shrinks.bin", bytes, static_cast<int64_t>(size));
    const int transferid = Register(*ann, RegRecv("/room/", "shrinks.bin"));
    auto transfer = Transfer("127.0.0.1", 16 * 1024);
    Start(*transfer, "recvfile", transferid);
    transfer->Send("filedeliver");

    std::string received = transfer->ReadBytes(512 * 1024);
    ASSERT_EQ(received.size(), 512u * 1024u);
    // There is a single file in the directory, so the front name is the data file being sent.
    ASSERT_EQ(files.Names().size(), 1u);
    // Truncates to 8388608 bytes after 512 KiB has arrived; the server may already have read
    // further, so the checks below only require a strict prefix.
    ASSERT_EQ(::truncate(files.File(files.Names().front()).c_str(), static_cast<off_t>(size / 2)), 0);

    // What there is arrives, then the end: never the recorded size.
    received += transfer->ReadBytes(size);
    EXPECT_LT(received.size(), size);
    EXPECT_TRUE(received == bytes.substr(0, received.size())) << "received data differs";
    EXPECT_TRUE(ClosedByServer(*transfer));
    EXPECT_THAT(log.Text(), ::testing::HasSubstr("ended early"));
}

// filedeliver belongs to the connection that sent recvfile, not to the transfer id.
TEST_F(FileTransferTest, FileDeliverOnlyAfterRecvFileOnTheSameConnection)
{
    auto ann = Member("ann");
    PutFile("doc.bin", "0123456789", 10);
    const int transferid = Register(*ann, RegRecv("/room/", "doc.bin"));

    auto stranger = Transfer();
    stranger->Send("filedeliver");
    // A connection that never started a download is refused.
    EXPECT_EQ(stranger->ReadLine(), Error(VQ3_ERR_FILETRANSFER_NOT_FOUND));

    auto transfer = Transfer();
    Start(*transfer, "recvfile", transferid);
    // Another connection has started this id, and the stranger is still refused.
    stranger->Send("filedeliver");
    EXPECT_EQ(stranger->ReadLine(), Error(VQ3_ERR_FILETRANSFER_NOT_FOUND));
    transfer->Send("filedeliver");
    // The strangers' attempts did not use up the download: its own connection gets all 10 bytes.
    EXPECT_EQ(transfer->ReadBytes(10), "0123456789");
}

// Checks refused registrations, then refused starts, and that neither kind leaves a file behind.
TEST_F(FileTransferTest, RegistrationsAndStartsAreRefused)
{
    auto ann = Member("ann");
    PutFile("doc.bin", "0123456789", 10);
    struct Case
    {
        const char* line;
        std::string reply;
    };
    // A negative size is answered in Rejected form, while an absent size or name is answered in
    // Error form. A lookup that differs only in letter case does not find doc.bin. A member cannot
    // use fileshare.
    const Case kCases[] = {
        {"regsendfile channel=\"/room/\" filename=\"doc.bin\" filesize=5", Rejected(VQ3_ERR_FILE_EXISTS)},
        {"regsendfile channel=\"/nowhere/\" filename=\"a.bin\" filesize=5", Rejected(VQ3_ERR_CHANNEL_NOT_FOUND)},
        {"regsendfile channel=\"/room/\" filename=\"a.bin\" filesize=-1", Rejected(VQ3_ERR_MISSING_FILESIZE)},
        {"regsendfile channel=\"/room/\" filename=\"a.bin\"", Error(VQ3_ERR_MISSING_FILESIZE)},
        {"regsendfile channel=\"/room/\" filesize=5", Error(VQ3_ERR_MISSING_FILENAME)},
        {"regrecvfile channel=\"/room/\" filename=\"none.bin\"", Rejected(VQ3_ERR_FILE_NOT_FOUND)},
        {"regrecvfile channel=\"/room/\" filename=\"DOC.bin\"", Rejected(VQ3_ERR_FILE_NOT_FOUND)},
        {"fileshare diskquota=5", Error(VQ3_ERR_NOT_ADMIN)},
    };
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.line);
        ann->tcp.Send(c.line);
        EXPECT_EQ(RegistrationReply(ann->tcp), c.reply);
    }
    // The exact name only: other letter case is another file.
    EXPECT_EQ(Register(*ann, RegSend("/room/", "DOC.bin", 5)), 1);
    EXPECT_EQ(Register(*ann, RegRecv("/room/", "doc.bin")), 2);

    // 77 was never issued. sendfile without an id is a missing parameter. Ids 1 and 2 exist but
    // belong to the other direction, so they are not found.
    const Case kStarts[] = {
        {"sendfile transferid=77", Error(VQ3_ERR_FILETRANSFER_NOT_FOUND)},
        {"recvfile transferid=77", Error(VQ3_ERR_FILETRANSFER_NOT_FOUND)},
        {"sendfile", Error(VQ3_ERR_MISSING_TRANSFERID)},
        {"recvfile transferid=1", Error(VQ3_ERR_FILETRANSFER_NOT_FOUND)}, // an upload's id
        {"sendfile transferid=2", Error(VQ3_ERR_FILETRANSFER_NOT_FOUND)}, // a download's id
    };
    for (const Case& c : kStarts)
    {
        SCOPED_TRACE(c.line);
        auto transfer = Transfer();
        transfer->Send(c.line);
        EXPECT_EQ(transfer->ReadLine(), c.reply);
    }
    // Neither start touched a file.
    EXPECT_EQ(files.Names(), std::vector<std::string>{"data_1.dat"});
    EXPECT_EQ(ReadWholeFile(files.File("data_1.dat")), "0123456789");
}

// A member is bound by the channel quota, and an administrator only by the server limit.
TEST_F(FileTransferTest, QuotasBindUsersAndTheServerLimitBindsAdministrators)
{
    auto ann = Member("ann");
    auto admin = Admin();
    // With a channel quota of 0 the member's 10 bytes are refused, while the administrator's are
    // accepted as id 1.
    Channel()->SetDiskQuota(0);
    ann->tcp.Send(RegSend("/room/", "a.bin", 10));
    EXPECT_EQ(RegistrationReply(ann->tcp), Rejected(VQ3_ERR_MAX_DISKUSAGE_EXCEEDED));
    admin->tcp.Send(RegSend("/room/", "a.bin", 10));
    EXPECT_EQ(RegistrationReply(admin->tcp), Accepted(1));

    Channel()->SetDiskQuota(100);
    PutFile("old.bin", std::string(60, 'x'), 60);
    // 60 stored and the administrator's 10 registered leave 30.
    struct Case
    {
        TestClient* client;
        long long size;
        std::string reply;
    };
    // Registered sizes count against the quota before any byte arrives, and the same name b.bin
    // may be registered several times. 31 exceeds the 30 left; 30 fits and brings the channel to
    // 100. For the administrator, SERVER_LIMIT - 100 fits exactly beside those 100 and one byte
    // more does not. The largest long long is refused too, although adding it to the 100 would go
    // past the type's range.
    const Case kCases[] = {
        {ann.get(), 31, Rejected(VQ3_ERR_MAX_DISKUSAGE_EXCEEDED)},
        {ann.get(), 30, Accepted(2)},
        {admin.get(), SERVER_LIMIT - 99, Rejected(VQ3_ERR_MAX_DISKUSAGE_EXCEEDED)},
        {admin.get(), 9223372036854775807LL, Rejected(VQ3_ERR_MAX_DISKUSAGE_EXCEEDED)},
        {admin.get(), SERVER_LIMIT - 100, Accepted(3)},
    };
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.size);
        c.client->tcp.Send(RegSend("/room/", "b.bin", c.size));
        EXPECT_EQ(RegistrationReply(c.client->tcp), c.reply);
    }
}

// A member's fileshare is refused and leaves the default quota as it was; an administrator's sets
// it and gets the share settings back.
TEST_F(FileTransferTest, FileShareIsForAdministrators)
{
    auto ann = LoggedIn("ann");
    auto admin = Admin();
    ann->tcp.Send("fileshare diskquota=5");
    EXPECT_EQ(NextLine(ann->tcp, "error"), Error(VQ3_ERR_NOT_ADMIN));
    EXPECT_EQ(server.node.GetDefaultDiskQuota(), SERVER_LIMIT);
    admin->tcp.Send("fileshare diskquota=5");
    // The reply shows the files root, the new default quota and the server's maximum disk usage.
    EXPECT_EQ(NextLine(admin->tcp, "fileshareinfo"),
              "fileshareinfo filesroot=\"" + files.Path() + "\" diskquota=5 maxdiskusage=" +
                  std::to_string(SERVER_LIMIT));
    EXPECT_EQ(server.node.GetDefaultDiskQuota(), 5);
}

// 1000 bytes are registered and 1001 arrive, either in one send or as 600 then 401. The server
// closes the connection, removes the temporary file, stores and announces nothing, and drops the
// registration.
TEST_F(FileTransferTest, MoreBytesThanRegisteredCloseWithoutStoring)
{
    struct Case
    {
        const char* name;
        size_t first;  // bytes sent at once
        size_t second; // sent after the server has taken the first
    };
    const Case kCases[] = {
        {"one byte too many at once", 1001, 0},
        {"the overflow in a later read", 600, 401},
    };
    auto ann = Member("ann");
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.name);
        const int transferid = Register(*ann, RegSend("/room/", "f.bin", 1000));
        auto transfer = Transfer();
        Start(*transfer, "sendfile", transferid);
        const std::string bytes = PatternBytes(c.first + c.second);
        transfer->SendRaw(bytes.substr(0, c.first));
        if (c.second > 0)
        {
            // Waiting until the tmp file holds exactly the first 600 bytes makes the extra 401
            // arrive in a later read, so the count has to carry across reads.
            EXPECT_TRUE(server.PumpUntil([&] { return ReadWholeFile(files.File("tmp_" + Id(transferid) + ".dat")).size() == c.first; }));
            transfer->SendRaw(bytes.substr(c.first));
        }
        EXPECT_TRUE(ClosedByServer(*transfer));
        // Expects the files directory to end up empty, with no tmp_ or data_ file left.
        EXPECT_TRUE(FilesBecome({}));
        EXPECT_FALSE(Channel()->FileExists("f.bin"));
        EXPECT_FALSE(HasCommand(LinesUntilPong(ann->tcp), "addfile"));
        // The registration went with the connection.
        EXPECT_EQ(Start(*Transfer(), "sendfile", transferid), Error(VQ3_ERR_FILETRANSFER_NOT_FOUND));
    }
}

// The client closes after half of the 1 MiB upload; no file, announcement or usable registration
// may remain.
TEST_F(FileTransferTest, CutUploadLeavesNoFile)
{
    auto ann = Member("ann");
    const std::string bytes = PatternBytes(1024 * 1024);
    const int transferid = Register(*ann, RegSend("/room/", "cut.bin", static_cast<long long>(bytes.size())));
    auto transfer = Transfer();
    Start(*transfer, "sendfile", transferid);
    transfer->SendRaw(bytes.substr(0, bytes.size() / 2));
    // Waits until 524288 bytes are on disk, so the close comes in the middle of the file and not
    // before the first write.
    EXPECT_TRUE(server.PumpUntil([&] { return ReadWholeFile(files.File("tmp_1.dat")).size() == bytes.size() / 2; }));
    transfer->Close();

    EXPECT_TRUE(FilesBecome({}));
    EXPECT_FALSE(HasCommand(LinesUntilPong(ann->tcp), "addfile"));
    EXPECT_EQ(Start(*Transfer(), "sendfile", transferid), Error(VQ3_ERR_FILETRANSFER_NOT_FOUND));
}

// The upload's file stops taking bytes part way (a file size limit, which
// any user can set; the signal ignored): the connection closes, nothing is
// stored or announced, and the log names the transfer.
TEST_F(FileTransferTest, AnUploadWhoseFileFillsUpIsDroppedAndLogged)
{
    // ROOM is 65536 bytes and the upload is 8 times that, so writes start failing well before the
    // end.
    const size_t ROOM = 0x10000;
    auto ann = Member("ann");
    const std::string bytes = PatternBytes(8 * ROOM);
    const int transferid = Register(*ann, RegSend("/room/", "full.bin", static_cast<long long>(bytes.size())));
    auto transfer = Transfer();
    Start(*transfer, "sendfile", transferid);

    LogCapture log;
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // With SIGXFSZ ignored, a write past RLIMIT_FSIZE fails with an error instead of the signal
    // ending the process.
    void (*oldSignal)(int) = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old;
    limit.rlim_cur = ROOM;
    // The limit is set after the start, so creating the tmp file is not affected. It applies to
    // the whole process, including the server run by this test.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    transfer->SendRaw(bytes);
    // The close must be observed while the limit holds. The limit and the signal handler are
    // restored before any assertion could return early and leave them in place for later tests.
    const bool closed = ClosedByServer(*transfer);
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldSignal);

    EXPECT_TRUE(closed);
    EXPECT_TRUE(FilesBecome({}));
    EXPECT_FALSE(Channel()->FileExists("full.bin"));
    EXPECT_FALSE(HasCommand(LinesUntilPong(ann->tcp), "addfile"));
    // The log line names the transfer id whose write failed.
    EXPECT_THAT(log.Text(), ::testing::HasSubstr("Failed to write uploaded data of transfer " + Id(transferid)));
}

// For both directions: an id works only from the address that registered it, and only on the first
// connection that starts it.
TEST_F(FileTransferTest, ATransferIdServesOnlyItsAddressAndOneConnection)
{
    struct Case
    {
        const char* command;
        bool upload;
    };
    const Case kCases[] = {{"sendfile", true}, {"recvfile", false}};
    auto ann = Member("ann");
    PutFile("doc.bin", "0123456789", 10);
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.command);
        const int transferid = Register(*ann, c.upload ? RegSend("/room/", "up.bin", 10) : RegRecv("/room/", "doc.bin"));

        auto elsewhere = Transfer("127.0.0.2");
        EXPECT_EQ(Start(*elsewhere, c.command, transferid), Error(VQ3_ERR_FILETRANSFER_NOT_FOUND));

        auto first = Transfer();
        // Any answer not beginning with "error " counts as a successful start.
        EXPECT_NE(Start(*first, c.command, transferid).compare(0, 6, "error "), 0);
        auto second = Transfer();
        // While the first connection holds the id, a second connection is refused.
        EXPECT_EQ(Start(*second, c.command, transferid), Error(VQ3_ERR_FILETRANSFER_NOT_FOUND));

        // The first goes on undisturbed.
        if (c.upload)
        {
            first->SendRaw("abcdefghij");
            EXPECT_EQ(first->ReadLine(), "filecompleted");
            EXPECT_TRUE(Channel()->FileExists("up.bin"));
        }
        else
        {
            first->Send("filedeliver");
            EXPECT_EQ(first->ReadBytes(10), "0123456789");
        }
        // After the first connection finishes, the id stays unusable.
        EXPECT_EQ(Start(*second, c.command, transferid), Error(VQ3_ERR_FILETRANSFER_NOT_FOUND));
    }
}

// Two uploads of the same name are both registered while the name is free. The one that completes
// first wins, the second gets FILE_EXISTS on completion, its data is not kept, and its connection
// still answers lines.
TEST_F(FileTransferTest, ANameTakenDuringTheUploadIsRefusedAndCleanedUp)
{
    auto ann = Member("ann");
    auto bob = Member("bob");
    const int first = Register(*ann, RegSend("/room/", "same.txt", 5));
    const int second = Register(*bob, RegSend("/room/", "same.txt", 5));
    auto annsTransfer = Transfer();
    auto bobsTransfer = Transfer();
    Start(*annsTransfer, "sendfile", first);
    Start(*bobsTransfer, "sendfile", second);

    annsTransfer->SendRaw("first");
    EXPECT_EQ(annsTransfer->ReadLine(), "filecompleted");
    bobsTransfer->SendRaw("other");
    // bob's five bytes all arrived, and the refusal comes at completion rather than at start.
    EXPECT_EQ(bobsTransfer->ReadLine(), Error(VQ3_ERR_FILE_EXISTS));

    const std::vector<std::string> stored = files.Names();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(ReadWholeFile(files.File(stored[0])), "first");
    ASSERT_EQ(Channel()->GetFiles().size(), 1u);
    bobsTransfer->Send("ping");
    EXPECT_EQ(bobsTransfer->ReadLine(), "pong");
}

// The channel is removed while an upload to it is open. When the bytes arrive, the server reports
// CHANNEL_NOT_FOUND and keeps no file.
TEST_F(FileTransferTest, AChannelRemovedDuringTheUploadIsReportedAndCleanedUp)
{
    auto ann = Member("ann");
    auto admin = Admin();
    const int transferid = Register(*ann, RegSend("/room/", "a.txt", 5));
    auto transfer = Transfer();
    Start(*transfer, "sendfile", transferid);
    admin->tcp.Send("removechannel channel=\"/room/\"");
    // Channel() returns null once /room/ is gone; waiting for that puts the removal before the
    // bytes are sent.
    ASSERT_TRUE(server.PumpUntil([&] { return !Channel(); }));
    transfer->SendRaw("12345");
    EXPECT_EQ(transfer->ReadLine(), Error(VQ3_ERR_CHANNEL_NOT_FOUND));
    EXPECT_TRUE(files.Names().empty());
}

// Only an operator may delete. A delete removes the data file and the record, sends removefile to
// members and administrators, and triggers a save.
TEST_F(FileTransferTest, DeleteFileIsForOperatorsAndRemovesTheData)
{
    auto ann = Member("ann"); // created the channel: operator
    auto bob = Member("bob");
    auto admin = Admin();
    ASSERT_EQ(Upload(*ann, "doc.txt", "content"), "filecompleted");
    ChannelFile record;
    ASSERT_TRUE(Channel()->GetFile("doc.txt", record));
    ASSERT_EQ(files.Names(), std::vector<std::string>{record.internalname});
    // Takes the administrator's addfile from the upload off the queue before the delete.
    NextLine(admin->tcp, "addfile");

    bob->tcp.Send("deletefile channel=\"/room/\" filename=\"doc.txt\"");
    EXPECT_EQ(NextLine(bob->tcp, "error"), Error(VQ3_ERR_NOT_OPERATOR));
    EXPECT_TRUE(Channel()->FileExists("doc.txt"));

    // Clears the recorded events so the save checked below can only come from the delete.
    server.listener.events.clear();
    ann->tcp.Send("deletefile channel=\"/room/\" filename=\"doc.txt\"");
    const std::string removefile =
        "removefile filename=\"doc.txt\" channel=\"/room/\" channelid=" + std::to_string(Channel()->GetChannelID());
    const std::vector<std::string> annsLines = LinesUntilPong(ann->tcp);
    EXPECT_THAT(annsLines, ::testing::Contains(removefile));
    EXPECT_FALSE(HasCommand(annsLines, "error")); // success answers nothing
    EXPECT_EQ(NextLine(bob->tcp, "removefile"), removefile);
    EXPECT_EQ(NextLine(admin->tcp, "removefile"), removefile);
    EXPECT_TRUE(files.Names().empty());
    EXPECT_FALSE(Channel()->FileExists("doc.txt"));
    EXPECT_TRUE(server.listener.Has("save")); // even with autosave off

    // After the delete, a download of the name is refused at registration.
    ann->tcp.Send(RegRecv("/room/", "doc.txt"));
    EXPECT_EQ(RegistrationReply(ann->tcp), Rejected(VQ3_ERR_FILE_NOT_FOUND));
}

// A download registered before a delete keeps pointing at the deleted file. A new upload under the
// same name does not revive it: the start gets FILE_NOT_FOUND rather than the new content.
TEST_F(FileTransferTest, ADownloadRegisteredBeforeADeleteServesNothing)
{
    auto ann = Member("ann");
    ASSERT_EQ(Upload(*ann, "doc.txt", "old"), "filecompleted");
    const int transferid = Register(*ann, RegRecv("/room/", "doc.txt"));
    ann->tcp.Send("deletefile channel=\"/room/\" filename=\"doc.txt\"");
    NextLine(ann->tcp, "removefile");
    ASSERT_EQ(Upload(*ann, "doc.txt", "new"), "filecompleted");

    EXPECT_EQ(Start(*Transfer(), "recvfile", transferid), Error(VQ3_ERR_FILE_NOT_FOUND));
}

// Both directions on an open and a password channel for a member, a non-member and an
// administrator. Only the non-member of /secret/ is refused, and that refusal leaves no
// registration and no file.
TEST_F(FileTransferTest, AProtectedChannelsFilesAreForItsMembersAndAdministrators)
{
    MakeChannel("/open/");
    MakeChannel("/secret/", "pw");
    PutFile("doc.bin", "open data", 9, "/open/");
    PutFile("doc.bin", "secret!!!", 9, "/secret/");
    auto carl = Member("carl", "/open/");
    auto ann = Member("ann", "/secret/", "pw");
    auto bob = Member("bob"); // in neither, and without the password
    auto admin = Admin();

    const int REFUSED = VQ3_ERR_INCORRECT_CHANNEL_PASSWORD;
    struct Case
    {
        const char* channel;
        const char* role;
        TestClient* client;
        bool upload;
        int refusal; // 0: accepted
    };
    // Each row tries one role on one channel in one direction; refusal holds the expected error
    // code, or 0 when accepted.
    const Case kCases[] = {
        {"/open/", "member", carl.get(), true, 0},       {"/open/", "member", carl.get(), false, 0},
        {"/open/", "non-member", bob.get(), true, 0},    {"/open/", "non-member", bob.get(), false, 0},
        {"/open/", "admin", admin.get(), true, 0},       {"/open/", "admin", admin.get(), false, 0},
        {"/secret/", "member", ann.get(), true, 0},      {"/secret/", "member", ann.get(), false, 0},
        {"/secret/", "non-member", bob.get(), true, REFUSED}, {"/secret/", "non-member", bob.get(), false, REFUSED},
        {"/secret/", "admin", admin.get(), true, 0},     {"/secret/", "admin", admin.get(), false, 0},
    };
    int n = 0;
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(std::string(c.channel) + " " + c.role + (c.upload ? " upload" : " download"));
        // Every upload gets a new name so no case fails with FILE_EXISTS; downloads all use the
        // doc.bin of the case's channel.
        const std::string filename = "up" + std::to_string(++n) + ".bin";
        const std::vector<std::string> before = files.Names();
        c.client->tcp.Send(c.upload ? RegSend(c.channel, filename, 4) : RegRecv(c.channel, "doc.bin"));
        const std::string reply = RegistrationReply(c.client->tcp);
        if (c.refusal != 0)
        {
            EXPECT_EQ(reply, Rejected(c.refusal));
            EXPECT_EQ(Registrations(), 0u);
            EXPECT_EQ(files.Names(), before);
            continue;
        }
        // 12 is the length of "fileaccepted"; the whole reply is printed on failure.
        ASSERT_EQ(reply.compare(0, 12, "fileaccepted"), 0) << reply;
        const int transferid = static_cast<int>(LineValue(reply, "transferid"));
        auto transfer = Transfer();
        if (c.upload)
        {
            EXPECT_EQ(Start(*transfer, "sendfile", transferid),
                      "filedeliver filesize=4 filename=\"" + filename + "\"");
            transfer->SendRaw("data");
            EXPECT_EQ(transfer->ReadLine(), "filecompleted");
            EXPECT_TRUE(Channel(c.channel)->FileExists(filename));
        }
        else
        {
            EXPECT_EQ(Start(*transfer, "recvfile", transferid),
                      "fileready transferid=" + std::to_string(transferid) + " filesize=9");
            transfer->Send("filedeliver");
            // Each channel serves its own doc.bin, although both have the same name.
            EXPECT_EQ(transfer->ReadBytes(9), std::string(c.channel) == "/open/" ? "open data" : "secret!!!");
        }
        // Waits for the finished transfer to release its registration, so the next refused case
        // can expect a count of zero.
        EXPECT_TRUE(server.PumpUntil([&] { return Registrations() == 0; }));
    }
}

// Access is checked again at start, not only at registration. A member who left a password
// channel, or a user of a channel that got a password, is refused with INCORRECT_CHANNEL_PASSWORD
// and the registration is dropped.
TEST_F(FileTransferTest, LosingAccessBetweenRegistrationAndStartRefusesTheStart)
{
    MakeChannel("/open/");
    MakeChannel("/secret/", "pw");
    PutFile("doc.bin", "0123456789", 10, "/open/");
    PutFile("doc.bin", "0123456789", 10, "/secret/");
    auto admin = Admin();
    struct Case
    {
        const char* name;
        bool upload;
        bool leaves; // else the channel gets a password
    };
    const Case kCases[] = {
        {"member leaves, upload", true, true},
        {"member leaves, download", false, true},
        {"channel locked, upload", true, false},
        {"channel locked, download", false, false},
    };
    int n = 0;
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.name);
        const std::string nickname = "user" + std::to_string(++n);
        const std::string path = c.leaves ? "/secret/" : "/open/";
        // Leaving cases use a member of /secret/; locking cases use a user who is only logged in
        // and tries /open/.
        auto user = c.leaves ? Member(nickname, path, "pw") : LoggedIn(nickname);
        const int transferid = Register(*user, c.upload ? RegSend(path, "new.bin", 10) : RegRecv(path, "doc.bin"));
        ASSERT_GT(transferid, 0);

        if (c.leaves)
        {
            user->tcp.Send("leave");
            LinesUntilPong(user->tcp);
            ASSERT_FALSE(Channel(path)->UserExists(user->userid));
        }
        else
        {
            // The update sets password pw on /open/ and passes the server limit as its disk quota.
            admin->tcp.Send("updatechannel channel=\"/open/\" password=\"pw\" topic=\"\" static=1 diskquota=" +
                            std::to_string(SERVER_LIMIT));
            EXPECT_FALSE(HasCommand(LinesUntilPong(admin->tcp), "error"));
            ASSERT_TRUE(Channel(path)->IsPasswordProtected());
        }

        const std::vector<std::string> before = files.Names();
        auto transfer = Transfer();
        EXPECT_EQ(Start(*transfer, c.upload ? "sendfile" : "recvfile", transferid),
                  Error(VQ3_ERR_INCORRECT_CHANNEL_PASSWORD));
        // Released: no second try, no file.
        EXPECT_EQ(Registrations(), 0u);
        EXPECT_EQ(Start(*Transfer(), c.upload ? "sendfile" : "recvfile", transferid),
                  Error(VQ3_ERR_FILETRANSFER_NOT_FOUND));
        EXPECT_EQ(files.Names(), before);
        // Clears the password again so the next locking case starts from an open channel; for the
        // leaving cases this changes nothing.
        Channel("/open/")->SetPassword("");
    }
}

// Same fixture with FileSharing() answering false; the test below expects FILESHARING_DISABLED for
// every registration and start.
class NoFileSharingTest : public FileTransferTest
{
protected:
    bool FileSharing() const override { return false; }
};

TEST_F(NoFileSharingTest, EveryRegistrationAndStartIsRefused)
{
    auto ann = Member("ann");
    ann->tcp.Send(RegSend("/room/", "a.bin", 1));
    EXPECT_EQ(RegistrationReply(ann->tcp), Rejected(VQ3_ERR_FILESHARING_DISABLED));
    ann->tcp.Send(RegRecv("/room/", "a.bin"));
    EXPECT_EQ(RegistrationReply(ann->tcp), Rejected(VQ3_ERR_FILESHARING_DISABLED));
    // Id 1 was never registered, yet the answer is FILESHARING_DISABLED rather than NOT_FOUND, so
    // the sharing check comes first.
    EXPECT_EQ(Start(*Transfer(), "sendfile", 1), Error(VQ3_ERR_FILESHARING_DISABLED));
    EXPECT_EQ(Start(*Transfer(), "recvfile", 1), Error(VQ3_ERR_FILESHARING_DISABLED));
}

} // namespace

// A transfer that stops moving gives back what it holds after the user
// timeout: its connection, its registration and the disk room it reserved.
// One that keeps moving at the minimum rate or faster is left to finish.
TEST_F(FileTransferTest, AStalledTransferIsClosedAndItsReservationReleased)
{
    // SLOW = 2048 * 8 = 16384 bytes and LIMIT = 17384, so after the slow upload 1000 bytes of room
    // remain.
    const int64_t CHUNK = 2048, CHUNKS = 8, SLOW = CHUNK * CHUNKS;
    const int64_t LIMIT = SLOW + 1000;
    QuickTimeout(LIMIT);
    auto ann = Member("ann");
    auto bob = Member("bob");
    // Connections the test keeps must not idle out meanwhile.
    auto keepAlive = [&](std::chrono::milliseconds duration) {
        const Clock::time_point end = Clock::now() + duration;
        while (Clock::now() < end)
        {
            for (TestClient* client : {ann.get(), bob.get()})
            {
                if (client)
                    client->tcp.Send("ping");
            }
            server.PumpFor(std::chrono::milliseconds(100));
        }
    };

    // A slow upload, above the minimum rate (several times it), lasts well
    // past the timeout and completes.
    static_assert(CHUNK * 1000 / 300 > 4 * velmoran::server::FileStore::MIN_BYTES_PER_SECOND, "slow, not too slow");
    const int trickleid = Register(*ann, RegSend("/room/", "slow.bin", SLOW));
    auto trickle = Transfer();
    ASSERT_EQ(LineValue(Start(*trickle, "sendfile", trickleid), "filesize"), SLOW);
    // Eight pauses of 300 ms make the upload last about 2.4 s.
    for (int i = 0; i < CHUNKS; ++i)
    {
        keepAlive(std::chrono::milliseconds(300));
        ASSERT_TRUE(trickle->SendRaw(std::string(static_cast<size_t>(CHUNK), 'x')));
    }
    EXPECT_EQ(trickle->ReadLine(), "filecompleted");
    // Its idle time counts from its last byte, not from its start: it is
    // not dropped the moment it ends.
    keepAlive(std::chrono::milliseconds(500));
    trickle->Send("ping");
    EXPECT_EQ(trickle->ReadLine(), "pong");
    trickle.reset();

    // An upload of the whole room left, started, a few bytes sent, then nothing.
    const int stalledid = Register(*ann, RegSend("/room/", "big.bin", LIMIT - SLOW));
    auto stalled = Transfer();
    const int stalledUser = stalled->userid;
    ASSERT_EQ(LineValue(Start(*stalled, "sendfile", stalledid), "filesize"), LIMIT - SLOW);
    ASSERT_TRUE(stalled->SendRaw(std::string(100, 'y')));
    bob->tcp.Send(RegSend("/room/", "b.bin", 1));
    // bob's single byte does not fit beside the 1000 reserved.
    EXPECT_EQ(RegistrationReply(bob->tcp), Rejected(VQ3_ERR_MAX_DISKUSAGE_EXCEEDED));
    // Its owner's command connection goes, as when it times out.
    ann.reset();

    // Polls for at most 10 s until the server closes the stalled connection.
    const Clock::time_point end = Clock::now() + std::chrono::seconds(10);
    bool closed = false;
    while (!closed && Clock::now() < end)
    {
        keepAlive(std::chrono::milliseconds(100));
        closed = stalled->WaitClosed(std::chrono::milliseconds(0));
    }
    EXPECT_TRUE(closed);
    EXPECT_TRUE(server.PumpUntil([&] { return server.listener.Has("disconnected " + Id(stalledUser)); }));
    // The 100 early bytes do not help: the message reports the idle span, the upload and the 1000
    // bytes of reservation released.
    EXPECT_THAT(log.Text(), ::testing::HasSubstr("Transfer connection #" + Id(stalledUser) +
                                                 " moved no byte of the upload of \"big.bin\" to channel /room/ "
                                                 "for 1 sec: closed, its registration and its reservation of " +
                                                 std::to_string(LIMIT - SLOW) + " bytes released."));
    // Names("tmp_") lists only the temporary files, and none is left.
    EXPECT_EQ(files.Names("tmp_"), std::vector<std::string>());
    EXPECT_EQ(Registrations(), 0u);

    // The room is free again.
    const int bobsid = Register(*bob, RegSend("/room/", "b.bin", LIMIT - SLOW));
    auto transfer = Transfer();
    ASSERT_EQ(LineValue(Start(*transfer, "sendfile", bobsid), "filesize"), LIMIT - SLOW);
    ASSERT_TRUE(transfer->SendRaw(std::string(static_cast<size_t>(LIMIT - SLOW), 'z')));
    EXPECT_EQ(transfer->ReadLine(), "filecompleted");
    // 16384 + 1000 = 17384 = LIMIT; the stalled upload's 100 bytes count for nothing.
    EXPECT_EQ(server.node.GetDiskUsage(), LIMIT);
}

// An upload kept alive by a byte now and then, never idle for the user
// timeout, moves far less than the minimum rate: it is closed, logged, and
// the room it reserved goes to another user's upload.
TEST_F(FileTransferTest, ATricklingUploadIsClosedAndItsReservationReleased)
{
    // ann reserves the whole 1000000-byte room, so bob's 10 bytes do not fit at first.
    const int64_t LIMIT = 1000000;
    QuickTimeout(LIMIT);
    auto ann = Member("ann");
    auto bob = Member("bob");

    const int trickleid = Register(*ann, RegSend("/room/", "big.bin", LIMIT));
    auto trickle = Transfer();
    const int trickleUser = trickle->userid;
    ASSERT_EQ(LineValue(Start(*trickle, "sendfile", trickleid), "filesize"), LIMIT);
    bob->tcp.Send(RegSend("/room/", "b.bin", 10));
    EXPECT_EQ(RegistrationReply(bob->tcp), Rejected(VQ3_ERR_MAX_DISKUSAGE_EXCEEDED));

    const Clock::time_point end = Clock::now() + std::chrono::seconds(10);
    bool closed = false;
    while (!closed && Clock::now() < end)
    {
        // One byte every 300 ms, about 3 bytes a second, is never idle long enough to time out but
        // is far below the minimum rate.
        trickle->SendRaw("x");
        for (TestClient* client : {ann.get(), bob.get()})
            client->tcp.Send("ping");
        server.PumpFor(std::chrono::milliseconds(300));
        closed = trickle->WaitClosed(std::chrono::milliseconds(0));
    }
    EXPECT_TRUE(closed);
    EXPECT_TRUE(server.PumpUntil([&] { return server.listener.Has("disconnected " + Id(trickleUser)); }));
    const std::string logged = log.Text();
    EXPECT_THAT(logged, ::testing::HasSubstr("Transfer connection #" + Id(trickleUser) + " moved only "));
    // The message gives the minimum rate and the 1000000 bytes released.
    EXPECT_THAT(logged, ::testing::HasSubstr(" (less than 1024 bytes a second) of the upload of \"big.bin\" to "
                                             "channel /room/: closed, its registration and its reservation of "
                                             "1000000 bytes released."));
    EXPECT_EQ(files.Names("tmp_"), std::vector<std::string>());
    EXPECT_EQ(Registrations(), 0u);

    // The released room now takes bob's 10 bytes.
    const int bobsid = Register(*bob, RegSend("/room/", "b.bin", 10));
    auto transfer = Transfer();
    ASSERT_EQ(LineValue(Start(*transfer, "sendfile", bobsid), "filesize"), 10);
    ASSERT_TRUE(transfer->SendRaw(std::string(10, 'z')));
    EXPECT_EQ(transfer->ReadLine(), "filecompleted");
}

// A slow upload of the whole room, well above the minimum rate, holds only
// what it moves at its rate for a while: another user's small upload goes
// through beside it. An upload that then outruns the room left is closed.
TEST_F(FileTransferTest, ASlowUploadHoldsOnlyTheRoomItsRateNeeds)
{
    // 1100 bytes a second in 100 ms ticks is 110 bytes a tick.
    const int64_t LIMIT = 1000000, RATE = 1100, TICK_MS = 100;
    QuickTimeout(LIMIT);
    auto ann = Member("ann");
    auto bob = Member("bob");

    const int slowid = Register(*ann, RegSend("/room/", "big.bin", LIMIT));
    auto slow = Transfer();
    const int slowUser = slow->userid;
    ASSERT_EQ(LineValue(Start(*slow, "sendfile", slowid), "filesize"), LIMIT);
    bob->tcp.Send(RegSend("/room/", "b.bin", 10));
    EXPECT_EQ(RegistrationReply(bob->tcp), Rejected(VQ3_ERR_MAX_DISKUSAGE_EXCEEDED));

    // Paced at RATE; bob tries again every half second, for 10 s at most.
    int64_t sent = 0;
    int bobsid = 0;
    const Clock::time_point start = Clock::now();
    for (int tick = 0; bobsid == 0 && Clock::now() - start < std::chrono::seconds(10); ++tick)
    {
        ASSERT_TRUE(slow->SendRaw(std::string(static_cast<size_t>(RATE * TICK_MS / 1000), 'x')));
        sent += RATE * TICK_MS / 1000;
        for (TestClient* client : {ann.get(), bob.get()})
            client->tcp.Send("ping");
        server.PumpFor(std::chrono::milliseconds(TICK_MS));
        // bob retries on ticks 4, 9, 14 and so on, every 500 ms.
        if (tick % 5 != 4)
            continue;
        bob->tcp.Send(RegSend("/room/", "b.bin", 10));
        const std::string reply = RegistrationReply(bob->tcp);
        if (reply.compare(0, 12, "fileaccepted") == 0)
            bobsid = static_cast<int>(LineValue(reply, "transferid"));
        else
            ASSERT_EQ(reply, Rejected(VQ3_ERR_MAX_DISKUSAGE_EXCEEDED));
    }
    ASSERT_NE(bobsid, 0) << "the slow upload kept the whole room";
    // What the slow upload holds has fallen below half of the 1000000 it registered.
    EXPECT_LT(ServerNodeInspector::ReservedUploadBytes(server.node), LIMIT / 2);
    auto small = Transfer();
    ASSERT_EQ(LineValue(Start(*small, "sendfile", bobsid), "filesize"), 10);
    ASSERT_TRUE(small->SendRaw(std::string(10, 'z')));
    EXPECT_EQ(small->ReadLine(), "filecompleted");
    small.reset();

    // The rest of the room is taken; the slow upload then sends far more
    // than its rate would: it no longer fits, and goes.
    const int64_t rest = LIMIT - 10 - ServerNodeInspector::ReservedUploadBytes(server.node);
    ASSERT_GT(rest, 0);
    const int fillid = Register(*bob, RegSend("/room/", "fill.bin", rest));
    auto fill = Transfer();
    ASSERT_EQ(LineValue(Start(*fill, "sendfile", fillid), "filesize"), rest);
    ASSERT_TRUE(fill->SendRaw(std::string(static_cast<size_t>(rest), 'f')));
    EXPECT_EQ(fill->ReadLine(), "filecompleted");
    // Sends at once twice what RATE would move in RESERVE_AHEAD_SECONDS, more than the slow upload
    // holds when no room is left to grow into.
    ASSERT_TRUE(slow->SendRaw(std::string(static_cast<size_t>(RATE * 2 * velmoran::server::FileStore::RESERVE_AHEAD_SECONDS), 'x')));
    const Clock::time_point end = Clock::now() + std::chrono::seconds(10);
    bool closed = false;
    while (!closed && Clock::now() < end)
    {
        for (TestClient* client : {ann.get(), bob.get()})
            client->tcp.Send("ping");
        server.PumpFor(std::chrono::milliseconds(TICK_MS));
        closed = slow->WaitClosed(std::chrono::milliseconds(0));
    }
    EXPECT_TRUE(closed);
    EXPECT_TRUE(server.PumpUntil([&] { return server.listener.Has("disconnected " + Id(slowUser)); }));
    EXPECT_THAT(log.Text(), ::testing::HasSubstr(" bytes (no room left for the rest) of the upload of \"big.bin\""));
    EXPECT_EQ(files.Names("tmp_"), std::vector<std::string>());
    // Only bob's two uploads are stored, and no reservation remains.
    EXPECT_EQ(server.node.GetDiskUsage(), 10 + rest);
    EXPECT_EQ(ServerNodeInspector::ReservedUploadBytes(server.node), 0);
}

// A download whose reader stops reading is closed after the user timeout as
// well: the connection and the registration go.
TEST_F(FileTransferTest, ADownloadWhoseReaderStopsIsClosedAfterTheTimeout)
{
    // Sets a 1-second user timeout directly; the log line below speaks of 1 sec.
    ServerNodeProperties properties = server.node.GetProperties();
    properties.usertimeout = 1;
    server.node.UpdateServer(properties);
    auto ann = Member("ann");
    // More than the sockets' buffers and the outgoing queue hold together.
    const std::string bytes = PatternBytes(16 * 1024 * 1024);
    PutFile("big.bin", bytes, static_cast<int64_t>(bytes.size()));
    const int transferid = Register(*ann, RegRecv("/room/", "big.bin"));
    // A 16 KiB buffer lets the reader stop while most of the 16 MiB is still unsent.
    auto transfer = Transfer("127.0.0.1", 16 * 1024);
    Start(*transfer, "recvfile", transferid);
    transfer->Send("filedeliver");
    std::string received = transfer->ReadBytes(1024 * 1024);
    ASSERT_EQ(received.size(), 1024u * 1024u);

    const std::string closed = "Transfer connection #" + Id(transfer->userid) +
                               " moved no byte of the download of \"big.bin\" from channel /room/ for 1 sec: closed, "
                               "its registration released.";
    const Clock::time_point end = Clock::now() + std::chrono::seconds(10);
    // Polls the log for at most 10 s until the close message appears.
    while (log.Text().find(closed) == std::string::npos && Clock::now() < end)
    {
        ann->tcp.Send("ping"); // the command connection stays
        server.PumpFor(std::chrono::milliseconds(100));
    }
    EXPECT_THAT(log.Text(), ::testing::HasSubstr(closed));
    // What was already on its way arrives, and then the connection ends, short of the full size.
    received += transfer->ReadBytes(bytes.size() - received.size());
    EXPECT_LT(received.size(), bytes.size());
    EXPECT_TRUE(received == bytes.substr(0, received.size())) << "received data differs";
    EXPECT_EQ(Registrations(), 0u);
}
