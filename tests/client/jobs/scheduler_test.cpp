// The "jobsched" thread: stepping, pre-emption, pause and resume, cancel and fail requests,
// failures in steps and restarts from the queue files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CTestJob.h"
#include "client/jobs/CDebugJobDumper.h"
#include "client/jobs/CJobInfo.h"
#include "client/jobs/CJobRunner.h"
#include "common/CLongPathFind.h"
#include "platform/StoppableThread.h"
#include "support/TempDir.h"
#include "support/TraceCapture.h"
#include "support/WaitUntil.h"

using namespace QuilletBackup_Client;
using qb::test::CTestFactory;
using qb::test::CTestJob;
using qb::test::CTestJobLog;
using qb::test::ReadTextFile;
using qb::test::TempDir;

namespace {

struct Done {
  std::string path;
  int32_t result;
  int32_t code;
};

// Records what the scheduler reports.
class TestRunner : public CJobRunner {
 public:
  TestRunner(const std::string& storage, CJobFactory* factory) : CJobRunner(storage, factory) {}
  ~TestRunner() override { Shutdown(); }

  std::vector<Done> Completed() { return Locked([&] { return m_completed; }); }
  std::vector<std::string> CompletedPaths() {
    std::vector<std::string> paths;
    for (const Done& d : Completed()) paths.push_back(d.path);
    return paths;
  }
  std::vector<std::string> Started() { return Locked([&] { return m_started; }); }
  int Entered() { return Locked([&] { return m_entered; }); }
  int CommProblems() { return Locked([&] { return m_commProblems; }); }
  std::vector<bool> PauseChanges() { return Locked([&] { return m_pauseChanges; }); }

  // Paths of the main queue's pending jobs, the hold queue's current job and its pending jobs.
  int32_t MainPending() {
    CTBCritSec hold(GetQueueLock());
    return GetMainQueue().GetCount();
  }
  std::string HeldCurrent() {
    CTBCritSec hold(GetQueueLock());
    CBackupJob* job = GetHoldQueue().GetActiveJob();
    return job ? job->GetPath() + ":" + CJobResultName(job->GetResult()) : "";
  }
  int32_t HeldPending() {
    CTBCritSec hold(GetQueueLock());
    return GetHoldQueue().GetCount();
  }
  // What a queue dump reads of every job, under the queue lock, as the storage connection's
  // state dump does.
  std::string Describe() {
    CTBCritSec hold(GetQueueLock());
    std::string text;
    for (CJobQueue* queue : {&GetMainQueue(), &GetHoldQueue()}) {
      queue->ForEach([&](CBackupJob* job) { text += CDebugJobDumper::Describe(*job) + "\n"; });
    }
    return text;
  }

 protected:
  void OnEnteredBackingUp() override { Locked([&] { return ++m_entered; }); }
  void OnCommProblem(int) override { Locked([&] { return ++m_commProblems; }); }
  void OnPauseStateChanged(bool paused) override {
    Locked([&] {
      m_pauseChanges.push_back(paused);
      return 0;
    });
  }
  void OnJobStarted(const CJobInfo& info) override {
    Locked([&] {
      m_started.push_back(info.GetPath());
      return 0;
    });
  }
  void OnJobComplete(const CJobInfo& info) override {
    Locked([&] {
      m_completed.push_back({info.GetPath(), info.GetResult(), info.GetCode()});
      return 0;
    });
  }

 private:
  template <class F>
  auto Locked(F f) -> decltype(f()) {
    std::lock_guard<std::mutex> hold(m_lock);
    return f();
  }

  std::mutex m_lock;
  std::vector<Done> m_completed;
  std::vector<std::string> m_started;
  int m_entered = 0;
  int m_commProblems = 0;
  std::vector<bool> m_pauseChanges;
};

using qb::test::WaitUntil;

std::unique_ptr<CTestJob> Job(const std::string& path, int priority, const std::string& script,
                              int32_t type = jtFullBackup) {
  return std::make_unique<CTestJob>(path, priority, type, script);
}

// Plain files left in a queue folder.
std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> names;
  CLongPathFind find;
  for (bool more = find.FindFile(folder + "/*"); more; more = find.FindNextFile()) {
    if (!find.IsDots() && !find.IsDirectory()) names.push_back(find.GetFileName());
  }
  return names;
}

