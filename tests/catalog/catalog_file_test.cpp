#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "catalog/CFileList.h"
#include "platform/File.h"
#include "support/FakeEnv.h"
#include "support/TempDir.h"
#include "support/TraceCapture.h"
#include "tests/catalog/FakeCatalogClock.h"

namespace {

using qb::test::ReadTextFile;
using qb::test::TempDir;
using qb::test::WriteTextFile;

const std::string kBom = "\xEF\xBB\xBF";

// A one-file catalogue in canonical form.
const std::string kGood = kBom +
                          "101\r\n<\r\n/\r\n<\r\nd/\r\n"
                          "a|2|0|5|1|5|100|32|0|100|0|0|0\r\n"
                          ">\r\n>\r\n";

std::vector<std::string> Paths(CFileList& list) {
  auto paths = list.GetAllFilePaths();
  return paths ? *paths : std::vector<std::string>{};
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A first start finds none of the three copies: said as what it is, with no error lines, and
// the catalogue starts empty.
TEST(CatalogFile, NoCopyAtAllIsAFirstStartNotAnError) {
  TempDir dir;
  const std::string path = dir.File("FileList.txt");
  qb::test::TraceCapture trace;
  CFileList loaded;
  EXPECT_NE(loaded.LoadFromFile(path, false), 0);
  EXPECT_TRUE(trace.Contains("(a first start): starting empty")) << trace.Text();
  EXPECT_FALSE(trace.Contains("File does not exist")) << trace.Text();
  EXPECT_FALSE(trace.Contains("FAILED reading 1st copy")) << trace.Text();
  const auto paths = loaded.GetAllFilePaths();
  EXPECT_TRUE(!paths || paths->empty());
}

TEST(CatalogFile, SavesTheExactBytesAndLoadsTheSameTree) {
  TempDir dir;
  const std::string path = dir.File("BackupData1.dat");
  FakeCatalogClock clock(1700000000);
  CFileList list(&clock);
  CRefPtr<CFileItem> a = list.AddItem("/home/u/a.txt", 10);
  list.UpdateBackupStatus(a.get(), kFilePending, 1234, 1690000000, 10);
  list.UpdateBackupStatus(a.get(), kFileBackedUp, -1, 0, 10);
  CRefPtr<CFileItem> r = list.AddItem("/home/u/docs/r.txt", 10);
  int32_t count = 0;
  int64_t bytes = 0;
  list.MarkForRestore("/home/u/docs/r.txt", "/tmp/out/r.txt", 7, count, bytes);
  list.AddItem("/home/v/x", 10);
  list.RemoveItem("/home/v/x");

  ASSERT_EQ(list.Flush(path.c_str(), false, true), 0);
  const std::string expected = kBom +
                               "101\r\n"
                               "<\r\n/\r\n<\r\nhome/\r\n<\r\nu/\r\n"
                               "a.txt|2|0|1234|1|1234|1690000000|0|0|1700000000|0|0|0\r\n"
                               "<\r\ndocs/\r\n"
                               "r.txt|1|0|0|1|0|0|0|0|0|0|0|1700000600|1|7|/tmp/out/r.txt\r\n"
                               ">\r\n>\r\n"
                               "<\r\nv/\r\n>\r\n"
                               ">\r\n>\r\n";
  EXPECT_EQ(ReadTextFile(path), expected);
  EXPECT_EQ(ReadTextFile(path + "2"), expected);
  EXPECT_EQ(ReadTextFile(path + "3"), expected);
  EXPECT_FALSE(Exists(path + ".~tmp"));

  CFileList loaded(&clock);
  ASSERT_EQ(loaded.LoadFromFile(path, true), 0);
  EXPECT_EQ(Paths(loaded), (std::vector<std::string>{"/home/u/a.txt", "/home/u/docs/r.txt"}));
  CRefPtr<CFileItem> r2 = loaded.FindItem("/home/u/docs/r.txt");
  ASSERT_TRUE(r2);
  EXPECT_TRUE(r2->IsRestore());
  EXPECT_EQ(r2->GetRestoreLastWriteTime(), 7);
  EXPECT_EQ(r2->GetRestorePath(), "/tmp/out/r.txt");
  EXPECT_TRUE(loaded.FindItem("/home/v/"));
  EXPECT_FALSE(loaded.IsDirty());
  ASSERT_EQ(loaded.Flush(dir.File("again").c_str(), false, false), 0);
  EXPECT_EQ(ReadTextFile(dir.File("again")), expected);

  CFileList empty(&clock);
  ASSERT_EQ(empty.Flush(dir.File("empty").c_str(), false, false), 0);
  EXPECT_EQ(ReadTextFile(dir.File("empty")), kBom + "101\r\n");
  EXPECT_EQ(loaded.LoadFromFile(dir.File("empty"), true), 0);
  EXPECT_TRUE(Paths(loaded).empty());
}

TEST(CatalogFile, ARestoreKeepsItsRequesterAndPlacedTargetAcrossASave) {
  TempDir dir;
  const std::string path = dir.File("TmpRestoreListing.tmp");
  FakeCatalogClock clock(1700000000);
  CFileList list(&clock);
  CRefPtr<CFileItem> r = list.AddItem("/home/u/r.txt", 10);
  int32_t count = 0;
  int64_t bytes = 0;
  list.MarkForRestore("/home/u/r.txt", "/home/u/out|1/r.txt", 7, count, bytes, {1000, "/home/u/fall back/"});
  {
    CTBCritSec hold(list.GetLock());
    r->SetRestorePlaced("/home/u/fall back/home/u/out|1/r.txt");
  }
  ASSERT_EQ(list.Flush(path.c_str(), false, false), 0);
  EXPECT_NE(ReadTextFile(path).find("|0|0|0|1700000600|2|7|1000|/home/u/fall back/|/home/u/out%7C1/r.txt"
                                    "|/home/u/fall back/home/u/out%7C1/r.txt\r\n"),
            std::string::npos)
      << ReadTextFile(path);

  CFileList loaded(&clock);
  ASSERT_EQ(loaded.LoadFromFile(path, false), 0);
  CRefPtr<CFileItem> item = loaded.FindItem("/home/u/r.txt");
  ASSERT_TRUE(item);
  EXPECT_TRUE(item->IsRestore());
  EXPECT_EQ(item->GetRestoreLastWriteTime(), 7);
  EXPECT_EQ(item->GetRestorePath(), "/home/u/out|1/r.txt");
  EXPECT_EQ(item->GetRestorePlaced(), "/home/u/fall back/home/u/out|1/r.txt");
  EXPECT_EQ(item->GetRestoreDestination(), item->GetRestorePlaced());
  EXPECT_EQ(item->GetRestoreRequester().uid, 1000);
  EXPECT_EQ(item->GetRestoreRequester().folder, "/home/u/fall back/");

  // Another requester's request leaves the item as it was asked for.
  count = 0;
  loaded.MarkForRestore("/", "/tmp/all", 0, count, bytes, {1001, "/home/w/"});
  EXPECT_EQ(count, 0);
  EXPECT_EQ(item->GetRestorePath(), "/home/u/out|1/r.txt");
  EXPECT_EQ(item->GetRestoreRequester().uid, 1000);
  // Its own requester may ask again, to another target.
  loaded.MarkForRestore("/", "/tmp/all", 0, count, bytes, {1000, "/home/u/"});
  EXPECT_EQ(count, 1);
  EXPECT_EQ(item->GetRestorePath(), "/tmp/all/home/u/r.txt");
  EXPECT_EQ(item->GetRestorePlaced(), "");
}

// A folder's request gives each file its own target (a name that needs escaping too), and a
// renamed file keeps its new name; the lines say so, and a load and a second save give the
// same targets and the same bytes.
TEST(CatalogFile, EveryFileOfAFolderRequestKeepsItsTargetAcrossASave) {
  TempDir dir;
  const std::string path = dir.File("TmpRestoreListing.tmp");
  FakeCatalogClock clock(1700000000);
  CFileList list(&clock);
  for (const char* file : {"/h/d/a|b", "/h/d/s/c", "/h/e"}) list.AddItem(file, 10);
  int32_t count = 0;
  int64_t bytes = 0;
  list.MarkForRestore("/h/d/", "/r/", 0, count, bytes, {1000, "/home/u/"});
  list.MarkForRestore("/h/e", "/r/e2", 5, count, bytes, {1000, "/home/u/"});
  ASSERT_EQ(count, 3);
  ASSERT_EQ(list.Flush(path.c_str(), false, false), 0);
  const std::string saved = ReadTextFile(path);
  for (const char* fields : {"|2|0|1000|/home/u/|/r/d/a%7Cb\r\n", "|2|0|1000|/home/u/|/r/d/s/c\r\n",
                             "|2|5|1000|/home/u/|/r/e2\r\n"}) {
    EXPECT_NE(saved.find(fields), std::string::npos) << fields << " in\n" << saved;
  }

  CFileList loaded(&clock);
  ASSERT_EQ(loaded.LoadFromFile(path, false), 0);
  const std::vector<std::pair<std::string, std::string>> targets = {
      {"/h/d/a|b", "/r/d/a|b"}, {"/h/d/s/c", "/r/d/s/c"}, {"/h/e", "/r/e2"}};
  for (const auto& [file, target] : targets) {
    CRefPtr<CFileItem> item = loaded.FindItem(file);
    ASSERT_TRUE(item) << file;
    EXPECT_TRUE(item->IsRestore()) << file;
    EXPECT_EQ(item->GetRestorePath(), target);
    EXPECT_EQ(item->GetRestoreDestination(), target);
    EXPECT_EQ(item->GetRestoreRequester().uid, 1000);
    EXPECT_EQ(item->GetRestoreRequester().folder, "/home/u/");
  }
  EXPECT_EQ(loaded.FindItem("/h/e")->GetRestoreLastWriteTime(), 5);
  ASSERT_EQ(loaded.Flush(dir.File("again").c_str(), false, false), 0);
  EXPECT_EQ(ReadTextFile(dir.File("again")), saved);
}

// The versions the service backed up keep the uid that owned each, newest first, across a
// save; a line written before uids were recorded, or one whose uid field holds no uid, loads
// with none recorded, the latter traced with its line; a listing loaded into the catalogue
// keeps none.
TEST(CatalogFile, TheRecordedOwnersOfBackedUpVersionsSurviveASaveAndOlderLinesLoad) {
  TempDir dir;
  const std::string path = dir.File("BackupData1.dat");
  FakeCatalogClock clock(1700000000);
  CFileList list(&clock);
  CRefPtr<CFileItem> item = list.AddItem("/home/u/r.txt", 0);
  ASSERT_TRUE(item);
  list.RecordBackedUpVersion(item.get(), CFileItemHistoryEntry{5, 100, 0x20 | (0600 << 17) | 0x20000000, 0});
  list.RecordBackedUpVersion(item.get(), CFileItemHistoryEntry{6, 200, 0x20 | (0644 << 17) | 0x20000000, 1000});
  list.RecordBackedUpVersion(item.get(), CFileItemHistoryEntry{6, 200, 0x20 | (0644 << 17) | 0x20000000, 1000});
  // With its group, whether others could reach it and its number at the server.
  list.RecordBackedUpVersion(item.get(),
                             CFileItemHistoryEntry{7, 300, 0x20 | (0604 << 17) | 0x20000000, 1000, 100, 0, 1700000300});
  ASSERT_EQ(list.Flush(path.c_str(), false, false), 0);
  EXPECT_NE(ReadTextFile(path).find("|#1000,100,0,1700000300|#1000|#0\r\n"), std::string::npos) << ReadTextFile(path);

  CFileList loaded(&clock);
  ASSERT_EQ(loaded.LoadFromFile(path, false), 0);
  std::vector<CFileItemHistoryEntry> versions = loaded.GetRecordedVersions("/home/u/r.txt");
  ASSERT_EQ(versions.size(), 3u);
  EXPECT_EQ(versions[0].m_nModTime, 300);
  EXPECT_EQ(versions[0].m_nOwnerGid, 100);
  EXPECT_EQ(versions[0].m_nOthersReach, 0);
  EXPECT_EQ(versions[0].m_nVersion, 1700000300);
  EXPECT_EQ(versions[1].m_nModTime, 200);
  EXPECT_EQ(versions[1].m_nOwnerUid, 1000);
  EXPECT_EQ(versions[1].m_nOwnerGid, -1);
  EXPECT_EQ(versions[1].m_nOthersReach, -1);
  EXPECT_EQ(versions[1].m_nVersion, 0);
  EXPECT_EQ(versions[2].m_nModTime, 100);
  EXPECT_EQ(versions[2].m_nOwnerUid, 0);
  loaded.ForgetRecordedOwners();
  EXPECT_TRUE(loaded.GetRecordedVersions("/home/u/r.txt").empty());

  const struct {
    const char* line;
    size_t recorded;
    bool traced;  // as holding a uid that cannot be read
  } lines[] = {
      {"a|2|0|5|2|5|100|32|5|90|32|0|100|0|0|0", 0, false},               // before uids were recorded
      {"a|2|0|5|2|5|100|32|5|90|32|0|100|0|0|0|~ann|~|#1000", 1, false},  // a listing's owners, then a uid
      {"a|2|0|5|2|5|100|32|5|90|32|0|100|0|0|0|#x", 0, true},             // no uid
      {"a|2|0|5|2|5|100|32|5|90|32|0|100|0|0|0|#|#-7", 0, true},          // a second uid below 0
      {"a|2|0|5|2|5|100|32|5|90|32|0|100|0|0|0|#|#7", 0, false},          // more uids than versions
      {"a|2|0|5|2|5|100|32|5|90|32|0|100|0|0|0|#7,8,1,9", 1, false},      // with group, reach and number
      {"a|2|0|5|2|5|100|32|5|90|32|0|100|0|0|0|#7,8,2,9", 0, true},       // a reach that is no answer
      {"a|2|0|5|2|5|100|32|5|90|32|0|100|0|0|0|#7,8", 0, true},           // cut short
  };
  for (const auto& c : lines) {
    ASSERT_TRUE(WriteTextFile(path, kBom + "101\r\n<\r\n/\r\n<\r\nd/\r\n" + c.line + "\r\n>\r\n>\r\n"));
    qb::test::TraceCapture trace;
    CFileList old(&clock);
    ASSERT_EQ(old.LoadFromFile(path, true), 0) << c.line;
    ASSERT_TRUE(old.FindItem("/d/a")) << c.line;
    EXPECT_EQ(old.GetRecordedVersions("/d/a").size(), c.recorded) << c.line;
    EXPECT_EQ(trace.Contains(path + " line 6 holds a uid that cannot be read, taken as none: " + c.line), c.traced)
        << trace.Text();
  }
}

// Earlier versions are held in a compact form: every field keeps its value at the edges of its
// range, all 30 entries, whether or not the file has other state beside them (a failure that
// comes and goes), and a save writes what a load read.
TEST(CatalogFile, EarlierVersionsKeepEveryFieldAtTheEdgesOfItsRange) {
  TempDir dir;
  const std::string path = dir.File("BackupData1.dat");
  FakeCatalogClock clock(1700000000);
  CFileList list(&clock);
  list.SetRetryPolicy(1, 86400, 86400);
  CRefPtr<CFileItem> item = list.AddItem("/home/u/edges.txt", 0);
  ASSERT_TRUE(item);
  const CFileItemHistoryEntry edges[] = {
      {-1, INT64_MIN, INT32_MIN, 0, -1, -1, 0},
      {INT64_MAX, INT64_MAX, INT32_MAX, INT32_MAX, INT32_MAX, 1, INT64_MAX},
      {0, 0, 0, 1000, 100, 0, 1},
      {4096, 1700000000, 0x20 | (0644 << 17) | 0x20000000, 127, 128, 1, 16383},
  };
  std::vector<CFileItemHistoryEntry> recorded;  // newest first
  for (int i = 0; i < 40; ++i) {
    CFileItemHistoryEntry version = edges[i % 4];
    version.m_nVersion = i < 4 ? version.m_nVersion : i;
    list.RecordBackedUpVersion(item.get(), version);
    recorded.insert(recorded.begin(), version);
  }
  recorded.resize(kMaxHistoryEntries - 1);
  auto expectRecorded = [&](CFileList& in, const char* when) {
    std::vector<CFileItemHistoryEntry> versions = in.GetRecordedVersions("/home/u/edges.txt");
    ASSERT_EQ(versions.size(), recorded.size()) << when;
    for (size_t i = 0; i < versions.size(); ++i) {
      const CFileItemHistoryEntry& got = versions[i];
      const CFileItemHistoryEntry& want = recorded[i];
      EXPECT_EQ(std::vector<int64_t>({got.m_nSize, got.m_nModTime, got.m_nAttributes, got.m_nOwnerUid,
                                      got.m_nOwnerGid, got.m_nOthersReach, got.m_nVersion}),
                std::vector<int64_t>({want.m_nSize, want.m_nModTime, want.m_nAttributes, want.m_nOwnerUid,
                                      want.m_nOwnerGid, want.m_nOthersReach, want.m_nVersion}))
          << when << " entry " << i + 1;
    }
  };
  expectRecorded(list, "recorded");
  list.SetBackupFailure(item.get(), 17, 5);
  list.SetBackupFailure(item.get(), 17, 5);
  expectRecorded(list, "with a failure");
  list.UpdateBackupStatus(item.get(), kFileBackedUp, 0, 0, 0);
  expectRecorded(list, "after the failure");

  ASSERT_EQ(list.Flush(path.c_str(), false, false), 0);
  const std::string saved = ReadTextFile(path);
  CFileList loaded(&clock);
  ASSERT_EQ(loaded.LoadFromFile(path, true), 0);
  expectRecorded(loaded, "loaded");
  const std::string again = dir.File("again.dat");
  ASSERT_EQ(loaded.Flush(again.c_str(), false, false), 0);
  EXPECT_EQ(ReadTextFile(again), saved);
}

TEST(CatalogFile, WritesReadLinesBackByteForByteUntilTheyChange) {
  TempDir dir;
  // History of two versions, numbers not in canonical form, LF line ends, no BOM.
  const std::string text =
      "100\n<\n/\n<\nd/\n"
      "h.txt|2|0|10|2|10|1600000000|32|8|1500000000|33|0|1600000001|0|0|0\n"
      "odd|0002|0|+7|1|7|5|32\n"
      ">\n>\n";
  WriteTextFile(dir.File("in"), text);
  CFileList list;
  ASSERT_EQ(list.LoadFromFile(dir.File("in"), true), 0);
  CRefPtr<CFileItem> h = list.FindItem("/d/h.txt");
  ASSERT_TRUE(h);
  ASSERT_EQ(h->GetHistoryCount(), 2);
  EXPECT_EQ(h->GetHistory(1).m_nSize, 8);
  EXPECT_EQ(h->GetHistory(1).m_nModTime, 1500000000);
  EXPECT_EQ(h->GetHistory(1).m_nAttributes, 33);
  CRefPtr<CFileItem> odd = list.FindItem("/d/odd");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->GetStatus(), 2);
  EXPECT_EQ(odd->GetBackedUpSize(), 7);
  EXPECT_EQ(odd->GetLastTime(), 0);  // the line ends after its history

  ASSERT_EQ(list.Flush(dir.File("out").c_str(), false, false), 0);
  std::string crlf = kBom + "101\r\n<\r\n/\r\n<\r\nd/\r\n"
                     "h.txt|2|0|10|2|10|1600000000|32|8|1500000000|33|0|1600000001|0|0|0\r\n"
                     "odd|0002|0|+7|1|7|5|32\r\n"
                     ">\r\n>\r\n";
  EXPECT_EQ(ReadTextFile(dir.File("out")), crlf);

  {
    CTBCritSec hold(list.GetLock());
    h->SetInProgress(true);
  }
  EXPECT_TRUE(list.IsDirty());
  ASSERT_EQ(list.Flush(nullptr, true, false), 0);
  EXPECT_NE(ReadTextFile(dir.File("out")).find(
                "h.txt|2|0|10|2|10|1600000000|32|8|1500000000|33|1|1600000001|0|0|0\r\nodd|0002|"),
            std::string::npos);
}

TEST(CatalogFile, OddNamesAndTargetsSurviveSaveAndLoad) {
  TempDir dir;
  const std::string name = " a|b\rc\nd%e%7Cf\xff ";
  const std::string path = "/d/" + name;
  const std::string folder = "/d/ x\ry|%0A/";
  const std::string target = "/tmp/ t|x\n ";
  CFileList list;
  ASSERT_TRUE(list.AddItem(path, 0));
  ASSERT_TRUE(list.AddItem(folder + "f", 0));
  int32_t count = 0;
  int64_t bytes = 0;
  list.MarkForRestore(path, target, 1, count, bytes);
  ASSERT_EQ(count, 1);
  ASSERT_EQ(list.Flush(dir.File("c").c_str(), false, false), 0);

  // Nothing in a name may start a line of its own: the file keeps its twelve lines.
  const std::string saved = ReadTextFile(dir.File("c"));
  size_t lines = 0;
  for (char c : saved) lines += c == '\n';
  EXPECT_EQ(lines, 12u);

  CFileList loaded;
  ASSERT_EQ(loaded.LoadFromFile(dir.File("c"), true), 0);
  EXPECT_EQ(Paths(loaded), (std::vector<std::string>{path, folder + "f"}));
  CRefPtr<CFileItem> item = loaded.FindItem(path);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->GetName(), name);
  EXPECT_EQ(item->GetRestorePath(), target);

