// Names and priorities of threads. Thread-safe.
#pragma once

#include <string>

namespace qb::platform {

// Names the calling thread (the kernel keeps the first 15 bytes).
void SetCurrentThreadName(const std::string& name);

// Priority levels in the system's own terms: -2 lowest, -1 below normal, 0 normal,
// 1 above normal, 2 highest, 15 time critical. Applies to the calling thread; false when the
// system refused (for example a raise without CAP_SYS_NICE).
bool SetCurrentThreadPriority(int priority);

// Best-effort idle I/O priority for the calling thread (used by the disk scanner).
bool SetCurrentThreadIdleIo();

}  // namespace qb::platform
