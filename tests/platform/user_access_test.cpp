// Access checks made with another user's identity, on real files under the test's root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "platform/Clock.h"
#include "platform/File.h"
#include "platform/FolderReachCache.h"
#include "platform/Roots.h"
#include "platform/UserAccess.h"
#include "support/ChildProcess.h"
#include "support/TestAcl.h"
#include "support/TempDir.h"
#include "support/TestUser.h"
#include "support/WaitUntil.h"

using namespace qb::platform;

namespace {

constexpr uint32_t kNobody = 65534;

// The "Uid:", "Gid:" and "Groups:" lines of the calling thread.
std::string ThreadIdentity() {
  std::string status, out;
  ReadFileToString("/proc/thread-self/status", status);
  for (const char* key : {"\nUid:", "\nGid:", "\nGroups:"}) {
    const size_t at = status.find(key);
    if (at != std::string::npos) out += status.substr(at + 1, status.find('\n', at + 1) - at);
  }
  return out;
}

// Gives uid read access to path through an access ACL (user::rw-, user:uid:r--, group::---,
// mask::r--, other::---); false when the file system keeps no ACLs.
bool GrantReadByAcl(const std::string& path, uint32_t uid) {
  using qb::test::AclEntry;
  return qb::test::SetAccessAcl(path, {{AclEntry::kUserObj, 6},
                                       {AclEntry::kUser, 4, uid},
                                       {AclEntry::kGroupObj, 0},
                                       {AclEntry::kMask, 4},
                                       {AclEntry::kOther, 0}});
}

class UserAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "checks as another user need root";
    if (!::getpwuid(kNobody)) GTEST_SKIP() << "no account with uid 65534 here";
    struct stat st {};
    ASSERT_EQ(::stat(Root().c_str(), &st), 0);
    m_rootMode = st.st_mode & 07777;
    ASSERT_EQ(::chmod(Root().c_str(), 0711), 0);  // others may pass through the test's root
    qb::test::RemoveTree(m_dir);
    ASSERT_TRUE(MakeDirs(m_dir, 0755));
  }
  void TearDown() override {
    if (m_rootMode) ::chmod(Root().c_str(), m_rootMode);
    qb::test::RemoveTree(m_dir);
  }
  std::string File(const std::string& name, mode_t mode, uint32_t owner = 0) {
    const std::string path = m_dir + name;
    EXPECT_TRUE(qb::test::WriteTextFile(path, "x"));
    EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }

  const std::string m_dir = UnderRoot("/access/");
  mode_t m_rootMode = 0;
};

}  // namespace

