#ifndef VELMORAN_CLIENT_WAVEFILETRANSMISSION_H
#define VELMORAN_CLIENT_WAVEFILETRANSMISSION_H

#include "client/sound/Resampler.h"
#include "client/WaveFile.h"

#include <cstdint>
#include <string>
#include <vector>

namespace velmoran {
namespace client {

// A wave file as a voice source: its samples, mixed to mono and resampled
// to the engine's capture rate, in blocks of one capture buffer each, so
// that a block can go the way a captured buffer goes. The owner paces the
// blocks with a timer of GetBlockIntervalMs.
class WaveFileTransmission
{
public:
    WaveFileTransmission();
    WaveFileTransmission(const WaveFileTransmission&) = delete;
    WaveFileTransmission& operator=(const WaveFileTransmission&) = delete;

    // Opens the file and prepares blocks of `blockSamples` samples at
    // `sampleRate`. False when the file cannot be read as a wave file or
    // its rate or channels cannot be converted.
    bool Open(const std::wstring& path, int32_t sampleRate, int32_t blockSamples);

    // The next block, padded with silence at the file's end; false once the
    // file has no sample left. The samples stay valid until the next call.
    bool ReadBlock(const int16_t*& samples, int32_t& count);

    // The duration of one block in whole milliseconds.
    int32_t GetBlockIntervalMs() const;
    // File samples (interleaved by channel) read for one block.
    int32_t GetInputSamples() const { return m_nInputSamples; }
    int32_t GetBlockSamples() const { return static_cast<int32_t>(m_output.size()); }
    const WaveFile& GetWaveFile() const { return m_file; }

    // The node's state of the transmission: its timer and whether the
    // first block went (the own user counts as talking from there).
    long timer_id;
    bool started;

private:
    WaveFile m_file;
    Resampler m_resampler;
    std::vector<int16_t> m_input;
    std::vector<int16_t> m_output;
    int32_t m_nInputSamples;
    int32_t m_nSampleRate;
};

} // namespace client
} // namespace velmoran

#endif
