/*
 * Checks that commands carrying a text one character over its bound, or a text with an embedded
 * NUL, are refused with the expected error, for both user and administrator commands. After the
 * refusals, the server password, motd and nickname are checked to be unchanged. The username and
 * version checks run on a client that has not logged in. Text builds a string of a given length
 * from one repeated character.
 */
#include "server/ServerTestLines.h"

#include "server/TextBounds.h"

#include <gtest/gtest.h>

using namespace servertest;
using namespace velmoran::server;

namespace {

std::string Text(std::size_t length, char c = 'x')
{
    return std::string(length, c);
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
    // The channel path case gives "/" plus MAX_CHANNEL_PATH_LENGTH - 1 characters plus "/", which
    // is MAX_CHANNEL_PATH_LENGTH + 1 in all. The NUL cases pass an explicit length, because
    // constructing from a char pointer alone would stop at the NUL; "changenick nickname=\"a\0b\""
    // counts 25 characters up to its closing quote.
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
        // Administrator-only commands go through the administrator so that the length check, not a
        // permission refusal, gives the expected error.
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
    // The guest has sent its Hello but has not logged in, so the admin and login lines are checked
    // before any login.
    ASSERT_TRUE(guest.Hello());
    guest.tcp.Send("admin username=\"" + Text(MAX_USERNAME_LENGTH + 1) + "\" password=\"pw\"");
    EXPECT_EQ(guest.tcp.ReadLine(), Error(100));
    guest.tcp.Send("login protocol=\"3.9\" nickname=\"g\" serverpassword=\"\" bandmode=1 framesize=320 "
                   "encodedframesize=42 fpp=2 version=\"" +
                   Text(MAX_VERSION_LENGTH + 1) + "\"");
    EXPECT_EQ(guest.tcp.ReadLine(), Error(100));
}

} // namespace
