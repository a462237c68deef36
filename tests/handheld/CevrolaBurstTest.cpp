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

// Cevrola connected to the scripted server on the virtual device.
::testing::AssertionResult StartConnected(VirtualSoundDevice& device, clienttest::FakeServer& server,
                                          CevrolaProcess& client)
{
    if (!device.Ready())
        return ::testing::AssertionFailure() << device.Error();
    if (!client.Start(device.Home(), device.Home() + "/cevrola-burst.err"))
        return ::testing::AssertionFailure() << "cevrola did not start";
    client.Send("show");
    if (!client.ReadUntil("end", BURST_STARTUP_SECONDS))
        return ::testing::AssertionFailure() << client.Transcript();
    const int in = client.ItemIndex(1002, VirtualSoundDevice::DUPLEX_NAME);
    const int out = client.ItemIndex(1003, VirtualSoundDevice::DUPLEX_NAME);
    if (in < 0 || out < 0)
        return ::testing::AssertionFailure() << client.LastControl(1002) << "\n" << client.LastControl(1003);
    client.Send("select 1002 " + std::to_string(in));
    client.Send("select 1003 " + std::to_string(out));
    client.Send("check 1009");
    client.Send("click 1011");
    if (!client.ReadUntil("text=\"Shutdown Sound\""))
        return ::testing::AssertionFailure() << client.Transcript();
    client.Send("tab Server");
    client.Send("type 1001 127.0.0.1");
    client.Send("type 1004 " + std::to_string(server.TcpPort()));
    client.Send("type 1005 " + std::to_string(server.UdpPort()));
    client.Send("click Connect");
    if (!flattest::WelcomeClient(server, [] {}) || !client.ReadUntil("event connectsuccess"))
        return ::testing::AssertionFailure() << client.Transcript();
    return ::testing::AssertionSuccess();
}

TEST(CevrolaBurstTest, EveryAddOfAFullServersLoginReachesASlowReaderInOrder)
{
    VirtualSoundDevice& device = VirtualSoundDevice::Get();
    clienttest::FakeServer server;
    CevrolaProcess client;
    ASSERT_TRUE(StartConnected(device, server, client));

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

// The page is printed as a window repaints: once for the messages that waited
// together, not once for each, so a page of a thousand rows behind a burst of
// a thousand messages costs no million rows; and the last page shows them all.
TEST(CevrolaBurstTest, TheChannelsPageIsPrintedOncePerBatchOfMessages)
{
    VirtualSoundDevice& device = VirtualSoundDevice::Get();
    clienttest::FakeServer server;
    CevrolaProcess client;
    ASSERT_TRUE(StartConnected(device, server, client));
    client.Send("tab Channels");
    ASSERT_TRUE(client.ReadUntil("page Channels")) << client.Transcript();

    ASSERT_TRUE(server.SendRaw(LoginBurst::ChannelLines(LINE_BURST_SIZE)));
    std::this_thread::sleep_for(READER_AWAY);
    const std::string lastAdd = "event addchannel " + std::to_string(LoginBurst::ChannelID(LINE_BURST_SIZE - 1)) + " ";
    ASSERT_TRUE(client.ReadPaced(lastAdd, BURST_SECONDS, PACED_CHUNK, READ_PAUSE)) << "the last channel's event";
    ASSERT_TRUE(client.ReadUntil("end")) << "the page after it";

    size_t events = 0, pages = 0;
    std::string lastChannels;
    for (const std::string& line : client.Lines()) {
        events += line.compare(0, 17, "event addchannel ") == 0;
        pages += events > 0 && line.compare(0, 13, "page Channels") == 0;
        if (line.compare(0, 13, "control 1016 ") == 0)
            lastChannels = line;
    }
    EXPECT_EQ(size_t(LINE_BURST_SIZE + 1), events);
    EXPECT_LT(pages, events / 10) << pages << " pages for " << events << " events";
    // The last page printed lists every channel.
    const std::string lastName = LoginBurst::ChannelName(LINE_BURST_SIZE - 1);
    EXPECT_NE(std::string::npos, lastChannels.find(lastName + "\"")) << lastChannels.substr(0, 200);
    client.Stop();
}

}  // namespace

#endif
