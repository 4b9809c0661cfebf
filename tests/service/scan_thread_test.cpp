// The disk scanner's states and its work on real folders under the test's root, driven turn
// by turn on the test thread.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "ServiceComponents.h"
#include "common/CBaseRefCountObj.h"
#include "service/CBkScanThread.h"
#include "support/TraceCapture.h"

using qb::test::ServiceComponents;
using qb::test::TraceCapture;

namespace {

// The scanner with its thread steps reachable from the test thread.
class TestScanThread : public CBkScanThread {
 public:
  using CBkScanThread::CBkScanThread;
  using CBkScanThread::DoWork;
  using CBkScanThread::OnFirstRun;
  using CBkScanThread::OnStop;
  void Deliver(int id, const std::string& text) {
    OnMessage(new CWorkerThreadMessage(id, 0, reinterpret_cast<intptr_t>(new CRefStr(text))));
  }
};

class ScanThread : public ServiceComponents {
 protected:
  void SetUp() override {
    ServiceComponents::SetUp();
    const std::string why = qb::test::WhyRootIsNotOnALocalDisk();
    if (!why.empty()) GTEST_SKIP() << why;
    Settings().m_STWakeupMsFast.SetValue(7);
    Settings().m_STWakeupMsSlow.SetValue(70);
  }
  void TearDown() override {
    if (m_scan) m_scan->OnStop();
    m_scan.reset();
    ServiceComponents::TearDown();
  }

  TestScanThread& Start() {
    m_scan = std::make_unique<TestScanThread>("FileSystemScanThread", 50, [this] { return m_nowMs; });
    m_scan->OnFirstRun();
    return *m_scan;
  }
  // Turns until the scanner reaches state; false when it does not within a bound.
  bool RunUntil(int state) {
    for (int turn = 0; turn < 10000; ++turn) {
      if (m_scan->GetState() == state) return true;
      m_scan->DoWork();
    }
    return m_scan->GetState() == state;
  }
  // Runs one whole walk (in 101 or 102) into the catalogue pass.
  bool Walk() { return RunUntil(CBkScanThread::kStateListScan); }
  bool Eligible(const std::string& path) {
    CRefPtr<CFileItem> item = Catalogue().FindItem(path);
    return item && Catalogue().IsEligibleNow(item.get());
  }
  int32_t DeletedFlags(const std::string& path) {
    CRefPtr<CFileItem> item = Catalogue().FindItem(path);
    return item ? item->GetDeletedFlags() : -1;
  }
  static bool Has(const std::vector<std::string>& list, const std::string& path) {
    return std::find(list.begin(), list.end(), path) != list.end();
  }

  std::unique_ptr<TestScanThread> m_scan;
  uint64_t m_nowMs = 1000000;
};

}  // namespace

TEST_F(ScanThread, AFreshInstallationWaitsPausedThenItsFirstWalkAddsFilesEligibleAtOnce) {
  const std::string a = MakeFile("a.txt");
  const std::string b = MakeFile("sub/deeper/b.txt");
  const std::string empty = MakeFile("empty.txt", "");

  TestScanThread& scan = Start();
  EXPECT_EQ(scan.GetState(), CBkScanThread::kStatePaused);
  EXPECT_EQ(Settings().m_nScanThreadState.GetValue(), CBkScanThread::kStateFirstScan)
      << "a crash before the resume still leaves the first walk to come";
  EXPECT_EQ(scan.GetInterval(), 70);
  for (int turn = 0; turn < 20; ++turn) scan.DoWork();
  EXPECT_FALSE(Catalogued(a)) << "a paused scanner adds nothing";

  scan.SetPaused(0);
  EXPECT_EQ(scan.GetState(), CBkScanThread::kStateFirstScan);
  EXPECT_EQ(scan.GetInterval(), 7) << "a resumed first walk runs at the fast interval";
  ASSERT_TRUE(RunUntil(CBkScanThread::kStateRescan));
  EXPECT_EQ(scan.GetInterval(), 70);
  EXPECT_TRUE(Eligible(a));
  EXPECT_TRUE(Eligible(b));
  EXPECT_FALSE(Catalogued(empty)) << "zero-length files are not added";
  const std::vector<std::string> refreshed = Refreshed();
  EXPECT_TRUE(Has(refreshed, a) && Has(refreshed, b) && Has(refreshed, m_data + "sub/deeper/"));

  // A file found by a later walk waits out the debounce.
  const std::string c = MakeFile("sub/c.txt");
  ASSERT_TRUE(Walk());
  ASSERT_TRUE(Catalogued(c));
  EXPECT_FALSE(Eligible(c));
  m_clock.m_now += 10 * 60 + 1;
  EXPECT_TRUE(Eligible(c));
  EXPECT_EQ(Refreshed().front(), c);

  // Unchanged files cost nothing: the next walk refreshes none.
  ASSERT_TRUE(RunUntil(CBkScanThread::kStateRescan));
  ASSERT_TRUE(Walk());
  EXPECT_TRUE(Refreshed().empty());
}

