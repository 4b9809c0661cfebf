#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "catalog/CFileList.h"
#include "common/FileHelpers.h"
#include "support/TempDir.h"
#include "tests/catalog/FakeCatalogClock.h"

namespace {

constexpr int64_t kT0 = 1700000000;
constexpr int64_t kDay = 86400;

std::string Next(CFileList& list) {
  CRefPtr<CFileItem> item = list.GetNextBackupJob();
  return item ? item->GetFullPath() : std::string("none");
}

TEST(CatalogBackup, NextBackupJobRotatesNeverCompletedFirst) {
  FakeCatalogClock clock(kT0 - 2 * kDay);
  CFileList list(&clock);
  CRefPtr<CFileItem> a = list.AddItem("/r/a", 0);   // new, due
  CRefPtr<CFileItem> b = list.AddItem("/r/b", 0);   // backed up
  CRefPtr<CFileItem> c = list.AddItem("/r/c", 0);   // backed up before, changed, due
  CRefPtr<CFileItem> f = list.AddItem("/r/f", 0);   // backed up before, changed, not yet due but forced
  CRefPtr<CFileItem> g = list.AddItem("/r/g", 0);   // new, failed too often
  CRefPtr<CFileItem> d = list.AddItem("/r/s/d", 10);  // new, debounced
  CRefPtr<CFileItem> e = list.AddItem("/r/s/e", 0);   // new, due
  list.UpdateBackupStatus(c.get(), kFileBackedUp, -1, 0, 0);
  list.UpdateBackupStatus(f.get(), kFileBackedUp, -1, 0, 0);
  clock.m_now = kT0;
  d = list.AddItem("/r/s/d", 10);
  list.UpdateBackupStatus(b.get(), kFileBackedUp, -1, 0, 0);
  list.UpdateBackupStatus(c.get(), kFilePending, 10, 0, 0);
  list.UpdateBackupStatus(f.get(), kFilePending, 10, 0, 60);
  f->SetForceBackup(true);
  for (int i = 0; i < 4; ++i) list.SetBackupFailure(g.get(), 5, 2);

  // The first passes offer only files never backed up; the others come after the wrap.
  EXPECT_EQ(Next(list), "/r/a");
  EXPECT_EQ(Next(list), "/r/s/e");
  EXPECT_EQ(Next(list), "/r/c");
  EXPECT_EQ(Next(list), "/r/f");
  EXPECT_EQ(Next(list), "none");
  EXPECT_EQ(Next(list), "none");
  EXPECT_TRUE(a->IsInProgress());
  EXPECT_TRUE(list.IsDirty());

  clock.m_now += 600;
  EXPECT_EQ(Next(list), "/r/s/d");
  EXPECT_EQ(list.GetInProgressItems().size(), 5u);

  // A job that ends without a result hands its file back; it comes again in the next pass.
  {
    CTBCritSec hold(list.GetLock());
    a->SetInProgress(false);
  }
  EXPECT_EQ(Next(list), "/r/a");
}

TEST(CatalogBackup, FailureLimitRecordsTheFailureAndSkipsTheFile) {
  FakeCatalogClock clock(kT0);
  CFileList list(&clock);
  CRefPtr<CFileItem> item = list.AddItem("/r/x", 0);
  for (int i = 0; i < 3; ++i) list.SetBackupFailure(item.get(), 17, 5);
  EXPECT_EQ(item->GetFailCode(), 0);
  EXPECT_EQ(list.GetItemStatus("/r/x"), kFilePending);
  EXPECT_FALSE(list.HasFailedItems());
  list.SetBackupFailure(item.get(), 17, 5);
  EXPECT_EQ(item->GetLastCode(), 17);
  EXPECT_EQ(item->GetLastOsError(), 5);
  EXPECT_EQ(list.GetItemStatus("/r/x"), kFileFailed);
  EXPECT_TRUE(list.HasFailedItems());
  ASSERT_EQ(list.GetFailedItems().size(), 1u);
  EXPECT_EQ(Next(list), "none");

  list.ResetFailedCount(item.get());
  EXPECT_EQ(item->GetFailCode(), 0);
  EXPECT_FALSE(list.HasFailedItems());
  EXPECT_EQ(list.GetFailedItems().size(), 1u);  // failures since the last backup still count
  EXPECT_EQ(Next(list), "/r/x");

  item->SetForceBackup(true);
  list.SetBackupFailure(item.get(), 1, 1);
  list.UpdateBackupStatus(item.get(), kFileBackedUp, -1, 0, 0);
  EXPECT_EQ(item->GetStatus(), kFileBackedUp);
  EXPECT_EQ(item->GetFailCount(), 0);
  EXPECT_EQ(item->GetTotalFailCount(), 0);
  EXPECT_EQ(item->GetNextBackupTime(), 0);
  EXPECT_FALSE(item->IsForceBackup());
  EXPECT_EQ(item->GetLastTime(), kT0);
  EXPECT_TRUE(list.GetFailedItems().empty());
}

// Once a search finds nothing to back up, the catalogue stops searching until a file changes
// or a waiting file's time comes; every change that can make a file due ends that.
TEST(CatalogBackup, AFileThatBecomesDueIsOfferedAfterASearchFoundNothing) {
  struct Case {
    const char* what;
    std::function<void(CFileList&, FakeCatalogClock&)> change;
    std::vector<std::string> next;  // what the searches after the change return
  };
  auto item = [](CFileList& list, const char* path) { return list.FindItem(path); };
  const std::vector<Case> cases = {
      {"a waiting file's time comes", [](CFileList&, FakeCatalogClock& clock) { clock.m_now += 600; },
       {"/r/wait"}},
      {"a job hands its file back",
       [&](CFileList& list, FakeCatalogClock&) { item(list, "/r/busy")->SetInProgress(false); }, {"/r/busy"}},
      {"a backed-up file changes",
       [&](CFileList& list, FakeCatalogClock&) {
         list.UpdateBackupStatus(item(list, "/r/done").get(), kFilePending, 5, 0, 0);
       },
       {"/r/done"}},
      {"its status is set",
       [&](CFileList& list, FakeCatalogClock&) { item(list, "/r/done")->SetStatus(kFilePending); }, {"/r/done"}},
      {"a failure count is reset",
       [&](CFileList& list, FakeCatalogClock&) { list.ResetFailedCount(item(list, "/r/failed").get()); },
       {"/r/failed"}},
      {"every failure count is reset", [](CFileList& list, FakeCatalogClock&) { list.ResetAllFailedCounts(); },
       {"/r/failed"}},
      {"the failure limit rises", [](CFileList& list, FakeCatalogClock&) { list.SetRetryPolicy(9, 0, 0); },
       {"/r/failed"}},
      {"a waiting file is forced",
       [&](CFileList& list, FakeCatalogClock&) { item(list, "/r/wait")->SetForceBackup(true); }, {"/r/wait"}},
      {"a deleted file is added again", [](CFileList& list, FakeCatalogClock&) { list.AddItem("/r/gone", 0); },
       {"/r/gone"}},
      {"a deleted file's mark is cleared",
       [&](CFileList& list, FakeCatalogClock&) { item(list, "/r/gone")->SetDeletedFlags(0); }, {"/r/gone"}},
      {"a file is added", [](CFileList& list, FakeCatalogClock&) { list.AddItem("/r/s/new", 0); }, {"/r/s/new"}},
      {"a file is renamed",
       [](CFileList& list, FakeCatalogClock&) {
         list.RemoveItem("/r/wait");
         list.AddItem("/r/s/renamed", 0);
       },
       {"/r/s/renamed"}},
      {"a file handed back is removed",
       [&](CFileList& list, FakeCatalogClock&) {
         item(list, "/r/busy")->SetInProgress(false);
         list.RemoveItem("/r/busy");
       },
       {}},
      {"a file added with a debounce waits for its time",
       [](CFileList& list, FakeCatalogClock& clock) {
         list.AddItem("/r/s/later", 10);
         EXPECT_EQ(Next(list), "none");
         clock.m_now += 600;
       },
       {"/r/s/later", "/r/wait"}},  // the pass goes on to the file it has not offered yet
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeCatalogClock clock(kT0);
    CFileList list(&clock);
    list.SetRetryPolicy(3, 0, 0);
    list.UpdateBackupStatus(list.AddItem("/r/done", 0).get(), kFileBackedUp, -1, 0, 0);
    list.AddItem("/r/wait", 10);
    CRefPtr<CFileItem> failed = list.AddItem("/r/failed", 0);
    for (int i = 0; i < 4; ++i) list.SetBackupFailure(failed.get(), 5, 2);
    list.SetItemDeleted(list.AddItem("/r/gone", 0).get(), false);
    list.AddItem("/r/busy", 0);
    ASSERT_EQ(Next(list), "/r/busy");
    ASSERT_EQ(Next(list), "none");
    ASSERT_EQ(Next(list), "none");
    {
      CTBCritSec hold(list.GetLock());
      c.change(list, clock);
    }
    for (const std::string& expected : c.next) EXPECT_EQ(Next(list), expected);
    EXPECT_EQ(Next(list), "none");
  }
}

// A file the user asked to back up at once fails at its first failure, and a change of it does
// not hide that; other files fail past the limit and start again when they change.
TEST(CatalogBackup, AFileAskedForAtOnceCountsAsFailedAtItsFirstFailure) {
  struct Case {
    const char* what;
    bool forced;
    bool atOnce;
    int32_t afterFailure;
    int32_t afterChange;
  };
  const Case cases[] = {
      {"queued", false, false, kFilePending, kFilePending},
      {"immediate job", false, true, kFileFailed, kFilePending},
      {"forced", true, false, kFileFailed, kFileFailed},
      {"forced, immediate job", true, true, kFileFailed, kFileFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeCatalogClock clock(kT0);
    CFileList list(&clock);
    list.SetRetryPolicy(2, kDay, kDay);
    CRefPtr<CFileItem> item = list.AddItem("/r/x", 0);
    item->SetForceBackup(c.forced);
    list.SetBackupFailure(item.get(), 32, 0, c.atOnce);
    EXPECT_EQ(list.GetItemStatus("/r/x"), c.afterFailure);
    EXPECT_EQ(list.HasFailedItems(), c.afterFailure == kFileFailed);
    EXPECT_EQ(list.GetFailedItems().size(), c.afterFailure == kFileFailed ? 1u : 0u);
    if (c.afterFailure == kFileFailed) {
      EXPECT_EQ(item->GetLastCode(), 32);
    }
    list.UpdateBackupStatus(item.get(), kFilePending, 20, kT0 + 5, 0);
    EXPECT_EQ(list.GetItemStatus("/r/x"), c.afterChange);
    list.ResetFailedCount(item.get());
    EXPECT_EQ(list.GetItemStatus("/r/x"), kFilePending) << "a retry tries it again";
  }
}

// A change that comes while the file's job runs may be newer than what the job stored: the
// completed backup is recorded and the file stays due for the change, not sooner than the
// minimum interval after that backup.
TEST(CatalogBackup, AFileChangedWhileItsJobRunsStaysDueAfterTheBackup) {
  FakeCatalogClock clock(kT0);
  CFileList list(&clock);
  list.SetRetryPolicy(3, kDay, kDay);
  CRefPtr<CFileItem> item = list.AddItem("/r/x", 0);
  ASSERT_EQ(list.GetNextBackupJob().get(), item.get());
  clock.m_now = kT0 + 5;
  list.UpdateBackupStatus(item.get(), kFilePending, 100, kT0 + 5, 0);
  clock.m_now = kT0 + 7;
  list.UpdateBackupStatus(item.get(), kFileBackedUp, -1, 0, 0);
  item->SetInProgress(false);
  EXPECT_EQ(item->GetStatus(), kFilePending);
  EXPECT_EQ(item->GetLastTime(), kT0 + 7);
  EXPECT_EQ(item->GetNextBackupTime(), kT0 + 7 + kDay);
  EXPECT_EQ(list.GetNextBackupJob().get(), nullptr) << "taken before the minimum interval";
  clock.m_now = kT0 + 7 + kDay;
  EXPECT_EQ(list.GetNextBackupJob().get(), item.get()) << "the change was not taken again";

  // Its next backup, with no change while it ran, completes it.
  list.UpdateBackupStatus(item.get(), kFileBackedUp, -1, 0, 0);
  EXPECT_EQ(item->GetStatus(), kFileBackedUp);
}

// The same across a save and a load (a restart of the service during the job): the version
// the job stored differs from the size and time the catalogue recorded for the file during the
// job, later or earlier (a time set back), and the file stays due. A version the catalogue had
// not seen yet completes the file, at that version, when the disk still holds it.
TEST(CatalogBackup, AChangeMadeDuringTheJobStaysDueAcrossASaveAndALoad) {
  struct Case {
    const char* what;
    int64_t recordedTime;  // the change recorded during the job, at 120 bytes
    int64_t storedSize;
    int64_t storedTime;
    bool diskShown;  // the job's end found the stored version on the disk
    int32_t status;
  };
  const std::vector<Case> cases = {
      {"the job stored the version before the change", kT0 + 5, 100, kT0 - 50, false, kFilePending},
      {"the job stored the changed version", kT0 + 5, 120, kT0 + 5, false, kFileBackedUp},
      {"the job stored a version newer than the one recorded, which the disk holds", kT0 + 5, 130, kT0 + 9, true,
       kFileBackedUp},
      {"the job stored a version newer than the one recorded, the disk unknown", kT0 + 5, 130, kT0 + 9, false,
       kFilePending},
      {"the time was set back during the job", kT0 - 3600, 120, kT0 + 5, false, kFilePending},
      {"the time was set back during the job, the disk shown", kT0 - 3600, 120, kT0 + 5, true, kFileBackedUp},
      {"the job named no version", kT0 + 5, -1, 0, false, kFileBackedUp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qb::test::TempDir dir;
    const std::string path = dir.File("catalog");
    FakeCatalogClock clock(kT0);
    {
      CFileList list(&clock);
      list.SetRetryPolicy(3, 0, 0);
      CRefPtr<CFileItem> item = list.AddItem("/r/x", 0);
      list.UpdateBackupStatus(item.get(), kFilePending, 100, kT0 - 50, 0);
      ASSERT_EQ(list.GetNextBackupJob().get(), item.get());
      list.UpdateBackupStatus(item.get(), kFilePending, 120, c.recordedTime, 0);
      ASSERT_EQ(list.Flush(path.c_str(), false, true), 0);
    }
    clock.m_now = kT0 + 60;
    CFileList loaded(&clock);
    ASSERT_EQ(loaded.LoadFromFile(path, true), 0);
    loaded.SetRetryPolicy(3, 0, 0);
    CRefPtr<CFileItem> item = loaded.FindItem("/r/x");
    ASSERT_TRUE(item);
    CFileStatus disk;
    disk.m_size = static_cast<uint64_t>(c.storedSize);
    disk.m_mtime = static_cast<time_t>(c.storedTime);
    loaded.UpdateBackupStatus(item.get(), kFileBackedUp, c.storedSize, c.storedTime, 0, c.diskShown ? &disk : nullptr);
    item->SetInProgress(false);
    EXPECT_EQ(item->GetStatus(), c.status);
    EXPECT_EQ(item->GetLastTime(), kT0 + 60);
    if (c.status == kFilePending) {
      EXPECT_EQ(Next(loaded), "/r/x");
    } else if (c.storedSize >= 0) {
      EXPECT_EQ(item->GetSize(), c.storedSize);
      EXPECT_EQ(item->GetModTime(), c.storedTime);
    }
  }
}

// A due time further ahead after a load than the larger of the debounce and the server's
// minimum interval comes by then: a clock stepped back across the restart that the saved
// catalogue cannot measure, or a debounce made shorter. One within that bound stays.
TEST(CatalogBackup, NoDueTimeAfterALoadLiesFurtherAheadThanTheDebounceOrTheMinimumInterval) {
  struct Case {
    const char* what;
    int64_t savedAt;    // the catalogue file's time; 0: not known
    int64_t loadedAt;   // the clock at the load
    int32_t minSecs;    // the server's minimum interval after the load
    int64_t furthest;   // the larger of the debounce and that interval
    int64_t expectedNext;
  };
  // Saved at kT0 with the file due at kT0 + 590 (a ten-minute debounce).
  const std::vector<Case> cases = {
      {"an hour back, the save's time not known", 0, kT0 - 3600, 0, 600, kT0 - 3600 + 600},
      {"a minute back, the save's time not known", 0, kT0 - 60, 0, 600, kT0 - 60 + 600},
      {"an hour back, measured from the save", kT0, kT0 - 3600, 0, 600, kT0 + 590 - 3600},
      {"the debounce made a minute", kT0, kT0, 0, 60, kT0 + 60},
      {"within the debounce", kT0, kT0 + 10, 0, 600, kT0 + 590},
      {"within the server's interval", 0, kT0 - 3600, 3600, 3600, kT0 + 590 - 3600 + 3600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qb::test::TempDir dir;
    const std::string path = dir.File("catalog");
    FakeCatalogClock clock(kT0 - 100);
    {
      CFileList list(&clock);
      list.SetRetryPolicy(3, 0, 0);
      CRefPtr<CFileItem> item = list.AddItem("/r/waits", 0);
      list.UpdateBackupStatus(item.get(), kFileBackedUp, -1, 0, 0);
      clock.m_now = kT0 - 10;
      list.UpdateBackupStatus(item.get(), kFilePending, 10, kT0 - 10, 10);  // due at kT0 + 590
      ASSERT_EQ(item->GetNextBackupTime(), kT0 + 590);
      clock.m_now = kT0;
      ASSERT_EQ(list.Flush(path.c_str(), false, true), 0);
    }
    clock.m_savedAt = c.savedAt;
    clock.m_now = c.loadedAt;
    CFileList loaded(&clock);
    ASSERT_EQ(loaded.LoadFromFile(path, true), 0);
    loaded.SetRetryPolicy(3, 0, c.minSecs);
    loaded.LimitDueTimesAfterLoad(c.furthest);
    CRefPtr<CFileItem> item = loaded.FindItem("/r/waits");
    ASSERT_TRUE(item);
    const int64_t expected = std::min(c.expectedNext, c.loadedAt + c.furthest);
    EXPECT_EQ(item->GetNextBackupTime(), expected);
    EXPECT_EQ(Next(loaded), "none");
    clock.m_now = expected;
    EXPECT_EQ(Next(loaded), "/r/waits");
  }
}

// The clock set back an hour across a save and a load, or while the catalogue is in use: a
// file due before is due at once, a waiting file keeps what was left of its wait, and a last
// backup time after now counts as now. A clock slewed by a second changes nothing.
TEST(CatalogBackup, AClockSetBackHoldsNoBackupForTheLengthOfTheStep) {
  struct Case {
    const char* what;
    int64_t back;
    bool acrossALoad;
    bool stepped;
  };
  const std::vector<Case> cases = {
      {"an hour back across a restart", 3600, true, true},
      {"an hour back while in use", 3600, false, true},
      {"a second's slew across a restart", 1, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qb::test::TempDir dir;
    const std::string path = dir.File("catalog");
    FakeCatalogClock clock(kT0 - 100);
    auto list = std::make_unique<CFileList>(&clock);
    list->SetRetryPolicy(3, 0, 0);
    CRefPtr<CFileItem> due = list->AddItem("/r/due", 0);
    CRefPtr<CFileItem> waits = list->AddItem("/r/waits", 0);
    list->UpdateBackupStatus(due.get(), kFileBackedUp, -1, 0, 0);
    list->UpdateBackupStatus(waits.get(), kFileBackedUp, -1, 0, 0);
    clock.m_now = kT0 - 10;
    list->UpdateBackupStatus(due.get(), kFilePending, 10, kT0 - 10, 0);
    list->UpdateBackupStatus(waits.get(), kFilePending, 10, kT0 - 10, 10);  // due at kT0 + 590
    clock.m_now = kT0;
    if (c.acrossALoad) {
      ASSERT_EQ(list->Flush(path.c_str(), false, true), 0);
      clock.m_savedAt = kT0;
      list = std::make_unique<CFileList>(&clock);
      clock.m_now = kT0 - c.back;
      ASSERT_EQ(list->LoadFromFile(path, true), 0);
      list->SetRetryPolicy(3, 0, 0);
      due = list->FindItem("/r/due");
      waits = list->FindItem("/r/waits");
    } else {
      EXPECT_FALSE(list->IsEligibleNow(waits.get()));
      clock.m_now = kT0 - c.back;
    }
    const int64_t shift = c.stepped ? c.back : 0;
    EXPECT_EQ(Next(*list), "/r/due");
    EXPECT_EQ(due->GetLastTime(), c.stepped ? clock.m_now : kT0 - 100);
    EXPECT_EQ(waits->GetNextBackupTime(), kT0 + 590 - shift);
    EXPECT_EQ(Next(*list), "none");
    clock.m_now = kT0 + 590 - shift;
    EXPECT_EQ(Next(*list), "/r/waits");
  }
}

struct IntervalCase {
  const char* what;
  int32_t minSecs;
  int32_t maxSecs;
  bool backedUp;                // a backup completed at kT0
  std::vector<int64_t> changes;  // seconds after kT0 at which the file changes
  int64_t expectedNext;          // seconds after kT0
};

TEST(CatalogBackup, ChangesAreDebouncedWithinTheIntervals) {
  const int64_t d = 600;  // 10 minutes
  const std::vector<IntervalCase> cases = {
      {"never backed up keeps the time set when added", kDay, kDay, false, {50}, 0},
      {"5 minutes after a backup waits for the minimum interval", kDay, kDay, true, {300}, kDay},
      {"two days after a backup", kDay, kDay, true, {2 * kDay}, 2 * kDay + d},
      {"equal intervals keep a set time", kDay, kDay, true, {2 * kDay, 2 * kDay + 100}, 2 * kDay + d},
      {"inside min keeps a set time", 3600, kDay, true, {60, 120}, 3600},
      {"no minimum interval waits only for the debounce", 0, kDay, true, {300}, 300 + d},
      {"between min and max pushes back", 3600, kDay, true, {7200, 8000}, 8000 + d},
      {"beyond max no longer pushes", 3600, kDay, true, {kDay + 10, kDay + 100}, kDay + 10 + d},
  };
  for (const IntervalCase& c : cases) {
    SCOPED_TRACE(c.what);
    FakeCatalogClock clock(kT0);
    CFileList list(&clock);
    list.SetRetryPolicy(3, c.maxSecs, c.minSecs);
    CRefPtr<CFileItem> item = list.AddItem("/r/x", 0);
    if (c.backedUp) list.UpdateBackupStatus(item.get(), kFileBackedUp, -1, 0, 10);
    for (int64_t at : c.changes) {
      clock.m_now = kT0 + at;
      list.UpdateBackupStatus(item.get(), kFilePending, 100, kT0 + at, 10);
    }
    EXPECT_EQ(item->GetNextBackupTime(), kT0 + c.expectedNext);
    EXPECT_EQ(item->GetStatus(), kFilePending);
    EXPECT_EQ(item->GetModTime(), kT0 + c.changes.back());
    // The clock only goes forward: set back, it would move the times (a step back).
    if (c.expectedNext > c.changes.back()) {
      clock.m_now = kT0 + c.expectedNext - 1;
      EXPECT_FALSE(list.IsEligibleNow(item.get()));
      clock.m_now += 1;
    }
    EXPECT_TRUE(list.IsEligibleNow(item.get()));
  }
}

TEST(CatalogBackup, RunningTotalsMatchAWalk) {
  FakeCatalogClock clock(kT0);
  CFileList list(&clock);
  struct Figures {
    int32_t files, ready, waiting, completed, never;
    int64_t total, backedUp, waitingBytes;
    bool operator==(const Figures&) const = default;
  };
  auto figures = [&](bool running) {
    Figures f{};
    list.GetStats(f.files, f.ready, f.waiting, f.completed, f.never, f.total, f.backedUp, f.waitingBytes, running);
    return f;
  };
  auto expectAgree = [&](const char* step) {
    SCOPED_TRACE(step);
    Figures running = figures(true);
    EXPECT_EQ(running, figures(false));
  };
  CRefPtr<CFileItem> a = list.AddItem("/r/a", 0);
  CRefPtr<CFileItem> b = list.AddItem("/r/b", 0);
  list.UpdateBackupStatus(a.get(), kFilePending, 1000, kT0, 0);
  list.UpdateBackupStatus(b.get(), kFilePending, 500, kT0, 0);
  expectAgree("sizes");
  list.UpdateBackupStatus(a.get(), kFileBackedUp, -1, 0, 0);
  expectAgree("backed up");
  list.UpdateBackupStatus(a.get(), kFilePending, 0, kT0 + 1, 10);  // truncated
  EXPECT_EQ(a->GetSize(), 0);
  expectAgree("truncated");
  list.UpdateBackupStatus(b.get(), kFilePending, -1, kT0 + 2, 10);  // size unknown
  EXPECT_EQ(b->GetSize(), 500);
  expectAgree("size unknown");
  list.RemoveItem("/r/b");
  expectAgree("removed");
  Figures f = figures(false);
  EXPECT_EQ(f.files, 1);
  EXPECT_EQ(f.total, 0);
  EXPECT_EQ(f.waiting, 1);
  EXPECT_EQ(f.completed, 1);
  EXPECT_EQ(f.never, 0);
}

// A pending file counts as not due until its next backup time, whether it was backed up
// before or not: a new file in its delay, a copy restored elsewhere (a day) and a backed-up
// file held by the servers' minimum interval wait; a new file without delay is due. Once their
// times pass, all are due.
TEST(CatalogBackup, APendingFileIsNotDueBeforeItsTimeWhateverItsHistory) {
  FakeCatalogClock clock(kT0);
  CFileList list(&clock);
  list.SetRetryPolicy(3, 2 * kDay, kDay);
  list.AddItem("/r/new", 10);
  list.AddItem("/r/restored-copy", 1440);
  list.AddItem("/r/no-delay", 0);
  CRefPtr<CFileItem> held = list.AddItem("/r/held", 0);
  list.UpdateBackupStatus(held.get(), kFileBackedUp, 5, kT0, 0);
  list.UpdateBackupStatus(held.get(), kFilePending, 6, kT0 + 1, 0);
  struct Figures {
    int32_t ready, waiting;
    bool operator==(const Figures&) const = default;
  };
  auto figures = [&](bool running) {
    int32_t files, ready, waiting, completed, never;
    int64_t total, backedUp, waitingBytes;
    list.GetStats(files, ready, waiting, completed, never, total, backedUp, waitingBytes, running);
    return Figures{ready, waiting};
  };
  EXPECT_EQ(figures(false), (Figures{1, 3})) << "only the file without delay is due";
  EXPECT_EQ(figures(true), figures(false));
  clock.m_now = kT0 + kDay + 1;
  EXPECT_EQ(figures(false), (Figures{4, 0}));
}

TEST(CatalogBackup, RestoreMarksDeriveTargetsInsideTheChosenFolder) {
  FakeCatalogClock clock(kT0);
  CFileList list(&clock);
  for (const char* path : {"/home/u/a", "/home/u/docs/x", "/home/u/docs/sub/y", "/home/v/z"}) {
    CRefPtr<CFileItem> item = list.AddItem(path, 0);
    list.UpdateBackupStatus(item.get(), kFilePending, 10, 0, 0);
  }
  auto targets = [&] {
    std::vector<std::string> out;
    auto paths = list.GetAllFilePaths();
    for (const std::string& path : *paths) {
      CRefPtr<CFileItem> item = list.FindItem(path);
      out.push_back(item->IsRestore() ? item->GetRestorePath() : "-");
    }
    return out;
  };
  struct Mark {
    const char* path;
    const char* target;
    int32_t count;
    std::vector<std::string> targets;  // in the order of GetAllFilePaths
  };
  const std::vector<Mark> marks = {
      {"/home/u/docs/", "/restore/", 2, {"-", "/restore/docs/x", "/restore/docs/sub/y", "-"}},
      {"/home/u/docs/", "/home/u/docs/", 2, {"-", "/home/u/docs/x", "/home/u/docs/sub/y", "-"}},
      {"/", "/restore", 4, {"/restore/home/u/a", "/restore/home/u/docs/x", "/restore/home/u/docs/sub/y", "/restore/home/v/z"}},
      {"/home/v/z", "/tmp/z2", 1, {"-", "-", "-", "/tmp/z2"}},
      {"/home/u/docs/", "/restore/../etc/", 0, {"-", "-", "-", "-"}},
      {"/home/v/z", "relative/z", 0, {"-", "-", "-", "-"}},
  };
  for (const Mark& m : marks) {
    SCOPED_TRACE(std::string(m.path) + " -> " + m.target);
    list.CancelRestore("/");
    int32_t count = 0;
    int64_t bytes = 0;
    list.MarkForRestore(m.path, m.target, 9, count, bytes);
    EXPECT_EQ(count, m.count);
    EXPECT_EQ(bytes, 10 * m.count);
    EXPECT_EQ(targets(), m.targets);
  }
  EXPECT_EQ(list.FindItem("/home/v/z")->GetRestoreLastWriteTime(), 9);

  // A folder request through the folder's item leaves versions alone.
  list.CancelRestore("/");
  int32_t count = 0;
  int64_t bytes = 0;
  CRefPtr<CFileItem> docs = list.FindItem("/home/u/docs/");
  {
    CTBCritSec hold(list.GetLock());
    docs->MarkForRestore("/home/u/docs/", "/restore/", 4, count, bytes);
  }
  EXPECT_EQ(count, 2);
  EXPECT_EQ(list.FindItem("/home/u/docs/x")->GetRestoreLastWriteTime(), 0);
}

TEST(CatalogBackup, RestoreItemsAreHandedOutUntilDone) {
  FakeCatalogClock clock(kT0);
  CFileList list(&clock);
  for (const char* path : {"/r/s/c", "/r/a", "/r/b", "/r/n"}) list.AddItem(path, 0);
  int32_t count = 0;
  int64_t bytes = 0;
  for (const char* path : {"/r/a", "/r/b", "/r/s/c"}) list.MarkForRestore(path, "/t/x", 0, count, bytes);
  ASSERT_EQ(count, 3);

  CRefPtr<CFileItem> first = list.GetNextRestoreItem();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->GetFullPath(), "/r/a");
  EXPECT_TRUE(first->IsInProgress());
  {
    CTBCritSec hold(list.GetLock());
    first->SetInProgress(false);  // failed: to be tried again
  }
  EXPECT_EQ(list.GetNextRestoreItem()->GetFullPath(), "/r/b");
  EXPECT_EQ(list.GetNextRestoreItem()->GetFullPath(), "/r/s/c");
  EXPECT_EQ(list.GetNextRestoreItem()->GetFullPath(), "/r/a");
  EXPECT_FALSE(list.GetNextRestoreItem());

  {
    CTBCritSec hold(list.GetLock());
    first->ClearRestore(true);
  }
  EXPECT_FALSE(first->IsRestore());
  EXPECT_FALSE(first->IsInProgress());
  EXPECT_NE(first->GetLastTime(), 0);
  EXPECT_EQ(first->GetRestorePath(), "");
  // A file of the listing that was not asked for counts in no total, whatever its last time.
  {
    CTBCritSec hold(list.GetLock());
    list.FindItem("/r/n")->SetLastTime(kT0);
  }
  int32_t waiting = 0, total = 0;
  int64_t waitingBytes = 0;
  list.GetRestoreCounts(waiting, waitingBytes, total);
  EXPECT_EQ(waiting, 2);
  EXPECT_EQ(total, 3);

  list.CancelRestore("/r/b");
  list.GetRestoreCounts(waiting, waitingBytes, total);
  EXPECT_EQ(waiting, 0);
  EXPECT_FALSE(list.GetNextRestoreItem());
}

}  // namespace
