// Every packet kind read from arbitrary bytes, each from a heap copy of
// exactly the datagram's length (so a read past it is caught), with every
// accessor touched; then packets built from the bytes and read back.

#include "fuzz/FuzzTargets.h"

#include "core/PacketLayout.h"

#include <ace/ACE.h>

#include <cstring>
#include <memory>

namespace velmoran {
namespace fuzz {

namespace {

// A datagram is at most this long; a longer input is cut, as the socket would.
const size_t MAX_DATAGRAM = 2 * MAX_PACKET_SIZE;

// A writable copy of exactly `len` bytes: parsed audio packets borrow it.
class Datagram
{
public:
    // Allocates at least one byte even when len is 0, so Bytes() is never null for an empty input.
    // Only a positive length is copied, and the block is exactly len bytes long, so a parser that
    // reads past the datagram overruns the heap block.
    Datagram(const uint8_t* data, int len) : m_bytes(new char[len > 0 ? len : 1]), m_len(len)
    {
        if (len > 0)
            std::memcpy(m_bytes.get(), data, static_cast<size_t>(len));
    }
    char* Bytes() { return m_bytes.get(); }
    int Length() const { return m_len; }
    // True only when the whole range [p, p+n) lies inside this copy. It proves that a parsed
    // packet points into the bytes it borrowed rather than into a buffer of its own.
    bool Contains(const char* p, int n) const { return p >= m_bytes.get() && p + n <= m_bytes.get() + m_len; }

private:
    std::unique_ptr<char[]> m_bytes;
    int m_len;
};

// Reads every byte of a range, so the sanitizer sees a range that runs past.
unsigned Sum(const char* bytes, int len)
{
    // The unsigned sum may wrap around; only the reads matter, except in CheckShort's invalid
    // branch, where a sum of 0 means every byte is zero.
    unsigned sum = 0;
    for (int i = 0; i < len; ++i)
        sum += static_cast<unsigned char>(bytes[i]);
    return sum;
}

template <typename Short>
void CheckShort(const uint8_t* data, int len)
{
    Datagram datagram(data, len);
    // The short kinds are built from the copy, not from data, so any write the constructor makes
    // cannot change the bytes the checks compare against.
    Short packet(datagram.Bytes(), len);
    // Unlike the audio kinds, a short packet must expose a non-null buffer whether or not it is
    // valid.
    const char* bytes = packet.GetPacket();
    FUZZ_CHECK(bytes != nullptr);
    if (packet.IsValid())
    {
        FUZZ_CHECK(len >= MINIMUM_PACKET_SIZE);
        FUZZ_CHECK(packet.GetPacketSize() == MINIMUM_PACKET_SIZE);
        // A valid short packet keeps the input's leading PACKET_INDEX_SIZE bytes as they were, and
        // its user id must match the one read straight from the input.
        FUZZ_CHECK(std::memcmp(bytes, data, PACKET_INDEX_SIZE) == 0);
        FUZZ_CHECK(packet.GetUserID() == ReadUInt16(reinterpret_cast<const char*>(data) + PACKET_INDEX_USERID));
    }
    else
    {
        // An invalid short packet must read as MINIMUM_PACKET_SIZE zero bytes with user id 0,
        // whatever the input held.
        FUZZ_CHECK(Sum(bytes, MINIMUM_PACKET_SIZE) == 0);
        FUZZ_CHECK(packet.GetUserID() == 0);
    }
    (void)packet.GetPacketProtocol();
}

// What every audio-family packet read from bytes must hold.
template <typename Audio>
void CheckAudioBytes(const Audio& packet, const Datagram& datagram, int header)
{
    if (!packet.IsValid())
    {
        FUZZ_CHECK(packet.GetPacket() == nullptr);
        FUZZ_CHECK(packet.GetPacketSize() == 0);
        FUZZ_CHECK(packet.GetEncodedAudio() == nullptr);
        FUZZ_CHECK(packet.GetEncodedAudioSize() == 0);
        FUZZ_CHECK(packet.GetSrcUserID() == 0 && packet.GetDestUserID() == 0);
        FUZZ_CHECK(packet.GetChannelID() == 0 && packet.GetPacketNumber() == 0);
        FUZZ_CHECK(packet.GetPacketProtocol() == 0);
        return;
    }
    const int size = packet.GetPacketSize();
    FUZZ_CHECK(size >= header && size <= datagram.Length());
    FUZZ_CHECK(datagram.Contains(packet.GetPacket(), size));
    (void)Sum(packet.GetPacket(), size);
    const int audio = packet.GetEncodedAudioSize();
    // The encoded audio fits in what follows the header, and when it is non-empty it must also lie
    // inside the datagram.
    FUZZ_CHECK(audio >= 0 && audio <= size - header);
    if (audio > 0)
    {
        FUZZ_CHECK(datagram.Contains(packet.GetEncodedAudio(), audio));
        (void)Sum(packet.GetEncodedAudio(), audio);
    }
    (void)packet.GetSrcUserID();
    (void)packet.GetDestUserID();
    (void)packet.GetChannelID();
    (void)packet.GetPacketNumber();
    (void)packet.GetPacketProtocol();

    // A copy owns the same bytes.
    Audio copy(packet);
    FUZZ_CHECK(copy.GetPacketSize() == size);
    // The copy must own a separate buffer holding equal bytes, so a copy stays readable after the
    // datagram it came from is freed.
    FUZZ_CHECK(copy.GetPacket() != packet.GetPacket());
    FUZZ_CHECK(std::memcmp(copy.GetPacket(), packet.GetPacket(), static_cast<size_t>(size)) == 0);
    FUZZ_CHECK(copy.GetEncodedAudioSize() == audio);
}

void CheckAudio(const uint8_t* data, int len)
{
    {
        Datagram datagram(data, len);
        AudioPacket packet(datagram.Bytes(), len);
        CheckAudioBytes(packet, datagram, PACKET_AUDIO_INDEX_DATABEGIN);
        packet.SetForward(true);
        packet.SetDestUserID(7);
        if (packet.IsValid())
        {
            FUZZ_CHECK(datagram.Bytes()[PACKET_INDEX_KIND] == PACKET_KIND_AUDIO_FORWARD);
            FUZZ_CHECK(packet.GetDestUserID() == 7);
        }
        else
        {
            // An invalid packet changes nothing.
            FUZZ_CHECK(len == 0 || std::memcmp(datagram.Bytes(), data, static_cast<size_t>(len)) == 0);
        }
    }
    {
        Datagram datagram(data, len);
        FileStreamPacket packet(datagram.Bytes(), len);
        CheckAudioBytes(packet, datagram, PACKET_AUDIO_INDEX_DATABEGIN);
        if (packet.IsValid())
            FUZZ_CHECK(datagram.Bytes()[PACKET_INDEX_KIND] == PACKET_KIND_FILESTREAM);
        else
            FUZZ_CHECK(len == 0 || std::memcmp(datagram.Bytes(), data, static_cast<size_t>(len)) == 0);
    }
}

void CheckCryptAudio(const uint8_t* data, int len)
{
    // Both flag values are tried on a fresh copy each time, because SetForward may have changed
    // the previous copy.
    for (bool encrypted : {true, false})
    {
        Datagram datagram(data, len);
        CryptAudioPacket packet(datagram.Bytes(), len, encrypted);
        CheckAudioBytes(packet, datagram, PACKET_CRYPTAUDIO_INDEX_DATABEGIN);
        FUZZ_CHECK(packet.IsEncrypted() == encrypted);
        // An encrypted packet exposes no encoded audio, even when its size leaves room for some.
        if (encrypted)
            FUZZ_CHECK(packet.GetEncodedAudio() == nullptr && packet.GetEncodedAudioSize() == 0);
        (void)packet.GetCrc32();
        packet.SetForward(true);
        if (packet.IsValid())
            FUZZ_CHECK(datagram.Bytes()[PACKET_INDEX_KIND] == PACKET_KIND_CRYPTAUDIO_FORWARD);
    }
    {
        Datagram datagram(data, len);
        CryptFileStreamPacket packet(datagram.Bytes(), len, true);
        CheckAudioBytes(packet, datagram, PACKET_CRYPTAUDIO_INDEX_DATABEGIN);
        if (packet.IsValid())
            FUZZ_CHECK(datagram.Bytes()[PACKET_INDEX_KIND] == PACKET_KIND_CRYPTFILESTREAM);
    }
}

// The kind test agrees with the classes: a kind it names parses valid.
void CheckKind(const uint8_t* data, int len)
{
    Datagram datagram(data, len);
    // A kind of 0 means the bytes name no known packet, and nothing more is checked.
    const int kind = GetPacketKind(datagram.Bytes(), len);
    if (kind == 0)
        return;
    const int header = GetPacketHeaderSize(kind);
    FUZZ_CHECK(header > 0);
    // For a named kind, the size field must cover at least that kind's header and fit in the bytes
    // received.
    const int size = ReadUInt16(datagram.Bytes() + PACKET_INDEX_SIZE);
    FUZZ_CHECK(size >= header && size <= len);
    switch (kind)
    {
    case PACKET_KIND_AUDIO:
    case PACKET_KIND_AUDIO_FORWARD:
    case PACKET_KIND_FILESTREAM:
        FUZZ_CHECK(AudioPacket(datagram.Bytes(), len).IsValid());
        break;
    case PACKET_KIND_CRYPTAUDIO:
    case PACKET_KIND_CRYPTAUDIO_FORWARD:
    case PACKET_KIND_CRYPTFILESTREAM:
        FUZZ_CHECK(CryptAudioPacket(datagram.Bytes(), len, true).IsValid());
        break;
    // Every other kind must parse as a HelloPacket.
    default:
        FUZZ_CHECK(HelloPacket(datagram.Bytes(), len).IsValid());
        break;
    }
}

// Packets built from the input's bytes read back as built.
void CheckBuilt(const uint8_t* data, int len)
{
    const char* payload = reinterpret_cast<const char*>(data);
    // Inputs shorter than two bytes use id 0.
    const int ids = len >= 2 ? ReadUInt16(payload) : 0;

    // ids+1 to ids+3 can pass 16 bits, so the read-backs are masked. For example, ids 0xFFFF gives
    // packet number (0xFFFF+3) & 0xFFFF = 2.
    AudioPacket audio(ids, ids + 1, ids + 2, ids + 3, payload, len);
    // A payload longer than the room after the header cannot be built and must leave the packet
    // invalid.
    if (len > MAX_PACKET_SIZE - PACKET_AUDIO_INDEX_DATABEGIN)
    {
        FUZZ_CHECK(!audio.IsValid());
    }
    else
    {
        FUZZ_CHECK(audio.GetPacketSize() == PACKET_AUDIO_INDEX_DATABEGIN + len);
        // The built bytes are sent through a Datagram of exactly their size, as a socket would
        // deliver them, before they are parsed again.
        Datagram sent(reinterpret_cast<const uint8_t*>(audio.GetPacket()), audio.GetPacketSize());
        FUZZ_CHECK(GetPacketKind(sent.Bytes(), sent.Length()) == PACKET_KIND_AUDIO);
        AudioPacket received(sent.Bytes(), sent.Length());
        FUZZ_CHECK(received.GetSrcUserID() == (ids & 0xFFFF));
        FUZZ_CHECK(received.GetPacketNumber() == ((ids + 3) & 0xFFFF));
        FUZZ_CHECK(received.GetEncodedAudioSize() == len);
        FUZZ_CHECK(len == 0 || std::memcmp(received.GetEncodedAudio(), payload, static_cast<size_t>(len)) == 0);
    }

    const int trailer = PACKET_CRYPTAUDIO_INDEX_DATABEGIN + PACKET_CRYPTAUDIO_TRAILER_SIZE;
    CryptAudioPacket crypt(ids, 0, 1, 2, payload, len);
    if (len > MAX_PACKET_SIZE - trailer)
    {
        FUZZ_CHECK(!crypt.IsValid());
    }
    else
    {
        FUZZ_CHECK(crypt.GetPacketSize() == trailer + len);
        FUZZ_CHECK(crypt.GetEncodedAudioSize() == len);
        // The stored CRC is ACE's crc32 of the plain payload, started from 0.
        FUZZ_CHECK(crypt.GetCrc32() == ACE::crc32(payload, static_cast<size_t>(len), 0));
        Datagram sent(reinterpret_cast<const uint8_t*>(crypt.GetPacket()), crypt.GetPacketSize());
        FUZZ_CHECK(GetPacketKind(sent.Bytes(), sent.Length()) == PACKET_KIND_CRYPTAUDIO);
        // The packet is read back as not encrypted, so its audio size is visible and can be
        // compared with len.
        CryptAudioPacket received(sent.Bytes(), sent.Length(), false);
        FUZZ_CHECK(received.GetEncodedAudioSize() == len);
        FUZZ_CHECK(received.GetCrc32() == crypt.GetCrc32());
    }
}

} // namespace

int FuzzPackets(const uint8_t* data, size_t size)
{
    FuzzSetUp();
    QuietLog quiet;
    // The input is cut to twice the largest packet, so oversized datagrams still reach the
    // parsers. The cut also keeps the length within int.
    const int len = static_cast<int>(size < MAX_DATAGRAM ? size : MAX_DATAGRAM);

    // Each check makes its own copies of the input, so in-place writes such as SetForward never
    // leak into a later check.
    CheckKind(data, len);
    CheckShort<HelloPacket>(data, len);
    CheckShort<AcknowledgePacket>(data, len);
    CheckShort<KeepAlivePacket>(data, len);
    CheckAudio(data, len);
    CheckCryptAudio(data, len);
    CheckBuilt(data, len);
    return 0;
}

} // namespace fuzz
} // namespace velmoran