  // Text written before escaping existed reads the same.
  WriteTextFile(dir.File("old"), "101\r\n<\r\n/\r\n<\r\nd/\r\n100%.txt|1|0|0|1|0|0|0|0|0|0|0|0|1|0|/r/50% off \r\n>\r\n>\r\n");
  ASSERT_EQ(loaded.LoadFromFile(dir.File("old"), true), 0);
  CRefPtr<CFileItem> old = loaded.FindItem("/d/100%.txt");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->GetRestorePath(), "/r/50% off ");
}

TEST(CatalogFile, LargeCatalogueRoundTripsAcrossReadPieces) {
  TempDir dir;
  CFileList list;
  for (int d = 0; d < 100; ++d) {
    for (int f = 0; f < 100; ++f) list.AddItem("/big/d" + std::to_string(d) + "/file" + std::to_string(f), 0);
  }
  // A line longer than any piece the reader takes at once.
  const std::string target = "/t/" + std::string(3 << 19, 'x');
  int32_t count = 0;
  int64_t bytes = 0;
  list.MarkForRestore("/big/d7/file7", target, 1, count, bytes);
  ASSERT_EQ(list.Flush(dir.File("c").c_str(), false, false), 0);
  const std::string saved = ReadTextFile(dir.File("c"));
  ASSERT_GT(saved.size(), 3u << 19);

  CFileList loaded;
  ASSERT_EQ(loaded.LoadFromFile(dir.File("c"), true), 0);
  EXPECT_EQ(Paths(loaded), Paths(list));
  EXPECT_EQ(loaded.FindItem("/big/d7/file7")->GetRestorePath(), target);
  ASSERT_EQ(loaded.Flush(dir.File("again").c_str(), false, false), 0);
  EXPECT_TRUE(ReadTextFile(dir.File("again")) == saved);
}

