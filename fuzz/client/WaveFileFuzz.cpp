// The wave-file reader fed any file: the input is written to a scratch file
// and opened; an accepted file is read to its end in reads of several sizes.
//
// Checked: an accepted file has a usable format; a refused one says why and
// is closed; reads never return more than asked nor past the data chunk,
// and end.

#include "fuzz/FuzzTargets.h"

#include "client/WaveFile.h"

#include <cstdio>
#include <vector>

namespace velmoran {
namespace fuzz {

namespace {

const size_t MAX_INPUT_SIZE = 0x10000;
const int32_t READ_SIZES[] = {1, 7, 160, 4096};

} // namespace

int FuzzWaveFile(const uint8_t* data, size_t size)
{
    QuietLog quiet;
    static ScratchDir dir;
    if (!dir.IsUsable())
        return 0;
    if (size > MAX_INPUT_SIZE)
        size = MAX_INPUT_SIZE;
    const std::string path = dir.File("input.wav");
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr)
        return 0;
    const bool written = size == 0 || std::fwrite(data, 1, size, out) == size;
    if (std::fclose(out) != 0 || !written)
        return 0;

    client::WaveFile wave;
    if (!wave.Open(path))
    {
        FUZZ_CHECK(!wave.IsOpen() && !wave.GetLastError().empty());
        FUZZ_CHECK(wave.GetSampleRate() == 0 && wave.GetSampleCount() == 0);
        return 0;
    }
    FUZZ_CHECK(wave.GetChannels() == 1 || wave.GetChannels() == 2);
    FUZZ_CHECK(wave.GetSampleRate() >= client::WaveFile::MIN_SAMPLE_RATE &&
               wave.GetSampleRate() <= client::WaveFile::MAX_SAMPLE_RATE);
    // The data chunk cannot hold more samples than the file has bytes.
    FUZZ_CHECK(wave.GetSampleCount() >= 0 && wave.GetSampleCount() <= static_cast<int64_t>(size / 2));

    std::vector<int16_t> buffer(4096 + 1);
    int64_t total = 0;
    const size_t bound = size + 2;
    for (size_t round = 0; round < bound; ++round)
    {
        const int32_t want = READ_SIZES[round % 4];
        buffer[static_cast<size_t>(want)] = 0x5a5a;
        const int32_t got = wave.ReadSamples(buffer.data(), want);
        FUZZ_CHECK(got >= 0 && got <= want);
        FUZZ_CHECK(buffer[static_cast<size_t>(want)] == 0x5a5a);
        if (got == 0)
            break;
        total += got;
    }
    FUZZ_CHECK(total <= wave.GetSampleCount());
    FUZZ_CHECK(wave.ReadSamples(buffer.data(), 1) == 0);
    wave.Close();
    FUZZ_CHECK(!wave.IsOpen());
    return 0;
}

} // namespace fuzz
} // namespace velmoran
