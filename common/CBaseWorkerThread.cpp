/*
 * Runs a named thread that sleeps on a counting semaphore and, when it wakes, handles one queued
 * message or does one work step. Posting pushes a message and adds one count, WakeForWork adds a
 * count without a message, and ThreadLoop tells the two apart by whether the queue holds
 * something. A stop is itself a message: it sets stopFlag, the loop then runs OnStop, and
 * ThreadEntry sets ended, which StopThread waits for. The state shared with the thread sits in
 * Control, where queueLock is taken before stateLock when both are held.
 */
#include "common/CBaseWorkerThread.h"

#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <system_error>

#include "common/CBaseRefCountObj.h"
#include "platform/Clock.h"
#include "platform/CrashHandler.h"
#include "platform/Thread.h"
#include "trace/Trace.h"

using qb::platform::CurrentThreadId;

// The text is copied before Release, which may delete the CRefStr. With lParam cleared, a second
// call returns "" instead of releasing again.
std::string TakeMessageText(CWorkerThreadMessage* message) {
  auto* text = reinterpret_cast<CRefStr*>(message->m_lParam);
  if (!text) return std::string();
  std::string copy = text->GetString();
  text->Release();
  message->m_lParam = 0;
  return copy;
}

CBaseWorkerThread::CBaseWorkerThread(const std::string& name, int intervalMs)
    : m_name(name), m_interval(intervalMs), m_ctl(std::make_shared<Control>()) {
  tbdprintf(TB_INFO, "CBaseWorkerThread(%s): ctor done\n", m_name.c_str());
}

CBaseWorkerThread::~CBaseWorkerThread() {
  tbdprintf(TB_INFO, "CBaseWorkerThread(%s): dtor start\n", m_name.c_str());
  if (IsRunning()) {
    int rc = StopThread(false, 5000);
    if (rc != 0 && rc != kWorkerNotRunning) {
      tbdprintf(TB_ERROR, "CBaseWorkerThread(%s): thread not stopping, left detached\n", m_name.c_str());
      std::lock_guard<std::mutex> hold(m_ctl->stateLock);
      m_ctl->orphaned = true;
      m_thread->detach();
    }
  }
  // A thread that ended by itself is still joinable, and destroying a joinable std::thread ends
  // the process. After the detach above this does nothing.
  ReapThread();
  {
    std::lock_guard<std::mutex> hold(m_ctl->queueLock);
    m_ctl->queue.clear();
  }
  tbdprintf(TB_INFO, "CBaseWorkerThread(%s): dtor done\n", m_name.c_str());
}

int CBaseWorkerThread::StartThread(int priority) {
  if (IsRunning()) {
    tbdprintf(TB_ERROR, "CBaseWorkerThread(%s)::StartThread already running.\n", m_name.c_str());
    return kWorkerAlreadyRunning;
  }
  // The handle of an earlier run is joined first, as the assignment below must not replace a
  // joinable std::thread.
  ReapThread();
  {
    // Cleared before the thread exists: done later, it could overwrite the ended = true of a
    // thread that finished quickly.
    std::lock_guard<std::mutex> hold(m_ctl->stateLock);
    m_ctl->ended = false;
  }
  std::unique_ptr<std::thread> thread;
  try {
    if (qb::platform::ThreadStartRefused(m_name)) throw std::system_error(EAGAIN, std::generic_category());
    thread = std::make_unique<std::thread>(&CBaseWorkerThread::ThreadEntry, this, m_ctl, priority, KeepAlive());
  } catch (const std::system_error& error) {
    tbdprintf(TB_ERROR, "CBaseWorkerThread(%s)::StartThread no thread could be made: %s\n", m_name.c_str(),
              error.what());
    std::lock_guard<std::mutex> hold(m_ctl->stateLock);
    // m_thread may still hold the handle of an earlier run, so IsRunning would answer true if
    // ended stayed false.
    m_ctl->ended = true;
    return kWorkerNotRunning;
  }
  // IsRunning reads the handle under this lock from other threads.
  std::lock_guard<std::mutex> hold(m_ctl->stateLock);
  m_thread = std::move(thread);
  return 0;
}

