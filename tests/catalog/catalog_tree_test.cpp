/*
 * Checks how a CFileList turns full paths into a tree of CFileItem nodes and gives the same nodes
 * back through lookups, scans, collectors and status queries. Paths go in through AddItem, which
 * creates the folders on the way, and come out again through FindItem and the names and paths the
 * items report. Each test builds its own list, so the tests share no state and can run in any
 * order. Where a test adds children directly on an item instead of through the list, it takes the
 * list's lock first and keeps it to the end.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "catalog/CFileList.h"
#include "common/FileHelpers.h"
#include "support/TempDir.h"
#include "tests/catalog/FakeCatalogClock.h"

namespace {

// Keeps the order in which the folder holds its children, so comparisons made with it check order
// as well as content. A folder's name carries its trailing slash and a file's does not: "home/"
// against "b.txt".
std::vector<std::string> ChildNames(const CFileItem* dir) {
  std::vector<std::string> names;
  for (const auto& child : dir->GetChildren()) names.push_back(child->GetName());
  return names;
}

TEST(CatalogTree, AddBuildsOneLevelPerComponentAndFindsTheSameItemAgain) {
  FakeCatalogClock clock;
  CFileList list(&clock);
  CRefPtr<CFileItem> file = list.AddItem("/home/u/b.txt", 10);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->GetName(), "b.txt");
  EXPECT_EQ(file->GetFullPath(), "/home/u/b.txt");
  // The 10 given to AddItem arrives as 600 on the clock, 60 for each unit. The fake clock makes
  // the exact comparison possible.
  EXPECT_EQ(file->GetNextBackupTime(), clock.m_now + 600);

  CRefPtr<CFileItem> top = list.FindItem("/");
  ASSERT_TRUE(top);
  EXPECT_TRUE(top->IsDirectory());
  EXPECT_EQ(top->GetName(), "/");
  // The tree has "/" as a folder of its own, so "/home/u/b.txt" makes the folders "/", "home/" and
  // "u/" before the file.
  EXPECT_EQ(ChildNames(top.get()), std::vector<std::string>{"home/"});
  CRefPtr<CFileItem> u = list.FindItem("/home/u/");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->GetFullPath(), "/home/u/");
  EXPECT_EQ(ChildNames(u.get()), std::vector<std::string>{"b.txt"});

  // The same path again is the same item, counted once; another letter case is another file.
  list.SetItemDeleted(file.get(), false);
  CRefPtr<CFileItem> again = list.AddItem("/home/u/b.txt", 10);
  EXPECT_EQ(again.get(), file.get());
  // The item was marked deleted just before the second AddItem; adding a path that is already held
  // also clears that mark.
  EXPECT_EQ(file->GetDeletedFlags(), 0);
  CRefPtr<CFileItem> upper = list.AddItem("/home/u/B.txt", 10);
  EXPECT_NE(upper.get(), file.get());
  int32_t files, ready, waiting, completed, never;
  int64_t total, backedUp, waitingBytes;
  // Both values of the last argument must give the same count: b.txt and B.txt make 2, and the
  // repeated AddItem adds nothing.
  list.GetStats(files, ready, waiting, completed, never, total, backedUp, waitingBytes, true);
  EXPECT_EQ(files, 2);
  list.GetStats(files, ready, waiting, completed, never, total, backedUp, waitingBytes, false);
  EXPECT_EQ(files, 2);
}

TEST(CatalogTree, RefusesPathsThatCannotBeFilesOfTheTree) {
  CFileList list;
  // The first two name no file, the next two do not start at "/", and "/a/" has the form of a
  // folder. The others hold a "..", "." or empty component, which would give one file several
  // spellings in the tree.
  for (const char* path : {"", "/", "a", "rel/x.txt", "/a/", "/a/../b", "/a/./b", "//x", "/a//b"}) {
    EXPECT_FALSE(list.AddItem(path, 0)) << path;
  }
  // The explicit length keeps the bytes from the zero onwards. Built from the literal alone, the
  // string would end at "/nul" and be an acceptable path.
  EXPECT_FALSE(list.AddItem(std::string("/nul\0/x", 8), 0)) << "a zero byte cannot be saved";
  EXPECT_FALSE(list.AddItem(std::string("/x\0y", 5), 0));
  EXPECT_TRUE(list.AddItem("/a", 0));  // short Linux paths are fine
  auto paths = list.GetAllFilePaths();
  EXPECT_EQ(*paths, std::vector<std::string>{"/a"});
}

TEST(CatalogTree, ItemLevelBuildingNamesItemsFromTheirPaths) {
  CFileList list;
  // The empty path finds the root, which is a level above the "/" folder: "/" is added below it as
  // an ordinary child.
  CRefPtr<CFileItem> top = list.FindItem("");
  ASSERT_TRUE(top && top->IsRoot());
  CTBCritSec hold(list.GetLock());
  CRefPtr<CFileItem> dir = top->AddChildDir("/");
  // Children are added by full path, and the item keeps just the last component: "/x y/" becomes
  // "x y/", the slash marking a folder.
  CRefPtr<CFileItem> sub = dir->AddChildDir("/x y/");
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->GetName(), "x y/");
  CRefPtr<CFileItem> file = sub->AddChildFile("/x y/f|1", true);
  ASSERT_TRUE(file);
  // The line separates its fields with "|", so a "|" inside a name is written as %7C. While the
  // item is loading the line is the name alone; the status fields appear once loading is switched
  // off. GetName and GetFullPath give the unescaped form.
  EXPECT_EQ(file->GetLine(), "f%7C1");
  file->SetLoading(false);
  EXPECT_EQ(file->GetLine(), "f%7C1|1|0|0|1|0|0|0|0|0|0|0|0");
  EXPECT_EQ(file->GetFullPath(), "/x y/f|1");
  // A file cannot have children, so the call returns nothing even though the path is well formed.
  EXPECT_FALSE(file->AddChildDir("/x y/f|1/"));
  CRefPtr<CFileItem> found = list.FindItem("/x y/f|1");
  EXPECT_EQ(found.get(), file.get());
  // A name already held is never added twice: one of the two would be unreachable.
  EXPECT_FALSE(sub->AddChildFile("/x y/f|1", true));
  EXPECT_FALSE(dir->AddChildDir("/x y/"));
  EXPECT_FALSE(top->AddChildDir("/"));
  EXPECT_EQ(ChildNames(sub.get()), std::vector<std::string>{"f|1"});
}

// An item holds its name in its own block: names of every length around the block's steps,
// escaped or not, come back whole for files and folders alike.
TEST(CatalogTree, NamesOfEveryLengthComeBackWhole) {
  CFileList list;
  for (const size_t length : {size_t{1}, size_t{7}, size_t{8}, size_t{15}, size_t{16}, size_t{23}, size_t{24},
                              size_t{100}, size_t{255}}) {
    // An escaped "|" takes three characters, so a name of 255 of them needs 765 in line form,
    // while 'n' stays one for one.
    for (const char fill : {'n', '%', '|'}) {
      const std::string name(length, fill);
      // The folder and the file get the same name, so one path tests both kinds. Length and fill
      // in the outer folder keep the rounds apart, as in "/d7n/nnnnnnn/nnnnnnn".
      const std::string folder = "/d" + std::to_string(length) + fill + "/" + name + "/";
      CRefPtr<CFileItem> file = list.AddItem(folder + name, 0);
      ASSERT_TRUE(file) << length << fill;
      EXPECT_EQ(file->GetName(), name);
      EXPECT_EQ(file->GetFullPath(), folder + name);
      EXPECT_EQ(list.FindItem(folder + name).get(), file.get());
      CRefPtr<CFileItem> dir = list.FindItem(folder);
      ASSERT_TRUE(dir && dir->IsDirectory()) << length << fill;
      EXPECT_EQ(dir->GetName(), name + "/");
    }
  }
  CRefPtr<CFileItem> top = list.FindItem("");
  CTBCritSec hold(list.GetLock());
  // A file added while loading has no changed line yet.
  CRefPtr<CFileItem> loaded = top->FindChild("/", false)->AddChildFile("/loaded", true);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->IsLineChanged());
  // Leaving the loading state is what marks the line as changed here; nothing else happens to the
  // item between the two checks.
  loaded->SetLoading(false);
  EXPECT_TRUE(loaded->IsLineChanged());
}

TEST(CatalogTree, LargeFoldersFindEveryChildWhileFilesComeAndGo) {
  CFileList list;
  // Names with escaped characters, names that differ only in case, and a folder beside files.
  auto name = [](int i) {
    const char* shapes[] = {"f", "F", "a|", "p%", "line\r"};
    // The number makes every name unique, and i % 5 picks the shape: 1 gives "F1", 7 gives "a|7".
    // No file is therefore called "f7", which leaves that name free for the folder added below.
    return shapes[i % 5] + std::to_string(i);
  };
  constexpr int kCount = 3000;
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(list.AddItem("/big/" + name(i), 0)) << i;
  ASSERT_TRUE(list.AddItem("/big/f7/inner", 0));
  // Takes out 1000 of the 3000 files, spread over the whole folder, so the lookups that follow run
  // against a folder with gaps throughout.
  for (int i = 0; i < kCount; i += 3) ASSERT_TRUE(list.RemoveItem("/big/" + name(i))) << i;
  for (int i = 0; i < kCount; ++i) {
    CRefPtr<CFileItem> item = list.FindItem("/big/" + name(i));
    if (i % 3 == 0) {
      EXPECT_FALSE(item) << i;
    } else {
      ASSERT_TRUE(item) << i;
      EXPECT_EQ(item->GetName(), name(i));
    }
  }
  // Adding again finds the file that is there, and re-adds one that was removed.
  CRefPtr<CFileItem> kept = list.FindItem("/big/" + name(1));
  EXPECT_EQ(list.AddItem("/big/" + name(1), 0).get(), kept.get());
  EXPECT_TRUE(list.AddItem("/big/" + name(0), 0));
  EXPECT_TRUE(list.FindItem("/big/" + name(0)));
  CRefPtr<CFileItem> folder = list.FindItem("/big/f7/");
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->IsDirectory());
  // 3000 files less the 1000 removed, plus the re-added name(0) and "/big/f7/inner", make 2002.
  // Adding name(1) again found the existing file and counts for nothing.
  EXPECT_EQ(list.GetAllFilePaths()->size(), static_cast<size_t>(kCount - kCount / 3 + 2));
}

TEST(CatalogTree, SearchesCompareWholeComponents) {
  CFileList list;
  list.AddItem("/Docs/x", 0);
  // "/Doc" is a prefix of "/Docs" and must not match it; the next line checks that letter case
  // counts too.
  EXPECT_FALSE(list.FindItem("/Doc/x"));
  EXPECT_FALSE(list.FindItem("/Docs/X"));
  EXPECT_TRUE(list.FindItem("/Docs/x"));
  EXPECT_EQ(list.GetItemStatus("/Doc/x"), kFileNotInList);
  EXPECT_EQ(list.GetItemStatus("/Docs/"), kFilePending);
}

TEST(CatalogTree, ReadsTheFileStatusOrZeroesIt) {
  qb::test::TempDir dir;
  const std::string path = dir.File("data.bin");
  ASSERT_TRUE(qb::test::WriteTextFile(path, "12345"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  CFileList list;
  CRefPtr<CFileItem> real = list.AddItem(path, 0);
  ASSERT_TRUE(real);
  EXPECT_EQ(real->GetSize(), 5);
  EXPECT_EQ(real->GetModTime(), st.st_mtime);
  EXPECT_EQ(real->GetAttributes(), 0x20);
  // A file that does not exist is still accepted into the list; its size, time and attributes are
  // all zero.
  CRefPtr<CFileItem> missing = list.AddItem(dir.File("gone.bin"), 0);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->GetSize(), 0);
  EXPECT_EQ(missing->GetModTime(), 0);
  EXPECT_EQ(missing->GetAttributes(), 0);
}

TEST(CatalogTree, AStatusTheCallerReadIsTakenByANewItemOnly) {
  qb::test::TempDir dir;
  CFileStatus known;
  // Non-zero values are needed here: reading the missing file would give zeros, so these numbers
  // can only have come from the caller.
  known.m_size = 4096;
  known.m_mtime = 1700000000;
  known.m_attribute = 0x21;
  CFileList list;
  // Not on disk: the item shows what the caller read, not a second read of its own.
  CRefPtr<CFileItem> added = list.AddItem(dir.File("seen.bin"), 0, &known);
  ASSERT_TRUE(added);
  EXPECT_EQ(added->GetSize(), 4096);
  EXPECT_EQ(added->GetModTime(), 1700000000);
  EXPECT_EQ(added->GetAttributes(), 0x21);
  // An item already there keeps its own status.
  CFileStatus later = known;
  later.m_size = 1;
  later.m_mtime = 1800000000;
  CRefPtr<CFileItem> again = list.AddItem(dir.File("seen.bin"), 0, &later);
  ASSERT_EQ(again.get(), added.get());
  EXPECT_EQ(again->GetSize(), 4096);
  EXPECT_EQ(again->GetModTime(), 1700000000);
}

TEST(CatalogTree, StatusOfDirectoriesSummarisesTheFilesBelow) {
  CFileList list;
  CRefPtr<CFileItem> a = list.AddItem("/d/sub/a", 0);
  CRefPtr<CFileItem> b = list.AddItem("/d/b", 0);
  EXPECT_EQ(list.GetItemStatus("/d/"), kFilePending);
  // With only a backed up, "/d/sub/" is complete, but "/d/" still has b pending and stays pending.
  // One unfinished file anywhere below is enough for that.
  list.UpdateBackupStatus(a.get(), kFileBackedUp, -1, 0, 0);
  EXPECT_EQ(list.GetItemStatus("/d/sub/"), kFileBackedUp);
  EXPECT_EQ(list.GetItemStatus("/d/"), kFilePending);
  list.UpdateBackupStatus(b.get(), kFileBackedUp, -1, 0, 0);
  EXPECT_EQ(list.GetItemStatus("/d/"), kFileBackedUp);
  EXPECT_EQ(list.GetItemStatus("/d/b"), kFileBackedUp);
  EXPECT_EQ(list.GetItemStatus("/e/"), kFileNotInList);
}

TEST(CatalogTree, RemovedAndResetItemsStayUsableByTheirHolders) {
  CFileList list;
  CRefPtr<CFileItem> a = list.AddItem("/d/a", 0);
  CRefPtr<CFileItem> b = list.AddItem("/d/sub/b", 0);
  CRefPtr<CFileItem> c = list.AddItem("/d/c", 0);
  // RemoveItem takes out files only: a folder is refused, as is a path that is not held.
  EXPECT_FALSE(list.RemoveItem("/d/"));
  EXPECT_FALSE(list.RemoveItem("/d/zz"));
  EXPECT_TRUE(list.RemoveItem("/d/a"));
  EXPECT_FALSE(list.FindItem("/d/a"));
  // The reference held here keeps the item alive after it has left the tree, and its full path can
  // still be built.
  EXPECT_EQ(a->GetFullPath(), "/d/a");
  EXPECT_TRUE(list.FindItem("/d/c"));

  // Removing the last file of a folder keeps the folder.
  EXPECT_TRUE(list.RemoveItem("/d/sub/b"));
  CRefPtr<CFileItem> sub = list.FindItem("/d/sub/");
  ASSERT_TRUE(sub);
  EXPECT_TRUE(sub->GetChildren().empty());

  // The whole tree goes; what callers hold keeps its path.
  list.ResetAllBackupState();
  EXPECT_FALSE(list.FindItem("/d/c"));
  EXPECT_EQ(c->GetFullPath(), "/d/c");
  EXPECT_EQ(sub->GetFullPath(), "/d/sub/");
  EXPECT_EQ(b->GetFullPath(), "/d/sub/b");
  // After Kill the list takes no new files and answers status queries as if it held nothing.
  list.Kill();
  EXPECT_FALSE(list.AddItem("/d/x", 0));
  EXPECT_EQ(list.GetItemStatus("/d/"), kFileNotInList);
}

TEST(CatalogTree, ScanVisitsEveryFileOnceFilesBeforeSubfolders) {
  CFileList list;
  for (const char* path : {"/r/s/x", "/r/a", "/r/s/y", "/r/b", "/r/t/z"}) list.AddItem(path, 0);
  auto scan = [&] {
    std::vector<std::string> seen;
    while (CRefPtr<CFileItem> item = list.GetNextScanItem()) seen.push_back(item->GetFullPath());
    return seen;
  };
  // In order of adding, "/r/" holds s/, a, b and t/. The scan takes a and b first and only then
  // goes down into s/ and t/.
  const std::vector<std::string> order{"/r/a", "/r/b", "/r/s/x", "/r/s/y", "/r/t/z"};
  EXPECT_EQ(scan(), order);
  // A finished pass stays finished: further calls return nothing until ResetScanCursor starts a
  // new one.
  EXPECT_TRUE(scan().empty());
  list.ResetScanCursor();
  CRefPtr<CFileItem> first = list.GetNextScanItem();
  list.RemoveItem("/r/a");  // the cursor's file leaves the tree; the pass goes on
  EXPECT_EQ(scan(), (std::vector<std::string>{"/r/b", "/r/s/x", "/r/s/y", "/r/t/z"}));
  // Collectors go depth-first in child order.
  EXPECT_EQ(*list.GetAllFilePaths(), (std::vector<std::string>{"/r/s/x", "/r/s/y", "/r/b", "/r/t/z"}));
}

TEST(CatalogTree, DeletedItemsAreReportedOncePerKind) {
  CFileList list;
  CRefPtr<CFileItem> a = list.AddItem("/d/a", 0);
  CRefPtr<CFileItem> b = list.AddItem("/d/b", 0);
  // With nothing to report the result is null, not an empty list, so callers must test it before
  // use.
  EXPECT_FALSE(list.GetDeletedItems(false));
  list.SetItemDeleted(a.get(), false);
  list.SetItemDeleted(b.get(), true);
  EXPECT_EQ(a->GetDeletedFlags(), kDeleted);
  EXPECT_EQ(b->GetDeletedFlags(), kDeleted | kDeletedByRules);
  // b carries kDeleted as well, yet is left out here: an item deleted by rules is reported only
  // when that kind is asked for.
  auto plain = list.GetDeletedItems(false);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, std::vector<std::string>{"/d/a"});
  // Fetching the report uses it up, but the items themselves stay in the tree, as the last check
  // shows.
  EXPECT_FALSE(list.GetDeletedItems(false));
  auto byRules = list.GetDeletedItems(true);
  ASSERT_TRUE(byRules);
  EXPECT_EQ(*byRules, std::vector<std::string>{"/d/b"});
  EXPECT_TRUE(list.FindItem("/d/a"));
}

TEST(CatalogTree, DeletionsStillDueWhenTheCatalogueWasWrittenAreReportedAfterItLoads) {
  qb::test::TempDir dir;
  const std::string file = dir.File("catalogue.dat");
  {
    CFileList list;
    CRefPtr<CFileItem> a = list.AddItem("/d/a", 0);
    CRefPtr<CFileItem> b = list.AddItem("/d/b", 0);
    list.AddItem("/d/c", 0);
    list.SetItemDeleted(a.get(), false);
    list.SetItemDeleted(b.get(), true);
    // Written before GetDeletedItems is called, since fetching the deletions would use them up and
    // leave none due in the file.
    ASSERT_EQ(list.Flush(file.c_str(), false, false), 0);
  }
  CFileList loaded;
  ASSERT_EQ(loaded.LoadFromFile(file, true), 0);
  auto plain = loaded.GetDeletedItems(false);
  ASSERT_TRUE(plain) << "due again after the load";
  EXPECT_EQ(*plain, std::vector<std::string>{"/d/a"});
  auto byRules = loaded.GetDeletedItems(true);
  ASSERT_TRUE(byRules);
  EXPECT_EQ(*byRules, std::vector<std::string>{"/d/b"});

  // A catalogue without deleted files reports none.
  CFileList clean;
  clean.AddItem("/d/c", 0);
  ASSERT_EQ(clean.Flush(file.c_str(), false, false), 0);
  ASSERT_EQ(loaded.LoadFromFile(file, true), 0);
  EXPECT_FALSE(loaded.GetDeletedItems(false));
  EXPECT_FALSE(loaded.GetDeletedItems(true));
}

}  // namespace

namespace {

// The pointers hold no reference, so the list they came from must keep the items alive during the
// call.
std::vector<std::string> PathsOf(const std::vector<CFileItem*>& items) {
  std::vector<std::string> paths;
  for (const CFileItem* item : items) paths.push_back(item->GetFullPath());
  return paths;
}

TEST(CatalogTree, CollectorsGiveTreeOrderAndOnlyTheirKind) {
  CFileList empty;
  EXPECT_TRUE(empty.GetAllFolders().empty()) << "the root alone is no folder";
  EXPECT_TRUE(empty.GetAllFiles().empty());

  FakeCatalogClock clock;
  CFileList list(&clock);
  for (const char* path : {"/b/x.txt", "/a/y.txt", "/b/c/z.txt", "/b/w.txt"}) ASSERT_TRUE(list.AddItem(path, 0));
  // Folders come in order of adding, not sorted, and a parent comes before its subfolders: "/b/"
  // and "/b/c/" precede "/a/".
  EXPECT_EQ(PathsOf(list.GetAllFolders()), (std::vector<std::string>{"/", "/b/", "/b/c/", "/a/"}));
  EXPECT_EQ(PathsOf(list.GetAllFiles()),
            (std::vector<std::string>{"/b/x.txt", "/b/c/z.txt", "/b/w.txt", "/a/y.txt"}));

  std::string folder;
  // For a file this gives the folder that contains it, for a folder its own path. The text goes
  // into the argument and the return value is 0.
  EXPECT_EQ(list.FindItem("/b/c/z.txt")->GetFolderPath(folder), 0);
  EXPECT_EQ(folder, "/b/c/");
  list.FindItem("/b/c/")->GetFolderPath(folder);
  EXPECT_EQ(folder, "/b/c/");
  list.FindItem("/")->GetFolderPath(folder);
  EXPECT_EQ(folder, "/");
}

}  // namespace
