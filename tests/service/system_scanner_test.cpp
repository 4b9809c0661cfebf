// The directory walk of the disk scanner on real folders, links and mounts under the test's
// root. The mount cases need root and skip, saying why, without it.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "ServiceComponents.h"
#include "common/FileHelpers.h"
#include "platform/File.h"
#include "platform/Roots.h"
#include "service/CSystemScanner.h"
#include "support/LoopMount.h"
#include "support/TempDir.h"
#include "support/TraceCapture.h"

using qb::test::RemoveTree;
using qb::test::WriteTextFile;

namespace {

// A mount for one test, taken away (lazily) when the object goes.
class ScopedMount {
 public:
  // A failed mount does not throw: the reason is kept in m_error and m_target stays empty, which
  // tells the destructor that there is nothing to unmount. The caller must look at Error() before
  // relying on the mount.
  ScopedMount(const std::string& source, const std::string& target, const char* type, unsigned long flags) {
    if (::mount(source.c_str(), target.c_str(), type, flags, nullptr) == 0) {
      m_target = target;
    } else {
      m_error = std::strerror(errno);
    }
  }
  // Objects of this class are locals of a test body, so the mount is detached before the fixture's
  // TearDown() removes the tree it lies in.
  ~ScopedMount() {
    if (!m_target.empty()) ::umount2(m_target.c_str(), MNT_DETACH);
  }
  // A copy would unmount the same target a second time.
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;
  // "" once mounted, else why not.
  const std::string& Error() const { return m_error; }

 private:
  std::string m_target;
  std::string m_error;
};

class SystemScanner : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = qb::test::WhyRootIsNotOnALocalDisk();
    if (!why.empty()) GTEST_SKIP() << why;
    // Clears what an interrupted earlier run may have left, since a stray file would appear in the
    // walk's result.
    RemoveTree(m_root);
    ASSERT_TRUE(qb::platform::MakeDirs(m_root, 0755));
  }
  void TearDown() override { RemoveTree(m_root); }

  // Makes the missing parent folders first, so File("sub/b.txt") needs no Folder("sub") before it.
  void File(const std::string& relative) {
    const std::string path = m_root + relative;
    ASSERT_TRUE(qb::platform::MakeDirs(path.substr(0, path.find_last_of('/')), 0755));
    ASSERT_TRUE(WriteTextFile(path, "x"));
  }
  void Folder(const std::string& relative) { ASSERT_TRUE(qb::platform::MakeDirs(m_root + relative, 0755)); }

  // Every file the walk reports, relative to the root, sorted; a file reported twice appears
  // twice.
  std::vector<std::string> Walk() {
    CSystemScanner scanner;
    scanner.Init(nullptr, m_root.c_str());
    std::vector<std::string> files;
    std::string path;
    // A zero return ends the walk and must leave path empty, which is checked after the loop.
    while (scanner.GetNextItem(path)) {
      EXPECT_EQ(path.compare(0, m_root.size(), m_root), 0) << path;
      files.push_back(path.substr(m_root.size()));
    }
    EXPECT_TRUE(path.empty());
    // The order in which a folder lists its entries is not fixed, so the result is sorted, and the
    // expected lists in the tests have to be written in sorted order.
    std::sort(files.begin(), files.end());
    return files;
  }

  static bool IsRoot() { return ::geteuid() == 0; }

  // Ends in "/", because relative names are appended to it directly and Walk() cuts off exactly
  // this many characters.
  const std::string m_root = qb::platform::UnderRoot("/walk/");
  // Lies beside the walked tree, so TearDown() does not remove it; the tests that use it do so
  // themselves.
  const std::string m_outside = qb::platform::UnderRoot("/outside/");
};

using Files = std::vector<std::string>;

}  // namespace

