/*
 * Lets a test's function replace the system clock, with LocalHour built on Now so that both follow
 * the same source.
 */
#include "tray/TrayClock.h"

#include <ctime>

#include "platform/Clock.h"

namespace {

// A function-local static is built on first use, independent of initialization order elsewhere.
std::function<int64_t()>& TestClock() {
  static std::function<int64_t()> now;
  return now;
}

}  // namespace

int64_t TrayClock::Now() { return TestClock() ? TestClock()() : qb::platform::WallSeconds(); }

int TrayClock::LocalHour() {
  const time_t now = static_cast<time_t>(Now());
  tm local{};
  localtime_r(&now, &local);
  return local.tm_hour;
}

void TrayClock::SetForTest(std::function<int64_t()> now) { TestClock() = std::move(now); }
