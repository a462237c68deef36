/*
 * Reads a wave file's header to find its format and data chunks, then hands out the data chunk's
 * 16-bit samples. Open closes any earlier file, opens the new one and calls ReadHeader. ReadHeader
 * walks the chunks, checks the format and leaves the stream at the first sample with m_dataBytes
 * and m_dataLeft set. ReadSamples then counts m_dataLeft down to zero. Every refusal goes through
 * Refuse, so a failed Open leaves no file open but keeps the file name and the reason for
 * GetLastError.
 */
#include "client/WaveFile.h"

#include "client/RegularFile.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmoran {
namespace client {

namespace {

const uint16_t FORMAT_PCM = 1;
const uint16_t FORMAT_EXTENSIBLE = 0xFFFE;
const uint16_t BITS_PER_SAMPLE = 16;
const uint32_t FMT_MIN_SIZE = 16;
// Chunks before the samples that a header may carry (lists, padding) are
// skipped; a file needing more of them than this is not taken for a wave.
const int MAX_CHUNKS = 64;

// Little-endian reads that do not depend on the host's byte order: Le16 of the bytes {0x34, 0x12}
// is 0x1234.
uint16_t Le16(const unsigned char* p)
{
    return uint16_t(p[0] | (p[1] << 8));
}

uint32_t Le32(const unsigned char* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

} // namespace

WaveFile::WaveFile()
    : m_file(nullptr), m_channels(0), m_sampleRate(0), m_dataBytes(0), m_dataLeft(0)
{
}

WaveFile::~WaveFile()
{
    Close();
}

void WaveFile::Close()
{
    // Close doubles as a reset: afterwards every getter that checks m_file reports 0, while
    // m_error and m_fileName are kept.
    if (m_file)
        std::fclose(m_file);
    m_file = nullptr;
    m_channels = 0;
    m_sampleRate = 0;
    m_dataBytes = 0;
    m_dataLeft = 0;
}

bool WaveFile::Refuse(const std::string& why)
{
    // The reason is prefixed with the path, as in "a.wav: not a wave file", and the file is closed
    // so a half-read header never stays open.
    m_error = m_fileName + ": " + why;
    Close();
    return false;
}

bool WaveFile::Open(const std::string& path)
{
    Close();
    m_fileName = path;
    m_error.clear();
    // Opened under the engine's lock: a pipe must not hold it.
    const int fd = OpenRegularFile(path.c_str());
    if (fd != -1)
    {
        m_file = ::fdopen(fd, "rb");
        if (!m_file)
            ::close(fd);
    }
    if (!m_file) {
        // An EINVAL from OpenRegularFile is reported as a file that is not regular; any other
        // errno goes out as its strerror text.
        m_error = path + ": " + (errno == EINVAL ? "not a regular file" : std::strerror(errno));
        return false;
    }
    return ReadHeader();
}

bool WaveFile::ReadHeader()
{
    // The header is "RIFF", a 4-byte size that is not checked, and "WAVE".
    unsigned char riff[12];
    if (std::fread(riff, 1, sizeof(riff), m_file) != sizeof(riff) || std::memcmp(riff, "RIFF", 4) != 0 ||
        std::memcmp(riff + 8, "WAVE", 4) != 0)
        return Refuse("not a wave file");

    bool haveFormat = false;
    // Chunks other than "fmt " and "data" are skipped along with their pad byte; after MAX_CHUNKS
    // chunks without a data chunk the file is refused.
    for (int chunk = 0; chunk < MAX_CHUNKS; ++chunk) {
        unsigned char head[8];
        if (std::fread(head, 1, sizeof(head), m_file) != sizeof(head))
            return Refuse(haveFormat ? "no data chunk" : "no format chunk");
        uint32_t size = Le32(head + 4);
        if (std::memcmp(head, "fmt ", 4) == 0) {
            unsigned char fmt[16];
            // Only the first 16 bytes of the format are read. The extensible format keeps
            // channels, rate and bits at the same offsets, so one set of reads serves both
            // formats.
            if (size < FMT_MIN_SIZE || std::fread(fmt, 1, sizeof(fmt), m_file) != sizeof(fmt))
                return Refuse("format chunk too short");
            uint16_t format = Le16(fmt);
            uint16_t channels = Le16(fmt + 2);
            uint32_t rate = Le32(fmt + 4);
            uint16_t bits = Le16(fmt + 14);
            if (format != FORMAT_PCM && format != FORMAT_EXTENSIBLE)
                return Refuse("not PCM (format " + std::to_string(format) + ")");
            if (bits != BITS_PER_SAMPLE)
                return Refuse(std::to_string(bits) + "-bit samples; only 16-bit PCM is played");
            if (channels != 1 && channels != 2)
                return Refuse(std::to_string(channels) + " channels; only mono and stereo are played");
            if (rate < uint32_t(MIN_SAMPLE_RATE) || rate > uint32_t(MAX_SAMPLE_RATE))
                return Refuse("sample rate " + std::to_string(rate) + " Hz is out of range");
            m_channels = channels;
            m_sampleRate = int32_t(rate);
            haveFormat = true;
            // The rest of the chunk, with its pad byte.
            long rest = long(size - FMT_MIN_SIZE) + long(size & 1);
            if (rest > 0 && std::fseek(m_file, rest, SEEK_CUR) != 0)
                return Refuse("format chunk cut short");
        } else if (std::memcmp(head, "data", 4) == 0) {
            if (!haveFormat)
                return Refuse("data before the format chunk");
            // The data is what the chunk says, and no more than the file holds.
            long start = std::ftell(m_file);
            if (start < 0 || std::fseek(m_file, 0, SEEK_END) != 0)
                return Refuse("cannot read");
            long end = std::ftell(m_file);
            if (end < start || std::fseek(m_file, start, SEEK_SET) != 0)
                return Refuse("cannot read");
            int64_t available = int64_t(end - start);
            // A chunk claiming 1001 bytes with 700 left in the file gives 700. With 2000 left it
            // gives 1001, which is rounded down to 1000 so no sample is split.
            int64_t bytes = int64_t(size) < available ? int64_t(size) : available;
            m_dataBytes = bytes - (bytes % 2);
            m_dataLeft = m_dataBytes;
            return true;
        } else {
            if (std::fseek(m_file, long(size) + long(size & 1), SEEK_CUR) != 0)
                return Refuse("chunk cut short");
        }
    }
    return Refuse("no data chunk");
}

int32_t WaveFile::ReadSamples(int16_t* buffer, int32_t count)
{
    if (!m_file || count <= 0 || m_dataLeft <= 0)
        return 0;
    // The count is in samples of two bytes each, capped by what is left. Asking for 100 samples
    // with 150 bytes left reads 150 bytes and returns 75 samples.
    int64_t want = int64_t(count) * 2;
    if (want > m_dataLeft)
        want = m_dataLeft;
    // The conversion works in place: sample i is read from bytes 2i and 2i+1 before buffer[i],
    // which covers those same bytes, is written.
    unsigned char* bytes = reinterpret_cast<unsigned char*>(buffer);
    size_t got = std::fread(bytes, 1, size_t(want), m_file);
    got -= got % 2;
    m_dataLeft -= int64_t(got);
    // Samples are little-endian on every machine we build for, but do not rely on it.
    for (size_t i = 0; i < got / 2; ++i)
        buffer[i] = int16_t(Le16(bytes + 2 * i));
    return int32_t(got / 2);
}

} // namespace client
} // namespace velmoran
