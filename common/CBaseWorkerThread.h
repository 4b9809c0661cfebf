// A named thread with a message queue and an optional period: each turn handles the oldest
// message or, when the wait times out, runs the work step. Posting is thread-safe; every
// step runs on the worker thread. No message is ever dropped: while the queue holds
// kWorkerQueueMax messages and the thread runs, another thread's post waits for room.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/Sync.h"

constexpr int MSG_STOP_THREAD = static_cast<int>(0x81000001u);
constexpr int kWorkerAlreadyRunning = -1001;
constexpr int kWorkerNotRunning = -1002;
constexpr int kWorkerStopTimedOut = -1003;
constexpr size_t kWorkerQueueMax = 4097;

// One queued message. The fields' objects are the handler's to release.
class CWorkerThreadMessage {
 public:
  CWorkerThreadMessage(int id, int32_t wParam, intptr_t lParam)
      : m_id(id), m_wParam(wParam), m_lParam(lParam) {}
  virtual ~CWorkerThreadMessage() = default;

  int m_id;
  int32_t m_wParam;
  intptr_t m_lParam;
};

// The text of the CRefStr a message carries in lParam, which is released (and lParam cleared)
// here; "" when it carries none.
std::string TakeMessageText(CWorkerThreadMessage* message);

class CBaseWorkerThread {
 public:
  CBaseWorkerThread(const std::string& name, int intervalMs);
  virtual ~CBaseWorkerThread();
  CBaseWorkerThread(const CBaseWorkerThread&) = delete;
  CBaseWorkerThread& operator=(const CBaseWorkerThread&) = delete;

  // 0, or -1001 when running, -1002 when the thread cannot be created.
  int StartThread(int priority = 0);
  // Posts MSG_STOP_THREAD behind the queued messages; synchronous callers wait up to
  // timeoutMs: 0 stopped, -1002 not running, -1003 time-out.
  int StopThread(bool async, uint32_t timeoutMs);
  // A synchronous stop before the owner frees this object: true when the thread has ended (or
  // never ran). A thread still running after timeoutMs is traced at ERROR and false comes
  // back: the owner must then keep the object, and what the thread uses, alive.
  bool StopBeforeDelete(uint32_t timeoutMs);
  // Queues a message the queue then owns; 0. While the queue is full and the thread runs and
  // is not stopping, a post from another thread waits until the thread takes a message.
  int PostMessageToThread(CWorkerThreadMessage* message);
  // Asks OnPost, then queues a new message; OnPost's non-zero answer is returned as it is.
  int PostMessageToThread(int id, int32_t wParam, intptr_t lParam);
  bool IsRunning() const;
  int GetInterval() const { return m_interval.load(); }
  void SetInterval(int ms) { m_interval.store(ms); }
  // The owner the thread's trace lines are charged to (CTbdLineOwner), for its whole run;
  // -1 (the default) charges no one. Set before StartThread.
  void SetLineOwner(int64_t owner) { m_lineOwner = owner; }
  void SetStopFlag() { m_ctl->stopFlag.store(true); }
  // Ends the current wait so that the work step runs now instead of at the end of the
  // interval; calls made before that step runs give one step.
  void WakeForWork();
  const std::string& GetName() const { return m_name; }
  size_t GetQueuedCount() const;

 protected:
  virtual void OnFirstRun() {}
  // Runs on the posting thread under the queue lock.
  virtual int OnPost(int id, int32_t wParam, intptr_t lParam);
  // Waits for a message: 0 when one is queued, else a platform wait result.
  virtual int Wait(uint32_t timeoutMs);
  virtual int DoWork();
  virtual int DoWork(int waitResult);
  // Handles one message and deletes it; a non-zero result ends the thread.
  virtual int OnMessage(CWorkerThreadMessage* message);
  virtual int OnStop() { return 0; }
  virtual int ThreadLoop();
  virtual void OnThreadExit() {}
  // What the thread holds from its start to its very end, taken by StartThread: a worker
  // owned by shared pointers returns one to itself, so it is never freed under its thread
  // (it may then be freed on that thread as the thread ends).
  virtual std::shared_ptr<void> KeepAlive() { return nullptr; }

  // The semaphore that counts queued messages, for derived waits over several objects.
  qb::platform::Semaphore& QueueSemaphore() { return m_ctl->semaphore; }
  int GetLastWaitResult() const { return m_lastWaitResult; }

 private:
  // What the thread touches between steps; shared so that a thread left running after a
  // failed stop never reaches freed memory.
  struct Control {
    Control() : semaphore(0, UINT32_MAX) {}
    std::mutex queueLock;                                     // guards queue
    std::deque<std::unique_ptr<CWorkerThreadMessage>> queue;  // oldest first
    std::condition_variable roomFreed;                        // a message left the queue
    qb::platform::Semaphore semaphore;                        // one count per queued message
    std::atomic<std::thread::id> threadId{};                  // the running thread's
    std::atomic<bool> stopFlag{false};
    std::atomic<bool> workWanted{false};  // a wake-up holds one count of semaphore
    std::mutex stateLock;  // guards ended and orphaned
    std::condition_variable ended_cv;
    bool ended = true;
    bool orphaned = false;
  };

  void ThreadEntry(std::shared_ptr<Control> ctl, int priority, std::shared_ptr<void> keepAlive);
  // Joins the ended thread, or lets it go when this is that thread.
  void ReapThread();
  void DoExitCleanup();
  // mayWait: the poster may wait for room (not for the stop message).
  int QueueMessage(std::unique_ptr<CWorkerThreadMessage> message, bool mayWait);
  // Whether a poster waits for room: the queue is full and the thread runs, is not stopping
  // and is not the poster. Under queueLock.
  bool MustWaitForRoom() const;

  const std::string m_name;
  std::atomic<int> m_interval;
  int64_t m_lineOwner = -1;
  std::shared_ptr<Control> m_ctl;
  std::unique_ptr<std::thread> m_thread;
  bool m_firstRun = true;
  int m_lastWaitResult = 0;
  double m_lastWorkMs = 0;
};
