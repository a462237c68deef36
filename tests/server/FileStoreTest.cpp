// The file store's part of the transfers, driven through a real server:
// transfer ids, registrations and what they reserve, and the data files
// of the files root.

#include "server/FileStore.h"
#include "server/FileTransferTestSupport.h"
#include "server/ServerChannel.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace servertest;
using velmoran::server::FileStore;
using velmoran::server::ServerChannel;
using velmoran::server::ServerFileTransfer;
using velmoran::server::ServerNode;

namespace {

// Two ways a registration ends without being used: Ann's ends when she disconnects, and Bob's ends
// when the user timeout passes while he is still connected.
TEST_F(FileTransferTest, UnusedRegistrationsGoWithTheirUserAndAfterTheTimeout)
{
    auto ann = Member("ann");
    auto bob = Member("bob");
    // Register returns the transfer id from the accepted reply. The id is kept so that a transfer
    // connection can try to start it after Ann is gone.
    const int annsid = Register(*ann, RegSend("/room/", "a.bin", 10));
    const int annUser = ann->userid;
    // Resetting the member closes Ann's connection. The pump waits for the listener to log her
    // disconnect, so her registrations have been dropped before the start attempt below.
    ann.reset();
    ASSERT_TRUE(server.PumpUntil([&] { return server.listener.Has("disconnected " + Id(annUser)); }));
    auto transfer = Transfer();
    EXPECT_EQ(Start(*transfer, "sendfile", annsid), Error(VQ3_ERR_FILETRANSFER_NOT_FOUND));
    const int transferUser = transfer->userid;
    transfer.reset(); // gone before the settings change reaches every connection
    ASSERT_TRUE(server.PumpUntil([&] { return server.listener.Has("disconnected " + Id(transferUser)); }));

    // The properties are read whole, changed and written back whole. The usertimeout of 1 applies
    // only to Bob's registration, which is made after the change, and the loop below waits 2500 ms
    // past it.
    ServerNodeProperties properties = server.node.GetProperties();
    properties.usertimeout = 1;
    server.node.UpdateServer(properties);
    const int bobsid = Register(*bob, RegSend("/room/", "b.bin", 10));
    // Bob stays connected; his registration is not used within the timeout.
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(2500);
    // Bob sends a ping every 100 ms, so his connection keeps working throughout. Only his
    // registration sits unused.
    while (Clock::now() < end)
    {
        bob->tcp.Send("ping");
        server.PumpFor(std::chrono::milliseconds(100));
    }
    // After the wait the registration is gone even though its user is still connected.
    EXPECT_EQ(Start(*Transfer(), "sendfile", bobsid), Error(VQ3_ERR_FILETRANSFER_NOT_FOUND));
}

TEST_F(FileTransferTest, IdsComeBackWhenRegistrationsGo)
{
    auto ann = Member("ann");
    // One template transfer; each registration below is a copy of it with its own user id.
    ServerFileTransfer transfer;
    transfer.channel = "/room/";
    transfer.filename = "x.bin";
    transfer.filesize = 1;
    transfer.inbound = true;
    // Ann holds her share; users without connections take every other id.
    int registered = 0;
    // Ann's share is registered directly on the node. The comparison adds 1 to registered for each
    // VQ3_SUCCESS and 0 otherwise.
    for (int i = 0; i < ServerNode::MAX_REGISTRATIONS_PER_USER; ++i)
    {
        ServerFileTransfer copy = transfer;
        copy.userid = ann->userid;
        registered += server.node.AddFileTransfer(*server.node.GetUser(ann->userid), copy) == VQ3_SUCCESS;
    }
    // Idle users from id 20000 upward each take as many registrations as they can. The loop stops
    // at MAX_USER_ID, once registered reaches 0x8000, or at the first user that gets fewer than a
    // full share.
    for (int userid = 20000; userid < ServerNode::MAX_USER_ID && registered < 0x8000; ++userid)
    {
        ServerNodeInspector::AddIdleUser(server.node, userid);
        int own = 0;
        // Each step starts copy again from the template, so every add gets a fresh transfer. own
        // counts this user's successful adds.
        for (ServerFileTransfer copy = transfer; own < ServerNode::MAX_REGISTRATIONS_PER_USER; copy = transfer)
        {
            copy.userid = userid;
            if (server.node.AddFileTransfer(*server.node.GetUser(userid), copy) != VQ3_SUCCESS)
                break;
            ++own;
        }
        registered += own;
        if (own < ServerNode::MAX_REGISTRATIONS_PER_USER)
            break;
    }
    // With every id taken, a registration from Bob, who holds none, is still refused with
    // VQ3_ERR_FILETRANSFER_FAILED.
    EXPECT_EQ(registered, 0x7FFE);
    auto bob = Member("bob");
    bob->tcp.Send(RegSend("/room/", "y.bin", 1));
    EXPECT_EQ(RegistrationReply(bob->tcp), Rejected(VQ3_ERR_FILETRANSFER_FAILED));

    // Her registrations go with her, and their ids with them.
    const int annUser = ann->userid;
    // Ann's disconnect removes her registrations, which frees their ids. Bob's next registration
    // then gets a positive id.
    ann.reset();
    ASSERT_TRUE(server.PumpUntil([&] { return server.listener.Has("disconnected " + Id(annUser)); }));
    EXPECT_GT(Register(*bob, RegSend("/room/", "y.bin", 1)), 0);
}

TEST_F(FileTransferTest, AStoredFileNeverReplacesAnother)
{
    auto ann = Member("ann");
    // Every data name of the next moments is taken already.
    const long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    std::set<std::string> taken;
    // Each file holds "keep", so after the upload any overwrite shows as changed content.
    for (long long millis = now; millis < now + 800; ++millis)
    {
        const std::string name = "data_" + std::to_string(millis) + ".dat";
        ASSERT_TRUE(WriteWholeFile(files.File(name), "keep"));
        taken.insert(name);
    }
    // The upload must still complete despite every one of these names being taken.
    EXPECT_EQ(Upload(*ann, "new.txt", "fresh"), "filecompleted");

    ChannelFile record;
    ASSERT_TRUE(Channel()->GetFile("new.txt", record));
    // The record names a file that none of the pre-made names matches, and that file holds the
    // uploaded bytes.
    EXPECT_EQ(taken.count(record.internalname), 0u);
    EXPECT_EQ(ReadWholeFile(files.File(record.internalname)), "fresh");
    // ADD_FAILURE reports every replaced file instead of stopping at the first one.
    for (const std::string& name : taken)
    {
        if (ReadWholeFile(files.File(name)) != "keep")
            ADD_FAILURE() << name << " was replaced";
    }
}

TEST_F(FileTransferTest, RegisteredUploadsHoldTheirSpaceUntilTheyEnd)
{
    MakeChannel("/other/");
    Channel("/other/")->SetDiskQuota(1000);
    ServerNodeProperties properties = server.node.GetProperties();
    properties.maxdiskusage = 1500;
    server.node.UpdateServer(properties);
    auto ann = Member("ann");
    Channel()->SetDiskQuota(1000);
    auto bob = Member("bob", "/other/");
    auto admin = Admin();

    // One registration holds the channel's whole quota.
    const int first = Register(*ann, RegSend("/room/", "a.bin", 1000));
    ann->tcp.Send(RegSend("/room/", "b.bin", 1000));
    EXPECT_EQ(RegistrationReply(ann->tcp), Rejected(VQ3_ERR_MAX_DISKUSAGE_EXCEEDED));
    bob->tcp.Send(RegSend("/other/", "c.bin", 1000));
    EXPECT_EQ(RegistrationReply(bob->tcp), Rejected(VQ3_ERR_MAX_DISKUSAGE_EXCEEDED)); // the server's limit
    const int second = Register(*bob, RegSend("/other/", "c.bin", 500));
    admin->tcp.Send(RegSend("/other/", "d.bin", 1));
    EXPECT_EQ(RegistrationReply(admin->tcp), Rejected(VQ3_ERR_MAX_DISKUSAGE_EXCEEDED));

    // A dropped upload gives its space back.
    auto cut = Transfer();
    Start(*cut, "sendfile", first);
    cut->SendRaw(std::string(400, 'x'));
    cut->Close();
    ASSERT_TRUE(server.PumpUntil([&] { return Registrations() == 1; }));
    const int third = Register(*ann, RegSend("/room/", "a.bin", 1000));

    // Each upload sends exactly the filesize that its filedeliver line announces. Afterwards the
    // disk holds 500 + 1000 = 1500, so the 400 bytes of the dropped upload are not counted.
    for (int transferid : {second, third})
    {
        auto transfer = Transfer();
        const std::string deliver = Start(*transfer, "sendfile", transferid);
        transfer->SendRaw(std::string(static_cast<size_t>(LineValue(deliver, "filesize")), 'y'));
        EXPECT_EQ(transfer->ReadLine(), "filecompleted");
    }
    EXPECT_EQ(server.node.GetDiskUsage(), 1500);
    admin->tcp.Send(RegSend("/room/", "e.bin", 1));
    EXPECT_EQ(RegistrationReply(admin->tcp), Rejected(VQ3_ERR_MAX_DISKUSAGE_EXCEEDED));
}

TEST_F(FileTransferTest, LinksInTheFilesRootAreNeverFollowed)
{
    TempDir outside;
    const std::string secret = outside.File("secret.txt");
    ASSERT_TRUE(WriteWholeFile(secret, "outside"));
    auto ann = Member("ann");

    // A link at the next upload's temporary name is replaced, not written through.
    ASSERT_EQ(::symlink(secret.c_str(), files.File("tmp_1.dat").c_str()), 0);
    EXPECT_EQ(Upload(*ann, "up.txt", "uploaded"), "filecompleted");
    EXPECT_EQ(ReadWholeFile(secret), "outside");
    ChannelFile record;
    ASSERT_TRUE(Channel()->GetFile("up.txt", record));
    EXPECT_EQ(files.Names(), std::vector<std::string>{record.internalname});
    EXPECT_EQ(ReadWholeFile(files.File(record.internalname)), "uploaded");

    // Data files that are not plain files of the files root are never read.
    struct Case
    {
        const char* name;
        std::function<int(const std::string&)> make;
    };
    const Case kCases[] = {
        {"link to a file outside", [&](const std::string& path) { return ::symlink(secret.c_str(), path.c_str()); }},
        {"link to a directory", [&](const std::string& path) { return ::symlink(outside.Path().c_str(), path.c_str()); }},
        {"FIFO", [](const std::string& path) { return ::mkfifo(path.c_str(), 0600); }},
        {"directory", [](const std::string& path) { return ::mkdir(path.c_str(), 0700); }},
    };
    int n = 0;
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.name);
        // The counter gives every case a channel file of its own.
        const std::string filename = "file" + std::to_string(++n) + ".bin";
        PutFile(filename, "inside", 7);
        ASSERT_TRUE(Channel()->GetFile(filename, record));
        const std::string path = files.File(record.internalname);

