/*
 * Turns a wave file into fixed-size blocks at the engine's rate. Open sets up the WaveFile and the
 * resampler, sizing m_input to the file samples one block needs and m_output to the block. Each
 * ReadBlock reads one input's worth, resamples it and pads the rest with zeros, until the file
 * runs out.
 */
#include "client/WaveFileTransmission.h"

#include "client/TextConversion.h"
#include "core/vqassert.h"

#include <algorithm>

namespace velmoran {
namespace client {

WaveFileTransmission::WaveFileTransmission()
    : timer_id(-1)
    , started(false)
    , m_nInputSamples(0)
    , m_nSampleRate(0)
{
}

bool WaveFileTransmission::Open(const std::wstring& path, int32_t sampleRate, int32_t blockSamples)
{
    // A second Open on a transmission that is already open fails without touching its file.
    if (m_file.IsOpen() || sampleRate <= 0 || blockSamples <= 0 || !m_file.Open(WideToUtf8(path)))
        return false;
    int32_t inputSamples = 0;
    // Init reports through inputSamples how many interleaved file samples make one output block. A
    // result of 0 or less is treated as a failure, and the file is closed.
    if (!m_resampler.Init(m_file.GetChannels(), Resampler::WAVE_QUALITY, m_file.GetSampleRate(), sampleRate,
                          blockSamples, inputSamples) ||
        inputSamples <= 0)
    {
        m_file.Close();
        return false;
    }
    m_nInputSamples = inputSamples;
    m_nSampleRate = sampleRate;
    m_input.assign(static_cast<size_t>(inputSamples), 0);
    m_output.assign(static_cast<size_t>(blockSamples), 0);
    return true;
}

bool WaveFileTransmission::ReadBlock(const int16_t*& samples, int32_t& count)
{
    if (!m_file.IsOpen())
        return false;
    const int32_t read = m_file.ReadSamples(m_input.data(), m_nInputSamples);
    if (read <= 0)
        return false;
    const int32_t made = m_resampler.Resample(m_input.data(), read, m_output.data());
    // An output longer than the block is reported through VQFAIL. The block is then cut to its
    // size, and a negative count is taken as 0.
    if (made > GetBlockSamples())
        VQFAIL("output_samples <= stream.output_buffer_size");
    const int32_t kept = std::max<int32_t>(0, std::min(made, GetBlockSamples()));
    std::fill(m_output.begin() + kept, m_output.end(), int16_t(0));
    samples = m_output.data();
    count = GetBlockSamples();
    return true;
}

int32_t WaveFileTransmission::GetBlockIntervalMs() const
{
    // A block of 320 samples at 16000 Hz lasts 20 ms; one of 1000 samples at 48000 Hz gives 20,
    // truncated from 20.8.
    return m_nSampleRate > 0 ? static_cast<int32_t>(int64_t(GetBlockSamples()) * 1000 / m_nSampleRate) : 0;
}

} // namespace client
} // namespace velmoran