struct DamagedCopy {
  const char* what;
  std::string text;
  int code;
  size_t filesAlone = 1;  // the files of the copy alone: those it yields, or those kept
};

TEST(CatalogFile, DamagedFirstCopyFallsBackToTheSecond) {
  const std::vector<DamagedCopy> cases = {
      {"missing", "", kCatalogNotFound},
      {"newer version", "102\r\n", kCatalogVersionMismatch},
      {"empty file", "", kCatalogVersionMismatch},
      {"bom only", kBom, kCatalogVersionMismatch},
      // A cut copy yields what stands before the cut; a whole copy of as many files is taken.
      {"cut short", kGood.substr(0, kGood.size() - 3), 0},
      {"cut short in a folder that cannot be read", kBom + "101\r\n<\r\n/\r\n<\r\n../\r\na|2|0|5\r\n", 0, 0},
      // The thirteen bytes that once loaded and made every copy unreadable at the next save.
      {"nul folder, no version", std::string("\n<\n/\n<\n\0/\n>\n>", 13), kCatalogVersionMismatch},
      {"version not a number", "abc\r\n<\r\n/\r\n>\r\n", kCatalogVersionMismatch},
      {"version with text after", "101x\r\n", kCatalogVersionMismatch},
  };
  for (const DamagedCopy& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.File("BackupData1.dat");
    if (c.code != kCatalogNotFound) WriteTextFile(path, c.text);
    WriteTextFile(path + "2", kGood);

    // The copy alone: codes before the tree leave the catalogue as it was.
    CFileList one;
    one.AddItem("/keep/me", 0);
    EXPECT_EQ(one.ReallyLoadFromFile(path), c.code);
    EXPECT_EQ(Paths(one).size(), c.filesAlone);

    CFileList list;
    EXPECT_EQ(list.LoadFromFile(path, false), 0);
    EXPECT_EQ(Paths(list), std::vector<std::string>{"/d/a"});
    EXPECT_EQ(ReadTextFile(path), kGood);  // rewritten at once
    EXPECT_FALSE(Exists(path + "3"));
  }
}

