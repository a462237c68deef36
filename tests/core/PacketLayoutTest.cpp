/*
 * Tests the wire layout of each packet kind. Building from values must give exact little-endian
 * bytes, reading a received datagram must recover the same fields, and malformed datagrams must be
 * refused without reading past their end or changing them. Received bytes are wrapped in Datagram,
 * and ReadAs picks the packet class for a kind. Short kinds (hello, acknowledge, keep-alive) keep
 * a private copy of their bytes. Audio and file stream packets read in place and change the
 * datagram through setters, while copies of them own their bytes. Crypt kinds add a CRC-32 of the
 * payload and a trailer.
 */
#include "core/PacketLayout.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <ace/ACE.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace velmoran;

namespace {

using Bytes = std::vector<unsigned char>;

// A received datagram in a heap block of exactly its length, so that a read
// past its end is caught by AddressSanitizer.
class Datagram
{
public:
    // Copies the bytes into a new array of exactly their size. For an empty vector the array has
    // length zero, so any read through Data() is out of bounds.
    explicit Datagram(const Bytes& bytes)
        : m_data(new char[bytes.size()]), m_len(static_cast<int>(bytes.size()))
    {
        // The copy is skipped for an empty vector, whose data() pointer may be null.
        if (!bytes.empty())
            std::memcpy(m_data.get(), bytes.data(), bytes.size());
    }
    // Builds from raw bytes, such as another packet's buffer, through the vector constructor.
    Datagram(const char* bytes, int len)
        : Datagram(Bytes(bytes, bytes + len)) {}

    char* Data() { return m_data.get(); }
    int Len() const { return m_len; }

private:
    std::unique_ptr<char[]> m_data;
    int m_len;
};

Bytes BytesOf(const Packet& packet)
{
    // An invalid packet has no buffer, which gives an empty vector instead of a read through null.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(packet.GetPacket());
    return p ? Bytes(p, p + packet.GetPacketSize()) : Bytes();
}

Bytes BytesOf(const char* data, int len)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
    return Bytes(p, p + len);
}

Bytes Concat(Bytes head, const Bytes& tail)
{
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

Bytes Payload(int n)
{
    // Byte i is 0xA0 + i, so a payload read from the wrong offset shows up as a mismatch; from i =
    // 96 the values wrap modulo 256.
    Bytes payload(n);
    for (int i = 0; i < n; ++i)
        payload[i] = static_cast<unsigned char>(0xA0 + i);
    return payload;
}

const char* Chars(const Bytes& bytes)
{
    return reinterpret_cast<const char*>(bytes.data());
}

// Reads a datagram with the class that its kind names.
std::unique_ptr<Packet> ReadAs(int kind, char* data, int len)
{
    // Reply and forward kinds share the class of their base kind. Crypt kinds are read with the
    // third argument true, which the tests below show leaves an enciphered payload hidden. An
    // unknown kind gives null.
    switch (kind)
    {
    case PACKET_KIND_HELLO: return std::make_unique<HelloPacket>(data, len);
    case PACKET_KIND_ACK: return std::make_unique<AcknowledgePacket>(data, len);
    case PACKET_KIND_KEEPALIVE:
    case PACKET_KIND_KEEPALIVE_REPLY: return std::make_unique<KeepAlivePacket>(data, len);
    case PACKET_KIND_AUDIO:
    case PACKET_KIND_AUDIO_FORWARD: return std::make_unique<AudioPacket>(data, len);
    case PACKET_KIND_FILESTREAM: return std::make_unique<FileStreamPacket>(data, len);
    case PACKET_KIND_CRYPTAUDIO:
    case PACKET_KIND_CRYPTAUDIO_FORWARD: return std::make_unique<CryptAudioPacket>(data, len, true);
    case PACKET_KIND_CRYPTFILESTREAM:
        return std::make_unique<CryptFileStreamPacket>(data, len, true);
    default: return nullptr;
    }
}

} // namespace

TEST(PacketLayout, FieldsAreLittleEndianWhateverTheHost)
{
    char bytes[4] = {};
    // 0xBEEF is stored low byte first whatever the host's byte order, and the reads undo the
    // writes exactly.
    WriteUInt16(bytes, 0xBEEF);
    EXPECT_EQ((Bytes{0xEF, 0xBE, 0, 0}), BytesOf(bytes, 4));
    EXPECT_EQ(0xBEEF, ReadUInt16(bytes));
    WriteUInt32(bytes, 0xFEDCBA98u);
    EXPECT_EQ((Bytes{0x98, 0xBA, 0xDC, 0xFE}), BytesOf(bytes, 4));
    EXPECT_EQ(0xFEDCBA98u, ReadUInt32(bytes));
}

