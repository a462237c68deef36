// Replays the flat interface's fuzz seeds (fuzz/corpus/flat_texts) and saved
// findings (tests/fuzz-regressions/flat_texts) through the target's entry
// function. It lives among the flat library's tests because it drives that
// library itself, beside no second copy of the engine.

#include "fuzz/flat/FlatTextsFuzz.h"
#include "support/FuzzReplay.h"

#include <gtest/gtest.h>

namespace {

using velmoran::fuzz::FLAT_TEXTS_TARGET;
using velmoran::fuzz::FuzzFlatTexts;

TEST(FlatTextsFuzzReplayTest, SavedFindingsAndEverySeedPass)
{
    fuzzreplay::ReplayFolder(FLAT_TEXTS_TARGET, &FuzzFlatTexts, VELMORAN_FUZZ_REGRESSIONS_DIR);
    EXPECT_GT(fuzzreplay::ReplayFolder(FLAT_TEXTS_TARGET, &FuzzFlatTexts, VELMORAN_FUZZ_CORPUS_DIR), 0u);
}

TEST(FlatTextsFuzzReplayTest, EmptyAndTinyInputsPass)
{
    const uint8_t bytes[] = {0, 0xFF, '\n', ' '};
    for (size_t size = 0; size <= sizeof bytes; ++size)
        EXPECT_EQ(0, FuzzFlatTexts(bytes, size));
}

} // namespace
