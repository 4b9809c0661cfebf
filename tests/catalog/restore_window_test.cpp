#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "catalog/CFileList.h"
#include "support/TempDir.h"

namespace {

using qb::test::TempDir;
using qb::test::WriteTextFile;

const std::string kBom = "\xEF\xBB\xBF";

}  // namespace

namespace {

// A listing of files a.0 .. a.(n-1) in /a/ and b.0 .. in /b/, with the file /c/keep never asked
// for; every file of /a/ and /b/ marked for restore to /r/ when marked is set.
std::string WriteWindowListing(const qb::test::TempDir& dir, int perFolder, bool marked) {
  const std::string path = dir.File("TmpRestoreListing.tmp");
  std::string text = kBom + "101\r\n<\r\n/\r\n";
  for (const char* folder : {"a", "b"}) {
    text += std::string("<\r\n") + folder + "/\r\n";
    for (int i = 0; i < perFolder; ++i) {
      text += std::string(folder) + "." + std::to_string(i) + "|2|0|5|1|5|100|32|0|0|0|0|0\r\n";
    }
    text += ">\r\n";
  }
  text += "<\r\nc/\r\nkeep|2|0|7|1|7|100|32|0|0|0|0|0\r\n>\r\n>\r\n";
  WriteTextFile(path, text);
  if (marked) {
    CFileList whole;
    EXPECT_EQ(whole.LoadFromFile(path, true), 0);
    int32_t count = 0;
    int64_t bytes = 0;
    EXPECT_TRUE(whole.MarkForRestoreUnder("/a/", "/r/", 0, count, bytes, CRestoreRequester{1000, "/x/"}));
    EXPECT_TRUE(whole.MarkForRestoreUnder("/b/", "/r/", 0, count, bytes, CRestoreRequester{1000, "/x/"}));
    EXPECT_EQ(count, 2 * perFolder);
    EXPECT_EQ(whole.Flush(nullptr, false, false), 0);
  }
  return path;
}

// The files the listing's file asks to restore.
std::vector<std::string> MarkedInFile(const std::string& path) {
  CFileList list;
  EXPECT_EQ(list.LoadFromFile(path, true), 0);
  std::vector<std::string> marked;
  for (CFileItem* file : list.GetAllFiles()) {
    if (file->IsRestore()) marked.push_back(file->GetFullPath());
  }
  return marked;
}

}  // namespace

// A restore list held a window at a time hands out every file asked for exactly once, each
// with its target, across windows; its file keeps every file of the listing, and at each save
// asks for exactly the files not yet restored, so a service killed at any point after a save
// restores the rest and loses none.
TEST(CatalogFile, AWindowedRestoreListHandsOutEveryFileOnceAndItsFileLosesNone) {
  TempDir dir;
  const int perFolder = 7;
  const std::string path = WriteWindowListing(dir, perFolder, true);
  CFileList list;
  list.SetWindow(3);
  ASSERT_EQ(list.LoadFromFile(path, false), 0);
  EXPECT_TRUE(list.IsWindowed());
  EXPECT_LE(list.GetAllFiles().size(), 3u) << "only a window of the files is held";
  int32_t waiting = 0, total = 0;
  int64_t bytes = 0;
  list.GetRestoreCounts(waiting, bytes, total);
  EXPECT_EQ(waiting, 2 * perFolder);
  EXPECT_EQ(bytes, 2 * perFolder * 5);

  std::set<std::string> restored;
  std::vector<std::string> handedOut;
  for (int step = 0; step < 100; ++step) {
    CRefPtr<CFileItem> item = list.GetNextRestoreItem();
    if (!item) {
      if (!list.HasRestoresOutside()) break;
      ASSERT_EQ(list.Flush(nullptr, false, false), 0);
      continue;
    }
    const std::string file = item->GetFullPath();
    handedOut.push_back(file);
    EXPECT_EQ(item->GetRestorePath(), "/r/" + file.substr(1, 1) + "/" + file.substr(3));
    {
      CTBCritSec hold(list.GetLock());
      item->ClearRestore(true);
    }
    restored.insert(file);
    if (handedOut.size() % 2 == 0) {
      ASSERT_EQ(list.Flush(nullptr, false, false), 0);
      // What the file still asks for is exactly what was not restored by that save.
      std::vector<std::string> marked = MarkedInFile(path);
      for (const std::string& asked : marked) EXPECT_FALSE(restored.contains(asked)) << asked;
      EXPECT_EQ(marked.size() + restored.size(), static_cast<size_t>(2 * perFolder));
    }
  }
  EXPECT_EQ(handedOut.size(), static_cast<size_t>(2 * perFolder)) << "every file once";
  EXPECT_EQ(restored.size(), static_cast<size_t>(2 * perFolder));
  list.GetRestoreCounts(waiting, bytes, total);
  EXPECT_EQ(waiting, 0);
  EXPECT_EQ(total, 2 * perFolder);
  ASSERT_EQ(list.Flush(nullptr, false, false), 0);
  EXPECT_TRUE(MarkedInFile(path).empty());
  CFileList saved;
  ASSERT_EQ(saved.LoadFromFile(path, true), 0);
  EXPECT_EQ(saved.GetAllFiles().size(), static_cast<size_t>(2 * perFolder + 1)) << "no file of the listing lost";
  CRefPtr<CFileItem> keep = saved.FindItem("/c/keep");
  ASSERT_TRUE(keep);
  EXPECT_FALSE(keep->IsRestore());
  EXPECT_EQ(keep->GetSize(), 7);
}