TEST(PacketLayout, ShortKindsAreBuiltByteExact)
{
    struct Case { const char* name; std::shared_ptr<Packet> packet; Bytes bytes; };
    // Every short kind is six bytes. The id given to the constructor ends the packet low byte
    // first, so 0x1234 appears as 0x34, 0x12.
    const Case kCases[] = {
        {"hello", std::make_shared<HelloPacket>(5), {0x01, 0x07, 0x06, 0x00, 0x05, 0x00}},
        {"ack", std::make_shared<AcknowledgePacket>(0), {0x02, 0x07, 0x06, 0x00, 0x00, 0x00}},
        {"keep-alive", std::make_shared<KeepAlivePacket>(0x1234, false),
         {0x03, 0x07, 0x06, 0x00, 0x34, 0x12}},
        {"keep-alive reply", std::make_shared<KeepAlivePacket>(0, true),
         {0x06, 0x07, 0x06, 0x00, 0x00, 0x00}},
    };
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.bytes, BytesOf(*c.packet));
        // GetPacketKind on the built bytes agrees with the kind byte, so built packets pass the
        // same check as received ones.
        EXPECT_EQ(c.bytes[PACKET_INDEX_KIND], GetPacketKind(c.packet->GetPacket(), 6));
    }
}

TEST(PacketLayout, ShortKindsReadBackAndRemark)
{
    Datagram hello(Bytes{0x01, 0x05, 0x06, 0x00, 0x2A, 0x01});
    // The protocol byte here is 5, not the 7 of built packets, and it is still read back, so
    // reading does not reject it.
    HelloPacket h(hello.Data(), hello.Len());
    EXPECT_EQ(6, h.GetPacketSize());
    EXPECT_EQ(5, h.GetPacketProtocol());
    EXPECT_EQ(0x012A, h.GetUserID());
    EXPECT_NE(hello.Data(), h.GetPacket()) << "short kinds keep their own bytes";

    Datagram ack(Bytes{0x02, 0x07, 0x06, 0x00, 0x09, 0x00});
    AcknowledgePacket a(ack.Data(), ack.Len());
    EXPECT_EQ(9, a.GetUserID());
    EXPECT_EQ(7, a.GetPacketProtocol());

    // The server turns a keep-alive into its reply in place.
    Datagram keepAlive(Bytes{0x03, 0x05, 0x06, 0x00, 0x11, 0x00});
    // The setters change only the packet's own copy. The reply's kind, protocol and id differ from
    // the datagram, which the last check shows still starts with the keep-alive kind.
    KeepAlivePacket k(keepAlive.Data(), keepAlive.Len());
    k.SetReply(true);
    k.SetPacketProtocol(PACKET_PROTOCOL);
    k.SetUserID(0);
    EXPECT_EQ((Bytes{0x06, 0x07, 0x06, 0x00, 0x00, 0x00}), BytesOf(k));
    k.SetReply(false);
    EXPECT_EQ(PACKET_KIND_KEEPALIVE, k.GetPacket()[PACKET_INDEX_KIND]);
    EXPECT_EQ(0x03, static_cast<unsigned char>(keepAlive.Data()[0])) << "the datagram is untouched";

    // A padded datagram is read as its 6 bytes, and says so.
    Datagram padded(Bytes{0x01, 0x07, 0x08, 0x00, 0x05, 0x00, 0xEE, 0xEE});
    HelloPacket p(padded.Data(), padded.Len());
    EXPECT_EQ((Bytes{0x01, 0x07, 0x06, 0x00, 0x05, 0x00}), BytesOf(p));
}

