// Clocks of the process: monotonic time, local wall time, process CPU time.
// All functions are thread-safe.
#pragma once

#include <cstdint>

namespace qb::platform {

struct LocalTime {
  int year;
  int month;  // 1-12
  int day;    // 1-31
  int hour;
  int minute;
  int second;
  int millisecond;
};

// Milliseconds and microseconds of a clock that never goes back.
uint64_t MonotonicMs();
uint64_t MonotonicUs();

// Seconds since the epoch, UTC.
int64_t WallSeconds();
// Nanoseconds since the epoch, UTC.
int64_t WallNanoseconds();

// System time: 100 ns units since 1601-01-01 UTC, now and from nanoseconds since the epoch.
int64_t SystemTimeNow();
int64_t SystemTimeFromUnixNs(int64_t ns);

// The local time of day now.
LocalTime LocalNow();

// Kernel plus user CPU time of the whole process in milliseconds.
int64_t ProcessCpuMs();
// The same total as read at most kProcessCpuCoarseMs of monotonic time ago: a clock tick's
// granularity, for callers that ask often (asking the kernel sums every thread's time).
// Never less than a value it answered before.
constexpr uint64_t kProcessCpuCoarseMs = 16;
int64_t ProcessCpuMsCoarse();

// The kernel's id of the calling thread.
uint32_t CurrentThreadId();

// Sleeps the calling thread.
void SleepMs(uint32_t ms);

}  // namespace qb::platform
