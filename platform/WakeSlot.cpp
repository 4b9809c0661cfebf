#include "platform/WakeSlot.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>

#include "platform/Clock.h"
#include "platform/Sync.h"

namespace qb::platform {

namespace {
constexpr uint32_t kEmpty = 0;
constexpr uint32_t kPosted = 1;
constexpr uint32_t kSleeping = 2;

// Sleeps while *word holds expected, until the absolute monotonic time end (nullptr: none).
void FutexWait(std::atomic<uint32_t>& word, uint32_t expected, const timespec* end) {
  // A wake-up, a changed word, the end, a signal: each returns, and the caller looks again.
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, expected,
            end, nullptr, FUTEX_BITSET_MATCH_ANY);
}

void FutexWakeAll(std::atomic<uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, INT_MAX, nullptr,
            nullptr, 0);
}

}  // namespace

void WakeSlot::Post() {
  // Every sleeper is woken: those that find the wake-up taken sleep again.
  if (m_word.exchange(kPosted, std::memory_order_acq_rel) == kSleeping) FutexWakeAll(m_word);
}

bool WakeSlot::TryTake() {
  uint32_t posted = kPosted;
  return m_word.compare_exchange_strong(posted, kEmpty, std::memory_order_acq_rel);
}

bool WakeSlot::Take(uint32_t timeoutMs) {
  if (TryTake()) return true;
  if (timeoutMs == 0) return false;
  const bool limited = timeoutMs != kInfinite;
  const uint64_t endMs = limited ? MonotonicMs() + timeoutMs : 0;
  // The real monotonic clock, never an Env's: the futex's own deadline is on it, and a test's
  // clock would disagree with the kernel's.
  const timespec end{static_cast<time_t>(endMs / 1000), static_cast<long>(endMs % 1000) * 1000000L};
  for (;;) {
    uint32_t word = m_word.load(std::memory_order_acquire);
    if (word == kPosted) {
      if (m_word.compare_exchange_strong(word, kEmpty, std::memory_order_acq_rel)) return true;
      continue;
    }
    if (word == kEmpty && !m_word.compare_exchange_strong(word, kSleeping, std::memory_order_acq_rel)) continue;
    if (limited && MonotonicMs() >= endMs) {
      // Leaving: the mark of a sleeper may stay; it only costs the next post a wake call.
      return TryTake();
    }
    FutexWait(m_word, kSleeping, limited ? &end : nullptr);
  }
}

}  // namespace qb::platform
