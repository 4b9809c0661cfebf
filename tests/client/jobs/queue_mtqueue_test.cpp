// The in-memory priority queue and its semaphore.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "CTestJob.h"
#include "client/jobs/CMTQueue.h"

using namespace QuilletBackup_Client;
using qb::test::CTestJob;

namespace {

// Checks the priority queue by pushing small test jobs and then taking them out by popping, by
// predicate or by clearing. The semaphore should hold one count for each queued job, so the tests
// compare it with what is left as well as checking the order served. Waiting pops need a count,
// while TryPop and Clear must also cope when a waiter has already taken one.
std::unique_ptr<CBackupJob> Job(const std::string& path, int priority) {
  return std::make_unique<CTestJob>(path, priority, jtFullBackup, "0");
}

// Stops at the first null, so a job whose count was already taken would stay in the queue.
std::vector<std::string> Drain(CMTQueue& q) {
  std::vector<std::string> paths;
  while (auto job = q.WaitPop(0)) paths.push_back(job->GetPath());
  return paths;
}

struct CountingListener : MTQListener {
  void OnQueueChanged(void* cookie) override {
    ++calls;
    last = cookie;
  }
  int calls = 0;
  void* last = nullptr;
};

}  // namespace

TEST(MTQueue, ServesByLevelThenPushOrder) {
  CMTQueue q(5, nullptr, nullptr);
  q.Push(Job("a3", 3), 3, false, false);
  q.Push(Job("b1", 1), 1, false, false);
  q.Push(Job("c3", 3), 3, false, false);
  q.Push(Job("front3", 3), 3, true, false);
  // Level -1 falls back to the job's own priority, 4: "l4", pushed to the front of level 4, is
  // served just before it.
  q.Push(Job("last-4", 4), -1, false, false);
  q.Push(Job("l4", 4), 4, true, false);
  q.Push(Job("beyond7", 7), 7, false, false);
  EXPECT_EQ(q.GetCount(), 7);
  EXPECT_EQ(q.Peek()->GetPath(), "b1");
  EXPECT_EQ(Drain(q), (std::vector<std::string>{"b1", "front3", "a3", "c3", "l4", "last-4", "beyond7"}));
  EXPECT_EQ(q.GetCount(), 0);
  EXPECT_EQ(q.GetSemaphore().Count(), 0u);
}

TEST(MTQueue, SingleListIgnoresLevelsAndFront) {
  CMTQueue q(0, nullptr, nullptr);
  q.Push(Job("a", 4), 4, false, false);
  q.Push(Job("b", 0), 0, true, false);
  EXPECT_EQ(Drain(q), (std::vector<std::string>{"a", "b"}));
}

TEST(MTQueue, RemovalsKeepTheSemaphoreInStep) {
  CountingListener listener;
  // Only its address matters, as the listener must get back the same pointer.
  int cookie = 0;
  CMTQueue q(5, &listener, &cookie);
  q.Push(Job("x", 3), 3, false, true);
  q.Push(Job("y", 4), 4, false, false);
  q.Push(Job("z", 3), 3, false, true);
  q.Push(Job("w", 1), 1, false, false);
  // Four pushes but two calls: only "x" and "z" pass true as the last argument.
  EXPECT_EQ(listener.calls, 2);
  EXPECT_EQ(listener.last, &cookie);

  EXPECT_EQ(q.Find([](CBackupJob* j) { return j->GetPriority() == 4; })->GetPath(), "y");
  auto removed = q.RemoveIf([](CBackupJob* j) { return j->GetPriority() >= 3; });
  ASSERT_EQ(removed.size(), 3u);
  EXPECT_EQ(removed[0]->GetPath(), "x");
  // Removed jobs come in serving order, so "y" at level 4 follows "z" at level 3 although it was
  // pushed earlier.
  EXPECT_EQ(removed[2]->GetPath(), "y");
  EXPECT_EQ(q.GetSemaphore().Count(), 1u);
  auto w = q.RemoveFirstIf([](CBackupJob* j) { return j->GetPath() == "w"; });
  ASSERT_TRUE(w);
  EXPECT_EQ(q.GetSemaphore().Count(), 0u);
  EXPECT_EQ(q.WaitPop(10), nullptr);
}

TEST(MTQueue, TryPopTakesAJobWhoseCountIsGone) {
  CMTQueue q(5, nullptr, nullptr);
  q.Push(Job("a", 2), 2, false, false);
  ASSERT_TRUE(q.GetSemaphore().Wait(0));  // a waiter took the count
  EXPECT_EQ(q.WaitPop(0), nullptr);
  auto job = q.TryPop();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->GetPath(), "a");
}

TEST(MTQueue, ClearNeverBlocksOnTakenCounts) {
  CMTQueue q(5, nullptr, nullptr);
  q.Push(Job("a", 2), 2, false, false);
  q.Push(Job("b", 2), 2, false, false);
  ASSERT_TRUE(q.GetSemaphore().Wait(0));
  const auto start = std::chrono::steady_clock::now();
  q.Clear();
  // Two jobs share one remaining count, so a Clear that waited once per job would hang on the
  // second.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(q.GetCount(), 0);
  EXPECT_EQ(q.GetSemaphore().Count(), 0u);
  int visited = 0;
  EXPECT_TRUE(q.Visit([&](CBackupJob*) { return ++visited, true; }));
  EXPECT_EQ(visited, 0);
}
