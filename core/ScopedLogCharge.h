#ifndef VELMORAN_CORE_SCOPEDLOGCHARGE_H
#define VELMORAN_CORE_SCOPEDLOGCHARGE_H

#include "core/Log.h"
#include "core/LogCharge.h"

// Makes one charge pay for the calling thread's log lines while it lives,
// and puts back the one before it.
class ScopedLogCharge
{
public:
    explicit ScopedLogCharge(LogCharge& charge) : m_previous(SwapLogCharge(&charge)) {}
    ~ScopedLogCharge() { SwapLogCharge(m_previous); }
    ScopedLogCharge(const ScopedLogCharge&) = delete;
    ScopedLogCharge& operator=(const ScopedLogCharge&) = delete;

private:
    LogCharge* const m_previous;
};

#endif
