// The UDP thread's relay driven by hand, without a reactor or a node: real
// sockets on 127.0.0.1, routes given as plain values, the test thread
// reading each pass's first datagram as the packet handler would.

#include "server/VoiceRelay.h"

#include "core/PacketLayout.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

using namespace velmoran;
using namespace velmoran::server;

namespace {

const int WAIT_MS = 2000;
const int CHANNEL_A = 7;
const int CHANNEL_B = 8;

// A UDP socket on 127.0.0.1 at a port of its own.
class Socket
{
public:
    Socket()
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local = sockaddr_in();
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof local;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&local), size) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&local), &size) != 0)
            ADD_FAILURE() << "no UDP socket on 127.0.0.1";
        m_addr.set(&local, static_cast<int>(size));
    }
    ~Socket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    int Fd() const { return m_fd; }
    const ACE_INET_Addr& Addr() const { return m_addr; }

    void SendTo(const Socket& to, const Packet& packet) const
    {
        ASSERT_EQ(::sendto(m_fd, packet.GetPacket(), static_cast<size_t>(packet.GetPacketSize()), 0,
                           static_cast<const sockaddr*>(to.Addr().get_addr()),
                           static_cast<socklen_t>(to.Addr().get_size())),
                  packet.GetPacketSize());
    }

    // The next datagram within `waitms`, empty when none came.
    std::vector<char> Read(int waitms, ACE_INET_Addr* from = nullptr) const
    {
        pollfd entry{m_fd, POLLIN, 0};
        if (::poll(&entry, 1, waitms) <= 0)
            return {};
        char buffer[PacketHandler::MAX_DATAGRAM_SIZE];
        sockaddr_in sender = sockaddr_in();
        socklen_t size = sizeof sender;
        const ssize_t got =
            ::recvfrom(m_fd, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sender), &size);
        if (got <= 0)
            return {};
        if (from != nullptr)
            from->set(&sender, static_cast<int>(size));
        return std::vector<char>(buffer, buffer + got);
    }

    // Everything already delivered: loopback delivers within the send.
    int Drain() const
    {
        int count = 0;
        while (!Read(0).empty())
            ++count;
        return count;
    }

private:
    int m_fd = -1;
    ACE_INET_Addr m_addr;
};

class CountingListener : public VoiceRelay::Listener
{
public:
    void OnHandedOver() override { ++calls; }
    std::atomic<int> calls{0};
};

AudioPacket Voice(int src, int dest, int packetno)
{
    const char payload[20] = {1, 2, 3};
    AudioPacket packet(src, dest, CHANNEL_A, packetno, payload, sizeof payload);
    packet.SetForward(true); // as a client sends it
    return packet;
}

class VoiceRelayTest : public ::testing::Test
{
protected:
    enum
    {
        ANN = 1,
        BOB = 2,
        CID = 3,
        DAN = 4,
        UNKNOWN = 99
    };

    // ann, bob and cid in one channel, dan in another.
    void PublishRoutes(int bobChannel = CHANNEL_A)
    {
        std::vector<RelayRoutes::Entry> users(4);
        users[0].userid = ANN;
        users[0].channel = CHANNEL_A;
        users[0].udp = ann.Addr();
        users[1].userid = BOB;
        users[1].channel = bobChannel;
        users[1].udp = bob.Addr();
        users[2].userid = CID;
        users[2].channel = CHANNEL_A;
        users[2].udp = cid.Addr();
        users[3].userid = DAN;
        users[3].channel = CHANNEL_B;
        users[3].udp = dan.Addr();
        relay.Publish(std::make_shared<const RelayRoutes>(users, false));
    }

    // One pass of the UDP thread: the first datagram read here, the rest by the relay.
    void Pass()
    {
        ACE_INET_Addr from;
        const std::vector<char> first = server.Read(WAIT_MS, &from);
        ASSERT_FALSE(first.empty()) << "nothing reached the server socket";
        relay.Receive(server.Fd(), first.data(), static_cast<int>(first.size()), from);
    }

    std::vector<VoiceRelay::NodeDatagram> TakeAll()
    {
        std::vector<VoiceRelay::NodeDatagram> taken;
        while (relay.TakeHandedOver(taken))
        {
        }
        return taken;
    }

    Socket server, ann, bob, cid, dan, annOtherPort;
    CountingListener listener;
    VoiceRelay relay{listener};
};