// A data file whose first bytes are a program's ("MZ", or an ELF head) is left out by the rules:
// the walk names it in the log with why, once a run however many walks pass it.
TEST_F(ScanThread, AFileThatBeginsAsAProgramIsNamedInTheLogOnceARun) {
  const std::string data = MakeFile("data.bin", "plain data\n");
  const std::string mz = MakeFile("mz.bin", "MZ and then data\n");
  const std::string elf = MakeFile("elf.bin", "\x7f" "ELF and then data\n");
  TraceCapture trace;
  TestScanThread& scan = Start();
  scan.SetPaused(0);
  ASSERT_TRUE(RunUntil(CBkScanThread::kStateRescan));
  ASSERT_TRUE(Walk());
  ASSERT_TRUE(RunUntil(CBkScanThread::kStateRescan));
  ASSERT_TRUE(Walk());
  EXPECT_TRUE(Catalogued(data));
  for (const std::string& path : {mz, elf}) {
    EXPECT_FALSE(Catalogued(path)) << path;
    EXPECT_EQ(trace.Count(path + " begins as a program does and is not backed up by the rules"), 1u) << path;
  }
}

TEST_F(ScanThread, AFileWhoseTypeBecomesExcludedIsMarkedDeletedByTheWalkAndByTheCataloguePass) {
  struct Case {
    const char* name;
    int savedState;
    const char* type;
    bool refreshed;  // the catalogue pass refreshes, the walk does not
    const char* trace;
  };
  const Case kCases[] = {
      {"walk", CBkScanThread::kStateRescan, ".mp3", false,
       "CBkScanThread::DoFileSystemScanWork() Removing %s from backup - nolonger passes rules"},
      {"catalogue pass", CBkScanThread::kStateListScan, ".ogg", true,
       "CBkScanThread::DoListScanWork() File no longer passes RuleCheck:%s"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string song = MakeFile(std::string(c.name) + "/song" + c.type);
    const std::string text = MakeFile(std::string(c.name) + "/notes.txt");
    ASSERT_TRUE(Catalogue().AddItem(song, 0));
    ASSERT_TRUE(Catalogue().AddItem(text, 0));
    Refreshed();
    Settings().m_nScanThreadState.SetValue(c.savedState);
    TestScanThread& scan = Start();
    scan.SetPaused(0);
    ASSERT_EQ(scan.GetState(), c.savedState);
    Rules().AddUserExcludeType(c.type);

    TraceCapture trace;
    const int next = c.savedState == CBkScanThread::kStateRescan ? CBkScanThread::kStateListScan
                                                                : CBkScanThread::kStateRescan;
    ASSERT_TRUE(RunUntil(next));
    EXPECT_EQ(DeletedFlags(song), kDeleted | kDeletedByRules);
    EXPECT_EQ(DeletedFlags(text), 0);
    std::string line(c.trace);
    line.replace(line.find("%s"), 2, song);
    EXPECT_TRUE(trace.Contains(line)) << trace.Text();
    EXPECT_EQ(Has(Refreshed(), song), c.refreshed);
    m_scan->OnStop();
    m_scan.reset();
  }
}

TEST_F(ScanThread, AFileDeletedWhileUnwatchedIsNoticedOnceAndTakenBackWhenItReturns) {
  const std::string a = MakeFile("a.txt");
  ASSERT_TRUE(Catalogue().AddItem(a, 0));
  {
    CRefPtr<CFileItem> item = Catalogue().FindItem(a);
    Catalogue().UpdateBackupStatus(item.get(), kFileBackedUp, -1, 0, 0);
  }
  Settings().m_nScanThreadState.SetValue(CBkScanThread::kStateListScan);
  TestScanThread& scan = Start();
  scan.SetPaused(0);
  ASSERT_EQ(::unlink(a.c_str()), 0);
  Refreshed();

  TraceCapture trace;
  ASSERT_TRUE(RunUntil(CBkScanThread::kStateRescan));
  EXPECT_EQ(DeletedFlags(a), kDeleted);
  EXPECT_TRUE(trace.Contains("CBkScanThread::DoListScanWork() Noticed File Deleted:" + a)) << trace.Text();
  EXPECT_TRUE(Has(Refreshed(), a));

  // The next pass does not notice it again.
  ASSERT_TRUE(Walk());
  TraceCapture again;
  ASSERT_TRUE(RunUntil(CBkScanThread::kStateRescan));
  EXPECT_FALSE(again.Contains("Noticed File Deleted")) << again.Text();

  // Back on the disk: the walk takes it into the backup again.
  MakeFile("a.txt", "it is back\n");
  ASSERT_TRUE(Walk());
  CRefPtr<CFileItem> item = Catalogue().FindItem(a);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->GetDeletedFlags(), 0);
  EXPECT_EQ(item->GetStatus(), kFilePending);
  EXPECT_EQ(item->GetSize(), 11);
  EXPECT_TRUE(Has(Refreshed(), a));
}