// Whether a queue folder comes to hold no files: the queue list is rewritten within a second of
// its last change.
::testing::AssertionResult EmptiedSoon(const std::string& folder) {
  if (WaitUntil([&] { return FilesIn(folder).empty(); })) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << folder << " holds " << ::testing::PrintToString(FilesIn(folder));
}

class Scheduler : public ::testing::Test {
 protected:
  void SetUp() override {
    CTestJobLog::Get().Reset();
    CTestJob::Gate().Reset();
  }
  void TearDown() override {
    CTestJob::Gate().Set();
    qb::platform::StoppableThread::RefuseStarts("jobside", 0);
  }

  // A started runner on storage (default: the test's), backing up when asked.
  std::unique_ptr<TestRunner> NewRunner(bool backingUp, const std::string& storage = std::string()) {
    auto r = std::make_unique<TestRunner>(storage.empty() ? m_storage : storage, &m_factory);
    EXPECT_EQ(r->Start(0), 1);
    if (backingUp) r->OnBackingUp();
    return r;
  }
  // A runner backing up whose current job (scripted "g,...") waits at the closed gate.
  std::unique_ptr<TestRunner> RunnerWithJobAtGate(std::unique_ptr<CTestJob> job) {
    auto r = NewRunner(true);
    const std::string atGate = job->GetPath() + ":0";
    r->EnqueueJob(std::move(job));
    EXPECT_TRUE(WaitUntil([&] { return Logged(atGate); }));
    return r;
  }
  // A paused runner whose job "/A" was stopped in the middle and waits in the hold queue.
  std::unique_ptr<TestRunner> RunnerWithHeldJob() {
    auto r = RunnerWithJobAtGate(Job("/A", 3, "g,+,0"));
    r->PauseBackup();
    CTestJob::Gate().Set();
    EXPECT_TRUE(WaitUntil([&] { return r->PauseChanges().size() == 1; }));
    return r;
  }
  // Stops the runner while its current job waits at the gate, which opens once the stop
  // is under way (however late the opener gets to run).
  static void ShutdownDuringAStep(TestRunner& r) {
    std::thread opener([&r] {
      EXPECT_TRUE(WaitUntil([&] { return r.IsShuttingDown(); }));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      CTestJob::Gate().Set();
    });
    r.Shutdown();
    opener.join();
  }
  static bool Logged(const std::string& entry) { return CTestJobLog::Get().Has(entry); }
  static bool CompletedCount(TestRunner& r, size_t n) { return r.Completed().size() == n; }

  TempDir m_tmp;
  std::string m_storage = m_tmp.File("storage");
  CTestFactory m_factory;
};

}  // namespace

TEST_F(Scheduler, RunsQueuedJobsByPriorityWhileBackingUp) {
  auto r = NewRunner(false);
  r->EnqueueJob(Job("/a", 3, "+,0"));
  r->EnqueueJob(Job("/b", 1, "0"));
  r->EnqueueJob(Job("/c", 4, "25"));
  r->EnqueueJob(Job("/d", 3, "t11,0"));
  ASSERT_TRUE(WaitUntil([&] { return r->MainPending() == 4; }));
  EXPECT_EQ(r->GetJobCount(), 4);
  EXPECT_TRUE(r->Completed().empty());  // nothing runs before BackingUp

  r->OnBackingUp();
  ASSERT_TRUE(WaitUntil([&] { return CompletedCount(*r, 4); }));
  const auto done = r->Completed();
  EXPECT_EQ(r->CompletedPaths(), (std::vector<std::string>{"/b", "/a", "/d", "/c"}));
  EXPECT_EQ(done[0].result, jrCompletedOk);
  EXPECT_EQ(done[2].result, jrCompletedOk);  // the ticket result kept it for another step
  EXPECT_EQ(done[3].result, jrFailed);
  EXPECT_EQ(done[3].code, 25);
  EXPECT_EQ(r->Started(), r->CompletedPaths());
  EXPECT_EQ(r->Entered(), 1);
  EXPECT_EQ(r->GetJobCount(), 0);
  EXPECT_TRUE(EmptiedSoon(m_storage + "/jobq"));
}

