/*
 * Checks the shared base helpers: reference counting, the scoped lock, path and file functions,
 * directory search and the archive string format. Tests that touch the disk work in their own
 * TempDir. Two tests need a second thread and one a child process, because the behaviour they
 * check depends on who makes the call.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <thread>
#include <vector>

#include "common/CBaseRefCountObj.h"
#include "common/CLongPathFind.h"
#include "common/CTBCritSec.h"
#include "common/FileHelpers.h"
#include "common/TextConversion.h"
#include "support/TempDir.h"

namespace {

// Atomic because the destructor runs on whichever thread drops the last reference.
std::atomic<int> g_deleted{0};
struct Counted : CBaseRefCountObj {
  ~Counted() override { ++g_deleted; }
};

TEST(RefCount, LastReleaseDeletesAcrossThreads) {
  g_deleted = 0;
  auto* obj = new Counted;
  obj->AddRef();
  obj->Release();
  EXPECT_EQ(g_deleted, 0);
  // A new object starts with one reference: AddRef makes it 2 and Release brings it back to 1.
  EXPECT_EQ(obj->GetRefCount(), 1);
  constexpr int kThreads = 8, kRefs = 10000;
  // All 80,000 references are taken before any thread starts. With the creator's own the count is
  // 80,001, so the threads' releases leave exactly 1 and must not delete the object.
  for (int i = 0; i < kThreads * kRefs; ++i) obj->AddRef();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([obj] {
      for (int i = 0; i < kRefs; ++i) obj->Release();
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(g_deleted, 0);
  obj->Release();
  EXPECT_EQ(g_deleted, 1);
}

TEST(RefStr, NoneAndText) {
  CRefPtr<CRefStr> none(new CRefStr(nullptr));
  // For null text GetString still gives a usable empty string, while GetBuffer tells the two apart
  // by returning null.
  EXPECT_STREQ(none->GetString(), "");
  EXPECT_EQ(none->GetBuffer(), nullptr);
  CRefPtr<CRefStr> s(new CRefStr("/home/a b/f.txt"));
  EXPECT_STREQ(s->GetString(), "/home/a b/f.txt");
  s->SetString(nullptr);
  EXPECT_EQ(s->GetBuffer(), nullptr);
}

TEST(CritSec, EarlyUnlockReleasesExactlyOnceAndNests) {
  CCriticalSection cs;
  int depth = 0;
  {
    CTBCritSec outer(cs, &depth);
    CTBCritSec inner(cs, &depth);  // re-entrant on one thread
    EXPECT_EQ(depth, 2);
    inner.Unlock();
    // The second Unlock must do nothing. If it released again, depth would fall to 0 and the outer
    // guard's hold would be lost. The destructor of inner must not release again either, which the
    // final depth of 0 confirms.
    inner.Unlock();
    EXPECT_EQ(depth, 1);
  }
  EXPECT_EQ(depth, 0);
  // Try from another thread: the lock is re-entrant, so this thread could take it even if a hold
  // had leaked.
  std::thread other([&] {
    EXPECT_TRUE(cs.try_lock());
    cs.unlock();
  });
  other.join();
}

TEST(PathHelpers, MakeSplitAndTrailingSlash) {
  struct {
    const char *folder, *name, *ext, *want;
  } make[] = {
      {"/dir", "file", "txt", "/dir/file.txt"},
      {"/dir/", "file", ".txt", "/dir/file.txt"},
      {"", "file", "", "file"},
      {"/", "etc", "", "/etc"},
  };
  // The slash and the dot are added only where missing, and an empty folder adds no leading slash.
  for (auto& c : make) EXPECT_EQ(MakePath(c.folder, c.name, c.ext), c.want);

  std::string folder, name, ext;
  // The split is at the last slash and the last dot, and both separators stay with their parts.
  SplitPath("/home/u/a.tar.gz", folder, name, ext);
  EXPECT_EQ(folder, "/home/u/");
  EXPECT_EQ(name, "a.tar");
  EXPECT_EQ(ext, ".gz");
  // The outputs still hold the previous result, so this shows they are cleared.
  SplitPath("", folder, name, ext);
  EXPECT_TRUE(folder.empty() && name.empty() && ext.empty());
  SplitPath("/x/noext", folder, name);
  EXPECT_EQ(name, "noext");

  struct {
    const char *in, *add, *remove;
  } slash[] = {
      {"/", "/", "/"}, {"/dir", "/dir/", "/dir"}, {"/dir/", "/dir/", "/dir"}, {"", "", ""}};
  // Root keeps its slash on removal, and an empty path stays empty instead of turning into "/".
  for (auto& c : slash) {
    std::string a = c.in, r = c.in;
    AddTrailingBackslash(a);
    RemoveTrailingBackslash(r);
    EXPECT_EQ(a, c.add) << c.in;
    EXPECT_EQ(r, c.remove) << c.in;
  }
}

TEST(FileHelpers, StatusDeleteAndCreate) {
  qb::test::TempDir dir;
  std::string ro = dir.File("ro.txt");
  qb::test::WriteTextFile(ro, "12345");
  chmod(ro.c_str(), 0444);
  CFileStatus st;
  ASSERT_EQ(GetFileStatusLong(ro, st), 1);
  EXPECT_EQ(st.m_size, 5u);
  EXPECT_EQ(st.m_attribute, 0x21);
  EXPECT_NE(st.m_ctime, 0);
  EXPECT_EQ(GetFileStatusLong("", st), 0);
  EXPECT_EQ(GetFileStatusLong(dir.File("missing"), st), 0);

  std::string longPath = dir.Path();
  // Adds 12 * 41 = 492 characters, while each single name stays short. CreateDir has to make all
  // the missing levels.
  for (int i = 0; i < 12; ++i) longPath += "/" + std::string(40, 'd');
  ASSERT_EQ(CFileHelper::CreateDir(longPath + "/"), 1);
  qb::test::WriteTextFile(longPath + "/f", "x");
  EXPECT_EQ(GetFileStatusLong(longPath + "/f", st), 1) << "long paths are found";

  EXPECT_EQ(GetFileAttributesLong(""), 0xFFFFFFFFu);
  EXPECT_EQ(IsPlainFile(""), 0);
  EXPECT_EQ(IsDirectoryLong(dir.Path() + "/"), 1);

  // Cleared so that the EISDIR below can only come from this call.
  errno = 0;
  EXPECT_EQ(DeleteFileLong(dir.Path()), 0) << "a folder is not deleted, and the caller hears so";
  EXPECT_EQ(errno, EISDIR);
  EXPECT_EQ(IsDirectoryLong(dir.Path()), 1);
  EXPECT_EQ(DeleteFileLong(dir.File("missing")), 1) << "nothing to delete";
  // The file's mode is 0444, yet deletion succeeds: on POSIX, removing a name needs write access
  // to the folder, not the file.
  EXPECT_EQ(DeleteFileLong(ro), 1);
  EXPECT_NE(access(ro.c_str(), F_OK), 0);
  EXPECT_EQ(CFileHelper::CreateDir("/"), 1);
}

TEST(FileHelpers, AFailedDeleteNeverChangesAMode) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // Outside the test root, which only its owner may enter.
  qb::test::TempDir dir("/tmp");
  // A folder the other user may not change, holding that user's read-only file: the
  // delete fails, and nothing may be made writable (by path, which a link could redirect).
  ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
  const std::string file = dir.File("theirs.txt");
  ASSERT_TRUE(qb::test::WriteTextFile(file, "x"));
  ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(file.c_str(), 0400), 0);
  // Only the child gives up root; the parent keeps it to inspect the file afterwards.
  pid_t child = fork();
  if (child == 0) {
    // The group must change first, since setgid would be refused once the user is no longer root.
    // Exit code 2 marks a failed setup, apart from 1 for a delete that wrongly succeeded. _exit
    // skips the destructors and exit handlers copied from the parent.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    _exit(DeleteFileLong(file) == 0 ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the delete fails";
  struct stat st {};
  ASSERT_EQ(lstat(file.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission bits.
  EXPECT_EQ(st.st_mode & 07777, 0400u);
}

TEST(LongPathFind, ListsMatchingEntries) {
  qb::test::TempDir dir;
  qb::test::WriteTextFile(dir.File("a.txt"), "");
  qb::test::WriteTextFile(dir.File("b.log"), "");
  mkdir(dir.File("sub").c_str(), 0755);
  CLongPathFind find;
  std::vector<std::string> names;
  int dirs = 0;
  for (bool ok = find.FindFile(dir.File("*")); ok; ok = find.FindNextFile()) {
    // continue still runs FindNextFile in the loop header, so skipping dot entries cannot stall
    // the search.
    if (find.IsDots()) continue;
    names.push_back(find.GetFileName());
    if (find.IsDirectory()) {
      ++dirs;
      EXPECT_EQ(find.GetFilePath(), dir.File("sub"));
    }
  }
  EXPECT_EQ(names.size(), 3u);
  EXPECT_EQ(dirs, 1);
  ASSERT_TRUE(find.FindFile(dir.File("*.txt")));
  EXPECT_EQ(find.GetFileName(), "a.txt");
  EXPECT_FALSE(find.FindNextFile());
  find.Close();
  EXPECT_EQ(find.GetFileName(), "");

  // Brackets and backslashes in a name are plain bytes, not pattern syntax.
  for (const char* name : {"r[1].doc", "r1.doc", "back\\slash", "backslash"}) {
    qb::test::WriteTextFile(dir.File(name), "");
  }
  // "r1.doc" and "backslash" are decoys: as glob syntax these two patterns would match them
  // instead. FindNextFile returning false shows that just one name matched.
  for (const char* name : {"r[1].doc", "back\\slash"}) {
    ASSERT_TRUE(find.FindFile(dir.File(name))) << name;
    EXPECT_EQ(find.GetFileName(), name);
    EXPECT_FALSE(find.FindNextFile());
  }
  // Each ? stands for one character, here the two brackets, so the shorter "r1.doc" does not fit.
  ASSERT_TRUE(find.FindFile(dir.File("r?1?.doc")));
  EXPECT_EQ(find.GetFileName(), "r[1].doc");
}

// Each string is stored as a four-byte little-endian length, its UTF-8 bytes and a zero that the
// length includes. "A" plus a four-byte character gives 1 + 4 + 1 = 6. Null is written just like
// empty text.
TEST(ArchiveStrings, GoldenBytesAndBounds) {
  CArchiveWriter w;
  EXPECT_EQ(WriteArchiveStringUtf8("", w), 0);
  EXPECT_EQ(WriteArchiveStringUtf8(nullptr, w), 0);
  EXPECT_EQ(WriteArchiveStringUtf8("A\xF0\x9F\x98\x80", w), 0);  // outside the BMP
  static const char kGolden[] =
      "\x01\x00\x00\x00\x00"
      "\x01\x00\x00\x00\x00"
      "\x06\x00\x00\x00" "A\xF0\x9F\x98\x80\x00";
  // The explicit size keeps the embedded zeros and leaves out the literal's own terminator.
  const std::string golden(kGolden, sizeof kGolden - 1);
  EXPECT_EQ(w.Data(), golden);

  CArchiveReader r(w.Data());
  EXPECT_EQ(ReadArchiveStringUtf8(r).value(), "");
  EXPECT_EQ(ReadArchiveStringUtf8(r).value(), "");
  EXPECT_EQ(ReadArchiveStringUtf8(r).value(), "A\xF0\x9F\x98\x80");
  EXPECT_FALSE(ReadArchiveStringUtf8(r).has_value());

  // The length claims 9 bytes but only 3 follow, so the read must give no value.
  const std::string shortData("\x09\x00\x00\x00" "abc", 7);
  CArchiveReader bad(shortData);
  EXPECT_FALSE(ReadArchiveStringUtf8(bad).has_value());
  // Each text is its bytes and exactly one zero, the last.
  for (const std::string& bad : {std::string("\x00\x00\x00\x00", 4), std::string("\x02\x00\x00\x00" "ab", 6),
                                 std::string("\x03\x00\x00\x00" "a\0\0", 7)}) {
    CArchiveReader reader(bad);
    EXPECT_FALSE(ReadArchiveStringUtf8(reader).has_value()) << bad.size();
  }
}

}  // namespace
