// The scheduler's side threads: each takes the oldest light job of the side queue that may run and steps it
// from start to end, pausing between steps as long as the job asks, while the "jobsched"
// thread goes on with the current job. Requests from other threads reach a light job in
// flight only between its steps, on its own side thread: a cancel, a pause or a stop puts it
// back in the side queue or ends it there.
#include <algorithm>
#include <chrono>

#include "client/jobs/CJobRunner.h"
#include "platform/Clock.h"
#include "trace/Trace.h"

namespace QuilletBackup_Client {

size_t CJobRunner::StartSideThreads() {
  std::lock_guard<std::mutex> lanes(m_laneLock);
  if (m_shuttingDown.load() != 0) return 0;
  {
    CTBCritSec hold(m_queueLock);
    m_sideStop = false;
  }
  size_t running = 0;
  for (SideLane& lane : m_lanes) {
    if (lane.thread.IsRunning() ||
        lane.thread.Start("jobside", [this, &lane](qb::platform::Event&) { RunSideLane(lane); })) {
      ++running;
    }
  }
  m_sideRetryAtMs = qb::platform::MonotonicMs() + kSideRetryMs;
  m_allSidesRun.store(running == kSideThreads);
  if (running < kSideThreads) {
    tbdprintf(TB_ERROR, "CJobRunner::StartSideThreads, %zu of %zu side threads run\n", running, kSideThreads);
  }
  return running;
}

bool CJobRunner::StopSideThreads() {
  std::lock_guard<std::mutex> lanes(m_laneLock);
  m_allSidesRun.store(false);
  {
    CTBCritSec hold(m_queueLock);
    m_sideStop = true;
  }
  WakeSideThreads();
  bool stopped = true;
  for (SideLane& lane : m_lanes) stopped = lane.thread.Stop(m_shutdownWaitMs.load()) && stopped;
  return stopped;
}

bool CJobRunner::SideThreadRuns() {
  if (m_allSidesRun.load()) return true;
  {
    std::lock_guard<std::mutex> lanes(m_laneLock);
    size_t running = 0;
    for (const SideLane& lane : m_lanes) running += lane.thread.IsRunning() ? 1 : 0;
    if (running == kSideThreads || qb::platform::MonotonicMs() < m_sideRetryAtMs) return running > 0;
  }
  return StartSideThreads() > 0;
}

std::unique_ptr<CBackupJob> CJobRunner::TakeSideJob() {
  // Backups held by a pause (the start delay's too) let a restore queued behind them go.
  const auto next = std::find_if(m_sideQueue.begin(), m_sideQueue.end(),
                                 [this](const std::unique_ptr<CBackupJob>& job) { return !SideJobMustWait(*job); });
  if (next == m_sideQueue.end()) return nullptr;
  std::unique_ptr<CBackupJob> job = std::move(*next);
  m_sideQueue.erase(next);
  return job;
}

bool CJobRunner::SideJobMustWait(const CBackupJob& job) const {
  return m_sideStop || m_shuttingDown.load() != 0 || m_backingUpFlag.load() == 0 ||
         (m_paused != 0 && job.GetPriority() >= kPriorityBackup);
}

void CJobRunner::RunSideLane(SideLane& lane) {
  std::unique_lock<CCriticalSection> hold(m_queueLock);
  while (!m_sideStop) {
    std::unique_ptr<CBackupJob> job = TakeSideJob();
    if (!job) {
      LetFoldersGoWhenIdle();
      m_sideWake.wait(hold);
      continue;
    }
    lane.job = job.get();
    lane.cancel = false;
    lane.retire = false;
    hold.unlock();
    RunSideJob(lane, std::move(job));
    hold.lock();
  }
}

void CJobRunner::RunSideJob(SideLane& lane, std::unique_ptr<CBackupJob> job) {
  for (;;) {
    bool cancel = false;
    {
      CTBCritSec hold(m_queueLock);
      if (lane.retire) {
        lane.job = nullptr;
        hold.Unlock();
        job.reset();
        return;
      }
      cancel = lane.cancel;
      lane.cancel = false;
      if (!cancel && SideJobMustWait(*job)) {
        // As the current job: stopped by a pause or a stop, and kept while the connection is
        // away, to go on where it stands.
        if (m_paused != 0 || m_sideStop || m_shuttingDown.load() != 0) job->Stop();
        lane.job = nullptr;
        m_sideQueue.push_front(std::move(job));
        return;
      }
    }
    if (cancel) job->Cancel();
    bool more = false;
    const int32_t code = StepJob(*job, more);
    if (more || IsTicketResult(code)) {
      const int32_t waitMs = job->GetChunkWaitMS();
      if (waitMs > 0) {
        std::unique_lock<CCriticalSection> hold(m_queueLock);
        m_sideWake.wait_for(hold, std::chrono::milliseconds(waitMs),
                            [&] { return m_sideStop || lane.cancel || lane.retire; });
      }
      continue;
    }
    // Traces name CRemoteStorage, the storage connection that derives from the scheduler.
    tbdprintf(TbVerbose(), "CRemoteStorage::DoWork, finished light jobid: %s\n", job->GetIdText().c_str());
    {
      CTBCritSec hold(m_queueLock);
      lane.job = nullptr;
      if (lane.retire) return;
    }
    ReportComplete(std::move(job));
    return;
  }
}

bool CJobRunner::CancelLight(const CMTQueue::Predicate& match, bool first,
                             std::vector<std::unique_ptr<CBackupJob>>& taken) {
  bool found = false;
  for (SideLane& lane : m_lanes) {
    if (!lane.job || lane.retire || !match(lane.job)) continue;
    lane.cancel = true;
    found = true;
    if (first) break;
  }
  if (found) WakeSideThreads();
  if (found && first) return true;
  for (auto it = m_sideQueue.begin(); it != m_sideQueue.end();) {
    if (!match(it->get())) {
      ++it;
      continue;
    }
    taken.push_back(std::move(*it));
    it = m_sideQueue.erase(it);
    found = true;
    if (first) break;
  }
  return found;
}

CBackupJob* CJobRunner::FindLightJob(const CMTQueue::Predicate& match) {
  for (const SideLane& lane : m_lanes) {
    if (lane.job && match(lane.job)) return lane.job;
  }
  for (const auto& job : m_sideQueue) {
    if (match(job.get())) return job.get();
  }
  return nullptr;
}

void CJobRunner::ForEachLightJob(const std::function<void(CBackupJob*)>& visitor) {
  for (const SideLane& lane : m_lanes) {
    if (lane.job) visitor(lane.job);
  }
  for (const auto& job : m_sideQueue) visitor(job.get());
}

}  // namespace QuilletBackup_Client