TEST_F(SystemScanner, OnlyRegularFilesAreReportedAndNoLinkIsFollowed) {
  RemoveTree(m_outside);
  ASSERT_TRUE(qb::platform::MakeDirs(m_outside, 0755));
  ASSERT_TRUE(WriteTextFile(m_outside + "o.txt", "o"));
  File("a.txt");
  File("sub/b.txt");
  Folder("empty");
  // Each link would show if it were followed: this one as link-to-file, the next as
  // sub/link-to-folder/o.txt, and the loop as a second a.txt below sub/loop/.
  ASSERT_EQ(::symlink((m_outside + "o.txt").c_str(), (m_root + "link-to-file").c_str()), 0);
  ASSERT_EQ(::symlink(m_outside.c_str(), (m_root + "sub/link-to-folder").c_str()), 0);
  ASSERT_EQ(::symlink(m_root.c_str(), (m_root + "sub/loop").c_str()), 0);
  ASSERT_EQ(::mkfifo((m_root + "fifo").c_str(), 0644), 0);

  EXPECT_EQ(Walk(), (Files{"a.txt", "sub/b.txt"}));

  // A root that is itself a link is not walked.
  const std::string linkedRoot = qb::platform::UnderRoot("/linked-root");
  ::unlink(linkedRoot.c_str());
  ASSERT_EQ(::symlink(m_root.c_str(), linkedRoot.c_str()), 0);
  CSystemScanner scanner;
  // With a "/" on the end the system resolves a link to the folder it points to, so this form
  // checks that the scanner still notices the link.
  scanner.Init(nullptr, (linkedRoot + "/").c_str());
  std::string path;
  EXPECT_EQ(scanner.GetNextItem(path), 0);
  ::unlink(linkedRoot.c_str());
  RemoveTree(m_outside);
}