TEST_F(Scheduler, UrgentWorkPreemptsAndThePreemptedJobResumes) {
  auto r = RunnerWithJobAtGate(Job("/A", 3, "g,+,0"));
  r->EnqueueJob(Job("/C", 3, "0"));  // same priority: waits
  r->EnqueueJob(Job("/B", 1, "+,0"));
  CTestJob::Gate().Set();
  ASSERT_TRUE(WaitUntil([&] { return CompletedCount(*r, 3); }));
  EXPECT_EQ(r->CompletedPaths(), (std::vector<std::string>{"/B", "/A", "/C"}));
  EXPECT_EQ(CTestJobLog::Get().Entries(),
            (std::vector<std::string>{"/A:0", "/B:0", "/B:1", "/A:restart", "/A:1", "/A:2", "/C:0"}));
  EXPECT_EQ(r->Started(), (std::vector<std::string>{"/A", "/B", "/A", "/C"}));
  for (const Done& d : r->Completed()) EXPECT_EQ(d.result, jrCompletedOk) << d.path;
}

TEST_F(Scheduler, PauseParksNormalWorkAndResumeBringsItBack) {
  auto r = RunnerWithHeldJob();
  EXPECT_TRUE(r->IsPaused());
  EXPECT_EQ(r->HeldCurrent(), "/A:Stopped");

  r->EnqueueJob(Job("/D", 3, "0"));  // held
  r->EnqueueJob(Job("/I", 1, "0"));  // immediate work still runs
  ASSERT_TRUE(WaitUntil([&] { return CompletedCount(*r, 1); }));
  EXPECT_EQ(r->CompletedPaths(), std::vector<std::string>{"/I"});
  EXPECT_EQ(r->HeldPending(), 1);
  EXPECT_EQ(r->GetJobCount(), 2);
  EXPECT_EQ(FilesIn(m_storage + "/jobq/holdq").size(), 3u);  // active.job, D's file, job.queue

  // Resumed while an immediate job runs: the held job goes to the head of its level.
  CTestJob::Gate().Reset();
  r->EnqueueJob(Job("/J", 1, "g,0"));
  ASSERT_TRUE(WaitUntil([] { return Logged("/J:0"); }));
  r->ResumeBackup();
  CTestJob::Gate().Set();
  ASSERT_TRUE(WaitUntil([&] { return CompletedCount(*r, 4); }));
  EXPECT_EQ(r->CompletedPaths(), (std::vector<std::string>{"/I", "/J", "/A", "/D"}));
  EXPECT_EQ(r->PauseChanges(), (std::vector<bool>{true, false}));
  EXPECT_TRUE(Logged("/A:restart"));
  EXPECT_TRUE(EmptiedSoon(m_storage + "/jobq/holdq"));
}

// A paused runner's light backups wait at the side queue's head: a light restore queued
// behind them runs meanwhile, and the backups run once resumed.
TEST_F(Scheduler, ALightRestorePassesTheLightBackupsAPauseHolds) {
  auto r = RunnerWithHeldJob();
  for (const char* path : {"/s1", "/s2"}) {
    auto backup = Job(path, 3, "0");
    backup->SetLight(true);
    r->EnqueueJob(std::move(backup));
  }
  auto restore = Job("/r", 2, "0", jtRestore);
  restore->SetLight(true);
  r->EnqueueJob(std::move(restore));
  ASSERT_TRUE(WaitUntil([&] { return CompletedCount(*r, 1); }));
  EXPECT_EQ(r->CompletedPaths(), std::vector<std::string>{"/r"});

  r->ResumeBackup();
  ASSERT_TRUE(WaitUntil([&] { return CompletedCount(*r, 4); }));
  for (const Done& d : r->Completed()) EXPECT_EQ(d.result, jrCompletedOk) << d.path;
}

