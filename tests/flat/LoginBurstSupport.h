// A scripted server at the size of a full one, for the flat library and the
// example client: it welcomes one client, acknowledges its first hello (the
// engine then counts as connected) and sends a login burst of channels and
// users. Shared by the scale test and client_scale_bench.
#pragma once

#include "client/ClientTestSupport.h"

#include <string>

namespace flattest {

class LoginBurst
{
public:
    // Top-level channels: one in ten, the others one level below them.
    static const int CHANNELS_PER_GROUP = 10;
    static const int ROOT_CHANNEL_ID = 1;
    static const int FIRST_USER_ID = 100;

    static int ChannelID(int index) { return ROOT_CHANNEL_ID + 1 + index; }

    static std::string ChannelPath(int index)
    {
        const int group = index / CHANNELS_PER_GROUP;
        const std::string top = "/g" + std::to_string(group) + "/";
        return index % CHANNELS_PER_GROUP == 0 ? top : top + "c" + std::to_string(index) + "/";
    }

    static std::string ChannelName(int index)
    {
        return index % CHANNELS_PER_GROUP == 0 ? "g" + std::to_string(index / CHANNELS_PER_GROUP)
                                               : "c" + std::to_string(index);
    }

    static std::string Nickname(int index) { return "u" + std::to_string(index); }

    // The root and `channels` channels, each line with its CR LF.
    static std::string ChannelLines(int channels)
    {
        std::string lines = "addchannel channel=\"/\" channelid=" + std::to_string(ROOT_CHANNEL_ID) + "\r\n";
        for (int i = 0; i < channels; ++i)
            lines += "addchannel channel=\"" + ChannelPath(i) + "\" channelid=" + std::to_string(ChannelID(i)) +
                     " topic=\"t\" usercount=0\r\n";
        return lines;
    }

    // `users` users spread over the first `channels` channels.
    static std::string UserLines(int users, int channels)
    {
        std::string lines;
        for (int i = 0; i < users; ++i)
            lines += "adduser userid=" + std::to_string(FIRST_USER_ID + i) + " nickname=\"" + Nickname(i) +
                     "\" address=\"127.0.0.1\" soundport=" + std::to_string(20000 + i) + " channel=\"" +
                     ChannelPath(i % channels) +
                     "\" bandmode=1 framesize=320 encodedframesize=42 fpp=2 statusmode=0 statusmessage=\"\""
                     " packetprotocol=7\r\n";
        return lines;
    }
};

// Accepts the client, welcomes it and acknowledges its first hello; `pump`
// runs while waiting (the host's thread serves the engine's events).
template <typename Pump>
bool WelcomeClient(clienttest::FakeServer& server, Pump pump)
{
    bool accepted = false;
    for (int i = 0; i < 100 && !accepted; ++i) {
        accepted = server.Accept(std::chrono::milliseconds(100));
        pump();
    }
    if (!accepted || !server.SendWelcome(clienttest::OWN_ID))
        return false;
    uint16_t port = 0;
    std::string hello;
    for (int i = 0; i < 100 && hello.empty(); ++i) {
        hello = server.udp.Receive(std::chrono::milliseconds(100), &port);
        pump();
    }
    if (hello.empty())
        return false;
    server.udp.SendTo(clienttest::ShortPacket(2, 0), port);
    return true;
}

} // namespace flattest