TEST_F(UserAccess, TheKernelDecidesWithTheUsersOwnIdentity) {
  const std::string shared = File("shared.txt", 0644);
  const std::string secret = File("secret.txt", 0600);
  const std::string own = File("own.txt", 0600, kNobody);
  const std::string granted = File("granted.txt", 0600);
  const bool acls = GrantReadByAcl(granted, kNobody);
  ASSERT_TRUE(MakeDirs(m_dir + "closed", 0700));
  const std::string behind = m_dir + "closed/open.txt";
  ASSERT_TRUE(qb::test::WriteTextFile(behind, "x"));
  ASSERT_EQ(::chmod(behind.c_str(), 0644), 0);

  struct Case {
    uint32_t uid;
    std::string path;
    int mode;
    bool may;
  };
  const Case kCases[] = {
      {kNobody, shared, R_OK, true},   {kNobody, shared, W_OK, false},
      {kNobody, secret, R_OK, false},  {0, secret, R_OK | W_OK, true},
      {kNobody, own, R_OK | W_OK, true}, {kNobody, behind, R_OK, false},
      {kNobody, m_dir, R_OK, true},    {kNobody, m_dir + "closed/", R_OK, false},
      {kNobody, m_dir + "missing", F_OK, false}, {kNobody, shared, 0x100, false},
      {kNobody, "", R_OK, false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(MayAccessAs(c.uid, c.path, c.mode), c.may) << c.uid << " " << c.path << " " << c.mode;
  }
  if (acls) {
    EXPECT_TRUE(MayAccessAs(kNobody, granted, R_OK)) << "the ACL grants reading";
    EXPECT_FALSE(MayAccessAs(kNobody, granted, W_OK));
  }

  EXPECT_TRUE(IsOwner(kNobody, own));
  EXPECT_FALSE(IsOwner(0, own));
  EXPECT_TRUE(IsOwner(0, shared));
  const std::string link = m_dir + "link";
  ASSERT_EQ(::symlink(own.c_str(), link.c_str()), 0);
  EXPECT_FALSE(IsOwner(kNobody, link)) << "a link is its own object";
  EXPECT_FALSE(IsOwner(0, m_dir + "missing"));
  if (!acls) GTEST_SKIP() << "the file system here keeps no ACLs; the ACL case was not run";
}

TEST_F(UserAccess, OnlyTheCheckingThreadTakesTheIdentityAndGetsItsOwnBack) {
  const std::string secret = File("secret.txt", 0600);
  const std::string before = ThreadIdentity();
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::thread other([&] {
    const std::string mine = ThreadIdentity();
    while (!done) {
      if (ThreadIdentity() != mine || ::access(secret.c_str(), R_OK) != 0) ++wrong;
    }
  });
  for (int i = 0; i < 500; ++i) ASSERT_FALSE(MayAccessAs(kNobody, secret, R_OK));
  done = true;
  other.join();
  EXPECT_EQ(wrong.load(), 0) << "another thread saw the user's identity";
  EXPECT_EQ(ThreadIdentity(), before);
  EXPECT_TRUE(MayAccessAs(0, secret, R_OK));
}

TEST_F(UserAccess, AnAccountsNewGroupCountsAtTheNextCheck) {
  // Checks for one user come file after file; the password and group files are not read again
  // for each, yet a change to them is never hidden.
  constexpr int kWaitMs = 30000;
  struct Row {
    const char* change;
    bool primary;  // the owner's group becomes the member's primary group, else one more group
  };
  for (const Row row : {Row{"a group joined", false}, Row{"a new primary group", true}}) {
    SCOPED_TRACE(row.change);
    const std::string prefix = "qbt" + std::to_string(::getpid()) + (row.primary ? "p" : "g");
    struct Users {
      ~Users() {
        EXPECT_TRUE(member.Remove(kWaitMs));
        EXPECT_TRUE(owner.Remove(kWaitMs));
      }
      qb::test::TestUser member;
      qb::test::TestUser owner;
    } users;
    qb::test::TestUser& member = users.member;
    qb::test::TestUser& owner = users.owner;
    ASSERT_TRUE(MakeDirs(UnderRoot("/etc"), 0755));
    const std::string rootPasswd = UnderRoot("/etc/passwd");
    ASSERT_EQ(member.Make(prefix + "m", m_dir + prefix + "m", rootPasswd, kWaitMs), 0);
    ASSERT_EQ(owner.Make(prefix + "o", m_dir + prefix + "o", rootPasswd, kWaitMs), 0);
    const std::string file = File(prefix + ".txt", 0640);
    ASSERT_EQ(::chown(file.c_str(), 0, owner.Gid()), 0);
    EXPECT_FALSE(MayAccessAs(member.Uid(), file, R_OK));
    const std::vector<std::string> change =
        row.primary ? std::vector<std::string>{"/usr/sbin/usermod", "--gid", std::to_string(owner.Gid()), member.Name()}
                    : std::vector<std::string>{"/usr/sbin/usermod", "--append", "--groups", owner.Name(), member.Name()};
    int code = -1;
    qb::test::WaitUntil([&] {
      qb::test::ChildProcess usermod;
      code = usermod.Start(change) ? usermod.Wait(kWaitMs) : -1;
      return code == 0;
    }, kWaitMs);
    EXPECT_EQ(code, 0) << "usermod";
    EXPECT_TRUE(MayAccessAs(member.Uid(), file, R_OK)) << "changed a moment ago";
  }
}

// Whether others may reach a file is judged on the folders the opened file lies in and on the
// file: a folder closed to others above it, a folder or file whose group and others differ or
// whose ACL names a user (the kernel then decides by the user's groups or by that entry),
// another folder swapped in for its own after the open (a user may rename folders in a home),
// a link on the way or a file moved away leave nothing certain. A FolderReachCache that kept
// the folder from another file in it before the open (the folders counting as settled) gives
// the same on every row.
TEST_F(UserAccess, OthersReachIsJudgedOnTheFoldersTheOpenedFileLiesIn) {
  struct Row {
    const char* name;
    mode_t folderMode;
    mode_t fileMode;
    // What happens between the open and the check: "" nothing, "swap" the folder exchanged
    // with an open one holding a file of that name, "swap-empty" with an empty one, "link"
    // the file opened and judged through a link to its folder, "moved" the file renamed;
    // before the open: "folder-acl" or "file-acl" an ACL entry that closes it to nobody.
    const char* between;
    int reach;
  } rows[] = {
      {"open", 0755, 0644, "", 1},
      {"closed", 0700, 0644, "", 0},
      {"file-closed", 0755, 0600, "", 0},
      {"group-may-not-search", 0705, 0644, "", -1},
      {"only-group-may-search", 0750, 0644, "", -1},
      {"group-may-not-read", 0755, 0604, "", -1},
      {"folder-acl", 0755, 0644, "folder-acl", -1},
      {"file-acl", 0755, 0644, "file-acl", -1},
      {"closed-and-acl", 0700, 0644, "file-acl", 0},
      {"swap", 0700, 0644, "swap", -1},
      {"swap-empty", 0700, 0644, "swap-empty", -1},
      {"link", 0755, 0644, "link", -1},
      {"moved", 0755, 0644, "moved", -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string folder = m_dir + row.name;
    const std::string other = m_dir + row.name + "-other";
    ASSERT_TRUE(MakeDirWithMode(folder, row.folderMode));
    ASSERT_TRUE(MakeDirWithMode(other, 0755));
    ASSERT_TRUE(qb::test::WriteTextFile(folder + "/f.txt", "kept"));
    ASSERT_EQ(::chmod((folder + "/f.txt").c_str(), row.fileMode), 0);
    const std::string between = row.between;
    if (between == "folder-acl" || between == "file-acl") {
      if (!qb::test::GrantUserByAcl(between == "file-acl" ? folder + "/f.txt" : folder, kNobody, 0)) {
        GTEST_SKIP() << "the test's file system keeps no ACLs";
      }
    }
    if (between == "swap") {
      ASSERT_TRUE(qb::test::WriteTextFile(other + "/f.txt", "planted"));
    }
    FolderReachCache cache([] { return WallSeconds() + 3600; });
    {
      const std::string first = folder + "/first.txt";
      ASSERT_TRUE(qb::test::WriteTextFile(first, "first"));
      const FileHandle held = OpenFile(first, O_RDONLY | O_NOFOLLOW);
      ASSERT_TRUE(held.IsOpen());
      cache.OthersMayReachOpened(held.Get(), first);
      ASSERT_TRUE(cache.Keeps(folder));
    }
    std::string path = folder + "/f.txt";
    if (between == "link") {
      ASSERT_EQ(::symlink(folder.c_str(), (m_dir + row.name + "-via").c_str()), 0);
      path = m_dir + row.name + "-via/f.txt";
    }
    const FileHandle file = OpenFile(path, O_RDONLY | O_NOFOLLOW);
    ASSERT_TRUE(file.IsOpen());
    if (between.starts_with("swap")) {
      ASSERT_EQ(::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE), 0);
    } else if (between == "moved") {
      ASSERT_EQ(::rename(path.c_str(), (folder + "/g.txt").c_str()), 0);
    }
    EXPECT_EQ(OthersMayReachOpened(file.Get(), path), row.reach);
    EXPECT_EQ(cache.OthersMayReachOpened(file.Get(), path), row.reach) << "with the folder kept";
  }
}

// A folder kept by FolderReachCache is taken for the next file in it only while it stands as
// it was: after each change below, made once the folder was kept, the kept walk gives what a
// walk from nothing gives. The folders here count as settled (a clock far ahead); one changed a
// moment ago by the real clock is not kept.
TEST_F(UserAccess, AKeptFolderIsTakenOnlyWhileItStandsAsItWas) {
  using qb::test::AclEntry;
  struct Row {
    const char* name;
    // What changes after the first file was judged: "" nothing, "closed" the folder's mode,
    // "parent-closed" the mode of the folder above it, "acl" an ACL naming a user on the folder,
    // "file-closed" the file's mode, "swap" the folder exchanged with another holding a file of
    // that name, "swap-empty" with an empty one, "link" the folder moved and a link to it put
    // in its place (the file opened again through it), "moved" the file renamed;
    // "acl-same-mode" an ACL whose mask leaves the folder's mode as it was (only its change
    // time tells), "parent-renamed" the folder above renamed away and a new one put at its
    // name holding a folder and a file of the same names.
    const char* change;
    int reach;
  } rows[] = {
      {"unchanged", "", 1},         {"closed", "closed", 0}, {"parent-closed", "parent-closed", 0},
      {"acl", "acl", -1},           {"file-closed", "file-closed", 0}, {"swap", "swap", -1},
      {"swap-empty", "swap-empty", -1}, {"link", "link", -1},    {"moved", "moved", -1},
      {"acl-same-mode", "acl-same-mode", -1}, {"parent-renamed", "parent-renamed", -1},
  };
  FolderReachCache cache([] { return WallSeconds() + 3600; });
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string parent = m_dir + row.name;
    const std::string folder = parent + "/in";
    const std::string other = parent + "/other";
    ASSERT_TRUE(MakeDirWithMode(parent, 0755));
    ASSERT_TRUE(MakeDirWithMode(folder, 0755));
    ASSERT_TRUE(MakeDirWithMode(other, 0755));
    for (const char* name : {"/first.txt", "/f.txt"}) {
      ASSERT_TRUE(qb::test::WriteTextFile(folder + name, "kept"));
      ASSERT_EQ(::chmod((folder + name).c_str(), 0644), 0);
    }
    {
      const FileHandle first = OpenFile(folder + "/first.txt", O_RDONLY | O_NOFOLLOW);
      ASSERT_EQ(cache.OthersMayReachOpened(first.Get(), folder + "/first.txt"), 1);
      ASSERT_TRUE(cache.Keeps(folder));
    }
    std::string path = folder + "/f.txt";
    FileHandle file = OpenFile(path, O_RDONLY | O_NOFOLLOW);
    ASSERT_TRUE(file.IsOpen());
    const std::string change = row.change;
    if (change == "closed") {
      ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    } else if (change == "parent-closed") {
      ASSERT_EQ(::chmod(parent.c_str(), 0700), 0);
    } else if (change == "acl") {
      // The mask takes in the named entry, so the mode's group bits change with it.
      if (!qb::test::SetAccessAcl(folder, {{AclEntry::kUserObj, 7}, {AclEntry::kUser, 7, kNobody},
                                           {AclEntry::kGroupObj, 5}, {AclEntry::kMask, 7},
                                           {AclEntry::kOther, 5}})) {
        GTEST_SKIP() << "the test's file system keeps no ACLs";
      }
    } else if (change == "acl-same-mode") {
      // Made once the clock has passed the folder's last change, so its change time moves.
      struct stat before {};
      ASSERT_EQ(::stat(folder.c_str(), &before), 0);
      ASSERT_TRUE(qb::test::WaitUntil([&] {
        timespec now {};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
        return now.tv_sec > before.st_ctim.tv_sec ||
               (now.tv_sec == before.st_ctim.tv_sec && now.tv_nsec > before.st_ctim.tv_nsec);
      }));
      if (!qb::test::SetAccessAcl(folder, {{AclEntry::kUserObj, 7}, {AclEntry::kUser, 5, kNobody},
                                           {AclEntry::kGroupObj, 5}, {AclEntry::kMask, 5},
                                           {AclEntry::kOther, 5}})) {
        GTEST_SKIP() << "the test's file system keeps no ACLs";
      }
      struct stat after {};
      ASSERT_EQ(::stat(folder.c_str(), &after), 0);
      ASSERT_EQ(after.st_mode, before.st_mode);
    } else if (change == "parent-renamed") {
      ASSERT_EQ(::rename(parent.c_str(), (parent + "-old").c_str()), 0);
      ASSERT_TRUE(MakeDirWithMode(parent, 0755));
      ASSERT_TRUE(MakeDirWithMode(folder, 0755));
      ASSERT_TRUE(qb::test::WriteTextFile(path, "planted"));
      ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    } else if (change == "file-closed") {
      ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    } else if (change.starts_with("swap")) {
      if (change == "swap") {
        ASSERT_TRUE(qb::test::WriteTextFile(other + "/f.txt", "planted"));
      }
      ASSERT_EQ(::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE), 0);
    } else if (change == "link") {
      ASSERT_EQ(::rename(folder.c_str(), (parent + "/moved").c_str()), 0);
      ASSERT_EQ(::symlink((parent + "/moved").c_str(), folder.c_str()), 0);
      file = OpenFile(path, O_RDONLY | O_NOFOLLOW);
      ASSERT_TRUE(file.IsOpen());
    } else if (change == "moved") {
      ASSERT_EQ(::rename(path.c_str(), (folder + "/g.txt").c_str()), 0);
    }
    EXPECT_EQ(cache.OthersMayReachOpened(file.Get(), path), row.reach);
    EXPECT_EQ(FolderReachCache::Judge(file.Get(), path), row.reach);
    if (change.empty()) {
      EXPECT_TRUE(cache.Keeps(folder));
    }
  }
  cache.Clear();
  EXPECT_FALSE(cache.Keeps(m_dir + "unchanged/in"));

  // By the real clock the folder changed a moment ago: judged, and not kept.
  FolderReachCache now;
  const std::string fresh = m_dir + "fresh";
  ASSERT_TRUE(MakeDirWithMode(fresh, 0755));
  ASSERT_TRUE(qb::test::WriteTextFile(fresh + "/f.txt", "x"));
  ASSERT_EQ(::chmod((fresh + "/f.txt").c_str(), 0644), 0);
  const FileHandle file = OpenFile(fresh + "/f.txt", O_RDONLY | O_NOFOLLOW);
  EXPECT_EQ(now.OthersMayReachOpened(file.Get(), fresh + "/f.txt"), 1);
  EXPECT_FALSE(now.Keeps(fresh));
}