TEST(PacketLayout, AudioIsBuiltByteExactAndRemarkedForForwarding)
{
    const Bytes payload = Payload(20);
    // The 14-byte header plus the 20 payload bytes gives the size of 34, and 65535 checks that the
    // packet number keeps all 16 bits.
    AudioPacket packet(3, 0, 12, 65535, Chars(payload), 20);
    const Bytes header{0x04, 0x07, 0x22, 0x00, 0x03, 0x00, 0x00, 0x00,
                       0x0C, 0x00, 0xFF, 0xFF, 0x14, 0x00};
    EXPECT_EQ(Concat(header, payload), BytesOf(packet));
    EXPECT_EQ(34, packet.GetPacketSize());
    EXPECT_EQ(3, packet.GetSrcUserID());
    EXPECT_EQ(0, packet.GetDestUserID());
    EXPECT_EQ(12, packet.GetChannelID());
    EXPECT_EQ(65535, packet.GetPacketNumber());
    EXPECT_EQ(PACKET_PROTOCOL, packet.GetPacketProtocol());
    ASSERT_EQ(20, packet.GetEncodedAudioSize());
    EXPECT_EQ(payload, BytesOf(packet.GetEncodedAudio(), 20));

    // SetForward switches only the kind byte between audio and audio forward, both ways, while
    // SetDestUserID writes its two bytes low byte first at the destination index.
    packet.SetForward(true);
    EXPECT_EQ(PACKET_KIND_AUDIO_FORWARD, packet.GetPacket()[PACKET_INDEX_KIND]);
    packet.SetDestUserID(0x0102);
    EXPECT_EQ((Bytes{0x02, 0x01}), BytesOf(packet.GetPacket() + PACKET_AUDIO_INDEX_DESTUSERID, 2));
    packet.SetForward(false);
    EXPECT_EQ(PACKET_KIND_AUDIO, packet.GetPacket()[PACKET_INDEX_KIND]);

    // A null payload of length 0 is accepted and gives a header-only packet whose size equals the
    // data offset.
    AudioPacket empty(1, 2, 3, 4, nullptr, 0);
    EXPECT_EQ(PACKET_AUDIO_INDEX_DATABEGIN, empty.GetPacketSize());
    EXPECT_EQ(0, empty.GetEncodedAudioSize());
}

TEST(PacketLayout, FileStreamsKeepTheirKind)
{
    // The capture starts before building, so the checks below can tell that building logs nothing
    // and SetForward logs one assertion.
    LogCapture log;
    const Bytes payload = Payload(4);
    FileStreamPacket built(7, 8, 9, 10, Chars(payload), 4);
    const Bytes header{0x09, 0x07, 0x12, 0x00, 0x07, 0x00, 0x08, 0x00,
                       0x09, 0x00, 0x0A, 0x00, 0x04, 0x00};
    EXPECT_EQ(Concat(header, payload), BytesOf(built));
    EXPECT_EQ("", log.Text());

    // A file stream has no forward kind, so SetForward(true) keeps the kind and logs a failed
    // assertion.
    built.SetForward(true);
    EXPECT_EQ(PACKET_KIND_FILESTREAM, built.GetPacket()[PACKET_INDEX_KIND]);
    EXPECT_NE(std::string::npos, log.Text().find("Failed assertion 0 in file "));

    // Read as a file stream, an audio datagram is marked 9 in place.
    AudioPacket audio(7, 8, 9, 10, Chars(payload), 4);
    Datagram received(audio.GetPacket(), audio.GetPacketSize());
    // The payload size read back is 4, the same as the audio packet carried.
    FileStreamPacket parsed(received.Data(), received.Len());
    EXPECT_EQ(PACKET_KIND_FILESTREAM, received.Data()[PACKET_INDEX_KIND]);
    EXPECT_EQ(4, parsed.GetEncodedAudioSize());

    // A copy holds bytes equal to the packet it was made from.
    FileStreamPacket copy(parsed);
    EXPECT_EQ(BytesOf(parsed), BytesOf(copy));
}

