// A catalogue clock that tests set by hand; sleeps only count. Its disk is a FakeEnv that is
// the real one until a test fills it (m_disk.SetRoom); the FakeEnv's own clocks are not this
// clock's.
#pragma once

#include "catalog/ICatalogClock.h"
#include "support/FakeEnv.h"

class FakeCatalogClock final : public ICatalogClock {
 public:
  explicit FakeCatalogClock(int64_t now = 1700000000) : m_now(now) {}
  int64_t NowSeconds() override { return m_now; }
  uint32_t TickMs() override { return static_cast<uint32_t>(m_now * 1000); }
  void SleepMs(uint32_t ms) override { m_sleptMs += ms; }
  // Files are written at the time m_savedAt says (0: not known).
  int64_t ModifiedSeconds(const std::string& /*path*/) override { return m_savedAt; }
  qb::platform::Env& GetEnv() override { return m_disk; }

  int64_t m_now;
  uint64_t m_sleptMs = 0;
  int64_t m_savedAt = 0;
  qb::test::FakeEnv m_disk;
};
