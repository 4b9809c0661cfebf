// The backup client's job events as the job source takes them: the catalogue's new state,
// the activity the tray shows, the recent-error list and the failed-files list.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <regex>
#include <string>
#include <vector>

#include "JobSourceFixture.h"
#include "client/protocol/ResultCodes.h"
#include "support/TraceCapture.h"

using qb::test::FakeJob;
using qb::test::JobSourceFixture;
using qb::test::TraceCapture;
using namespace QuilletBackup_Client;

namespace {

constexpr int kRemoved = -2;

class JobEvents : public JobSourceFixture {
 protected:
  void SetUp() override {
    JobSourceFixture::SetUp();
    Settings().m_MaxJobsQueued.SetValue(50);
    RunningJobSource();
    Catalogue().SetRetryPolicy(2, 86400, 86400);
  }
  std::string ErrorLogPath() { return Settings().m_BackupErrorLogPath.GetValue(); }
  // A file handed over as a backup job, and the event of its end.
  FakeJob HandedOver(const std::string& relative) {
    const std::string path = DueFile(relative);
    m_client->SetJobCount(0);
    m_jobSource->DoWork();
    EXPECT_TRUE(Item(path)->IsInProgress()) << path;
    FakeJob job;
    job.path = path;
    return job;
  }
  int Status(const std::string& path) {
    CRefPtr<CFileItem> item = Item(path);
    return item ? Catalogue().GetItemStatus(path) : kRemoved;
  }
  // Fails the file's job `times` times.
  void Fail(const std::string& path, int times, int32_t code, int32_t osError) {
    FakeJob job;
    job.path = path;
    job.result = jrFailed;
    job.code = code;
    job.osError = osError;
    for (int i = 0; i < times; ++i) m_client->FireComplete(job);
  }
  struct Stats {
    int64_t done;
    int percent;
    std::string file;
    int phase;
  };
  Stats Activity() {
    Stats stats{};
    stats.done = m_jobSource->GetBackupStats(stats.percent, stats.file, stats.phase);
    return stats;
  }
};

}  // namespace

