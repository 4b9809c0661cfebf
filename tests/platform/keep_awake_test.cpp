// logind's sleep inhibitor: Hold and Release never wait for the bus, a failure (no system bus
// or no logind, as in the build containers) is reported once per hold, and the object stops
// its thread within its bound.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

#include "platform/Clock.h"
#include "platform/KeepAwake.h"
#include "support/WaitUntil.h"

using qb::platform::LogindKeepAwake;

TEST(KeepAwake, HoldAndReleaseNeverWaitAndAFailedHoldIsReportedOncePerHold) {
  std::atomic<int> failures{0};
  std::mutex lock;
  std::string why;
  const uint64_t start = qb::platform::MonotonicMs();
  {
    LogindKeepAwake keepAwake([&](const std::string& text) {
      std::lock_guard<std::mutex> hold(lock);
      why = text;
      ++failures;
    });
    for (int i = 0; i < 100; ++i) keepAwake.Hold();
    EXPECT_LT(qb::platform::MonotonicMs() - start, 1000u) << "Hold hands the bus call to the thread";
    ASSERT_TRUE(qb::test::WaitUntil([&] { return failures.load() > 0 || keepAwake.IsHeld(); },
                                    3 * LogindKeepAwake::kBusCallTimeoutMs));
    if (keepAwake.IsHeld()) {
      keepAwake.Release();
      EXPECT_TRUE(qb::test::WaitUntil([&] { return !keepAwake.IsHeld(); }));
      GTEST_SKIP() << "logind runs here and granted the inhibitor";
    }
    {
      std::lock_guard<std::mutex> hold(lock);
      EXPECT_FALSE(why.empty());
    }
    keepAwake.Hold();
    EXPECT_EQ(failures.load(), 1) << "not tried again before a release";
    keepAwake.Release();
    keepAwake.Hold();
    EXPECT_TRUE(qb::test::WaitUntil([&] { return failures.load() == 2; }, 3 * LogindKeepAwake::kBusCallTimeoutMs));
  }
  EXPECT_LT(qb::platform::MonotonicMs() - start, 6u * LogindKeepAwake::kBusCallTimeoutMs);
}
