// Writing into users' folders without following a planted link: the walk from "/" that
// follows only links root owns, folders made on the way, files created beside their target
// with its owner and mode and moved over it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/UserFolder.h"
#include "support/TempDir.h"

using namespace qb::platform;
using qb::test::ReadTextFile;
using qb::test::TempDir;
using qb::test::WriteTextFile;

namespace {

constexpr uid_t kOtherUid = 4321;
constexpr gid_t kOtherGid = 4322;

bool IsRoot() { return ::geteuid() == 0; }

// As root, hands path (a link itself, not its target) to another account; otherwise it is
// the user's already.
void GiveToAUser(const std::string& path) {
  if (IsRoot()) {
    ASSERT_EQ(0, ::lchown(path.c_str(), kOtherUid, kOtherGid)) << path;
  }
}

// A link that a user, not root, owns.
void PlantUserLink(const std::string& target, const std::string& link) {
  ASSERT_EQ(0, ::symlink(target.c_str(), link.c_str()));
  GiveToAUser(link);
}

struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(0, ::lstat(path.c_str(), &st)) << path;
  return st;
}

// Writes text into a new file beside target in folder and moves it over target.
int WriteOver(UserFolder& folder, const std::string& target, const std::string& text) {
  std::string name;
  FileHandle file = folder.CreateLike(".qr", target, name);
  if (!file.IsOpen()) return errno;
  if (!WriteAll(file.Get(), text.data(), text.size())) return errno;
  file.Close();
  return folder.Replace(name, target);
}

}  // namespace

TEST(UserPath, OnlyAbsolutePathsWithoutDotsSplit) {
  std::string folder;
  std::string name;
  ASSERT_TRUE(SplitUserPath("/home/ann/notes.txt", folder, name));
  EXPECT_EQ("/home/ann", folder);
  EXPECT_EQ("notes.txt", name);
  ASSERT_TRUE(SplitUserPath("/top", folder, name));
  EXPECT_EQ("/", folder);
  EXPECT_EQ("top", name);
  // Names that only begin or end with dots are names like any other.
  for (const char* good : {"/home/.../a", "/home/.ann/a", "/home/ann./.a", "/a..b/..c", "/x//y"}) {
    EXPECT_TRUE(SplitUserPath(good, folder, name)) << good;
  }
  for (const char* bad : {"", "notes.txt", "home/ann/a", "/home/ann/", "/home/../etc/passwd", "/home/./a", "/a/..",
                          "/./a", "//..//a", "/a/b/../c"}) {
    EXPECT_FALSE(SplitUserPath(bad, folder, name)) << bad;
    UserFolder f;
    EXPECT_FALSE(f.Open(bad)) << bad;
  }
}

TEST(UserFolderWrite, ANewFileTakesTheOwnerAndModeOfTheFileItReplaces) {
  TempDir dir;
  const std::string target = dir.File("notes.txt");
  ASSERT_TRUE(WriteTextFile(target, "old"));
  ASSERT_EQ(0, ::chmod(target.c_str(), 04640));
  GiveToAUser(target);
  const struct stat before = StatOf(target);

  UserFolder folder;
  ASSERT_TRUE(folder.Open(dir.Path()));
  std::string name;
  FileHandle file = folder.CreateLike(".qr", "notes.txt", name);
  ASSERT_TRUE(file.IsOpen());
  EXPECT_EQ(0u, name.find(".qr"));
  EXPECT_EQ(".tmp", name.substr(name.size() - 4));
  // The name is new: a second file never takes it.
  std::string second;
  FileHandle other = folder.CreateLike(".qr", "notes.txt", second);
  ASSERT_TRUE(other.IsOpen());
  EXPECT_NE(name, second);
  other.Close();
  EXPECT_EQ(0, folder.Remove(second));
  EXPECT_EQ(0, folder.Remove(second));

  ASSERT_TRUE(WriteAll(file.Get(), "new", 3));
  file.Close();
  EXPECT_EQ(0, folder.Replace(name, "notes.txt"));
  EXPECT_EQ("new", ReadTextFile(target));
  const struct stat after = StatOf(target);
  EXPECT_EQ(before.st_uid, after.st_uid);
  EXPECT_EQ(before.st_gid, after.st_gid);
  // The set-id bit is not carried over to restored content.
  EXPECT_EQ(0640u, after.st_mode & 07777);
  EXPECT_NE(before.st_ino, after.st_ino);
}

