#ifndef VELMORAN_FUZZ_FUZZSUPPORT_H
#define VELMORAN_FUZZ_FUZZSUPPORT_H

// What every fuzz target uses, whatever it drives: set-up, failing a
// property, a quiet log and a scratch directory. It needs ACE only, so a
// target that drives a deliverable library links no second engine.

#include <cstddef>
#include <cstdint>
#include <string>

namespace velmoran {
namespace fuzz {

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
