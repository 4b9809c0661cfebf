// The job scheduler of the storage connection: the "jobsched" thread holds one current job
// and runs one bounded step of it per turn while the connection is backing up, lets a more
// urgent job pre-empt it, parks normal work (priority 3 and up) in the hold queue while
// paused, and carries out cancel and fail requests posted from other threads. Light jobs
// (CBackupJob::IsLight: a small file's, kept in memory and in no job file) wait in a side
// queue instead and run beside the current job, each side thread ("jobside") stepping one of
// them from start to end, so that the round trips of many small files overlap (a light job
// handed over enters the side queue on the caller's thread, with no turn of "jobsched" between,
// unless a request posted before it is still to be handled); they wait
// while the connection is not backing up, and while paused. While no side thread runs (none
// could be made) a light job is queued as any other, with its job file, and runs on
// "jobsched"; the missing side threads are tried again at a later light job.
// It owns the main ("active") and hold ("hold") job queues under <storage>/jobq and
// <storage>/jobq/holdq. The public requests are thread-safe; every change of queues and
// current jobs is made under the queue lock, and job steps and job events run with it
// released. Lock order: the queue lock before a job's own lock.
// The storage connection derives from it and fills the hooks; owners call Shutdown before
// destroying it.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/jobs/CBackupJob.h"
#include "client/jobs/CJobFactory.h"
#include "client/jobs/CJobInfo.h"
#include "client/jobs/CJobQueue.h"
#include "common/CBaseWorkerThread.h"
#include "common/CTBCritSec.h"
#include "platform/Env.h"
#include "platform/FolderReachCache.h"
#include "platform/StoppableThread.h"
#include "platform/Sync.h"

namespace QuilletBackup_Client {

class CJobRunner : public CBaseWorkerThread, public MTQListener {
 public:
  // Thread messages.
  enum : int {
    kMsgCancelAll = 0,
    kMsgCancelBackups = 1,
    kMsgCancelRestores = 2,
    kMsgCancelCurrent = 3,
    kMsgCancelId = 4,
    kMsgCancelPath = 5,
    kMsgWake = 6,
    kMsgCommProblem = 7,
    kMsgEnqueue = 8,
    kMsgFailAll = 9,
  };
  // Wait's result when the wait before the current job's next step has passed.
  static constexpr int kWaitStep = 258;
  // How long Shutdown waits for the thread.
  static constexpr uint32_t kShutdownWaitMs = 30000;
  // The active job's file is rewritten after a step at most this often, at once when its
  // result changes to one other than Running (a cancel, a failure that still tells the
  // server), and when it enters a state it must be read back in (SavesAtState). A job read
  // back from an older file redoes work its files or the server still have: the copy is
  // taken again, a transfer goes on at the server's offset, a step before the transfer runs
  // again; none of it changes what is stored.
  static constexpr uint64_t kActiveJobSaveMs = 1000;
  // Light jobs in flight at once: as many as the service hands over by default, so that none
  // of them waits for a lane while the others wait for their replies.
  static constexpr size_t kSideThreads = 5;
  // Side threads that could not be made are tried again no sooner than this.
  static constexpr uint64_t kSideRetryMs = 10000;

  // storage: makes jobs from their files when the queues load; not owned.
  CJobRunner(const std::string& storagePath, CJobFactory* storage);
  ~CJobRunner() override;

  // The Env both queues keep their files on, whose monotonic clock also spaces the rewrites
  // of the active job's file (the real one unless set); not owned, set before Start.
  void SetQueueEnv(qb::platform::Env& env);
  // Loads both queues, pauses or resumes them, and starts the thread: 1 started, 0 failed.
  int Start(int paused);
  // Stops the thread (bounded); the current job is stopped and the queues' files stay. False
  // when the thread did not end in time: it still uses this object, which must then be kept.
  bool Shutdown();
  // How long Shutdown waits for the thread (kShutdownWaitMs unless set).
  void SetShutdownWaitMs(uint32_t ms) { m_shutdownWaitMs.store(ms); }

  // Take effect at the next turn while backing up.
  void PauseBackup();
  void ResumeBackup();
  // The connection entered or left BackingUp; jobs are stepped only in between.
  void OnBackingUp();
  void OnNotBackingUp();
  // A job or request met a rejected ticket or a lost server; reported once while backing up.
  void OnBadTicket();
  void OnStorageUnavailable();

  // Requests carried out on the thread; each returns 0.
  int CancelAllJobs();
  int CancelAllBackupJobs();
  int CancelAllRestoreJobs();
  int CancelCurrentJob();
  int CancelJob(const std::string& path);
  int CancelJob(const GUID& id);
  int FailAllJobs();
  // Hands a new job to the thread, which queues it; the result of the post. A light job goes
  // straight to the side queue when it can (QueueLightAtOnce), and 0 is returned.
  int EnqueueJob(std::unique_ptr<CBackupJob> job);

