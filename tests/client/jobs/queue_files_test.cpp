// The persistent job queue: its files, loading after a restart, and stray files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CTestJob.h"
#include "client/jobs/CJobQueue.h"
#include "platform/File.h"
#include "platform/SystemInfo.h"
#include "support/FakeEnv.h"
#include "support/TempDir.h"

using namespace QuilletBackup_Client;
using qb::test::CTestFactory;
using qb::test::CTestJob;
using qb::test::CTestJobLog;
using qb::test::ReadTextFile;
using qb::test::TempDir;
using qb::test::WriteTextFile;

namespace {

// Each test gets a fresh folder and plays a restart by destroying one queue and building a second
// on the same folder. The jobs of the second queue can then come only from what the first one left
// on disk.
class JobQueueFiles : public ::testing::Test {
 protected:
  // The log is one object for the whole process, so entries from an earlier test would still be
  // there.
  void SetUp() override { CTestJobLog::Get().Reset(); }

  // Five levels, so priorities run from 0 to 4. The storage has to be set before Load, which fails
  // without it.
  std::unique_ptr<CJobQueue> NewQueue() {
    auto q = std::make_unique<CJobQueue>(m_folder, 5, nullptr, "active");
    q->SetStorage(&m_factory);
    return q;
  }
  std::string File(const std::string& name) const { return m_folder + "/" + name; }
  bool Exists(const std::string& name) const {
    struct stat st {};
    return ::lstat(File(name).c_str(), &st) == 0;
  }
  mode_t Mode(const std::string& path) const {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
  }
  static std::string Id(const CBackupJob& job) { return GuidToString(job.GetId()); }
  static std::unique_ptr<CTestJob> Job(const std::string& path, int priority, const std::string& script = "0") {
    return std::make_unique<CTestJob>(path, priority, jtFullBackup, script);
  }
  // The active job is left out by comparing pointers, so what remains is the waiting jobs in
  // ForEach's order, lowest level first.
  static std::vector<std::string> PendingPaths(CJobQueue& q) {
    std::vector<std::string> paths;
    q.ForEach([&](CBackupJob* job) {
      if (job != q.GetActiveJob()) paths.push_back(job->GetPath());
    });
    return paths;
  }

  // Must stay above m_folder, whose initialiser calls m_tmp.File; members are initialised in the
  // order they are declared.
  TempDir m_tmp;
  std::string m_folder = m_tmp.File("storage/jobq");
  CTestFactory m_factory;
};

}  // namespace

TEST_F(JobQueueFiles, MirrorsEveryChangeToPrivateFiles) {
  auto q = NewQueue();
  EXPECT_EQ(Mode(m_folder), 0700u);
  auto a = Job("/home/u/a", 3);
  auto b = Job("/home/u/b", 1);
  // Taken now, as a and b are empty once moved into Push. The id is also the name of the job's
  // file.
  const std::string idA = Id(*a), idB = Id(*b);
  q->Push(std::move(a), 3, false, false);
  q->Push(std::move(b), 1, false, false);
  EXPECT_EQ(Mode(File(idA)), 0600u);
  // The list holds a count and then one id per line in the order of popping: b of level 1 comes
  // before a of level 3 though it was pushed later.
  EXPECT_EQ(ReadTextFile(File("job.queue")), "2\r\n" + idB + "\r\n" + idA + "\r\n");
  EXPECT_EQ(Mode(File("job.queue")), 0600u);

  auto first = q->Pop();
  ASSERT_EQ(Id(*first), idB);
  EXPECT_EQ(ReadTextFile(File("job.queue")), "1\r\n" + idA + "\r\n");
  // Returns the job that was active before, none here. The popped job now lives in active.job and
  // the file under its id goes, so a restart does not find it twice.
  EXPECT_EQ(q->SetActiveJob(std::move(first)), nullptr);
  EXPECT_FALSE(Exists(idB));
  EXPECT_EQ(ReadTextFile(File("active.job")).substr(0, 10), "testjob 1\r");
  EXPECT_EQ(Mode(File("active.job")), 0600u);

  auto second = q->Pop();
  // With no job waiting the list file is removed, not rewritten with a count of 0.
  EXPECT_FALSE(Exists("job.queue"));
  EXPECT_TRUE(Exists(idA));  // stays until the job is made active or deleted
  q->DeleteJobFile(*second);
  EXPECT_FALSE(Exists(idA));

  auto previous = q->SetActiveJob(nullptr);
  ASSERT_TRUE(previous);
  EXPECT_EQ(Id(*previous), idB);
  EXPECT_FALSE(Exists("active.job"));
  std::vector<std::string> left;
  for (const char* name : {"job.queue", "active.job"}) {
    if (Exists(name)) left.push_back(name);
  }
  EXPECT_TRUE(left.empty());
}