TEST(UserFolderWrite, WithoutAFileToReplaceTheFolderOwnerGetsIt) {
  TempDir dir;
  const std::string sub = dir.File("shared");
  ASSERT_EQ(0, ::mkdir(sub.c_str(), 0750));
  ASSERT_EQ(0, ::chmod(sub.c_str(), 0750));
  GiveToAUser(sub);
  // A link in the target's place is replaced, never followed, and lends nothing.
  const std::string elsewhere = dir.File("elsewhere.txt");
  ASSERT_TRUE(WriteTextFile(elsewhere, "keep"));
  PlantUserLink(elsewhere, sub + "/a.txt");

  UserFolder folder;
  ASSERT_TRUE(folder.Open(sub));
  ASSERT_EQ(0, WriteOver(folder, "a.txt", "restored"));
  const struct stat st = StatOf(sub + "/a.txt");
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(0600u, st.st_mode & 07777) << "the folder's read bits are not lent to a new file";
  EXPECT_EQ(StatOf(sub).st_uid, st.st_uid);
  EXPECT_EQ(StatOf(sub).st_gid, st.st_gid);
  EXPECT_EQ("keep", ReadTextFile(elsewhere));
  EXPECT_EQ("restored", ReadTextFile(sub + "/a.txt"));
  // Only a regular file is moved into place.
  ASSERT_EQ(0, ::symlink(elsewhere.c_str(), (sub + "/.qrlink.tmp").c_str()));
  EXPECT_EQ(EINVAL, folder.Replace(".qrlink.tmp", "a.txt"));
  EXPECT_EQ(ENOENT, folder.Replace(".qrgone.tmp", "a.txt"));
}

TEST(UserFolderWalk, ALinkAUserPlantedIsNeverFollowedAnywhereOnThePath) {
  TempDir dir;
  const std::string real = dir.File("real");
  ASSERT_EQ(0, ::mkdir(real.c_str(), 0755));
  ASSERT_EQ(0, ::mkdir((real + "/docs").c_str(), 0755));
  PlantUserLink(real, dir.File("middle"));
  PlantUserLink(real + "/docs", dir.File("last"));
  for (const std::string& path : {dir.File("middle") + "/docs", dir.File("last")}) {
    UserFolder folder;
    errno = 0;
    EXPECT_FALSE(folder.Open(path)) << path;
    EXPECT_EQ(ELOOP, errno) << path;
    EXPECT_FALSE(folder.Open(path, true)) << path;
  }
  UserFolder missing;
  EXPECT_FALSE(missing.Open(dir.File("nowhere")));
  EXPECT_EQ(ENOENT, errno);
  ASSERT_TRUE(WriteTextFile(dir.File("plain"), "x"));
  EXPECT_FALSE(missing.Open(dir.File("plain")));
  EXPECT_EQ(ENOTDIR, errno);
}