// The status of the file just reported, read through the walk's open folder, is what a read
// by its path gives, follows no link put in the file's place or the folder's, and is given for
// that file only.
TEST_F(SystemScanner, TheLastFilesStatusComesFromTheWalkedFolderAndFollowsNoLink) {
  RemoveTree(m_outside);
  ASSERT_TRUE(qb::platform::MakeDirs(m_outside, 0755));
  // At 5000 bytes it cannot be mistaken for the walked files of 3, 4 and 7 bytes: a followed link
  // gives itself away by the size.
  const std::string big(5000, 'o');
  ASSERT_TRUE(WriteTextFile(m_outside + "f.txt", big));
  // Has the same name as moved/g.txt, so once the folder is swapped for a link, that path leads
  // here.
  ASSERT_TRUE(WriteTextFile(m_outside + "g.txt", big));
  ASSERT_TRUE(qb::platform::MakeDirs(m_root + "leaf", 0755));
  ASSERT_TRUE(WriteTextFile(m_root + "leaf/f.txt", "one"));
  ASSERT_TRUE(WriteTextFile(m_root + "leaf/.hidden", "four"));
  ASSERT_TRUE(qb::platform::MakeDirs(m_root + "moved", 0755));
  ASSERT_TRUE(WriteTextFile(m_root + "moved/g.txt", "seven!!"));

  struct Case {
    const char* file;
    const char* change;  // what happens between the report and the read
  };
  // The cases share one tree, so a case that swaps something must put it back before the next
  // begins.
  const Case cases[] = {
      {"leaf/f.txt", "nothing"},
      {"leaf/.hidden", "nothing"},
      {"leaf/f.txt", "the file is swapped for a link"},
      {"moved/g.txt", "the folder is swapped for a link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + ", " + c.change);
    const std::string path = m_root + c.file;
    const std::string folder = path.substr(0, path.find_last_of('/'));
    CSystemScanner scanner;
    scanner.Init(nullptr, m_root.c_str());
    std::string item;
    // Walks up to the wanted file. For the files passed on the way a status may be refused, but
    // one that is given must agree with a read by path. If the wanted file never comes, item ends
    // up empty and the assertion after the loop fails.
    while (scanner.GetNextItem(item) && item != path) {
      CFileStatus other;
      if (scanner.StatLastItem(item, other)) {
        CFileStatus byPath;
        ASSERT_EQ(GetFileStatusLong(item, byPath), 1) << item;
        EXPECT_EQ(other.m_size, byPath.m_size) << item;
      }
    }
    ASSERT_EQ(item, path);
    // Taken before the change, as the values the walk's own status is compared with afterwards.
    CFileStatus before;
    ASSERT_EQ(GetFileStatusLong(path, before), 1);
    const std::string change = c.change;
    if (change == "the file is swapped for a link") {
      ASSERT_EQ(::rename(path.c_str(), (path + ".away").c_str()), 0);
      ASSERT_EQ(::symlink((m_outside + "f.txt").c_str(), path.c_str()), 0);
    } else if (change == "the folder is swapped for a link") {
      ASSERT_EQ(::rename(folder.c_str(), (folder + ".away").c_str()), 0);
      ASSERT_EQ(::symlink(m_outside.c_str(), folder.c_str()), 0);
    }
    CFileStatus status;
    CFileStatus other;
    // These two refusals come before the real request, so they also show that asking for a wrong
    // path does not make the scanner forget the right one.
    EXPECT_FALSE(scanner.StatLastItem(path + "x", other)) << "another path";
    EXPECT_FALSE(scanner.StatLastItem(m_root + "moved/f.txt", other)) << "another path";
    ASSERT_TRUE(scanner.StatLastItem(path, status)) << "a file of a folder the walk holds open";
    if (change == "nothing") {
      EXPECT_EQ(status.m_size, before.m_size);
      EXPECT_EQ(status.m_mtime, before.m_mtime);
      EXPECT_EQ(status.m_ctime, before.m_ctime);
      EXPECT_EQ(status.m_attribute, before.m_attribute);
    } else if (change == "the file is swapped for a link") {
      // The link now stands under the file's name in the open folder, so both reads must give the
      // link's own size, which is the length of its target's path, and not 3 or 5000.
      CFileStatus link;
      ASSERT_EQ(GetFileStatusLong(path, link), 1);
      EXPECT_NE(status.m_size, big.size()) << "the link was followed";
      EXPECT_EQ(status.m_size, link.m_size);
      EXPECT_EQ(status.m_attribute, link.m_attribute);
      ASSERT_EQ(::unlink(path.c_str()), 0);
      ASSERT_EQ(::rename((path + ".away").c_str(), path.c_str()), 0);
    } else {
      // The open folder is still the real one although it was renamed, so the status is that of
      // the 7-byte file, while the path now leads to the one of 5000.
      EXPECT_EQ(status.m_size, before.m_size) << "the link was followed";
      ASSERT_EQ(::unlink(folder.c_str()), 0);
      ASSERT_EQ(::rename((folder + ".away").c_str(), folder.c_str()), 0);
    }
    // Runs the walk to its end, after which no file counts as the last one reported.
    while (scanner.GetNextItem(item)) {
    }
    EXPECT_FALSE(scanner.StatLastItem(path, other)) << "after the walk";
  }
  RemoveTree(m_outside);
}

TEST_F(SystemScanner, ABindMountLoopIsWalkedOnce) {
  if (!IsRoot()) GTEST_SKIP() << "bind mounts need root";
  File("a.txt");
  File("sub/b.txt");
  Folder("sub/loop");
  // The loop folder now shows the root again. Entering it would report a.txt a second time as
  // sub/loop/a.txt. A bind mount takes no file system type, hence the null.
  ScopedMount loop(m_root, m_root + "sub/loop", nullptr, MS_BIND);
  if (!loop.Error().empty()) GTEST_SKIP() << "no bind mount here: " << loop.Error();
  EXPECT_EQ(Walk(), (Files{"a.txt", "sub/b.txt"}));
}

TEST_F(SystemScanner, NestedMountsAreEnteredOnlyWhenTheyAreLocalDisks) {
  if (!IsRoot()) GTEST_SKIP() << "mounts need root";
  File("a.txt");
  Folder("ram");
  ScopedMount ram("none", m_root + "ram", "tmpfs", 0);
  if (!ram.Error().empty()) GTEST_SKIP() << "no tmpfs here: " << ram.Error();
  // Written after the mount, so the file is on the tmpfs and not in the folder underneath it.
  ASSERT_TRUE(WriteTextFile(m_root + "ram/t.txt", "t"));

  qb::test::LoopMount disk;
  const std::string why = disk.Mount("ext4");
  if (!why.empty()) {
    // Without a loop device the tmpfs half can still be checked, so that is done before the test
    // skips.
    EXPECT_EQ(Walk(), (Files{"a.txt"})) << "the tmpfs is skipped";
    GTEST_SKIP() << "the disk half needs a loop-mounted ext4: " << why;
  }
  ASSERT_TRUE(WriteTextFile(disk.Path() + "/d.txt", "d"));
  Folder("disk");
  // Binds the disk into the walked tree. Being declared after disk, this mount is taken away
  // before the disk itself.
  ScopedMount bound(disk.Path(), m_root + "disk", nullptr, MS_BIND);
  ASSERT_EQ(bound.Error(), "");
  EXPECT_EQ(Walk(), (Files{"a.txt", "disk/d.txt"}));
}

TEST_F(SystemScanner, TheSnapshotFolderIsPassedOverOnlyAtTheTopOfAMount) {
  if (!IsRoot()) GTEST_SKIP() << "making the root a mount needs root";
  File("a.txt");
  File(".QBSnapshots/{set}/{snap}/copy.txt");
  File(".QBSnapshots-0a1b2c3d/{set}/{snap}/copy.txt");
  File("sub/.QBSnapshots/kept.txt");
  // Binding the root onto itself makes it the top of a mount while its files stay the same. Both
  // snapshot folder names are then passed over there, but the one in sub/ is an ordinary folder
  // and its file is reported.
  ScopedMount top(m_root, m_root, nullptr, MS_BIND);
  if (!top.Error().empty()) GTEST_SKIP() << "no bind mount here: " << top.Error();
  EXPECT_EQ(Walk(), (Files{"a.txt", "sub/.QBSnapshots/kept.txt"}));
}

TEST_F(SystemScanner, AnUnreadableFolderIsTracedAndTheWalkGoesOn) {
  if (!IsRoot()) GTEST_SKIP() << "the walk runs as another user, which needs root";
  File("open/f.txt");
  File("closed/secret.txt");
  File("z/last.txt");
  // Root is not held back by permission bits, so mode 0700 closes this folder only to the other
  // user the child becomes.
  ASSERT_EQ(::chmod((m_root + "closed").c_str(), 0700), 0);
  // The walker runs in a child as nobody, who may pass through the test's root.
  const std::string root = qb::platform::Root();
  struct stat st {};
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  // Mode 0711 lets other users pass through the root without listing it. The old mode is kept in
  // st and put back once the child has ended.
  ASSERT_EQ(::chmod(root.c_str(), 0711), 0);
  // The change of user cannot be undone, so it is made in a child; the parent stays root and can
  // clean up.
  const pid_t child = ::fork();
  if (child == 0) {
    // The groups have to go first: after setuid() the process no longer has the right to change
    // them.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    qb::test::TraceCapture trace;
    const Files files = Walk();
    // Error 13 is EACCES, the refusal to open the folder. The child's verdict reaches the parent
    // through its exit code alone.
    const bool traced = trace.Contains("not entering " + m_root + "closed/, errno 13");
    ::_exit(files == Files{"open/f.txt", "z/last.txt"} && traced ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::chmod(root.c_str(), st.st_mode & 07777);
  // Fails if the child was killed by a signal, in which case there is no exit code to read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A tree deeper than the descriptors the process may hold: every file whose path is short
// enough is still reported, the deepest such one too, and none beyond the system's length
// limit, which is traced.
TEST_F(SystemScanner, ADeepTreeUnderALowDescriptorLimitIsWalkedToThePathLengthLimit) {
  // Every level adds the two bytes "d/". With a PATH_MAX of 4096 this makes 2056 levels or 4112
  // bytes, past the limit even before the root's own length is added.
  constexpr int kDepth = PATH_MAX / 2 + 8;
  Files expected;
  std::string relative;
  // Made level by level through descriptors: the deepest paths are too long to be named.
  qb::platform::FileHandle folder = qb::platform::OpenFile(m_root, O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(folder.IsOpen());
  for (int level = 0; level < kDepth; ++level) {
    relative += "d/";
    // Names the new folder relative to the open one, so the call sees a one-letter name however
    // deep the tree already is.
    ASSERT_EQ(::mkdirat(folder.Get(), "d", 0755), 0) << level;
    qb::platform::FileHandle inner(::openat(folder.Get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(inner.IsOpen()) << level;
    qb::platform::FileHandle file(::openat(inner.Get(), "f", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    ASSERT_TRUE(file.IsOpen() && qb::platform::WriteAll(file.Get(), "x", 1)) << level;
    folder = std::move(inner);
    // The full path is the root, two bytes a level and one for "f": under a root of 40 bytes, the
    // file at level 10 has 61. Files at or above the limit are created but not expected.
    if (m_root.size() + relative.size() + 1 < CSystemScanner::kMaxPathBytes) expected.push_back(relative + "f");
  }
  folder.Close();
  // Same order as Walk() gives. As "d" sorts before "f", the deepest path comes first and "d/f"
  // last.
  std::sort(expected.begin(), expected.end());
  ASSERT_GT(expected.size(), 1800u) << "the test's root is too long to go deeper than the limit";
  // At least one file must lie beyond the limit, or the test would not reach it.
  ASSERT_LT(expected.size(), static_cast<size_t>(kDepth));
  // The walk runs in a child whose descriptor limit is far below the depth it can reach.
  const pid_t child = ::fork();
  if (child == 0) {
    // With 64 descriptors and over 1800 levels, a walk that kept one folder open per level would
    // run out early. The limit is set in the child, so the parent keeps its own.
    const struct rlimit low = {64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) ::_exit(2);
    qb::test::TraceCapture trace;
    const Files walked = Walk();
    // The exit code tells the failures apart: 1 for a wrong list of files, 2 when the limit could
    // not be set, 3 when the trace lacks the message.
    if (walked != expected) {
      std::fprintf(stderr, "walked %zu of %zu, last %s\n", walked.size(), expected.size(),
                   walked.empty() ? "" : walked.back().c_str());
      ::_exit(1);
    }
    ::_exit(trace.Contains("the paths below it are longer than the system allows, nothing there is backed up: " +
                           m_root + "d/d/d/")
                ? 0
                : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