// While no monitor watches, the scanner walks the folders at its own pace, paused or not: a
// new file is taken, and a catalogued one in a folder moved out is marked deleted. A restore,
// which drops the monitor's changes too, walks nothing.
TEST_F(ScanThread, WhileNoMonitorWatchesThePausedScannerWalksTheFoldersUnlessARestoreRuns) {
  for (const int installMode : {1, 3}) {
    const std::string tag = std::to_string(installMode);
    SCOPED_TRACE("install mode " + tag);
    Settings().m_InstallMode.SetValue(installMode);
    Settings().m_nScanThreadState.SetValue(CBkScanThread::kStateRescan);
    const std::string gone = MakeFile("away" + tag + "/gone.txt");
    ASSERT_TRUE(Catalogue().AddItem(gone, 0));
    TestScanThread& scan = Start();
    ASSERT_EQ(scan.GetState(), CBkScanThread::kStatePaused);
    const std::string outside = qb::platform::UnderRoot("/outside" + tag);
    ASSERT_EQ(std::rename((m_data + "away" + tag).c_str(), outside.c_str()), 0);
    const std::string made = MakeFile("made" + tag + ".txt");
    scan.SetUnwatched(true);
    for (int turn = 0; turn < 100; ++turn) scan.DoWork();
    EXPECT_EQ(Catalogued(made), installMode == 1);
    EXPECT_EQ(DeletedFlags(gone), installMode == 1 ? kDeleted : 0);
    EXPECT_EQ(scan.GetState(), CBkScanThread::kStatePaused);
    m_scan->OnStop();
    m_scan.reset();
  }
}

TEST_F(ScanThread, MessageOneOhOneWalksOneFolderFastThenEveryRootAtTheSlowInterval) {
  const std::string other = qb::platform::UnderRoot("/other/");
  ASSERT_TRUE(qb::platform::MakeDirs(other, 0755));
  ASSERT_EQ(Rules().AddUserIncludePath(other), 0);
  Settings().m_nScanThreadState.SetValue(CBkScanThread::kStateListScan);
  TestScanThread& scan = Start();
  scan.SetPaused(0);
  ASSERT_EQ(scan.GetState(), CBkScanThread::kStateListScan);

  std::vector<std::string> added;
  for (int i = 0; i < 10; ++i) added.push_back(MakeFile("work/report" + std::to_string(i) + ".txt"));
  const std::string second = MakeFile("more/second.txt");
  const std::string elsewhere = MakeFile("old.txt");
  ASSERT_TRUE(qb::test::WriteTextFile(other + "o.txt", "o"));
  scan.Deliver(CBkScanThread::MSG_SCAN_FOLDER, m_data + "work/");
  EXPECT_EQ(scan.GetState(), CBkScanThread::kStateFirstScan);
  EXPECT_EQ(scan.GetInterval(), 7);
  // A second folder added while the first is walked waits for it.
  scan.DoWork();
  scan.Deliver(CBkScanThread::MSG_SCAN_FOLDER, m_data + "more/");

  ASSERT_TRUE(RunUntil(CBkScanThread::kStateRescan));
  EXPECT_EQ(scan.GetInterval(), 70);
  for (const std::string& path : added) EXPECT_TRUE(Eligible(path)) << path << ": found by the first walk, eligible at once";
  EXPECT_TRUE(Eligible(second));
  EXPECT_FALSE(Catalogued(elsewhere));
  EXPECT_FALSE(Catalogued(other + "o.txt"));

  ASSERT_TRUE(Walk());
  EXPECT_TRUE(Catalogued(elsewhere));
  EXPECT_TRUE(Catalogued(other + "o.txt"));
  EXPECT_FALSE(Eligible(elsewhere));
}

