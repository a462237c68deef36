/*
 * Process-wide helpers for the fuzz targets: a once-only start of ACE with SIGPIPE ignored, an
 * abort that prints the failed check, a cached verbosity switch read from the environment, a guard
 * that silences the calling thread's ACE log while it lives, and a scratch directory per process.
 * The directory's name carries the creating process id, so a later process can find and remove
 * directories whose owner no longer runs.
 */
#include "fuzz/FuzzSupport.h"

#include <ace/Init_ACE.h>
#include <ace/Log_Msg.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include <signal.h>
#include <unistd.h>

namespace velmoran {
namespace fuzz {

void FuzzSetUp()
{
    // call_once keeps ACE::init to one call per process, however many targets and inputs call
    // this.
    static std::once_flag once;
    std::call_once(once, [] {
        ACE::init();
        std::signal(SIGPIPE, SIG_IGN);
    });
}

void FuzzFail(const char* expr, const char* file, int line)
{
    std::fprintf(stderr, "Fuzz check failed: %s in %s at line %d\n", expr, file, line);
    // Abort rather than exit, so the fuzzer records a crash and keeps the input that caused it.
    std::abort();
}

bool FuzzVerbose()
{
    // Read on the first call and cached, so a change to the environment after that has no effect.
    static const bool verbose = std::getenv("VELMORAN_FUZZ_VERBOSE") != nullptr;
    return verbose;
}

QuietLog::QuietLog()
{
    ACE_Log_Msg* log = ACE_LOG_MSG;
    // Saved so the destructor restores exactly the flags in place before, whether verbose or not.
    m_oldFlags = log->flags();
    if (!FuzzVerbose())
        log->clr_flags(ACE_Log_Msg::STDERR | ACE_Log_Msg::OSTREAM | ACE_Log_Msg::SYSLOG);
}

QuietLog::~QuietLog()
{
    ACE_LOG_MSG->set_flags(m_oldFlags);
}

namespace {

const char* const SCRATCH_PREFIX = "velmoran-fuzz-";

// A fuzzer that stops on a finding, or a worker killed by libFuzzer's fork
// mode, runs no destructor: the directories of processes that are gone are
// removed by the next one.
void RemoveAbandonedScratchDirs(const std::filesystem::path& base)
{
    const std::string prefix = SCRATCH_PREFIX;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(base, ignored))
    {
        const std::string name = entry.path().filename().string();
        if (name.compare(0, prefix.size(), prefix) != 0)
            continue;
        // The digits right after the prefix are the pid; strtol stops at the '-' before the
        // mkdtemp suffix, so "velmoran-fuzz-123-AbCdEf" gives 123.
        const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
        // Signal 0 only probes whether the process exists; ESRCH means it does not, while EPERM (a
        // live process of another user) keeps the directory.
        if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            std::filesystem::remove_all(entry.path(), ignored);
    }
}

} // namespace

ScratchDir::ScratchDir()
{
    std::error_code ignored;
    std::filesystem::path base = "/dev/shm";
    // Where there is no /dev/shm, the system's temporary directory is used instead.
    if (!std::filesystem::is_directory(base, ignored))
        base = std::filesystem::temp_directory_path(ignored);
    RemoveAbandonedScratchDirs(base);
    std::string pattern =
        (base / (SCRATCH_PREFIX + std::to_string(::getpid()) + "-XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // mkdtemp replaces the six X in place and creates the directory; on failure m_path stays empty
    // and IsUsable answers false.
    if (::mkdtemp(name.data()) != nullptr)
        m_path = name.data();
}

ScratchDir::~ScratchDir()
{
    std::error_code ignored;
    if (!m_path.empty())
        std::filesystem::remove_all(m_path, ignored);
}

void ScratchDir::Empty() const
{
    std::error_code ignored;
    // Removes the content only, keeping the directory itself; errors are ignored.
    for (const auto& entry : std::filesystem::directory_iterator(m_path, ignored))
        std::filesystem::remove_all(entry.path(), ignored);
}

} // namespace fuzz
} // namespace velmoran