  // Aborts every job of both queues on the calling thread.
  void FailAllJobsImpl();
  // Empties both queues and their folders on the calling thread. A job in the middle of a
  // step is deleted by the thread once the step is over.
  void ResetJobQueues();
  // Jobs in both queues, their current jobs, the light jobs and the jobs posted but not yet
  // queued.
  int32_t GetJobCount();
  bool IsPaused();
  // The thread has seen BackingUp and not left it since.
  bool IsBackingUp() const { return m_backingUpFlag.load() != 0; }
  bool IsShuttingDown() const { return m_shuttingDown.load() != 0; }

  void OnQueueChanged(void* cookie) override;

 protected:
  // Hooks for the storage connection; each runs without the queue lock.
  // On the thread, when it sees BackingUp for the first time since it last left it.
  virtual void OnEnteredBackingUp() {}
  // On the thread, after leaving BackingUp for a rejected ticket (1) or a lost server (0).
  virtual void OnCommProblem(int badTicket) { (void)badTicket; }
  // On the thread, after a pause or resume took effect.
  virtual void OnPauseStateChanged(bool paused) { (void)paused; }
  virtual void OnJobStarted(const CJobInfo& info) { (void)info; }
  // After a job left the queues for good; the job is deleted after the call.
  virtual void OnJobComplete(const CJobInfo& info) { (void)info; }
  // In Start, after the queues are loaded, under the queue lock.
  virtual void DeleteOrphanedTempFiles() {}
  // In Shutdown, before the thread is stopped.
  virtual void OnShutdown() {}
  // On the thread as it ends, after the queues were cleared.
  virtual void OnJobsStopped() {}

  CCriticalSection& GetQueueLock() { return m_queueLock; }
  // The folders of the files the jobs work through, kept while there is work (see
  // OthersMayReachOpened of CJobStorage); let go whenever no job is current or in flight.
  qb::platform::FolderReachCache& GetFolderReach() { return m_folderReach; }
  CJobQueue& GetMainQueue() { return m_main; }
  CJobQueue& GetHoldQueue() { return m_hold; }
  // The first light job, waiting or in flight, that matches; requires m_queueLock.
  CBackupJob* FindLightJob(const CMTQueue::Predicate& match);
  // Every light job, waiting or in flight; requires m_queueLock.
  void ForEachLightJob(const std::function<void(CBackupJob*)>& visitor);

  using CBaseWorkerThread::DoWork;
  int OnPost(int id, int32_t wParam, intptr_t lParam) override;
  int Wait(uint32_t timeoutMs) override;
  int DoWork(int waitResult) override;
  int OnMessage(CWorkerThreadMessage* message) override;
  int OnStop() override;

 private:
  void Turn(int waitResult);
  void LoadJobQueues(int paused);           // requires m_queueLock
  void DropMoveDuplicates();                // requires m_queueLock
  // Lets the kept folders go when no job is current, in flight or waiting for a side thread;
  // requires m_queueLock.
  void LetFoldersGoWhenIdle();
  void TakeNextJob();                       // requires m_queueLock
  // Makes job the main queue's active job, its file as it was last saved.
  void Activate(std::unique_ptr<CBackupJob> job);  // requires m_queueLock
  void StepCurrentJob();
  // One step of job as the scheduler runs it: ReStart a stopped job, Abort an aborting one,
  // else DoWork. Sets more; returns the step's code.
  int32_t StepJob(CBackupJob& job, bool& more);
  // Whether the active job's file is due to be rewritten after its step.
  bool ActiveJobSaveDue(CBackupJob& job);  // requires m_queueLock
  bool TryPreempt();                        // requires m_queueLock
  void PreemptJob(std::unique_ptr<CBackupJob> job);  // requires m_queueLock
  void LeaveBackingUp();
  void CheckPauseState();
  void DoPause();                           // requires m_queueLock
  void DoResume();                          // requires m_queueLock
  void Enqueue(std::unique_ptr<CBackupJob> job);
  void CommProblem(int badTicket);
  void CancelGroup(int group);
  void CancelCurrentJobImpl();
  // Cancels the first job that matches: the main queue's current job is left for its next
  // step, any other is taken out, reported and deleted. False when none matched.
  bool CancelFirst(const CMTQueue::Predicate& match);
  void DeleteJobFiles(const CBackupJob& job);
  void ReportComplete(std::unique_ptr<CBackupJob> job);
  void PostJobMessage(CWorkerThreadMessage* message);
  // Post a message to the thread, counted until it is handled; the result of the post.
  int Post(int id, int32_t wParam = 0);
  int Post(CWorkerThreadMessage* message);
  // Puts a light job in the side queue on the calling thread, where a side thread takes it
  // without a turn of "jobsched": only while a side thread runs, nothing is shutting down and
  // no message posted before it waits to be handled (so it never overtakes a cancel). False,
  // job kept, otherwise.
  bool QueueLightAtOnce(std::unique_ptr<CBackupJob>& job);

