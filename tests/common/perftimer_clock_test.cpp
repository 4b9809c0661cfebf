/*
 * Checks a pausable timer and the 32-bit microsecond clock it reads. Most cases drive the clock
 * from a counter that moves only when told to, so elapsed times can be compared exactly. The
 * others cover a first use by many threads at once, a clock laid over an environment, and the
 * process-wide clock, where real time allows only bounds.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "common/CPerfTimer.h"
#include "support/FakeEnv.h"

namespace {

// A counter the test moves by hand.
struct FakeCounter {
  uint64_t frequency;
  std::atomic<uint64_t> now{0};
  CPerfCounterSource Source() {
    // Both callables hold this object's address, so the counter must outlive the clock built on
    // it.
    return {[this] { return frequency; }, [this] { return now.load(); }};
  }
  // The division comes first, so the frequency must be a whole multiple of 1000000. At 1000000000,
  // one microsecond is 1000 ticks.
  void AdvanceUs(uint64_t us) { now += us * (frequency / 1000000); }
};

}  // namespace

TEST(PerfTimer, PausedTimeIsLeftOut) {
  FakeCounter counter{1000000000};
  CPerfTimerMgr clock(counter.Source());
  CPerfTimer timer(clock);
  timer.Start();
  counter.AdvanceUs(10000);
  timer.Pause();
  counter.AdvanceUs(50000);
  EXPECT_EQ(timer.GetElapsed(), 10000u);
  timer.Resume();
  counter.AdvanceUs(10000);
  EXPECT_EQ(timer.GetElapsed(), 20000u);
  EXPECT_EQ(timer.GetPauseCount(), 1);

  // Two nested pauses need two resumes; the first changes nothing.
  timer.Pause();
  timer.Pause();
  counter.AdvanceUs(7000);
  timer.Resume();
  counter.AdvanceUs(7000);
  EXPECT_EQ(timer.GetElapsed(), 20000u);
  timer.Resume();
  counter.AdvanceUs(1000);
  EXPECT_EQ(timer.GetElapsed(), 21000u);
  EXPECT_EQ(timer.GetPauseCount(), 2);

  // A resume without a pause starts again from 0.
  timer.Resume();
  EXPECT_EQ(timer.GetElapsed(), 0u);
  EXPECT_EQ(timer.GetPauseCount(), 0);
  counter.AdvanceUs(300);
  EXPECT_EQ(timer.GetElapsed(), 300u);
}

TEST(PerfTimer, ClockWrapsAt32BitsAndIntervalsSurviveTheWrap) {
  FakeCounter counter{1000000000};
  counter.now = 5;
  CPerfTimerMgr clock(counter.Source());
  EXPECT_EQ(clock.GetMicroseconds(), 0u);
  EXPECT_EQ(clock.GetWrapValue(), 0xFFFFFFFFu);

  // Ten hours of nanoseconds: the microsecond count must not overflow on the way.
  counter.AdvanceUs(36000000000ull);
  // 36000000000 is 8 * 2^32 + 1640261632, so the clock reads 1640261632. The counter stands near
  // 3.6e13 ticks, and multiplying that by 1000000 before dividing would not fit in 64 bits.
  EXPECT_EQ(clock.GetMicroseconds(), static_cast<uint32_t>(36000000000ull));

  // Brings the clock to 400000 microseconds before the wrap. The 1000000 added below leaves it at
  // 600000, and the difference modulo 2^32 is still 1000000.
  counter.AdvanceUs(0x100000000ull - (36000000000ull & 0xFFFFFFFFull) - 400000);
  CPerfTimer timer(clock);
  timer.Start();
  EXPECT_GT(clock.GetMicroseconds(), 0xFFFFFFFFu - 500000);
  counter.AdvanceUs(1000000);
  EXPECT_LT(clock.GetMicroseconds(), 1000000u);
  EXPECT_EQ(timer.GetElapsed(), 1000000u);
}

TEST(PerfTimer, ClockStartsExactlyOnceUnderRacingThreads) {
  std::atomic<int> starts{0};
  std::atomic<uint64_t> now{1000};
  CPerfTimerMgr clock(CPerfCounterSource{
      [&] {
        ++starts;
        // Holds the start open long enough for the other threads to arrive while it is under way.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return uint64_t{1000000};
      },
      [&] { return now.fetch_add(1); }});
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  std::vector<uint32_t> readings(8);
  for (size_t t = 0; t < readings.size(); ++t) {
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      readings[t] = clock.GetMicroseconds();
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(starts, 1);
  // The counter begins at 1000 with one tick per microsecond, so a reading not taken relative to
  // the clock's start would be at least 1000.
  for (uint32_t r : readings) EXPECT_LT(r, 100u);
}

TEST(PerfTimer, AClockOverAnEnvCountsItsMonotonicClock) {
  qb::test::FakeEnv env;
  env.SetMonotonicMs(5);
  CPerfTimerMgr clock(env);
  CPerfTimer timer(clock);
  timer.Start();
  env.AdvanceMs(3);
  EXPECT_EQ(timer.GetElapsed(), 3000u);
}

TEST(PerfTimer, ProcessClockMovesWithRealTime) {
  CPerfTimerMgr& clock = CPerfTimerMgr::Global();
  EXPECT_EQ(&clock, &CPerfTimerMgr::Global());
  CPerfTimer timer;
  timer.Start();
  uint32_t before = clock.GetMicroseconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Unsigned subtraction gives the right interval even if the clock wraps during the sleep.
  EXPECT_GE(clock.GetMicroseconds() - before, 10000u);
  EXPECT_GE(timer.GetElapsed(), 10000u);
  EXPECT_LT(clock.GetOverhead(), 1000000u);
}
