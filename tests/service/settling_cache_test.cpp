// The change-settling cache on the service's real catalogue and rules under the test's root,
// turned by the test on a clock it moves: what cancels, what settles when, and what a turn
// records.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "MonitorTestSupport.h"
#include "ServiceComponents.h"
#include "service/CDrvEvtCache.h"

using qb::test::ServiceComponents;
using qb::test::TestClock;

namespace {

using Paths = std::vector<std::string>;

class SettlingCache : public ServiceComponents {
 protected:
  // Moves the clock on and runs one turn.
  void Turn(uint64_t ms = 1000) {
    m_clock.Advance(ms);
    m_cache.DoWork();
  }

  // A catalogued file, backed up (so that a change to it makes it pending).
  CRefPtr<CFileItem> BackedUp(const std::string& relative, const std::string& text = "some text\n") {
    const std::string path = MakeFile(relative, text);
    CRefPtr<CFileItem> item = Catalogue().AddItem(path, 0);
    EXPECT_TRUE(item) << path;
    Catalogue().UpdateBackupStatus(item.get(), kFileBackedUp, 0, 0, 0);
    Refreshed();
    return item;
  }

  bool Contains(const Paths& paths, const std::string& path) {
    return std::find(paths.begin(), paths.end(), path) != paths.end();
  }