struct CutCopy {
  const char* what;
  std::string text;
  std::vector<std::string> paths;
  int32_t unreadable;
  std::vector<std::string> dropped;  // the restores the load could not keep
};

// A copy cut short, inside a line or a folder, keeps every line before the cut; the line the
// cut runs through is skipped. A restore that could not be kept is named: the file of a cut
// line that shows its restore request, and the folder of the cut for the requests after it.
TEST(CatalogFile, ACopyCutShortKeepsTheLinesBeforeTheCut) {
  const std::string head = kBom + "101\r\n<\r\n/\r\n<\r\nd/\r\n";
  const std::string a = "a|2|0|5|1|5|100|32|0|100|0|0|0";
  const std::string b = "b|2|0|5|1|5|100|32|0|100|0|0|0";
  const std::string ra = a + "|1|0|/t/a";
  const std::string rb = b + "|2|0|1000|%2Fhome%2Fu%2F|/t/b";
  const std::vector<CutCopy> cases = {
      {"catalogue cut inside a line", head + a + "\r\n" + b.substr(0, 9), {"/d/a"}, 1, {}},
      {"catalogue cut inside a folder's name", head + a + "\r\n<\r\ne", {"/d/a"}, 1, {}},
      {"catalogue cut after a line", head + a + "\r\n" + b + "\r\n", {"/d/a", "/d/b"}, 1, {}},
      {"catalogue cut inside its last bracket", head + a + "\r\n>\r\n>", {"/d/a"}, 0, {}},
      {"listing cut before a restore flag", head + ra + "\r\n" + b.substr(0, 9), {"/d/a"}, 1, {"/d/"}},
      {"listing cut inside a restore target", head + ra + "\r\n" + rb.substr(0, rb.size() - 2), {"/d/a"}, 1,
       {"/d/b", "/d/"}},
      {"listing cut after a restore flag", head + a + "\r\n" + b + "|1", {"/d/a"}, 1, {"/d/b", "/d/"}},
  };
  for (const CutCopy& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    WriteTextFile(dir.File("c"), c.text);
    CFileList list;
    ASSERT_EQ(list.LoadFromFile(dir.File("c"), true), 0);
    EXPECT_EQ(Paths(list), c.paths);
    EXPECT_EQ(list.GetUnreadableCount(), c.unreadable);
    EXPECT_EQ(list.TakeDroppedRestores(), c.dropped);
    EXPECT_TRUE(list.TakeDroppedRestores().empty()) << "told once";
    CRefPtr<CFileItem> item = list.FindItem("/d/a");
    ASSERT_TRUE(item);
    EXPECT_EQ(item->IsRestore(), c.text.find(ra) != std::string::npos);
    EXPECT_EQ(ReadTextFile(dir.File("c")), c.text) << "a copy read alone is not rewritten";
  }
}

// With every copy cut, the one that yields most is taken and written over the others.
TEST(CatalogFile, WithBothCopiesCutTheOneThatYieldsMostIsTaken) {
  std::string whole = kBom + "101\r\n<\r\n/\r\n<\r\nd/\r\n";
  std::vector<size_t> ends;  // where each file's line ends
  for (int i = 0; i < 10; ++i) {
    whole += "f" + std::to_string(i) + "|2|0|5|1|5|100|32|0|100|0|0|0|1|0|/t/f" + std::to_string(i) + "\r\n";
    ends.push_back(whole.size());
  }
  whole += ">\r\n>\r\n";
  for (const bool longerFirst : {false, true}) {
    SCOPED_TRACE(longerFirst);
    TempDir dir;
    const std::string path = dir.File("TmpRestoreListing.tmp");
    // One copy is cut inside the target of f3, the other inside the target of f6.
    const std::string shorter = whole.substr(0, ends[3] - 4);
    const std::string longer = whole.substr(0, ends[6] - 4);
    WriteTextFile(path, longerFirst ? longer : shorter);
    WriteTextFile(path + "2", longerFirst ? shorter : longer);
    CFileList list;
    ASSERT_EQ(list.LoadFromFile(path, false), 0);
    std::vector<std::string> kept;
    for (int i = 0; i < 6; ++i) kept.push_back("/d/f" + std::to_string(i));
    EXPECT_EQ(Paths(list), kept);
    EXPECT_EQ(list.FindItem("/d/f5")->GetRestorePath(), "/t/f5");
    EXPECT_EQ(list.TakeDroppedRestores(), (std::vector<std::string>{"/d/f6", "/d/"}));
    // Both copies now hold what was taken, whole.
    for (const std::string& copy : {path, path + "2"}) {
      CFileList again;
      ASSERT_EQ(again.LoadFromFile(copy, true), 0);
      EXPECT_EQ(Paths(again), kept) << copy;
      EXPECT_EQ(again.GetUnreadableCount(), 0) << copy;
      EXPECT_TRUE(again.TakeDroppedRestores().empty()) << copy;
    }
  }
}

struct UnreadableLine {
  const char* what;
  std::string text;  // what stands in the folder /d/ after the file b
  std::vector<std::string> paths;
  int32_t unreadable;
};