TEST_F(JobEvents, EachOutcomeOfABackupSetsTheItemRefreshesItAndListsFailures) {
  struct Case {
    const char* name;
    int32_t result;
    int32_t code;
    int32_t osError;
    int status;  // afterwards; kRemoved when out of the catalogue
    bool refreshed;
    bool errorLine;
  };
  const Case kCases[] = {
      {"ok", jrCompletedOk, rcOk, 0, kFileBackedUp, true, false},
      {"cancelled", jrCancelled, rcTransferCancelled, 0, kFilePending, false, false},
      {"empty delta", jrFailed, rcEmptyRsyncDelta, 0, kFileBackedUp, true, false},
      {"zero length", jrFailed, rcZeroLengthFile, 0, kRemoved, true, false},
      {"vanished", jrFailed, rcCopyForBackupFailed, ENOENT, kRemoved, true, false},
      {"folder gone", jrFailed, rcCopyForBackupFailed, ENOTDIR, kRemoved, true, false},
      {"os error 3", jrFailed, rcCopyForBackupFailed, 3, kFilePending, false, true},
      {"access denied", jrFailed, rcCopyForBackupFailed, EACCES, kFilePending, false, true},
      {"other", jrFailed, rcBackupPipelineFailed, 0, kFilePending, false, true},
      {"snapshots not allowed yet", jrCouldNotStart, rcShadowCopyNotAllowed, 0, kFilePending, false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeJob job = HandedOver(std::string(c.name) + ".txt");
    m_client->FireStarted(job);
    EXPECT_EQ(Activity().file, job.path);
    // A job that has run a second is recorded, so that a restart can show it interrupted.
    m_clock.m_now += 1;
    m_client->FireProgress(job);
    EXPECT_EQ(Settings().m_CurBackupJobId.GetValue().size(), 36u);
    Refreshed();
    const size_t errors = m_jobSource->GetErrorList().size();

    job.result = c.result;
    job.code = c.code;
    job.osError = c.osError;
    m_client->FireComplete(job);
    EXPECT_EQ(Status(job.path), c.status);
    if (c.status != kRemoved) {
      EXPECT_FALSE(Item(job.path)->IsInProgress());
      EXPECT_EQ(Item(job.path)->GetFailCount(), c.errorLine ? 1 : 0);
    }
    const std::vector<std::string> refreshed = Refreshed();
    EXPECT_EQ(Has(refreshed, job.path), c.refreshed);
    const std::vector<std::string> lines = m_jobSource->GetErrorList();
    ASSERT_EQ(lines.size(), errors + (c.errorLine ? 1 : 0));
    if (c.errorLine) {
      const std::regex shape("\\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d - Backup Error at result 5 code " +
                             std::to_string(c.code) + " " + GetResultCodeName(c.code) +
                             " OSError=" + std::to_string(c.osError) + " file=.*");
      EXPECT_TRUE(std::regex_match(lines.front(), shape)) << lines.front();
      EXPECT_NE(lines.front().find(job.path), std::string::npos);
    }
    const Stats after = Activity();
    EXPECT_TRUE(after.file.empty());
    EXPECT_EQ(after.phase, 0);
    EXPECT_EQ(Settings().m_CurBackupJobId.GetValue(), "");
  }

  // A job that ends within its first second writes nothing there.
  Settings().m_CurBackupJobId.SetValue("earlier");
  FakeJob quick = HandedOver("quick.txt");
  m_client->FireStarted(quick);
  m_client->FireProgress(quick);
  quick.result = jrCompletedOk;
  m_client->FireComplete(quick);
  EXPECT_EQ(Status(quick.path), kFileBackedUp);
  EXPECT_EQ(Settings().m_CurBackupJobId.GetValue(), "earlier");

  // The end of a job whose file left the catalogue is only traced.
  TraceCapture trace;
  FakeJob stray;
  stray.path = m_data + "never-catalogued.txt";
  stray.result = jrCompletedOk;
  m_client->FireComplete(stray);
  EXPECT_TRUE(trace.Contains("CJobSourceThread::OnBackupJobComplete() - pItem not found in list!")) << trace.Text();
}

// A file backed up before and gone from the disk when its next job came: the server must learn
// of the deletion, so the item stays, marked deleted, until its deletion notice went.
TEST_F(JobEvents, AFileGoneBeforeItsNextCopyLeavesTheServerAsADeletion) {
  FakeJob job = HandedOver("kept.txt");
  job.result = jrCompletedOk;
  m_client->FireComplete(job);
  ASSERT_EQ(Status(job.path), kFileBackedUp);
  // Changed, and due again a day later.
  Catalogue().UpdateBackupStatus(Item(job.path).get(), kFilePending, -1, 0, 0);
  m_clock.m_now += 86401;
  m_client->SetJobCount(0);
  m_jobSource->DoWork();
  ASSERT_TRUE(Item(job.path)->IsInProgress());
  job.result = jrFailed;
  job.code = rcCopyForBackupFailed;
  job.osError = ENOENT;
  m_client->FireComplete(job);
  ASSERT_NE(Status(job.path), kRemoved);
  EXPECT_EQ(Item(job.path)->GetDeletedFlags(), kDeleted);
  EXPECT_FALSE(Item(job.path)->IsInProgress());
}

TEST_F(JobEvents, TheErrorListKeepsTheFiftyNewestLines) {
  const std::string path = DueFile("flaky.txt");
  for (int i = 0; i < 51; ++i) {
    FakeJob job;
    job.path = path;
    job.result = jrFailed;
    job.code = rcBackupPipelineFailed;
    job.osError = i;
    m_client->FireComplete(job);
  }
  const std::vector<std::string> lines = m_jobSource->GetErrorList();
  ASSERT_EQ(lines.size(), 50u);
  EXPECT_NE(lines.front().find("OSError=50 "), std::string::npos) << lines.front();
  EXPECT_NE(lines.back().find("OSError=1 "), std::string::npos) << lines.back();
}

TEST_F(JobEvents, ProgressShowsThePhaseOfTheJobsStateAndIsTracedOnlyWhenItChanges) {
  struct Case {
    int32_t state;
    const char* name;     // the job's own name of the state
    int64_t transferred;  // of 1000 bytes
    int phase;
    int percent;
    int64_t done;  // of the item's 200 bytes
  };
  const Case kCases[] = {
      {1, "ulCopy", 0, 1, 30, 0},
      {4, "ulPipeline", 0, 2, 30, 0},
      {5, "StartingUpload", 400, 2, 50, 0},
      {5, "StartingUpload", 960, 3, 96, 192},
      {6, "UploadingChunks", 400, 3, 40, 80},
      {7, "FinishingUpload", 1000, 4, 30, 200},
      {9, "CacheingRsyncSig", 500, 2, 50, 0},
      {9, "CacheingRsyncSig", 950, 3, 95, 190},
      // The second generation copies in state 0 and asks the server in state 1.
      {0, "MakingCopy", 0, 1, 30, 0},
      {1, "GettingStatus", 0, 2, 50, 0},
      {4, "Pipeline", 0, 2, 30, 0},
  };
  const std::string path = DueFile("movie.mkv", std::string(200, 'x'));
  FakeJob job;
  job.path = path;
  job.bytesToTransfer = 1000;
  job.progressDone = 3;
  job.progressTotal = 10;
  m_client->FireStarted(job);
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(c.transferred));
    job.state = c.state;
    job.stateName = c.name;
    job.bytesTransferred = c.transferred;
    m_client->FireProgress(job);
    const auto stats = Activity();
    EXPECT_EQ(stats.phase, c.phase);
    EXPECT_EQ(stats.percent, c.percent);
    EXPECT_EQ(stats.done, c.done);
    EXPECT_EQ(stats.file, path);
  }
  EXPECT_TRUE(m_keepAwake.IsHeld());

  TraceCapture trace;
  job.state = 6;
  job.stateName = "UploadingChunks";
  m_client->FireProgress(job);
  m_client->FireProgress(job);
  job.bytesTransferred = 999;
  m_client->FireProgress(job);
  EXPECT_EQ(trace.Count("------BACKUP JOB PROGRESS ----- id: "), 1u) << "the same job, state and transfer percent";
  job.progressDone = 4;
  m_client->FireProgress(job);
  EXPECT_EQ(trace.Count("state=UploadingChunks statePct=40 N: 4 of M: 10"), 1u) << trace.Text();
}

