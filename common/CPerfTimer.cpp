/*
 * Turns raw counter readings into 32-bit microseconds and builds a pausable stopwatch on them. The
 * first GetMicroseconds or GetOverhead fixes frequency, base and overhead through call_once, and
 * later readings only use them. The stopwatch subtracts unsigned values, so a span shorter than
 * one wrap comes out right even when the clock passes zero.
 */
#include "common/CPerfTimer.h"

namespace {
constexpr uint64_t kMicrosPerSecond = 1000000;
}  // namespace

CPerfTimerMgr::CPerfTimerMgr(qb::platform::Env& env)
    : CPerfTimerMgr(CPerfCounterSource{[] { return kMicrosPerSecond; }, [&env] { return env.MonotonicUs(); }}) {}

CPerfTimerMgr::CPerfTimerMgr(CPerfCounterSource source) : m_source(std::move(source)) {}

CPerfTimerMgr& CPerfTimerMgr::Global() {
  static CPerfTimerMgr clock;
  return clock;
}

void CPerfTimerMgr::StartClock() {
  m_frequency = m_source.frequency();
  if (m_frequency == 0) return;
  m_base = m_source.counter();
  for (int attempt = 0; attempt < 10; ++attempt) {
    uint64_t first = m_source.counter();
    uint64_t second = m_source.counter();
    // A pair that runs backwards would underflow to a huge overhead, so it is read again; after
    // ten such pairs the overhead stays 0.
    if (second >= first) {
      m_overhead = ToMicroseconds(second - first);
      break;
    }
  }
}

uint32_t CPerfTimerMgr::ToMicroseconds(uint64_t counts) const {
  // Split so that counts * 1000000 cannot overflow on a fine-grained counter.
  return static_cast<uint32_t>(counts / m_frequency * kMicrosPerSecond +
                               counts % m_frequency * kMicrosPerSecond / m_frequency);
}

uint32_t CPerfTimerMgr::GetMicroseconds() {
  std::call_once(m_started, [this] { StartClock(); });
  if (m_frequency == 0) return static_cast<uint32_t>(qb::platform::Env::Default().MonotonicMs() * 1000);
  return ToMicroseconds(m_source.counter() - m_base);
}

uint32_t CPerfTimerMgr::GetOverhead() {
  std::call_once(m_started, [this] { StartClock(); });
  return m_overhead;
}

void CPerfTimer::Start() {
  m_start = m_clock.GetMicroseconds();
  m_pausedValue = 0;
  m_offset = 0;
  m_pauseCount = 0;
}

uint32_t CPerfTimer::GetElapsed() {
  if (m_pauseDepth > 0) return m_pausedValue;
  return m_clock.GetMicroseconds() - m_offset - m_start;
}

void CPerfTimer::Pause() {
  if (m_pauseDepth == 0) {
    m_pausedValue = GetElapsed();
    ++m_pauseCount;
  }
  ++m_pauseDepth;
}

void CPerfTimer::Resume() {
  if (m_pauseDepth == 0) {
    Start();
    return;
  }
  // GetElapsed runs after the depth reaches 0, so it reads the clock. Started at 100, paused at
  // 150 and resumed at 180: 80 + 0 - 50 gives offset 30, and the elapsed time goes on from 50.
  if (--m_pauseDepth == 0) m_offset = GetElapsed() + m_offset - m_pausedValue;
}
