// The futex wake slot: posts taken once, waits bounded, sleepers woken by a post from
// another thread, and no post lost between two takers.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/Sync.h"
#include "platform/WakeSlot.h"
#include "support/WaitUntil.h"

using namespace qb::platform;

namespace {

// Whether the thread tid of this process sleeps, in the futex wait where the kernel names
// the place.
bool AsleepInFutex(uint32_t tid) {
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  std::ifstream stat(task + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'S') return false;
  std::ifstream wchan(task + "/wchan");
  std::string where;
  std::getline(wchan, where);
  return where.empty() || where == "0" || where.find("futex") != std::string::npos;
}

TEST(WakeSlot, PostsOnOneThreadAreTakenOnce) {
  struct Case {
    const char* name;
    int posts;
    uint32_t waitMs;
    bool firstTaken;
  };
  const Case cases[] = {
      {"nothing posted, no wait", 0, 0, false},
      {"nothing posted, a short wait runs out", 0, 30, false},
      {"one post", 1, 0, true},
      {"two posts count as one", 2, 0, true},
      {"a post taken by a waiting take", 1, kInfinite, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WakeSlot slot;
    for (int i = 0; i < c.posts; ++i) slot.Post();
    const uint64_t start = MonotonicMs();
    EXPECT_EQ(c.firstTaken, slot.Take(c.waitMs));
    if (!c.firstTaken && c.waitMs != kInfinite) {
      EXPECT_GE(MonotonicMs() - start, c.waitMs);
    }
    // Whatever was posted has been taken.
    EXPECT_FALSE(slot.TryTake());
    EXPECT_FALSE(slot.Take(0));
  }
}

TEST(WakeSlot, APostWakesASleepingTaker) {
  WakeSlot slot;
  std::atomic<bool> taken{false};
  std::thread taker([&] { taken = slot.Take(kInfinite); });
  slot.Post();
  taker.join();
  EXPECT_TRUE(taken.load());
}

TEST(WakeSlot, EveryPostReachesATakerWhenSeveralSleep) {
  // Each post comes once the one before was taken, so none merges with another, and each
  // must wake a sleeper: a wake of only one sleeper per post would leave the others asleep
  // on a posted slot until their own time ran out, far past the wait for the taker's answer.
  constexpr int kTakers = 4;
  WakeSlot slot;
  WakeSlot answered;
  std::vector<std::thread> takers;
  std::vector<std::atomic<uint32_t>> tids(kTakers);
  for (int i = 0; i < kTakers; ++i) {
    takers.emplace_back([&, i] {
      tids[i] = CurrentThreadId();
      if (slot.Take(30000)) answered.Post();
    });
  }
  // All of them asleep on the slot before the first post.
  EXPECT_TRUE(qb::test::WaitUntil([&] {
    for (const auto& tid : tids) {
      if (tid.load() == 0 || !AsleepInFutex(tid.load())) return false;
    }
    return true;
  }));
  for (int i = 0; i < kTakers; ++i) {
    slot.Post();
    EXPECT_TRUE(answered.Take(5000)) << "post " << i;
  }
  for (std::thread& t : takers) t.join();
  EXPECT_FALSE(slot.TryTake());
}

}  // namespace
