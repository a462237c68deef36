// Replays, through the fuzz targets' own entry functions, every input the
// fuzzers once failed on (tests/fuzz-regressions/<target>/) and every seed
// (fuzz/corpus/<target>/), so the regular build proves they stay fixed. A
// broken property aborts the program with its text; a memory fault shows
// in the sanitizer build.

#include "fuzz/FuzzTargets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace {

using velmoran::fuzz::FUZZ_TARGETS;
using velmoran::fuzz::FuzzTarget;

// The files of `folder`, sorted so a run is reproducible; none when it is missing.
std::vector<std::filesystem::path> InputsIn(const std::filesystem::path& folder)
{
    std::vector<std::filesystem::path> files;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored))
    {
        if (entry.is_regular_file(ignored) && entry.path().filename().string()[0] != '.')
            files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<uint8_t> ReadInput(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

size_t ReplayFolder(const FuzzTarget& target, const std::filesystem::path& folder)
{
    const std::vector<std::filesystem::path> files = InputsIn(folder / target.name);
    for (const std::filesystem::path& file : files)
    {
        SCOPED_TRACE(file.string());
        const std::vector<uint8_t> bytes = ReadInput(file);
        EXPECT_EQ(0, target.entry(bytes.data(), bytes.size()));
    }
    return files.size();
}

TEST(FuzzRegressionsTest, SavedFindingsStayFixed)
{
    for (const FuzzTarget& target : FUZZ_TARGETS)
    {
        SCOPED_TRACE(target.name);
        ReplayFolder(target, VELMORAN_FUZZ_REGRESSIONS_DIR);
    }
}

TEST(FuzzRegressionsTest, EverySeedPasses)
{
    for (const FuzzTarget& target : FUZZ_TARGETS)
    {
        SCOPED_TRACE(target.name);
        // Every target has seeds: an empty folder means a lost corpus.
        EXPECT_GT(ReplayFolder(target, VELMORAN_FUZZ_CORPUS_DIR), 0u);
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