TEST(PacketLayout, CryptAudioIsBuiltByteExactWithCrc)
{
    // CRC-32 of "123456789" is the standard check value 0xCBF43926.
    const Bytes payload{'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    // Each argument has two distinct bytes, so their order in the header shows. The nine digits
    // give the CRC check value named above, and the payload is followed by
    // PACKET_CRYPTAUDIO_TRAILER_SIZE zero bytes.
    CryptAudioPacket packet(0x0201, 0x0403, 0x0605, 0x0807, Chars(payload), 9);
    const Bytes expected = Concat(
        Concat(Bytes{0x07, 0x07, 0x26, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                     0x00, 0x00, 0x09, 0x00, 0x26, 0x39, 0xF4, 0xCB},
               payload),
        Bytes(PACKET_CRYPTAUDIO_TRAILER_SIZE, 0));
    EXPECT_EQ(expected, BytesOf(packet));
    EXPECT_EQ(0xCBF43926u, packet.GetCrc32());
    // The stored CRC equals ACE::crc32 over the payload alone with initial value 0.
    EXPECT_EQ(ACE::crc32(payload.data(), payload.size(), 0), packet.GetCrc32());
    // A built packet is not marked encrypted, so its payload can be read back.
    EXPECT_FALSE(packet.IsEncrypted());
    ASSERT_EQ(9, packet.GetEncodedAudioSize());
    EXPECT_EQ(payload, BytesOf(packet.GetEncodedAudio(), 9));

    packet.SetForward(true);
    EXPECT_EQ(PACKET_KIND_CRYPTAUDIO_FORWARD, packet.GetPacket()[PACKET_INDEX_KIND]);
    packet.SetForward(false);
    EXPECT_EQ(PACKET_KIND_CRYPTAUDIO, packet.GetPacket()[PACKET_INDEX_KIND]);

    // The capture starts here so it sees only the one assertion from SetForward on a crypt file
    // stream, which keeps its kind.
    LogCapture log;
    CryptFileStreamPacket stream(1, 2, 3, 4, Chars(payload), 9);
    EXPECT_EQ(PACKET_KIND_CRYPTFILESTREAM, stream.GetPacket()[PACKET_INDEX_KIND]);
    // The ids differ but the payload is the same, and so is the CRC, so the CRC covers only the
    // payload.
    EXPECT_EQ(packet.GetCrc32(), stream.GetCrc32());
    stream.SetForward(true);
    EXPECT_EQ(PACKET_KIND_CRYPTFILESTREAM, stream.GetPacket()[PACKET_INDEX_KIND]);
    EXPECT_EQ(1u, log.Lines().size());
}

TEST(PacketLayout, ReceivedCryptAudioHidesAnEncipheredPayload)
{
    const Bytes payload = Payload(30);
    CryptAudioPacket built(4, 5, 6, 7, Chars(payload), 30);
    Datagram received(built.GetPacket(), built.GetPacketSize());

    // Read with true, the payload counts as enciphered. It is hidden as null with size 0, while
    // the header fields and the stored CRC can still be read.
    CryptAudioPacket enciphered(received.Data(), received.Len(), true);
    EXPECT_TRUE(enciphered.IsEncrypted());
    EXPECT_EQ(nullptr, enciphered.GetEncodedAudio());
    EXPECT_EQ(0, enciphered.GetEncodedAudioSize());
    EXPECT_EQ(built.GetCrc32(), enciphered.GetCrc32());
    EXPECT_EQ(4, enciphered.GetSrcUserID());
    EXPECT_EQ(5, enciphered.GetDestUserID());

    // The server relays kind 8 as 7 without copying.
    received.Data()[PACKET_INDEX_KIND] = PACKET_KIND_CRYPTAUDIO_FORWARD;
    CryptAudioPacket relayed(received.Data(), received.Len(), true);
    relayed.SetForward(false);
    // The packet's buffer is the received block itself, so SetForward(false) rewrites the
    // datagram's own kind byte.
    EXPECT_EQ(received.Data(), relayed.GetPacket());
    EXPECT_EQ(PACKET_KIND_CRYPTAUDIO, received.Data()[PACKET_INDEX_KIND]);

    // Read with false, the same bytes expose the 30 payload bytes, and the stored CRC matches
    // them.
    CryptAudioPacket plain(received.Data(), received.Len(), false);
    ASSERT_EQ(30, plain.GetEncodedAudioSize());
    EXPECT_EQ(plain.GetCrc32(), ACE::crc32(plain.GetEncodedAudio(), 30, 0));

    // A copy keeps the encrypted flag as well as equal bytes.
    CryptAudioPacket copy(enciphered);
    EXPECT_TRUE(copy.IsEncrypted());
    EXPECT_EQ(BytesOf(enciphered), BytesOf(copy));
}

TEST(PacketLayout, ReceivedAudioIsReadInPlaceAndCopiesOwnTheirBytes)
{
    const Bytes payload = Payload(10);
    AudioPacket built(21, 22, 23, 24, Chars(payload), 10);
    auto received = std::make_unique<Datagram>(built.GetPacket(), built.GetPacketSize());
    // The kind is set to forward first, so SetForward(false) on the in-place packet has a visible
    // effect on the datagram.
    received->Data()[PACKET_INDEX_KIND] = PACKET_KIND_AUDIO_FORWARD;

    AudioPacket inPlace(received->Data(), received->Len());
    EXPECT_EQ(received->Data(), inPlace.GetPacket());
    inPlace.SetForward(false);
    EXPECT_EQ(PACKET_KIND_AUDIO, received->Data()[PACKET_INDEX_KIND]);

    // The copy gets its own buffer: changing its destination leaves the original's 22, and it can
    // still be read after the datagram is freed below.
    AudioPacket copy(inPlace);
    EXPECT_NE(inPlace.GetPacket(), copy.GetPacket());
    EXPECT_EQ(BytesOf(inPlace), BytesOf(copy));
    copy.SetDestUserID(99);
    EXPECT_EQ(22, inPlace.GetDestUserID());

    // The copy outlives the received bytes.
    received.reset();
    EXPECT_EQ(21, copy.GetSrcUserID());
    EXPECT_EQ(payload, BytesOf(copy.GetEncodedAudio(), copy.GetEncodedAudioSize()));
}

TEST(PacketLayout, SizeFieldsBoundTheReadAudio)
{
    // 40 bytes whose size field says 30 and whose audio size says 20: the
    // packet is 30 bytes and its audio does not fit.
    Bytes bytes(40, 0);
    bytes[0] = PACKET_KIND_AUDIO;
    bytes[1] = PACKET_PROTOCOL;
    bytes[2] = 30;
    bytes[12] = 20;
    Datagram longer(bytes);
    AudioPacket audio(longer.Data(), longer.Len());
    // The size field counts over the 40-byte length. 14 header bytes plus 20 audio would need 34,
    // more than 30, so the audio size reads as 0.
    EXPECT_EQ(30, audio.GetPacketSize());
    EXPECT_EQ(0, audio.GetEncodedAudioSize());

    // With 16, 14 + 16 = 30 fits exactly.
    bytes[12] = 16;
    Datagram fits(bytes);
    EXPECT_EQ(16, AudioPacket(fits.Data(), fits.Len()).GetEncodedAudioSize());

    // Crypt audio: the payload must end before the size field's end.
    Bytes crypt(30, 0);
    crypt[0] = PACKET_KIND_CRYPTAUDIO;
    crypt[2] = 30;
    // The header, 11 payload bytes and the trailer do not fit in the 30 given by the size field,
    // so no payload is exposed, even when the packet is read as unencrypted.
    crypt[14] = 11;
    Datagram tooBig(crypt);
    LogCapture log;
    CryptAudioPacket plain(tooBig.Data(), tooBig.Len(), false);
    EXPECT_EQ(0, plain.GetEncodedAudioSize());
}

TEST(PacketLayout, InvalidDatagramsAreRefusedWithoutReadingPastThem)
{
    // Writes kind, protocol and a little-endian 16-bit size only as far as len allows, so short
    // datagrams really end early.
    auto header = [](int kind, int size, int len) {
        Bytes bytes(len, 0);
        if (len > 0) bytes[0] = static_cast<unsigned char>(kind);
        if (len > 1) bytes[1] = PACKET_PROTOCOL;
        if (len > 2) bytes[2] = static_cast<unsigned char>(size & 0xFF);
        if (len > 3) bytes[3] = static_cast<unsigned char>(size >> 8);
        return bytes;
    };
    struct Case { const char* name; int kind; Bytes bytes; };
    // The cases cover datagrams too short for their kind's header, size fields below a kind's
    // minimum or above the bytes received, sizes past the datagram limit, and unknown kinds. For
    // the unknown kinds ReadAs builds nothing, so only GetPacketKind is checked.
    const Case kCases[] = {
        {"empty", PACKET_KIND_AUDIO, {}},
        {"one byte", PACKET_KIND_HELLO, {0x01}},
        {"hello of 5 bytes", PACKET_KIND_HELLO, header(PACKET_KIND_HELLO, 5, 5)},
        {"keep-alive of 5 bytes", PACKET_KIND_KEEPALIVE, header(PACKET_KIND_KEEPALIVE, 6, 5)},
        {"audio of 5 bytes", PACKET_KIND_AUDIO, header(PACKET_KIND_AUDIO, 5, 5)},
        {"crypt audio of 5 bytes", PACKET_KIND_CRYPTAUDIO, header(PACKET_KIND_CRYPTAUDIO, 5, 5)},
        {"hello size 0", PACKET_KIND_HELLO, header(PACKET_KIND_HELLO, 0, 6)},
        {"ack size 5", PACKET_KIND_ACK, header(PACKET_KIND_ACK, 5, 6)},
        {"audio of 10 bytes", PACKET_KIND_AUDIO, header(PACKET_KIND_AUDIO, 10, 10)},
        {"audio size 13", PACKET_KIND_AUDIO_FORWARD, header(PACKET_KIND_AUDIO_FORWARD, 13, 30)},
        {"file stream size 6", PACKET_KIND_FILESTREAM, header(PACKET_KIND_FILESTREAM, 6, 30)},
        {"crypt audio size 19", PACKET_KIND_CRYPTAUDIO_FORWARD,
         header(PACKET_KIND_CRYPTAUDIO_FORWARD, 19, 40)},
        {"crypt audio of 14 bytes", PACKET_KIND_CRYPTAUDIO, header(PACKET_KIND_CRYPTAUDIO, 14, 14)},
        {"hello size 7 in 6", PACKET_KIND_HELLO, header(PACKET_KIND_HELLO, 7, 6)},
        {"keep-alive reply size 100", PACKET_KIND_KEEPALIVE_REPLY,
         header(PACKET_KIND_KEEPALIVE_REPLY, 100, 6)},
        {"audio 30 bytes size 40", PACKET_KIND_AUDIO, header(PACKET_KIND_AUDIO, 40, 30)},
        {"file stream size 65535", PACKET_KIND_FILESTREAM, header(PACKET_KIND_FILESTREAM, 65535, 20)},
        {"crypt file stream size 30 in 29", PACKET_KIND_CRYPTFILESTREAM,
         header(PACKET_KIND_CRYPTFILESTREAM, 30, 29)},
        {"600 bytes cut to 512", PACKET_KIND_AUDIO_FORWARD,
         header(PACKET_KIND_AUDIO_FORWARD, 600, MAX_PACKET_SIZE)},
        {"600 crypt bytes cut to 512", PACKET_KIND_CRYPTAUDIO_FORWARD,
         header(PACKET_KIND_CRYPTAUDIO_FORWARD, 600, MAX_PACKET_SIZE)},
        {"kind 0", 0, header(0, 6, 6)},
        {"kind 11", 0, header(11, 30, 30)},
        {"kind 255", 0, header(255, 6, 6)},
    };
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.name);
        // The bytes are kept aside so the last check can prove nothing was written into the
        // datagram, not even a kind change.
        const Bytes before = c.bytes;
        Datagram datagram(c.bytes);
        // A new capture for each case lets a line logged by any one case fail just that case.
        LogCapture log;
        // Every case must already be refused by GetPacketKind, which returns 0.
        EXPECT_EQ(0, GetPacketKind(datagram.Data(), datagram.Len()));
        // The case's kind, not the datagram's, picks the class, so each class meets the malformed
        // bytes meant for it.
        std::unique_ptr<Packet> packet = ReadAs(c.kind, datagram.Data(), datagram.Len());
        EXPECT_EQ("", log.Text()) << "a datagram from the network is refused quietly";
        if (!packet)
            continue;
        EXPECT_FALSE(packet->IsValid());
        EXPECT_EQ(0, packet->GetPacketSize());
        // An invalid audio packet has no buffer: every getter gives 0 or null, the setters are
        // called to check that they do not make it valid, and a copy still has size 0.
        if (auto* audio = dynamic_cast<AudioPacket*>(packet.get()))
        {
            EXPECT_EQ(nullptr, audio->GetPacket());
            EXPECT_EQ(nullptr, audio->GetEncodedAudio());
            EXPECT_EQ(0, audio->GetEncodedAudioSize());
            EXPECT_EQ(0, audio->GetSrcUserID() + audio->GetDestUserID() +
                             audio->GetChannelID() + audio->GetPacketNumber() +
                             audio->GetPacketProtocol());
            audio->SetForward(true);
            audio->SetDestUserID(7);
            EXPECT_EQ(0, AudioPacket(*audio).GetPacketSize());
        }
        else if (auto* crypt = dynamic_cast<CryptAudioPacket*>(packet.get()))
        {
            EXPECT_EQ(nullptr, crypt->GetPacket());
            EXPECT_EQ(0u, crypt->GetCrc32());
            EXPECT_EQ(0, crypt->GetSrcUserID() + crypt->GetDestUserID());
            crypt->SetForward(true);
            crypt->SetDestUserID(7);
            EXPECT_EQ(0, CryptAudioPacket(*crypt).GetPacketSize());
        }
        else
        {
            // Short kinds keep their own six bytes, which stay zero when the datagram is refused.
            EXPECT_EQ(Bytes(MINIMUM_PACKET_SIZE, 0), BytesOf(packet->GetPacket(), MINIMUM_PACKET_SIZE));
        }
        EXPECT_EQ(before, BytesOf(datagram.Data(), datagram.Len())) << "an invalid datagram stays as it was";
    }
}

