// One libFuzzer program per target; VELMORAN_FUZZ_TARGET names it.

#include "fuzz/FuzzTargets.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Looked up once, on the first input; an unknown VELMORAN_FUZZ_TARGET aborts there instead of
    // every input silently doing nothing.
    static const velmoran::fuzz::FuzzTarget* target = [] {
        const velmoran::fuzz::FuzzTarget* found = velmoran::fuzz::FindFuzzTarget(VELMORAN_FUZZ_TARGET);
        if (found == nullptr)
        {
            std::fprintf(stderr, "No fuzz target named %s\n", VELMORAN_FUZZ_TARGET);
            std::abort();
        }
        return found;
    }();
    return target->entry(data, size);
}