TEST_F(VoiceRelayTest, VoiceFromAKnownAddressReachesTheChannelWithoutTheNode)
{
    PublishRoutes();
    const AudioPacket voice = Voice(ANN, 0, 1);
    ann.SendTo(server, voice);
    Pass();

    for (const Socket* mate : {&bob, &cid})
    {
        const std::vector<char> got = mate->Read(WAIT_MS);
        ASSERT_EQ(static_cast<int>(got.size()), voice.GetPacketSize());
        EXPECT_EQ(GetPacketKind(got.data(), static_cast<int>(got.size())), PACKET_KIND_AUDIO);
    }
    EXPECT_EQ(ann.Drain() + bob.Drain() + cid.Drain() + dan.Drain(), 0);
    EXPECT_EQ(listener.calls, 0);
    EXPECT_TRUE(TakeAll().empty());
    EXPECT_EQ(relay.GetVoiceRX(), static_cast<uint64_t>(voice.GetPacketSize()));
    EXPECT_EQ(relay.GetVoiceTX(), 2u * static_cast<uint64_t>(voice.GetPacketSize()));
}

// A pass reads what waits beside its first datagram: every talker is relayed.
TEST_F(VoiceRelayTest, OnePassRelaysWhatWaitsOnTheSocket)
{
    PublishRoutes();
    const int PACKETS = 40;
    for (int i = 0; i < PACKETS; ++i)
        (i % 2 == 0 ? ann : cid).SendTo(server, Voice(i % 2 == 0 ? ANN : CID, 0, i));
    Pass();
    EXPECT_EQ(bob.Drain(), PACKETS);
    EXPECT_EQ(ann.Drain(), PACKETS / 2);
    EXPECT_EQ(cid.Drain(), PACKETS / 2);
    EXPECT_EQ(server.Drain(), 0);
}

// Hellos, keep-alives and voice from an address the routes do not hold go
// to the node in the order they came; a sender's later voice follows its
// held voice there until the node has taken it.
TEST_F(VoiceRelayTest, WhatOnlyTheNodeCanAnswerIsHandedOverInOrder)
{
    PublishRoutes();
    struct Sent
    {
        const Socket* from;
        std::vector<char> bytes;
        bool handedOver;
        bool voice;
    };
    auto bytesOf = [](const Packet& packet) {
        return std::vector<char>(packet.GetPacket(), packet.GetPacket() + packet.GetPacketSize());
    };
    AudioPacket moved = Voice(ANN, 0, 2);
    AudioPacket behind = Voice(ANN, 0, 3);
    const std::vector<Sent> sent = {
        {&ann, bytesOf(HelloPacket(ANN)), true, false},
        {&ann, bytesOf(KeepAlivePacket(ANN, false)), true, false},
        {&ann, bytesOf(Voice(UNKNOWN, 0, 1)), false, true},   // nobody who may speak
        {&annOtherPort, bytesOf(moved), true, true},          // a new port: the node checks it
        {&ann, bytesOf(behind), true, true},                  // known, but behind the held one
    };
    for (const Sent& s : sent)
        ASSERT_EQ(::sendto(s.from->Fd(), s.bytes.data(), s.bytes.size(), 0,
                           static_cast<const sockaddr*>(server.Addr().get_addr()),
                           static_cast<socklen_t>(server.Addr().get_size())),
                  static_cast<ssize_t>(s.bytes.size()));
    Pass();

    EXPECT_GE(listener.calls, 1);
    EXPECT_EQ(bob.Drain(), 0) << "voice overtook the voice the node holds";
    const std::vector<VoiceRelay::NodeDatagram> taken = TakeAll();
    std::vector<const Sent*> expected;
    for (const Sent& s : sent)
    {
        if (s.handedOver)
            expected.push_back(&s);
    }
    ASSERT_EQ(taken.size(), expected.size());
    for (size_t i = 0; i < taken.size(); ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(taken[i].from, expected[i]->from->Addr());
        EXPECT_EQ(taken[i].voice, expected[i]->voice);
        EXPECT_EQ(taken[i].bytes.size(), expected[i]->bytes.size());
        EXPECT_EQ(taken[i].srcuserid, taken[i].voice ? ANN : 0);
    }

    // Once the node let them go, the known address is relayed directly again.
    relay.ReleaseTaken(taken);
    const int calls = listener.calls;
    ann.SendTo(server, Voice(ANN, 0, 4));
    Pass();
    EXPECT_EQ(bob.Drain(), 1);
    EXPECT_EQ(listener.calls, calls);
    EXPECT_FALSE(relay.HasHandedOver());
}