TEST(UserFolderWalk, ALinkRootOwnsIsFollowedLikeAnAdministratorsHomeLink) {
  if (!IsRoot()) GTEST_SKIP() << "only root can own the links an administrator makes";
  TempDir dir;
  const std::string data = dir.File("data");
  ASSERT_EQ(0, ::mkdir(data.c_str(), 0755));
  ASSERT_EQ(0, ::mkdir((data + "/home").c_str(), 0755));
  ASSERT_EQ(0, ::mkdir((data + "/home/ann").c_str(), 0700));
  ASSERT_EQ(0, ::symlink("data/home", dir.File("home").c_str()));              // relative
  ASSERT_EQ(0, ::symlink((data + "/home").c_str(), dir.File("abs").c_str()));  // absolute
  ASSERT_EQ(0, ::symlink("../home/ann", (data + "/alias").c_str()));            // with ".."
  for (const std::string& path : {dir.File("home") + "/ann", dir.File("abs") + "/ann", data + "/alias"}) {
    UserFolder folder;
    ASSERT_TRUE(folder.Open(path)) << path << " " << errno;
    EXPECT_EQ(0, WriteOver(folder, "a.txt", path)) << path;
    EXPECT_EQ(path, ReadTextFile(data + "/home/ann/a.txt"));
  }
  // A user's link behind the administrator's is still refused.
  PlantUserLink(data + "/home/ann", data + "/home/bob");
  UserFolder folder;
  EXPECT_FALSE(folder.Open(dir.File("home") + "/bob"));
  EXPECT_EQ(ELOOP, errno);
  // A loop of root's links ends.
  ASSERT_EQ(0, ::symlink("loop2", dir.File("loop1").c_str()));
  ASSERT_EQ(0, ::symlink("loop1", dir.File("loop2").c_str()));
  EXPECT_FALSE(folder.Open(dir.File("loop1")));
  EXPECT_EQ(ELOOP, errno);
}

