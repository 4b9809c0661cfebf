// The process facts the change monitor relies on, the bounded stop of a thread, and the
// clock's system time.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/Process.h"
#include "platform/StoppableThread.h"
#include "support/WaitUntil.h"

using namespace qb::platform;

namespace {

TEST(Process, FileSystemUidAndPidfdLiveness) {
  uint32_t uid = 12345;
  ASSERT_TRUE(ReadProcessFsUid(static_cast<int32_t>(getpid()), uid));
  EXPECT_EQ(uid, geteuid());
  EXPECT_FALSE(ReadProcessFsUid(-1, uid));

  const pid_t child = fork();
  if (child == 0) _exit(0);
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
  ASSERT_GE(pidfd, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_FALSE(PidfdIsAlive(pidfd));  // its pid may already belong to another process
  close(pidfd);
  const int self = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
  EXPECT_TRUE(PidfdIsAlive(self));
  close(self);
  EXPECT_FALSE(PidfdIsAlive(-1));

  EXPECT_EQ(HasEffectiveCapability(CAP_SYS_ADMIN), geteuid() == 0);
}

TEST(Process, FutexesStayInTheSystemTableAsThreadsStart) {
  // The kernel's request for a process's futex table, and its "get slots" operation.
  constexpr int kFutexHash = 78;
  constexpr unsigned long kGetSlots = 2;
  if (prctl(kFutexHash, kGetSlots, 0UL, 0UL, 0UL) < 0) GTEST_SKIP() << "no per-process futex tables";
  UseSystemFutexTable();
  // New threads would otherwise give the process a table of its own (of 16 slots or more).
  Event release(true);
  std::vector<std::thread> threads;
  for (int i = 0; i < 24; ++i) threads.emplace_back([&] { release.Wait(30000); });
  EXPECT_EQ(0, prctl(kFutexHash, kGetSlots, 0UL, 0UL, 0UL));
  release.Set();
  for (std::thread& t : threads) t.join();
}

TEST(StoppableThread, AThreadThatDoesNotStopInTimeIsLeftRunning) {
  auto release = std::make_shared<Event>(true);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  StoppableThread thread;
  ASSERT_TRUE(thread.Start("stubborn", [release, finished](Event&) {
    release->Wait(10000);
    finished->store(true);
  }));
  EXPECT_FALSE(thread.Start("again", [](Event&) {}));
  EXPECT_FALSE(thread.Stop(20));
  EXPECT_FALSE(thread.IsRunning());  // no longer this object's
  release->Set();
  EXPECT_TRUE(qb::test::WaitUntil([&] { return finished->load(); }));

  StoppableThread polite;
  ASSERT_TRUE(polite.Start("polite", [](Event& stop) { stop.Wait(kInfinite); }));
  EXPECT_TRUE(polite.IsRunning());
  EXPECT_TRUE(polite.Stop(5000));
  EXPECT_TRUE(polite.Stop(5000));
}

TEST(Clock, SystemTimeCountsFrom1601) {
  EXPECT_EQ(SystemTimeFromUnixNs(0), 116444736000000000);
  EXPECT_EQ(SystemTimeFromUnixNs(1500), 116444736000000015);
  const int64_t now = SystemTimeNow();
  EXPECT_GT(now, SystemTimeFromUnixNs(int64_t{1700000000} * 1000000000));
}

}  // namespace