// Small files' jobs run beside the current one: the end of one of them leaves the others shown.
TEST_F(JobEvents, JobsRunningSideBySideStayShownUntilTheLastOneEnds) {
  enum Event { kStart, kUpload, kEnd };
  struct Step {
    Event event;
    int job;    // index into jobs
    int shown;  // the job shown afterwards; -1 none
    int phase;
    int percent;
  };
  const Step kSteps[] = {
      {kStart, 0, 0, 1, 0},  {kStart, 1, 0, 1, 0},  {kStart, 2, 0, 1, 0},
      // Progress of a job beside the one shown is kept for when it is shown.
      {kUpload, 1, 0, 1, 0}, {kEnd, 0, 2, 1, 0},    {kUpload, 2, 2, 3, 40},
      {kEnd, 2, 1, 3, 40},   {kEnd, 1, -1, 0, 0},
  };
  std::vector<FakeJob> jobs;
  for (const char* name : {"large.bin", "small-1.txt", "small-2.txt"}) {
    FakeJob job = HandedOver(name);
    job.bytesToTransfer = 1000;
    jobs.push_back(job);
  }
  for (const Step& step : kSteps) {
    FakeJob& job = jobs[static_cast<size_t>(step.job)];
    SCOPED_TRACE(std::to_string(step.event) + " of " + job.path);
    if (step.event == kStart) {
      m_client->FireStarted(job);
    } else if (step.event == kUpload) {
      job.state = 6;
      job.stateName = "UploadingChunks";
      job.bytesTransferred = 400;
      m_client->FireProgress(job);
    } else {
      job.result = jrCompletedOk;
      m_client->FireComplete(job);
    }
    const Stats stats = Activity();
    EXPECT_EQ(stats.file, step.shown < 0 ? std::string() : jobs[static_cast<size_t>(step.shown)].path);
    EXPECT_EQ(stats.phase, step.phase);
    EXPECT_EQ(stats.percent, step.percent);
  }
}

