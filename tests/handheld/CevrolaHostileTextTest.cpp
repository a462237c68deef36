// A scripted server on 127.0.0.1 names its channel, a user and a file with
// terminal commands (a title change, a screen clear, a bell, a cursor report
// request, C1 controls): cevrola's line mode prints every one of those texts
// with its control characters escaped, so none reaches the terminal.
#include <gtest/gtest.h>

#include <string>

#include "client/ClientTestSupport.h"
#include "handheld/CevrolaProcess.h"
#include "flat/LoginBurstSupport.h"
#include "support/VirtualSoundDevice.h"

#if defined(CEVROLA_PATH)

namespace {

const int HOSTILE_STARTUP_SECONDS = 60;
const int HOSTILE_WAIT_SECONDS = 20;
const int OWN_ID = 5;
const int OTHER_ID = 7;

// As the server sends it (UTF-8; no quote or backslash, which the line syntax
// would take), and as cevrola must print it.
const std::string HOSTILE = "\x1b]0;owned\x07\x1b[2J\xc2\x9b" "6n\x7f\xc2\x85x";
const std::string ESCAPED = "\\x1B]0;owned\\x07\\x1B[2J\\x9B6n\\x7F\\x85x";

}  // namespace

TEST(CevrolaHostileTextTest, ControlCharactersFromTheServerAreEscapedInEveryPrintedText)
{
    VirtualSoundDevice& device = VirtualSoundDevice::Get();
    ASSERT_TRUE(device.Ready()) << device.Error();
    CevrolaProcess client;
    ASSERT_TRUE(client.Start(device.Home(), device.Home() + "/cevrola-hostile.err"));
    client.Send("show");
    ASSERT_TRUE(client.ReadUntil("end", HOSTILE_STARTUP_SECONDS)) << client.Transcript();
    const int in = client.ItemIndex(1002, VirtualSoundDevice::DUPLEX_NAME);
    const int out = client.ItemIndex(1003, VirtualSoundDevice::DUPLEX_NAME);
    ASSERT_GE(in, 0) << client.LastControl(1002);
    ASSERT_GE(out, 0) << client.LastControl(1003);
    for (const std::string& command : {"select 1002 " + std::to_string(in), "select 1003 " + std::to_string(out),
                                       std::string("check 1009"), std::string("click 1011")})
        client.Send(command);
    ASSERT_TRUE(client.ReadUntil("text=\"Shutdown Sound\"")) << client.Transcript();

    clienttest::FakeServer server;
    for (const std::string& command :
         {std::string("tab Server"), std::string("type 1001 127.0.0.1"), "type 1004 " + std::to_string(server.TcpPort()),
          "type 1005 " + std::to_string(server.UdpPort()), std::string("click Connect"),
          std::string("wait event connectsuccess ") + std::to_string(HOSTILE_WAIT_SECONDS)})
        client.Send(command);
    ASSERT_TRUE(flattest::WelcomeClient(server, [] {}));
    ASSERT_TRUE(client.ReadUntil("event connectsuccess")) << client.Transcript();

    const std::string path = "/" + HOSTILE + "/";
    const std::string user = " address=\"127.0.0.1\" soundport=20000 bandmode=1 framesize=320 encodedframesize=42"
                             " fpp=2 statusmode=0 statusmessage=\"" + HOSTILE + "\" packetprotocol=7";
    for (const std::string& line :
         {"accepted userid=" + std::to_string(OWN_ID) + " nickname=\"me\"" + user,
          std::string("addchannel channel=\"/\" channelid=1"),
          "addchannel channel=\"" + path + "\" channelid=2 topic=\"" + HOSTILE + "\" usercount=1",
          "loggedin userid=" + std::to_string(OTHER_ID) + " nickname=\"" + HOSTILE + "\"" + user,
          "adduser userid=" + std::to_string(OTHER_ID) + " nickname=\"" + HOSTILE + "\"" + user + " channel=\"" +
              path + "\"",
          "joined channel=\"" + path + "\" channelid=2",
          "addfile channel=\"" + path + "\" filename=\"" + HOSTILE + "\" filesize=10", std::string("done")})
        ASSERT_TRUE(server.Send(line));
    client.Send("wait event listcommandcompleted " + std::to_string(HOSTILE_WAIT_SECONDS));
    ASSERT_TRUE(client.ReadUntil("event listcommandcompleted")) << client.Transcript();
    // The channel's row chosen: its path goes into the "Channel" field.
    client.Send("tab Channels");
    client.Send("wait \"" + ESCAPED.substr(0, 4) + "\" " + std::to_string(HOSTILE_WAIT_SECONDS));
    ASSERT_TRUE(client.ReadUntil("control 1016 ")) << client.Transcript();
    client.Send("select 1016 1");
    ASSERT_TRUE(client.ReadUntil("control 1019 edit text=\"/" + ESCAPED + "/\"")) << client.Transcript();
    client.Send("tab Files");
    ASSERT_TRUE(client.ReadUntil("page Files")) << client.Transcript();
    ASSERT_TRUE(client.ReadUntil("end")) << client.Transcript();
    client.Stop();

    const std::string transcript = client.Transcript();
    for (size_t i = 0; i < transcript.size(); ++i) {
        const auto byte = static_cast<unsigned char>(transcript[i]);
        ASSERT_FALSE((byte < 0x20 && byte != '\n') || byte == 0x7F) << "byte " << int(byte) << " at " << i;
        ASSERT_FALSE(byte == 0xC2 && i + 1 < transcript.size() &&
                     static_cast<unsigned char>(transcript[i + 1]) >= 0x80 &&
                     static_cast<unsigned char>(transcript[i + 1]) <= 0x9F)
            << "a C1 control at " << i;
    }
    // The channel's row, the user's row, the chosen path and the file's row.
    for (const std::string& shown : {"\"- " + ESCAPED + "\"", "items=[\"" + ESCAPED + "\"]",
                                     "control 1019 edit text=\"/" + ESCAPED + "/\"", std::string("control 1025 listbox")})
        EXPECT_NE(transcript.find(shown), std::string::npos) << shown << "\n" << transcript;
    EXPECT_NE(client.LastControl(1025).find("items=[\"" + ESCAPED + "\"]"), std::string::npos)
        << client.LastControl(1025);
}

#endif
