// Its traces name CRemoteStorage, the storage connection that derives from the scheduler, as
// the log always has.
#include "client/jobs/CJobRunner.h"

#include <exception>
#include <utility>
#include <vector>

#include "platform/Clock.h"
#include "trace/Trace.h"

namespace QuilletBackup_Client {

namespace {

// Runs backup jobs step by step on one worker thread, and keeps light jobs in an in-memory queue
// for side threads. Callers mostly post messages; Wait reports a message, new work, the end of the
// backing-up state or a step that is due, then OnMessage or Turn acts on it. Waiting jobs live in
// two saved queues: the main one feeds the active job, and the hold one keeps backup-priority jobs
// during a pause. m_queueLock guards the queues, the active jobs and the pause state, while
// m_backingUpLock guards the pair of state events. Job steps and completion reports run without
// the queue lock.
constexpr int kDefaultStepWaitMs = 100;

// Message 4: cancel the job with this id.
class CCancelMsg : public CWorkerThreadMessage {
 public:
  explicit CCancelMsg(const GUID& id) : CWorkerThreadMessage(CJobRunner::kMsgCancelId, 0, 0), m_jobId(id) {}
  GUID m_jobId;
};

// Message 5: cancel the job of this path.
class CCancelPathMsg : public CWorkerThreadMessage {
 public:
  explicit CCancelPathMsg(const std::string& path)
      : CWorkerThreadMessage(CJobRunner::kMsgCancelPath, 0, 0), m_path(path) {}
  std::string m_path;
};

// Message 8: queue this job. A message dropped unhandled deletes its job.
class CEnqueueMsg : public CWorkerThreadMessage {
 public:
  explicit CEnqueueMsg(std::unique_ptr<CBackupJob> job)
      : CWorkerThreadMessage(CJobRunner::kMsgEnqueue, 0, 0), m_job(std::move(job)) {}
  std::unique_ptr<CBackupJob> m_job;
};

const std::string& IdOf(const CBackupJob& job) { return job.GetIdText(); }

// Trailing slashes are trimmed before the join, so "/data//" with "/jobq" gives "/data/jobq". The
// loop stops at one character, so "/" keeps its slash and gives "//jobq".
std::string Folder(const std::string& storagePath, const char* sub) {
  std::string path = storagePath;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path + sub;
}

}  // namespace

CJobRunner::CJobRunner(const std::string& storagePath, CJobFactory* storage)
    : CBaseWorkerThread("jobsched", 0),
      m_main(Folder(storagePath, "/jobq"), kPriorityLevels, this, "active"),
      m_hold(Folder(storagePath, "/jobq/holdq"), kPriorityLevels, this, "hold") {
  m_main.SetStorage(storage);
  m_hold.SetStorage(storage);
  // With list writes deferred, the FlushList calls in Wait and StepCurrentJob write the lists:
  // forced before an idle wait, unforced after a step.
  m_main.SetListWritesDeferred(true);
  m_hold.SetListWritesDeferred(true);
}

// The derived part of the object is already gone here, so a derived class whose own hooks must run
// during the shutdown has to call Shutdown before its destructor ends.
CJobRunner::~CJobRunner() {
  if (IsRunning()) Shutdown();
}

// Both queues and the save timer in ActiveJobSaveDue read the same environment. Only its address
// is kept, so it must outlive the runner.
void CJobRunner::SetQueueEnv(qb::platform::Env& env) {
  m_queueEnv = &env;
  m_main.SetEnv(env);
  m_hold.SetEnv(env);
}

// Returns 1 on success and 0 on failure. The queues are loaded before either kind of thread
// starts, so the first Wait already sees the restored jobs and the right pause state.
int CJobRunner::Start(int paused) {
  m_shuttingDown.store(0);
  {
    CTBCritSec hold(m_queueLock);
    LoadJobQueues(paused);
  }
  // Without side threads the light jobs still run, in turn on "jobsched".
  StartSideThreads();
  const int rc = StartThread();
  if (rc != 0) {
    tbdprintf(TB_ERROR, "CRemoteStorage::Start, failed StartThread: %d\n", rc);
    // The side threads were started first, so they are stopped again when the scheduler thread
    // cannot run.
    StopSideThreads();
    return 0;
  }
  tbdprintf(TB_INFO, "CRemoteStorage::Start, thread is going\n");
  return 1;
}

// The flag goes up first: from then on QueueLightAtOnce takes no job and connection reports are no
// longer posted. Side threads stop before the scheduler thread. False means that at least one
// thread is still running and may still use this object.
bool CJobRunner::Shutdown() {
  m_shuttingDown.store(1);
  tbdprintf(TB_INFO, "CRemoteStorage::Shutdown\n");
  OnShutdown();
  const uint32_t waitMs = m_shutdownWaitMs.load();
  if (!StopSideThreads()) {
    tbdprintf(TB_ERROR, "CRemoteStorage::Shutdown, a side thread did not stop in %u ms; it is left running\n", waitMs);
    StopThread(false, waitMs);
    return false;
  }
  if (StopThread(false, waitMs) == kWorkerStopTimedOut) {
    tbdprintf(TB_ERROR, "CRemoteStorage::Shutdown, scheduler thread did not stop in %u ms; it is left running\n",
              waitMs);
    return false;
  }
  tbdprintf(TB_INFO, "CRemoteStorage::Shutdown, scheduler thread stopped\n");
  return true;
}

// Runs under the caller's m_queueLock, before any thread exists. Duplicates must go before the
// pause or resume step, because DoResume would otherwise put both copies of one job into the main
// queue.
void CJobRunner::LoadJobQueues(int paused) {
  m_main.Load();
  m_hold.Load();
  DropMoveDuplicates();
  if (paused) {
    DoPause();
  } else {
    DoResume();
  }
  if (CBackupJob* job = m_main.GetActiveJob()) {
    SetInterval(0);
    // A stopped, restartable job keeps its result, and StepJob later calls ReStart on it. One
    // found in another state, such as running when the process died, is marked so that its first
    // step aborts it.
    if (job->GetResult() == jrStopped && job->IsRestartable()) {
      tbdprintf(TB_INFO, "CRemoteStorage::OnFirstRun, job will be restarted when connected jobid: %s\n",
                IdOf(*job).c_str());
    } else {
      tbdprintf(TB_INFO,
                "CRemoteStorage::OnFirstRun, last active job did not finish cleanly, aborting jobid: %s\n",
                IdOf(*job).c_str());
      job->MarkAborting();
    }
  }
  DeleteOrphanedTempFiles();
}

void CJobRunner::DropMoveDuplicates() {
  // A job moved between the queues is saved in its new queue before it leaves the old one;
  // when a crash came between, the hold queue's copy is kept.
  std::vector<std::string> held;
  // The ids are copied first, since the loop below changes the main queue while it looks for each
  // of them.
  m_hold.ForEach([&](CBackupJob* job) { held.push_back(IdOf(*job)); });
  for (const std::string& id : held) {
    std::unique_ptr<CBackupJob> dup;
    if (m_main.GetActiveJob() && IdOf(*m_main.GetActiveJob()) == id) {
      dup = m_main.TakeActiveJob();
      // Saved with the slot now empty, so that the active-job file does not bring the dropped copy
      // back at the next load.
      m_main.SaveActiveJob();
    } else {
      dup = m_main.RemoveFirstIf([&](CBackupJob* job) { return IdOf(*job) == id; });
      if (dup) m_main.DeleteJobFile(*dup);
    }
    if (dup) tbdprintf(TB_WARN, "CRemoteStorage::LoadJobQueues dropping duplicate jobid: %s\n", id.c_str());
  }
}

// Only notes the wish; the scheduler thread moves the jobs in CheckPauseState. Each request clears
// the opposite one, so the last call wins. The wake message carries no work and just ends a
// running Wait. Outside the backing-up state it is not needed, because Wait checks the wish as
// soon as that state is entered.
void CJobRunner::PauseBackup() {
  {
    CTBCritSec hold(m_queueLock);
    m_wantPause = 1;
    m_wantResume = 0;
  }
  if (m_backingUp.IsSet()) Post(kMsgWake);
}

void CJobRunner::ResumeBackup() {
  {
    CTBCritSec hold(m_queueLock);
    m_wantResume = 1;
    m_wantPause = 0;
  }
  if (m_backingUp.IsSet()) Post(kMsgWake);
}

// Tells what has been carried out, not what was asked for: right after PauseBackup it can still be
// false until the scheduler thread gets to it.
bool CJobRunner::IsPaused() {
  CTBCritSec hold(m_queueLock);
  return m_paused != 0;
}

// The two events are kept opposite under one lock. m_backingUpFlag is left alone here: Wait sets
// it on the scheduler thread, which is how it notices a fresh entry and calls OnEnteredBackingUp
// once for it.
void CJobRunner::OnBackingUp() {
  tbdprintf(TB_INFO, "CRemoteStorage::OnBackingUp, setting backing up event\n");
  std::lock_guard<std::mutex> hold(m_backingUpLock);
  m_notBackingUp.Reset();
  m_backingUp.Set();
}

void CJobRunner::OnNotBackingUp() {
  tbdprintf(TB_INFO, "CRemoteStorage::OnStateChangeEvent, setting not backing up event\n");
  std::lock_guard<std::mutex> hold(m_backingUpLock);
  m_backingUp.Reset();
  m_notBackingUp.Set();
  m_backingUpFlag.store(0);
}

void CJobRunner::OnBadTicket() {
  if (m_shuttingDown.load()) return;
  tbdprintf(TB_INFO, "CRemoteStorage::OnBadTicket\n");
  // The 1 reaches OnCommProblem as badTicket; OnStorageUnavailable sends 0 through the same
  // message.
  Post(kMsgCommProblem, 1);
}

void CJobRunner::OnStorageUnavailable() {
  if (m_shuttingDown.load()) return;
  tbdprintf(TB_INFO, "CRemoteStorage::OnStorageUnavailable\n");
  Post(kMsgCommProblem, 0);
}

// This and the other cancel calls return 0 as soon as the request is posted. The scheduler thread
// cancels later, so 0 does not say that a job was found.
int CJobRunner::CancelAllJobs() {
  tbdprintf(TB_INFO, "CRemoteStorage::CancelAllJobs\n");
  Post(kMsgCancelAll);
  return 0;
}

int CJobRunner::CancelAllBackupJobs() {
  tbdprintf(TB_INFO, "CRemoteStorage::CancelAllBackupJobs\n");
  Post(kMsgCancelBackups);
  return 0;
}

int CJobRunner::CancelAllRestoreJobs() {
  tbdprintf(TB_INFO, "CRemoteStorage::CancelAllRestoreJobs\n");
  Post(kMsgCancelRestores);
  return 0;
}

int CJobRunner::CancelCurrentJob() {
  tbdprintf(TB_INFO, "CRemoteStorage::CancelCurrentJob\n");
  Post(kMsgCancelCurrent);
  return 0;
}

int CJobRunner::CancelJob(const std::string& path) {
  tbdprintf(TB_INFO, "CRemoteStorage::CancelJob path: %s\n", path.c_str());
  Post(new CCancelPathMsg(path));
  return 0;
}

int CJobRunner::CancelJob(const GUID& id) {
  tbdprintf(TB_INFO, "CRemoteStorage::CancelJob id: %s\n", GuidToString(id).c_str());
  Post(new CCancelMsg(id));
  return 0;
}

int CJobRunner::FailAllJobs() {
  tbdprintf(TB_INFO, "CRemoteStorage::FailAllJobs\n");
  Post(kMsgFailAll);
  return 0;
}

// A light job goes straight to the side queue when that keeps the order of requests; otherwise the
// job travels inside a message and Enqueue picks its queue.
int CJobRunner::EnqueueJob(std::unique_ptr<CBackupJob> job) {
  if (job && job->IsLight() && QueueLightAtOnce(job)) return 0;
  // Counted before the post, because the scheduler thread may handle the message and subtract
  // again before Post even returns.
  m_pendingEnqueue.fetch_add(1);
  tbdprintf(TbVerbose(), "OnPost q size: %d\n", GetJobCount());
  return Post(new CEnqueueMsg(std::move(job)));
}

// The job is passed by reference and moved only on success, so after false the caller still owns
// it and can post it. Example: a cancel for a path is posted, then a light job for that path
// arrives. The count of unhandled posts is 1, so the job queues up behind the cancel and is not
// hit by it.
bool CJobRunner::QueueLightAtOnce(std::unique_ptr<CBackupJob>& job) {
  if (m_shuttingDown.load() != 0 || !SideThreadRuns()) return false;
  {
    CTBCritSec hold(m_queueLock);
    // A request posted before it (a cancel of its path, an earlier job) is carried out first.
    if (m_unhandledPosts.load() != 0 || m_sideStop) return false;
    m_sideQueue.push_back(std::move(job));
    WakeSideThreads();
  }
  tbdprintf(TbVerbose(), "OnMessage q size: %d\n", GetJobCount());
  return true;
}

int CJobRunner::Post(int id, int32_t wParam) {
  // Raised before the message can be handled and taken back if the post fails. OnMessage lowers it
  // only after the work is done, so zero means that no earlier request is still waiting or half
  // finished.
  m_unhandledPosts.fetch_add(1);
  const int rc = PostMessageToThread(id, wParam, 0);
  if (rc != 0) m_unhandledPosts.fetch_sub(1);
  return rc;
}

int CJobRunner::Post(CWorkerThreadMessage* message) {
  m_unhandledPosts.fetch_add(1);
  const int rc = PostMessageToThread(message);
  if (rc != 0) m_unhandledPosts.fetch_sub(1);
  return rc;
}

// Adds up jobs wherever they are. With 3 waiting and 1 active in the main queue, 2 on hold, 1 in a
// side lane and 1 still inside a message, the result is 8. The lock keeps a job that moves between
// two places from being missed or counted twice.
int32_t CJobRunner::GetJobCount() {
  CTBCritSec hold(m_queueLock);
  int32_t light = static_cast<int32_t>(m_sideQueue.size());
  for (const SideLane& lane : m_lanes) light += lane.job ? 1 : 0;
  return m_main.GetCount() + m_hold.GetCount() + (m_main.GetActiveJob() ? 1 : 0) +
         (m_hold.GetActiveJob() ? 1 : 0) + light + m_pendingEnqueue.load();
}

// The event matters only while a job is active, when Wait has to break off for a possible
// pre-emption. With no active job, Wait watches the main queue's semaphore directly.
void CJobRunner::OnQueueChanged(void* cookie) {
  CTBCritSec hold(m_queueLock);
  if (cookie == &m_main && m_main.GetActiveJob()) m_newWork.Set();
}

int CJobRunner::OnPost(int id, int32_t, intptr_t) {
  if (id == kMsgCommProblem) {
    // One report at a time is enough: the first takes the connection out of BackingUp.
    if (!m_shuttingDown.load() && m_commProblemQueued.load()) return 1;
    m_commProblemQueued.store(true);
  }
  return 0;
}

// Returns 0 for a message, 1 for new work, 2 for leaving the backing-up state and kWaitStep when
// the active job's next step is due. Outside the backing-up state only messages get through, so
// cancels and new jobs are still handled while no job is stepped.
int CJobRunner::Wait(uint32_t) {
  if (!m_backingUpFlag.load()) tbdprintf(TB_INFO, "CRemoteStorage::Wait, waiting for backup state...\n");
  bool entered = false;
  for (;;) {
    if (qb::platform::WaitAny({&QueueSemaphore(), &m_backingUp}, qb::platform::kInfinite) != 1) return 0;
    std::lock_guard<std::mutex> hold(m_backingUpLock);
    // A leave that came once the wait had ended wins: the wait begins again.
    if (!m_backingUp.IsSet()) continue;
    // The event says what the connection reports, the flag what this thread has already announced.
    // They differ just after an entry, and the hook below then runs once, after m_backingUpLock is
    // released.
    if (!m_backingUpFlag.load()) {
      m_backingUpFlag.store(1);
      entered = true;
    }
    break;
  }
  if (entered) {
    tbdprintf(TB_INFO, "CRemoteStorage::Wait, entering BackingUp state\n");
    OnEnteredBackingUp();
    WakeSideThreads();
  }
  // Done before the check for an active job, since a pause can move that job to the hold queue and
  // a resume can bring one back.
  CheckPauseState();
  bool hasJob;
  {
    CTBCritSec hold(m_queueLock);
    hasJob = m_main.GetActiveJob() != nullptr;
  }
  if (!hasJob) {
    {
      // Nothing runs until new work comes: the lists are written as they stand.
      CTBCritSec hold(m_queueLock);
      m_main.FlushList(true);
      m_hold.FlushList(true);
    }
    // A leave wins over a job queued with it: no job is taken while not backing up.
    const int rc = qb::platform::WaitAny({&QueueSemaphore(), &m_notBackingUp, &m_main.GetSemaphore()},
                                         qb::platform::kInfinite);
    // The leave event is listed before the semaphore here, so indexes 1 and 2 are swapped to give
    // Turn the same codes as the wait further down.
    return rc == 1 ? 2 : rc == 2 ? 1 : rc;
  }
  const int interval = GetInterval();
  // A negative interval means the default of 100 ms; 0 makes the next step due at once unless a
  // message or an event is already waiting.
  const uint32_t wait = interval < 0 ? kDefaultStepWaitMs : static_cast<uint32_t>(interval);
  const int rc = qb::platform::WaitAny({&QueueSemaphore(), &m_newWork, &m_notBackingUp}, wait);
  // A timeout is the normal case: nothing interrupted the pause between two steps, so the next
  // step may run.
  return rc == qb::platform::kWaitTimeout ? kWaitStep : rc;
}

// Keeps an exception from escaping into the thread's loop. StepJob already catches those of the
// job itself, so what arrives here comes from the rest of the turn.
int CJobRunner::DoWork(int waitResult) {
  try {
    Turn(waitResult);
    return 0;
  } catch (...) {
    tbdprintf(TB_ERROR, "CRemoteStorage::DoWork exception\n");
    return 1;
  }
}

// The active job is looked up again under the lock, because ResetJobQueues may have removed it
// since Wait returned. The step itself is started after the lock is released, so that a long step
// does not block callers.
void CJobRunner::Turn(int waitResult) {
  if (waitResult == 0) return;
  {
    CTBCritSec hold(m_queueLock);
    if (!m_main.GetActiveJob()) {
      if (waitResult == 1) TakeNextJob();
      if (waitResult == 2) LeaveBackingUp();
      return;
    }
    if (waitResult == 1) {
      tbdprintf(TbVerbose(), "CRemoteStorage::DoWork, got new work during a job\n");
      // Cleared before the queue is looked at. Left set, it would end every following Wait with 1,
      // and the active job would get no more steps.
      m_newWork.Reset();
      TryPreempt();
      return;
    }
    if (waitResult == 2) {
      LeaveBackingUp();
      return;
    }
  }
  if (waitResult == kWaitStep) StepCurrentJob();
}

void CJobRunner::TakeNextJob() {
  // Wait has already waited on this queue's semaphore, hence the plain Pop. StepCurrentJob and
  // TryPreempt have not, and use WaitPop(0).
  std::unique_ptr<CBackupJob> job = m_main.Pop();
  if (!job) {
    tbdprintf(TB_ERROR, "CRemoteStorage::DoWork, dequeued null job\n");
    return;
  }
  if (m_main.GetActiveJob()) {
    tbdprintf(TB_ERROR, "CRemoteStorage::DoWork, already had job in but waiting for work?\n");
    m_main.Push(std::move(job), -1, false, true);
    return;
  }
  tbdprintf(TbVerbose(), "CRemoteStorage::DoWork, will start jobid: %s\n", IdOf(*job).c_str());
  Activate(std::move(job));
  SetInterval(0);
}

// The callers have emptied the active slot, so no earlier job is lost with the ignored return
// value. The save record is filled first, because the pointer is empty after the move.
void CJobRunner::Activate(std::unique_ptr<CBackupJob> job) {
  m_lastSave = {job->GetId(), job->GetState(), job->GetResult(), m_queueEnv->MonotonicMs()};
  (void)m_main.SetActiveJob(std::move(job));
}

void CJobRunner::LeaveBackingUp() {
  m_backingUpFlag.store(0);
  tbdprintf(TB_INFO, "CRemoteStorage::DoWork, leaving BackingUp state\n");
}

// Limits how often the active job's file is written: for a new id, a changed result other than
// running, a state the job wants saved, or when kActiveJobSaveMs has passed. A job going from
// stopped to running and back to stopped needs no write for its result, as the recorded one still
// matches.
bool CJobRunner::ActiveJobSaveDue(CBackupJob& job) {
  const uint64_t now = m_queueEnv->MonotonicMs();
  const int32_t state = job.GetState();
  const int32_t result = job.GetResult();
  // A job going on (Running) needs no write of its own: its file, read back, runs it too.
  const bool resultToKeep = result != m_lastSave.result && result != jrRunning;
  const bool stateToKeep = state != m_lastSave.state && job.SavesAtState(state);
  // A job made active without Activate, as in DoResume, does not match the recorded id and is
  // therefore saved at its first check.
  if (job.GetId() == m_lastSave.id && !resultToKeep && !stateToKeep && now - m_lastSave.ms < kActiveJobSaveMs) {
    return false;
  }
  // The save is recorded here, before it happens, so a caller that gets true must write the job.
  m_lastSave = {job.GetId(), state, result, now};
  return true;
}

// Works in three parts: pick the job under the lock, step it without the lock, then settle the
// result under the lock. m_stepping tells other code which job is in use in between, so that it is
// neither deleted nor called into.
void CJobRunner::StepCurrentJob() {
  CBackupJob* job;
  {
    CTBCritSec hold(m_queueLock);
    job = m_main.GetActiveJob();
    if (!job) return;
    m_stepping = job;
  }
  bool more = false;
  const int32_t code = StepJob(*job, more);

  // Both are declared outside the locked block, so a job they hold is destroyed or reported only
  // after the lock is released.
  std::unique_ptr<CBackupJob> retired;
  std::unique_ptr<CBackupJob> finished;
  {
    CTBCritSec hold(m_queueLock);
    m_stepping = nullptr;
    // ResetJobQueues emptied the slot during the step and left the job in m_retired. It is taken
    // from there and deleted on return, without a completion report.
    if (m_main.GetActiveJob() != job) {
      tbdprintf(TB_ERROR, "CRemoteStorage::DoWork, NULL active job\n");
      retired = std::move(m_retired);
      return;
    }
    m_main.FlushList(false);
    m_hold.FlushList(false);
    // A ticket result keeps the job active even if it asked for no further step, so it is stepped
    // again later instead of being reported as complete.
    if (more || IsTicketResult(code)) {
      if (ActiveJobSaveDue(*job)) m_main.SaveActiveJob();
      SetInterval(job->GetChunkWaitMS());
      return;
    }
    tbdprintf(TbVerbose(), "CRemoteStorage::DoWork, finished jobid: %s\n", IdOf(*job).c_str());
    finished = m_main.SetActiveJob(nullptr);
    if (std::unique_ptr<CBackupJob> next = m_main.WaitPop(0)) {
      tbdprintf(TbVerbose(), "CRemoteStorage::DoWork, starting next jobid: %s\n", IdOf(*next).c_str());
      Activate(std::move(next));
      SetInterval(0);
    } else {
      tbdprintf(TbVerbose(), "CRemoteStorage::DoWork, job q empty\n");
      LetFoldersGoWhenIdle();
    }
    // The file goes last, after the active slot has passed to the next job or been left empty.
    m_main.DeleteJobFile(*finished);
  }
  ReportComplete(std::move(finished));
}

// Picks the action by the job's result. A stopped job is restarted and goes on only if that
// returns 0. An aborting job is aborted, and an aborted one does nothing; both leave more false
// with code 0, so StepCurrentJob retires them in the same turn.
int32_t CJobRunner::StepJob(CBackupJob& job, bool& more) {
  more = false;
  int32_t code = 0;
  try {
    switch (job.GetResult()) {
      case jrStopped:
        OnJobStarted(CJobInfo(job));
        code = job.ReStart();
        more = code == 0;
        break;
      case jrAborting:
        job.Abort();
        break;
      case jrAborted:
        break;
      default:
        if (job.GetResult() == jrNotStarted) OnJobStarted(CJobInfo(job));
        code = job.DoWork(more);
        break;
    }
  } catch (...) {
    // A failing job ends with code 7; the scheduler goes on with the next one.
    tbdprintf(TB_ERROR, "CRemoteStorage::DoWork exception in step, aborting jobid: %s\n", IdOf(job).c_str());
    job.SetResult(jrAborted);
    job.SetCode(rcInternal);
    more = false;
    code = rcInternal;
  }
  return code;
}

// Needs m_queueLock held. A smaller number is more urgent and ties do not pre-empt: with a current
// job of priority 3, a new job of 3 waits while one of 1 takes over.
bool CJobRunner::TryPreempt() {
  CBackupJob* next = m_main.Peek();
  if (!next) {
    tbdprintf(TbVerbose(), "CRemoteStorage::TryPreempt, no next job\n");
    return false;
  }
  tbdprintf(TbVerbose(), "CRemoteStorage::TryPreempt, next jobid: %s priority: %d\n", IdOf(*next).c_str(),
            next->GetPriority());
  CBackupJob* current = m_main.GetActiveJob();
  if (current && (next == current || next->GetPriority() >= current->GetPriority())) {
    tbdprintf(TbVerbose(), "CRemoteStorage::TryPreempt, new work will not pre-empt current jobid: %s.\n",
              IdOf(*current).c_str());
    return false;
  }
  std::unique_ptr<CBackupJob> taken = m_main.WaitPop(0);
  if (!taken || taken.get() != next) {
    tbdprintf(TB_ERROR, "CRemoteStorage::TryPreempt, dequeued null or mismatched preempt job\n");
  } else {
    tbdprintf(TB_INFO, "CRemoteStorage::TryPreempt jobid: %s preempts jobid: %s\n", IdOf(*taken).c_str(),
              current ? IdOf(*current).c_str() : "");
  }
  // A job that was popped is run even if it is not the one peeked at, since it has already left
  // the queue and would be lost otherwise.
  if (!taken) return false;
  PreemptJob(std::move(taken));
  return true;
}

void CJobRunner::PreemptJob(std::unique_ptr<CBackupJob> job) {
  CBackupJob* current = m_main.GetActiveJob();
  tbdprintf(TB_INFO, "CRemoteStorage::PreemptJob old jobid: %s new jobid: %s\n",
            current ? IdOf(*current).c_str() : "", IdOf(*job).c_str());
  // The old job is queued again before "active.job" names the new one.
  if (std::unique_ptr<CBackupJob> old = m_main.TakeActiveJob()) {
    old->Stop();
    // Copied as text, because IdOf returns a reference into the job and the queue owns the job
    // after the push.
    const std::string id = IdOf(*old);
    const int level = old->GetPriority();
    m_main.Push(std::move(old), level, true, false);
    tbdprintf(TB_INFO, "CJobRunner::PreemptJob, requeued jobid: %s\n", id.c_str());
  } else {
    tbdprintf(TB_WARN, "CRemoteStorage::PreemptJob, no existing job\n");
  }
  Activate(std::move(job));
  SetInterval(0);
}

// Carries out a noted pause or resume on the scheduler thread, between steps, so no job is moved
// while it is being stepped. The hooks are called after the lock is released.
void CJobRunner::CheckPauseState() {
  int changed = -1;
  {
    CTBCritSec hold(m_queueLock);
    if (m_wantPause && !m_paused) {
      tbdprintf(TB_INFO, "CRemoteStorage wantPause\n");
      DoPause();
      changed = 1;
    } else if (m_wantResume && m_paused) {
      tbdprintf(TB_INFO, "CRemoteStorage wantResume\n");
      DoResume();
      changed = 0;
    }
    // Both wishes are dropped even when nothing changed, so asking for a pause while paused has no
    // later effect.
    m_wantPause = 0;
    m_wantResume = 0;
  }
  if (changed == 0) WakeSideThreads();
  if (changed >= 0) OnPauseStateChanged(changed == 1);
}

// Needs m_queueLock held. Moves waiting and active jobs with a priority of kPriorityBackup or
// above to the hold queue; more urgent ones stay and keep running during the pause.
void CJobRunner::DoPause() {
  m_paused = 1;
  std::vector<std::unique_ptr<CBackupJob>> removed =
      m_main.RemoveIf([](CBackupJob* job) { return job->GetPriority() >= kPriorityBackup; });
  for (const auto& job : removed) {
    tbdprintf(TB_INFO, "CRemoteStorage::DoPause removing jobid: %s\n", IdOf(*job).c_str());
  }
  CBackupJob* current = m_main.GetActiveJob();
  tbdprintf(TB_INFO, "CRemoteStorage::DoPause removed %d items from job queue.  pause active? %d\n",
            static_cast<int>(removed.size()), current && current->GetPriority() > 2 ? 1 : 0);
  if (current && current->GetPriority() >= kPriorityBackup) {
    std::unique_ptr<CBackupJob> job = m_main.TakeActiveJob();
    // A job due to be aborted is not stopped, so that its result survives the pause and StepJob
    // still finishes the abort after the resume.
    if (job->GetResult() != jrAborting && job->GetResult() != jrAborted) job->Stop();
    // The hold queue saves it before the main queue lets go of "active.job".
    if (std::unique_ptr<CBackupJob> displaced = m_hold.SetActiveJob(std::move(job))) {
      // The hold queue has a single active slot. A job already there is not lost but goes back
      // among the waiting ones.
      const int level = displaced->GetPriority();
      m_hold.Push(std::move(displaced), level, true, false);
    }
    m_main.SaveActiveJob();
  }
  for (auto& job : removed) {
    const int32_t result = job->GetResult();
    if (result == jrRunning) {
      tbdprintf(TB_WARN, "CRemoteStorage::DoPause found jobid: %s in running state\n", IdOf(*job).c_str());
      job->Stop();
    }
    // The reference stays valid after the pointer is moved, as the hold queue then owns the same
    // object; it is needed to delete the old file after the push.
    CBackupJob& moved = *job;
    // The result was read before Stop, so a job found running still counts as one to keep. Jobs
    // with another result are dropped along with their file, without a completion report.
    if (result == jrNotStarted || result == jrRunning || result == jrStopped || result == jrAborting) {
      const int level = moved.GetPriority();
      m_hold.Push(std::move(job), level, false, false);
      m_main.DeleteJobFile(moved);
    } else {
      tbdprintf(TB_WARN, "CRemoteStorage::DoPause found jobid: %s in invalid state: %s\n",
                IdOf(moved).c_str(), CJobResultName(result));
      m_main.DeleteJobFile(moved);
      job.reset();
    }
  }
  tbdprintf(TB_INFO, "CRemoteStorage::DoPause complete\n");
  m_main.Dump();
  m_hold.Dump();
}

// Needs m_queueLock held. Reverses DoPause, again saving each job in its new queue before the old
// file is deleted.
void CJobRunner::DoResume() {
  tbdprintf(TB_INFO, "CRemoteStorage::DoResume %d jobs active? %d\n", m_hold.GetCount(),
            m_hold.GetActiveJob() ? 1 : 0);
  if (m_hold.GetActiveJob()) {
    std::unique_ptr<CBackupJob> job = m_hold.TakeActiveJob();
    if (m_main.GetActiveJob()) {
      // A more urgent job may have become active during the pause. It keeps the slot, and the held
      // job waits in the main queue.
      const int level = job->GetPriority();
      m_main.Push(std::move(job), level, true, false);
    } else {
      (void)m_main.SetActiveJob(std::move(job));
    }
    m_hold.SaveActiveJob();
  }
  while (std::unique_ptr<CBackupJob> job = m_hold.Pop()) {
    tbdprintf(TB_INFO, "CRemoteStorage::DoResume requeing jobid: %s\n", IdOf(*job).c_str());
    CBackupJob& moved = *job;
    const int level = moved.GetPriority();
    m_main.Push(std::move(job), level, false, false);
    m_hold.DeleteJobFile(moved);
  }
  m_paused = 0;
  tbdprintf(TB_INFO, "CRemoteStorage::DoResume complete\n");
  m_main.Dump();
  m_hold.Dump();
}

int CJobRunner::OnMessage(CWorkerThreadMessage* message) {
  // Handed on before ownership is taken and before the counter guard exists: the stop message is
  // not sent through Post, so lowering the count for it would upset the balance.
  if (message->m_id == MSG_STOP_THREAD) return CBaseWorkerThread::OnMessage(message);
  std::unique_ptr<CWorkerThreadMessage> owned(message);
  // Handled once this returns, whichever way it does.
  struct Handled {
    std::atomic<int32_t>& posts;
    ~Handled() { posts.fetch_sub(1); }
  } handled{m_unhandledPosts};
  try {
    switch (message->m_id) {
      case kMsgCancelAll:
      case kMsgCancelBackups:
      case kMsgCancelRestores:
        CancelGroup(message->m_id);
        break;
      case kMsgCancelCurrent:
        CancelCurrentJobImpl();
        break;
      case kMsgCancelId:
        if (auto* cancel = dynamic_cast<CCancelMsg*>(message)) {
          const GUID id = cancel->m_jobId;
          tbdprintf(TB_INFO, "CRemoteStorage::CancelJobImpl id: %s\n", GuidToString(id).c_str());
          if (!CancelFirst([&](CBackupJob* job) { return job->GetId() == id; })) {
            tbdprintf(TB_ERROR, "CRemoteStorage::CancelJobImpl id: %s didn't find job.\n",
                      GuidToString(id).c_str());
          }
        }
        break;
      case kMsgCancelPath:
        if (auto* cancel = dynamic_cast<CCancelPathMsg*>(message)) {
          const std::string& path = cancel->m_path;
          tbdprintf(TB_INFO, "CRemoteStorage::CancelJobPathImpl path: %s\n", path.c_str());
          // Paths are compared as bytes: Linux file names are case-sensitive.
          if (!CancelFirst([&](CBackupJob* job) { return job->GetPath() == path; })) {
            tbdprintf(TB_ERROR, "CRemoteStorage::CancelJobPathImpl, didn't find job with path: %s\n",
                      path.c_str());
          }
        }
        break;
      case kMsgWake:
        break;
      case kMsgCommProblem:
        CommProblem(message->m_wParam);
        break;
      case kMsgEnqueue:
        if (auto* enqueue = dynamic_cast<CEnqueueMsg*>(message)) Enqueue(std::move(enqueue->m_job));
        break;
      case kMsgFailAll:
        FailAllJobsImpl();
        break;
      default:
        tbdprintf(TB_ERROR, "CJobRunner bad thread message: %d\n", message->m_id);
        break;
    }
  } catch (...) {
    tbdprintf(TB_ERROR, "CRemoteStorage::DoWork exception\n");
    return 1;
  }
  return 0;
}

void CJobRunner::Enqueue(std::unique_ptr<CBackupJob> job) {
  // A light job that comes during a shutdown is dropped with the side queue.
  if (job->IsLight() && m_shuttingDown.load() == 0 && !SideThreadRuns()) {
    // Kept in its job file and stepped on this thread, as every other job.
    tbdprintf(TbVerbose(), "CRemoteStorage::Enqueue, no side thread runs: light jobid: %s runs on the main lane\n",
              IdOf(*job).c_str());
    // Clearing the mark sends the job through the saved queues below; still marked as light, it
    // would sit in the side queue with no thread to take it.
    job->SetLight(false);
  }
  {
    // The push and the lowering of the pending count share one lock, so GetJobCount sees the job
    // either in transit or queued, never both.
    CTBCritSec hold(m_queueLock);
    const int level = job->GetPriority();
    if (job->IsLight()) {
      m_sideQueue.push_back(std::move(job));
      WakeSideThreads();
    } else if (m_paused && level >= kPriorityBackup) {
      m_hold.Push(std::move(job), level, false, true);
    } else {
      m_main.Push(std::move(job), level, false, true);
    }
    m_pendingEnqueue.fetch_sub(1);
  }
  tbdprintf(TbVerbose(), "OnMessage q size: %d\n", GetJobCount());
}

void CJobRunner::CommProblem(int badTicket) {
  // Cleared before the checks, so that a later report can be posted even if this one is ignored.
  m_commProblemQueued.store(false);
  // A report that arrives after the state was already left, or during a shutdown, has nothing more
  // to end.
  if (!m_backingUpFlag.load() || m_shuttingDown.load()) return;
  tbdprintf(TB_INFO, "CRemoteStorage::OnCommProblem\n");
  {
    std::lock_guard<std::mutex> hold(m_backingUpLock);
    m_backingUp.Reset();
    m_notBackingUp.Set();
    m_backingUpFlag.store(0);
  }
  // Called after m_backingUpLock is released: a hook that calls OnBackingUp would otherwise block
  // on the same non-recursive mutex.
  OnCommProblem(badTicket);
}

// The message id itself serves as the group. Matching jobs are collected under the lock, but
// cancelled and reported after it is released.
void CJobRunner::CancelGroup(int group) {
  tbdprintf(TB_INFO, "CRemoteStorage::CancelGroup type: %d\n", group);
  auto inGroup = [group](CBackupJob* job) {
    return group == kMsgCancelAll || (group == kMsgCancelBackups && job->IsBackup()) ||
           (group == kMsgCancelRestores && job->IsRestore());
  };
  CBackupJob* current = nullptr;
  std::vector<std::unique_ptr<CBackupJob>> found;
  {
    CTBCritSec hold(m_queueLock);
    CancelLight(inGroup, false, found);
    if (CBackupJob* job = m_main.GetActiveJob(); job && inGroup(job)) current = job;
    if (CBackupJob* job = m_hold.GetActiveJob(); job && inGroup(job)) {
      found.push_back(m_hold.TakeActiveJob());
      m_hold.SaveActiveJob();
    }
    for (CJobQueue* queue : {&m_main, &m_hold}) {
      for (auto& job : queue->RemoveIf(inGroup)) found.push_back(std::move(job));
    }
  }
  tbdprintf(TB_INFO, "CRemoteStorage::CancelGroup found: %d jobs to cancel\n",
            static_cast<int>(found.size()) + (current ? 1 : 0));
  // The current job finishes at its next step; only this thread ever removes it.
  if (current) current->Cancel();
  for (auto& job : found) {
    // These jobs are out of their queues and will get no further step, so they are cancelled and
    // reported right here. Light jobs have no job file to delete.
    job->Cancel();
    if (!job->IsLight()) DeleteJobFiles(*job);
    ReportComplete(std::move(job));
  }
}

void CJobRunner::CancelCurrentJobImpl() {
  CTBCritSec hold(m_queueLock);
  if (CBackupJob* job = m_main.GetActiveJob()) job->Cancel();
}

// Looks at the active job, the light jobs, the held active job, the main queue and then the hold
// queue, stopping at the first place with a match. The active job is only marked, and
// StepCurrentJob reports it later. False means that nothing matched.
bool CJobRunner::CancelFirst(const CMTQueue::Predicate& match) {
  std::unique_ptr<CBackupJob> removed;
  {
    CTBCritSec hold(m_queueLock);
    if (CBackupJob* job = m_main.GetActiveJob(); job && match(job)) {
      job->Cancel();
      return true;
    }
    std::vector<std::unique_ptr<CBackupJob>> light;
    if (CancelLight(match, true, light)) {
      // Released early, so that the completion hook runs without the queue lock on this path too.
      hold.Unlock();
      for (auto& job : light) {
        job->Cancel();
        ReportComplete(std::move(job));
      }
      return true;
    }
    if (CBackupJob* job = m_hold.GetActiveJob(); job && match(job)) {
      removed = m_hold.TakeActiveJob();
      m_hold.SaveActiveJob();
    } else {
      removed = m_main.RemoveFirstIf(match);
      if (!removed) removed = m_hold.RemoveFirstIf(match);
    }
    if (!removed) return false;
    removed->Cancel();
    DeleteJobFiles(*removed);
  }
  ReportComplete(std::move(removed));
  return true;
}

// The job has already left its queue and does not say which one it was in, so both folders are
// tried.
void CJobRunner::DeleteJobFiles(const CBackupJob& job) {
  m_main.DeleteJobFile(job);
  m_hold.DeleteJobFile(job);
}

// The hook receives a CJobInfo made from the job, not the job itself, which is deleted when this
// returns.
void CJobRunner::ReportComplete(std::unique_ptr<CBackupJob> job) {
  OnJobComplete(CJobInfo(*job));
}

void CJobRunner::FailAllJobsImpl() {
  tbdprintf(TB_INFO, "CRemoteStorage::FailAllJobsImpl\n");
  CTBCritSec hold(m_queueLock);
  // A job in the middle of a step is never called into from this thread: it is marked, and
  // its next step aborts it.
  m_main.AbortAll(m_stepping);
  m_hold.AbortAll();
  // Jobs still waiting have no thread working on them and can be aborted directly. Those in a lane
  // may be in the middle of a step, so they are only marked.
  for (const auto& job : m_sideQueue) job->Abort();
  for (const SideLane& lane : m_lanes) {
    if (lane.job) lane.job->MarkAborting();
  }
}

void CJobRunner::ResetJobQueues() {
  // Declared before the lock, so they are destroyed after it: the discarded jobs are deleted with
  // the queue lock already released.
  std::unique_ptr<CBackupJob> active;
  std::unique_ptr<CBackupJob> held;
  std::deque<std::unique_ptr<CBackupJob>> light;
  CTBCritSec hold(m_queueLock);
  active = m_main.Reset();
  held = m_hold.Reset();
  light.swap(m_sideQueue);
  // A side thread may be using its lane's job, so the job is not taken away here but only flagged
  // for that thread.
  for (SideLane& lane : m_lanes) lane.retire = lane.job != nullptr;
  WakeSideThreads();
  // The thread still works on this one; it deletes it when the step is over.
  if (active && active.get() == m_stepping) m_retired = std::move(active);
}

// Needs m_queueLock held. Waiting main jobs are not checked here: StepCurrentJob calls this only
// after finding no next job.
void CJobRunner::LetFoldersGoWhenIdle() {
  if (m_main.GetActiveJob() || !m_sideQueue.empty()) return;
  for (const SideLane& lane : m_lanes) {
    if (lane.job) return;
  }
  m_folderReach.Clear();
}

int CJobRunner::OnStop() {
  {
    CTBCritSec hold(m_queueLock);
    if (CBackupJob* job = m_main.GetActiveJob()) {
      tbdprintf(TB_INFO, "CRemoteStorage::Shutdown, stopping running job: %s\n", IdOf(*job).c_str());
      // Stopped first and then saved, so the file holds the stopped state that LoadJobQueues looks
      // for when deciding whether the job can be restarted.
      job->Stop();
      m_main.SaveActiveJob();
    }
    tbdprintf(TB_INFO, "CRemoteStorage::Shutdown, clearing remaining jobs n: %u\n",
              static_cast<unsigned>(m_main.GetCount()));
    m_main.Clear();
    m_hold.Clear();
    // A light job's work is in memory only: a restart makes it anew.
    m_sideQueue.clear();
    m_folderReach.Clear();
  }
  OnJobsStopped();
  tbdprintf(TB_INFO, "CRemoteStorage::Shutdown, complete\n");
  return 0;
}

}  // namespace QuilletBackup_Client
