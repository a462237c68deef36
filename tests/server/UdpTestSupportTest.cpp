#include "server/UdpTestSupport.h"

#include <gtest/gtest.h>

using namespace servertest;

namespace {

// The test clients listen on ports the system hands out, which a program
// elsewhere on the machine may still be sending to: a client retrying its
// hello at a server that has gone once held that port. Such a datagram is
// not the server's answer, or a relay test hears a voice that no server sent.
class UdpTestSupportTest : public VoiceTest
{
protected:
    // A stranger on the server's own address, from a port of its own.
    void SendFromStranger(uint16_t port, const Bytes& bytes)
    {
        const int stranger = testsupport::BoundSocket(SOCK_DGRAM, "127.0.0.1");
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        EXPECT_EQ(::sendto(stranger, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(bytes.size()));
        ::close(stranger);
    }
};

TEST_F(UdpTestSupportTest, ClientsHearOnlyTheServer)
{
    // A hello of another user, as the stray came, and voice a relay could have sent.
    const Bytes strays[] = {HelloBytes(5), ACKNOWLEDGE, VoiceBytes(velmoran::PACKET_KIND_AUDIO, 5, 0, 30)};

    VoiceClient voice(server);
    for (const Bytes& stray : strays)
        SendFromStranger(voice.udp.Port(), stray);
    EXPECT_TRUE(voice.udp.NothingFor());
    voice.udp.Send(HelloBytes(voice.userid));
    EXPECT_EQ(voice.udp.Read(), ACKNOWLEDGE);

    TestClient lines(server);
    for (const Bytes& stray : strays)
        SendFromStranger(lines.udp.LocalPort(), stray);
    lines.udp.SendHello(lines.userid);
    EXPECT_EQ(lines.udp.ReadDatagram(), ACKNOWLEDGE);
}

} // namespace
