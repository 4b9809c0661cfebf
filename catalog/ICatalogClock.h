// Time source of the catalogue: wall-clock seconds for backup times, a millisecond tick for
// pacing traces, and the pause between retries of file opens. The system clock is
// thread-safe; tests hand the catalogue a clock of their own.
#pragma once

#include <cstdint>
#include <string>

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

  // The machine's clock; lives as long as the process.
  static ICatalogClock& System();
};