// A line (or a folder's block) that cannot be read never costs the rest of the copy: it is
// skipped and counted, and a copy written for a user program carries it on, so that the
// program can tell how many entries it could not show.
TEST(CatalogFile, ALineThatCannotBeReadIsSkippedAndCounted) {
  const std::string head = kBom + "101\r\n<\r\n/\r\n<\r\nd/\r\nb|2|0|5\r\n";
  const std::string tail = ">\r\n>\r\n";
  const std::vector<std::string> b = {"/d/b"};
  const std::vector<UnreadableLine> cases = {
      {"garbage", "garbage\r\n", b, 1},
      {"history count 31", "a|2|0|5|31|5|100|32|0|100|0|0|0\r\n", b, 1},
      {"history count -1", "a|2|0|5|-1|0|100|0|0|0\r\n", b, 1},
      {"ends in history", "a|2|0|5|2|5|100|32|6|101\r\n", b, 1},
      {"too few fields", "a|2|0\r\n", b, 1},
      {"dot-dot file", "..|2|0|5\r\n", b, 1},
      {"line starts with bar", "|2|0|5\r\n", b, 1},
      {"nul byte", std::string("a|2|0|5\0|1", 10) + "\r\n", b, 1},
      {"status past 32 bits", "a|4294967298|0|5\r\n", b, 1},
      {"field not a number", "a|2|x|5\r\n", b, 1},
      {"number with text after", "a|2|0|5|1|5|100|32|0|7days\r\n", b, 1},
      {"backed-up size -2", "a|2|0|-2\r\n", b, 1},
      {"history size -5", "a|2|0|5|1|-5|100|32\r\n", b, 1},
      {"attributes past 32 bits", "a|2|0|5|1|5|100|4294967296\r\n", b, 1},
      {"restore version not a number", "a|2|0|5|1|5|100|32|0|0|0|0|0|1|v1|/t\r\n", b, 1},
      {"dot-dot folder", "<\r\n../\r\nx|2|0|5\r\n<\r\n<\r\nx|2|0|5\r\n>\r\n>\r\n", b, 1},
      {"slash in folder", "<\r\nx/y/\r\n>\r\n", b, 1},
      {"nul in folder name", "<\r\n" + std::string("\0/", 2) + "\r\n>\r\n", b, 1},
      {"two lines", "garbage\r\na|2|0|5\r\nmore garbage\r\n", {"/d/b", "/d/a"}, 2},
      {"a folder listed twice is one", "<\r\nx/\r\nc|2|0|5\r\n>\r\n<\r\nx/\r\nc|2|0|5\r\ne|2|0|5\r\n>\r\n",
       {"/d/b", "/d/x/c", "/d/x/e"}, 0},
  };
  for (const UnreadableLine& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.File("listing");
    const std::string text = head + c.text + tail;
    WriteTextFile(path, text);
    CFileList list;
    ASSERT_EQ(list.LoadFromFile(path, false), 0);
    const std::vector<std::string>& expected = c.paths;
    EXPECT_EQ(Paths(list), expected);
    EXPECT_EQ(list.GetUnreadableCount(), c.unreadable);
    EXPECT_EQ(ReadTextFile(path), text) << "a copy that loaded is not rewritten";

    // The copy for a user program carries what was skipped; its reader counts it again.
    const std::string copy = dir.File("copy");
    {
      qb::platform::FileHandle out = qb::platform::OpenFile(copy, O_WRONLY | O_CREAT | O_EXCL, 0600);
      ASSERT_EQ(list.WriteCopyUnder(out.Get(), "/"), 0);
    }
    CFileList again;
    ASSERT_EQ(again.LoadFromFile(copy, true), 0);
    EXPECT_EQ(Paths(again), expected);
    EXPECT_EQ(again.GetUnreadableCount(), c.unreadable);

    // The copy made from the file as it is read, without loading it: the same.
    const std::string streamed = dir.File("streamed");
    {
      qb::platform::FileHandle in = qb::platform::OpenFile(path, O_RDONLY);
      qb::platform::FileHandle out = qb::platform::OpenFile(streamed, O_WRONLY | O_CREAT | O_EXCL, 0600);
      ASSERT_EQ(CFileList::WriteFileCopyUnder(in.Get(), out.Get(), "/"), 0);
    }
    CFileList fromFile;
    ASSERT_EQ(fromFile.LoadFromFile(streamed, true), 0);
    EXPECT_EQ(Paths(fromFile), expected);
    EXPECT_EQ(fromFile.GetUnreadableCount(), c.unreadable);
  }

  // At the top, outside every folder, and a stray bracket: the same.
  struct {
    std::string text;
    std::vector<std::string> paths;
    int32_t unreadable;
  } tops[] = {
      {kBom + "101\r\na|2|0|5|1|5|100|32\r\n", {}, 1},
      {kBom + "101\r\n<\r\nd/\r\n>\r\n", {}, 1},
      {kGood + ">\r\n", {"/d/a"}, 1},
      {kGood + "<\r\n/\r\n<\r\nd/\r\nc|2|0|5\r\n>\r\n>\r\n", {"/d/a", "/d/c"}, 0},
  };
  for (const auto& top : tops) {
    SCOPED_TRACE(top.text);
    TempDir dir;
    WriteTextFile(dir.File("c"), top.text);
    CFileList list;
    ASSERT_EQ(list.LoadFromFile(dir.File("c"), true), 0);
    EXPECT_EQ(Paths(list), top.paths);
    EXPECT_EQ(list.GetUnreadableCount(), top.unreadable);
  }
}

