// "Now" for the tray program's reminders and notices: seconds since 1970 and the local hour,
// from the system clock or from a clock a test sets. GUI thread only.
#pragma once

#include <cstdint>
#include <functional>

class TrayClock {
 public:
  // Seconds since 1970, UTC.
  static int64_t Now();
  // The hour (0-23) of Now() in the local time zone.
  static int LocalHour();
  // Tests: Now() answers now() from here on; an empty function restores the system clock.
  static void SetForTest(std::function<int64_t()> now);
};
