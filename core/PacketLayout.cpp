/*
 * Lays out the server's UDP packets as bytes and reads them back. Every packet starts with a kind
 * byte, a protocol byte and a 16-bit little-endian size; GetPacketKind and the parsing
 * constructors check that size against the datagram's length before fields are taken from it. The
 * short kinds copy their fixed header into bytes of their own. The audio family keeps its bytes in
 * detail::PacketBytes, either built and owned, or borrowed from the caller's buffer, which is then
 * read and written in place. Building checks the payload against MAX_PACKET_SIZE before any bytes
 * are allocated.
 */
#include "core/PacketLayout.h"

#include "core/vqassert.h"

#include <ace/ACE.h>

#include <cstring>

namespace velmoran {

uint16_t ReadUInt16(const char* bytes)
{
    const unsigned char* b = reinterpret_cast<const unsigned char*>(bytes);
    // Little-endian: bytes 34 12 read as 0x1234. Going through unsigned char keeps a byte such as
    // 0xFF from being sign-extended.
    return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

void WriteUInt16(char* bytes, uint16_t value)
{
    bytes[0] = static_cast<char>(value & 0xFF);
    // The low byte goes first, matching ReadUInt16.
    bytes[1] = static_cast<char>(value >> 8);
}

uint32_t ReadUInt32(const char* bytes)
{
    const unsigned char* b = reinterpret_cast<const unsigned char*>(bytes);
    return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
           (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

void WriteUInt32(char* bytes, uint32_t value)
{
    // Byte i takes bits 8i to 8i+7, so 0x11223344 is written as 44 33 22 11.
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

int GetPacketHeaderSize(int kind)
{
    // This is the header a kind needs before its size field can be trusted. Any unknown kind gives
    // 0, which GetPacketKind turns into a rejection.
    switch (kind)
    {
    case PACKET_KIND_HELLO:
    case PACKET_KIND_ACK:
    case PACKET_KIND_KEEPALIVE:
    case PACKET_KIND_KEEPALIVE_REPLY:
        return MINIMUM_PACKET_SIZE;
    case PACKET_KIND_AUDIO:
    case PACKET_KIND_AUDIO_FORWARD:
    case PACKET_KIND_FILESTREAM:
        return PACKET_AUDIO_INDEX_DATABEGIN;
    case PACKET_KIND_CRYPTAUDIO:
    case PACKET_KIND_CRYPTAUDIO_FORWARD:
    case PACKET_KIND_CRYPTFILESTREAM:
        return PACKET_CRYPTAUDIO_INDEX_DATABEGIN;
    default:
        return 0;
    }
}

namespace {

// The size field of `bytes` when it lies in [header, len], else 0. Reads
// nothing unless `len` covers the header.
int CheckedSize(const char* bytes, int len, int header)
{
    if (!bytes || len < header)
        return 0;
    int size = ReadUInt16(bytes + PACKET_INDEX_SIZE);
    // A 20-byte datagram whose size field says 30 gives 0. One whose field says 12, with a header
    // of 12 or less, gives 12, and the bytes after those 12 are ignored.
    return size >= header && size <= len ? size : 0;
}

void BuildShort(char* out, int kind, int userid)
{
    out[PACKET_INDEX_KIND] = static_cast<char>(kind);
    out[PACKET_INDEX_PROTOCOL] = static_cast<char>(PACKET_PROTOCOL);
    WriteUInt16(out + PACKET_INDEX_SIZE, MINIMUM_PACKET_SIZE);
    // The cast keeps the low 16 bits, so user id 70000 is written as 4464.
    WriteUInt16(out + PACKET_INDEX_USERID, static_cast<uint16_t>(userid));
}

// The object keeps 6 bytes, so its size field says 6 even when a peer
// padded the datagram.
void ParseShort(char* out, const char* bytes, int len)
{
    // Zeroing first means a rejected datagram leaves every field at 0, so its size then reads as
    // 0.
    std::memset(out, 0, MINIMUM_PACKET_SIZE);
    if (!CheckedSize(bytes, len, MINIMUM_PACKET_SIZE))
        return;
    std::memcpy(out, bytes, MINIMUM_PACKET_SIZE);
    WriteUInt16(out + PACKET_INDEX_SIZE, MINIMUM_PACKET_SIZE);
}

int ShortSize(const char* bytes)
{
    return ReadUInt16(bytes + PACKET_INDEX_SIZE);
}

int ShortUserID(const char* bytes)
{
    return ReadUInt16(bytes + PACKET_INDEX_USERID);
}

int ShortProtocol(const char* bytes)
{
    return static_cast<unsigned char>(bytes[PACKET_INDEX_PROTOCOL]);
}

// A payload that fits one datagram after `overhead` bytes of layout.
bool CanBuild(const char* enc_data, int enc_length, int overhead)
{
    // A null pointer with zero length is allowed and builds a packet with an empty payload.
    if (enc_length < 0 || (enc_length > 0 && !enc_data))
    {
        VQFAIL("enc_length >= 0 && (enc_data || !enc_length)");
        return false;
    }
    // The payload plus the layout's own bytes must fit in MAX_PACKET_SIZE; otherwise nothing is
    // allocated and the packet stays empty.
    if (enc_length > MAX_PACKET_SIZE - overhead)
    {
        VQFAIL("packet_size <= MAX_PACKET_SIZE");
        return false;
    }
    return true;
}

} // namespace

int GetPacketKind(const char* data, int len)
{
    // The kind byte is read only once the datagram holds the minimum header. After that, the
    // header size of that kind decides how much the size field must cover.
    if (!data || len < MINIMUM_PACKET_SIZE)
        return 0;
    int kind = static_cast<unsigned char>(data[PACKET_INDEX_KIND]);
    int header = GetPacketHeaderSize(kind);
    if (!header || !CheckedSize(data, len, header))
        return 0;
    return kind;
}

// Short kinds ---------------------------------------------------------------

HelloPacket::HelloPacket(int userid)
{
    // The size field is always MINIMUM_PACKET_SIZE for a built short packet.
    BuildShort(m_bytes, PACKET_KIND_HELLO, userid);
}

HelloPacket::HelloPacket(const char* bytes, int len)
{
    // A datagram that fails the size check leaves a packet of all zero bytes, never a partly
    // filled one.
    ParseShort(m_bytes, bytes, len);
}

int HelloPacket::GetPacketSize() const { return ShortSize(m_bytes); }
int HelloPacket::GetPacketProtocol() const { return ShortProtocol(m_bytes); }
int HelloPacket::GetUserID() const { return ShortUserID(m_bytes); }

void HelloPacket::SetUserID(int userid)
{
    WriteUInt16(m_bytes + PACKET_INDEX_USERID, static_cast<uint16_t>(userid));
}

AcknowledgePacket::AcknowledgePacket(int userid)
{
    BuildShort(m_bytes, PACKET_KIND_ACK, userid);
}

AcknowledgePacket::AcknowledgePacket(const char* bytes, int len)
{
    ParseShort(m_bytes, bytes, len);
}

int AcknowledgePacket::GetPacketSize() const { return ShortSize(m_bytes); }
int AcknowledgePacket::GetPacketProtocol() const { return ShortProtocol(m_bytes); }
int AcknowledgePacket::GetUserID() const { return ShortUserID(m_bytes); }

KeepAlivePacket::KeepAlivePacket(int userid, bool reply)
{
    // One class serves both directions: the reply flag only picks the kind byte, which SetReply
    // can change later.
    BuildShort(m_bytes, reply ? PACKET_KIND_KEEPALIVE_REPLY : PACKET_KIND_KEEPALIVE, userid);
}

KeepAlivePacket::KeepAlivePacket(const char* bytes, int len)
{
    ParseShort(m_bytes, bytes, len);
}

int KeepAlivePacket::GetPacketSize() const { return ShortSize(m_bytes); }
int KeepAlivePacket::GetPacketProtocol() const { return ShortProtocol(m_bytes); }
int KeepAlivePacket::GetUserID() const { return ShortUserID(m_bytes); }

void KeepAlivePacket::SetPacketProtocol(int protocol)
{
    // The protocol value is stored as given, cut to its low 8 bits.
    m_bytes[PACKET_INDEX_PROTOCOL] = static_cast<char>(protocol);
}

void KeepAlivePacket::SetUserID(int userid)
{
    WriteUInt16(m_bytes + PACKET_INDEX_USERID, static_cast<uint16_t>(userid));
}

void KeepAlivePacket::SetReply(bool reply)
{
    m_bytes[PACKET_INDEX_KIND] =
        static_cast<char>(reply ? PACKET_KIND_KEEPALIVE_REPLY : PACKET_KIND_KEEPALIVE);
}

// Audio-family bytes --------------------------------------------------------

namespace detail {

PacketBytes::PacketBytes(const PacketBytes& other)
{
    // Copying an empty PacketBytes leaves this one empty too.
    if (!other.m_data)
        return;
    // The copy always owns its bytes, even when the source only borrowed a caller's buffer, so the
    // copy does not depend on that buffer.
    m_owned.reset(new char[other.m_size]);
    std::memcpy(m_owned.get(), other.m_data, other.m_size);
    m_data = m_owned.get();
    m_size = other.m_size;
}

char* PacketBytes::Allocate(int kind, int size)
{
    // The trailing () zero-fills the block, so every field not written afterwards reads as 0.
    m_owned.reset(new char[size]());
    m_data = m_owned.get();
    m_size = size;
    m_data[PACKET_INDEX_KIND] = static_cast<char>(kind);
    m_data[PACKET_INDEX_PROTOCOL] = static_cast<char>(PACKET_PROTOCOL);
    // The size field holds the whole packet length, header included.
    WriteUInt16(m_data + PACKET_INDEX_SIZE, static_cast<uint16_t>(size));
    return m_data;
}

void PacketBytes::Borrow(char* bytes, int len, int header)
{
    // The owned block is dropped first, so a PacketBytes never holds an owned block and a borrowed
    // one at once.
    m_owned.reset();
    m_size = CheckedSize(bytes, len, header);
    // When the check fails, the packet is empty, with null data and size 0. Otherwise it points
    // into the caller's buffer without copying, so writes such as SetDestUserID change that
    // buffer, and the buffer must outlive the packet.
    m_data = m_size ? bytes : nullptr;
}

void PacketBytes::SetField16(int offset, int value)
{
    // On an empty packet the write is ignored.
    if (m_data)
        WriteUInt16(m_data + offset, static_cast<uint16_t>(value));
}

} // namespace detail

namespace {

void WriteAudioIds(char* data, int srcuserid, int destuserid, int channelid, int packetno)
{
    // Each id is cut to 16 bits and written little-endian.
    WriteUInt16(data + PACKET_AUDIO_INDEX_SRCUSERID, static_cast<uint16_t>(srcuserid));
    WriteUInt16(data + PACKET_AUDIO_INDEX_DESTUSERID, static_cast<uint16_t>(destuserid));
    WriteUInt16(data + PACKET_AUDIO_INDEX_CHANNELID, static_cast<uint16_t>(channelid));
    WriteUInt16(data + PACKET_AUDIO_INDEX_PACKETNO, static_cast<uint16_t>(packetno));
}

} // namespace

// Audio ---------------------------------------------------------------------

AudioPacket::AudioPacket(int srcuserid, int destuserid, int channelid, int packetno,
                         const char* enc_data, int enc_length)
{
    // When the payload is rejected, m_bytes stays as default-constructed and nothing is written.
    if (!CanBuild(enc_data, enc_length, PACKET_AUDIO_INDEX_DATABEGIN))
        return;
    // A 40-byte payload gives a packet of PACKET_AUDIO_INDEX_DATABEGIN + 40 bytes.
    char* data = m_bytes.Allocate(PACKET_KIND_AUDIO, PACKET_AUDIO_INDEX_DATABEGIN + enc_length);
    WriteAudioIds(data, srcuserid, destuserid, channelid, packetno);
    WriteUInt16(data + PACKET_AUDIO_INDEX_DATASIZE, static_cast<uint16_t>(enc_length));
    if (enc_length > 0)
        std::memcpy(data + PACKET_AUDIO_INDEX_DATABEGIN, enc_data, enc_length);
}

AudioPacket::AudioPacket(char* bytes, int len)
{
    m_bytes.Borrow(bytes, len, PACKET_AUDIO_INDEX_DATABEGIN);
}

void AudioPacket::SetForward(bool forward)
{
    // Only the kind byte changes; every other byte of the packet stays as it was.
    SetKind(forward ? PACKET_KIND_AUDIO_FORWARD : PACKET_KIND_AUDIO);
}

void AudioPacket::SetKind(int kind)
{
    // On an empty packet nothing changes.
    if (m_bytes.Data())
        m_bytes.Data()[PACKET_INDEX_KIND] = static_cast<char>(kind);
}

int AudioPacket::GetPacketProtocol() const
{
    // An empty packet gives protocol 0.
    return m_bytes.Data() ? static_cast<unsigned char>(m_bytes.Data()[PACKET_INDEX_PROTOCOL]) : 0;
}

int AudioPacket::GetSrcUserID() const { return m_bytes.Field16(PACKET_AUDIO_INDEX_SRCUSERID); }
int AudioPacket::GetDestUserID() const { return m_bytes.Field16(PACKET_AUDIO_INDEX_DESTUSERID); }
int AudioPacket::GetChannelID() const { return m_bytes.Field16(PACKET_AUDIO_INDEX_CHANNELID); }
int AudioPacket::GetPacketNumber() const { return m_bytes.Field16(PACKET_AUDIO_INDEX_PACKETNO); }

void AudioPacket::SetDestUserID(int userid)
{
    m_bytes.SetField16(PACKET_AUDIO_INDEX_DESTUSERID, userid);
}

const char* AudioPacket::GetEncodedAudio() const
{
    // This points just past the header, or is null when the packet is empty.
    return m_bytes.Data() ? m_bytes.Data() + PACKET_AUDIO_INDEX_DATABEGIN : nullptr;
}

int AudioPacket::GetEncodedAudioSize() const
{
    int n = m_bytes.Field16(PACKET_AUDIO_INDEX_DATASIZE);
    // A data-size field that claims more bytes than follow the header gives 0, so no caller reads
    // past the checked size. For example, a checked size of DATABEGIN + 10 with a field of 50
    // gives 0.
    return n <= m_bytes.Size() - PACKET_AUDIO_INDEX_DATABEGIN ? n : 0;
}

FileStreamPacket::FileStreamPacket(int srcuserid, int destuserid, int channelid, int packetno,
                                   const char* enc_data, int enc_length)
    : AudioPacket(srcuserid, destuserid, channelid, packetno, enc_data, enc_length)
{
    // The audio constructor wrote PACKET_KIND_AUDIO; here the kind is replaced with the
    // file-stream kind.
    SetKind(PACKET_KIND_FILESTREAM);
}

FileStreamPacket::FileStreamPacket(char* bytes, int len)
    : AudioPacket(bytes, len)
{
    // For a borrowed packet this rewrites the kind byte in the caller's buffer.
    SetKind(PACKET_KIND_FILESTREAM);
}

void FileStreamPacket::SetForward(bool)
{
    // A file stream has no forward kind, so the call changes nothing.
    VQFAIL("0");
}

// Crypt audio ---------------------------------------------------------------

CryptAudioPacket::CryptAudioPacket(int srcuserid, int destuserid, int channelid, int packetno,
                                   const char* enc_data, int enc_length)
{
    // The overhead is the header plus a trailer of PACKET_CRYPTAUDIO_TRAILER_SIZE bytes, and both
    // count against MAX_PACKET_SIZE.
    const int overhead = PACKET_CRYPTAUDIO_INDEX_DATABEGIN + PACKET_CRYPTAUDIO_TRAILER_SIZE;
    if (!CanBuild(enc_data, enc_length, overhead))
        return;
    char* data = m_bytes.Allocate(PACKET_KIND_CRYPTAUDIO, overhead + enc_length);
    WriteAudioIds(data, srcuserid, destuserid, channelid, packetno);
    WriteUInt16(data + PACKET_CRYPTAUDIO_INDEX_DATASIZE, static_cast<uint16_t>(enc_length));
    if (enc_length > 0)
        std::memcpy(data + PACKET_CRYPTAUDIO_INDEX_DATABEGIN, enc_data, enc_length);
    // The checksum covers only the payload bytes; it is computed with ACE::crc32 from 0 and stored
    // little-endian.
    WriteUInt32(data + PACKET_CRYPTAUDIO_INDEX_CRC32,
                ACE::crc32(data + PACKET_CRYPTAUDIO_INDEX_DATABEGIN, enc_length, 0));
    VQASSERT(GetEncodedAudioSize() == enc_length);
}

CryptAudioPacket::CryptAudioPacket(char* bytes, int len, bool encrypted)
    : m_encrypted(encrypted)
{
    // The size check requires only the header to be covered; it does not require the trailer.
    m_bytes.Borrow(bytes, len, PACKET_CRYPTAUDIO_INDEX_DATABEGIN);
}

void CryptAudioPacket::SetForward(bool forward)
{
    SetKind(forward ? PACKET_KIND_CRYPTAUDIO_FORWARD : PACKET_KIND_CRYPTAUDIO);
}

void CryptAudioPacket::SetKind(int kind)
{
    if (m_bytes.Data())
        m_bytes.Data()[PACKET_INDEX_KIND] = static_cast<char>(kind);
}

int CryptAudioPacket::GetPacketProtocol() const
{
    return m_bytes.Data() ? static_cast<unsigned char>(m_bytes.Data()[PACKET_INDEX_PROTOCOL]) : 0;
}

int CryptAudioPacket::GetSrcUserID() const { return m_bytes.Field16(PACKET_AUDIO_INDEX_SRCUSERID); }
int CryptAudioPacket::GetDestUserID() const { return m_bytes.Field16(PACKET_AUDIO_INDEX_DESTUSERID); }
int CryptAudioPacket::GetChannelID() const { return m_bytes.Field16(PACKET_AUDIO_INDEX_CHANNELID); }
int CryptAudioPacket::GetPacketNumber() const { return m_bytes.Field16(PACKET_AUDIO_INDEX_PACKETNO); }

void CryptAudioPacket::SetDestUserID(int userid)
{
    m_bytes.SetField16(PACKET_AUDIO_INDEX_DESTUSERID, userid);
}

const char* CryptAudioPacket::GetEncodedAudio() const
{
    // While the bytes are marked encrypted, no audio is handed out: the pointer is null and the
    // size is 0.
    if (m_encrypted || !m_bytes.Data())
        return nullptr;
    return m_bytes.Data() + PACKET_CRYPTAUDIO_INDEX_DATABEGIN;
}

int CryptAudioPacket::GetEncodedAudioSize() const
{
    if (m_encrypted || !m_bytes.Data())
        return 0;
    int n = m_bytes.Field16(PACKET_CRYPTAUDIO_INDEX_DATASIZE);
    if (n > m_bytes.Size() - PACKET_CRYPTAUDIO_INDEX_DATASIZE)
        VQFAIL("nSize <= GetPacketSize()-PACKET_CRYPTAUDIO_INDEX_DATASIZE");
    // As in AudioPacket, a data-size field longer than the bytes after the header gives 0.
    return n <= m_bytes.Size() - PACKET_CRYPTAUDIO_INDEX_DATABEGIN ? n : 0;
}

uint32_t CryptAudioPacket::GetCrc32() const
{
    // An empty packet gives 0.
    return m_bytes.Data() ? ReadUInt32(m_bytes.Data() + PACKET_CRYPTAUDIO_INDEX_CRC32) : 0;
}

CryptFileStreamPacket::CryptFileStreamPacket(int srcuserid, int destuserid, int channelid,
                                             int packetno, const char* enc_data, int enc_length)
    : CryptAudioPacket(srcuserid, destuserid, channelid, packetno, enc_data, enc_length)
{
    // The crypt-audio constructor wrote PACKET_KIND_CRYPTAUDIO; here the kind is replaced with the
    // crypt file-stream kind.
    SetKind(PACKET_KIND_CRYPTFILESTREAM);
}

CryptFileStreamPacket::CryptFileStreamPacket(char* bytes, int len, bool encrypted)
    : CryptAudioPacket(bytes, len, encrypted)
{
    // For a borrowed packet this rewrites the kind byte in the caller's buffer.
    SetKind(PACKET_KIND_CRYPTFILESTREAM);
}

void CryptFileStreamPacket::SetForward(bool)
{
    // A crypt file stream has no forward kind, so the call changes nothing.
    VQFAIL("0");
}

} // namespace velmoran
