/*
 * Overrides the clock, sleep, write and free-space calls of Env with values a test sets. Each
 * value is optional: while it is unset, the call goes to the real Env. One mutex guards them all,
 * and it is released before the real call, so a real sleep or write does not hold up other
 * threads.
 */
#include "support/FakeEnv.h"

#include <cerrno>

namespace qb::test {

void FakeEnv::SetMonotonicMs(uint64_t ms) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_monotonicMs = ms;
}

void FakeEnv::AdvanceMs(uint64_t ms) {
  std::lock_guard<std::mutex> hold(m_lock);
  // A clock not yet set starts from 0, so a first AdvanceMs(500) makes it read 500.
  m_monotonicMs = m_monotonicMs.value_or(0) + ms;
}

void FakeEnv::SetWallSeconds(int64_t seconds) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_wallSeconds = seconds;
}

void FakeEnv::SetRoom(uint64_t bytes) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_room = bytes;
}

uint64_t FakeEnv::Room() const {
  std::lock_guard<std::mutex> hold(m_lock);
  // Without a set room the disk counts as unlimited.
  return m_room.value_or(UINT64_MAX);
}

size_t FakeEnv::Refusals() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_refusals;
}

int64_t FakeEnv::WallSeconds() {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_wallSeconds) return *m_wallSeconds;
  }
  return Env::WallSeconds();
}

uint64_t FakeEnv::MonotonicMs() {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_monotonicMs) return *m_monotonicMs;
  }
  return Env::MonotonicMs();
}

uint64_t FakeEnv::MonotonicUs() {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    // Derived from the same value, so both clocks agree: 1500 ms reads as 1500000 us.
    if (m_monotonicMs) return *m_monotonicMs * 1000;
  }
  return Env::MonotonicUs();
}

void FakeEnv::SleepMs(uint32_t ms) {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_monotonicMs) {
      *m_monotonicMs += ms;
      return;
    }
  }
  Env::SleepMs(ms);
}

int FakeEnv::Take(size_t size) {
  std::lock_guard<std::mutex> hold(m_lock);
  if (!m_room) return 0;
  // A write that just fits is allowed, and a refused one takes nothing. With room for 100, a write
  // of 60 leaves 40, one of 50 is refused and one of 40 still fits.
  if (size > *m_room) {
    ++m_refusals;
    return ENOSPC;
  }
  *m_room -= size;
  return 0;
}

bool FakeEnv::WriteAll(int fd, const void* buf, size_t size) {
  if (const int err = Take(size); err != 0) {
    // WriteAll reports its failure through errno, while WriteKeepingHoles returns the code.
    errno = err;
    return false;
  }
  return Env::WriteAll(fd, buf, size);
}

int FakeEnv::WriteKeepingHoles(int fd, uint64_t offset, const void* data, size_t length,
                               const std::function<int(uint64_t bytes)>& claim) {
  if (const int err = Take(length); err != 0) return err;
  return Env::WriteKeepingHoles(fd, offset, data, length, claim);
}

int FakeEnv::GetFreeSpace(int fd, qb::platform::FreeSpace& out) {
  // The real call comes first, so its errors still show and only the available space is replaced.
  if (const int err = Env::GetFreeSpace(fd, out); err != 0) return err;
  std::lock_guard<std::mutex> hold(m_lock);
  if (m_room) out.available = *m_room;
  return 0;
}

}  // namespace qb::test
