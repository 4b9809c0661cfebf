// A catalogue clock that tests set by hand; sleeps only count.
#pragma once

#include "catalog/ICatalogClock.h"

class FakeCatalogClock final : public ICatalogClock {
 public:
  explicit FakeCatalogClock(int64_t now = 1700000000) : m_now(now) {}
  int64_t NowSeconds() override { return m_now; }
  uint32_t TickMs() override { return static_cast<uint32_t>(m_now * 1000); }
  void SleepMs(uint32_t ms) override { m_sleptMs += ms; }

  int64_t m_now;
  uint64_t m_sleptMs = 0;
};
