// The snapshot libraries, loaded from the build tree as the service loads them, on real
// loop-mounted file systems.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <tuple>

#include "platform/File.h"
#include "platform/Guid.h"
#include "SnapLibFixture.h"
#include "shadowcopy/CVistaShadowCopyHelper.h"
#include "support/LoopMount.h"
#include "support/TempDir.h"

namespace {

using qb::test::HelperPtr;
using qb::test::kSnapLib5;
using qb::test::kSnapLib6;
using qb::test::LoadedSnapLib;
using qb::test::LoopMount;
using qb::test::ReadTextFile;
using qb::test::SetStateValue;
using qb::test::SnapLibBuild;
using qb::test::StateValue;
using qb::test::TraceLines;
using qb::test::WriteTextFile;

// Drives both snapshot builds through their exported interface on freshly mounted file systems,
// and checks three things after each step: the files in the store folder at the root of the mount,
// the service's recorded "State" values, and the trace lines. SnapLibOnMount loads a build, mounts
// a file system and can plant the leftovers of a crashed run. The tests create a snapshot, disturb
// it or its surroundings, release it and look for remains. State values and trace lines are shared
// by the whole process, so tests clear or set them before relying on them. A mount that cannot be
// made skips a test, whereas a build that cannot be loaded fails it.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Sets or clears inode flags (FS_NOCOW_FL, FS_IMMUTABLE_FL) of a file or folder.
bool SetInodeFlag(const std::string& path, int flag, bool on) {
  // Opening for reading is enough for both ioctls, and it is what lets the immutable flag be
  // cleared again: an immutable file cannot be opened for writing.
  qb::platform::FileHandle file = qb::platform::OpenFile(path, O_RDONLY | O_NONBLOCK);
  int flags = 0;
  if (!file.IsOpen() || ::ioctl(file.Get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
  // Changes one bit in the flags just read, since FS_IOC_SETFLAGS replaces the whole set and would
  // otherwise drop those the file system had put there.
  flags = on ? (flags | flag) : (flags & ~flag);
  return ::ioctl(file.Get(), FS_IOC_SETFLAGS, &flags) == 0;
}

// The name the library is expected to use at the root of the mount. The spare stores start with it
// too, followed by a dash.
constexpr char StoreName[] = ".QBSnapshots";

// A build on a fresh file system of one type.
class SnapLibOnMount {
 protected:
  // Empty when ready, else why the test must skip.
  std::string Prepare(const SnapLibBuild& build, const std::string& fsType) {
    // Lines are collected for the whole process, so those of an earlier test could satisfy a
    // Contains() here.
    TraceLines::Clear();
    m_lib = std::make_unique<LoadedSnapLib>(build);
    if (!m_lib->Error().empty()) return "";  // the test fails on Error()
    std::string reason = m_mount.Mount(fsType);
    if (!reason.empty()) return reason;
    m_docs = m_mount.Path() + "/docs";
    qb::platform::MakeDirs(m_docs, 0755);
    return "";
  }

  std::string Store() const { return m_mount.Path() + "/" + StoreName; }

  // An orphan as a crashed run leaves it: a set folder holding a snapshot folder and file.
  void SeedOrphan(std::string& set, std::string& snap) {
    // The ids go out through references because the ASSERT macros need a function that returns
    // void. A second call overwrites the two recorded values, but its folders stay beside those of
    // the first.
    set = qb::platform::GuidToBracedString(qb::platform::NewGuid());
    snap = qb::platform::GuidToBracedString(qb::platform::NewGuid());
    const std::string folder = Store() + "/" + set + "/" + snap;
    ASSERT_TRUE(qb::platform::MakeDirs(folder, 0700));
    ASSERT_TRUE(WriteTextFile(folder + "/old.txt", "orphaned copy"));
    SetStateValue("VSSSnapshotSetID", set);
    SetStateValue("VSSSnapshotID", snap);
  }

  LoopMount m_mount;  // declared first: unmounted after the library is gone
  // Helpers that New() returns are released by a function inside this library, so they must be
  // gone before it is. The tests hold them as locals, which end before the fixture does.
  std::unique_ptr<LoadedSnapLib> m_lib;
  std::string m_docs;
};

struct MountCase {
  const char* fsType;
  const char* method;  // as the library traces it
};
void PrintTo(const MountCase& c, std::ostream* os) { *os << c.fsType; }

class SnapshotOnFs : public SnapLibOnMount,
                     public ::testing::TestWithParam<std::tuple<SnapLibBuild, MountCase>> {
 protected:
  void SetUp() override {
    std::string reason = Prepare(std::get<0>(GetParam()), std::get<1>(GetParam()).fsType);
    if (!reason.empty()) GTEST_SKIP() << reason;
    ASSERT_EQ("", m_lib->Error());
  }
};

TEST_P(SnapshotOnFs, ShadowKeepsTheOldBytesWhileHeldAndNothingStaysAfterRelease) {
  const SnapLibBuild& build = std::get<0>(GetParam());
  const std::string file = m_docs + "/report.txt";
  ASSERT_TRUE(WriteTextFile(file, "first version"));
  HelperPtr helper = m_lib->New();
  ASSERT_TRUE(helper);

  const char* shadow = nullptr;
  ASSERT_EQ(kVssHelperOk, helper->CreateShadowCopy(file.c_str(), &shadow)) << TraceLines::All();
  ASSERT_NE(nullptr, shadow);
  const std::string set = StateValue("VSSSnapshotSetID");
  const std::string snap = StateValue("VSSSnapshotID");
  qb::platform::GuidBytes guid;
  EXPECT_TRUE(qb::platform::ParseBracedGuid(set, guid)) << set;
  EXPECT_TRUE(qb::platform::ParseBracedGuid(snap, guid)) << snap;
  // rfind() with position 0 is a test for a prefix: it gives 0 when the path starts with store,
  // set and snapshot id in that order, and npos otherwise.
  EXPECT_EQ(0u, std::string(shadow).rfind(Store() + "/" + set + "/" + snap + "/", 0)) << shadow;
  struct stat st {};
  ASSERT_EQ(0, ::lstat(Store().c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(0700u, st.st_mode & 07777);
  EXPECT_EQ(::geteuid(), st.st_uid);

  // Overwriting the original shows that the shadow has bytes of its own and does not merely lead
  // back to the live file.
  ASSERT_TRUE(WriteTextFile(file, "second version, written in place"));
  EXPECT_EQ("first version", ReadTextFile(shadow));
  EXPECT_TRUE(TraceLines::Contains(std::string(build.className) +
                                   "::CreateShadowCopy() origPath=" + file));
  EXPECT_TRUE(TraceLines::Contains(std::string("snapshot made by ") +
                                   std::get<1>(GetParam()).method))
      << TraceLines::All();

  EXPECT_EQ(0, helper->ReleaseShadowCopy(nullptr));
  // StateValue() gives "<missing>" for an absent value, so the empty text means that the value is
  // still there and has been cleared.
  EXPECT_EQ("", StateValue("VSSSnapshotSetID"));
  EXPECT_EQ("", StateValue("VSSSnapshotID"));
  EXPECT_FALSE(Exists(Store()));
}

// Two builds on three file systems make six tests, named like "SnapLib6_xfs". Such names may hold
// only letters, digits and underscores, so the method, with the space in "checked copy", could not
// be part of them.
INSTANTIATE_TEST_SUITE_P(
    Builds, SnapshotOnFs,
    ::testing::Combine(::testing::Values(kSnapLib6, kSnapLib5),
                       ::testing::Values(MountCase{"xfs", "reflink"},
                                         MountCase{"btrfs", "reflink"},
                                         MountCase{"ext4", "checked copy"})),
    [](const auto& info) {
      return qb::test::BuildName(std::get<0>(info.param)) + "_" +
             std::get<1>(info.param).fsType;
    });

class SnapshotPerBuild : public SnapLibOnMount, public ::testing::TestWithParam<SnapLibBuild> {
 protected:
  // GTEST_SKIP() returns from this function alone, so a test that calls Use() has to look at
  // IsSkipped() and return by itself.
  void Use(const std::string& fsType) {
    std::string reason = Prepare(GetParam(), fsType);
    if (!reason.empty()) GTEST_SKIP() << reason;
    ASSERT_EQ("", m_lib->Error());
  }

  std::string SmallFile() const { return m_docs + "/a.txt"; }

  // A new object holding a snapshot of SmallFile(), which holds "a".
  HelperPtr HoldSnapshot(const char*& shadow) {
    // EXPECT is used because the function returns a value, so a failure does not stop the caller;
    // callers that need the path check it for null. The returned object must be kept, as dropping
    // it releases the snapshot.
    EXPECT_TRUE(WriteTextFile(SmallFile(), "a"));
    HelperPtr helper = m_lib->New();
    shadow = nullptr;
    EXPECT_EQ(kVssHelperOk, helper->CreateShadowCopy(SmallFile().c_str(), &shadow))
        << TraceLines::All();
    return helper;
  }

  // Once the file that kept the set from being deleted can go, the next call deletes it.
  void ExpectNextCallDeletes(const std::string& stuck, const std::string& set) {
    ASSERT_TRUE(SetInodeFlag(stuck, FS_IMMUTABLE_FL, false));
    const char* shadow = nullptr;
    // The clean-up is a side effect of CreateShadowCopy(), so making any new snapshot sets it off.
    // The flag has to be cleared first, or the old file would still resist.
    HelperPtr next = HoldSnapshot(shadow);
    EXPECT_FALSE(Exists(Store() + "/" + set));
    EXPECT_EQ("", StateValue("VSSOrphanedSnapshots"));
  }
};

// A file that cannot be reflinked (no copy-on-write) is snapshotted with its subvolume by the
// newer build and copied by the older one.
TEST_P(SnapshotPerBuild, NoCowFileOnBtrfs) {
  Use("btrfs");
  if (IsSkipped()) return;
  const std::string file = m_docs + "/database.bin";
  // Btrfs lets the no-copy-on-write flag take effect on an empty file, so the file is made empty,
  // flagged, and only then given its content.
  ASSERT_TRUE(WriteTextFile(file, ""));
  ASSERT_TRUE(SetInodeFlag(file, FS_NOCOW_FL, true));
  ASSERT_TRUE(WriteTextFile(file, "page one"));
  HelperPtr helper = m_lib->New();

  const char* shadow = nullptr;
  ASSERT_EQ(kVssHelperOk, helper->CreateShadowCopy(file.c_str(), &shadow)) << TraceLines::All();
  ASSERT_TRUE(WriteTextFile(file, "page two"));
  EXPECT_EQ("page one", ReadTextFile(shadow));
  if (GetParam().subvolumeSnapshots) {
    EXPECT_TRUE(TraceLines::Contains("snapshot made by btrfs subvolume snapshot"));
    // The whole subvolume is captured, so the file keeps its path from the mount's root,
    // "docs/database.bin", below the snapshot's folder.
    EXPECT_EQ(std::string(shadow), Store() + "/" + StateValue("VSSSnapshotSetID") + "/" +
                                        StateValue("VSSSnapshotID") + "/docs/database.bin");
    qb::platform::FileHandle write = qb::platform::OpenFile(shadow, O_WRONLY);
    EXPECT_FALSE(write.IsOpen());
    // EROFS rather than a permission error shows that the snapshot itself is read-only, which
    // holds for root as well.
    EXPECT_EQ(EROFS, errno);
  } else {
    EXPECT_TRUE(TraceLines::Contains("snapshot made by checked copy")) << TraceLines::All();
  }
  // No ReleaseShadowCopy() comes first: releasing the object has to remove the snapshot, whether
  // it is a subvolume or a copy.
  helper.reset();
  EXPECT_FALSE(Exists(Store()));
  EXPECT_EQ("", StateValue("VSSSnapshotID"));
}

TEST_P(SnapshotPerBuild, OrphanOfACrashedRunIsDeletedBeforeTheNewSnapshot) {
  Use("ext4");
  if (IsSkipped()) return;
  std::string set;
  std::string snap;
  SeedOrphan(set, snap);
  const char* shadow = nullptr;
  HelperPtr helper = HoldSnapshot(shadow);
  EXPECT_FALSE(Exists(Store() + "/" + set));
  // The recorded ids now belong to the new snapshot; the orphan's must not linger, or a later call
  // would look for it again.
  EXPECT_NE(snap, StateValue("VSSSnapshotID"));
  EXPECT_NE(set, StateValue("VSSSnapshotSetID"));
  EXPECT_EQ("", StateValue("VSSOrphanedSnapshots"));
  // The two builds word their set messages with a different space before "(set)", so the expected
  // text depends on the build.
  const bool xp = !GetParam().subvolumeSnapshots;
  EXPECT_TRUE(TraceLines::Contains("DETECTED ORPHANED SHAPSHOT... "));
  EXPECT_TRUE(TraceLines::Contains("calling DeleteSnapshots() ID=" + snap));
  EXPECT_TRUE(TraceLines::Contains(
      (xp ? "calling DeleteSnapshots() (set) ID=" : "calling DeleteSnapshots()(set) ID=") + set));
  EXPECT_TRUE(TraceLines::Contains(xp ? "DeleteSnapshots() (set) SUCCESS "
                                      : "DeleteSnapshots()(set) SUCCESS "));
  // The new snapshot shares the store with the deleted orphan, so this makes sure that the
  // clean-up did not take it along.
  EXPECT_EQ("a", ReadTextFile(shadow));
}

TEST_P(SnapshotPerBuild, OrphanThatCannotBeDeletedIsKeptAndANewSnapshotStillMade) {
  Use("ext4");
  if (IsSkipped()) return;
  std::string set;
  std::string snap;
  SeedOrphan(set, snap);
  const std::string stuck = Store() + "/" + set + "/" + snap + "/old.txt";
  // Not even root can unlink an immutable file, which makes the deletion fail reliably with EPERM,
  // error 1.
  ASSERT_TRUE(SetInodeFlag(stuck, FS_IMMUTABLE_FL, true));
  {
    const char* shadow = nullptr;
    HelperPtr helper = HoldSnapshot(shadow);
    EXPECT_TRUE(Exists(stuck));
    // What could not be deleted moves to a list of its own as "set/snapshot", which frees the two
    // main values for the new snapshot.
    EXPECT_EQ(set + "/" + snap, StateValue("VSSOrphanedSnapshots"));
    EXPECT_NE(snap, StateValue("VSSSnapshotID"));
    EXPECT_TRUE(TraceLines::Contains("DeleteSnapshots() FAILED hr=1"));  // EPERM
  }
  // The new snapshot was released at the end of the block, and that must not wipe the orphan still
  // waiting in the list.
  EXPECT_EQ(set + "/" + snap, StateValue("VSSOrphanedSnapshots"));

  ExpectNextCallDeletes(stuck, set);
}

TEST_P(SnapshotPerBuild, SnapshotThatCannotBeDeletedAtReleaseIsKeptForTheNextCall) {
  Use("ext4");
  if (IsSkipped()) return;
  std::string set;
  std::string snap;
  std::string stuck;
  {
    const char* shadow = nullptr;
    HelperPtr helper = HoldSnapshot(shadow);
    ASSERT_NE(nullptr, shadow);
    set = StateValue("VSSSnapshotSetID");
    snap = StateValue("VSSSnapshotID");
    // Copies the path into a string, because it is used after the helper that supplied it has
    // released the snapshot.
    stuck = shadow;
    ASSERT_TRUE(SetInodeFlag(stuck, FS_IMMUTABLE_FL, true));
    // The release reports success although the file stays: the leftover is noted as an orphan and
    // the current ids are cleared, so the caller has nothing more to do.
    EXPECT_EQ(0, helper->ReleaseShadowCopy(nullptr));
    EXPECT_TRUE(Exists(stuck));
    EXPECT_EQ("", StateValue("VSSSnapshotID"));
    EXPECT_EQ(set + "/" + snap, StateValue("VSSOrphanedSnapshots"));
  }

  ExpectNextCallDeletes(stuck, set);
}

TEST_P(SnapshotPerBuild, SecondCreateOnOneObjectIsRefusedAndChangesNothing) {
  Use("ext4");
  if (IsSkipped()) return;
  const char* shadow = nullptr;
  HelperPtr helper = HoldSnapshot(shadow);
  ASSERT_NE(nullptr, shadow);
  const std::string snap = StateValue("VSSSnapshotID");

  const char* second = nullptr;
  // One object serves one snapshot. The refusal has its own code, leaves the out pointer null and
  // comes before any state is touched, so the first snapshot stays readable and recorded.
  EXPECT_EQ(kVssHelperAlreadyUsed, helper->CreateShadowCopy(SmallFile().c_str(), &second));
  EXPECT_EQ(nullptr, second);
  EXPECT_TRUE(TraceLines::Contains(std::string(GetParam().className) +
                                   "::CreateShadowCopy() Called on already used instance!"));
  EXPECT_EQ(snap, StateValue("VSSSnapshotID"));
  EXPECT_EQ("a", ReadTextFile(shadow));
}

TEST_P(SnapshotPerBuild, ReleasingTheObjectReleasesASnapshotStillHeld) {
  Use("ext4");
  if (IsSkipped()) return;
  const char* shadow = nullptr;
  HelperPtr helper = HoldSnapshot(shadow);
  // The pointer is tested first, since Exists() builds a string from it and a null would be
  // undefined behaviour.
  ASSERT_TRUE(shadow && Exists(shadow));

  helper.reset();
  EXPECT_FALSE(Exists(Store()));
  EXPECT_EQ("", StateValue("VSSSnapshotSetID"));
  EXPECT_EQ("", StateValue("VSSSnapshotID"));
}

// Each failure ends in -11 with nothing left behind: no values, no snapshot folder.
TEST_P(SnapshotPerBuild, FailuresLeaveNothingBehind) {
  Use("ext4");
  if (IsSkipped()) return;
  ASSERT_TRUE(WriteTextFile(m_docs + "/real.txt", "real"));
  ASSERT_EQ(0, ::symlink("real.txt", (m_docs + "/link.txt").c_str()));

  struct Case {
    const char* name;
    std::string path;
    const char* trace;
    std::function<void()> plant;  // puts something in the store's place first
    std::function<void()> check;  // what must hold of it afterwards
  };
  const std::string store = Store();
  // The error numbers are errno values: 2 is ENOENT for a folder that does not exist, 40 is ELOOP
  // for the refused link. The first and last cases fail while the volume is looked for, the two
  // between them later, when the snapshot is made.
  const Case cases[] = {
      {"folder missing", m_mount.Path() + "/nowhere/x.txt", "GetVolumePathName() FAILED error=2",
       {}, {}},
      {"file missing", m_docs + "/missing.txt", "DoSnapshotSetResults FAILED", {}, {}},
      {"file is a link", m_docs + "/link.txt", "DoSnapshotSetResults FAILED", {}, {}},
      {"a folder of the path is a user's link", m_docs + "/linked/real.txt", "GetVolumePathName() FAILED error=40",
       [&] {
         // The link leads to the real folder, in which real.txt exists, so the link's owner is
         // what is put to the test. lchown() changes the link itself and not the folder behind it.
         const std::string link = m_docs + "/linked";
         ASSERT_EQ(0, ::symlink(m_docs.c_str(), link.c_str()));
         ASSERT_EQ(0, ::lchown(link.c_str(), 65534, 65534));
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TraceLines::Clear();
    if (c.plant) c.plant();
    HelperPtr helper = m_lib->New();
    const char* shadow = nullptr;
    EXPECT_EQ(kVssHelperFailed, helper->CreateShadowCopy(c.path.c_str(), &shadow));
    EXPECT_EQ(nullptr, shadow);
    EXPECT_TRUE(TraceLines::Contains(c.trace)) << TraceLines::All();
    // A failed create cleans up by itself. The release that follows still returns 0, and its trace
    // line shows that it found nothing left to undo.
    EXPECT_TRUE(TraceLines::Contains("Cleanup() DONE."));
    EXPECT_EQ("", StateValue("VSSSnapshotSetID"));
    EXPECT_EQ("", StateValue("VSSSnapshotID"));
    EXPECT_EQ(0, helper->ReleaseShadowCopy(nullptr));
    EXPECT_TRUE(TraceLines::Contains("Cleanup() called w/ m_pBackupComponents == NULL"));
    if (c.check) {
      c.check();
    } else {
      EXPECT_FALSE(Exists(store));
    }
  }
}

// Something of a user's in the store's place is never followed, used or changed, and does not
// stop snapshots: a root-only store under a spare name serves, and goes again at the release.
TEST_P(SnapshotPerBuild, AUsersObjectInTheStoresPlaceDeniesNoSnapshot) {
  Use("ext4");
  if (IsSkipped()) return;
  const std::string store = Store();
  const std::string elsewhere = m_mount.Path() + "/elsewhere";
  // Open to everyone, so that file permissions would not hide a snapshot written through the
  // planted link; the folder must still be empty at the end.
  ASSERT_TRUE(qb::platform::MakeDirs(elsewhere, 0777));
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"a link", [&] { ASSERT_EQ(0, ::symlink(elsewhere.c_str(), store.c_str())); }},
      {"a folder", [&] { ASSERT_TRUE(qb::platform::MakeDirs(store, 0777)); }},
      {"a file", [&] { ASSERT_TRUE(WriteTextFile(store, "mine")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    ASSERT_EQ(0, ::lchown(store.c_str(), 4321, 4321));
    struct stat planted {};
    ASSERT_EQ(0, ::lstat(store.c_str(), &planted));
    {
      const char* shadow = nullptr;
      HelperPtr helper = HoldSnapshot(shadow);
      ASSERT_NE(nullptr, shadow);
      EXPECT_EQ("a", ReadTextFile(shadow));
      // Cuts the path after the store's folder. With store "/m/.QBSnapshots", 15 characters, the
      // search starts at 16: "/m/.QBSnapshots-1/{set}/..." gives "/m/.QBSnapshots-1". Had the
      // normal store been used, the slash at 15 would be passed over and the result would include
      // the set, which fails the check for the dash below.
      const std::string spare = std::string(shadow).substr(0, std::string(shadow).find('/', store.size() + 1));
      EXPECT_EQ(0u, spare.rfind(store + "-", 0)) << shadow;
      struct stat st {};
      ASSERT_EQ(0, ::lstat(spare.c_str(), &st));
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      // The spare store must belong to root, so this test has to run as root.
      EXPECT_EQ(0u, st.st_uid);
      EXPECT_EQ(0700u, st.st_mode & 07777);
    }
    struct stat after {};
    ASSERT_EQ(0, ::lstat(store.c_str(), &after));
    // The same inode, mode and owner together show that the object was neither altered nor removed
    // and made afresh.
    EXPECT_EQ(planted.st_ino, after.st_ino);
    EXPECT_EQ(planted.st_mode, after.st_mode);
    EXPECT_EQ(4321u, after.st_uid);
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere)) << "something was made through the link";
    EXPECT_EQ("", StateValue("VSSOrphanedSnapshots"));
    // Clears the planted object for the next case; a link is removed without touching its target.
    // Whatever still starts with the store's name after this would be a spare store left behind.
    std::filesystem::remove_all(store);
    for (const auto& entry : std::filesystem::directory_iterator(m_mount.Path())) {
      EXPECT_NE(0u, entry.path().filename().string().rfind(StoreName, 0)) << entry.path() << " stayed";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Builds, SnapshotPerBuild, ::testing::Values(kSnapLib6, kSnapLib5),
                         [](const auto& info) { return qb::test::BuildName(info.param); });

// At the service's start every recorded orphan goes, before any snapshot is asked for.
class SnapLibAtStart : public SnapLibOnMount, public ::testing::Test {};

TEST_F(SnapLibAtStart, RecordedOrphansAreDeleted) {
  const std::string reason = Prepare(kSnapLib6, "ext4");
  if (!reason.empty()) GTEST_SKIP() << reason;
  std::string set;
  std::string snap;
  SeedOrphan(set, snap);
  std::string listedSet;
  std::string listedSnap;
  SeedOrphan(listedSet, listedSnap);
  // The second SeedOrphan() overwrote the recorded pair, so the values are put in order here: one
  // orphan in the list, the other as the current snapshot. The start has to find both.
  SetStateValue("VSSOrphanedSnapshots", listedSet + "/" + listedSnap);
  SetStateValue("VSSSnapshotSetID", set);
  SetStateValue("VSSSnapshotID", snap);
  // Called on the class directly and not through a loaded build. No snapshot is requested, so the
  // deletions come from this call alone.
  CVistaShadowCopyHelper().CleanUpOrphans();
  EXPECT_FALSE(Exists(Store())) << "both sets, then the empty store, are gone";
  EXPECT_EQ("", StateValue("VSSSnapshotID"));
  EXPECT_EQ("", StateValue("VSSSnapshotSetID"));
  EXPECT_EQ("", StateValue("VSSOrphanedSnapshots"));
}

// Without any mount: the recorded state is handled before the volume is looked for.
TEST(SnapLibState, OrphanOnNoMountedFileSystemIsForgottenAndShortValuesAreIgnored) {
  LoadedSnapLib lib(kSnapLib6);
  ASSERT_EQ("", lib.Error());
  struct Case {
    const char* recorded;
    bool detected;
  };
  const std::string gone = qb::platform::GuidToBracedString(qb::platform::NewGuid());
  // The set id is valid in both rounds, so the snapshot id alone decides: "{}" is too short to
  // count as an orphan, a full braced GUID is reported as one.
  for (const Case& c : {Case{"{}", false}, Case{gone.c_str(), true}}) {
    SCOPED_TRACE(c.recorded);
    TraceLines::Clear();
    SetStateValue("VSSSnapshotSetID", gone);
    SetStateValue("VSSSnapshotID", c.recorded);
    HelperPtr helper = lib.New();
    // The path does not exist, so the call fails, yet the recorded state has been dealt with by
    // then. The out pointer may be null here because no shadow is handed back.
    EXPECT_EQ(kVssHelperFailed, helper->CreateShadowCopy("/nonexistent-qb-folder/x", nullptr));
    EXPECT_EQ(c.detected, TraceLines::Contains("DETECTED ORPHANED SHAPSHOT... "));
    EXPECT_EQ("", StateValue("VSSSnapshotID"));
    // With no folder to be found for it the orphan is dropped, not moved to the list, or it would
    // be looked for at each later call.
    EXPECT_EQ("", StateValue("VSSOrphanedSnapshots"));
  }
}

TEST(SnapLibExports, OnlyTheTwoFunctionsLeaveEitherBuild) {
  for (const SnapLibBuild& build : {kSnapLib6, kSnapLib5}) {
    SCOPED_TRACE(build.file);
    LoadedSnapLib lib(build);
    ASSERT_EQ("", lib.Error());
    EXPECT_EQ(nullptr, lib.Symbol("tbdprintf"));
    EXPECT_EQ(nullptr, lib.Symbol("tbdSetOutputCallback"));
    // C++ functions are looked up by their mangled names, which include the parameter types. If a
    // signature changes, the text here must change too, or the lookup gives null without proving
    // that the function is hidden.
    EXPECT_EQ(nullptr, lib.Symbol("_ZN14CVssHelperBase16CreateShadowCopyEPKcPS1_"));
    EXPECT_EQ(nullptr, lib.Symbol("_ZN11CRegStrItem8SetValueERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE"));
    // Making an object shows that the build still works with its internals hidden.
    HelperPtr helper = lib.New();
    EXPECT_TRUE(helper);
  }
}

}  // namespace