  TestClock m_clock;
  CDrvEvtCache m_cache{"DriverEvtCacheThread", 1000, m_clock.Function()};
};

TEST_F(SettlingCache, AFileCreatedAndDeletedWithinTwoSecondsNeverReachesTheCatalogue) {
  // The deletion cancels the creation whether or not the catalogue holds the path.
  for (const bool catalogued : {true, false}) {
    SCOPED_TRACE(catalogued ? "told catalogued" : "told not catalogued");
    const std::string path = MakeFile("brief.doc");
    m_cache.AddCreate(path);
    Turn(2000);
    m_cache.AddDelete(path, catalogued);
    for (int i = 0; i < 10; ++i) Turn();
    EXPECT_FALSE(Catalogued(path));
    EXPECT_TRUE(m_cache.GetPending().creations.empty());
    EXPECT_TRUE(m_cache.GetPending().deletions.empty());
  }
}

TEST_F(SettlingCache, ACreationSettlesAtItsFourthWholeSecondWithItsFoldersRefreshed) {
  const std::string path = MakeFile("docs/new.doc");
  m_cache.AddCreate(path);
  m_cache.AddCreate(path);  // its time is not renewed
  Turn();
  Turn();
  Turn(1999);
  // 3.999 s: three whole seconds, not more.
  EXPECT_FALSE(Catalogued(path));
  Turn(1);
  EXPECT_TRUE(Catalogued(path));
  const Paths refreshed = Refreshed();
  EXPECT_TRUE(Contains(refreshed, path));
  EXPECT_TRUE(Contains(refreshed, m_data + "docs/"));
  EXPECT_TRUE(m_cache.GetPending().creations.empty());

  // A type the rules refuse is never taken.
  const std::string refused = MakeFile("scratch.tmp");
  m_cache.AddCreate(refused);
  EXPECT_TRUE(m_cache.GetPending().creations.empty());
}

TEST_F(SettlingCache, OnlyFilesThatHoldDataAreTakenAndAWriteTakesOneThatWasEmpty) {
  const std::string empty = MakeFile("empty.doc", "");
  const std::string full = MakeFile("full.doc");
  const std::string gone = m_data + "gone.doc";  // short-lived: nothing for a job to copy
  for (const std::string& path : {empty, full, gone}) m_cache.AddCreate(path);
  Turn(4000);
  EXPECT_FALSE(Catalogued(empty));
  EXPECT_TRUE(Catalogued(full));
  EXPECT_FALSE(Catalogued(gone));

  // Written later, the empty file comes in with its size; a write to a file the rules refuse
  // or that is still empty takes nothing.
  ASSERT_TRUE(qb::test::WriteTextFile(empty, "twelve bytes"));
  const std::string refused = MakeFile("scratch.tmp");
  const std::string stillEmpty = MakeFile("still-empty.doc", "");
  for (const std::string& path : {empty, refused, stillEmpty}) m_cache.AddModified(path);
  Turn();
  ASSERT_TRUE(Catalogued(empty));
  EXPECT_EQ(Catalogue().FindItem(empty)->GetSize(), 12);
  EXPECT_TRUE(Contains(Refreshed(), empty));
  EXPECT_FALSE(Catalogued(refused));
  EXPECT_FALSE(Catalogued(stillEmpty));

  // A write while the file's creation still settles waits for it: created, written and
  // deleted within the settling time, it never appears.
  const std::string brief = MakeFile("brief.doc");
  m_cache.AddCreate(brief);
  m_cache.AddModified(brief);
  Turn();
  EXPECT_FALSE(Catalogued(brief));
  ASSERT_EQ(std::remove(brief.c_str()), 0);
  m_cache.AddDelete(brief);
  for (int i = 0; i < 5; ++i) Turn();
  EXPECT_FALSE(Catalogued(brief));
}

TEST_F(SettlingCache, ADeletionFollowedByACreationIsOneModification) {
  CRefPtr<CFileItem> item = BackedUp("report.doc");
  const std::string path = item->GetFullPath();
  m_cache.AddDelete(path);
  Turn();
  m_cache.AddCreate(path);
  EXPECT_EQ(m_cache.GetPending().modified, Paths{path});
  EXPECT_TRUE(m_cache.GetPending().deletions.empty());
  Turn();
  EXPECT_EQ(item->GetStatus(), kFilePending);
  EXPECT_EQ(item->GetDeletedFlags(), 0);
  EXPECT_TRUE(Contains(Refreshed(), path));
  for (int i = 0; i < 5; ++i) Turn();
  EXPECT_EQ(item->GetDeletedFlags(), 0);
}

TEST_F(SettlingCache, ATemporaryFileRenamedOntoADeletedNameModifiesThatNameAndLeavesNoItemOfItsOwn) {
  CRefPtr<CFileItem> item = BackedUp("a.doc");
  const std::string target = item->GetFullPath();
  const std::string temporary = MakeFile("a.part", "new contents, longer than before\n");
  m_cache.AddCreate(temporary);
  m_cache.AddDelete(target);
  ASSERT_EQ(std::rename(temporary.c_str(), target.c_str()), 0);
  m_cache.AddRename(temporary, target);

  const CDrvEvtCache::PendingView pending = m_cache.GetPending();
  EXPECT_TRUE(pending.creations.empty());
  EXPECT_TRUE(pending.deletions.empty());
  EXPECT_EQ(pending.modified, Paths{target});
  Turn();
  EXPECT_EQ(item->GetStatus(), kFilePending);
  EXPECT_EQ(item->GetSize(), static_cast<int64_t>(std::string("new contents, longer than before\n").size()));
  EXPECT_EQ(item->GetDeletedFlags(), 0);
  for (int i = 0; i < 4; ++i) Turn();
  // The temporary name, gone, never enters the catalogue, where its job could only fail.
  EXPECT_FALSE(Catalogued(temporary));
}

TEST_F(SettlingCache, ARenameTakesTheNewNameOnlyWhenTheRulesDoAndBringsADeletedItemBack) {
  CRefPtr<CFileItem> item = BackedUp("keep.doc");
  const std::string path = item->GetFullPath();
  m_cache.AddRename(path, m_data + "keep.tmp");
  CDrvEvtCache::PendingView pending = m_cache.GetPending();
  EXPECT_EQ(pending.deletions, Paths{path});
  EXPECT_TRUE(pending.creations.empty());
  EXPECT_TRUE(pending.modified.empty());

  // An item marked deleted comes back when a file is renamed onto its name.
  CRefPtr<CFileItem> old = BackedUp("old.doc");
  Catalogue().SetItemDeleted(old.get(), false);
  m_cache.AddRename(m_data + "other.doc", old->GetFullPath());
  EXPECT_EQ(old->GetDeletedFlags(), 0);
  pending = m_cache.GetPending();
  EXPECT_EQ(pending.creations, Paths{old->GetFullPath()});
  EXPECT_EQ(pending.modified, Paths{old->GetFullPath()});
}

TEST_F(SettlingCache, AModificationIsReadAtTheNextTurnAndAFileThatVanishedKeepsItsTimeAndSize) {
  CRefPtr<CFileItem> item = BackedUp("changed.doc");
  const std::string path = item->GetFullPath();
  ASSERT_TRUE(qb::test::WriteTextFile(path, "a longer text than the first one\n"));
  m_cache.AddModified(path);
  m_cache.AddModified(path);
  m_cache.AddModified(m_data + "unknown.doc");
  EXPECT_EQ(m_cache.GetPending().modified.size(), 2u);
  Turn();
  EXPECT_EQ(item->GetStatus(), kFilePending);
  EXPECT_EQ(item->GetSize(), static_cast<int64_t>(std::string("a longer text than the first one\n").size()));
  EXPECT_FALSE(Catalogued(m_data + "unknown.doc"));
  const Paths refreshed = Refreshed();
  EXPECT_EQ(std::count(refreshed.begin(), refreshed.end(), path), 1);
  // A file already pending causes no refresh.
  m_cache.AddModified(path);
  Turn();
  EXPECT_FALSE(Contains(Refreshed(), path));

  CRefPtr<CFileItem> gone = BackedUp("gone.doc", "twelve bytes");
  const int64_t time = gone->GetModTime();
  const int64_t size = gone->GetSize();
  ASSERT_EQ(::unlink(gone->GetFullPath().c_str()), 0);
  m_cache.AddModified(gone->GetFullPath());
  Turn();
  EXPECT_EQ(gone->GetStatus(), kFilePending);
  EXPECT_EQ(gone->GetModTime(), time);
  EXPECT_EQ(gone->GetSize(), size);
}

// A last-write time set is a modification unless the catalogue holds the file with the size
// and time it has at the turn (a time set back, or a set the monitor could not tell from a
// change of mode); a modification of the path in the same turn counts whatever they are.
TEST_F(SettlingCache, ALastWriteTimeSetIsAModificationUnlessTheCatalogueHoldsTheFileAsItIs) {
  CRefPtr<CFileItem> moved = BackedUp("moved.doc");
  CRefPtr<CFileItem> kept = BackedUp("kept.doc");
  CRefPtr<CFileItem> written = BackedUp("written.doc");
  struct stat st {};
  ASSERT_EQ(::stat(moved->GetFullPath().c_str(), &st), 0);
  timespec times[2] = {st.st_atim, st.st_mtim};
  times[1].tv_sec -= 3600;
  ASSERT_EQ(::utimensat(AT_FDCWD, moved->GetFullPath().c_str(), times, 0), 0);
  for (const CFileItem* item : {moved.get(), kept.get(), written.get()}) m_cache.AddTimeSet(item->GetFullPath());
  m_cache.AddModified(written->GetFullPath());
  m_cache.AddTimeSet(written->GetFullPath());
  Turn();
  EXPECT_EQ(moved->GetStatus(), kFilePending);
  EXPECT_EQ(kept->GetStatus(), kFileBackedUp);
  EXPECT_EQ(written->GetStatus(), kFilePending);
  const Paths refreshed = Refreshed();
  EXPECT_TRUE(Contains(refreshed, moved->GetFullPath()));
  EXPECT_FALSE(Contains(refreshed, kept->GetFullPath()));
}

TEST_F(SettlingCache, TwoDeletionsOfOnePathAreTwoEntriesAndAPendingDeletionIsNotModified) {
  CRefPtr<CFileItem> item = BackedUp("twice.doc");
  const std::string path = item->GetFullPath();
  m_cache.AddDelete(path);
  Turn(2000);
  m_cache.AddDelete(path);
  m_cache.AddModified(path);
  EXPECT_EQ(m_cache.GetPending().deletions, (Paths{path, path}));
  Turn();
  EXPECT_TRUE(m_cache.GetPending().modified.empty());
  EXPECT_EQ(item->GetStatus(), kFileBackedUp);
  Turn(1000);
  EXPECT_EQ(item->GetDeletedFlags(), kDeleted);
  EXPECT_EQ(m_cache.GetPending().deletions, Paths{path});
  Turn(2000);
  EXPECT_TRUE(m_cache.GetPending().deletions.empty());
  EXPECT_EQ(item->GetDeletedFlags(), kDeleted);
}

// A folder moved away: its files leave as deletions once settled, except those on the disk
// again by then (the folder moved back) and those under a folder that only shares its name's
// beginning.
TEST_F(SettlingCache, AFolderMovedAwayMarksTheFilesGoneFromUnderItDeletedOnceSettled) {
  CRefPtr<CFileItem> moved = BackedUp("album/one.jpg");
  CRefPtr<CFileItem> deeper = BackedUp("album/2024/two.jpg");
  CRefPtr<CFileItem> back = BackedUp("back/three.jpg");
  CRefPtr<CFileItem> neighbour = BackedUp("album-old/four.jpg");
  ASSERT_EQ(std::rename((m_data + "album").c_str(), (m_data + "elsewhere").c_str()), 0);
  ASSERT_EQ(std::rename((m_data + "album-old").c_str(), (m_data + "gone-too").c_str()), 0);
  m_cache.AddFolderDelete(m_data + "album/");
  m_cache.AddFolderDelete(m_data + "back/");
  ASSERT_EQ(std::rename((m_data + "back").c_str(), (m_data + "away").c_str()), 0);
  ASSERT_EQ(std::rename((m_data + "away").c_str(), (m_data + "back").c_str()), 0);
  EXPECT_EQ(m_cache.GetPending().folderDeletions, (Paths{m_data + "album/", m_data + "back/"}));
  Turn(3000);
  EXPECT_EQ(moved->GetDeletedFlags(), 0) << "not before the settling time";
  Turn(1000);
  EXPECT_EQ(moved->GetDeletedFlags(), kDeleted);
  EXPECT_EQ(deeper->GetDeletedFlags(), kDeleted);
  EXPECT_EQ(back->GetDeletedFlags(), 0);
  EXPECT_EQ(neighbour->GetDeletedFlags(), 0);
  EXPECT_TRUE(m_cache.GetPending().folderDeletions.empty());
}

TEST_F(SettlingCache, WithoutACatalogueATurnOnlyDropsWhatSettled) {
  const std::string path = MakeFile("late.doc");
  m_cache.AddCreate(path);
  m_cache.AddModified(path);
  {
    std::unique_lock guard(g_componentsGuard);
    g_fileList.End();
  }
  Turn(5000);
  const CDrvEvtCache::PendingView pending = m_cache.GetPending();
  EXPECT_TRUE(pending.creations.empty());
  EXPECT_TRUE(pending.modified.empty());
}

TEST_F(SettlingCache, AfterABurstEverythingSettlesAndTheCacheGoesOn) {
  const int kFiles = 4100;  // more than the cache keeps its memory for
  for (int i = 0; i < kFiles; ++i) m_cache.AddCreate(MakeFile("burst/f" + std::to_string(i) + ".doc"));
  EXPECT_EQ(m_cache.GetPending().creations.size(), static_cast<size_t>(kFiles));
  Turn(4000);
  EXPECT_TRUE(m_cache.GetPending().creations.empty());
  EXPECT_TRUE(Catalogued(m_data + "burst/f4099.doc"));
  // The memory of the burst was given back; the cache works on.
  const std::string path = MakeFile("after.doc");
  m_cache.AddCreate(path);
  m_cache.AddDelete(m_data + "burst/f1.doc");
  Turn(4000);
  EXPECT_TRUE(Catalogued(path));
  EXPECT_EQ(Catalogue().FindItem(m_data + "burst/f1.doc")->GetDeletedFlags(), kDeleted);
}

}  // namespace
