// A client node logged in and joined to a channel with three peers, fed
// datagrams from the server's address, from each peer's announced address
// and from an address nobody announced: raw bytes, and packets of every
// kind built with a chosen source, a size field that may lie and any
// payload. The peers announce the codec values the input gives them.
//
// The input: 12 bytes of codec values (band mode, frame size, encoded frame
// size and frames per packet for each peer), then steps. A step byte: its
// low three bits choose the step, the next two the sender (0 the server,
// 1 to 2 a peer, 3 the stray address):
//   0, 1 RAW    n = next byte + 1; the next n bytes
//   2 BUILT     kind = next byte % 12; source = next byte (0 to 3 the
//               server and the peers, else itself); size field = next two
//               bytes, or the true size when they are 0; payload n = next
//               byte bytes
//   3 VOICE     a voice packet of peer k (next byte % 3) numbered by the next
//               two bytes, payload n = next byte bytes
//   4 TICK      the one-second timer
//   5 LINE      the input up to its next LF, sent as a server line
//   6 HOST      the host calls the node: action = next byte, argument = the one after
//   7 UPDATE    peer k (next byte % 3) announces new codec values (4 bytes)

#include "fuzz/FuzzTargets.h"
#include "fuzz/client/ClientFuzzHarness.h"

#include "core/PacketLayout.h"

#include <algorithm>

namespace velmoran {
namespace fuzz {

namespace {

const size_t MAX_INPUT_SIZE = 0x8000;
const int MAX_STEPS = 400;
const int PEER_COUNT = 3;
const int FIRST_PEER = 7;
const int FRAME_SIZES[] = {160, 320, 640, 0, 1, 161, 0x7fff, -320};

std::string PeerLine(const char* command, int peer, Script& script)
{
    const int bandmode = script.Byte() % 5 - 1;
    const int framesize = FRAME_SIZES[script.Byte() % 8];
    const int encoded = script.Byte() - 8;
    const int fpp = script.Byte() % 12 - 1;
    return std::string(command) + " userid=" + std::to_string(FIRST_PEER + peer) + " nickname=\"p" +
           std::to_string(peer) + "\" address=\"127.0.0.1\" soundport=" + std::to_string(20000 + peer) +
           " channel=\"/a/\" channelid=2 bandmode=" + std::to_string(bandmode) + " framesize=" +
           std::to_string(framesize) + " encodedframesize=" + std::to_string(encoded) + " fpp=" +
           std::to_string(fpp) + " statusmode=0 statusmessage=\"\" packetprotocol=7";
}

ACE_INET_Addr Sender(ClientFuzzHarness& harness, int which)
{
    if (which == 0)
        return harness.ServerUdpAddress();
    if (which <= 2)
        return harness.UserAddress(FIRST_PEER + which - 1);
    return harness.StrayAddress();
}

int SourceId(int byte)
{
    if (byte == 0)
        return 0;
    if (byte <= PEER_COUNT)
        return FIRST_PEER + byte - 1;
    return byte;
}

std::string Built(Script& script)
{
    const int kind = script.Byte() % 12;
    const int source = SourceId(script.Byte());
    const int sizeField = script.Word();
    const std::string payload = script.Take(static_cast<size_t>(script.Byte()));
    const int header = std::max(GetPacketHeaderSize(kind), MINIMUM_PACKET_SIZE);
    std::string bytes(static_cast<size_t>(header), '\0');
    bytes[PACKET_INDEX_KIND] = static_cast<char>(kind);
    bytes[PACKET_INDEX_PROTOCOL] = static_cast<char>(PACKET_PROTOCOL);
    bytes += payload;
    WriteUInt16(&bytes[PACKET_INDEX_SIZE],
                static_cast<uint16_t>(sizeField != 0 ? sizeField : static_cast<int>(bytes.size())));
    WriteUInt16(&bytes[PACKET_INDEX_USERID], static_cast<uint16_t>(source));
    if (header >= PACKET_AUDIO_INDEX_DATABEGIN)
    {
        WriteUInt16(&bytes[PACKET_AUDIO_INDEX_CHANNELID], 2);
        WriteUInt16(&bytes[PACKET_AUDIO_INDEX_DATASIZE], static_cast<uint16_t>(payload.size()));
    }
    return bytes;
}

std::string Voice(Script& script)
{
    const int peer = script.Byte() % PEER_COUNT;
    const int number = script.Word();
    const std::string payload = script.Take(static_cast<size_t>(script.Byte()));
    AudioPacket packet(FIRST_PEER + peer, 0, 2, number, payload.data(), static_cast<int>(payload.size()));
    if (!packet.IsValid())
        return payload;
    return std::string(packet.GetPacket(), static_cast<size_t>(packet.GetPacketSize()));
}

} // namespace

int FuzzClientUdp(const uint8_t* data, size_t size)
{
    QuietLog quiet;
    if (size > MAX_INPUT_SIZE)
        size = MAX_INPUT_SIZE;
    ClientFuzzHarness harness;
    if (!harness.IsUsable() || !harness.Connect())
        return 0;
    Script script(data, size);
    const int own = ClientFuzzHarness::OWN_ID;
    harness.Handshake(own);
    harness.SendLine("accepted userid=" + std::to_string(own) +
                     " nickname=\"me\" address=\"127.0.0.1\" soundport=1 bandmode=1 framesize=320"
                     " encodedframesize=42 fpp=2");
    harness.SendLine("addchannel channel=\"/\" channelid=1");
    harness.SendLine("addchannel channel=\"/a/\" channelid=2");
    for (int peer = 0; peer < PEER_COUNT; ++peer)
        harness.SendLine(PeerLine("adduser", peer, script));
    harness.SendLine("joined channel=\"/a/\" channelid=2");

    for (int steps = 0; steps < MAX_STEPS && !script.AtEnd(); ++steps)
    {
        const int step = script.Byte();
        const ACE_INET_Addr from = Sender(harness, (step >> 3) & 3);
        switch (step & 7)
        {
        case 0:
        case 1:
            harness.Datagram(script.Take(static_cast<size_t>(script.Byte()) + 1), from);
            break;
        case 2:
            harness.Datagram(Built(script), from);
            break;
        case 3:
            harness.Datagram(Voice(script), from);
            break;
        case 4:
            harness.Tick(client::ClientNode::TIMER_ONE_SECOND);
            break;
        case 5:
            harness.Send(script.TakeLine());
            break;
        case 6:
        {
            const int action = script.Byte();
            harness.HostAction(action, script.Byte());
            break;
        }
        default:
            harness.SendLine(PeerLine("updateuser", script.Byte() % PEER_COUNT, script));
            break;
        }
        harness.CheckState();
    }
    harness.Finish();
    return 0;
}

} // namespace fuzz
} // namespace velmoran
