// The job source's backup queue, the user's immediate requests and the deletion notices, on
// a real catalogue and real rules under the test's root, with a fake backup client.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "JobSourceFixture.h"
#include "client/protocol/ResultCodes.h"
#include "platform/File.h"
#include "support/TraceCapture.h"

using qb::test::FakeJob;
using qb::test::FakeJobClient;
using qb::test::JobSourceFixture;
using qb::test::TraceCapture;
using namespace QuilletBackup_Client;

namespace {

class BackupQueue : public JobSourceFixture {
 protected:
  // A catalogued file of size bytes (sparse), due now.
  std::string DueFileOfSize(const std::string& relative, int64_t size) {
    const std::string path = MakeFile(relative, "");
    EXPECT_EQ(::truncate(path.c_str(), size), 0);
    EXPECT_TRUE(Catalogue().AddItem(path, 0));
    return path;
  }
  bool InProgress(const std::string& path) {
    CRefPtr<CFileItem> item = Item(path);
    return item && item->IsInProgress();
  }
  // More than ShadowCopyLaunchDelayMins (30) whole minutes after the job source's start.
  void AllowSnapshots() { m_clock.m_now += 31 * 60; }
  int32_t DeletedFlags(const std::string& path) {
    CRefPtr<CFileItem> item = Item(path);
    return item ? item->GetDeletedFlags() : -1;
  }
};

}  // namespace

TEST_F(BackupQueue, TheQueueIsToppedUpToMaxJobsQueuedAndAFileTheClientHoldsIsNotAddedAgain) {
  RunningJobSource();
  std::vector<std::string> due;
  for (int i = 0; i < 8; ++i) due.push_back(DueFile("f" + std::to_string(i) + ".txt"));
  m_client->SetQueued(due[0], true);

  TraceCapture trace;
  m_jobSource->DoWork();
  const std::vector<std::string> handed = BackedUpPaths();
  ASSERT_EQ(handed.size(), 5u);
  EXPECT_FALSE(Has(handed, due[0]));
  EXPECT_TRUE(trace.Contains("CJobSourceThread::DoBackupQueueWork(): NOT RE-ADDING " + due[0])) << trace.Text();
  EXPECT_TRUE(InProgress(due[0])) << "the job the client holds will end it";
  for (const std::string& path : handed) {
    EXPECT_TRUE(InProgress(path)) << path;
    EXPECT_NE(Item(path)->GetJobId(), qb::platform::GuidBytes{}) << path;
    EXPECT_EQ(m_client->Backups().front().immediate, 0);
  }
  EXPECT_TRUE(m_keepAwake.IsHeld());

  // A full client gets nothing more; one with room the rest.
  m_jobSource->DoWork();
  EXPECT_EQ(m_client->Backups().size(), 5u);
  m_client->SetJobCount(3);
  m_jobSource->DoWork();
  EXPECT_EQ(m_client->Backups().size(), 7u);
  EXPECT_TRUE(m_keepAwake.IsHeld());
  // The system may sleep again at the first turn the client holds no job.
  m_client->SetJobCount(0);
  m_jobSource->DoWork();
  EXPECT_FALSE(m_keepAwake.IsHeld());
}

