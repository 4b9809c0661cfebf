// The time as the catalogue and the job source keep it: wall-clock seconds for backup times, a
// millisecond tick that wraps at 2^32 (the width of their tick fields), the pause between
// retries of file opens and the time a file was last written; and the Env whose disk the
// catalogue's files (its copies, a restore listing's) are read and written through.
// CEnvCatalogClock asks an Env for all of it: the system clock is one over Env::Default(), and
// a test that hands the catalogue or the job source one over its own Env sets their clocks and
// their disk at once. Tests may also derive a clock of their own, whose disk is the real one
// unless it says otherwise (GetEnv). Implementations are thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Env.h"

class ICatalogClock {
 public:
  virtual ~ICatalogClock() = default;

  // Seconds since 1970-01-01 UTC.
  virtual int64_t NowSeconds() = 0;
  // A millisecond count that only goes forward (wraps at 2^32).
  virtual uint32_t TickMs() = 0;
  virtual void SleepMs(uint32_t ms) = 0;
  // When the file at path was last written, in this clock's seconds; 0 when not known. What
  // the catalogue file's time says of the clock it was saved under.
  virtual int64_t ModifiedSeconds(const std::string& /*path*/) { return 0; }
  // The Env the catalogue's files go through.
  virtual qb::platform::Env& GetEnv() { return qb::platform::Env::Default(); }

  // The machine's clock and disk (a CEnvCatalogClock over Env::Default()); lives as long as
  // the process.
  static ICatalogClock& System();
};

// A catalogue clock read from an Env, whose disk the catalogue's files go through too.
class CEnvCatalogClock final : public ICatalogClock {
 public:
  // env outlives the clock.
  explicit CEnvCatalogClock(qb::platform::Env& env) : m_env(env) {}
  CEnvCatalogClock(const CEnvCatalogClock&) = delete;
  CEnvCatalogClock& operator=(const CEnvCatalogClock&) = delete;

  int64_t NowSeconds() override { return m_env.WallSeconds(); }
  uint32_t TickMs() override { return static_cast<uint32_t>(m_env.MonotonicMs()); }
  void SleepMs(uint32_t ms) override { m_env.SleepMs(ms); }
  // The file's last-write time as the Env's disk reports it.
  int64_t ModifiedSeconds(const std::string& path) override;
  qb::platform::Env& GetEnv() override { return m_env; }

 private:
  qb::platform::Env& m_env;
};
