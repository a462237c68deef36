#ifndef VELMORAN_FUZZ_FUZZTARGETS_H
#define VELMORAN_FUZZ_FUZZTARGETS_H

// The fuzz targets as plain entry functions: the libFuzzer programs call
// them, and so does the regular test that replays the saved inputs, so a
// fault once found stays fixed in every build.

#include "fuzz/FuzzSupport.h"

#include <cstddef>
#include <cstdint>

namespace velmoran {
namespace fuzz {

// Takes any bytes; returns 0. A broken property aborts with its text.
using FuzzEntry = int (*)(const uint8_t* data, size_t size);

struct FuzzTarget
{
    // Also the folder name of its seeds (fuzz/corpus/<name>) and of its
    // saved findings (tests/fuzz-regressions/<name>).
    const char* name;
    FuzzEntry entry;
};

int FuzzCommands(const uint8_t* data, size_t size);
int FuzzPackets(const uint8_t* data, size_t size);
int FuzzServerUser(const uint8_t* data, size_t size);
int FuzzSettings(const uint8_t* data, size_t size);
int FuzzClientLines(const uint8_t* data, size_t size);
int FuzzClientUdp(const uint8_t* data, size_t size);
int FuzzVoicePlayback(const uint8_t* data, size_t size);
int FuzzWaveFile(const uint8_t* data, size_t size);

constexpr size_t FUZZ_TARGET_COUNT = 8;
extern const FuzzTarget FUZZ_TARGETS[FUZZ_TARGET_COUNT];

// Null for an unknown name.
const FuzzTarget* FindFuzzTarget(const char* name);

} // namespace fuzz
} // namespace velmoran

#endif
