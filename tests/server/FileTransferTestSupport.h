#ifndef VELMORAN_TESTS_SERVER_FILETRANSFERTESTSUPPORT_H
#define VELMORAN_TESTS_SERVER_FILETRANSFERTESTSUPPORT_H

// What the file-transfer tests need beyond the line client: a directory of
// their own for the files root, a transfer connection that reads raw bytes
// and may come from another loopback address, file helpers, and the
// fixture of a server sharing files with its members.

#include "core/CmdError.h"
#include "server/ServerTestSupport.h"
#include "support/PatternBytes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace servertest {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir
{
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "velmoran-files-XXXXXX").string();
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (::mkdtemp(name.data()) != nullptr)
            m_path = name.data();
    }
    ~TempDir()
    {
        std::error_code ignored;
        if (!m_path.empty())
            std::filesystem::remove_all(m_path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return m_path; }
    std::string File(const std::string& name) const { return m_path + "/" + name; }

    // The names of the files in it, sorted.
    std::vector<std::string> Names() const
    {
        std::vector<std::string> names;
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(m_path, ignored))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // The names that start with `prefix`.
    std::vector<std::string> Names(const std::string& prefix) const
    {
        std::vector<std::string> names;
        for (const std::string& name : Names())
        {
            if (name.compare(0, prefix.size(), prefix) == 0)
                names.push_back(name);
        }
        return names;
    }

private:
    std::string m_path;
};

inline std::string ReadWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool WriteWholeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

using testdata::PatternBytes;

// A transfer connection as the client's file node opens it, seen byte by
// byte. `localIp` is the loopback address it comes from.
class TransferClient : public PumpedConnection
{
public:
    explicit TransferClient(ServerHarness& server, const char* localIp = "127.0.0.1", int rcvbuf = 0)
        : PumpedConnection(server, localIp, rcvbuf)
    {
    }

    // The id the welcome gave, once read.
    int userid = 0;

    // Cuts the connection from the client's side.
    void Close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

    // Exactly `size` raw bytes, or fewer when the connection closed or the
    // time ran out first.
    std::string ReadBytes(size_t size, std::chrono::milliseconds limit = WAIT_LIMIT)
    {
        const Clock::time_point end = Clock::now() + limit;
        while (m_buffer.Size() < size && Receive() && Clock::now() <= end)
            m_server.Pump();
        Receive();
        return m_buffer.TakeBytes(size);
    }

    // True when not a byte arrives while the server runs for `duration`.
    bool NothingFor(std::chrono::milliseconds duration)
    {
        const Clock::time_point end = Clock::now() + duration;
        while (Clock::now() < end)
        {
            if (!Receive() || !m_buffer.Empty())
                return false;
            m_server.Pump();
        }
        return m_buffer.Empty();
    }

    // The welcome's user id; 0 when something else came.
    int ReadWelcome()
    {
        userid = PumpedConnection::ReadWelcome();
        return userid;
    }
};

// The first line whose command is `command`, skipping others; TIMED_OUT or
// CLOSED when none comes.
inline std::string NextLine(LineClient& client, const std::string& command)
{
    for (;;)
    {
        std::string line = client.ReadLine();
        if (line == TIMED_OUT || line == CLOSED)
            return line;
        if (line.compare(0, command.size(), command) == 0 &&
            (line.size() == command.size() || line[command.size()] == ' '))
            return line;
    }
}

// The integer value of `key` in `line`; -1 when it is missing.
inline long long LineValue(const std::string& line, const std::string& key)
{
    const std::string pattern = " " + key + "=";
    size_t at = line.find(pattern);
    if (at == std::string::npos)
        return -1;
    return std::atoll(line.c_str() + at + pattern.size());
}

using velmoran::ChannelFile;
using velmoran::server::ChannelProperties;
using velmoran::server::FindChannelByPath;
using velmoran::server::ServerChannelPtr;
using velmoran::server::ServerNodeInspector;
using velmoran::server::ServerNodeProperties;

const int64_t SERVER_LIMIT = 1LL << 32;

inline std::string RegSend(const std::string& channel, const std::string& filename, long long size)
{
    return "regsendfile channel=\"" + channel + "\" filename=\"" + filename + "\" filesize=" + std::to_string(size);
}

inline std::string RegRecv(const std::string& channel, const std::string& filename)
{
    return "regrecvfile channel=\"" + channel + "\" filename=\"" + filename + "\"";
}

inline std::string Accepted(int transferid)
{
    return "fileaccepted transferid=" + std::to_string(transferid);
}

inline std::string Rejected(int number)
{
    return "filerejected number=" + std::to_string(number);
}

// The answer to a registration: "fileaccepted", "filerejected" or "error".
inline std::string RegistrationReply(LineClient& client)
{
    for (;;)
    {
        std::string line = client.ReadLine();
        if (line == TIMED_OUT || line == CLOSED || line.compare(0, 12, "fileaccepted") == 0 ||
            line.compare(0, 12, "filerejected") == 0 || line.compare(0, 6, "error ") == 0)
            return line;
    }
}