TEST(UserFolderWrite, RestoredModesAreNeverWiderThanTheOriginal) {
  TempDir dir;
  struct Case {
    const char* what;
    mode_t parentMode;
    mode_t existingMode;  // of a file already at the target; 0 for none
    bool forAUser;        // made for another user who asked for it
    mode_t fileMode;
    mode_t folderMode;    // of the folder made for the file
  };
  const Case cases[] = {
      {"a 0600 file to a new folder", 0755, 0, false, 0600, 0700},
      {"a 1777 parent", 01777, 0, false, 0600, 0700},
      {"a set-id file", 0755, 06755, false, 0755, 0700},
      {"a user's restore into a new place", 01777, 0, true, 0600, 0700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Only root can make files for another user; the other rows hold for anyone.
    if (c.forAUser && !IsRoot()) continue;
    const std::string parent = dir.File(std::to_string(&c - cases));
    ASSERT_EQ(0, ::mkdir(parent.c_str(), 0700));
    ASSERT_EQ(0, ::chmod(parent.c_str(), c.parentMode));
    const std::string made = parent + "/new";
    if (c.existingMode != 0) {
      ASSERT_EQ(0, ::mkdir(made.c_str(), 0700));
      ASSERT_TRUE(WriteTextFile(made + "/a.txt", "old"));
      ASSERT_EQ(0, ::chmod((made + "/a.txt").c_str(), c.existingMode));
    }
    UserFolder folder;
    if (c.forAUser) folder.SetNewOwner(kOtherUid, kOtherGid);
    ASSERT_TRUE(folder.Open(made, true));
    ASSERT_EQ(0, WriteOver(folder, "a.txt", "restored"));
    EXPECT_EQ(c.fileMode, StatOf(made + "/a.txt").st_mode & 07777);
    EXPECT_EQ(c.folderMode, StatOf(made).st_mode & 07777);
    const uid_t owner = c.forAUser ? kOtherUid : ::geteuid();
    EXPECT_EQ(owner, StatOf(made).st_uid);
    EXPECT_EQ(owner, StatOf(made + "/a.txt").st_uid);
  }
}

TEST(UserFolderWalk, MissingFoldersAreMadeOwnedLikeTheirParent) {
  TempDir dir;
  const std::string home = dir.File("ann");
  ASSERT_EQ(0, ::mkdir(home.c_str(), 0750));
  ASSERT_EQ(0, ::chmod(home.c_str(), 0750));
  GiveToAUser(home);
  UserFolder folder;
  ASSERT_FALSE(folder.Open(home + "/a/b"));
  ASSERT_TRUE(folder.Open(home + "/a/b", true));
  EXPECT_EQ(home + "/a/b", folder.GetPath());
  for (const std::string& made : {home + "/a", home + "/a/b"}) {
    const struct stat st = StatOf(made);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(0700u, st.st_mode & 07777) << made;
    EXPECT_EQ(StatOf(home).st_uid, st.st_uid) << made;
    EXPECT_EQ(StatOf(home).st_gid, st.st_gid) << made;
  }
  EXPECT_EQ(0, WriteOver(folder, "a.txt", "x"));
  EXPECT_EQ("x", ReadTextFile(home + "/a/b/a.txt"));
}

TEST(UserFolderWrite, AFolderSwappedForALinkAfterItWasOpenedTakesNoWrite) {
  TempDir dir;
  const std::string docs = dir.File("docs");
  const std::string victim = dir.File("victim");
  ASSERT_EQ(0, ::mkdir(docs.c_str(), 0755));
  ASSERT_EQ(0, ::mkdir(victim.c_str(), 0755));
  UserFolder folder;
  ASSERT_TRUE(folder.Open(docs));
  ASSERT_EQ(0, ::rename(docs.c_str(), dir.File("moved").c_str()));
  PlantUserLink(victim, docs);
  EXPECT_EQ(0, WriteOver(folder, "a.txt", "mine"));
  EXPECT_EQ("mine", ReadTextFile(dir.File("moved") + "/a.txt"));
  EXPECT_NE(0, ::access((victim + "/a.txt").c_str(), F_OK));
  // Walking anew refuses the link.
  UserFolder again;
  EXPECT_FALSE(again.Open(docs));
}

// The status CreateUnnamedLike reports of the file it made is the one the file has, once linked
// into place too: those who record the restore go by it instead of looking again.
TEST(UserFolderWrite, AnUnnamedFileReportsTheStatusItWasMadeWith) {
  struct Case {
    const char* name;
    int replacedMode;  // -1: no file to replace
    int newMode;       // -1: none given
  };
  const Case cases[] = {
      {"like-replaced.txt", 0640, -1},
      {"new-default.txt", -1, -1},
      {"new-given.txt", -1, 0604},
      {"read-only.txt", 0444, 0666},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = dir.File(c.name);
    if (c.replacedMode >= 0) {
      ASSERT_TRUE(WriteTextFile(target, "old"));
      ASSERT_EQ(0, ::chmod(target.c_str(), static_cast<mode_t>(c.replacedMode)));
      GiveToAUser(target);
    }
    UserFolder folder;
    ASSERT_TRUE(folder.Open(dir.Path()));
    if (c.newMode >= 0) folder.SetNewMode(static_cast<mode_t>(c.newMode));
    struct stat made {};
    FileHandle file = folder.CreateUnnamedLike(c.name, &made);
    if (!file.IsOpen()) GTEST_SKIP() << "no unnamed files on this file system";
    struct stat now {};
    ASSERT_EQ(0, ::fstat(file.Get(), &now));
    EXPECT_EQ(now.st_dev, made.st_dev);
    EXPECT_EQ(now.st_ino, made.st_ino);
    EXPECT_EQ(now.st_mode, made.st_mode);
    EXPECT_EQ(now.st_uid, made.st_uid);
    EXPECT_EQ(now.st_gid, made.st_gid);
    EXPECT_TRUE(S_ISREG(made.st_mode));
    ASSERT_TRUE(WriteAll(file.Get(), "new", 3));
    ASSERT_EQ(0, folder.LinkOver(file.Get(), c.name, ".qr"));
    const struct stat linked = StatOf(target);
    EXPECT_EQ(made.st_ino, linked.st_ino);
    EXPECT_EQ(made.st_mode, linked.st_mode);
    EXPECT_EQ(made.st_uid, linked.st_uid);
  }
}
