// The file-transfer role of a connection, driven through a real server on
// 127.0.0.1 (it needs the node's registrations and its connection): the
// raw bytes of an upload or a download around the sizes of its buffers,
// and the role's state as the connection reports it.

#include "server/FileTransferTestSupport.h"
#include "core/StreamHandler.h"
#include "server/TransferConnection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace servertest;
using velmoran::server::ServerUserPtr;
using velmoran::server::TransferConnection;

namespace {

class TransferConnectionTest : public FileTransferTest
{
protected:
    // The transfer role as the connection of `transfer` reports it.
    struct Role
    {
        bool active = false;
        bool inbound = false;
        int transferid = 0;
        bool transferConnection = false;
    };
    Role RoleOf(const TransferClient& transfer)
    {
        Role role;
        const ServerUserPtr user = server.node.GetUser(transfer.userid);
        if (!user)
            return role;
        role.active = user->IsFileTransfer();
        role.inbound = user->IsInbound();
        role.transferid = user->GetTransferID();
        role.transferConnection = user->IsTransferConnection();
        return role;
    }
};

// An upload takes exactly its size, in one write or in pieces, across the
// sizes of its reads and blocks; a byte past it closes the connection and
// stores nothing.
TEST_F(TransferConnectionTest, AnUploadWritesExactlyItsSizeAndNoBytePast)
{
    const size_t BLOCK = TransferConnection::FILE_BUFFER_SIZE;
    const size_t READ = TransferConnection::FILE_RECV_BUFFER_SIZE;
    struct Case
    {
        size_t size;
        size_t piece; // 0: all in one write
        size_t extra; // bytes sent past the size
    };
    const Case kCases[] = {
        {1, 0, 0},         {BLOCK - 1, 0, 0},    {BLOCK + 1, 1000, 0}, {READ + 1, 0, 0},
        {READ + 1, 7777, 0}, {1, 0, 1},          {BLOCK, 1000, 1},     {READ, 0, 1},
    };
    auto ann = Member("ann");
    int n = 0;
    for (const Case& c : kCases)
    {
        SCOPED_TRACE("size " + std::to_string(c.size) + " piece " + std::to_string(c.piece) + " extra " +
                     std::to_string(c.extra));
        const std::string filename = "up" + std::to_string(++n) + ".bin";
        const std::string bytes = PatternBytes(c.size + c.extra, static_cast<uint32_t>(n));
        const int transferid = Register(*ann, RegSend("/room/", filename, static_cast<long long>(c.size)));
        ASSERT_NE(transferid, 0);
        const std::vector<std::string> before = files.Names();
        auto transfer = Transfer();
        ASSERT_EQ(Start(*transfer, "sendfile", transferid).compare(0, 11, "filedeliver"), 0);
        const Role started = RoleOf(*transfer);
        EXPECT_TRUE(started.active && started.inbound);
        EXPECT_EQ(started.transferid, transferid);

        const size_t piece = c.piece == 0 ? bytes.size() : c.piece;
        for (size_t at = 0; at < bytes.size(); at += piece)
        {
            ASSERT_TRUE(transfer->SendRaw(bytes.substr(at, piece)));
            server.Pump(0);
        }
        if (c.extra > 0)
        {
            EXPECT_TRUE(ClosedByServer(*transfer));
            EXPECT_TRUE(FilesBecome(before)) << "nothing stored, no temporary file left";
            EXPECT_FALSE(Channel()->FileExists(filename));
            continue;
        }
        EXPECT_EQ(transfer->ReadLine(), "filecompleted");
        velmoran::ChannelFile record;
        ASSERT_TRUE(Channel()->GetFile(filename, record));
        EXPECT_EQ(record.filesize, static_cast<int64_t>(c.size));
        EXPECT_TRUE(ReadWholeFile(files.File(record.internalname)) == bytes) << "stored data differs";
        // Done: the connection reads lines again and is known as a transfer's.
        const Role done = RoleOf(*transfer);
        EXPECT_FALSE(done.active);
        EXPECT_TRUE(done.transferConnection);
        transfer->Send("ping");
        EXPECT_EQ(transfer->ReadLine(), "pong");
    }
}

// A download sends exactly the file's size across the sizes of its blocks
// and of the output queue, and only after "filedeliver"; then the
// connection is a line connection again.
TEST_F(TransferConnectionTest, ADownloadSendsExactlyTheFilesSize)
{
    const size_t BLOCK = TransferConnection::FILE_BUFFER_SIZE;
    const size_t QUEUE = StreamHandler::MAX_QUEUED_BYTES;
    const size_t kSizes[] = {1, BLOCK - 1, BLOCK, BLOCK + 1, QUEUE + 1, 2 * QUEUE + 3};
    auto ann = Member("ann");
    int n = 0;
    for (const size_t size : kSizes)
    {
        SCOPED_TRACE("size " + std::to_string(size));
        const std::string filename = "down" + std::to_string(++n) + ".bin";
        // The data file holds more than its record: only the record's size goes.
        const std::string bytes = PatternBytes(size + 100, static_cast<uint32_t>(n));
        PutFile(filename, bytes, static_cast<int64_t>(size));
        const int transferid = Register(*ann, RegRecv("/room/", filename));
        auto transfer = Transfer();
        EXPECT_EQ(Start(*transfer, "recvfile", transferid),
                  "fileready transferid=" + std::to_string(transferid) + " filesize=" + std::to_string(size));
        const Role prepared = RoleOf(*transfer);
        EXPECT_FALSE(prepared.active) << "no byte before filedeliver";
        EXPECT_FALSE(prepared.inbound);
        EXPECT_EQ(prepared.transferid, transferid);
        EXPECT_TRUE(transfer->NothingFor(std::chrono::milliseconds(20)));

        transfer->Send("filedeliver");
        const std::string received = transfer->ReadBytes(size);
        EXPECT_EQ(received.size(), size);
        EXPECT_TRUE(received == bytes.substr(0, size)) << "received data differs";
        EXPECT_TRUE(transfer->NothingFor(std::chrono::milliseconds(50)));
        EXPECT_FALSE(RoleOf(*transfer).active);
        transfer->Send("ping");
        EXPECT_EQ(transfer->ReadLine(), "pong");
    }
}

} // namespace