TEST_F(VoiceRelayTest, TheHandOverQueueIsBounded)
{
    PublishRoutes();
    const size_t SENT = VoiceRelay::MAX_NODE_DATAGRAMS + 100;
    const size_t PER_PASS = 50; // well within the socket's buffer
    for (size_t sent = 0; sent < SENT; sent += PER_PASS)
    {
        for (size_t i = 0; i < PER_PASS; ++i)
            ann.SendTo(server, HelloPacket(ANN));
        Pass();
        ASSERT_EQ(server.Drain(), 0);
    }
    EXPECT_EQ(TakeAll().size(), VoiceRelay::MAX_NODE_DATAGRAMS);
    // Taken, it has room again.
    ann.SendTo(server, HelloPacket(ANN));
    Pass();
    EXPECT_EQ(TakeAll().size(), 1u);
}

// Once the node refused to move a user's address, what comes for that user
// from elsewhere stops here, counted; its own address is served as before.
TEST_F(VoiceRelayTest, AHeldUserIsHeardOnlyFromItsAddressWhileHeld)
{
    PublishRoutes();
    const VoiceRelay::Clock::time_point now = VoiceRelay::Clock::now();
    const std::chrono::hours LONG(1);
    relay.HoldAddress(ANN, ann.Addr(), now + LONG);

    annOtherPort.SendTo(server, Voice(ANN, 0, 1));
    annOtherPort.SendTo(server, HelloPacket(ANN));
    annOtherPort.SendTo(server, KeepAlivePacket(ANN, false));
    Pass();
    EXPECT_EQ(relay.GetHeldDrops(), 3u);
    EXPECT_EQ(relay.GetHandedOverCount(), 0u);
    EXPECT_EQ(bob.Drain(), 0);

    ann.SendTo(server, Voice(ANN, 0, 2));
    ann.SendTo(server, HelloPacket(ANN));
    cid.SendTo(server, HelloPacket(CID)); // another user is not held
    Pass();
    EXPECT_EQ(bob.Drain(), 1);
    EXPECT_EQ(TakeAll().size(), 2u);
    EXPECT_EQ(relay.GetHeldDrops(), 3u);

    struct Case
    {
        const char* what;
        VoiceRelay::Clock::time_point until; // of the hold that ran out
        bool heldAgain;                      // once the address moved
    };
    const Case kCases[] = {
        {"a flipper, just run out", now - std::chrono::milliseconds(1), true},
        {"settled long ago", now - VoiceRelay::HOLD_MEMORY - std::chrono::seconds(1), false},
    };
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.what);
        relay.HoldAddress(ANN, ann.Addr(), c.until);
        annOtherPort.SendTo(server, HelloPacket(ANN));
        Pass();
        EXPECT_EQ(TakeAll().size(), 1u) << "a run-out hold holds nothing";

        // The node moved the address back to ann's port and tells the relay.
        relay.FollowHeldAddress(ANN, ann.Addr(), VoiceRelay::Clock::now() + LONG);
        const uint64_t drops = relay.GetHeldDrops();
        annOtherPort.SendTo(server, HelloPacket(ANN));
        Pass();
        EXPECT_EQ(TakeAll().size(), c.heldAgain ? 0u : 1u);
        EXPECT_EQ(relay.GetHeldDrops() - drops, c.heldAgain ? 1u : 0u);
    }

    // A departed user's id, given to the next user, is not held.
    relay.HoldAddress(ANN, ann.Addr(), VoiceRelay::Clock::now() + LONG);
    relay.ForgetHold(ANN);
    annOtherPort.SendTo(server, HelloPacket(ANN));
    Pass();
    EXPECT_EQ(TakeAll().size(), 1u);
}

// Routes published by the command thread hold from the relay's next packet.
TEST_F(VoiceRelayTest, PublishedRoutesHoldFromTheNextPacket)
{
    EXPECT_EQ(relay.GetRoutesVersion(), 0u);
    PublishRoutes();
    ann.SendTo(server, Voice(ANN, 0, 1));
    Pass();
    EXPECT_EQ(bob.Drain(), 1);

    PublishRoutes(CHANNEL_B); // bob leaves for dan's channel
    EXPECT_EQ(relay.GetRoutesVersion(), 2u);
    ann.SendTo(server, Voice(ANN, 0, 2));
    Pass();
    EXPECT_EQ(bob.Drain(), 0);
    EXPECT_EQ(cid.Drain(), 2);
    bob.SendTo(server, Voice(BOB, 0, 3));
    Pass();
    EXPECT_EQ(dan.Drain(), 1);
}

} // namespace
