// A thread-safe queue of jobs by priority level (level 0 served first), with a counting
// semaphore that follows the number of jobs a waiting reader may take, so that a thread can
// sleep on it together with other events. The queue owns the jobs it holds.
// Every operation is thread-safe; predicates and visitors run under the queue's mutex.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "client/jobs/CBackupJob.h"
#include "platform/Sync.h"

namespace QuilletBackup_Client {

// Told of pushes that ask for it, after the queue's mutex is released.
class MTQListener {
 public:
  virtual ~MTQListener() = default;
  virtual void OnQueueChanged(void* cookie) = 0;
};

class CMTQueue {
 public:
  using Predicate = std::function<bool(CBackupJob*)>;
  using Visitor = std::function<bool(CBackupJob*)>;

  // levels > 0 keeps one list per level; otherwise one list in push order.
  CMTQueue(int levels, MTQListener* listener, void* cookie);
  ~CMTQueue();
  CMTQueue(const CMTQueue&) = delete;
  CMTQueue& operator=(const CMTQueue&) = delete;

  // Adds the job at level (negative: the last level; a level past the end adds levels),
  // at the head of its level when atFront is set. False when the semaphore is full.
  bool Push(std::unique_ptr<CBackupJob> job, int level, bool atFront, bool notify);
  // Waits up to timeoutMs for a count of the semaphore, then takes the next job.
  std::unique_ptr<CBackupJob> WaitPop(uint32_t timeoutMs);
  // Takes the next job without touching the semaphore (its caller already took a count).
  std::unique_ptr<CBackupJob> TryPop();
  // The job that would be taken next, left in place.
  CBackupJob* Peek();
  int32_t GetCount();
  // The first job in serving order for which pred holds, left in place.
  CBackupJob* Find(const Predicate& pred);
  std::unique_ptr<CBackupJob> RemoveFirstIf(const Predicate& pred);
  // Removes every job for which pred holds; they are returned in serving order.
  std::vector<std::unique_ptr<CBackupJob>> RemoveIf(const Predicate& pred);
  // Calls visitor on every job in serving order; true when every call returned true.
  bool Visit(const Visitor& visitor);
  // Removes and deletes every job; never blocks on the semaphore.
  void Clear();
  qb::platform::Semaphore& GetSemaphore() { return m_semaphore; }

 private:
  using List = std::deque<std::unique_ptr<CBackupJob>>;

  std::unique_ptr<CBackupJob> TakeFirst();  // requires m_mutex
  void ForEachList(const std::function<bool(List&)>& fn);  // requires m_mutex; stops on true

  const bool m_perPriority;
  MTQListener* const m_listener;
  void* const m_cookie;
  std::recursive_mutex m_mutex;  // re-entrant so a visitor may read the queue
  qb::platform::Semaphore m_semaphore;
  int32_t m_count = 0;          // guarded by m_mutex
  std::vector<List> m_levels;   // guarded by m_mutex; per-priority mode
  List m_single;                // guarded by m_mutex; single mode
};

}  // namespace QuilletBackup_Client
