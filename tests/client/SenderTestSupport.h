#ifndef VELMORAN_TESTS_CLIENT_SENDERTESTSUPPORT_H
#define VELMORAN_TESTS_CLIENT_SENDERTESTSUPPORT_H

// A reactor pumped on the test thread and a sender that records what the
// UDP senders hand it instead of sending.

#include "client/ClientReactor.h"
#include "core/PacketLayout.h"

#include <ace/Reactor.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <thread>
#include <vector>

namespace sendertest {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Records what the senders hand over instead of sending it.
class RecordingSender : public velmoran::PacketListener
{
public:
    struct Sent
    {
        std::string bytes;
        int port;
        Clock::time_point when;
    };

    void ReceivedPacket(const char*, int, const ACE_INET_Addr&) override {}
    int SendPacket(const char* data, int len, const ACE_INET_Addr& to) override
    {
        sent.push_back(Sent{std::string(data, static_cast<size_t>(len)), to.get_port_number(), Clock::now()});
        return len;
    }

    size_t CountTo(int port) const
    {
        size_t count = 0;
        for (const Sent& s : sent)
            count += s.port == port ? 1 : 0;
        return count;
    }

    std::vector<Sent> sent;
};

inline ACE_INET_Addr At(u_short port)
{
    return ACE_INET_Addr(port, "127.0.0.1", AF_INET);
}

inline std::string Packet(int kind, int userid)
{
    std::string bytes(6, '\0');
    bytes[0] = static_cast<char>(kind);
    bytes[1] = 7;
    bytes[2] = 6;
    bytes[4] = static_cast<char>(userid & 0xFF);
    bytes[5] = static_cast<char>(userid >> 8);
    return bytes;
}

class SenderTest : public ::testing::Test
{
protected:
    // Runs the reactor on this thread for a while.
    void Pump(milliseconds span)
    {
        const Clock::time_point end = Clock::now() + span;
        for (int round = 0; round < 10000 && Clock::now() < end; ++round)
        {
            ACE_Time_Value slice(0, 5000);
            reactor->handle_events(slice);
        }
    }

    std::unique_ptr<ACE_Reactor> reactor{velmoran::client::CreateClientReactor()};
    RecordingSender sender;
};

} // namespace sendertest

#endif
