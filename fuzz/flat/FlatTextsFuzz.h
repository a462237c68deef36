#ifndef VELMORAN_FUZZ_FLAT_FLATTEXTSFUZZ_H
#define VELMORAN_FUZZ_FLAT_FLATTEXTSFUZZ_H

// The flat interface's target, apart from the others: it drives the flat
// library itself, which holds its own engine.

#include <cstddef>
#include <cstdint>

namespace velmoran {
namespace fuzz {

// Its seeds are in fuzz/corpus/<name>, its saved findings in tests/fuzz-regressions/<name>.
extern const char* const FLAT_TEXTS_TARGET;

int FuzzFlatTexts(const uint8_t* data, size_t size);

} // namespace fuzz
} // namespace velmoran

#endif