TEST_F(JobQueueFiles, RestartFindsTheSameQueue) {
  std::string activeId;
  {
    auto q = NewQueue();
    auto running = Job("/home/u/running", 3, "+,+,0");
    running->SetResult(jrStopped);
    activeId = Id(*running);
    (void)q->SetActiveJob(std::move(running));
    q->Push(Job("/r/four", 4), 4, false, false);
    q->Push(Job("/r/one", 1), 1, false, false);
    q->Push(Job("/r/three", 3), 3, false, false);
    // The third argument puts the job at the front of its level, so it is expected ahead of
    // "/r/three", which was pushed earlier.
    q->Push(Job("/r/first-three", 3), 3, true, false);
    auto info = Job("/r/clientinfo", 0);
    info->SetRestartable(false);
    q->Push(std::move(info), 0, false, false);
  }
  auto q = NewQueue();
  ASSERT_TRUE(q->Load());
  ASSERT_TRUE(q->GetActiveJob());
  EXPECT_EQ(Id(*q->GetActiveJob()), activeId);
  EXPECT_EQ(q->GetActiveJob()->GetResult(), jrStopped);
  EXPECT_EQ(PendingPaths(*q),
            (std::vector<std::string>{"/r/clientinfo", "/r/one", "/r/first-three", "/r/three", "/r/four"}));
  EXPECT_EQ(q->Peek()->GetResult(), jrAborting);  // not restartable
  EXPECT_EQ(static_cast<CTestJob*>(q->GetActiveJob())->GetAttachedClient(), m_factory.GetClient());
  // One count for each of the five waiting jobs; the active one adds none.
  EXPECT_EQ(q->GetSemaphore().Count(), 5u);

  // A second Load reads nothing.
  const size_t entries = CTestJobLog::Get().Entries().size();
  EXPECT_TRUE(q->Load());
  EXPECT_EQ(CTestJobLog::Get().Entries().size(), entries);
}

// Work files are not synced: each job file ends with the boot it was written in, and a job
// read back from a file of another boot, or from one written before files named their boot,
// forgets its work files.
TEST_F(JobQueueFiles, AJobFileOfAnotherBootDropsItsWorkFiles) {
  const std::string boot = "boot|" + qb::platform::BootId() + "\r\n";
  // "boot|" and the line end alone take 7 characters, so more than 7 means that BootId gave
  // something.
  ASSERT_GT(boot.size(), 7u);
  struct Case {
    const char* path;
    std::string lastLine;  // replaces the boot line
    bool trusted;
  } cases[] = {
      {"/r/this-boot", boot, true},
      {"/r/other-boot", "boot|an-earlier-boot\r\n", false},
      {"/r/older-file", "", false},
  };
  {
    auto q = NewQueue();
    for (const Case& c : cases) {
      auto job = Job(c.path, 3);
      const std::string file = File(Id(*job));
      q->Push(std::move(job), 3, false, false);
      std::string text = ReadTextFile(file);
      // The cut below counts characters from the end, so it is right only if the boot line really
      // comes last.
      ASSERT_TRUE(text.ends_with(boot)) << text;
      WriteTextFile(file, text.substr(0, text.size() - boot.size()) + c.lastLine);
    }
  }
  // Drops what was logged while the files were being made; the counts below are to cover the load
  // alone.
  CTestJobLog::Get().Reset();
  auto q = NewQueue();
  ASSERT_TRUE(q->Load());
  EXPECT_EQ(PendingPaths(*q), (std::vector<std::string>{"/r/this-boot", "/r/other-boot", "/r/older-file"}));
  const std::vector<std::string> log = CTestJobLog::Get().Entries();
  for (const Case& c : cases) {
    EXPECT_EQ(std::count(log.begin(), log.end(), std::string(c.path) + ":untrusted"), c.trusted ? 0 : 1) << c.path;
  }
}