TEST_F(Scheduler, CancelReachesHeldJobsAndResumeRestartsTheHeldCurrentJob) {
  auto r = RunnerWithHeldJob();
  r->EnqueueJob(Job("/D", 4, "0", jtRestore));
  r->EnqueueJob(Job("/E", 3, "0"));
  ASSERT_TRUE(WaitUntil([&] { return r->HeldPending() == 2; }));
  r->CancelAllRestoreJobs();
  r->CancelJob("/E");
  ASSERT_TRUE(WaitUntil([&] { return CompletedCount(*r, 2); }));
  EXPECT_EQ(r->CompletedPaths(), (std::vector<std::string>{"/D", "/E"}));
  for (const Done& d : r->Completed()) EXPECT_EQ(d.result, jrCancelled);

  // Nothing runs: the held job becomes the current job again.
  r->ResumeBackup();
  ASSERT_TRUE(WaitUntil([&] { return CompletedCount(*r, 3); }));
  EXPECT_EQ(r->Completed()[2].path, "/A");
  EXPECT_EQ(r->Completed()[2].result, jrCompletedOk);
  EXPECT_EQ(r->HeldCurrent(), "");
}

TEST_F(Scheduler, CancelByIdPathAndGroup) {
  auto r = NewRunner(false);
  auto x = Job("/x", 3, "0"), y = Job("/y", 3, "0");
  auto restore1 = Job("/r1", 4, "0", jtRestore), restore2 = Job("/r2", 2, "0", jtRestore);
  const GUID r1 = restore1->GetId();
  for (auto* job : {&x, &y, &restore1, &restore2}) r->EnqueueJob(std::move(*job));
  ASSERT_TRUE(WaitUntil([&] { return r->MainPending() == 4; }));

  r->CancelCurrentJob();  // none: nothing happens
  r->CancelJob(r1);
  r->CancelJob(std::string("/X"));  // paths are case-sensitive
  r->CancelJob(std::string("/x"));
  r->CancelAllRestoreJobs();
  ASSERT_TRUE(WaitUntil([&] { return CompletedCount(*r, 3); }));
  EXPECT_EQ(r->CompletedPaths(), (std::vector<std::string>{"/r1", "/x", "/r2"}));
  EXPECT_EQ(r->GetJobCount(), 1);
  r->CancelAllBackupJobs();
  ASSERT_TRUE(WaitUntil([&] { return CompletedCount(*r, 4); }));
  for (const Done& d : r->Completed()) EXPECT_EQ(d.result, jrCancelled) << d.path;
  EXPECT_EQ(r->GetJobCount(), 0);
  EXPECT_TRUE(EmptiedSoon(m_storage + "/jobq"));
}

TEST_F(Scheduler, CancelledCurrentJobEndsAtItsNextStep) {
  auto r = RunnerWithJobAtGate(Job("/A", 3, "g,+,+,0"));
  r->CancelCurrentJob();
  CTestJob::Gate().Set();
  ASSERT_TRUE(WaitUntil([&] { return CompletedCount(*r, 1); }));
  EXPECT_EQ(r->Completed()[0].result, jrCancelled);
  EXPECT_EQ(CTestJobLog::Get().Entries(), std::vector<std::string>{"/A:0"});
}

TEST_F(Scheduler, FailAllAbortsEveryJob) {
  auto r = RunnerWithJobAtGate(Job("/A", 3, "g,+,0"));
  r->EnqueueJob(Job("/B", 3, "0"));
  r->EnqueueJob(Job("/C", 4, "0"));
  r->FailAllJobs();
  CTestJob::Gate().Set();
  ASSERT_TRUE(WaitUntil([&] { return CompletedCount(*r, 3); }));
  EXPECT_EQ(r->CompletedPaths(), (std::vector<std::string>{"/A", "/B", "/C"}));
  for (const Done& d : r->Completed()) EXPECT_EQ(d.result, jrAborted) << d.path;
  EXPECT_EQ(CTestJobLog::Get().Entries(), std::vector<std::string>{"/A:0"});
}

TEST_F(Scheduler, FailAllFromAnotherThreadWaitsForTheStepToEnd) {
  // As "RESET_JOBQ" does it, on the state machine's thread while a step runs.
  auto r = RunnerWithJobAtGate(Job("/A", 3, "g,+,0"));
  r->FailAllJobsImpl();
  CTestJob::Gate().Set();
  ASSERT_TRUE(WaitUntil([&] { return CompletedCount(*r, 1); }));
  EXPECT_EQ(r->Completed()[0].result, jrAborted);
  // Aborted by its next step, on the scheduler's thread: never called into during the step.
  EXPECT_EQ(CTestJobLog::Get().Entries(), std::vector<std::string>{"/A:0"});
}