// Folders that came into the backup are walked at once, one after the other, each whole,
// while the background walk keeps its state and its place.
TEST_F(ScanThread, AFolderMovedInIsWalkedAtOnceBesideTheBackgroundWalk) {
  for (int i = 0; i < 40; ++i) MakeFile("root/r" + std::to_string(i) + ".txt");
  Settings().m_nScanThreadState.SetValue(CBkScanThread::kStateRescan);
  TestScanThread& scan = Start();
  scan.SetPaused(0);
  scan.DoWork();
  int state = 0;
  int64_t walked = 0;
  std::string folder;
  scan.GetScanProgress(state, walked, folder);
  ASSERT_EQ(state, CBkScanThread::kStateRescan);

  std::vector<std::string> moved;
  for (int i = 0; i < 600; ++i) moved.push_back(MakeFile("moved/sub" + std::to_string(i % 3) + "/m" + std::to_string(i) + ".txt"));
  const std::string renamed = MakeFile("renamed/n.txt");
  TraceCapture trace;
  scan.RequestFolderWalk(m_data + "moved/");
  scan.RequestFolderWalk(m_data + "renamed/");
  scan.RequestFolderWalk(m_data + "moved/sub1/");  // walked with the folder that holds it
  EXPECT_TRUE(scan.IsFolderWalkPending());
  for (int turn = 0; turn < 4 && scan.IsFolderWalkPending(); ++turn) scan.DoWork();
  EXPECT_FALSE(scan.IsFolderWalkPending());
  for (const std::string& path : moved) EXPECT_TRUE(Catalogued(path)) << path;
  EXPECT_TRUE(Catalogued(renamed));
  EXPECT_FALSE(Eligible(renamed)) << "a file that came in waits out the debounce, as a new one does";
  EXPECT_TRUE(trace.Contains("CBkScanThread: walked " + m_data + "moved/, 600 files examined")) << trace.Text();
  EXPECT_TRUE(trace.Contains("CBkScanThread: walked " + m_data + "renamed/, 1 files examined")) << trace.Text();

  int stateAfter = 0;
  int64_t walkedAfter = 0;
  scan.GetScanProgress(stateAfter, walkedAfter, folder);
  EXPECT_EQ(stateAfter, CBkScanThread::kStateRescan);
  EXPECT_EQ(walkedAfter, walked) << "the background walk neither moved on nor began again";
}

TEST_F(ScanThread, TheStateSurvivesARestart) {
  struct Case {
    int savedBefore;
    bool resume;
    int afterRestart;  // once resumed
  };
  const Case kCases[] = {
      {CBkScanThread::kStateListScan, true, CBkScanThread::kStateListScan},
      {CBkScanThread::kStatePaused, false, CBkScanThread::kStateRescan},
      {CBkScanThread::kStateFirstScan, true, CBkScanThread::kStateFirstScan},
      // A fresh installation stopped before it was set up: its first walk is still to come.
      {0, false, CBkScanThread::kStateFirstScan},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.savedBefore);
    Settings().m_nScanThreadState.SetValue(c.savedBefore);
    Start();
    if (c.resume) m_scan->SetPaused(0);
    m_scan->OnStop();
    m_scan.reset();
    Start().SetPaused(0);
    EXPECT_EQ(m_scan->GetState(), c.afterRestart);
    m_scan->OnStop();
    m_scan.reset();
  }
}

