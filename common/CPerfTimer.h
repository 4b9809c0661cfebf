// A process-wide microsecond clock and a stopwatch that can be paused and resumed, nesting,
// so a job measures the time it really spends working, without its waits.
//
// CPerfTimerMgr is thread-safe; its clock starts at the first reading, exactly once. It
// counts 32-bit microseconds and wraps about every 71.6 minutes; its counter is an Env's
// monotonic clock unless a source is given. A CPerfTimer belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "platform/Env.h"

// Where a clock reads its counts: counts per second (0 when there is no counter) and the
// counter itself.
struct CPerfCounterSource {
  std::function<uint64_t()> frequency;
  std::function<uint64_t()> counter;
};

class CPerfTimerMgr {
 public:
  // A clock over the monotonic microseconds of env (the real one unless given), which
  // outlives it.
  explicit CPerfTimerMgr(qb::platform::Env& env = qb::platform::Env::Default());
  explicit CPerfTimerMgr(CPerfCounterSource source);
  CPerfTimerMgr(const CPerfTimerMgr&) = delete;
  CPerfTimerMgr& operator=(const CPerfTimerMgr&) = delete;

  // The one clock of the process.
  static CPerfTimerMgr& Global();

  // Microseconds since the clock started, cut to 32 bits.
  uint32_t GetMicroseconds();
  // The largest clock value.
  uint32_t GetWrapValue() const { return 0xFFFFFFFFu; }
  // The cost of one reading in microseconds, measured when the clock started.
  uint32_t GetOverhead();

 private:
  void StartClock();
  uint32_t ToMicroseconds(uint64_t counts) const;

  CPerfCounterSource m_source;
  std::once_flag m_started;
  uint64_t m_frequency = 0;  // set once by StartClock
  uint64_t m_base = 0;       // set once by StartClock
  uint32_t m_overhead = 0;   // set once by StartClock
};

class CPerfTimer {
 public:
  explicit CPerfTimer(CPerfTimerMgr& clock = CPerfTimerMgr::Global()) : m_clock(clock) {}
  virtual ~CPerfTimer() = default;

  void Start();
  // Microseconds since Start, less the paused time; frozen while paused.
  uint32_t GetElapsed();
  // Nests; the outermost pause freezes the elapsed time.
  void Pause();
  // Ends one pause; a resume without a pause restarts the timer.
  void Resume();
  // Outermost pauses since Start.
  int GetPauseCount() const { return m_pauseCount; }

 private:
  CPerfTimerMgr& m_clock;
  uint32_t m_start = 0;
  uint32_t m_pausedValue = 0;
  uint32_t m_offset = 0;
  int m_pauseDepth = 0;
  int m_pauseCount = 0;
};