// The queue's files and the clock that spaces its deferred list writes are its Env's: on a
// disk with no room a pushed job stays queued with no file, and once there is room the list
// waits for that clock before it is written.
TEST_F(JobQueueFiles, AQueueKeepsItsFilesOnItsEnvsDiskAndClock) {
  // Later changes to env have to reach the queue, which therefore works on this very object; being
  // declared first, it also outlives the queue.
  qb::test::FakeEnv env;
  env.SetMonotonicMs(1);
  auto q = NewQueue();
  q->SetEnv(env);
  q->SetListWritesDeferred(true);
  env.SetRoom(0);
  auto a = Job("/home/u/a", 3);
  const std::string idA = Id(*a);
  q->Push(std::move(a), 3, false, false);
  EXPECT_EQ(q->GetCount(), 1);
  EXPECT_FALSE(Exists(idA)) << "no room for its file";
  EXPECT_GT(env.Refusals(), 0u);

  env.SetRoom(UINT64_MAX);
  q->SaveJob(*q->Peek());
  EXPECT_TRUE(Exists(idA));
  // The clock still reads 1 ms, so the interval has not passed and nothing is written; the same
  // call after AdvanceMs writes the list.
  q->FlushList(false);
  EXPECT_FALSE(Exists("job.queue")) << "not before the list's interval on the Env's clock";
  env.AdvanceMs(CJobQueue::kListWriteMs);
  q->FlushList(false);
  EXPECT_EQ(ReadTextFile(File("job.queue")), "1\r\n" + idA + "\r\n");
}

TEST_F(JobQueueFiles, LoadWithoutStorageFails) {
  CJobQueue q(m_folder, 5, nullptr, "hold");
  EXPECT_FALSE(q.Load());
}