TEST_F(Scheduler, AShutdownWhoseStepOutlastsTheWaitSaysSoAndLeavesTheThreadItsRunner) {
  auto r = RunnerWithJobAtGate(Job("/A", 3, "g,+,0"));
  // Long enough for the idle side threads to stop on a loaded machine; the scheduler's thread
  // waits at the gate whatever the wait.
  r->SetShutdownWaitMs(1000);
  qb::test::TraceCapture trace;
  EXPECT_FALSE(r->Shutdown()) << "the step waits at the gate";
  EXPECT_TRUE(trace.Contains("CRemoteStorage::Shutdown, scheduler thread did not stop in 1000 ms")) << trace.Text();
  EXPECT_FALSE(trace.Contains("scheduler thread stopped"));
  EXPECT_TRUE(r->IsRunning());
  CTestJob::Gate().Set();
  ASSERT_TRUE(WaitUntil([&] { return !r->IsRunning(); }));
  EXPECT_TRUE(r->Shutdown());
}

TEST_F(Scheduler, WhereAJobStandsIsReadSafelyWhileItSteps) {
  auto r = NewRunner(true);
  // Each step changes the job's state, which the scheduler writes to the job's file with a
  // sync: a few dozen steps give the reader enough changes to meet without hundreds of syncs.
  std::string script;
  for (int i = 0; i < 40; ++i) script += "+,";
  auto job = Job("/A", 3, script + "0");
  job->SetProgress(1, 2, 3, 4);
  r->EnqueueJob(std::move(job));
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      const std::string text = r->Describe();
      EXPECT_EQ(text.find("state: step") == std::string::npos, text.empty());
    }
  });
  EXPECT_TRUE(WaitUntil([&] { return CompletedCount(*r, 1); }));
  stop.store(true);
  reader.join();
  EXPECT_EQ(r->Completed()[0].result, jrCompletedOk);
}

TEST_F(Scheduler, ExceptionInAStepAbortsOnlyThatJob) {
  auto r = NewRunner(false);
  r->EnqueueJob(Job("/E", 3, "+,!,0"));
  r->EnqueueJob(Job("/F", 3, "+,0"));
  r->OnBackingUp();
  ASSERT_TRUE(WaitUntil([&] { return CompletedCount(*r, 2); }));
  const auto done = r->Completed();
  EXPECT_EQ(done[0].path, "/E");
  EXPECT_EQ(done[0].result, jrAborted);
  EXPECT_EQ(done[0].code, rcInternal);
  EXPECT_EQ(done[1].result, jrCompletedOk);
  EXPECT_TRUE(r->IsRunning());
}

TEST_F(Scheduler, LeavingBackingUpKeepsTheCurrentJob) {
  auto r = RunnerWithJobAtGate(Job("/A", 3, "g,+,0"));
  r->OnNotBackingUp();
  CTestJob::Gate().Set();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_TRUE(r->Completed().empty());
  EXPECT_EQ(CTestJobLog::Get().Entries(), std::vector<std::string>{"/A:0"});
  EXPECT_EQ(r->GetJobCount(), 1);

  r->OnBackingUp();
  ASSERT_TRUE(WaitUntil([&] { return CompletedCount(*r, 1); }));
  EXPECT_EQ(r->Completed()[0].result, jrCompletedOk);
  EXPECT_EQ(r->Entered(), 2);
}

