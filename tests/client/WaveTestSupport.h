#ifndef VELMORAN_TESTS_CLIENT_WAVETESTSUPPORT_H
#define VELMORAN_TESTS_CLIENT_WAVETESTSUPPORT_H

// Writes wave files for tests, right or wrong in chosen ways.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

struct WaveSpec
{
    uint16_t format = 1;
    uint16_t channels = 1;
    uint32_t rate = 16000;
    uint16_t bits = 16;
    uint32_t fmtSize = 16;
    bool listChunkFirst = false;   // a LIST chunk before the format chunk
    bool trailingChunk = false;    // a chunk after the samples
    int64_t dataSizeDelta = 0;     // the data chunk claims this many bytes more
    bool omitData = false;
};

inline void PutLe(std::string& out, uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(char((value >> (8 * i)) & 0xff));
}

inline std::string WaveBytes(const WaveSpec& spec, const std::vector<int16_t>& samples)
{
    std::string body = "WAVE";
    if (spec.listChunkFirst) {
        body += "LIST";
        PutLe(body, 5, 4);
        body += "INFOx";
        body.push_back(0); // pad to even
    }
    std::string fmt;
    PutLe(fmt, spec.format, 2);
    PutLe(fmt, spec.channels, 2);
    PutLe(fmt, spec.rate, 4);
    PutLe(fmt, spec.rate * spec.channels * spec.bits / 8, 4);
    PutLe(fmt, uint32_t(spec.channels * spec.bits / 8), 2);
    PutLe(fmt, spec.bits, 2);
    fmt.resize(spec.fmtSize, '\0'); // cut short or padded to the size the case asks for
    body += "fmt ";
    PutLe(body, spec.fmtSize, 4);
    body += fmt;
    if (!spec.omitData) {
        body += "data";
        PutLe(body, uint32_t(int64_t(samples.size() * 2) + spec.dataSizeDelta), 4);
        for (int16_t s : samples)
            PutLe(body, uint16_t(s), 2);
    }
    if (spec.trailingChunk) {
        body += "junk";
        PutLe(body, 4, 4);
        body += "\x7f\x7f\x7f\x7f";
    }
    std::string file = "RIFF";
    PutLe(file, uint32_t(body.size()), 4);
    return file + body;
}

// A temporary file that is removed with the object.
class TempFile
{
public:
    explicit TempFile(const std::string& contents)
    {
        char name[] = "/tmp/velmoran-wave-XXXXXX";
        int fd = mkstemp(name);
        m_path = name;
        if (fd >= 0) {
            ssize_t ignored = write(fd, contents.data(), contents.size());
            (void)ignored;
            close(fd);
        }
    }
    ~TempFile() { unlink(m_path.c_str()); }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

#endif
