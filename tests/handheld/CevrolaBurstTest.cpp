// Cevrola in line mode behind a reader as slow as a terminal: a scripted
// server's login burst at a full server's size (1000 channels, then 1000
// users, one a channel) reaches the program's output whole and in order,
// every add printed, though the program waits on its output most of the time
// and the engine reads the burst far faster than the host takes it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "handheld/CevrolaProcess.h"
#include "flat/LoginBurstSupport.h"
#include "support/VirtualSoundDevice.h"

#if defined(CEVROLA_PATH)

namespace {

using flattest::LoginBurst;

const int LINE_BURST_SIZE = 1000;
// Listing the sound devices opens a JACK client for each; a loaded machine takes its time.
const int BURST_STARTUP_SECONDS = 60;
const int BURST_SECONDS = 100;
// The reader: 1 KiB, then 2 ms (half a megabyte a second at most), after
// not reading at all while the burst comes in.
const size_t PACED_CHUNK = 1024;
const std::chrono::milliseconds READ_PAUSE(2);
const std::chrono::seconds READER_AWAY(2);

// The numbers of every "event <name> w l" line, in order.
std::vector<long> EventIds(const std::vector<std::string>& lines, const std::string& name)
{
    const std::string prefix = "event " + name + " ";
    std::vector<long> ids;
    for (const std::string& line : lines) {
        if (line.compare(0, prefix.size(), prefix) == 0)
            ids.push_back(std::stol(line.substr(prefix.size())));
    }
    return ids;
}

TEST(CevrolaBurstTest, EveryAddOfAFullServersLoginReachesASlowReaderInOrder)
{
    VirtualSoundDevice& device = VirtualSoundDevice::Get();
    ASSERT_TRUE(device.Ready()) << device.Error();
    clienttest::FakeServer server;
    CevrolaProcess client;
    ASSERT_TRUE(client.Start(device.Home(), device.Home() + "/cevrola-burst.err"));
    client.Send("show");
    ASSERT_TRUE(client.ReadUntil("end", BURST_STARTUP_SECONDS));
    const int in = client.ItemIndex(1002, VirtualSoundDevice::DUPLEX_NAME);
    const int out = client.ItemIndex(1003, VirtualSoundDevice::DUPLEX_NAME);
    ASSERT_GE(in, 0) << client.LastControl(1002);
    ASSERT_GE(out, 0) << client.LastControl(1003);
    client.Send("select 1002 " + std::to_string(in));
    client.Send("select 1003 " + std::to_string(out));
    client.Send("check 1009");
    client.Send("click 1011");
    ASSERT_TRUE(client.ReadUntil("text=\"Shutdown Sound\"")) << client.Transcript();
    client.Send("tab Server");
    client.Send("type 1001 127.0.0.1");
    client.Send("type 1004 " + std::to_string(server.TcpPort()));
    client.Send("type 1005 " + std::to_string(server.UdpPort()));
    client.Send("click Connect");
    ASSERT_TRUE(flattest::WelcomeClient(server, [] {}));
    ASSERT_TRUE(client.ReadUntil("event connectsuccess")) << client.Transcript();

    ASSERT_TRUE(server.SendRaw(LoginBurst::ChannelLines(LINE_BURST_SIZE) + LoginBurst::UserLines(LINE_BURST_SIZE, LINE_BURST_SIZE)));
    std::this_thread::sleep_for(READER_AWAY);
    const std::string lastAdd = "event adduser " + std::to_string(LoginBurst::FIRST_USER_ID + LINE_BURST_SIZE - 1) + " ";
    const bool whole = client.ReadPaced(lastAdd, BURST_SECONDS, PACED_CHUNK, READ_PAUSE);

    const std::vector<long> channels = EventIds(client.Lines(), "addchannel");
    const std::vector<long> users = EventIds(client.Lines(), "adduser");
    ASSERT_TRUE(whole) << channels.size() << " addchannel and " << users.size() << " adduser events printed";
    std::vector<long> expectedChannels = {LoginBurst::ROOT_CHANNEL_ID};
    std::vector<long> expectedUsers;
    for (int i = 0; i < LINE_BURST_SIZE; ++i) {
        expectedChannels.push_back(LoginBurst::ChannelID(i));
        expectedUsers.push_back(LoginBurst::FIRST_USER_ID + i);
    }
    EXPECT_EQ(expectedChannels, channels);
    EXPECT_EQ(expectedUsers, users);
    client.Stop();
}

}  // namespace

#endif
