// Replays, through the fuzz targets' own entry functions, every input the
// fuzzers once failed on (tests/fuzz-regressions/<target>/) and every seed
// (fuzz/corpus/<target>/), so the regular build proves they stay fixed. A
// broken property aborts the program with its text; a memory fault shows
// in the sanitizer build.

#include "fuzz/FuzzTargets.h"
#include "support/FuzzReplay.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using velmoran::fuzz::FUZZ_TARGETS;
using velmoran::fuzz::FuzzTarget;
using fuzzreplay::ReplayFolder;

TEST(FuzzRegressionsTest, SavedFindingsStayFixed)
{
    for (const FuzzTarget& target : FUZZ_TARGETS)
    {
        SCOPED_TRACE(target.name);
        ReplayFolder(target.name, target.entry, VELMORAN_FUZZ_REGRESSIONS_DIR);
    }
}

TEST(FuzzRegressionsTest, EverySeedPasses)
{
    for (const FuzzTarget& target : FUZZ_TARGETS)
    {
        SCOPED_TRACE(target.name);
        // Every target has seeds: an empty folder means a lost corpus.
        EXPECT_GT(ReplayFolder(target.name, target.entry, VELMORAN_FUZZ_CORPUS_DIR), 0u);
    }
}

TEST(FuzzRegressionsTest, EmptyAndTinyInputsPass)
{
    const uint8_t bytes[] = {0, 0xFF, '\n', ' '};
    for (const FuzzTarget& target : FUZZ_TARGETS)
    {
        SCOPED_TRACE(target.name);
        for (size_t size = 0; size <= sizeof bytes; ++size)
            EXPECT_EQ(0, target.entry(bytes, size));
    }
}

} // namespace