// A user's copy carries only what could not be read in the folders it shows.
// A listing may hold a name twice: under the form a server keeps it in and under the earlier
// one, where "%" was always escaped. The two lines are one file with the versions of both,
// newest first with their owners, and otherwise as the line with the newer version says.
TEST(CatalogFile, TwoLinesOfOneNameAreOneFileWithTheVersionsOfBoth) {
  std::string manyFiles;
  for (int i = 0; i < 100; ++i) manyFiles += "f" + std::to_string(i) + "|2|0|5|1|5|50|32\r\n";
  struct Case {
    const char* what;
    std::string lines;  // in the folder /d/
    std::string path;
    int32_t status;
    int32_t deleted;
    std::vector<int64_t> times;
    std::vector<std::string> owners;
  } cases[] = {
      {"the newer second", "b|2|1|5|1|5|100|32\r\nb|1|0|7|1|7|200|32\r\n", "/d/b", 1, 0, {200, 100}, {}},
      {"the newer first, in both forms, with owners",
       "Sale 50%25 off|2|0|9|2|9|300|32|8|250|32|0|300|0|0|0|~ann|~bob\r\n"
       "Sale 50% off|2|1|5|1|5|100|32|0|100|0|0|0|~c%7Cd\r\n",
       "/d/Sale 50% off", 2, 0, {300, 250, 100}, {"ann", "bob", "c|d"}},
      {"escaped bars, either case", "a%7Cb|2|0|5|1|5|100|32\r\na%7cb|1|0|7|1|7|50|32\r\n", "/d/a|b", 2, 0,
       {100, 50}, {}},
      {"in a folder with an index", manyFiles + "f7|1|0|7|1|7|200|32\r\n", "/d/f7", 1, 0, {200, 50}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.File("listing");
    WriteTextFile(path, kBom + "101\r\n<\r\n/\r\n<\r\nd/\r\n" + c.lines + ">\r\n>\r\n");
    for (bool saved : {false, true}) {
      CFileList list;
      ASSERT_EQ(list.LoadFromFile(path, true), 0);
      EXPECT_EQ(list.GetUnreadableCount(), 0);
      const std::vector<std::string> paths = Paths(list);
      EXPECT_EQ(std::count(paths.begin(), paths.end(), c.path), 1) << "saved: " << saved;
      CRefPtr<CFileItem> item = list.FindItem(c.path);
      ASSERT_TRUE(item);
      EXPECT_EQ(item->GetStatus(), c.status);
      EXPECT_EQ(item->GetDeletedFlags(), c.deleted);
      ASSERT_EQ(item->GetHistoryCount(), static_cast<int32_t>(c.times.size()));
      for (size_t i = 0; i < c.times.size(); ++i) {
        EXPECT_EQ(item->GetHistory(static_cast<int32_t>(i)).m_nModTime, c.times[i]);
        EXPECT_EQ(item->GetHistoryOwner(static_cast<int32_t>(i)), i < c.owners.size() ? c.owners[i] : "");
      }
      // Saved, the file is one line that loads the same.
      item.reset();
      ASSERT_EQ(list.Flush(path.c_str(), false, false), 0);
    }
  }
}

TEST(CatalogFile, AUsersCopyCarriesOnlyTheUnreadableLinesOfItsFolders) {
  TempDir dir;
  const std::string path = dir.File("listing");
  WriteTextFile(path, kBom + "101\r\n<\r\n/\r\nat top\r\n<\r\nhome/\r\n<\r\nu/\r\nmine|2|0|5\r\n"
                             "bad mine\r\n>\r\n<\r\nv/\r\ntheirs|2|0|5\r\nbad theirs\r\n>\r\n>\r\n>\r\n");
  CFileList list;
  ASSERT_EQ(list.LoadFromFile(path, true), 0);
  EXPECT_EQ(list.GetUnreadableCount(), 3);
  const std::string copy = dir.File("copy");
  {
    qb::platform::FileHandle out = qb::platform::OpenFile(copy, O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_EQ(list.WriteCopyUnder(out.Get(), "/home/u/"), 0);
  }
  CFileList mine;
  ASSERT_EQ(mine.LoadFromFile(copy, true), 0);
  EXPECT_EQ(Paths(mine), std::vector<std::string>{"/home/u/mine"});
  EXPECT_EQ(mine.GetUnreadableCount(), 1);

  // The service's own saves keep only what it could read.
  ASSERT_EQ(list.Flush(nullptr, false, false), 0);
  CFileList saved;
  ASSERT_EQ(saved.LoadFromFile(path, true), 0);
  EXPECT_EQ(saved.GetUnreadableCount(), 0);
  EXPECT_EQ(Paths(saved), (std::vector<std::string>{"/home/u/mine", "/home/v/theirs"}));
}

// A copy for a user program made from a catalogue file as it is read holds what the copy of
// the loaded file holds: the folders on the way to the folder asked for, everything under it
// where the filter lets it in, and the lines that cannot be read in the folders it shows.
TEST(CatalogFile, ACopyMadeFromTheFileHoldsWhatTheCopyOfTheLoadedFileHolds) {
  TempDir dir;
  const std::string path = dir.File("listing");
  WriteTextFile(path, kBom + "101\r\n<\r\n/\r\nat top\r\n<\r\nhome/\r\nin home|2|0|5\r\n<\r\nu/\r\n"
                             "mine|2|0|5\r\nbad mine\r\n<\r\nsecret/\r\nhidden|2|0|5\r\n>\r\n<\r\nbad/name/\r\n"
                             "x|2|0|5\r\n>\r\n<\r\nopen/\r\nshown|2|0|5|1|5|100|32|0|0|0|0|0|~u\r\n>\r\n>\r\n"
                             "<\r\nv/\r\ntheirs|2|0|5\r\nbad theirs\r\n>\r\n>\r\n<\r\nd/\r\n>\r\n>\r\n>\r\n");
  const CFileList::FolderFilter notSecret = [](const std::string& folder) {
    return folder.find("/secret/") == std::string::npos;
  };
  const CFileList::FolderFilter nothing = [](const std::string&) { return false; };
  const struct {
    const char* folder;
    CFileList::FolderFilter filter;
  } cases[] = {
      {"/", nullptr},       {"/", notSecret},      {"/", nothing},          {"/home/", nullptr},
      {"/home/u/", nullptr}, {"/home/u/", notSecret}, {"/home/u/open/", nullptr}, {"/home/w/", nullptr},
      {"/d/", nullptr},
  };
  CFileList list;
  ASSERT_EQ(list.LoadFromFile(path, true), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + (c.filter ? " filtered" : ""));
    TempDir copies;
    const std::string fromTree = copies.File("tree");
    const std::string fromFile = copies.File("file");
    {
      qb::platform::FileHandle out = qb::platform::OpenFile(fromTree, O_WRONLY | O_CREAT | O_EXCL, 0600);
      ASSERT_EQ(list.WriteCopyUnder(out.Get(), c.folder, c.filter), 0);
      qb::platform::FileHandle in = qb::platform::OpenFile(path, O_RDONLY);
      qb::platform::FileHandle streamed = qb::platform::OpenFile(fromFile, O_WRONLY | O_CREAT | O_EXCL, 0600);
      ASSERT_EQ(CFileList::WriteFileCopyUnder(in.Get(), streamed.Get(), c.folder, c.filter), 0);
    }
    CFileList tree, file;
    ASSERT_EQ(tree.LoadFromFile(fromTree, true), 0);
    ASSERT_EQ(file.LoadFromFile(fromFile, true), 0);
    EXPECT_EQ(Paths(file), Paths(tree));
    EXPECT_EQ(file.GetUnreadableCount(), tree.GetUnreadableCount());
    std::vector<std::string> treeFolders, fileFolders;
    for (CFileItem* folder : tree.GetAllFolders()) treeFolders.push_back(folder->GetFullPath());
    for (CFileItem* folder : file.GetAllFolders()) fileFolders.push_back(folder->GetFullPath());
    EXPECT_EQ(fileFolders, treeFolders);
    if (CRefPtr<CFileItem> shown = file.FindItem("/home/u/open/shown")) {
      EXPECT_EQ(shown->GetHistoryOwner(0), "u");
    }
  }

  // A file that is no catalogue gives no copy.
  WriteTextFile(path, kBom + "102\r\n");
  qb::platform::FileHandle in = qb::platform::OpenFile(path, O_RDONLY);
  qb::platform::FileHandle out = qb::platform::OpenFile(dir.File("none"), O_WRONLY | O_CREAT | O_EXCL, 0600);
  EXPECT_EQ(CFileList::WriteFileCopyUnder(in.Get(), out.Get(), "/"), kCatalogVersionMismatch);
}

TEST(CatalogFile, NumbersAtTheEdgesOfTheirRangesLoad) {
  TempDir dir;
  const std::string path = dir.File("c");
  const std::string line = "a|-2147483648|2147483647|-1|1|-1|-9223372036854775808|-2147483648|1|"
                           "9223372036854775807|0|0|-5|1|-9223372036854775808|/t";
  WriteTextFile(path, kBom + "100\r\n<\r\n/\r\n" + line + "\r\n>\r\n");
  CFileList list;
  ASSERT_EQ(list.ReallyLoadFromFile(path), 0);
  CRefPtr<CFileItem> a = list.FindItem("/a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->GetSize(), -1);
  EXPECT_EQ(a->GetModTime(), INT64_MIN);
  EXPECT_EQ(a->GetLastTime(), INT64_MAX);
  EXPECT_EQ(a->GetRestoreLastWriteTime(), INT64_MIN);
  EXPECT_EQ(a->GetRestorePath(), "/t");
}

TEST(CatalogFile, ASaveNeverWritesALineItsLoaderRefuses) {
  TempDir dir;
  const std::string path = dir.File("c");
  CFileList list;
  CRefPtr<CFileItem> a = list.AddItem("/d/a", 0);
  CRefPtr<CFileItem> b = list.AddItem("/d/b", 0);
  {
    CTBCritSec hold(list.GetLock());
    a->SetSize(-7);  // anything below -1 means unknown
    a->SetBackedUpSize(INT64_MIN);
  }
  int32_t count = 0;
  int64_t bytes = 0;
  list.MarkForRestore("/d/b", std::string("/t\0x", 4), 3, count, bytes);
  EXPECT_EQ(count, 0) << "a target with a zero byte is refused";
  ASSERT_EQ(list.Flush(path.c_str(), false, true), 0);
  for (const char* copy : {"", "2", "3"}) {
    CFileList back;
    ASSERT_EQ(back.ReallyLoadFromFile(path + copy), 0) << copy;
    CRefPtr<CFileItem> loaded = back.FindItem("/d/a");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->GetSize(), -1);
    EXPECT_EQ(loaded->GetBackedUpSize(), -1);
  }
}

TEST(CatalogFile, AFailedSaveKeepsTheGoodFirstCopy) {
  TempDir dir;
  const std::string path = dir.File("BackupData1.dat");
  CFileList list;
  list.AddItem("/d/a", 0);
  ASSERT_EQ(list.Flush(path.c_str(), false, false), 0);
  const std::string good = ReadTextFile(path);
  for (int i = 0; i < 2000; ++i) list.AddItem("/d/many/f" + std::to_string(i), 0);

  // The disk is full for anything longer than the good copy.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
  struct rlimit full = old;
  full.rlim_cur = good.size() + 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
  const int result = list.Flush(nullptr, false, false);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::sigaction(SIGXFSZ, &previous, nullptr);

  EXPECT_EQ(result, kCatalogWriteFailed);
  EXPECT_TRUE(list.IsDirty());
  EXPECT_EQ(ReadTextFile(path), good) << "the first copy is kept until a new one is complete";
  CFileList back;
  EXPECT_EQ(back.LoadFromFile(path, true), 0);
  EXPECT_EQ(Paths(back), std::vector<std::string>{"/d/a"});
  EXPECT_EQ(list.Flush(nullptr, true, false), 0) << "the next save with room succeeds";
}

// The same on a disk the test fills instead of a file size limit: one Env gives the catalogue
// its clock and its disk. A disk with no room keeps every copy as it was; one with room for a
// single copy takes the first and keeps the others. Either way the catalogue stays dirty, no
// temporary file is left, and the next save with room writes every copy.
TEST(CatalogFile, ACatalogueOnAFullDiskKeepsTheCopiesItCouldNotWrite) {
  struct Row {
    const char* disk;
    bool roomForOne;  // else no room at all
    bool firstWritten;
  };
  for (const Row& row : {Row{"full", false, false}, Row{"room for one copy", true, true}}) {
    SCOPED_TRACE(row.disk);
    TempDir dir;
    const std::string path = dir.File("BackupData1.dat");
    qb::test::FakeEnv env;
    env.SetWallSeconds(1700000000);
    CFileList list(env);
    CRefPtr<CFileItem> first = list.AddItem("/d/a", 10);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->GetNextBackupTime(), 1700000000 + 600) << "the catalogue's clock is the Env's";
    ASSERT_EQ(list.Flush(path.c_str(), false, true), 0);
    const std::string good = ReadTextFile(path);
    for (int i = 0; i < 2000; ++i) list.AddItem("/d/many/f" + std::to_string(i), 0);
    ASSERT_EQ(list.WriteFlushFile(dir.File("probe")), 0);
    const std::string next = ReadTextFile(dir.File("probe"));
    ASSERT_EQ(::unlink(dir.File("probe").c_str()), 0);

    env.SetRoom(row.roomForOne ? next.size() : 0);
    EXPECT_EQ(list.Flush(nullptr, false, true), kCatalogWriteFailed);
    EXPECT_GT(env.Refusals(), 0u);
    EXPECT_TRUE(list.IsDirty());
    EXPECT_EQ(ReadTextFile(path), row.firstWritten ? next : good);
    EXPECT_EQ(ReadTextFile(path + "2"), good);
    EXPECT_EQ(ReadTextFile(path + "3"), good);
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
      names.insert(entry.path().filename().string());
    }
    EXPECT_EQ(names, (std::set<std::string>{"BackupData1.dat", "BackupData1.dat2", "BackupData1.dat3"}))
        << "no temporary file is left";

    env.SetRoom(3 * next.size());
    EXPECT_EQ(list.Flush(nullptr, true, true), 0) << "the next save with room writes every copy";
    for (const char* copy : {"", "2", "3"}) EXPECT_EQ(ReadTextFile(path + copy), next) << copy;
  }
}