        // Swapped after the registration: the start refuses it.
        const int transferid = Register(*ann, RegRecv("/room/", filename));
        ASSERT_EQ(::unlink(path.c_str()), 0);
        ASSERT_EQ(c.make(path), 0);
        auto transfer = Transfer();
        EXPECT_EQ(Start(*transfer, "recvfile", transferid), Error(VQ3_ERR_OPENFILE_FAILED));
        transfer->Send("filedeliver");
        EXPECT_EQ(transfer->ReadLine(), Error(VQ3_ERR_FILETRANSFER_NOT_FOUND));

        // In place before: the registration refuses it.
        ann->tcp.Send(RegRecv("/room/", filename));
        EXPECT_EQ(RegistrationReply(ann->tcp), Rejected(VQ3_ERR_FILE_NOT_FOUND));
    }
    // Nothing outside changed and nothing new appeared there, so no link or directory case wrote
    // through.
    EXPECT_EQ(ReadWholeFile(secret), "outside");
    EXPECT_EQ(outside.Names(), std::vector<std::string>{"secret.txt"});
}

TEST_F(FileTransferTest, OneUserHoldsAtMostItsShareOfRegistrations)
{
    auto ann = Member("ann");
    auto bob = Member("bob");
    // Pipelined as fast as a client can: the share is accepted, the rest refused.
    const int extra = 5;
    // The share plus five registrations of a zero-byte file are sent in one raw write. Each line
    // ends in CRLF, so the server reads them back to back without waiting for replies.
    std::string burst;
    for (int i = 0; i < ServerNode::MAX_REGISTRATIONS_PER_USER + extra; ++i)
        burst += RegSend("/room/", "zero.bin", 0) + "\r\n";
    ASSERT_TRUE(ann->tcp.SendRaw(burst));
    std::vector<int> accepted;
    int refused = 0;
    // One reply is read per request. compare(0, 12, ...) matches the 12-character "fileaccepted"
    // prefix, and any reply that is neither accepted nor refused fails the test.
    for (int i = 0; i < ServerNode::MAX_REGISTRATIONS_PER_USER + extra; ++i)
    {
        const std::string reply = RegistrationReply(ann->tcp);
        if (reply.compare(0, 12, "fileaccepted") == 0)
            accepted.push_back(static_cast<int>(LineValue(reply, "transferid")));
        else if (reply == Rejected(VQ3_ERR_FILETRANSFER_FAILED))
            ++refused;
        else
            ADD_FAILURE() << reply;
    }
    EXPECT_EQ(accepted.size(), static_cast<size_t>(ServerNode::MAX_REGISTRATIONS_PER_USER));
    EXPECT_EQ(refused, extra);

    // Others are not starved.
    EXPECT_GT(Register(*bob, RegSend("/room/", "b.bin", 1)), 0);

    // A used registration makes room for the next.
    ASSERT_FALSE(accepted.empty());
    // A zero-size upload completes as soon as it starts. That frees exactly one slot: next.bin is
    // accepted and more.bin is refused.
    auto transfer = Transfer();
    EXPECT_EQ(Start(*transfer, "sendfile", accepted.front()), "filedeliver filesize=0 filename=\"zero.bin\"");
    EXPECT_EQ(transfer->ReadLine(), "filecompleted");
    EXPECT_GT(Register(*ann, RegSend("/room/", "next.bin", 0)), 0);
    ann->tcp.Send(RegSend("/room/", "more.bin", 0));
    EXPECT_EQ(RegistrationReply(ann->tcp), Rejected(VQ3_ERR_FILETRANSFER_FAILED));
}