// The lines up to the "pong" of a "ping" sent now, the pong left out.
inline std::vector<std::string> LinesUntilPong(LineClient& client)
{
    client.Send("ping");
    std::vector<std::string> lines = client.ReadUntil("pong");
    EXPECT_EQ(lines.back(), "pong");
    lines.pop_back();
    return lines;
}

inline bool HasCommand(const std::vector<std::string>& lines, const std::string& command)
{
    for (const std::string& line : lines)
    {
        if (line.compare(0, command.size() + 1, command + " ") == 0)
            return true;
    }
    return false;
}

class FileTransferTest : public ServerTest
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(files.Path().empty());
        if (FileSharing())
        {
            ASSERT_TRUE(server.node.SetFileSharing(files.Path()));
        }
        ServerNodeProperties properties = server.node.GetProperties();
        properties.diskquota = SERVER_LIMIT;
        properties.maxdiskusage = SERVER_LIMIT;
        server.node.UpdateServer(properties);
        ServerTest::SetUp();
    }

    // A user timeout of a second, and room for `maxdiskusage` bytes on the server.
    void QuickTimeout(int64_t maxdiskusage = SERVER_LIMIT)
    {
        ServerNodeProperties properties = server.node.GetProperties();
        properties.maxdiskusage = maxdiskusage;
        properties.usertimeout = 1;
        server.node.UpdateServer(properties);
    }

    void TearDown() override
    {
        // No failed check on any path here: no line refused mid-data, no
        // event to a transfer connection.
        EXPECT_THAT(log.Text(), ::testing::Not(::testing::HasSubstr("Failed assertion")));
    }

    virtual bool FileSharing() const { return true; }

    // Logged in and joined to `path` (the first joiner creates it and is
    // its operator); the lines up to "done" read.
    std::unique_ptr<TestClient> Member(const std::string& nickname, const std::string& path = "/room/",
                                       const std::string& password = "")
    {
        auto client = LoggedIn(nickname);
        client->tcp.Send("join channel=\"" + path + "\"" + (password.empty() ? "" : " password=\"" + password + "\""));
        EXPECT_EQ(client->tcp.ReadUntil("done").back(), "done");
        return client;
    }

    // A static channel with the server's quota, as an administrator makes it.
    void MakeChannel(const std::string& path, const std::string& password = "")
    {
        ChannelProperties properties;
        properties.path = path;
        properties.password = password;
        properties.staticchannel = true;
        properties.diskquota = SERVER_LIMIT;
        ASSERT_EQ(server.node.MakeChannel(properties), VQ3_SUCCESS);
    }

    size_t Registrations() { return ServerNodeInspector::RegistrationCount(server.node); }

    ServerChannelPtr Channel(const std::string& path = "/room/")
    {
        return FindChannelByPath(server.node.GetRootChannel(), path);
    }

    // A channel file as the settings loader would give it: its data file
    // written and the record added.
    void PutFile(const std::string& filename, const std::string& bytes, int64_t recordedSize,
                 const std::string& path = "/room/")
    {
        ChannelFile file;
        file.filename = filename;
        file.internalname = "data_" + std::to_string(++m_storedFiles) + ".dat";
        file.filesize = recordedSize;
        ASSERT_TRUE(WriteWholeFile(files.File(file.internalname), bytes));
        ASSERT_TRUE(server.node.AddFileToChannel(file, path));
    }

    // Registers for `owner`; the transfer id, 0 when refused.
    int Register(TestClient& owner, const std::string& line)
    {
        owner.tcp.Send(line);
        std::string reply = RegistrationReply(owner.tcp);
        if (reply.compare(0, 12, "fileaccepted") != 0)
        {
            ADD_FAILURE() << line << " -> " << reply;
            return 0;
        }
        return static_cast<int>(LineValue(reply, "transferid"));
    }

    // A transfer connection that has read its welcome.
    std::unique_ptr<TransferClient> Transfer(const char* localIp = "127.0.0.1", int rcvbuf = 0)
    {
        auto transfer = std::make_unique<TransferClient>(server, localIp, rcvbuf);
        EXPECT_TRUE(transfer->IsConnected());
        EXPECT_GT(transfer->ReadWelcome(), 0);
        return transfer;
    }

    std::string Start(TransferClient& transfer, const char* command, int transferid)
    {
        transfer.Send(std::string(command) + " transferid=" + std::to_string(transferid));
        return transfer.ReadLine();
    }

    // A whole upload; the transfer connection's last line.
    std::string Upload(TestClient& owner, const std::string& filename, const std::string& bytes)
    {
        int transferid = Register(owner, RegSend("/room/", filename, static_cast<long long>(bytes.size())));
        auto transfer = Transfer();
        Start(*transfer, "sendfile", transferid);
        transfer->SendRaw(bytes);
        return transfer->ReadLine();
    }

    // Waits until the server has closed the transfer connection and let
    // its user go.
    bool ClosedByServer(TransferClient& transfer)
    {
        return transfer.WaitClosed() &&
               server.PumpUntil([&] { return server.listener.Has("disconnected " + Id(transfer.userid)); });
    }

    // Pumps until the files root holds exactly `names`.
    bool FilesBecome(const std::vector<std::string>& names)
    {
        return server.PumpUntil([&] { return files.Names() == names; });
    }

    TempDir files;

private:
    int m_storedFiles = 0;
};

} // namespace servertest

#endif
