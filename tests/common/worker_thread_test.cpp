/*
 * Drives CBaseWorkerThread through small subclasses whose overrides run on the worker thread and
 * leave what they saw in atomics or in vectors under a lock. The test thread starts a worker,
 * posts messages or wakes it, polls for a state with Eventually and reads the vectors once the
 * thread has stopped. Plain settings such as endOn or holdOn have to be in place before the post
 * of the message they concern. Two cases cover a worker that is still busy when it is stopped or
 * when its owner is destroyed. The last tests check WaitAny over semaphores, events and a bad
 * descriptor.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <mutex>
#include <vector>

#include "common/CBaseWorkerThread.h"
#include "platform/Clock.h"
#include "platform/Sync.h"
#include "support/TraceCapture.h"
#include "trace/Trace.h"

using qb::platform::Event;
using qb::platform::Semaphore;
using qb::platform::WaitAny;

namespace {

// Polls until pred holds or 10 s pass.
template <class Pred>
bool Eventually(Pred pred) {
  // The predicate is called again after the loop, so it must have no side effects and must stay
  // true once it has become true.
  for (int i = 0; i < 2000 && !pred(); ++i) qb::platform::SleepMs(5);
  return pred();
}

class Recorder : public CBaseWorkerThread {
 public:
  Recorder(int interval, int workMs = 0) : CBaseWorkerThread("Recorder", interval), m_workMs(workMs) {}
  // Stops the thread while the lock, the vectors and the overrides still exist; in the base
  // destructor the derived part would already be gone.
  ~Recorder() override { StopThread(false, 5000); }

  std::mutex lock;
  std::vector<int> handled;         // guarded by lock
  std::vector<uint64_t> workTimes;  // guarded by lock
  std::vector<double> workMs;       // how long each step took; guarded by lock
  std::atomic<int> firstRuns{0}, stops{0}, works{0};
  // OnMessage returns 1 for this id, which ends the thread; -1 matches no id that these tests
  // post.
  int endOn = -1;
  // OnPost answers this id with -7, and PostMessageToThread hands that code back to its caller.
  int refuse = -1;
  int holdOn = -1;         // the message that waits for hold before it is handled
  // Not owned: the event must outlive the worker, and it must be set together with holdOn before
  // that message is posted.
  Event* hold = nullptr;

 protected:
  void OnFirstRun() override { ++firstRuns; }
  int OnPost(int id, int32_t, intptr_t) override { return id == refuse ? -7 : 0; }
  int DoWork(int) override {
    // Counted on entry, before the sleep. A test that sees works at 3 can therefore rely on just
    // two finished entries in workMs.
    ++works;
    const uint64_t start = qb::platform::MonotonicUs();
    {
      // The lock is dropped before the sleep, so a long step doesn't keep the test thread away
      // from the vectors.
      std::lock_guard<std::mutex> hold(lock);
      workTimes.push_back(start / 1000);
    }
    if (m_workMs) qb::platform::SleepMs(static_cast<uint32_t>(m_workMs));
    std::lock_guard<std::mutex> hold(lock);
    workMs.push_back(static_cast<double>(qb::platform::MonotonicUs() - start) / 1000.0);
    return 0;
  }
  int OnMessage(CWorkerThreadMessage* m) override {
    // Read before the base call, after which m is not touched. Hung, which skips that call for its
    // own message, deletes the message itself.
    int id = m->m_id;
    // Waits without holding the lock. The 10 s limit lets the worker go on even if a failed test
    // never sets the event.
    if (id == holdOn) hold->Wait(10000);
    // The stop request arrives as a message too; leaving it out keeps handled equal to the test's
    // own posts.
    if (id != MSG_STOP_THREAD) {
      std::lock_guard<std::mutex> hold(lock);
      handled.push_back(id);
    }
    // The base result is dropped, so endOn alone decides what this override returns.
    CBaseWorkerThread::OnMessage(m);
    return id == endOn ? 1 : 0;
  }
  int OnStop() override {
    ++stops;
    return 0;
  }

 private:
  int m_workMs;
};

TEST(WorkerThread, MessagesInOrderAndNoWorkAtIntervalZero) {
  Recorder t(0);
  ASSERT_EQ(t.StartThread(), 0);
  EXPECT_EQ(t.StartThread(), kWorkerAlreadyRunning);
  for (int i = 1; i <= 50; ++i) ASSERT_EQ(t.PostMessageToThread(i, 0, 0), 0);
  // Leaves the worker idle for a while, so that a stray work step at interval 0 would show up in
  // works.
  qb::platform::SleepMs(50);
  EXPECT_EQ(t.StopThread(false, 2000), 0);
  EXPECT_EQ(t.works.load(), 0);
  std::lock_guard<std::mutex> hold(t.lock);
  ASSERT_EQ(t.handled.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(t.handled[static_cast<size_t>(i)], i + 1);
  EXPECT_EQ(t.stops.load(), 1);
}

// Records the time-out of every wait, so the wait computation is checked without timing.
class WaitRecorder : public Recorder {
 public:
  using Recorder::Recorder;
  std::vector<uint32_t> waits;  // guarded by lock

 protected:
  // Notes the time-out before waiting, so waits[0] precedes the first work step and waits[i]
  // follows the step measured in workMs[i - 1].
  int Wait(uint32_t timeoutMs) override {
    {
      std::lock_guard<std::mutex> hold(lock);
      waits.push_back(timeoutMs);
    }
    return Recorder::Wait(timeoutMs);
  }
};

TEST(WorkerThread, WaitIsTheIntervalLessTheLastWorkStep) {
  {
    WaitRecorder t(100, 30);
    ASSERT_EQ(t.StartThread(), 0);
    ASSERT_TRUE(Eventually([&] { return t.works.load() >= 3; }));
    t.StopThread(false, 2000);
    std::lock_guard<std::mutex> hold(t.lock);
    EXPECT_EQ(t.waits[0], 100u) << "no work step before the first wait";
    ASSERT_GE(t.workMs.size(), 2u);
    for (size_t i = 1; i < 3; ++i) {
      // The interval less the whole milliseconds of the step before it, as the thread
      // measured it (a little longer than the step's own measure; a loaded machine may
      // stretch it further).
      const double rest = 100.0 - std::floor(t.workMs[i - 1]);
      // A step recorded as 30.4 ms gives a rest of 100 - 30 = 70, so a wait from 50 to 70 passes.
      // The thread's own measure is no shorter than the recorded one, which makes 70 the upper
      // limit.
      EXPECT_LE(t.waits[i], rest) << "step " << i;
      EXPECT_GE(t.waits[i], rest - 20.0) << "step " << i;
    }
  }
  {
    // Here 40 less 60 falls below zero; as an unsigned time-out that would turn into a huge wait
    // instead of a short one.
    WaitRecorder t(40, 60);
    ASSERT_EQ(t.StartThread(), 0);
    ASSERT_TRUE(Eventually([&] { return t.works.load() >= 2; }));
    t.StopThread(false, 2000);
    std::lock_guard<std::mutex> hold(t.lock);
    EXPECT_EQ(t.waits[1], 1u) << "a step longer than the interval is followed by 1 ms";
  }
}

TEST(WorkerThread, AWakeRunsTheWorkStepLongBeforeTheIntervalEndsAndKeepsTheMessages) {
  // The interval is ten minutes, far beyond the 10 s that Eventually polls, so a work step seen
  // here must come from a wake.
  Recorder t(600000);
  ASSERT_EQ(t.StartThread(), 0);
  ASSERT_EQ(t.PostMessageToThread(1, 0, 0), 0);
  t.WakeForWork();
  t.WakeForWork();
  ASSERT_EQ(t.PostMessageToThread(2, 0, 0), 0);
  ASSERT_TRUE(Eventually([&] { return t.works.load() >= 1; }));
  t.WakeForWork();
  ASSERT_TRUE(Eventually([&] { return t.works.load() >= 2; }));
  EXPECT_EQ(t.StopThread(false, 2000), 0);
  // Three wakes give three steps at most; the first two may merge into one, because nothing waits
  // between them.
  EXPECT_LE(t.works.load(), 3);
  std::lock_guard<std::mutex> hold(t.lock);
  EXPECT_EQ(t.handled, (std::vector<int>{1, 2}));
}

TEST(WorkerThread, AFullQueueKeepsEveryMessageAndAnotherThreadsPostWaitsForRoom) {
  constexpr int kHeld = 1;
  // With a maximum of 4, kLast would be 6: the worker holds message 1, messages 2 to 5 fill the
  // queue, and 6 finds no room.
  constexpr int kLast = static_cast<int>(kWorkerQueueMax) + 2;
  // Declared before t, so it still exists while t's destructor waits for the worker that may be
  // blocked on it.
  Event release(true);
  Recorder t(0);
  t.holdOn = kHeld;
  t.hold = &release;
  ASSERT_EQ(t.StartThread(), 0);
  ASSERT_EQ(t.PostMessageToThread(kHeld, 0, 0), 0);
  // The first message must have left the queue before the fill starts, or the last post of the
  // loop would find the queue full and block this thread.
  ASSERT_TRUE(Eventually([&] { return t.GetQueuedCount() == 0; })) << "the thread holds the first message";
  for (int i = kHeld + 1; i < kLast; ++i) ASSERT_EQ(t.PostMessageToThread(i, 0, 0), 0);
  ASSERT_EQ(t.GetQueuedCount(), kWorkerQueueMax);

  qb::test::TraceCapture trace;
  std::atomic<bool> posted{false};
  std::thread poster([&] {
    EXPECT_EQ(t.PostMessageToThread(kLast, 0, 0), 0);
    posted.store(true);
  });
  // The trace line shows that the poster has reached its wait. Without it, posted could be false
  // merely because the new thread had not run yet.
  ASSERT_TRUE(Eventually([&] { return trace.Text().find("queue full, waiting for room") != std::string::npos; }));
  EXPECT_FALSE(posted.load()) << "the post waits while the queue is full";
  release.Set();
  // After the join the last message is surely in the queue, so the empty queue polled for next
  // includes it.
  poster.join();
  ASSERT_TRUE(Eventually([&] { return t.GetQueuedCount() == 0; }));
  EXPECT_EQ(t.StopThread(false, 5000), 0);
  std::lock_guard<std::mutex> hold(t.lock);
  ASSERT_EQ(t.handled.size(), static_cast<size_t>(kLast));
  for (int i = 0; i < kLast; ++i) ASSERT_EQ(t.handled[static_cast<size_t>(i)], i + 1);
}

TEST(WorkerThread, PostsBeforeTheStartAreAllKept) {
  // Ten more than the maximum: with no worker running, nobody could make room, so these posts must
  // go through without waiting.
  constexpr int kCount = static_cast<int>(kWorkerQueueMax) + 10;
  Recorder t(0);
  for (int i = 1; i <= kCount; ++i) ASSERT_EQ(t.PostMessageToThread(i, 0, 0), 0);
  EXPECT_EQ(t.GetQueuedCount(), static_cast<size_t>(kCount));
  ASSERT_EQ(t.StartThread(), 0);
  ASSERT_TRUE(Eventually([&] { return t.GetQueuedCount() == 0; }));
  EXPECT_EQ(t.StopThread(false, 5000), 0);
  std::lock_guard<std::mutex> hold(t.lock);
  ASSERT_EQ(t.handled.size(), static_cast<size_t>(kCount));
  EXPECT_EQ(t.handled.front(), 1);
  EXPECT_EQ(t.handled.back(), kCount);
}

TEST(WorkerThread, StopCasesRestartAndRefusedPosts) {
  Recorder t(0);
  EXPECT_EQ(t.StopThread(false, 100), kWorkerNotRunning);
  t.refuse = 9;
  EXPECT_EQ(t.PostMessageToThread(9, 0, 0), -7);
  EXPECT_EQ(t.GetQueuedCount(), 0u);
  ASSERT_EQ(t.StartThread(), 0);
  EXPECT_EQ(t.StopThread(true, 0), 0);
  // StopThread(true, 0) may return while the thread is still running, so its end is polled for, up
  // to about 1 s.
  for (int i = 0; i < 200 && t.IsRunning(); ++i) qb::platform::SleepMs(5);
  EXPECT_FALSE(t.IsRunning());
  ASSERT_EQ(t.StartThread(), 0) << "a stopped thread starts again";
  EXPECT_EQ(t.firstRuns.load(), 1) << "first run happens once";
  // Written before the post, since the worker reads this plain int when it handles the message.
  t.endOn = 5;
  t.PostMessageToThread(5, 0, 0);
  for (int i = 0; i < 200 && t.IsRunning(); ++i) qb::platform::SleepMs(5);
  EXPECT_FALSE(t.IsRunning()) << "a non-zero OnMessage ends the thread";
  // One stop from StopThread and one from the non-zero OnMessage; the StopThread call before the
  // first start adds none.
  EXPECT_EQ(t.stops.load(), 2);
}

class Stuck : public CBaseWorkerThread {
 public:
  explicit Stuck(Event* release) : CBaseWorkerThread("Stuck", 0), m_release(release) {}
  std::atomic<bool> inside{false};

 protected:
  int OnMessage(CWorkerThreadMessage* m) override {
    if (m->m_id == 1) {
      // Tells the test that the worker is inside the step and can't get to a stop message until
      // release is set.
      inside = true;
      m_release->Wait(qb::platform::kInfinite);
    }
    return CBaseWorkerThread::OnMessage(m);
  }

 private:
  Event* m_release;
};

TEST(WorkerThread, AThreadThatWillNotStopTimesOutAndIsNeverKilled) {
  // Created outside the inner block, so the event outlives the worker that waits on it.
  auto release = std::make_shared<Event>(true);
  {
    Stuck t(release.get());
    ASSERT_EQ(t.StartThread(), 0);
    t.PostMessageToThread(1, 0, 0);
    ASSERT_TRUE(Eventually([&] { return t.inside.load(); }));
    EXPECT_EQ(t.StopThread(false, 100), kWorkerStopTimedOut);
    EXPECT_TRUE(t.IsRunning());
    release->Set();
    // The stop posted above ends the thread once the step returns.
    for (int i = 0; i < 400 && t.IsRunning(); ++i) qb::platform::SleepMs(5);
    EXPECT_FALSE(t.IsRunning());
  }
}

std::mutex g_traceLock;
std::vector<std::string> g_traceLines;  // guarded by g_traceLock

void CollectTrace(int, const char* line) {
  // The worker and the test thread may both trace, so the text is copied into the list under the
  // lock.
  std::lock_guard<std::mutex> hold(g_traceLock);
  g_traceLines.emplace_back(line);
}

// What a step shares with the test, so it never needs its object once it is released.
struct HungState {
  Event release{true};
  std::atomic<bool> inside{false}, finished{false};
};

class Hung : public CBaseWorkerThread {
 public:
  explicit Hung(std::shared_ptr<HungState> state) : CBaseWorkerThread("Hung", 0), m_state(std::move(state)) {}

 protected:
  int OnMessage(CWorkerThreadMessage* m) override {
    if (m->m_id != 1) return CBaseWorkerThread::OnMessage(m);
    // This local reference keeps the state alive after the Hung object, and m_state with it, has
    // been destroyed. From the wait onwards no member may be used.
    std::shared_ptr<HungState> state = m_state;
    delete m;
    state->inside = true;
    state->release.Wait(qb::platform::kInfinite);
    state->finished = true;
    return 0;
  }

 private:
  std::shared_ptr<HungState> m_state;
};

TEST(WorkerThread, AThreadThatOutlivesItsOwnerIsTracedAndLeftRunning) {
  auto state = std::make_shared<HungState>();
  tbdSetOutputCallback(CollectTrace);
  {
    Hung t(state);
    ASSERT_EQ(t.StartThread(), 0);
    t.PostMessageToThread(1, 0, 0);
    ASSERT_TRUE(Eventually([&] { return state->inside.load(); }));
  }  // the owner goes after its bounded wait for the stop
  // Removed after the inner block, because the awaited line is written while t is being destroyed.
  tbdSetOutputCallback(nullptr);
  {
    std::lock_guard<std::mutex> hold(g_traceLock);
    const bool traced = std::any_of(g_traceLines.begin(), g_traceLines.end(), [](const std::string& l) {
      return l.find("ERROR") != std::string::npos && l.find("left detached") != std::string::npos;
    });
    EXPECT_TRUE(traced);
  }
  EXPECT_FALSE(state->finished.load()) << "the step was not cut short";
  state->release.Set();
  EXPECT_TRUE(Eventually([&] { return state->finished.load(); })) << "the thread was never killed";
}

TEST(Sync, WaitAnyOverSemaphoreAndEvents) {
  // Starts with no units and holds three at most.
  Semaphore sem(0, 3);
  Event manual(true), autoEv(false);
  EXPECT_EQ(WaitAny({&sem, &manual, &autoEv}, 10), qb::platform::kWaitTimeout);
  autoEv.Set();
  // The result is the position of the signalled object in the list, here 2 for autoEv.
  EXPECT_EQ(WaitAny({&sem, &manual, &autoEv}, 1000), 2);
  EXPECT_EQ(WaitAny({&sem, &manual, &autoEv}, 0), qb::platform::kWaitTimeout) << "auto-reset";
  manual.Set();
  EXPECT_EQ(WaitAny({&sem, &manual}, 0), 1);
  EXPECT_EQ(WaitAny({&sem, &manual}, 0), 1) << "manual stays set";
  manual.Reset();
  EXPECT_TRUE(sem.Release());
  EXPECT_TRUE(sem.Release());
  EXPECT_TRUE(sem.Release());
  EXPECT_FALSE(sem.Release()) << "at its maximum";
  // Three releases allow three waits; the refused fourth left nothing behind, so the wait after
  // the loop times out.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(WaitAny({&sem, &manual}, 0), 0);
  EXPECT_EQ(WaitAny({&sem, &manual}, 0), qb::platform::kWaitTimeout);

  std::thread later([&] {
    qb::platform::SleepMs(30);
    sem.Release();
  });
  // The semaphore now stands second, so the release made during this wait is reported as 1.
  EXPECT_EQ(WaitAny({&manual, &sem}, 5000), 1);
  later.join();
}

TEST(Sync, WaitAnyFailsOnAClosedDescriptor) {
  struct Closed : qb::platform::Waitable {
    Closed() { m_fd = 999999; }  // no descriptor of that number is open
    // Never acquirable, so the wait can't succeed through this object and has to report its
    // descriptor.
    bool TryAcquire() override { return false; }
  } closed;
  Event idle(true);
  EXPECT_EQ(WaitAny({&idle, &closed}, 5000), qb::platform::kWaitFailed);
}

}  // namespace