bool CBaseWorkerThread::IsRunning() const {
  std::lock_guard<std::mutex> hold(m_ctl->stateLock);
  return m_thread && !m_ctl->ended;
}

int CBaseWorkerThread::StopThread(bool async, uint32_t timeoutMs) {
  const unsigned caller = CurrentThreadId();
  tbdprintf(TB_INFO, "CBaseWorkerThread(%s): StopThread - from id:0x%04x\n", m_name.c_str(), caller);
  if (!IsRunning()) {
    tbdprintf(TB_INFO, "CBaseWorkerThread(%s): not running - from id:0x%04x\n", m_name.c_str(), caller);
    return kWorkerNotRunning;
  }
  // Never refused: the stop bypasses OnPost.
  if (async) {
    tbdprintf(TB_INFO, "CBaseWorkerThread(%s): async posting - from id:0x%04x\n", m_name.c_str(), caller);
    QueueMessage(std::make_unique<CWorkerThreadMessage>(MSG_STOP_THREAD, 0, 0), false);
    return 0;
  }
  tbdprintf(TB_INFO, "CBaseWorkerThread(%s): posting - from id:0x%04x\n", m_name.c_str(), caller);
  // The messages already queued come first, so timeoutMs has to cover them too. Called on the
  // worker thread itself, the wait below can only time out.
  QueueMessage(std::make_unique<CWorkerThreadMessage>(MSG_STOP_THREAD, 0, 0), false);
  tbdprintf(TB_INFO, "CBaseWorkerThread(%s): waiting - from id:0x%04x\n", m_name.c_str(), caller);
  std::unique_lock<std::mutex> hold(m_ctl->stateLock);
  if (!m_ctl->ended_cv.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] { return m_ctl->ended; })) {
    tbdprintf(TB_INFO, "CBaseWorkerThread(%s): timed out - from id:0x%04x\n", m_name.c_str(), caller);
    return kWorkerStopTimedOut;
  }
  hold.unlock();
  if (m_thread && m_thread->joinable() && m_thread->get_id() != std::this_thread::get_id()) m_thread->join();
  tbdprintf(TB_INFO, "CBaseWorkerThread(%s): done waiting - from id:0x%04x\n", m_name.c_str(), caller);
  return 0;
}

void CBaseWorkerThread::WakeForWork() {
  // Only the call that turns workWanted from false to true adds a count, so three calls before the
  // step add one. If the semaphore refuses it, the flag goes back so that a later call can try
  // again.
  if (!m_ctl->workWanted.exchange(true) && !m_ctl->semaphore.Release()) m_ctl->workWanted.store(false);
}

bool CBaseWorkerThread::StopBeforeDelete(uint32_t timeoutMs) {
  if (StopThread(false, timeoutMs) != kWorkerStopTimedOut) return true;
  tbdprintf(TB_ERROR, "CBaseWorkerThread: \"%s\" did not stop within %u ms; it is left running, its object kept\n",
            m_name.c_str(), timeoutMs);
  return false;
}

int CBaseWorkerThread::PostMessageToThread(CWorkerThreadMessage* message) {
  return QueueMessage(std::unique_ptr<CWorkerThreadMessage>(message), true);
}

int CBaseWorkerThread::PostMessageToThread(int id, int32_t wParam, intptr_t lParam) {
  std::unique_lock<std::mutex> hold(m_ctl->queueLock);
  int refused = OnPost(id, wParam, lParam);
  if (refused != 0) return refused;
  // QueueMessage takes queueLock itself, and std::mutex is not recursive. Other posts may get in
  // between OnPost's answer and the push.
  hold.unlock();
  return QueueMessage(std::make_unique<CWorkerThreadMessage>(id, wParam, lParam), true);
}

