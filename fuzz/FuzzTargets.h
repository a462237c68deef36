#ifndef VELMORAN_FUZZ_FUZZTARGETS_H
#define VELMORAN_FUZZ_FUZZTARGETS_H

// The fuzz targets as plain entry functions: the libFuzzer programs call
// them, and so does the regular test that replays the saved inputs, so a
// fault once found stays fixed in every build.

#include <cstddef>
#include <cstdint>
#include <string>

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

// Once per process: ACE started, SIGPIPE ignored (a peer may close first).
void FuzzSetUp();

// Reports a broken property and aborts, so the fuzzer keeps the input.
[[noreturn]] void FuzzFail(const char* expr, const char* file, int line);

// True when the environment sets VELMORAN_FUZZ_VERBOSE: the log stays on
// and the targets show what they do, to study a finding.
bool FuzzVerbose();

// Keeps the calling thread's ACE log (failed checks of bad input) off
// standard error while it lives: millions of runs would only drown in it.
class QuietLog
{
public:
    QuietLog();
    ~QuietLog();
    QuietLog(const QuietLog&) = delete;
    QuietLog& operator=(const QuietLog&) = delete;

private:
    unsigned long m_oldFlags;
};

// A directory of its own, in memory where the system offers it (saving a
// file syncs it), removed with its content at the end.
class ScratchDir
{
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    bool IsUsable() const { return !m_path.empty(); }
    const std::string& Path() const { return m_path; }
    std::string File(const std::string& name) const { return m_path + "/" + name; }
    // Removes everything in it.
    void Empty() const;

private:
    std::string m_path;
};

} // namespace fuzz
} // namespace velmoran

#define FUZZ_CHECK(cond) \
    do { if (!(cond)) ::velmoran::fuzz::FuzzFail(#cond, __FILE__, __LINE__); } while (0)

#endif
