// Names and priorities of threads, and how many processors they may run on. Thread-safe.
#pragma once

#include <functional>
#include <string>
#include <thread>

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

// Starts body on a new thread named name into thread (which must hold none). False, with
// errno EAGAIN and nothing started, when the system has no thread to give (a thread limit)
// or the start is refused (below): never an exception.
bool StartNamedThread(std::thread& thread, const std::string& name, std::function<void()> body);

// For tests: the next count starts of threads named name are refused as when the system has
// no thread to give; 0 ends the refusals. Every thread of the programs is started through
// this check (StartNamedThread, StoppableThread, the worker threads).
void RefuseThreadStarts(const std::string& name, int count);
// Whether a start of a thread named name is refused now; counts the refusal.
bool ThreadStartRefused(const std::string& name);

}  // namespace qb::platform