bool CBaseWorkerThread::MustWaitForRoom() const {
  // With 4096 messages queued a post goes in and makes 4097; the next one waits.
  if (m_ctl->queue.size() < kWorkerQueueMax || m_ctl->stopFlag.load()) return false;
  // The worker is the one that makes room, so waiting here for itself would never end.
  if (m_ctl->threadId.load() == std::this_thread::get_id()) return false;
  std::lock_guard<std::mutex> hold(m_ctl->stateLock);
  return !m_ctl->ended;
}

int CBaseWorkerThread::QueueMessage(std::unique_ptr<CWorkerThreadMessage> message, bool mayWait) {
  // The wait is re-checked now and then: the thread may end or begin to stop meanwhile.
  constexpr auto kRecheck = std::chrono::milliseconds(100);
  std::unique_lock<std::mutex> hold(m_ctl->queueLock);
  if (mayWait && MustWaitForRoom()) {
    tbdprintf(TB_WARN, "CBaseWorkerThread(%s)::PostMessageToThread queue full, waiting for room: %d\n",
              m_name.c_str(), message->m_id);
    while (MustWaitForRoom()) m_ctl->roomFreed.wait_for(hold, kRecheck);
  }
  m_ctl->queue.push_back(std::move(message));
  m_ctl->semaphore.Release();
  return 0;
}

size_t CBaseWorkerThread::GetQueuedCount() const {
  std::lock_guard<std::mutex> hold(m_ctl->queueLock);
  return m_ctl->queue.size();
}

// An override runs with queueLock held, so posting to this worker or calling GetQueuedCount from
// it would deadlock.
int CBaseWorkerThread::OnPost(int, int32_t, intptr_t) { return 0; }

int CBaseWorkerThread::Wait(uint32_t timeoutMs) {
  return m_ctl->semaphore.Wait(timeoutMs) ? 0 : qb::platform::kWaitTimeout;
}

int CBaseWorkerThread::DoWork() { return DoWork(m_lastWaitResult); }

int CBaseWorkerThread::DoWork(int) { return 0; }

int CBaseWorkerThread::OnMessage(CWorkerThreadMessage* message) {
  if (message->m_id == MSG_STOP_THREAD) {
    tbdprintf(TB_INFO, "CBaseWorkerThread(%s): OnMessage: stop - from id:0x%04x\n", m_name.c_str(),
              CurrentThreadId());
    // Only the flag is set: the loop sees it at the top of its next turn and runs the exit cleanup
    // there. An override of OnMessage has to pass this message on, or the stop request is lost.
    m_ctl->stopFlag.store(true);
  }
  delete message;
  return 0;
}

void CBaseWorkerThread::DoExitCleanup() {
  tbdprintf(TB_INFO, "CBaseWorkerThread(%s): DoExitCleanup: calling OnStop - from id:0x%04x\n",
            m_name.c_str(), CurrentThreadId());
  OnStop();
  tbdprintf(TB_INFO, "CBaseWorkerThread(%s): DoExitCleanup: back from OnStop - from id:0x%04x\n",
            m_name.c_str(), CurrentThreadId());
  // Control outlives the run, so a flag left set would end the next started thread on its first
  // turn.
  m_ctl->stopFlag.store(false);
}

