// The libFuzzer program of the flat interface's target.

#include "fuzz/flat/FlatTextsFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return velmoran::fuzz::FuzzFlatTexts(data, size);
}