  // A side thread and the light job it steps.
  struct SideLane {
    qb::platform::StoppableThread thread;
    CBackupJob* job = nullptr;  // guarded by m_queueLock; owned by the thread while it steps it
    bool cancel = false;        // guarded by m_queueLock; Cancel before the next step
    bool retire = false;        // guarded by m_queueLock; dropped unreported after the step
  };
  // Starts the side threads that do not run; how many run. Nothing starts while shutting down.
  size_t StartSideThreads();
  // False when a side thread did not end in time.
  bool StopSideThreads();
  // Whether a side thread runs to take a light job; the missing ones are tried again when
  // kSideRetryMs passed since the last try.
  bool SideThreadRuns();
  void RunSideLane(SideLane& lane);
  // Steps job until it ends, or until it must wait in the side queue again.
  void RunSideJob(SideLane& lane, std::unique_ptr<CBackupJob> job);
  // The next light job a side thread may run now, or null; requires m_queueLock.
  std::unique_ptr<CBackupJob> TakeSideJob();
  // Whether a light job in flight waits in the side queue instead of its next step;
  // requires m_queueLock.
  bool SideJobMustWait(const CBackupJob& job) const;
  void WakeSideThreads() { m_sideWake.notify_all(); }
  // Cancels the light jobs that match: a waiting one is taken out, cancelled and returned for
  // reporting, one in flight is cancelled by its side thread. True when any matched (only the
  // first with first); requires m_queueLock.
  bool CancelLight(const CMTQueue::Predicate& match, bool first, std::vector<std::unique_ptr<CBackupJob>>& taken);

  CCriticalSection m_queueLock;
  CJobQueue m_main;  // guarded by m_queueLock
  CJobQueue m_hold;  // guarded by m_queueLock
  qb::platform::Event m_newWork{true};
  // The two events change together, and the flag is raised, under m_backingUpLock, so the
  // scheduler never enters BackingUp on a leave that has begun.
  std::mutex m_backingUpLock;
  qb::platform::Event m_backingUp{true};
  qb::platform::Event m_notBackingUp{true};
  std::atomic<int32_t> m_backingUpFlag{0};
  int32_t m_wantPause = 0;    // guarded by m_queueLock
  int32_t m_wantResume = 0;   // guarded by m_queueLock
  int32_t m_paused = 0;       // guarded by m_queueLock
  std::atomic<int32_t> m_pendingEnqueue{0};
  std::atomic<int32_t> m_shuttingDown{0};
  std::atomic<uint32_t> m_shutdownWaitMs{kShutdownWaitMs};
  std::atomic<bool> m_commProblemQueued{false};
  std::atomic<int32_t> m_unhandledPosts{0};  // posted with Post and not yet handled
  CBackupJob* m_stepping = nullptr;           // guarded by m_queueLock; the job in a step
  std::unique_ptr<CBackupJob> m_retired;      // guarded by m_queueLock; reset while stepping
  struct SavedStep {
    GUID id{};
    int32_t state = -1;
    int32_t result = -1;
    uint64_t ms = 0;
  };
  SavedStep m_lastSave;  // guarded by m_queueLock; the active job as its file last saved it
  qb::platform::Env* m_queueEnv = &qb::platform::Env::Default();  // set before Start

  std::deque<std::unique_ptr<CBackupJob>> m_sideQueue;  // guarded by m_queueLock
  // Serialises the starts and stops of the side threads (Start, Shutdown, and "jobsched" or
  // a thread handing over a light job).
  std::mutex m_laneLock;
  std::array<SideLane, kSideThreads> m_lanes;  // threads started and stopped under m_laneLock
  uint64_t m_sideRetryAtMs = 0;                // guarded by m_laneLock
  // Every side thread runs: set by a start that started them all, cleared as a stop begins
  // (a side thread ends only when stopped), so a hand-over needs neither the lock nor a look
  // at each thread.
  std::atomic<bool> m_allSidesRun{false};
  std::condition_variable_any m_sideWake;  // waited on with m_queueLock
  bool m_sideStop = true;                  // guarded by m_queueLock
  qb::platform::FolderReachCache m_folderReach;
};

}  // namespace QuilletBackup_Client