int CBaseWorkerThread::ThreadLoop() {
  std::shared_ptr<Control> ctl = m_ctl;
  auto orphaned = [&] {
    std::lock_guard<std::mutex> hold(ctl->stateLock);
    return ctl->orphaned;
  };
  // Once per object: a restarted thread does not call OnFirstRun again.
  if (m_firstRun) {
    OnFirstRun();
    m_firstRun = false;
  }
  for (;;) {
    if (ctl->stopFlag.load()) {
      DoExitCleanup();
      return 0;
    }
    const int interval = m_interval.load();
    uint32_t wait = qb::platform::kInfinite;
    if (interval > 0) {
      // The last step's duration is taken off the interval: with 1000 ms, a step of 300 ms leaves
      // a wait of 700 ms and one of 1500 ms a wait of 1 ms. A handled message starts this wait
      // anew.
      const int done = static_cast<int>(m_lastWorkMs);
      wait = done < interval ? static_cast<uint32_t>(interval - done) : 1u;
    }
    m_lastWaitResult = Wait(wait);
    if (orphaned()) return 0;
    int rc = 0;
    bool work = m_lastWaitResult != 0;
    if (!work) {
      std::unique_ptr<CWorkerThreadMessage> message;
      {
        // The lock ends before OnMessage runs, so a handler may post to this worker.
        std::lock_guard<std::mutex> hold(ctl->queueLock);
        if (!ctl->queue.empty()) {
          message = std::move(ctl->queue.front());
          ctl->queue.pop_front();
          ctl->roomFreed.notify_all();
        }
      }
      if (message) {
        rc = OnMessage(message.release());
      } else {
        // A count with no message is a wake-up. The flag is cleared before the step, so a
        // WakeForWork made during the step earns another one.
        work = ctl->workWanted.exchange(false);
      }
    }
    if (work) {
      const uint64_t start = qb::platform::MonotonicUs();
      rc = DoWork();
      if (orphaned()) return 0;
      m_lastWorkMs = static_cast<double>(qb::platform::MonotonicUs() - start) / 1000.0;
    }
    if (orphaned()) return 0;
    // A non-zero result from a message or a step ends the thread with the same cleanup as a stop;
    // messages still queued stay in the queue.
    if (rc != 0) {
      DoExitCleanup();
      return rc;
    }
  }
}

void CBaseWorkerThread::ReapThread() {
  if (!m_thread || !m_thread->joinable()) return;
  // The object may be freed on its own thread when KeepAlive held the last reference, and a thread
  // cannot join itself.
  if (m_thread->get_id() == std::this_thread::get_id()) {
    m_thread->detach();
  } else {
    m_thread->join();
  }
}

void CBaseWorkerThread::ThreadEntry(std::shared_ptr<Control> ctl, int priority, std::shared_ptr<void> keepAlive) {
  const std::string name = m_name;
  const CTbdLineOwner lines(m_lineOwner);
  ctl->threadId.store(std::this_thread::get_id());
  qb::platform::SetCurrentThreadName(name);
  const qb::platform::ThreadSignalStack crashStack;  // the crash handler survives a stack overflow here
  if (priority != 0 && !qb::platform::SetCurrentThreadPriority(priority)) {
    tbdprintf(TB_WARN, "CBaseWorkerThread(%s): priority %d not granted\n", name.c_str(), priority);
  }
  tbdprintf(TB_INFO, "CBaseWorkerThread(%s): starting id:0x%04x\n", name.c_str(), CurrentThreadId());
  try {
    ThreadLoop();
  } catch (...) {
    tbdprintf(TB_ERROR, "%s\n",
              ("CBaseWorkerThread::An exception occurred in thread '" + name + "'.").c_str());
    tbdCloseOutputFile(nullptr);
    // The exception leaves the thread function, which calls std::terminate, so the steps below do
    // not run.
    throw;  // on to the crash handler
  }
  bool orphaned;
  {
    std::lock_guard<std::mutex> hold(ctl->stateLock);
    orphaned = ctl->orphaned;
  }
  if (!orphaned) {
    tbdprintf(TB_INFO, "CBaseWorkerThread(%s): finished id:0x%04x\n", name.c_str(), CurrentThreadId());
    // Runs before ended is set, so a StopThread that answers 0 returns after it.
    OnThreadExit();
  }
  {
    std::lock_guard<std::mutex> hold(ctl->stateLock);
    ctl->ended = true;
    ctl->ended_cv.notify_all();
  }
  // The last use of this object: its owners may free it from here on, and when keepAlive
  // was the last reference, this frees it.
  keepAlive.reset();
}