// ---------------------------------------------------------------- the store alone

ServerFileTransfer StoreTransfer(FileStore& store, int userid, bool inbound, int64_t size)
{
    ServerFileTransfer transfer;
    // The id comes from the store. The file name is derived from it, so each transfer made here
    // has a distinct name.
    transfer.transferid = store.NewTransferID();
    transfer.userid = userid;
    transfer.inbound = inbound;
    transfer.filesize = size;
    transfer.filename = "f" + std::to_string(transfer.transferid);
    return transfer;
}

// Uploads reserve their size in their channel and in all; a registration
// counts for its user until it goes, and its id and reservation come back.
TEST(FileStoreTest, RegistrationsReserveTheirSizeAndGiveEverythingBack)
{
    const int MAX_ID = 3;
    // With a maximum id of 3, the three registrations below take every id, and a fourth
    // NewTransferID returns 0.
    FileStore store(MAX_ID);
    const auto a = std::make_shared<ServerChannel>(1);
    const auto b = std::make_shared<ServerChannel>(2);
    // User 7 uploads 1000 bytes into channel a and 500 into channel b. User 8 downloads 9999 bytes
    // with no channel.
    const ServerFileTransfer upA = StoreTransfer(store, 7, true, 1000);
    store.Add(upA, "127.0.0.1", a);
    const ServerFileTransfer upB = StoreTransfer(store, 7, true, 500);
    store.Add(upB, "127.0.0.1", b);
    const ServerFileTransfer down = StoreTransfer(store, 8, false, 9999);
    store.Add(down, "127.0.0.2", nullptr);

    // Reservations are kept per channel, and null asks for the total: 1000 + 500 = 1500, with
    // nothing from the 9999-byte download.
    EXPECT_EQ(store.ReservedUploadBytes(a), 1000);
    EXPECT_EQ(store.ReservedUploadBytes(b), 500);
    EXPECT_EQ(store.ReservedUploadBytes(nullptr), 1500) << "a download reserves nothing";
    EXPECT_EQ(store.CountRegistrations(7), 2);
    EXPECT_EQ(store.CountRegistrations(8), 1);
    EXPECT_EQ(store.NewTransferID(), 0) << "every id is in use";

    // Served by another connection, the download is that connection's.
    store.Started(down.transferid, 20, FileStore::Clock::now());
    EXPECT_EQ(store.HeldBy(20), std::vector<int>{down.transferid});
    EXPECT_TRUE(store.HeldBy(8).empty());
    EXPECT_EQ(store.HeldBy(7), (std::vector<int>{upA.transferid, upB.transferid}));

    // Removing upA takes its 1000 bytes out of both channel a and the total, and the store no
    // longer finds it.
    store.Remove(upA.transferid);
    EXPECT_EQ(store.ReservedUploadBytes(a), 0);
    EXPECT_EQ(store.ReservedUploadBytes(nullptr), 500);
    EXPECT_EQ(store.CountRegistrations(7), 1);
    EXPECT_EQ(store.Find(upA.transferid), nullptr);
    EXPECT_NE(store.NewTransferID(), 0) << "its id came back";

    // With every registration removed, nothing is reserved and no one has a registration left.
    store.Remove(upB.transferid);
    store.Remove(down.transferid);
    EXPECT_EQ(store.ReservedUploadBytes(nullptr), 0);
    EXPECT_EQ(store.GetRegistrationCount(), 0u);
    EXPECT_EQ(store.CountRegistrations(7), 0);
}