TEST(PacketLayout, EveryWellFormedKindIsRecognised)
{
    const Bytes payload = Payload(3);
    HelloPacket hello(1);
    AcknowledgePacket ack(1);
    KeepAlivePacket keepAlive(1, false), reply(1, true);
    AudioPacket audio(1, 0, 1, 1, Chars(payload), 3), forward(audio);
    forward.SetForward(true);
    FileStreamPacket stream(1, 2, 1, 1, Chars(payload), 3);
    CryptAudioPacket crypt(1, 0, 1, 1, Chars(payload), 3), cryptForward(crypt);
    cryptForward.SetForward(true);
    CryptFileStreamPacket cryptStream(1, 2, 1, 1, Chars(payload), 3);
    // Entry kind-1 holds a packet of kind number kind, from 1 to 10, and the forward variants are
    // copies with SetForward applied.
    const Packet* kPackets[] = {&hello, &ack, &keepAlive, &audio, &forward, &reply,
                                &crypt, &cryptForward, &stream, &cryptStream};
    for (int kind = 1; kind <= 10; ++kind)
    {
        SCOPED_TRACE(kind);
        const Packet& p = *kPackets[kind - 1];
        Datagram datagram(p.GetPacket(), p.GetPacketSize());
        EXPECT_EQ(kind, GetPacketKind(datagram.Data(), datagram.Len()));
        std::unique_ptr<Packet> read = ReadAs(kind, datagram.Data(), datagram.Len());
        ASSERT_TRUE(read);
        // Reading the bytes back through the class ReadAs picks must give them back exactly.
        EXPECT_EQ(BytesOf(p), BytesOf(*read));
    }
}

