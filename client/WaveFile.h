#ifndef VELMORAN_CLIENT_WAVEFILE_H
#define VELMORAN_CLIENT_WAVEFILE_H

#include <cstdint>
#include <cstdio>
#include <string>

namespace velmoran {
namespace client {

// Reads the samples of a wave file: 16-bit PCM, mono or stereo, at a rate
// the resampler can take. Anything else is refused by Open with a reason.
class WaveFile
{
public:
    static const int32_t MIN_SAMPLE_RATE = 1000;
    static const int32_t MAX_SAMPLE_RATE = 192000;

    WaveFile();
    ~WaveFile();
    WaveFile(const WaveFile&) = delete;
    WaveFile& operator=(const WaveFile&) = delete;

    // Opens the file and positions it at its first sample.
    bool Open(const std::string& path);
    void Close();
    bool IsOpen() const { return m_file != nullptr; }

    // 0 when no file is open.
    int32_t GetSampleRate() const { return m_file ? m_sampleRate : 0; }
    int32_t GetChannels() const { return m_file ? m_channels : 0; }
    // Interleaved samples in the data chunk.
    int64_t GetSampleCount() const { return m_file ? m_dataBytes / 2 : 0; }

    // Reads up to `count` samples (interleaved by channel) from the data
    // chunk; returns how many were read, 0 at its end.
    int32_t ReadSamples(int16_t* buffer, int32_t count);

    const std::string& GetFileName() const { return m_fileName; }
    // Why the last Open failed.
    const std::string& GetLastError() const { return m_error; }

private:
    bool Refuse(const std::string& why);
    bool ReadHeader();

    std::FILE* m_file;
    std::string m_fileName;
    std::string m_error;
    int32_t m_channels;
    int32_t m_sampleRate;
    int64_t m_dataBytes;
    int64_t m_dataLeft;
};

} // namespace client
} // namespace velmoran

#endif
