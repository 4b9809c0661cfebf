#include "platform/Clock.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "platform/Retry.h"

namespace qb::platform {

namespace {
timespec Now(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return ts;
}

// The clock's reading in whole milliseconds.
uint64_t NowMs(clockid_t id) {
  const timespec ts = Now(id);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}
}  // namespace

uint64_t MonotonicMs() { return NowMs(CLOCK_MONOTONIC); }

uint64_t MonotonicUs() {
  timespec ts = Now(CLOCK_MONOTONIC);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

int64_t WallSeconds() { return static_cast<int64_t>(Now(CLOCK_REALTIME).tv_sec); }

int64_t WallNanoseconds() {
  timespec ts = Now(CLOCK_REALTIME);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t SystemTimeFromUnixNs(int64_t ns) {
  constexpr int64_t kEpochDifference = 116444736000000000;  // 1601 to 1970 in 100 ns units
  return ns / 100 + kEpochDifference;
}

int64_t SystemTimeNow() { return SystemTimeFromUnixNs(WallNanoseconds()); }

LocalTime LocalNow() {
  timespec ts = Now(CLOCK_REALTIME);
  tm parts{};
  localtime_r(&ts.tv_sec, &parts);
  return LocalTime{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                   parts.tm_min,         parts.tm_sec,     static_cast<int>(ts.tv_nsec / 1000000)};
}

int64_t ProcessCpuMs() { return static_cast<int64_t>(NowMs(CLOCK_PROCESS_CPUTIME_ID)); }

namespace {
// The coarse total and the monotonic time of its last reading; the pair may be torn between
// two readers, which costs at most one early reading.
std::atomic<int64_t> g_coarseCpuMs{0};
std::atomic<uint64_t> g_coarseReadAtMs{0};
}  // namespace

int64_t ProcessCpuMsCoarse() {
  // The kernel's coarse clock costs no system call; it moves in ticks, finer than the step.
  const uint64_t nowMs = NowMs(CLOCK_MONOTONIC_COARSE);
  uint64_t readAt = g_coarseReadAtMs.load(std::memory_order_acquire);
  if (readAt != 0 && nowMs - readAt < kProcessCpuCoarseMs) return g_coarseCpuMs.load(std::memory_order_acquire);
  // One thread reads the clock for all; the others answer the total they find meanwhile.
  if (!g_coarseReadAtMs.compare_exchange_strong(readAt, nowMs == 0 ? 1 : nowMs, std::memory_order_acq_rel)) {
    return g_coarseCpuMs.load(std::memory_order_acquire);
  }
  const int64_t total = ProcessCpuMs();
  int64_t kept = g_coarseCpuMs.load(std::memory_order_relaxed);
  while (kept < total && !g_coarseCpuMs.compare_exchange_weak(kept, total, std::memory_order_acq_rel)) {
  }
  return std::max(kept, total);
}

namespace {
// The calling thread's id, asked once per thread; 0 until then. A child of fork asks again.
thread_local uint32_t t_threadId = 0;
std::once_flag g_forgetOnFork;
}  // namespace

uint32_t CurrentThreadId() {
  if (t_threadId == 0) {
    std::call_once(g_forgetOnFork, [] { pthread_atfork(nullptr, nullptr, [] { t_threadId = 0; }); });
    t_threadId = static_cast<uint32_t>(syscall(SYS_gettid));
  }
  return t_threadId;
}

void SleepMs(uint32_t ms) {
  timespec req{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // An interrupted sleep goes on with the time left in req.
  RetryOnEintr([&] { return ::nanosleep(&req, &req); });
}

}  // namespace qb::platform
