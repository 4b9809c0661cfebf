// Names and priorities of threads, and how many processors they may run on. Thread-safe.
#pragma once

#include <string>

namespace qb::platform {

// Names the calling thread (the kernel keeps the first 15 bytes).
void SetCurrentThreadName(const std::string& name);

// Priority levels in the system's own terms: -2 lowest, -1 below normal, 0 normal,
// 1 above normal, 2 highest, 15 time critical. Applies to the calling thread; false when the
// system refused (for example a raise without CAP_SYS_NICE).
bool SetCurrentThreadPriority(int priority);

// The lowest level (7) of the best-effort I/O class for the calling thread, so that its disk
// reads yield to everyone else's without starving; false when the system refused.
bool SetCurrentThreadLowIoPriority();

// The processors the calling thread may run on (its affinity), at least 1.
int UsableProcessors();

}  // namespace qb::platform
