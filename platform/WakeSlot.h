// A wake-up that one thread posts and another takes, kept in one futex word: a post while
// nobody sleeps costs no system call, a wake-up already posted is taken without one, and
// neither side takes a lock. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>

namespace qb::platform {

class WakeSlot {
 public:
  WakeSlot() = default;
  WakeSlot(const WakeSlot&) = delete;
  WakeSlot& operator=(const WakeSlot&) = delete;

  // Posts the wake-up (posts before a take count as one) and wakes the threads asleep in Take.
  void Post();
  // Takes the posted wake-up, waiting up to timeoutMs for it (kInfinite: no limit); false
  // when none came in time. A wake-up is taken by one Take.
  bool Take(uint32_t timeoutMs);
  // Takes a posted wake-up without waiting; false when none is there.
  bool TryTake();

 private:
  // 0 nothing posted, 1 posted, 2 nothing posted and a taker asleep (or going to sleep).
  std::atomic<uint32_t> m_word{0};
};

}  // namespace qb::platform
