// Inside the stand-ins: running a call on another thread the way a sent
// message runs (the hook procedures use it).
#pragma once

#include "platform/WinTypes.h"

#include <functional>

namespace velmoran {
namespace platform {

// Gives the calling thread its message queue (if it has none yet).
void EnsureThreadQueue();

// Runs call on the thread with the given id: directly when that is the
// calling thread, else queued as a sent message, served while that thread
// takes messages or waits in a send; the caller waits and serves its own
// sends meanwhile. False (and nothing runs) when that thread has no queue or
// has ended, also while the call waits.
bool CallOnThread(DWORD threadId, const std::function<LRESULT()>& call, LRESULT* result);

}  // namespace platform
}  // namespace velmoran