// Registrations are judged by how they move: unused or without their
// connection they expire, a started one that moves nothing stalls, and one
// moving less than the minimum rate is slow; one fast enough is measured
// again from the check on.
TEST(FileStoreTest, TransfersAreJudgedByHowTheyMove)
{
    typedef FileStore::Clock Clock;
    // Every case reports its bytes at UNUSED (60 s) and is checked one second later. SIZE is large
    // enough that no case finishes within that time.
    const std::chrono::seconds UNUSED(60);
    const int64_t SIZE = 100 * 1000 * 1000;
    struct Case
    {
        const char* name;
        bool started;
        bool connected;
        int64_t moved; // by UNUSED, -1 for no byte
        const char* verdict;
    };
    const Case kCases[] = {
        {"never started", false, true, -1, "expired"},
        {"connection gone", true, false, -1, "expired"},
        {"no byte moved", true, true, -1, "stalled"},
        {"trickling", true, true, FileStore::MIN_BYTES_PER_SECOND * UNUSED.count() / 2, "slow"},
        {"fast enough", true, true, FileStore::MIN_BYTES_PER_SECOND * UNUSED.count(), ""},
    };
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.name);
        FileStore store(100);
        const Clock::time_point start = Clock::now();
        const ServerFileTransfer transfer = StoreTransfer(store, 7, true, SIZE);
        store.Add(transfer, "127.0.0.1", std::make_shared<ServerChannel>(1));
        if (c.started)
            store.Started(transfer.transferid, 9, start);
        if (c.moved >= 0)
            store.Moved(transfer.transferid, c.moved, start + UNUSED);
        std::vector<int> expired, stalled, slow;
        const auto connected = [&](int) { return c.connected; };
        store.FindExpired(start + UNUSED + std::chrono::seconds(1), UNUSED, connected, expired, stalled, slow);
        // Each verdict list must hold exactly one id when it is this case's verdict, and none
        // otherwise.
        std::map<std::string, std::vector<int>> found = {{"expired", expired}, {"stalled", stalled}, {"slow", slow}};
        for (const auto& verdict : found)
            EXPECT_EQ(verdict.second.size(), verdict.first == c.verdict ? 1u : 0u) << verdict.first;

        // Only the fast case passes the first check. The same running total is reported again at
        // start + 120 s, meaning no new bytes since the last check, and the check at start + 122 s
        // then finds it slow. Only expired is cleared because stalled and slow were empty in this
        // case.
        if (*c.verdict == '\0')
        {
            // Measured from the last check now: moving nothing more is slow.
            expired.clear();
            store.Moved(transfer.transferid, c.moved, start + 2 * UNUSED);
            store.FindExpired(start + 2 * UNUSED + std::chrono::seconds(2), UNUSED, connected, expired, stalled, slow);
            EXPECT_EQ(slow, std::vector<int>{transfer.transferid});
        }
    }
}

