#ifndef VELMORAN_CORE_THREADSCHEDULING_H
#define VELMORAN_CORE_THREADSCHEDULING_H

#include <chrono>

namespace velmoran {

// Asks the scheduler to give the calling thread time slices of `slice`, so
// that when it wakes it runs at once instead of waiting for the slice of
// whatever runs on its core. For threads whose work comes in short urgent
// bursts, as the voice relay's. Linux 6.12 and later honour it, older ones
// ignore it; the thread's policy and niceness are kept, so no privilege is
// needed. False when the kernel refuses.
bool RequestShortTimeSlices(std::chrono::microseconds slice);

// The calling thread's time slice as the kernel reports it; zero where it
// does not (before Linux 6.12).
std::chrono::microseconds CurrentTimeSlice();

} // namespace velmoran

#endif