// The window grows with the files waiting, so the passes that take in the next files stay few
// however long the listing, and every file is still handed out once.
TEST(CatalogFile, AWindowedRestoreListTakesInALongListingInAFewPasses) {
  for (const int perFolder : {16, 64, 512}) {
    SCOPED_TRACE(perFolder);
    TempDir dir;
    const std::string path = WriteWindowListing(dir, perFolder, true);
    CFileList list;
    list.SetWindow(2);
    ASSERT_EQ(list.LoadFromFile(path, false), 0);
    ASSERT_TRUE(list.IsWindowed());
    const size_t waiting = 2 * perFolder;
    const size_t window = std::max<size_t>(2, waiting / 8);
    std::set<std::string> handedOut;
    int passes = 0;
    for (int step = 0; step < 4 * perFolder; ++step) {
      EXPECT_LE(list.GetAllFiles().size(), window) << "the window holds a share of the files";
      CRefPtr<CFileItem> item = list.GetNextRestoreItem();
      if (!item) {
        if (!list.HasRestoresOutside()) break;
        ASSERT_EQ(list.Flush(nullptr, false, false), 0);
        ++passes;
        continue;
      }
      EXPECT_TRUE(handedOut.insert(item->GetFullPath()).second) << item->GetFullPath();
      CTBCritSec hold(list.GetLock());
      item->ClearRestore(true);
    }
    EXPECT_EQ(handedOut.size(), waiting) << "every file once";
    EXPECT_LE(passes, 9);
    ASSERT_EQ(list.Flush(nullptr, false, false), 0);
    EXPECT_TRUE(MarkedInFile(path).empty());
  }
}

// Marks and cancels reach the files outside the window too.
TEST(CatalogFile, AWindowedRestoreListMarksAndCancelsTheFilesOutsideItsWindow) {
  TempDir dir;
  const std::string path = WriteWindowListing(dir, 5, false);
  CFileList list;
  list.SetWindow(2);
  ASSERT_EQ(list.LoadFromFile(path, false), 0);
  ASSERT_TRUE(list.IsWindowed());
  EXPECT_TRUE(list.GetAllFiles().empty()) << "nothing asked for yet";
  int32_t count = 0;
  int64_t bytes = 0;
  EXPECT_FALSE(list.MarkForRestoreUnder("/none/", "/r/", 0, count, bytes, CRestoreRequester{1000, "/x/"}));
  ASSERT_TRUE(list.MarkForRestoreUnder("/b/", "/r/", 0, count, bytes, CRestoreRequester{1000, "/x/"}));
  EXPECT_EQ(count, 5);
  EXPECT_EQ(MarkedInFile(path).size(), 5u) << "the marks are in the file at once";
  list.MarkForRestore("/c/keep", "/t/keep", 0, count, bytes, CRestoreRequester{1001, "/y/"});
  EXPECT_EQ(count, 6);
  int32_t waiting = 0, total = 0;
  list.GetRestoreCounts(waiting, bytes, total);
  EXPECT_EQ(waiting, 6);
  ASSERT_EQ(list.Flush(nullptr, false, false), 0);
  EXPECT_EQ(list.GetAllFiles().size(), 2u);
  EXPECT_TRUE(list.CancelRestoreOf(1000).empty());
  EXPECT_EQ(MarkedInFile(path), std::vector<std::string>{"/c/keep"});
  list.GetRestoreCounts(waiting, bytes, total);
  EXPECT_EQ(waiting, 1);
  list.CancelRestore("/");
  EXPECT_TRUE(MarkedInFile(path).empty());
}

