#include "server/ServerTestLines.h"

#include "core/StreamHandler.h"
#include "server/TextBounds.h"

#include <gtest/gtest.h>

using namespace servertest;
using namespace velmoran::server;

namespace {

std::string Text(std::size_t length, char c = 'x')
{
    return std::string(length, c);
}

// A channel path of exactly `length` bytes made of names of quotes, the
// character that costs twice its size on the wire.
std::string QuotedPath(std::size_t length)
{
    std::string path = "/";
    while (path.size() < length)
    {
        const std::size_t name = std::min<std::size_t>(60, length - path.size() - 1);
        path += std::string(name == 0 ? 1 : name, '"');
        path += '/';
    }
    return path.substr(0, length - 1) + "/";
}

std::string Escape(const std::string& text)
{
    std::string escaped;
    for (char c : text)
    {
        if (c == '"' || c == '\\')
            escaped += '\\';
        escaped += c;
    }
    return escaped;
}

class TextBoundsTest : public ConversationTest
{
};

TEST_F(TextBoundsTest, TextsOverTheirBoundsAndNulsAreRefused)
{
    auto ann = User("ann");
    auto admin = Administrator();
    Track({ann.get(), admin.get()});
    Join(*ann, "/room/");

    struct Case
    {
        const char* what;
        bool asAdmin;
        std::string line;
        int error;
    };
    const Case kCases[] = {
        {"nickname", false, "changenick nickname=\"" + Text(MAX_NICKNAME_LENGTH + 1) + "\"", 100},
        {"status message", false,
         "changestatus statusmode=0 statusmessage=\"" + Text(MAX_STATUS_MESSAGE_LENGTH + 1) + "\"", 100},
        {"message", false, "message type=2 channel=\"/room/\" content=\"" + Text(MAX_MESSAGE_LENGTH + 1) + "\"", 100},
        {"channel path", false, "join channel=\"/" + Text(MAX_CHANNEL_PATH_LENGTH - 1) + "/\"", 312},
        {"topic", false, "join channel=\"/new/\" topic=\"" + Text(MAX_TOPIC_LENGTH + 1) + "\"", 100},
        {"channel password", false, "join channel=\"/new/\" password=\"" + Text(MAX_PASSWORD_LENGTH + 1) + "\"", 201},
        {"file name", false,
         "regsendfile channel=\"/room/\" filename=\"" + Text(MAX_FILE_NAME_LENGTH + 1) + "\" filesize=1", 100},
        {"motd", true, "updateserver motd=\"" + Text(MAX_MOTD_LENGTH + 1) + "\"", 100},
        {"server name", true, "updateserver servername=\"" + Text(MAX_SERVER_NAME_LENGTH + 1) + "\"", 100},
        {"server password", true, "updateserver serverpassword=\"" + Text(MAX_PASSWORD_LENGTH + 1) + "\"", 100},
        {"ban address", true, "unban address=\"" + Text(MAX_ADDRESS_LENGTH + 1) + "\"", 100},
        {"NUL in a nickname", false, std::string("changenick nickname=\"a\0b\"", 25), 100},
        {"NUL in a message", false, std::string("message type=2 channel=\"/room/\" content=\"a\0b\"", 45), 100},
        {"NUL in a password", true, std::string("updateserver serverpassword=\"x\0Long\"", 36), 100},
    };
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.what);
        TestClient& client = c.asAdmin ? *admin : *ann;
        client.tcp.Send(c.line);
        EXPECT_EQ(client.tcp.ReadLine(), Error(c.error));
    }
    // Nothing was taken over.
    EXPECT_EQ(server.node.GetProperties().serverpassword, "");
    EXPECT_EQ(server.node.GetProperties().motd, "");
    ann->tcp.Send("whoami");
    EXPECT_NE(ann->tcp.ReadLine().find(" nickname=\"ann\" "), std::string::npos);

    // Before a login: the administrator's user name, the client's version.
    TestClient guest(server);
    ASSERT_TRUE(guest.Hello());
    guest.tcp.Send("admin username=\"" + Text(MAX_USERNAME_LENGTH + 1) + "\" password=\"pw\"");
    EXPECT_EQ(guest.tcp.ReadLine(), Error(100));
    guest.tcp.Send("login protocol=\"3.9\" nickname=\"g\" serverpassword=\"\" bandmode=1 framesize=320 "
                   "encodedframesize=42 fpp=2 version=\"" +
                   Text(MAX_VERSION_LENGTH + 1) + "\"");
    EXPECT_EQ(guest.tcp.ReadLine(), Error(100));
}

// Users at every bound, in a channel at the longest path, all in quotes:
// a newcomer's login burst still completes, and what each of them adds to
// it leaves room for a full server in the outgoing queue.
TEST_F(TextBoundsTest, ALoginBurstOfUsersAtEveryBoundFitsTheOutgoingQueue)
{
    const std::size_t USERS = 10;
    const std::string path = QuotedPath(MAX_CHANNEL_PATH_LENGTH);
    ASSERT_EQ(path.size(), MAX_CHANNEL_PATH_LENGTH);
    auto admin = Administrator();
    // Each level of the path made by the administrator.
    for (std::size_t end = path.find('/', 1); end != std::string::npos; end = path.find('/', end + 1))
    {
        admin->tcp.Send("makechannel channel=\"" + Escape(path.substr(0, end + 1)) + "\"");
        admin->tcp.Send("ping");
        const std::vector<std::string> lines = ReadUntilCommand(admin->tcp, "pong");
        ASSERT_EQ(lines.back(), "pong");
    }

    std::vector<std::unique_ptr<TestClient>> users;
    for (std::size_t i = 0; i < USERS; ++i)
    {
        auto user = std::make_unique<TestClient>(server);
        ASSERT_TRUE(user->Hello());
        std::string nickname = Text(MAX_NICKNAME_LENGTH - 2, '"') + std::to_string(10 + i);
        user->tcp.Send("login protocol=\"3.9\" nickname=\"" + Escape(nickname) +
                       "\" serverpassword=\"\" bandmode=1 framesize=320 encodedframesize=42 fpp=2 version=\"" +
                       Escape(Text(MAX_VERSION_LENGTH, '"')) + "\"");
        ASSERT_EQ(user->tcp.ReadUntil("done").back(), "done");
        user->tcp.Send("changestatus statusmode=0 statusmessage=\"" + Escape(Text(MAX_STATUS_MESSAGE_LENGTH, '"')) +
                       "\"");
        user->tcp.Send("join channel=\"" + Escape(path) + "\"");
        ASSERT_EQ(user->tcp.ReadUntil("done").back(), "done");
        users.push_back(std::move(user));
        for (auto& other : users)
            Drain(other->tcp);
        Drain(admin->tcp);
    }

    TestClient newcomer(server);
    ASSERT_TRUE(newcomer.Hello());
    newcomer.tcp.Send(LoginLine("newcomer"));
    const std::vector<std::string> burst = newcomer.tcp.ReadUntil("done");
    ASSERT_EQ(burst.back(), "done");
    std::size_t perUsers = 0;
    for (const std::string& line : burst)
    {
        if (line.compare(0, 9, "loggedin ") == 0 || line.compare(0, 8, "adduser ") == 0)
            perUsers += line.size() + 2;
    }
    // 400 such users leave a tenth of the queue for the channels and the rest.
    const std::size_t FULL_SERVER_USERS = 400;
    EXPECT_LE(perUsers / USERS * FULL_SERVER_USERS, StreamHandler::MAX_QUEUED_BYTES / 10 * 9);
}

} // namespace