TEST_F(JobEvents, TheFailedFilesListHoldsOneLinePerFailedFileForTheTrayAndGoesWhenNoneIsLeft) {
  const std::string piped = DueFile("a|b.txt");
  const std::string broken = DueFile("line\nend.txt");
  const std::string later = DueFile("later.txt");
  Catalogue().UpdateBackupStatus(Item(later).get(), kFileBackedUp, -1, 0, 0);
  const int64_t backedUp = m_clock.m_now;
  m_clock.m_now += 90000;
  Catalogue().UpdateBackupStatus(Item(later).get(), kFilePending, 12, m_clock.m_now, 0);
  Fail(piped, 2, rcCopyForBackupFailed, EACCES);
  std::string text;
  EXPECT_FALSE(qb::platform::ReadFileToString(ErrorLogPath(), text)) << "two failures are within the limit";

  TraceCapture trace;
  Fail(piped, 1, rcCopyForBackupFailed, EACCES);
  Fail(broken, 3, rcCopyForBackupFailed, EACCES);
  Fail(later, 3, rcBackupPipelineFailed, 0);
  ASSERT_TRUE(qb::platform::ReadFileToString(ErrorLogPath(), text));
  // A path's "|" or line end, escaped, shifts no field and splits no line.
  const std::string folder = piped.substr(0, piped.rfind('/') + 1);
  const std::string pipedLine = "0|" + folder + "a%7Cb.txt|32|CopyForBackupFailed|13\r\n";
  const std::string brokenLine = "0|" + folder + "line%0Aend.txt|32|CopyForBackupFailed|13\r\n";
  EXPECT_EQ(text, pipedLine + brokenLine +
                      std::to_string(backedUp) + "|" + later + "|33|BackupPipelineFailed|0\r\n");
  struct stat info{};
  ASSERT_EQ(::stat(ErrorLogPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);

  // Retrying one file takes its line out; retrying all of them deletes the list.
  m_jobSource->DeliverText(CJobSourceThread::JSM_RETRY_FAILED, later);
  ASSERT_TRUE(qb::platform::ReadFileToString(ErrorLogPath(), text));
  EXPECT_EQ(text, pipedLine + brokenLine);
  EXPECT_EQ(Catalogue().GetItemStatus(later), kFilePending);
  m_jobSource->Deliver(CJobSourceThread::JSM_RETRY_FAILED);
  EXPECT_FALSE(qb::platform::ReadFileToString(ErrorLogPath(), text));
  EXPECT_EQ(Catalogue().GetItemStatus(piped), kFilePending);

  // A stale list from an earlier run goes at the next write.
  ASSERT_TRUE(qb::test::WriteTextFile(ErrorLogPath(), "0|/gone|32|CopyForBackupFailed|5\r\n"));
  m_jobSource->WriteErrorList();
  EXPECT_FALSE(qb::platform::ReadFileToString(ErrorLogPath(), text));
}

TEST_F(JobEvents, FailedCountsAreResetAtTheFirstEligibleTurnThenEveryRetryInterval) {
  // The first turn (a second after the start) reset every count; the next reset comes more
  // than JTRetryFailedSeconds after it.
  const std::string path = DueFile("stubborn.txt");
  Fail(path, 3, rcBackupPipelineFailed, 0);
  ASSERT_EQ(Catalogue().GetItemStatus(path), kFileFailed);
  m_clock.m_now += 600;
  m_jobSource->DoWork();
  EXPECT_EQ(Catalogue().GetItemStatus(path), kFileFailed) << "exactly 600 s later";
  m_clock.m_now += 1;
  m_jobSource->DoWork();
  EXPECT_NE(Catalogue().GetItemStatus(path), kFileFailed);
}
