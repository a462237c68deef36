// The file store's part of the transfers, driven through a real server:
// transfer ids, registrations and what they reserve, and the data files
// of the files root.

#include "server/FileTransferTestSupport.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace servertest;
using velmoran::server::ServerFileTransfer;
using velmoran::server::ServerNode;

namespace {

TEST_F(FileTransferTest, UnusedRegistrationsGoWithTheirUserAndAfterTheTimeout)
{
    auto ann = Member("ann");
    auto bob = Member("bob");
    const int annsid = Register(*ann, RegSend("/room/", "a.bin", 10));
    const int annUser = ann->userid;
    ann.reset();
    ASSERT_TRUE(server.PumpUntil([&] { return server.listener.Has("disconnected " + Id(annUser)); }));
    auto transfer = Transfer();
    EXPECT_EQ(Start(*transfer, "sendfile", annsid), Error(VQ3_ERR_FILETRANSFER_NOT_FOUND));
    const int transferUser = transfer->userid;
    transfer.reset(); // gone before the settings change reaches every connection
    ASSERT_TRUE(server.PumpUntil([&] { return server.listener.Has("disconnected " + Id(transferUser)); }));

    ServerNodeProperties properties = server.node.GetProperties();
    properties.usertimeout = 1;
    server.node.UpdateServer(properties);
    const int bobsid = Register(*bob, RegSend("/room/", "b.bin", 10));
    // Bob stays connected; his registration is not used within the timeout.
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(2500);
    while (Clock::now() < end)
    {
        bob->tcp.Send("ping");
        server.PumpFor(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(Start(*Transfer(), "sendfile", bobsid), Error(VQ3_ERR_FILETRANSFER_NOT_FOUND));
}

TEST_F(FileTransferTest, IdsComeBackWhenRegistrationsGo)
{
    auto ann = Member("ann");
    ServerFileTransfer transfer;
    transfer.channel = "/room/";
    transfer.filename = "x.bin";
    transfer.filesize = 1;
    transfer.inbound = true;
    // Ann holds her share; users without connections take every other id.
    int registered = 0;
    for (int i = 0; i < ServerNode::MAX_REGISTRATIONS_PER_USER; ++i)
    {
        ServerFileTransfer copy = transfer;
        copy.userid = ann->userid;
        registered += server.node.AddFileTransfer(*server.node.GetUser(ann->userid), copy) == VQ3_SUCCESS;
    }
    for (int userid = 20000; userid < ServerNode::MAX_USER_ID && registered < 0x8000; ++userid)
    {
        ServerNodeInspector::AddIdleUser(server.node, userid);
        int own = 0;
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
    EXPECT_EQ(registered, 0x7FFE);
    auto bob = Member("bob");
    bob->tcp.Send(RegSend("/room/", "y.bin", 1));
    EXPECT_EQ(RegistrationReply(bob->tcp), Rejected(VQ3_ERR_FILETRANSFER_FAILED));

    // Her registrations go with her, and their ids with them.
    const int annUser = ann->userid;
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
    for (long long millis = now; millis < now + 800; ++millis)
    {
        const std::string name = "data_" + std::to_string(millis) + ".dat";
        ASSERT_TRUE(WriteWholeFile(files.File(name), "keep"));
        taken.insert(name);
    }
    EXPECT_EQ(Upload(*ann, "new.txt", "fresh"), "filecompleted");

    ChannelFile record;
    ASSERT_TRUE(Channel()->GetFile("new.txt", record));
    EXPECT_EQ(taken.count(record.internalname), 0u);
    EXPECT_EQ(ReadWholeFile(files.File(record.internalname)), "fresh");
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
    EXPECT_EQ(ReadWholeFile(secret), "outside");
    EXPECT_EQ(outside.Names(), std::vector<std::string>{"secret.txt"});
}

TEST_F(FileTransferTest, OneUserHoldsAtMostItsShareOfRegistrations)
{
    auto ann = Member("ann");
    auto bob = Member("bob");
    // Pipelined as fast as a client can: the share is accepted, the rest refused.
    const int extra = 5;
    std::string burst;
    for (int i = 0; i < ServerNode::MAX_REGISTRATIONS_PER_USER + extra; ++i)
        burst += RegSend("/room/", "zero.bin", 0) + "\r\n";
    ASSERT_TRUE(ann->tcp.SendRaw(burst));
    std::vector<int> accepted;
    int refused = 0;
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
    auto transfer = Transfer();
    EXPECT_EQ(Start(*transfer, "sendfile", accepted.front()), "filedeliver filesize=0 filename=\"zero.bin\"");
    EXPECT_EQ(transfer->ReadLine(), "filecompleted");
    EXPECT_GT(Register(*ann, RegSend("/room/", "next.bin", 0)), 0);
    ann->tcp.Send(RegSend("/room/", "more.bin", 0));
    EXPECT_EQ(RegistrationReply(ann->tcp), Rejected(VQ3_ERR_FILETRANSFER_FAILED));
}

} // namespace