TEST(PacketLayout, BuildersRefusePacketsOverOneDatagram)
{
    const Bytes payload = Payload(MAX_PACKET_SIZE);
    // Room is the largest payload that still fits in MAX_PACKET_SIZE after the header, and for
    // crypt kinds also after the trailer.
    const int audioRoom = MAX_PACKET_SIZE - PACKET_AUDIO_INDEX_DATABEGIN;
    const int cryptRoom =
        MAX_PACKET_SIZE - PACKET_CRYPTAUDIO_INDEX_DATABEGIN - PACKET_CRYPTAUDIO_TRAILER_SIZE;
    struct Case { const char* name; std::function<std::unique_ptr<Packet>(int)> build; int room; };
    const Case kCases[] = {
        {"audio", [&](int n) { return std::make_unique<AudioPacket>(1, 0, 1, 1, Chars(payload), n); },
         audioRoom},
        {"file stream",
         [&](int n) { return std::make_unique<FileStreamPacket>(1, 0, 1, 1, Chars(payload), n); },
         audioRoom},
        {"crypt audio",
         [&](int n) { return std::make_unique<CryptAudioPacket>(1, 0, 1, 1, Chars(payload), n); },
         cryptRoom},
        {"crypt file stream",
         [&](int n) {
             return std::make_unique<CryptFileStreamPacket>(1, 0, 1, 1, Chars(payload), n);
         },
         cryptRoom},
    };
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.name);
        LogCapture log;
        EXPECT_EQ(MAX_PACKET_SIZE, c.build(c.room)->GetPacketSize());
        EXPECT_EQ("", log.Text());

        // One byte more does not fit: the builder gives an invalid packet with no buffer and logs
        // the failed size assertion.
        std::unique_ptr<Packet> tooBig = c.build(c.room + 1);
        EXPECT_FALSE(tooBig->IsValid());
        EXPECT_EQ(nullptr, tooBig->GetPacket());
        EXPECT_NE(std::string::npos, log.Text().find("Failed assertion packet_size <= MAX_PACKET_SIZE"));

        log.Clear();
        // A negative length is refused as well, with exactly one logged line.
        EXPECT_FALSE(c.build(-1)->IsValid());
        EXPECT_EQ(1u, log.Lines().size());
    }
}