// A backup job that completed fills the slot it left on the thread its end is told on, with no
// turn; a failure, a cancel, and whatever the turn would do first or not at all leave the slot
// to the turn.
TEST_F(BackupQueue, AJobsEndRefillsTheQueueOnItsOwnThreadUnlessTheTurnMustDecide) {
  enum class Hold { kNone, kCancelled, kFailedBackup, kSuspended, kOutsideWindow, kRestoreInstall };
  const struct {
    const char* name;
    Hold hold;
    bool refilledAtOnce;
  } cases[] = {
      {"a backup that completed", Hold::kNone, true},
      {"a backup that failed", Hold::kFailedBackup, false},
      {"a cancelled backup", Hold::kCancelled, false},
      {"while suspended", Hold::kSuspended, false},
      {"outside the schedule window", Hold::kOutsideWindow, false},
      {"an installation that only restores", Hold::kRestoreInstall, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings().m_bSuspended.SetValue(0);
    Settings().m_BackupType.SetValue(0);
    Settings().m_InstallMode.SetValue(1);
    RunningJobSource();
    std::vector<std::string> due;
    for (int i = 0; i < 7; ++i) due.push_back(DueFile(std::string("refill/") + c.name + std::to_string(i) + ".txt"));
    m_jobSource->DoWork();
    const std::vector<std::string> handed = BackedUpPaths();
    ASSERT_EQ(handed.size(), 5u);

    FakeJob ended{handed[0]};
    ended.result = jrCompletedOk;
    switch (c.hold) {
      case Hold::kNone: break;
      case Hold::kCancelled: ended.result = jrCancelled; break;
      case Hold::kFailedBackup:
        ended.result = jrFailed;
        ended.code = rcBackupPipelineFailed;
        break;
      case Hold::kSuspended:
        Settings().m_bSuspended.SetValue(1);
        Settings().m_ResumeTime.SetValue(m_clock.m_now + 3600);
        m_jobSource->Deliver(CJobSourceThread::JSM_SUSPEND_CHANGED);
        break;
      case Hold::kOutsideWindow: {
        // A window that opens an hour from now and closes an hour after that.
        const time_t now = static_cast<time_t>(m_clock.NowSeconds());
        tm local{};
        ASSERT_TRUE(localtime_r(&now, &local));
        const int minute = local.tm_hour * 60 + local.tm_min;
        Settings().m_BackupType.SetValue(4);
        Settings().m_ScheduledTime.SetValue((minute + 60) % 1440);
        Settings().m_ScheduledTimeStop.SetValue((minute + 120) % 1440);
        break;
      }
      case Hold::kRestoreInstall: Settings().m_InstallMode.SetValue(3); break;
    }
    m_client->SetJobCount(4);
    // Told on a thread of the client's, as the real client tells it.
    std::thread teller([&] { m_client->FireComplete(ended); });
    teller.join();

    EXPECT_FALSE(InProgress(handed[0]));
    const std::vector<std::string> now = BackedUpPaths();
    if (c.refilledAtOnce) {
      ASSERT_EQ(now.size(), 6u) << "the next due file is handed over at the job's end";
      EXPECT_FALSE(Has(handed, now[5]));
      EXPECT_TRUE(InProgress(now[5]));
      EXPECT_NE(Item(now[5])->GetJobId(), qb::platform::GuidBytes{});
      // The turn finds the client full again.
      m_jobSource->DoWork();
      EXPECT_EQ(BackedUpPaths().size(), 6u);
    } else {
      EXPECT_EQ(now.size(), 5u) << "left to the turn";
      if (c.hold == Hold::kCancelled || c.hold == Hold::kFailedBackup) {
        m_jobSource->DoWork();
        EXPECT_EQ(BackedUpPaths().size(), 6u) << "the turn fills it";
      }
    }
    for (const std::string& path : due) Catalogue().RemoveItem(path);
  }
}

TEST_F(BackupQueue, FilesLargerThanTheForcedSizeAreReadFromASnapshot) {
  RunningJobSource();
  AllowSnapshots();
  const int64_t limit = 150LL * 1048576;
  struct Case {
    const char* name;
    int64_t size;
    int shadow;
  };
  const Case kCases[] = {{"exactly.bin", limit, 0}, {"above.bin", limit + 1, 1}, {"small.bin", 10, 0}};
  for (const Case& c : kCases) DueFileOfSize(c.name, c.size);
  m_jobSource->DoWork();
  const std::vector<FakeJobClient::Backup> backups = m_client->Backups();
  ASSERT_EQ(backups.size(), 3u);
  for (const Case& c : kCases) {
    for (const FakeJobClient::Backup& backup : backups) {
      if (backup.path == m_data + c.name) {
        EXPECT_EQ(backup.shadow, c.shadow) << c.name;
      }
    }
  }
}

TEST_F(BackupQueue, AFileNeedingASnapshotWaitsAsDueUntilSnapshotsAreAllowedAndHoldsUpNoOther) {
  RunningJobSource();
  const std::string big = DueFileOfSize("big.bin", 200LL * 1048576);
  const std::string small = DueFile("small.txt");
  m_jobSource->DeliverText(CJobSourceThread::JSM_BACKUP_ASAP, big);
  for (int turn = 0; turn < 2; ++turn) {
    m_jobSource->DoWork();
    EXPECT_EQ(BackedUpPaths(), std::vector<std::string>{small}) << turn;
    EXPECT_EQ(Catalogue().GetItemStatus(big), kFilePending) << turn;
    EXPECT_FALSE(InProgress(big)) << turn;
    EXPECT_TRUE(Item(big)->IsForceBackup()) << turn;
    // The tray is told which file waits and for how long.
    std::string waiting;
    const int64_t seconds = m_jobSource->GetSnapshotWait(waiting);
    EXPECT_GT(seconds, 30 * 60) << turn;
    EXPECT_LE(seconds, 31 * 60) << turn;
    EXPECT_EQ(waiting, big) << turn;
  }
  AllowSnapshots();
  m_jobSource->DoWork();
  std::string waiting;
  EXPECT_EQ(m_jobSource->GetSnapshotWait(waiting), 0) << "nothing waits once snapshots are allowed";
  const std::vector<FakeJobClient::Backup> backups = m_client->Backups();
  ASSERT_EQ(backups.size(), 2u);
  EXPECT_EQ(backups[1].path, big);
  EXPECT_EQ(backups[1].shadow, 1);
}

TEST_F(BackupQueue, AnImmediateRequestReplacesAQueuedJobAlsoWhileSuspended) {
  RunningJobSource();
  AllowSnapshots();
  const std::string path = DueFileOfSize("urgent.bin", 200LL * 1048576);
  Settings().m_bSuspended.SetValue(1);
  Settings().m_ResumeTime.SetValue(m_clock.m_now + 3600);
  m_jobSource->Deliver(CJobSourceThread::JSM_SUSPEND_CHANGED);
  m_client->SetQueued(path, true);
  const std::string waiting = DueFile("other.txt");

  m_jobSource->DeliverText(CJobSourceThread::JSM_BACKUP_ASAP, path);
  m_jobSource->DeliverText(CJobSourceThread::JSM_BACKUP_ASAP, path);
  m_jobSource->DeliverText(CJobSourceThread::JSM_BACKUP_ASAP, m_data + "not-catalogued.txt");
  EXPECT_TRUE(Item(path)->IsForceBackup());
  m_jobSource->DoWork();

  EXPECT_EQ(m_client->CancelledPaths(), std::vector<std::string>{path});
  const std::vector<FakeJobClient::Backup> backups = m_client->Backups();
  ASSERT_EQ(backups.size(), 1u) << "once, and nothing else while suspended";
  EXPECT_EQ(backups[0].path, path);
  EXPECT_EQ(backups[0].immediate, 1);
  EXPECT_EQ(backups[0].shadow, 1);
  EXPECT_TRUE(InProgress(path));
  EXPECT_FALSE(InProgress(waiting));
  m_jobSource->DoWork();
  EXPECT_EQ(m_client->Backups().size(), 1u) << "the list is emptied by the turn";
}

TEST_F(BackupQueue, OneTurnSendsSevenDeletionNoticesFromTheFirstListAndOneFromTheSecond) {
  RunningJobSource();
  std::vector<std::string> onDisk, byRules;
  for (int i = 0; i < 10; ++i) onDisk.push_back(DueFile("gone/" + std::to_string(i) + ".txt"));
  for (int i = 0; i < 3; ++i) byRules.push_back(DueFile("ruled/" + std::to_string(i) + ".txt"));
  for (const std::string& path : onDisk) Catalogue().SetItemDeleted(Item(path).get(), false);
  for (const std::string& path : byRules) Catalogue().SetItemDeleted(Item(path).get(), true);
  m_client->SetDeleteResult(onDisk[1], rcNetworkError);

  m_jobSource->DoWork();
  std::vector<std::string> notices = m_client->Notices();
  ASSERT_EQ(notices.size(), 8u);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(notices[static_cast<size_t>(i)], "disk:" + onDisk[static_cast<size_t>(i)]);
  EXPECT_EQ(notices[7], "rules:" + byRules[0]);
  EXPECT_FALSE(Item(onDisk[0])) << "acknowledged: out of the catalogue";
  EXPECT_EQ(DeletedFlags(onDisk[1]), kDeleted) << "not acknowledged: still marked";

  // Later turns send the rest, and again, a wake interval later, what the server did not
  // acknowledge.
  m_client->SetDeleteResult(onDisk[1], 0);
  m_clock.m_now += 10;
  for (int turn = 0; turn < 3; ++turn) m_jobSource->DoWork();
  for (const std::string& path : onDisk) EXPECT_FALSE(Item(path)) << path;
  for (const std::string& path : byRules) EXPECT_FALSE(Item(path)) << path;
  notices = m_client->Notices();
  EXPECT_EQ(notices.size(), 14u);

  // Only while the client is BackingUp.
  const std::string late = DueFile("late.txt");
  Catalogue().SetItemDeleted(Item(late).get(), false);
  m_client->SetState(csGettingTicket);
  m_jobSource->DoWork();
  EXPECT_EQ(m_client->Notices().size(), 14u);
}

TEST_F(BackupQueue, ANoticeOfAPathTheServerDoesNotKnowEndsAndRefusedNoticesWaitBehindTheRest) {
  RunningJobSource();
  // In the catalogue's order: seven the server refuses, seven it never held, five it holds.
  std::vector<std::string> refused, unknown, held;
  for (int i = 0; i < 7; ++i) refused.push_back(DueFile("a-refused/" + std::to_string(i) + ".txt"));
  for (int i = 0; i < 7; ++i) unknown.push_back(DueFile("b-unknown/" + std::to_string(i) + ".txt"));
  for (int i = 0; i < 5; ++i) held.push_back(DueFile("c-held/" + std::to_string(i) + ".txt"));
  for (const auto* list : {&refused, &unknown, &held}) {
    for (const std::string& path : *list) Catalogue().SetItemDeleted(Item(path).get(), false);
  }
  for (const std::string& path : refused) m_client->SetDeleteResult(path, rcInternal);
  for (const std::string& path : unknown) m_client->SetDeleteResult(path, rcFileNotFound);
  auto sent = [&](const std::string& path) {
    const std::vector<std::string> notices = m_client->Notices();
    return std::count(notices.begin(), notices.end(), "disk:" + path);
  };

  for (int turn = 0; turn < 5; ++turn) m_jobSource->DoWork();
  for (const std::string& path : refused) {
    EXPECT_EQ(sent(path), 1) << path;
    EXPECT_EQ(DeletedFlags(path), kDeleted) << "refused: still marked " << path;
  }
  for (const std::string& path : unknown) {
    EXPECT_EQ(sent(path), 1) << path;
    EXPECT_FALSE(Item(path)) << "the server holds nothing of it: done " << path;
  }
  for (const std::string& path : held) EXPECT_FALSE(Item(path)) << path;

  // A new deletion goes before the refused ones, which wait a wake interval.
  const std::string late = DueFile("d-late.txt");
  Catalogue().SetItemDeleted(Item(late).get(), false);
  m_jobSource->DoWork();
  EXPECT_EQ(sent(late), 1);
  EXPECT_EQ(m_client->Notices().size(), 20u);

  for (const std::string& path : refused) m_client->SetDeleteResult(path, 0);
  m_clock.m_now += 10;
  m_jobSource->DoWork();
  for (const std::string& path : refused) {
    EXPECT_EQ(sent(path), 2) << path;
    EXPECT_FALSE(Item(path)) << path;
  }
}

TEST_F(BackupQueue, MessageThreeFortyNineEmptiesTheCatalogueAndWritesIt) {
  RunningJobSource();
  const std::string path = DueFile("a.txt");
  ASSERT_EQ(Catalogue().Flush(nullptr, false, false), 0);
  m_jobSource->Deliver(CJobSourceThread::JSM_RESET_BACKUP_STATE);
  EXPECT_FALSE(Item(path));
  EXPECT_FALSE(Catalogue().IsDirty());
  CFileList reloaded(&m_clock);
  ASSERT_EQ(reloaded.LoadFromFile(Settings().m_FileListSavePath.GetValue(), true), 0);
  EXPECT_FALSE(reloaded.FindItem(path));
}

TEST_F(BackupQueue, RequestsToBackUpOrNotChangeTheRulesTheCatalogueAndTheClient) {
  RunningJobSource();
  const std::string folder = qb::platform::UnderRoot("/other/");
  ASSERT_TRUE(qb::platform::MakeDirs(folder, 0755));
  const std::string file = folder + "report.odt";
  ASSERT_TRUE(qb::test::WriteTextFile(file, "text\n"));
  Refreshed();

  // Back up a folder: included, and the scanner walks it now.
  m_jobSource->DeliverText(CJobSourceThread::JSM_BACK_THIS_UP, folder);
  EXPECT_TRUE(Rules().IsUnderIncludePath(file));
  EXPECT_EQ(m_scanner->Posts(), (std::vector<std::pair<int, std::string>>{{CBkScanThread::MSG_SCAN_FOLDER, folder}}));

  // Back up a file: included and catalogued at once.
  const std::string single = qb::platform::UnderRoot("/single.txt");
  ASSERT_TRUE(qb::test::WriteTextFile(single, "one\n"));
  m_jobSource->DeliverText(CJobSourceThread::JSM_BACK_THIS_UP, single);
  EXPECT_TRUE(Item(single));
  EXPECT_EQ(Rules().PassesRules(single), 1);
  EXPECT_TRUE(Has(Refreshed(), single));

  // Do not back up a file in progress: its job is cancelled by id, the server told, the
  // item removed and the exclusion kept.
  const std::string due = DueFile("keep-out.txt");
  m_jobSource->DoWork();
  ASSERT_TRUE(InProgress(due));
  const qb::platform::GuidBytes jobId = Item(due)->GetJobId();
  m_jobSource->DeliverText(CJobSourceThread::JSM_DONT_BACK_THIS_UP, due);
  EXPECT_EQ(m_client->CancelledIds(), std::vector<qb::platform::GuidBytes>{jobId});
  EXPECT_TRUE(Has(m_client->Notices(), "rules:" + due));
  EXPECT_FALSE(Item(due));
  EXPECT_EQ(Rules().PassesRules(due), 0);
  EXPECT_TRUE(Has(Refreshed(), due));
  // ... and one that is not catalogued is still excluded.
  const std::string never = MakeFile("never.txt");
  m_jobSource->DeliverText(CJobSourceThread::JSM_DONT_BACK_THIS_UP, never);
  EXPECT_EQ(Rules().PassesRules(never), 0);

  // Do not back up a folder or a type: excluded, and the do-it-now thread clears the catalogue.
  m_jobSource->DeliverText(CJobSourceThread::JSM_DONT_BACK_THIS_UP, folder);
  m_jobSource->DeliverText(CJobSourceThread::JSM_DONT_BACKUP_ALL_OF_TYPE, ".odt");
  EXPECT_EQ(m_doItNow->Posts(), (std::vector<std::pair<int, std::string>>{
                                    {CDoItNowThread::MSG_REMOVE_PATH, folder}, {CDoItNowThread::MSG_REMOVE_TYPE, ".odt"}}));
  EXPECT_EQ(Rules().PassesRules(file), 0);

  // Back up a type: the file asked about is catalogued at once.
  const std::string sheet = MakeFile("table.ods");
  m_jobSource->DeliverText(CJobSourceThread::JSM_BACKUP_ALL_OF_TYPE, sheet);
  EXPECT_TRUE(Item(sheet));

  // Paths the do-it-now thread took out, in one report: the jobs are cancelled, the server
  // told, and an acknowledged item leaves the catalogue; one back in the backup is not told.
  const std::string back = DueFile("back-in.txt");
  m_client->ClearRecords();
  m_client->SetQueued(file, true);
  {
    CRefPtr<CFileItem> item = Catalogue().AddItem(file, 0);
    ASSERT_TRUE(item);
    Catalogue().SetItemDeleted(item.get(), true);
  }
  m_jobSource->Deliver(JSM_ITEM_REMOVED, 0, reinterpret_cast<intptr_t>(new CRefStrList({file, back})));
  EXPECT_EQ(m_client->CancelledPaths(), std::vector<std::string>{file});
  EXPECT_EQ(m_client->Notices(), std::vector<std::string>{"rules:" + file});
  EXPECT_FALSE(Item(file));
  EXPECT_TRUE(Item(back));
}

// An exclusion the rules refuse (too short, or a type without one) takes nothing out of the
// catalogue and tells the server nothing, whether a user or the server asked for it; a name
// holding a line break is no reason to refuse: the rules file keeps it in its one line form.
TEST_F(BackupQueue, AnExclusionTheRulesRefuseRemovesAndReportsNothing) {
  RunningJobSource();
  const std::string kept = DueFile("kept.txt");
  const std::string odd = DueFile("odd\nname.txt");
  const std::string plain = DueFile("README");
  m_client->ClearRecords();
  struct Case {
    bool fromServer;
    int message;  // the job source's message, when not from the server
    std::string path;
  };
  const int kDont = CJobSourceThread::JSM_DONT_BACK_THIS_UP;
  const std::vector<Case> cases = {{false, kDont, "/"},
                                   {true, 0, "/"},
                                   {false, CJobSourceThread::JSM_DONT_BACKUP_ALL_OF_TYPE, plain}};  // no type
  for (const Case& c : cases) {
    if (c.fromServer) {
      CServerMessage message(1, (c.path == "/" ? "ADD_USER_EXCLUDE_PATH " : "ADD_USER_EXCLUDE_FILE ") + c.path);
      m_jobSource->DoServerMessage(&message);
    } else {
      m_jobSource->DeliverText(c.message, c.path);
    }
    EXPECT_TRUE(m_doItNow->Posts().empty()) << c.path;
    for (const std::string& path : {kept, odd, plain}) EXPECT_TRUE(Item(path)) << c.path << " " << path;
    EXPECT_TRUE(m_client->Notices().empty()) << c.path;
    EXPECT_EQ(Rules().PassesRules(kept), 1) << c.path;
  }

  m_jobSource->DeliverText(kDont, odd);
  EXPECT_FALSE(Item(odd));
  EXPECT_EQ(Rules().PassesRules(odd), 0);
  EXPECT_EQ(Rules().PassesRules(kept), 1);
  EXPECT_EQ(m_client->Notices(), std::vector<std::string>{"rules:" + odd});
}

TEST_F(BackupQueue, EnteringBackingUpFreesItemsTheClientNoLongerHolds) {
  RunningJobSource();
  const std::string held = DueFile("held.txt");
  const std::string lost = DueFile("lost.txt");
  m_jobSource->DoWork();
  ASSERT_TRUE(InProgress(held) && InProgress(lost));
  m_client->SetQueued(held, true);
  m_client->FireState();
  m_jobSource->DropPosts();
  m_client->SetJobCount(5);
  m_jobSource->DoWork();
  EXPECT_TRUE(InProgress(held));
  EXPECT_FALSE(InProgress(lost)) << "the client lost its job: the item may be offered again";
}