TEST(CatalogFile, ThirdCopyIsTheLastResort) {
  TempDir dir;
  const std::string path = dir.File("c");
  WriteTextFile(path + "3", kGood);
  CFileList list;
  EXPECT_EQ(list.LoadFromFile(path, false), 0);
  EXPECT_EQ(Paths(list), std::vector<std::string>{"/d/a"});
  EXPECT_EQ(ReadTextFile(path + "2"), kGood);
  EXPECT_EQ(list.LoadFromFile(dir.File("none"), false), kCatalogNotFound);
  EXPECT_EQ(list.LoadFromFile(path + "3", true), 0);
}

TEST(CatalogFile, FailedSavesAreReportedAndLeaveTheCatalogueDirty) {
  TempDir dir;
  FakeCatalogClock clock;
  CFileList list(&clock);
  EXPECT_EQ(list.Flush(nullptr, false, false), kCatalogNoSavePath);
  list.AddItem("/d/a", 0);

  // The first copy cannot be replaced: the failure is reported, the second copy is written.
  const std::string blocked = dir.File("blocked");
  ASSERT_EQ(::mkdir(blocked.c_str(), 0700), 0);
  EXPECT_EQ(list.Flush(blocked.c_str(), false, false), kCatalogMoveFailed);
  EXPECT_TRUE(list.IsDirty());
  CFileList second(&clock);
  EXPECT_EQ(second.LoadFromFile(blocked + "2", true), 0);
  EXPECT_EQ(Paths(second), std::vector<std::string>{"/d/a"});

  // The temporary file of the second copy cannot be opened (its name is one byte too long
  // where the first copy's just fits): eleven tries, 50 ms apart.
  const std::string longest = dir.File(std::string(NAME_MAX - qb::platform::kTempNameExtraBytes, 'c'));
  clock.m_sleptMs = 0;
  EXPECT_EQ(list.Flush(longest.c_str(), true, false), kCatalogTempOpenFailed);
  EXPECT_EQ(clock.m_sleptMs, 550u);
  EXPECT_TRUE(list.IsDirty());
  const std::string path = dir.File("c");
  EXPECT_EQ(list.Flush(path.c_str(), true, false), 0);
  EXPECT_FALSE(list.IsDirty());

  // Nothing changed: nothing is written.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_EQ(list.Flush(nullptr, true, false), 0);
  EXPECT_FALSE(Exists(path));
}

TEST(CatalogFile, KillDuringSavesLeavesALoadableCatalogue) {
  TempDir dir;
  const std::string path = dir.File("BackupData1.dat");
  for (int round = 0; round < 8; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Saves without end, each save with 100 more files than the one before.
      CFileList list;
      for (int batch = 0;; ++batch) {
        for (int i = 0; i < 100; ++i) {
          list.AddItem("/data/b" + std::to_string(batch) + "/f" + std::to_string(i), 0);
        }
        list.Flush(path.c_str(), false, true);
        if (batch == 0 && ::write(ready[1], "x", 1) != 1) ::_exit(1);
      }
    }
    ::close(ready[1]);
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::usleep(3000 + round * 7000);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    CFileList list;
    ASSERT_EQ(list.LoadFromFile(path, false), 0) << "round " << round;
    const size_t files = Paths(list).size();
    EXPECT_GT(files, 0u);
    EXPECT_EQ(files % 100, 0u);
  }
  // A temporary file left by a kill does not disturb the next load or save.
  WriteTextFile(path + ".~tmp", "101\r\n<\r\n");
  CFileList list;
  list.AddItem("/d/a", 0);
  ASSERT_EQ(list.Flush(path.c_str(), false, false), 0);
  CFileList back;
  EXPECT_EQ(back.LoadFromFile(path, true), 0);
  EXPECT_EQ(Paths(back), std::vector<std::string>{"/d/a"});
}

}  // namespace

