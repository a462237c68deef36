#ifndef VELMORAN_CORE_PACKETLAYOUT_H
#define VELMORAN_CORE_PACKETLAYOUT_H

#include <cstdint>
#include <memory>

// The UDP datagrams of voice and liveness. Every multi-byte field is
// little-endian whatever the host. A packet read from received bytes never
// looks past its size field, and the size field never past the datagram.

namespace velmoran {

// Common header.
constexpr int PACKET_INDEX_KIND = 0;
constexpr int PACKET_INDEX_PROTOCOL = 1;
constexpr int PACKET_INDEX_SIZE = 2;

constexpr int PACKET_PROTOCOL = 7;
constexpr int MAX_PACKET_SIZE = 512;

constexpr int PACKET_KIND_HELLO = 1;
constexpr int PACKET_KIND_ACK = 2;
constexpr int PACKET_KIND_KEEPALIVE = 3;
constexpr int PACKET_KIND_AUDIO = 4;
constexpr int PACKET_KIND_AUDIO_FORWARD = 5;
constexpr int PACKET_KIND_KEEPALIVE_REPLY = 6;
constexpr int PACKET_KIND_CRYPTAUDIO = 7;
constexpr int PACKET_KIND_CRYPTAUDIO_FORWARD = 8;
constexpr int PACKET_KIND_FILESTREAM = 9;
constexpr int PACKET_KIND_CRYPTFILESTREAM = 10;

// Short layout: hello, acknowledge, keep-alive (reply).
constexpr int PACKET_INDEX_USERID = 4;
constexpr int MINIMUM_PACKET_SIZE = 6;

// Audio layout: audio, audio to forward, file stream.
constexpr int PACKET_AUDIO_INDEX_SRCUSERID = 4;
constexpr int PACKET_AUDIO_INDEX_DESTUSERID = 6;
constexpr int PACKET_AUDIO_INDEX_CHANNELID = 8;
constexpr int PACKET_AUDIO_INDEX_PACKETNO = 10;
constexpr int PACKET_AUDIO_INDEX_DATASIZE = 12;
constexpr int PACKET_AUDIO_INDEX_DATABEGIN = 14;

// Crypt audio layout: the audio header, then size, CRC-32, payload and a
// zeroed trailer that the size counts.
constexpr int PACKET_CRYPTAUDIO_INDEX_DATASIZE = 14;
constexpr int PACKET_CRYPTAUDIO_INDEX_CRC32 = 16;
constexpr int PACKET_CRYPTAUDIO_INDEX_DATABEGIN = 20;
constexpr int PACKET_CRYPTAUDIO_TRAILER_SIZE = 9;

uint16_t ReadUInt16(const char* bytes);
void WriteUInt16(char* bytes, uint16_t value);
uint32_t ReadUInt32(const char* bytes);
void WriteUInt32(char* bytes, uint32_t value);

// Bytes before the payload of a kind (6, 14 or 20); 0 for an unknown kind.
int GetPacketHeaderSize(int kind);

// The kind of a received datagram when it is a packet of a known kind whose
// size field lies between that kind's header size and `len`; else 0.
int GetPacketKind(const char* data, int len);

class Packet
{
public:
    virtual ~Packet() = default;

    // Null for an invalid packet of the audio family.
    virtual const char* GetPacket() const = 0;
    // The size field; 0 for an invalid packet.
    virtual int GetPacketSize() const = 0;

    bool IsValid() const { return GetPacketSize() > 0; }

protected:
    Packet() = default;
    Packet(const Packet&) = default;
    Packet& operator=(const Packet&) = default;
};

// The short kinds hold their 6 bytes. Read from received bytes, an invalid
// packet is all zero (kind 0, size 0).
class HelloPacket : public Packet
{
public:
    explicit HelloPacket(int userid);
    HelloPacket(const char* bytes, int len);

    const char* GetPacket() const override { return m_bytes; }
    int GetPacketSize() const override;

    int GetPacketProtocol() const;
    int GetUserID() const;
    void SetUserID(int userid);

private:
    char m_bytes[MINIMUM_PACKET_SIZE];
};

class AcknowledgePacket : public Packet
{
public:
    explicit AcknowledgePacket(int userid);
    AcknowledgePacket(const char* bytes, int len);

    const char* GetPacket() const override { return m_bytes; }
    int GetPacketSize() const override;

    int GetPacketProtocol() const;
    int GetUserID() const;

private:
    char m_bytes[MINIMUM_PACKET_SIZE];
};

class KeepAlivePacket : public Packet
{
public:
    KeepAlivePacket(int userid, bool reply);
    KeepAlivePacket(const char* bytes, int len);

