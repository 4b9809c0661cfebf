// An Env for tests: clocks that move only as the test sets them (also back), and a disk that
// fills, over the real files. What a test does not set stays the real one. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/Env.h"

namespace qb::test {

class FakeEnv : public qb::platform::Env {
 public:
  // From the first call on, the clock reads ms (seconds) until it is set again, and a pause
  // moves the monotonic clock on at once instead of sleeping.
  void SetMonotonicMs(uint64_t ms);
  void AdvanceMs(uint64_t ms);
  void SetWallSeconds(int64_t seconds);

  // From the first call on, the disk has room for bytes more: each write uses room up (one
  // that keeps holes its whole length), a write that does not fit writes nothing and fails
  // with ENOSPC, and the free space read of any file is the room left (0 for a full disk).
  void SetRoom(uint64_t bytes);
  uint64_t Room() const;
  // The writes refused so far for want of room.
  size_t Refusals() const;

  int64_t WallSeconds() override;
  uint64_t MonotonicMs() override;
  uint64_t MonotonicUs() override;
  void SleepMs(uint32_t ms) override;
  bool WriteAll(int fd, const void* buf, size_t size) override;
  int WriteKeepingHoles(int fd, uint64_t offset, const void* data, size_t length,
                        const std::function<int(uint64_t bytes)>& claim) override;
  int GetFreeSpace(int fd, qb::platform::FreeSpace& out) override;

 private:
  // Takes size bytes of the room: 0, or ENOSPC when they do not fit.
  int Take(size_t size);

  mutable std::mutex m_lock;
  std::optional<uint64_t> m_monotonicMs;  // guarded by m_lock
  std::optional<int64_t> m_wallSeconds;   // guarded by m_lock
  std::optional<uint64_t> m_room;         // guarded by m_lock
  size_t m_refusals = 0;                  // guarded by m_lock
};

}  // namespace qb::test