// A file's line is made from its fields when it is written: every change of a saved field,
// made through the item's own setters, makes the catalogue dirty and reaches the next save;
// setting a field to the value it holds does neither.
TEST(CatalogFile, EveryChangeOfASavedFieldReachesTheNextSave) {
  struct Case {
    std::string name;
    std::function<void(CFileItem&)> change;
    std::function<bool(CFileItem&)> holds;  // on the item loaded from the save
  };
  const std::vector<Case> cases = {
      {"size", [](CFileItem& f) { f.SetSize(77); }, [](CFileItem& f) { return f.GetSize() == 77; }},
      {"mod time", [](CFileItem& f) { f.SetModTime(1234); }, [](CFileItem& f) { return f.GetModTime() == 1234; }},
      {"backed-up size", [](CFileItem& f) { f.SetBackedUpSize(9); },
       [](CFileItem& f) { return f.GetBackedUpSize() == 9; }},
      {"status", [](CFileItem& f) { f.SetStatus(kFilePending); },
       [](CFileItem& f) { return f.GetStatus() == kFilePending; }},
      {"deleted", [](CFileItem& f) { f.SetDeletedFlags(kDeleted); },
       [](CFileItem& f) { return f.GetDeletedFlags() == kDeleted; }},
      {"last time", [](CFileItem& f) { f.SetLastTime(4321); }, [](CFileItem& f) { return f.GetLastTime() == 4321; }},
      {"in progress", [](CFileItem& f) { f.SetInProgress(true); }, [](CFileItem& f) { return f.IsInProgress(); }},
      {"backed-up version",
       [](CFileItem& f) { f.RecordBackedUpVersion(CFileItemHistoryEntry{5, 100, 0x20, 1000, 100, 1, 42}); },
       [](CFileItem& f) { return f.GetHistoryCount() == 2 && f.GetHistory(1).m_nVersion == 42; }},
      {"owners", [](CFileItem& f) { f.SetHistoryOwners({"u%1|x"}); },
       [](CFileItem& f) { return f.GetHistoryOwner(0) == "u%1|x"; }},
  };
  // The line as the fields make it, and one in another form, which is kept until it changes.
  for (const char* text : {"a|2|0|5|1|5|100|32|0|100|0|0|0", "a|0002|0|+5|1|5|100|32"}) {
    const std::string line = text;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (" of " + line));
      TempDir dir;
      const std::string path = dir.File("c");
      WriteTextFile(path, kBom + "101\r\n<\r\n/\r\n<\r\nd/\r\n" + line + "\r\n>\r\n>\r\n");
      FakeCatalogClock clock;
      CFileList list(&clock);
      ASSERT_EQ(list.LoadFromFile(path, true), 0);
      CRefPtr<CFileItem> item = list.FindItem("/d/a");
      ASSERT_TRUE(item);
      {
        CTBCritSec hold(list.GetLock());
        // The values it holds: nothing changes.
        item->SetSize(item->GetSize());
        item->SetModTime(item->GetModTime());
        item->SetBackedUpSize(item->GetBackedUpSize());
        item->SetStatus(item->GetStatus());
        item->SetDeletedFlags(item->GetDeletedFlags());
        item->SetLastTime(item->GetLastTime());
        item->SetInProgress(item->IsInProgress());
        EXPECT_EQ(item->GetLine(), line);
      }
      EXPECT_FALSE(list.IsDirty());
      {
        CTBCritSec hold(list.GetLock());
        c.change(*item);
        EXPECT_NE(item->GetLine(), line);
      }
      EXPECT_TRUE(list.IsDirty());
      ASSERT_EQ(list.Flush(nullptr, true, false), 0);
      EXPECT_FALSE(list.IsDirty());
      CFileList back(&clock);
      ASSERT_EQ(back.LoadFromFile(path, true), 0);
      CRefPtr<CFileItem> loaded = back.FindItem("/d/a");
      ASSERT_TRUE(loaded);
      EXPECT_TRUE(c.holds(*loaded)) << ReadTextFile(path);
    }
  }
}

// An item keeps a status and deleted flags of the usual small numbers in a few bits; any other
// number a line holds stays the item's too, through changes of its other fields, saves and
// loads, until a new value is set.
TEST(CatalogFile, StatusAndDeletedFlagsOfAnyNumberStayThroughChangesAndSaves) {
  const std::vector<std::pair<int32_t, int32_t>> cases = {
      {kFileBackedUp, 0},      {kFileFailed, kDeletedByRules}, {kFilePending, kDeleted | kDeletedByRules},
      {4, 0},                  {kFileBackedUp, 4},             {-1, -1},
      {INT32_MIN, INT32_MAX},  {INT32_MAX, 2},                 {0, 3},
  };
  for (const auto& [status, deleted] : cases) {
    SCOPED_TRACE(std::to_string(status) + "/" + std::to_string(deleted));
    TempDir dir;
    const std::string path = dir.File("c");
    WriteTextFile(path, kBom + "101\r\n<\r\n/\r\n<\r\nd/\r\na|" + std::to_string(status) + "|" +
                            std::to_string(deleted) + "|5|1|5|100|32|0|100|0|0|0\r\n>\r\n>\r\n");
    FakeCatalogClock clock;
    CFileList list(&clock);
    ASSERT_EQ(list.LoadFromFile(path, true), 0);
    CRefPtr<CFileItem> item = list.FindItem("/d/a");
    ASSERT_TRUE(item);
    {
      CTBCritSec hold(list.GetLock());
      EXPECT_EQ(item->GetStatus(), status);
      EXPECT_EQ(item->GetDeletedFlags(), deleted);
      // Another field changes: the line is made from the fields.
      item->SetLastTime(777);
      item->SetBackedUpSize(6);
    }
    ASSERT_EQ(list.Flush(nullptr, true, false), 0);
    CFileList back(&clock);
    ASSERT_EQ(back.LoadFromFile(path, true), 0);
    CRefPtr<CFileItem> loaded = back.FindItem("/d/a");
    ASSERT_TRUE(loaded);
    {
      CTBCritSec hold(back.GetLock());
      EXPECT_EQ(loaded->GetStatus(), status);
      EXPECT_EQ(loaded->GetDeletedFlags(), deleted);
      EXPECT_EQ(loaded->GetLastTime(), 777);
      // One of the two set anew: the other keeps its number.
      loaded->SetStatus(kFileBackedUp);
      EXPECT_EQ(loaded->GetStatus(), kFileBackedUp);
      EXPECT_EQ(loaded->GetDeletedFlags(), deleted);
      loaded->SetDeletedFlags(kDeleted);
      EXPECT_EQ(loaded->GetStatus(), kFileBackedUp);
      EXPECT_EQ(loaded->GetDeletedFlags(), kDeleted);
      loaded->SetStatus(status);
      EXPECT_EQ(loaded->GetStatus(), status);
      EXPECT_EQ(loaded->GetDeletedFlags(), kDeleted);
    }
    ASSERT_EQ(back.Flush(nullptr, true, false), 0);
    CFileList again(&clock);
    ASSERT_EQ(again.LoadFromFile(path, true), 0);
    CRefPtr<CFileItem> last = again.FindItem("/d/a");
    ASSERT_TRUE(last);
    CTBCritSec hold(again.GetLock());
    EXPECT_EQ(last->GetStatus(), status);
    EXPECT_EQ(last->GetDeletedFlags(), kDeleted);
    EXPECT_EQ(last->GetBackedUpSize(), 6);
  }
}

// The id of a file's job is held while the file is in progress, and goes when it ends.
TEST(CatalogFile, AJobIdIsHeldWhileItsFileIsInProgress) {
  FakeCatalogClock clock;
  CFileList list(&clock);
  CRefPtr<CFileItem> item = list.AddItem("/d/a", 0);
  ASSERT_TRUE(item);
  qb::platform::GuidBytes id{};
  id[0] = 7;
  CTBCritSec hold(list.GetLock());
  item->SetJobId(id);
  EXPECT_EQ(item->GetJobId(), qb::platform::GuidBytes{}) << "a job that already ended leaves nothing";
  item->SetInProgress(true);
  item->SetJobId(id);
  EXPECT_EQ(item->GetJobId(), id);
  item->SetInProgress(false);
  EXPECT_EQ(item->GetJobId(), qb::platform::GuidBytes{});
  item->SetInProgress(true);
  item->SetJobId(id);
  item->ClearRestore(true);
  EXPECT_FALSE(item->IsInProgress());
  EXPECT_EQ(item->GetJobId(), qb::platform::GuidBytes{});
}
