#ifndef VELMORAN_CORE_LOGCHARGE_H
#define VELMORAN_CORE_LOGCHARGE_H

#include <cstddef>

// Who pays for the log lines a thread writes while it works for one peer
// (SwapLogCharge): a peer that makes the server log without end is held to
// its share, and a line it may not have is never formatted.
class LogCharge
{
public:
    // True when a line of about `bytes` may be written now; `failedCheck`
    // for the report of a failed internal check. Lines this call writes
    // itself (a count of those refused) are not charged again.
    virtual bool Admit(std::size_t bytes, bool failedCheck) = 0;

protected:
    ~LogCharge() = default;
};

#endif
