// Replays saved fuzz inputs through a target's entry function inside a
// regular test: a broken property aborts with its text, a memory fault shows
// in the sanitizer build.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace fuzzreplay {

// The files of `folder`, sorted so a run is reproducible; none when it is missing.
inline std::vector<std::filesystem::path> InputsIn(const std::filesystem::path& folder)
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

inline std::vector<uint8_t> ReadInput(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs every input of folder/name through `entry`; the number of inputs.
inline size_t ReplayFolder(const char* name, int (*entry)(const uint8_t*, size_t),
                           const std::filesystem::path& folder)
{
    const std::vector<std::filesystem::path> files = InputsIn(folder / name);
    for (const std::filesystem::path& file : files)
    {
        SCOPED_TRACE(file.string());
        const std::vector<uint8_t> bytes = ReadInput(file);
        EXPECT_EQ(0, entry(bytes.data(), bytes.size()));
    }
    return files.size();
}

} // namespace fuzzreplay
