/*
 * Maps each target name to its entry function; FindFuzzTarget searches the table linearly with
 * strcmp and returns the first match, or null when no name matches.
 */
#include "fuzz/FuzzTargets.h"

#include <cstring>

namespace velmoran {
namespace fuzz {

const FuzzTarget FUZZ_TARGETS[FUZZ_TARGET_COUNT] = {
    {"commands", &FuzzCommands},
    {"packets", &FuzzPackets},
    {"server_user", &FuzzServerUser},
    {"settings", &FuzzSettings},
    {"client_lines", &FuzzClientLines},
    {"client_udp", &FuzzClientUdp},
    {"voice_playback", &FuzzVoicePlayback},
    {"wave_file", &FuzzWaveFile},
};

const FuzzTarget* FindFuzzTarget(const char* name)
{
    for (const FuzzTarget& target : FUZZ_TARGETS)
    {
        if (std::strcmp(target.name, name) == 0)
            return &target;
    }
    return nullptr;
}

} // namespace fuzz
} // namespace velmoran
