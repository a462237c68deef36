#ifndef VELMORAN_CORE_LOGCHARGE_H
#define VELMORAN_CORE_LOGCHARGE_H

#include <cstddef>

// What a log line is, for whoever pays for it.
enum class LogLineKind
{
    // Bulk: message contents, connects and closes, refusals. Cut past an allowance.
    BULK,
    // The report of a failed internal check: bulk, with a count of its own.
    FAILED_CHECK,
    // The record of an act on others or on stored data (a deletion, a kick,
    // a ban, an administrator's login): always written, since how often the
    // act itself can happen bounds it, but paid for like any other line.
    RECORD,
};

// Who pays for the log lines a thread writes while it works for one peer
// (SwapLogCharge): a peer that makes the server log without end is held to
// its share, and a line it may not have is never formatted.
class LogCharge
{
public:
    // True when a line of about `bytes` may be written now; always true for
    // a record. Lines this call writes itself (a count of those refused) are
    // not charged again.
    virtual bool Admit(std::size_t bytes, LogLineKind kind) = 0;

protected:
    ~LogCharge() = default;
};

#endif