    const char* GetPacket() const override { return m_bytes; }
    int GetPacketSize() const override;

    int GetPacketProtocol() const;
    void SetPacketProtocol(int protocol);
    int GetUserID() const;
    void SetUserID(int userid);
    void SetReply(bool reply);

private:
    char m_bytes[MINIMUM_PACKET_SIZE];
};

namespace detail {

// The bytes of an audio-family packet: a buffer of its own (built, copied)
// or the caller's received bytes, which must outlive the packet. Copying
// always makes an owned copy of the packet's size.
class PacketBytes
{
public:
    PacketBytes() = default;
    PacketBytes(const PacketBytes& other);
    PacketBytes& operator=(const PacketBytes&) = delete;

    // A zeroed buffer of `size` bytes with the common header written.
    char* Allocate(int kind, int size);
    // Borrows `bytes` when their size field lies in [header, len].
    void Borrow(char* bytes, int len, int header);

    char* Data() const { return m_data; }
    int Size() const { return m_size; }
    int Field16(int offset) const { return m_data ? ReadUInt16(m_data + offset) : 0; }
    void SetField16(int offset, int value);

private:
    std::unique_ptr<char[]> m_owned;
    char* m_data = nullptr;
    int m_size = 0;
};

} // namespace detail

class AudioPacket : public Packet
{
public:
    AudioPacket(int srcuserid, int destuserid, int channelid, int packetno,
                const char* enc_data, int enc_length);
    AudioPacket(char* bytes, int len);
    AudioPacket(const AudioPacket& other) = default;
    AudioPacket& operator=(const AudioPacket&) = delete;
    ~AudioPacket() override = default;

    const char* GetPacket() const override { return m_bytes.Data(); }
    int GetPacketSize() const override { return m_bytes.Size(); }

    // Kind 5 (the server forwards it) or 4.
    virtual void SetForward(bool forward);

    int GetPacketProtocol() const;
    int GetSrcUserID() const;
    int GetDestUserID() const;
    void SetDestUserID(int userid);
    int GetChannelID() const;
    int GetPacketNumber() const;
    const char* GetEncodedAudio() const;
    // 0 when the stored size does not fit the packet.
    int GetEncodedAudioSize() const;

protected:
    void SetKind(int kind);

private:
    detail::PacketBytes m_bytes;
};

// An audio file streamed to a user. Never re-marked for forwarding.
class FileStreamPacket : public AudioPacket
{
public:
    FileStreamPacket(int srcuserid, int destuserid, int channelid, int packetno,
                     const char* enc_data, int enc_length);
    FileStreamPacket(char* bytes, int len);
    FileStreamPacket(const FileStreamPacket& other) = default;

    void SetForward(bool forward) override;
};

class CryptAudioPacket : public Packet
{
public:
    CryptAudioPacket(int srcuserid, int destuserid, int channelid, int packetno,
                     const char* enc_data, int enc_length);
    CryptAudioPacket(char* bytes, int len, bool encrypted);
    CryptAudioPacket(const CryptAudioPacket& other) = default;
    CryptAudioPacket& operator=(const CryptAudioPacket&) = delete;
    ~CryptAudioPacket() override = default;

    const char* GetPacket() const override { return m_bytes.Data(); }
    int GetPacketSize() const override { return m_bytes.Size(); }

    // Kind 8 (the server forwards it) or 7.
    virtual void SetForward(bool forward);

    int GetPacketProtocol() const;
    int GetSrcUserID() const;
    int GetDestUserID() const;
    void SetDestUserID(int userid);
    int GetChannelID() const;
    int GetPacketNumber() const;
    // Null and 0 while the payload is enciphered.
    const char* GetEncodedAudio() const;
    int GetEncodedAudioSize() const;
    uint32_t GetCrc32() const;
    bool IsEncrypted() const { return m_encrypted; }

protected:
    void SetKind(int kind);

private:
    detail::PacketBytes m_bytes;
    bool m_encrypted = false;
};

class CryptFileStreamPacket : public CryptAudioPacket
{
public:
    CryptFileStreamPacket(int srcuserid, int destuserid, int channelid, int packetno,
                          const char* enc_data, int enc_length);
    CryptFileStreamPacket(char* bytes, int len, bool encrypted);
    CryptFileStreamPacket(const CryptFileStreamPacket& other) = default;

    void SetForward(bool forward) override;
};

} // namespace velmoran

#endif