// Once measured, a slow upload holds what it has written and what its rate
// moves ahead, never more than its size; a fast one holds its size.
TEST(FileStoreTest, AMeasuredUploadHoldsWhatItsRateNeeds)
{
    typedef FileStore::Clock Clock;
    const std::chrono::seconds MEASURE(FileStore::RESERVE_MEASURE_SECONDS);
    const int64_t SIZE = 50 * 1000 * 1000;
    FileStore store(100);
    const auto channel = std::make_shared<ServerChannel>(1);
    const Clock::time_point start = Clock::now();
    const ServerFileTransfer slow = StoreTransfer(store, 7, true, SIZE);
    store.Add(slow, "127.0.0.1", channel);
    store.Started(slow.transferid, 9, start);
    const ServerFileTransfer fast = StoreTransfer(store, 8, true, SIZE);
    store.Add(fast, "127.0.0.1", channel);
    store.Started(fast.transferid, 10, start);
    const ServerFileTransfer down = StoreTransfer(store, 8, false, SIZE);
    store.Add(down, "127.0.0.1", nullptr);
    store.Started(down.transferid, 11, start);

    const Clock::time_point later = start + 2 * MEASURE;
    // The slow upload writes 1100 bytes per second over the 2 * MEASURE seconds up to later.
    const int64_t slowWritten = 1100 * 2 * MEASURE.count();
    store.Moved(slow.transferid, slowWritten, later);
    store.Moved(fast.transferid, SIZE / 2, later);
    store.Moved(down.transferid, SIZE / 2, later);

    // Half a measuring period after the start, no upload has been measured yet, so nothing is
    // returned.
    EXPECT_TRUE(store.ReserveAhead(start + MEASURE / 2, MEASURE).empty()) << "not measured yet";
    // The slow upload wants more than it has written but less than SIZE / 100 = 500,000 bytes. The
    // fast one wants its whole size, and the download wants nothing.
    const std::map<int, int64_t> wanted = store.ReserveAhead(later, MEASURE);
    ASSERT_EQ(wanted.count(slow.transferid), 1u);
    EXPECT_GT(wanted.at(slow.transferid), slowWritten);
    EXPECT_LT(wanted.at(slow.transferid), SIZE / 100);
    EXPECT_EQ(wanted.at(fast.transferid), SIZE);
    EXPECT_EQ(wanted.count(down.transferid), 0u) << "a download reserves nothing";

    // After Reserve, the channel holds the fast upload's SIZE plus the slow upload's amount. The
    // total is the same, since both uploads are in this one channel.
    store.Reserve(slow.transferid, wanted.at(slow.transferid));
    EXPECT_EQ(store.ReservedUploadBytes(channel), SIZE + wanted.at(slow.transferid));
    EXPECT_EQ(store.ReservedUploadBytes(nullptr), SIZE + wanted.at(slow.transferid));
}