TEST_F(Scheduler, CommProblemsReachTheStateMachineOnce) {
  auto r = NewRunner(false);
  r->OnStorageUnavailable();  // not backing up yet: dropped
  r->OnBackingUp();
  ASSERT_TRUE(WaitUntil([&] { return r->Entered() == 1; }));
  r->OnStorageUnavailable();
  r->OnBadTicket();
  ASSERT_TRUE(WaitUntil([&] { return r->CommProblems() == 1 && r->GetQueuedCount() == 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(r->CommProblems(), 1);

  r->OnBackingUp();  // the state machine got BackingUp back
  ASSERT_TRUE(WaitUntil([&] { return r->Entered() == 2; }));
  r->OnBadTicket();
  ASSERT_TRUE(WaitUntil([&] { return r->CommProblems() == 2; }));
}

TEST_F(Scheduler, ResetDuringAStepDeletesTheJobAfterIt) {
  auto r = RunnerWithJobAtGate(Job("/A", 3, "g,+,0"));
  r->ResetJobQueues();
  EXPECT_EQ(r->GetJobCount(), 0);
  CTestJob::Gate().Set();
  r->EnqueueJob(Job("/B", 3, "0"));
  ASSERT_TRUE(WaitUntil([&] { return CompletedCount(*r, 1); }));
  EXPECT_EQ(r->CompletedPaths(), std::vector<std::string>{"/B"});
  EXPECT_FALSE(Logged("/A:1"));
  EXPECT_TRUE(EmptiedSoon(m_storage + "/jobq"));
}

TEST_F(Scheduler, RestartFromTheFilesRunsTheSameJobsToTheSameResults) {
  auto jobs = [] {
    std::vector<std::unique_ptr<CTestJob>> list;
    list.push_back(Job("/A", 3, "+,g,+,0"));
    list.push_back(Job("/P", 4, "+,0"));
    list.push_back(Job("/Q", 4, "+,25"));
    list.push_back(Job("/T", 4, "t12,0", jtRestore));
    return list;
  };
  auto results = [](TestRunner& r) {
    std::map<std::string, std::pair<int32_t, int32_t>> out;
    for (const Done& d : r.Completed()) out[d.path] = {d.result, d.code};
    return out;
  };

  // Reference: one uninterrupted run.
  CTestJob::Gate().Set();
  std::map<std::string, std::pair<int32_t, int32_t>> expected;
  {
    auto r = NewRunner(false, m_tmp.File("reference"));
    for (auto& job : jobs()) r->EnqueueJob(std::move(job));
    r->OnBackingUp();
    ASSERT_TRUE(WaitUntil([&] { return CompletedCount(*r, 4); }));
    expected = results(*r);
  }
  CTestJobLog::Get().Reset();
  CTestJob::Gate().Reset();

  // Interrupted: the service stops in the middle of /A, with the others queued.
  {
    auto r = NewRunner(false);
    for (auto& job : jobs()) r->EnqueueJob(std::move(job));
    r->OnBackingUp();
    ASSERT_TRUE(WaitUntil([] { return Logged("/A:1"); }));
    ShutdownDuringAStep(*r);
    EXPECT_TRUE(r->Completed().empty());
  }
  EXPECT_NE(ReadTextFile(m_storage + "/jobq/active.job").find("result|3\r\n"), std::string::npos);

  auto r = NewRunner(true);
  ASSERT_TRUE(WaitUntil([&] { return CompletedCount(*r, 4); }));
  EXPECT_EQ(results(*r), expected);
  EXPECT_EQ(r->CompletedPaths()[0], "/A");
  // Every step of /A ran once, across the two runs.
  for (const char* step : {"/A:0", "/A:1", "/A:2", "/A:3"}) {
    const auto log = CTestJobLog::Get().Entries();
    EXPECT_EQ(std::count(log.begin(), log.end(), std::string(step)), 1) << step;
  }
  EXPECT_TRUE(Logged("/A:restart"));
  EXPECT_TRUE(Logged("/P:attached"));
  EXPECT_TRUE(EmptiedSoon(m_storage + "/jobq"));
}

TEST_F(Scheduler, UnfinishedActiveJobThatCannotRestartIsAborted) {
  {
    auto r = NewRunner(false);
    auto job = Job("/N", 3, "+,g,0");
    job->SetRestartable(false);
    r->EnqueueJob(std::move(job));
    r->OnBackingUp();
    ASSERT_TRUE(WaitUntil([] { return Logged("/N:1"); }));
    ShutdownDuringAStep(*r);
  }
  auto r = NewRunner(true);
  ASSERT_TRUE(WaitUntil([&] { return CompletedCount(*r, 1); }));
  EXPECT_EQ(r->Completed()[0].result, jrAborted);
}

// Light jobs run on the side threads that could be made; while none runs they are queued as
// any other job, each in its own job file, and run in turn on "jobsched".
TEST_F(Scheduler, LightJobsRunWhileSideThreadsCannotBeMade) {
  struct Row {
    int refused;  // side thread starts that fail
    bool mainLane;
  };
  const std::vector<std::string> paths{"/s1", "/s2", "/s3"};
  for (const Row row : {Row{1, false}, Row{1000000, true}}) {
    SCOPED_TRACE(row.refused);
    CTestJobLog::Get().Reset();
    CTestJob::Gate().Reset();
    qb::platform::StoppableThread::RefuseStarts("jobside", row.refused);
    {
      // Queued before the runner backs up, so that no step runs while later hand-overs still wait.
      auto r = NewRunner(false);
      for (const std::string& path : paths) {
        auto job = Job(path, 3, "g,0");
        job->SetLight(true);
        r->EnqueueJob(std::move(job));
      }
      if (row.mainLane) {
        ASSERT_TRUE(WaitUntil([&] { return r->MainPending() == 3; }));
        std::string files;
        for (const std::string& name : FilesIn(m_storage + "/jobq")) files += ReadTextFile(m_storage + "/jobq/" + name);
        for (const std::string& queued : paths) EXPECT_NE(files.find(queued), std::string::npos) << queued;
        r->OnBackingUp();
        ASSERT_TRUE(WaitUntil([] { return Logged("/s1:0"); }));
        EXPECT_EQ(r->MainPending(), 2);
      } else {
        r->OnBackingUp();
        ASSERT_TRUE(WaitUntil([&] { return Logged("/s1:0") && Logged("/s2:0") && Logged("/s3:0"); }));
        EXPECT_EQ(r->MainPending(), 0);
      }
      EXPECT_EQ(r->GetJobCount(), 3);
      CTestJob::Gate().Set();
      ASSERT_TRUE(WaitUntil([&] { return CompletedCount(*r, paths.size()); }));
      for (const Done& d : r->Completed()) EXPECT_EQ(d.result, jrCompletedOk) << d.path;
      EXPECT_EQ(r->GetJobCount(), 0);
    }
    qb::platform::StoppableThread::RefuseStarts("jobside", 0);
    EXPECT_TRUE(EmptiedSoon(m_storage + "/jobq"));
  }
}

// A light job handed over while "jobsched" is in the middle of a step runs on a side thread at
// once, and one handed over behind a request still waiting for that step keeps its place: a
// cancel of its path posted before it does not reach it.
TEST_F(Scheduler, LightJobsGoStraightToTheSideThreadsUnlessARequestWaitsBeforeThem) {
  auto r = RunnerWithJobAtGate(Job("/A", 3, "g,0"));
  auto first = Job("/s1", 3, "+,0");
  first->SetLight(true);
  r->EnqueueJob(std::move(first));
  ASSERT_TRUE(WaitUntil([&] { return CompletedCount(*r, 1); }));
  EXPECT_FALSE(Logged("/A:gate-timed-out"));  // it ran while the step still waited
  EXPECT_EQ(r->CompletedPaths(), std::vector<std::string>{"/s1"});

  r->CancelJob("/s2");
  auto second = Job("/s2", 3, "0");
  second->SetLight(true);
  r->EnqueueJob(std::move(second));
  EXPECT_EQ(r->GetJobCount(), 2);  // the current job and the one posted
  CTestJob::Gate().Set();
  ASSERT_TRUE(WaitUntil([&] { return CompletedCount(*r, 3); }));
  for (const Done& d : r->Completed()) EXPECT_EQ(d.result, jrCompletedOk) << d.path;
  EXPECT_TRUE(Logged("/s2:0"));

  // Nothing waits now: the next one is taken straight again.
  CTestJob::Gate().Reset();
  r->EnqueueJob(Job("/B", 3, "g,0"));
  ASSERT_TRUE(WaitUntil([] { return Logged("/B:0"); }));
  auto third = Job("/s3", 3, "0");
  third->SetLight(true);
  r->EnqueueJob(std::move(third));
  ASSERT_TRUE(WaitUntil([&] { return CompletedCount(*r, 4); }));
  EXPECT_FALSE(Logged("/B:gate-timed-out"));
  EXPECT_EQ(r->Completed()[3].path, "/s3");
  CTestJob::Gate().Set();
  ASSERT_TRUE(WaitUntil([&] { return CompletedCount(*r, 5); }));
}