// A windowed list's saves between its marks leave the files the window does not touch as they
// stand; whatever order the folders are asked for in, and across a restart, the file written
// at every save holds every file of the listing, each one not yet restored asking for its own
// target for its requester, and no other.
TEST(CatalogFile, EverySaveOfAWindowedListHoldsEveryFileAndExactlyTheRestoresLeft) {
  struct Case {
    const char* name;
    std::vector<std::string> folders;  // asked for in this order, the next when half are restored
    int restartAfter;                  // files restored before the list is loaded again (0: never)
  };
  const Case cases[] = {
      {"one folder after the other", {"/a/", "/b/"}, 0},
      {"the later folder first", {"/b/", "/a/"}, 0},
      {"a folder inside one asked for", {"/a/", "/a/s/"}, 0},
      {"a restart between windows", {"/b/", "/a/"}, 8},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    TempDir dir;
    const int perFolder = 7;
    const std::string path = dir.File("TmpRestoreListing.tmp");
    std::string text = kBom + "101\r\n<\r\n/\r\n";
    std::vector<std::string> all;
    auto folder = [&](const std::string& name, const std::string& full, const std::string& inside) {
      text += "<\r\n" + name + "\r\n";
      for (int i = 0; i < perFolder; ++i) {
        // Names the line form escapes among them.
        const std::string file = "f|" + std::to_string(i);
        all.push_back(full + file);
        text += "f%7C" + std::to_string(i) + "|2|0|5|1|5|100|32|0|0|0|0|0\r\n";
        if (i == 3) text += inside;
      }
      text += ">\r\n";
    };
    std::string sub;
    std::swap(text, sub);
    folder("s/", "/a/s/", "");
    std::swap(text, sub);
    folder("a/", "/a/", sub);
    folder("b/", "/b/", "");
    text += "<\r\nc/\r\nkeep|2|0|7|1|7|100|32|0|0|0|0|0\r\n>\r\n>\r\n";
    all.push_back("/c/keep");
    WriteTextFile(path, text);

    auto list = std::make_unique<CFileList>();
    auto load = [&] {
      list = std::make_unique<CFileList>();
      list->SetWindow(3);
      ASSERT_EQ(list->LoadFromFile(path, false), 0);
      ASSERT_TRUE(list->IsWindowed());
    };
    load();
    std::map<std::string, std::string> asked;  // file, target
    std::set<std::string> restored;
    size_t next = 0;
    auto ask = [&] {
      const std::string& under = test.folders[next++];
      int32_t count = 0;
      int64_t bytes = 0;
      ASSERT_TRUE(list->MarkForRestoreUnder(under, "/r/", 0, count, bytes, CRestoreRequester{1000, "/x/"}));
      for (const std::string& file : all) {
        if (file.starts_with(under)) asked[file] = "/r/" + file.substr(under.rfind('/', under.size() - 2) + 1);
      }
      for (const std::string& file : restored) {
        if (file.starts_with(under)) restored.erase(file);
      }
    };
    auto check = [&] {
      CFileList whole;
      ASSERT_EQ(whole.LoadFromFile(path, true), 0);
      std::vector<std::string> files;
      for (CFileItem* file : whole.GetAllFiles()) {
        const std::string full = file->GetFullPath();
        files.push_back(full);
        const bool waits = asked.contains(full) && !restored.contains(full);
        EXPECT_EQ(file->IsRestore(), waits) << full;
        if (file->IsRestore()) {
          EXPECT_EQ(file->GetRestorePath(), asked[full]) << full;
          EXPECT_EQ(file->GetRestoreRequester().uid, 1000) << full;
        }
      }
      std::sort(files.begin(), files.end());
      std::vector<std::string> expected = all;
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(files, expected) << "no file of the listing lost";
    };
    ask();
    std::vector<std::string> twice;
    for (int step = 0; step < 200; ++step) {
      CRefPtr<CFileItem> item = list->GetNextRestoreItem();
      if (!item) {
        if (list->HasRestoresOutside()) {
          ASSERT_EQ(list->Flush(nullptr, false, false), 0);
          check();
          continue;
        }
        if (next < test.folders.size()) {
          ask();
          continue;
        }
        break;
      }
      const std::string file = item->GetFullPath();
      EXPECT_EQ(item->GetRestorePath(), asked[file]) << file;
      {
        CTBCritSec hold(list->GetLock());
        item->ClearRestore(true);
      }
      if (!restored.insert(file).second) twice.push_back(file);
      if (restored.size() % 2 == 0) {
        ASSERT_EQ(list->Flush(nullptr, false, false), 0);
        check();
      }
      if (next < test.folders.size() && restored.size() == static_cast<size_t>(perFolder / 2)) ask();
      if (static_cast<int>(restored.size()) == test.restartAfter) {
        ASSERT_EQ(list->Flush(nullptr, false, false), 0);
        load();
      }
    }
    EXPECT_TRUE(twice.empty()) << twice.front();
    EXPECT_EQ(restored.size(), asked.size()) << "every file asked for, once";
    ASSERT_EQ(list->Flush(nullptr, false, false), 0);
    check();
  }
}

// A listing whose first copy is not whole, or that holds a name twice, is held whole.
TEST(CatalogFile, AListingThatIsNotWholeOrHoldsANameTwiceIsHeldWhole) {
  const std::string marked = "|2|0|5|1|5|100|32|0|0|0|0|0|2|0|1000|/x/|/r/f\r\n";
  const std::string cases[] = {
      kBom + "101\r\n<\r\n/\r\n<\r\nd/\r\nf" + marked + "garbage\r\n>\r\n>\r\n",
      kBom + "101\r\n<\r\n/\r\n<\r\nd/\r\ng|2|0|5|1|5|50|32\r\nh" + marked + "g" + marked + ">\r\n>\r\n",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    TempDir dir;
    WriteTextFile(dir.File("l"), text);
    CFileList list;
    list.SetWindow(1);
    ASSERT_EQ(list.LoadFromFile(dir.File("l"), false), 0);
    EXPECT_FALSE(list.IsWindowed());
  }
}