// A stored upload takes a new name of its own: the files there and the
// names in use are never replaced, and the temporary file is gone.
TEST(FileStoreTest, AStoredUploadTakesANameOfItsOwn)
{
    const TempDir root;
    const TempDir uploads;
    ASSERT_FALSE(root.Path().empty());
    ASSERT_FALSE(uploads.Path().empty());
    // The names it would try first in the next moment are taken on disk,
    // and the next ones by the caller.
    const long long now = static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      std::chrono::system_clock::now().time_since_epoch())
                                                      .count());
    std::set<std::string> onDisk;
    // 200 names starting at the current millisecond are written to disk with "old" in them.
    for (long long ms = now; ms < now + 200; ++ms)
    {
        const std::string name = "data_" + std::to_string(ms) + ".dat";
        std::ofstream(root.File(name)) << "old";
        onDisk.insert(name);
    }
    const auto isUsed = [&](const std::string& name) {
        // substr(5, size - 9) drops the 5 characters of "data_" and the 4 of ".dat"; for example,
        // "data_123.dat" gives "123". Names below now + 400 count as used, so the caller blocks
        // another 200 names beyond the files on disk.
        const std::string digits = name.substr(5, name.size() - 9);
        return std::stoll(digits) < now + 400;
    };
    const std::string local = uploads.File("upload.tmp");
    std::ofstream(local) << "new bytes";

    std::string stored;
    // The stored name must be neither in use nor among the files on disk, and that file must hold
    // the new bytes.
    ASSERT_EQ(FileStore::StoreUploadedFile(local, root.Path(), isUsed, stored), VQ3_SUCCESS);
    EXPECT_FALSE(isUsed(stored)) << stored;
    EXPECT_EQ(onDisk.count(stored), 0u) << stored;
    std::ifstream in(root.File(stored));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "new bytes");
    // An empty uploads directory shows that the temporary file was moved rather than copied. Each
    // old file must still read "old".
    EXPECT_TRUE(uploads.Names().empty()) << "the temporary file is moved";
    for (const std::string& name : onDisk)
    {
        std::ifstream old(root.File(name));
        std::string text;
        old >> text;
        ASSERT_EQ(text, "old") << name;
    }
}

} // namespace