// After a restart in the middle of the first walk of a set-up installation, the walk goes on
// at once instead of waiting for the job source's start delay; anything else waits.
TEST_F(ScanThread, AFirstWalkARestartInterruptedGoesOnAtOnce) {
  const std::string a = MakeFile("a.txt");
  struct Case {
    int saved;
    int provisioned;
    int installMode;
    int state;  // at the start
  };
  const Case kCases[] = {
      {CBkScanThread::kStateFirstScan, 1, 1, CBkScanThread::kStateFirstScan},
      {CBkScanThread::kStateFirstScan, 0, 0, CBkScanThread::kStatePaused},
      {CBkScanThread::kStateFirstScan, 1, 3, CBkScanThread::kStatePaused},
      {CBkScanThread::kStateRescan, 1, 1, CBkScanThread::kStatePaused},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.saved) + " provisioned " + std::to_string(c.provisioned) + " mode " +
                 std::to_string(c.installMode));
    Settings().m_nScanThreadState.SetValue(c.saved);
    Settings().m_AccountProvisioned.SetValue(c.provisioned);
    Settings().m_InstallMode.SetValue(c.installMode);
    TestScanThread& scan = Start();
    EXPECT_EQ(scan.GetState(), c.state);
    if (c.state == CBkScanThread::kStateFirstScan) {
      EXPECT_EQ(scan.GetInterval(), 7) << "at the fast interval";
      ASSERT_TRUE(RunUntil(CBkScanThread::kStateRescan));
      EXPECT_TRUE(Eligible(a));
    }
    m_scan->OnStop();
    m_scan.reset();
  }
}

TEST_F(ScanThread, TheCatalogueIsSavedEveryIntervalWhenChangedAndNeverWhileSuspended) {
  Settings().m_STListFlushMS.SetValue(20000);
  Settings().m_nScanThreadState.SetValue(CBkScanThread::kStateRescan);
  const std::string saved = Settings().m_FileListSavePath.GetValue();
  TestScanThread& scan = Start();
  scan.SetPaused(0);
  MakeFile("a.txt");

  Settings().m_bSuspended.SetValue(1);
  for (int turn = 0; turn < 10; ++turn, m_nowMs += 30000) scan.DoWork();
  EXPECT_FALSE(Catalogued(m_data + "a.txt"));
  EXPECT_FALSE(std::filesystem::exists(saved));

  // Resumed: the interval has long passed, so the first change is saved at once.
  Settings().m_bSuspended.SetValue(0);
  scan.DoWork();
  EXPECT_TRUE(Catalogued(m_data + "a.txt"));
  EXPECT_NE(qb::test::ReadTextFile(saved).find("a.txt"), std::string::npos);

  ASSERT_TRUE(RunUntil(CBkScanThread::kStateRescan));
  const std::string b = MakeFile("b.txt");
  ASSERT_TRUE(Walk());
  ASSERT_TRUE(Catalogued(b));
  EXPECT_EQ(qb::test::ReadTextFile(saved).find("b.txt"), std::string::npos)
      << "saved again only once the interval has passed";
  m_nowMs += 20001;
  scan.DoWork();
  EXPECT_NE(qb::test::ReadTextFile(saved).find("b.txt"), std::string::npos);
}

TEST_F(ScanThread, TwoStateChangesWithinTwoMinutesWriteOneLine) {
  TestScanThread& scan = Start();
  TraceCapture trace;
  scan.SetPaused(0);  // 101, by a resume: no trace
  ASSERT_TRUE(RunUntil(CBkScanThread::kStateRescan));  // stamps the time, not written
  m_nowMs += 1000;
  ASSERT_TRUE(RunUntil(CBkScanThread::kStateListScan));  // within two minutes
  EXPECT_FALSE(trace.Contains("State Change")) << trace.Text();
  m_nowMs += CBkScanThread::kStateTraceIntervalMs;
  ASSERT_TRUE(RunUntil(CBkScanThread::kStateRescan));
  EXPECT_TRUE(trace.Contains("CBkScanThread:: State Change to state 102")) << trace.Text();
  EXPECT_FALSE(trace.Contains("State Change to state 103"));
}