TEST_F(JobQueueFiles, DamagedQueueListLosesOnlyItsBadLines) {
  std::string idA, idB;
  {
    auto q = NewQueue();
    auto a = Job("/a", 3), b = Job("/b", 3);
    idA = Id(*a);
    idB = Id(*b);
    q->Push(std::move(a), 3, false, false);
    q->Push(std::move(b), 3, false, false);
  }
  // Outside the folder, named by a line of the list: must be neither read nor deleted.
  ASSERT_TRUE(WriteTextFile(m_tmp.File("storage/victim"), "keep me"));
  // The count says 4 though three lines follow, and the first leads out of the folder. The load
  // has to skip that line, keep the other two and write the list anew with the right count.
  ASSERT_TRUE(WriteTextFile(File("job.queue"), "4\r\n../victim\r\n" + idA + "\r\n" + idB + "\r\n"));
  auto q = NewQueue();
  ASSERT_TRUE(q->Load());
  EXPECT_EQ(PendingPaths(*q), (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(ReadTextFile(m_tmp.File("storage/victim")), "keep me");
  EXPECT_EQ(ReadTextFile(File("job.queue")), "2\r\n" + idA + "\r\n" + idB + "\r\n");
}

TEST_F(JobQueueFiles, UnreadableJobFilesAreDropped) {
  std::string good, badType, cut, missing;
  {
    auto q = NewQueue();
    for (const char* path : {"/good", "/badtype", "/cut", "/missing"}) q->Push(Job(path, 3), 3, false, false);
    q->ForEach([&](CBackupJob* job) {
      // The reference picks one of the four strings by path, so the assignment stores each id
      // under the name of the damage planned for it.
      std::string& id = job->GetPath() == "/good" ? good
                        : job->GetPath() == "/badtype" ? badType
                        : job->GetPath() == "/cut" ? cut : missing;
      id = Id(*job);
    });
  }
  WriteTextFile(File(badType), "mystery 3\r\nid|" + badType + "\r\n");
  std::string text = ReadTextFile(File(cut));
  WriteTextFile(File(cut), text.substr(0, text.find("result|")));
  qb::platform::RemoveFile(File(missing));
  WriteTextFile(File("active.job"), "");

  auto q = NewQueue();
  ASSERT_TRUE(q->Load());
  EXPECT_EQ(PendingPaths(*q), (std::vector<std::string>{"/good"}));
  EXPECT_EQ(q->GetActiveJob(), nullptr);
  for (const std::string& name : {badType, cut, std::string("active.job")}) EXPECT_FALSE(Exists(name)) << name;
  EXPECT_EQ(ReadTextFile(File("job.queue")), "1\r\n" + good + "\r\n");
}

TEST_F(JobQueueFiles, APriorityOutsideTheLevelsDamagesOnlyItsJob) {
  std::vector<std::string> ids;
  {
    auto q = NewQueue();
    for (const char* path : {"/huge", "/max", "/negative", "/five", "/good"}) q->Push(Job(path, 3), 3, false, false);
    // All have the same priority, so ids follow the order of pushing: ids[0] is "/huge" and ids[4]
    // is "/good".
    q->ForEach([&](CBackupJob* job) { ids.push_back(Id(*job)); });
  }
  auto setPriority = [&](const std::string& id, const std::string& value) {
    std::string text = ReadTextFile(File(id));
    const size_t at = text.find("priority|3");
    // Stops before replace, which throws when given npos. The 10 below is the length of
    // "priority|3".
    ASSERT_NE(at, std::string::npos);
    WriteTextFile(File(id), text.replace(at, 10, "priority|" + value));
  };
  // A level count taken from the file would size the queue's levels.
  setPriority(ids[0], "30000000");
  // The largest int: adding one to turn a priority into a level count would overflow.
  setPriority(ids[1], "2147483647");
  setPriority(ids[2], "-1");
  // The first value past the levels 0 to 4.
  setPriority(ids[3], "5");
  std::string active = ReadTextFile(File(ids[4]));
  // active.job now holds the id of "/good" with a priority of 99. It has to be rejected by itself,
  // without taking the intact "/good" along.
  WriteTextFile(File("active.job"), active.replace(active.find("priority|3"), 10, "priority|99"));

  auto q = NewQueue();
  ASSERT_TRUE(q->Load());
  EXPECT_EQ(PendingPaths(*q), (std::vector<std::string>{"/good"}));
  EXPECT_EQ(q->GetActiveJob(), nullptr);
  for (size_t i = 0; i < 4; ++i) EXPECT_FALSE(Exists(ids[i])) << i;
  EXPECT_EQ(ReadTextFile(File("job.queue")), "1\r\n" + ids[4] + "\r\n");
}

TEST_F(JobQueueFiles, KillDuringSavesLosesNothing) {
  std::string idA, idB, idActive;
  {
    auto q = NewQueue();
    auto a = Job("/a", 3, "+,0"), b = Job("/b", 2), act = Job("/act", 3);
    idA = Id(*a);
    idB = Id(*b);
    idActive = Id(*act);
    q->Push(std::move(a), 3, false, false);
    q->Push(std::move(b), 2, false, false);
    (void)q->SetActiveJob(std::move(act));
  }
  // A kill while rewriting each file leaves its half-written temporary beside it.
  for (const std::string& name : {idA, std::string("job.queue"), std::string("active.job")}) {
    // The finished file still stands next to each of these, so the load must read that one and
    // remove the temporary.
    ASSERT_TRUE(WriteTextFile(File(name + ".~tmp"), "tes"));
  }
  auto q = NewQueue();
  ASSERT_TRUE(q->Load());
  ASSERT_TRUE(q->GetActiveJob());
  EXPECT_EQ(Id(*q->GetActiveJob()), idActive);
  EXPECT_EQ(PendingPaths(*q), (std::vector<std::string>{"/b", "/a"}));
  for (const std::string& name : {idA + ".~tmp", std::string("job.queue.~tmp"), std::string("active.job.~tmp")}) {
    EXPECT_FALSE(Exists(name)) << name;
  }
}

TEST_F(JobQueueFiles, JobsCaughtBetweenTwoFilesAreRecoveredOnce) {
  {
    auto q = NewQueue();
    auto preempted = Job("/preempted", 3, "+,+,0");
    (void)q->SetActiveJob(std::move(preempted));
    q->Push(Job("/popped", 3), 3, false, false);
    q->Push(Job("/new", 1), 1, false, false);
    // Popped and not yet active: listed nowhere, only its own file is left.
    auto popped = q->WaitPop(0);
    // Level 1 goes before level 3, so it is "/new" that is popped, not the job named "/popped". It
    // is destroyed at the end of the scope while its file stays on disk.
    ASSERT_EQ(popped->GetPath(), "/new");
    // Pre-empted and listed again before "active.job" names the next job.
    auto old = q->TakeActiveJob();
    // Stopped before it is pushed, so that the file written by Push carries the jrStopped expected
    // after the load.
    old->Stop();
    q->Push(std::move(old), 3, true, false);
  }
  auto q = NewQueue();
  ASSERT_TRUE(q->Load());
  // The pre-empted job was named by both active.job and the list; it must come back once, as a
  // waiting job.
  EXPECT_EQ(q->GetActiveJob(), nullptr);
  EXPECT_EQ(PendingPaths(*q), (std::vector<std::string>{"/new", "/preempted", "/popped"}));
  EXPECT_EQ(q->Find([](CBackupJob* j) { return j->GetPath() == "/preempted"; })->GetResult(), jrStopped);
  EXPECT_FALSE(Exists("active.job"));
}

TEST_F(JobQueueFiles, StrayFilesGoOthersStay) {
  auto q = NewQueue();
  auto a = Job("/a", 3);
  const std::string id = Id(*a);
  q->Push(std::move(a), 3, false, false);
  std::string lower = id;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  // Each name but the first has something that must protect it: another letter case, a leading
  // dot, no write permission, or a job's id in lower case.
  for (const std::string& name : {std::string("stray.txt"), std::string("ACTIVE.JOB"), std::string(".hidden"),
                                  std::string("readonly"), lower}) {
    ASSERT_TRUE(WriteTextFile(File(name), "x"));
  }
  ::chmod(File("readonly").c_str(), 0400);
  ASSERT_TRUE(qb::platform::MakeDirs(File("holdq"), 0700));

  q->DeleteOldJobFiles();
  EXPECT_FALSE(Exists("stray.txt"));
  for (const std::string& name : {std::string("ACTIVE.JOB"), std::string(".hidden"), std::string("readonly"),
                                  lower, id, std::string("job.queue"), std::string("holdq")}) {
    EXPECT_TRUE(Exists(name)) << name;
  }
}

TEST_F(JobQueueFiles, ResetEmptiesTheFolderClearKeepsIt) {
  auto q = NewQueue();
  q->Push(Job("/a", 3), 3, false, false);
  (void)q->SetActiveJob(Job("/act", 3));
  // Empties only what is in memory; the Load below brings both jobs back from the files.
  q->Clear();
  EXPECT_EQ(q->GetCount(), 0);
  EXPECT_EQ(q->GetActiveJob(), nullptr);
  EXPECT_TRUE(Exists("active.job"));
  EXPECT_TRUE(Exists("job.queue"));

  ASSERT_TRUE(q->Load());
  EXPECT_EQ(q->GetCount(), 1);
  ASSERT_TRUE(q->GetActiveJob());
  // Hands the active job to the caller and, unlike Clear, removes both files.
  auto active = q->Reset();
  ASSERT_TRUE(active);
  EXPECT_EQ(active->GetPath(), "/act");
  EXPECT_EQ(q->GetCount(), 0);
  std::vector<std::string> left;
  for (const char* name : {"active.job", "job.queue"}) {
    if (Exists(name)) left.push_back(name);
  }
  EXPECT_TRUE(left.empty());
  EXPECT_TRUE(q->Load());  // reset counts as loaded
  EXPECT_EQ(q->GetCount(), 0);
}

TEST_F(JobQueueFiles, AbortAllSurvivesARestart) {
  {
    auto q = NewQueue();
    q->Push(Job("/a", 3), 3, false, false);
    (void)q->SetActiveJob(Job("/act", 3));
    // Has to save the new results as well as set them, for the waiting and the active job alike,
    // because the second queue knows only the files.
    q->AbortAll();
    EXPECT_EQ(q->Peek()->GetResult(), jrAborted);
  }
  auto q = NewQueue();
  ASSERT_TRUE(q->Load());
  EXPECT_EQ(q->Peek()->GetResult(), jrAborted);
  EXPECT_EQ(q->GetActiveJob()->GetResult(), jrAborted);
}
