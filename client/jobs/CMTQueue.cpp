/*
 * Keeps jobs in one list per level, or in a single list when built without levels, and pairs them
 * with a semaphore count that sleeping readers wait on. Push stores the job first and releases a
 * count last; WaitPop takes a count and then a job, while the removing calls take the job first
 * and then try to take back its count. The lists and the job count change only under the mutex,
 * but the semaphore is waited on outside it, so a reader can hold a count whose job has just been
 * removed and come back with null.
 */
#include "client/jobs/CMTQueue.h"

namespace QuilletBackup_Client {

namespace {
constexpr uint32_t kSemaphoreMax = 0xFFFFFF;
}

CMTQueue::CMTQueue(int levels, MTQListener* listener, void* cookie)
    : m_perPriority(levels > 0),
      m_listener(listener),
      m_cookie(cookie),
      m_semaphore(0, kSemaphoreMax),
      m_levels(levels > 0 ? static_cast<size_t>(levels) : 0) {}

CMTQueue::~CMTQueue() { Clear(); }

void CMTQueue::ForEachList(const std::function<bool(List&)>& fn) {
  // The single list is the whole walk, so fn's result has nothing left to stop.
  if (!m_perPriority) {
    fn(m_single);
    return;
  }
  for (List& list : m_levels) {
    if (fn(list)) return;
  }
}

bool CMTQueue::Push(std::unique_ptr<CBackupJob> job, int level, bool atFront, bool notify) {
  {
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    if (m_perPriority) {
      // With 3 levels, -1 becomes level 2, while level 5 grows the vector to 6 lists, after which
      // -1 means level 5. In single mode both level and atFront are ignored.
      if (level < 0) level = static_cast<int>(m_levels.size()) - 1;
      if (static_cast<size_t>(level) >= m_levels.size()) m_levels.resize(static_cast<size_t>(level) + 1);
      List& list = m_levels[static_cast<size_t>(level)];
      if (atFront) {
        list.push_front(std::move(job));
      } else {
        list.push_back(std::move(job));
      }
    } else {
      m_single.push_back(std::move(job));
    }
    ++m_count;
  }
  if (m_listener && notify) m_listener->OnQueueChanged(m_cookie);
  // Released only once the job is in its list, so a woken reader can find it. A false result does
  // not take the job back out: it stays queued and counted.
  return m_semaphore.Release();
}

std::unique_ptr<CBackupJob> CMTQueue::TakeFirst() {
  std::unique_ptr<CBackupJob> job;
  ForEachList([&](List& list) {
    if (list.empty()) return false;
    job = std::move(list.front());
    list.pop_front();
    return true;
  });
  if (job) --m_count;
  return job;
}

std::unique_ptr<CBackupJob> CMTQueue::WaitPop(uint32_t timeoutMs) {
  // The wait is made without the mutex, since holding it would block the very Push that ends the
  // wait.
  if (!m_semaphore.Wait(timeoutMs)) return nullptr;
  std::lock_guard<std::recursive_mutex> hold(m_mutex);
  return TakeFirst();
}

std::unique_ptr<CBackupJob> CMTQueue::TryPop() {
  std::lock_guard<std::recursive_mutex> hold(m_mutex);
  return TakeFirst();
}

CBackupJob* CMTQueue::Peek() {
  // The queue still owns the job returned, so the pointer holds only until some thread takes or
  // removes it.
  return Find([](CBackupJob*) { return true; });
}

int32_t CMTQueue::GetCount() {
  std::lock_guard<std::recursive_mutex> hold(m_mutex);
  return m_count;
}

CBackupJob* CMTQueue::Find(const Predicate& pred) {
  std::lock_guard<std::recursive_mutex> hold(m_mutex);
  CBackupJob* found = nullptr;
  ForEachList([&](List& list) {
    for (auto& job : list) {
      if (pred(job.get())) {
        found = job.get();
        return true;
      }
    }
    return false;
  });
  return found;
}

std::unique_ptr<CBackupJob> CMTQueue::RemoveFirstIf(const Predicate& pred) {
  std::lock_guard<std::recursive_mutex> hold(m_mutex);
  std::unique_ptr<CBackupJob> removed;
  ForEachList([&](List& list) {
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (pred(it->get())) {
        removed = std::move(*it);
        list.erase(it);
        return true;
      }
    }
    return false;
  });
  if (removed) {
    --m_count;
    // Does not block: a reader may already have taken this count and be waiting for the mutex.
    m_semaphore.TryAcquire();
  }
  return removed;
}

std::vector<std::unique_ptr<CBackupJob>> CMTQueue::RemoveIf(const Predicate& pred) {
  std::lock_guard<std::recursive_mutex> hold(m_mutex);
  std::vector<std::unique_ptr<CBackupJob>> removed;
  ForEachList([&](List& list) {
    for (auto it = list.begin(); it != list.end();) {
      if (pred(it->get())) {
        removed.push_back(std::move(*it));
        // erase gives the next position, so the iterator is not advanced here as well.
        it = list.erase(it);
        --m_count;
        m_semaphore.TryAcquire();
      } else {
        ++it;
      }
    }
    return false;
  });
  return removed;
}

bool CMTQueue::Visit(const Visitor& visitor) {
  std::lock_guard<std::recursive_mutex> hold(m_mutex);
  bool all = true;
  ForEachList([&](List& list) {
    for (auto& job : list) {
      // A false result is remembered but does not end the walk.
      if (!visitor(job.get())) all = false;
    }
    return false;
  });
  return all;
}

void CMTQueue::Clear() {
  // Declared outside the locked block so that the jobs are destroyed after the mutex is released.
  std::vector<std::unique_ptr<CBackupJob>> removed;
  {
    std::lock_guard<std::recursive_mutex> hold(m_mutex);
    while (auto job = TakeFirst()) {
      // A count already taken by a waiter is not waited for.
      m_semaphore.TryAcquire();
      removed.push_back(std::move(job));
    }
  }
}

}  // namespace QuilletBackup_Client