TEST_F(ScanThread, ARootInATempFolderIsWalkedWholeAndASmallTreeIsNotWalkedOverAndOver) {
  const std::string root = qb::platform::UnderRoot("/tmp/drop/");
  ASSERT_TRUE(qb::platform::MakeDirs(root + "sub", 0755));
  ASSERT_TRUE(qb::test::WriteTextFile(root + "a.txt", "a\n"));
  ASSERT_TRUE(qb::test::WriteTextFile(root + "sub/b.txt", "b\n"));
  Settings().m_BackupRoot.SetValue(root);
  Rules().SetBackupRoot(root);

  TraceCapture trace;
  TestScanThread& scan = Start();
  scan.SetPaused(0);
  // Each walk that ends goes on to the catalogue pass: the walks go on, one a round, never in
  // a loop.
  constexpr int kRounds = 10;
  int walks = 0;
  for (int turn = 0; turn < kRounds * CBkScanThread::kMinTurnsPerRound; ++turn) {
    const int before = scan.GetState();
    scan.DoWork();
    if (before != CBkScanThread::kStateListScan && scan.GetState() == CBkScanThread::kStateListScan) ++walks;
  }
  EXPECT_TRUE(Catalogued(root + "a.txt"));
  EXPECT_TRUE(Catalogued(root + "sub/b.txt"));
  EXPECT_TRUE(trace.Contains("CSystemScanner::Init() ScanRoot=" + root)) << trace.Text();
  EXPECT_EQ(trace.Count("excluded as TEMP"), 0u) << trace.Text();
  EXPECT_LE(walks, kRounds);
  EXPECT_GE(walks, kRounds - 1);
}

// Every disk is covered: the backup root and the include folders first, then the users' home
// folders, where the common files lie, and the disks last; a folder walked already in the round
// is not entered again. The progress tells how far the walk is.
TEST_F(ScanThread, TheHomeFoldersAreWalkedBeforeTheDisksAndTheProgressShowsTheWalk) {
  const std::string home = qb::platform::UnderRoot("/home/alice/");
  ASSERT_TRUE(qb::test::WriteTextFile(qb::platform::UnderRoot("/etc/passwd"),
                                      "root:x:0:0::" + qb::platform::UnderRoot("/root") + ":/bin/sh\n" +
                                          "alice:x:1000:1000::" + home + ":/bin/sh\n"));
  ASSERT_TRUE(qb::platform::MakeDirs(home + "Documents", 0755));
  ASSERT_TRUE(qb::platform::MakeDirs(home + "Projects", 0755));
  ASSERT_TRUE(qb::test::WriteTextFile(home + "Documents/report.doc", "report\n"));
  ASSERT_TRUE(qb::test::WriteTextFile(home + "Projects/plan.txt", "plan\n"));
  const std::string inRoot = MakeFile("a.txt");
  Rules().Init();
  ASSERT_EQ(Rules().AddUserIncludePath(home + "Projects/"), 0);
  Settings().m_ScanEverything.SetValue(1);
  Rules().SetScanEverything(1);

  TraceCapture trace;
  TestScanThread& scan = Start();
  scan.SetPaused(0);
  const std::string disks = "CSystemScanner::Init() ScanRoot=root";
  int state = 0;
  int64_t examined = 0;
  std::string folder;
  for (int turn = 0; turn < 1000 && !trace.Contains(disks); ++turn) {
    scan.DoWork();
    scan.GetScanProgress(state, examined, folder);
    ASSERT_EQ(state, CBkScanThread::kStateFirstScan);
    if (folder == home + "Projects/") {
      EXPECT_EQ(examined, 2) << "the backup root's file, then this one";
    }
  }
  ASSERT_TRUE(trace.Contains(disks)) << trace.Text();
  EXPECT_TRUE(Catalogued(home + "Documents/report.doc")) << "the home folder comes before the disks";
  EXPECT_TRUE(Catalogued(home + "Projects/plan.txt"));
  EXPECT_TRUE(Catalogued(inRoot));
  EXPECT_GE(examined, 3);

  std::vector<std::string> walks = trace.Matching("CSystemScanner::Init() ScanRoot=");
  for (std::string& line : walks) {
    line = line.substr(line.find("ScanRoot=") + 9);
    line.erase(line.find_first_of("\r\n"));
  }
  const std::vector<std::string> expected = {m_data, home + "Projects/", home, "root"};
  ASSERT_GE(walks.size(), expected.size()) << trace.Text();
  walks.erase(walks.begin(), walks.end() - expected.size());
  EXPECT_EQ(walks, expected);
  EXPECT_TRUE(trace.Contains(home + "Projects/ was walked already")) << trace.Text();
}
