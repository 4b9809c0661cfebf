/*
 * Checks the platform layer against the real kernel and file system: ids, clocks, paths, file
 * attributes, mounts, memory, guarded opening of files, and accounts. Most tests build a small
 * scene in a temporary folder or under the test root, call one function and compare its answer
 * with a table or with what the kernel itself says. Where a test would change its own process for
 * good, such as a system call filter or a dropped capability, it forks and reads the result from
 * the child's exit code. Some cases need root or ACLs and are skipped without them.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/AnonymousMemory.h"
#include "platform/Clock.h"
#include "platform/DirectIo.h"
#include "platform/File.h"
#include "platform/FileAttributes.h"
#include "platform/Guid.h"
#include "platform/Roots.h"
#include "platform/SystemInfo.h"
#include "platform/UserGroups.h"
#include "platform/UserAccounts.h"
#include "platform/Volumes.h"
#include "support/TempDir.h"
#include "support/TestAcl.h"

using namespace qb::platform;

TEST(Guid, Version4UpperCaseWithoutBraces) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string g = NewGuidString();
    ASSERT_EQ(g.size(), 36u);
    // In the text form, position 14 holds the version digit and position 19 the variant, whose top
    // bits 10 leave only 8, 9, A or B.
    EXPECT_EQ(g[14], '4');
    EXPECT_NE(std::string("89AB").find(g[19]), std::string::npos);
    for (char c : g) EXPECT_FALSE(c >= 'a' && c <= 'z');
    GuidBytes b{};
    ASSERT_TRUE(ParseGuid(g, b));
    EXPECT_EQ(GuidToString(b), g);
    seen.insert(g);
  }
  EXPECT_EQ(seen.size(), 100u);
  // The bytes are printed in their order in memory: the first groups are not swapped as in a
  // little-endian GUID structure.
  const GuidBytes known{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
  EXPECT_EQ(GuidToString(known), "01234567-89AB-CDEF-FEDC-BA9876543210");
  GuidBytes b{};
  // Braces are refused even around a well-formed GUID, and so is a digit outside 0 to F in a text
  // of the right length.
  EXPECT_FALSE(ParseGuid("{00000000-0000-0000-0000-000000000000}", b));
  EXPECT_FALSE(ParseGuid("00000000-0000-0000-0000-00000000000G", b));
}

// GUIDs come from a per-thread batch of random bytes: the child of a fork draws its own, never
// the parent's next one.
TEST(Guid, AForkedChildNeverRepeatsTheParentsNextGuid) {
  NewGuid();  // the batch is filled and partly used
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    const GuidBytes child = NewGuid();
    // _exit ends the child without running the parent's exit handlers or the remaining tests a
    // second time.
    _exit(write(pipeFds[1], child.data(), child.size()) == static_cast<ssize_t>(child.size()) ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  // The parent must drop its own writing end: if the child died before writing, the read below
  // would otherwise wait forever instead of seeing the end of the pipe.
  close(pipeFds[1]);
  const GuidBytes parent = NewGuid();
  GuidBytes child{};
  EXPECT_EQ(read(pipeFds[0], child.data(), child.size()), static_cast<ssize_t>(child.size()));
  close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(GuidToString(parent), GuidToString(child));
}

TEST(SystemInfo, AServerIsAMachineWhoseDefaultTargetIsNotTheGraphicalOne) {
  // The link lies under the test root, so the machine's own default target is neither read nor
  // changed.
  const std::string folder = qb::platform::UnderRoot("/etc/systemd/system");
  const std::string link = folder + "/default.target";
  ASSERT_TRUE(qb::platform::MakeDirs(folder));
  const std::pair<const char*, bool> cases[] = {
      {"/lib/systemd/system/graphical.target", false},
      {"/lib/systemd/system/multi-user.target", true},
      {"/usr/lib/systemd/system/rescue.target", true},
      {nullptr, false},  // no default target found
  };
  for (const auto& [target, server] : cases) {
    ::unlink(link.c_str());
    // The null row leaves the link removed; a machine without a default target does not count as a
    // server.
    if (target) {
      ASSERT_EQ(::symlink(target, link.c_str()), 0);
    }
    EXPECT_EQ(qb::platform::IsServerInstallation(), server) << (target ? target : "none");
  }
  ::unlink(link.c_str());
}

TEST(Roots, EveryMachinePathLiesUnderQbRoot) {
  std::string root = Root();
  ASSERT_FALSE(root.empty());
  for (const std::string& p : {ProductDataDir(), RunDir(), EtcDir(), MachineRegistryDir(),
                               CommonAppDataDir(), UserConfigDir(), UserStateDir()}) {
    // rfind with position 0 matches only at the start, so this is a prefix test. The slash at the
    // end lets callers append a name directly.
    EXPECT_EQ(p.rfind(root + "/", 0), 0u) << p;
    EXPECT_EQ(p.back(), '/');
  }
  EXPECT_EQ(ProductDataDir(), root + "/var/lib/quilletbackup/");
}

TEST(Roots, AUserFolderCountsAsUnderTheRootOnlyAtAFolderBoundary) {
  const std::string root = Root();
  const char* old = getenv("XDG_CONFIG_HOME");
  // Copied, because the setenv calls below may invalidate the text that getenv returned.
  const std::string saved = old ? old : "";
  // A sibling whose name begins with the root's is not under it.
  setenv("XDG_CONFIG_HOME", (root + "x/cfg").c_str(), 1);
  // If the root were /tmp/r, the folder /tmp/rx/cfg shares its first letters but lies outside, so
  // the root is put before it: /tmp/r/tmp/rx/cfg/. The second case, /tmp/r/cfg, is already inside
  // and only gains its slash.
  EXPECT_EQ(UserConfigDir(), root + root + "x/cfg/");
  setenv("XDG_CONFIG_HOME", (root + "/cfg").c_str(), 1);
  EXPECT_EQ(UserConfigDir(), root + "/cfg/");
  // A variable that was not set is removed again, since an empty value is not the same as none.
  if (old) {
    setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  } else {
    unsetenv("XDG_CONFIG_HOME");
  }
}

TEST(FileAttributes, TableOfObjectKinds) {
  qb::test::TempDir dir;
  std::string file = dir.File("plain.txt"), ro = dir.File("ro.txt"), hidden = dir.File(".hidden");
  std::string sub = dir.File("sub"), link = dir.File("link"), fifo = dir.File("fifo");
  std::string sock = dir.File("sock");
  qb::test::WriteTextFile(file, "x");
  qb::test::WriteTextFile(ro, "x");
  chmod(ro.c_str(), 0444);
  qb::test::WriteTextFile(hidden, "x");
  mkdir(sub.c_str(), 0755);
  const std::string hiddenSub = dir.File(".sub");
  mkdir(hiddenSub.c_str(), 0755);
  // The link points to the plain file, yet the table expects the attributes of a link: the target
  // is not followed.
  symlink(file.c_str(), link.c_str());
  mkfifo(fifo.c_str(), 0600);
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  struct Case {
    std::string path;
    uint32_t attrs;
  } cases[] = {
      {file, kAttrArchive},
      {ro, kAttrArchive | kAttrReadOnly},
      {hidden, kAttrArchive | kAttrHidden},
      {sub, kAttrDirectory},
      {sub + "/", kAttrDirectory},
      {hiddenSub + "//", kAttrDirectory | kAttrHidden},
      {link, kAttrSystem | kAttrReparsePoint},
      {fifo, kAttrSystem | kAttrDevice},
      {sock, kAttrSystem | kAttrDevice},
      {dir.File("missing"), kInvalidAttributes},
      {"", kInvalidAttributes},
  };
  // Slashes at the end must not hide the name: for .sub// the hidden bit still comes from .sub. A
  // missing path and an empty one both give the invalid value.
  for (const auto& c : cases) EXPECT_EQ(FileAttributesOf(c.path), c.attrs) << c.path;
  // The hidden bit is the name's alone: the answer without a system call agrees.
  for (const auto& c : cases) {
    // The invalid value is not a set of bits, so testing the hidden bit in it would mean nothing.
    if (c.attrs == kInvalidAttributes) continue;
    EXPECT_EQ(HiddenByName(c.path), (c.attrs & kAttrHidden) != 0) << c.path;
  }
  // The name is enough: neither the file nor its folder exists. The root and an empty path have no
  // name that could begin with a dot.
  EXPECT_TRUE(HiddenByName(dir.File("missing/.name")));
  EXPECT_FALSE(HiddenByName("/"));
  EXPECT_FALSE(HiddenByName(""));
  close(s);
}

TEST(Volumes, ParsesMountInfoAndFindsTheRoot) {
  auto mounts = ParseMountInfo(
      "22 1 254:1 / / rw,relatime shared:1 - ext4 /dev/vda1 rw\n"
      "30 22 0:25 / /mnt/my\\040disk rw - nfs4 srv:/x rw\n"
      "31 22 0:26 / /run/ram rw - tmpfs tmpfs rw\n"
      "32 22 0:41 /@home /home rw - btrfs /dev/sdb1 ro,space_cache=v2,subvol=/@home\n");
  ASSERT_EQ(mounts.size(), 4u);
  EXPECT_EQ(mounts[0].mountId, 22u);
  EXPECT_EQ(mounts[1].mountId, 30u);
  EXPECT_EQ(mounts[0].root, "/");
  EXPECT_FALSE(mounts[0].readOnly);
  EXPECT_EQ(mounts[3].root, "/@home");
  EXPECT_EQ(mounts[3].source, "/dev/sdb1");
  // The mount's own options say rw, but those of the file system, after the dash, say ro. Either
  // is enough to make it read-only.
  EXPECT_TRUE(mounts[3].readOnly);
  EXPECT_EQ(mounts[0].mountPoint, "/");
  EXPECT_EQ(mounts[0].devMajor, 254u);
  EXPECT_EQ(mounts[0].devMinor, 1u);
  // mountinfo writes a space as the octal escape \040, which has to be decoded; a slash is added
  // at the end.
  EXPECT_EQ(mounts[1].mountPoint, "/mnt/my disk/");
  EXPECT_TRUE(IsRemoteFsType(mounts[1].fsType));
  EXPECT_FALSE(IsRemoteFsType("ext4"));
  EXPECT_TRUE(IsRemoteFsType("fuse.gvfsd-fuse"));
  MountInfo m;
  ASSERT_TRUE(FindMountFor("/proc/self", m));
  EXPECT_EQ(m.mountPoint, "/proc/");
  // Major number 0 belongs to file systems without a block device, so there is no disk that could
  // be fixed.
  EXPECT_FALSE(IsFixedNonUsbDevice(0, 25));

  // Only local file systems on a block device have one.
  uint32_t major = 0, minor = 0;
  EXPECT_TRUE(MountBlockDevice(mounts[0], major, minor));
  EXPECT_EQ(major, 254u);
  EXPECT_EQ(minor, 1u);
  // The nfs4 and tmpfs mounts carry device numbers 0:25 and 0:26, which name no block device.
  EXPECT_FALSE(MountBlockDevice(mounts[1], major, minor));
  EXPECT_FALSE(MountBlockDevice(mounts[2], major, minor));
  EXPECT_TRUE(IsLocalDiskMount(mounts[0]));
  EXPECT_FALSE(IsLocalDiskMount(mounts[2]));
  // A zfs mount also has major number 0, yet it counts as a local disk: the decision cannot rest
  // on the device number alone.
  EXPECT_TRUE(IsLocalDiskMount(ParseMountInfo("40 22 0:50 / /tank rw - zfs tank/home rw\n").at(0)));
}

TEST(Volumes, UsbAndRemovableDisksAreNotFixed) {
  qb::test::TempDir sys;
  // Builds a small sysfs tree: the device's folder, its removable flag, and a link from dev/block
  // under its number. A path that contains "part" is made a partition; its flag goes to the folder
  // above, since sysfs keeps it on the whole disk.
  auto makeDisk = [&](const std::string& devPath, const std::string& devno, const char* removable) {
    std::string full = sys.Path() + devPath;
    MakeDirs(full, 0755);
    std::string diskDir = full;
    if (devPath.find("part") != std::string::npos) {
      qb::test::WriteTextFile(full + "/partition", "1\n");
      diskDir = full.substr(0, full.find_last_of('/'));
    }
    qb::test::WriteTextFile(diskDir + "/removable", removable);
    MakeDirs(sys.Path() + "/dev/block", 0755);
    symlink(full.c_str(), (sys.Path() + "/dev/block/" + devno).c_str());
  };
  makeDisk("/devices/pci0/virtio1/block/vda/vda1part", "254:1", "0\n");
  // The flag says not removable, so only the usb2 part of the path can tell that this disk is not
  // fixed. The next disk is the reverse: no USB in its path, but the flag is set.
  makeDisk("/devices/pci0/usb2/2-1/host0/block/sdb", "8:16", "0\n");
  makeDisk("/devices/pci0/ata1/block/sdc", "8:32", "1\n");
  EXPECT_TRUE(IsFixedNonUsbDevice(254, 1, sys.Path()));
  EXPECT_FALSE(IsFixedNonUsbDevice(8, 16, sys.Path()));
  EXPECT_FALSE(IsFixedNonUsbDevice(8, 32, sys.Path()));
  // A device number without a link in the tree is not taken for a fixed disk.
  EXPECT_FALSE(IsFixedNonUsbDevice(9, 9, sys.Path()));
}

TEST(Clock, MonotonicAdvancesAndCpuCounts) {
  uint64_t a = MonotonicMs();
  SleepMs(20);
  EXPECT_GE(MonotonicMs() - a, 19u);
  EXPECT_GE(ProcessCpuMs(), 0);
  LocalTime t = LocalNow();
  EXPECT_GE(t.year, 2024);
  EXPECT_NE(CurrentThreadId(), 0u);
}

TEST(Clock, CoarseProcessCpuFollowsTheTotalAndNeverGoesBack) {
  // Read before the exact value: in the other order, CPU time used between the two calls could
  // make the coarse answer the larger one.
  const int64_t first = ProcessCpuMsCoarse();
  const int64_t exact = ProcessCpuMs();
  EXPECT_LE(first, exact);
  // Work for longer than the coarse step, on the CPU: the next answer is read afresh.
  int64_t previous = first;
  // volatile keeps the compiler from removing the loops, which are there only to use CPU time.
  volatile uint64_t sink = 0;
  while (ProcessCpuMs() < exact + 3 * static_cast<int64_t>(kProcessCpuCoarseMs)) {
    for (int i = 0; i < 10000; ++i) sink = sink + static_cast<uint64_t>(i);
    const int64_t now = ProcessCpuMsCoarse();
    EXPECT_GE(now, previous);
    previous = now;
  }
  // The spin above took more wall time than one step since the last fresh reading.
  const uint64_t start = MonotonicMs();
  // The coarse value is not asked for during this spin, so the last reading is older than one step
  // when the next call comes, and that call has to read afresh. Without the spin, it could still
  // return a value from before the three steps were complete.
  while (MonotonicMs() - start <= kProcessCpuCoarseMs) {
    for (int i = 0; i < 10000; ++i) sink = sink + static_cast<uint64_t>(i);
  }
  const int64_t later = ProcessCpuMsCoarse();
  EXPECT_GE(later, exact + 3 * static_cast<int64_t>(kProcessCpuCoarseMs));
  EXPECT_LE(later, ProcessCpuMs());
}

// A block starts at a huge-page boundary, holds whole huge pages, reads as zeros and keeps
// what is written at both its ends; moved, it goes with its new owner.
TEST(AnonymousMemory, AlignedWholeHugePagesOfZerosThatMoveWithTheirOwner) {
  constexpr size_t kHuge = AnonymousMemory::kHugePage;
  const struct {
    size_t asked;
    size_t size;
  } cases[] = {{1, kHuge}, {4096, kHuge}, {kHuge, kHuge}, {kHuge + 1, 2 * kHuge}, {5 * kHuge - 7, 5 * kHuge}};
  // Sizes are rounded up to whole huge pages: one byte gives one page, a page and a byte give two,
  // and seven bytes less than five pages give five.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    AnonymousMemory block(c.asked);
    ASSERT_NE(block.Data(), nullptr);
    EXPECT_EQ(block.Size(), c.size);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block.Data()) % kHuge, 0u);
    EXPECT_EQ(block.Data()[0], 0);
    EXPECT_EQ(block.Data()[block.Size() - 1], 0);
    block.Data()[0] = 'a';
    block.Data()[block.Size() - 1] = 'z';
    AnonymousMemory moved(std::move(block));
    // The old owner must be empty after the move, or both destructors would release the same
    // block.
    EXPECT_EQ(block.Data(), nullptr);
    EXPECT_EQ(block.Size(), 0u);
    ASSERT_EQ(moved.Size(), c.size);
    EXPECT_EQ(moved.Data()[0], 'a');
    EXPECT_EQ(moved.Data()[moved.Size() - 1], 'z');
  }
  // Asking for nothing gives no block, rather than one rounded up to a page.
  EXPECT_EQ(AnonymousMemory(0).Data(), nullptr);
}

// The id is kept per thread: another thread and the child of a fork each get their own.
TEST(Clock, ThreadIdIsTheCallingThreads) {
  const uint32_t mine = CurrentThreadId();
  EXPECT_EQ(mine, static_cast<uint32_t>(syscall(SYS_gettid)));
  uint32_t other = 0;
  uint32_t otherKernel = 0;
  std::thread([&] {
    other = CurrentThreadId();
    otherKernel = static_cast<uint32_t>(syscall(SYS_gettid));
  }).join();
  EXPECT_EQ(other, otherKernel);
  EXPECT_NE(other, mine);
  const pid_t pid = fork();
  // The child starts with a copy of the parent's thread storage, kept id included, but the kernel
  // gives it a new id. An answer taken from the copy would differ from gettid and make the exit
  // code 1.
  if (pid == 0) _exit(CurrentThreadId() == static_cast<uint32_t>(syscall(SYS_gettid)) ? 0 : 1);
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(CurrentThreadId(), mine);
}

namespace {

// Runs body in a child process whose kernel answers openat2 with ENOSYS, as an older kernel or
// a sandbox does; the child's exit code is body's result.
int WithoutOpenat2(int (*body)(const std::string&), const std::string& arg) {
  // Forked because a seccomp filter cannot be taken off again: installed here, it would change
  // every later test in this process.
  pid_t pid = fork();
  if (pid == 0) {
    // The program loads the system call's number. If it is openat2, the next instruction returns
    // ENOSYS; otherwise the jump skips that one and the call is allowed.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    // Without no_new_privs, the kernel lets only a process with CAP_SYS_ADMIN install a filter.
    // Exit code 99 says that the filter could not be set, so body must not return it.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      _exit(99);
    }
    _exit(body(arg));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // 98 stands for a child that did not exit by itself, for example one ended by a signal; body
  // must keep clear of this value too.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 98;
}

}  // namespace

TEST(File, CreateExclusiveInFailsWhereItCannotRefuseLinks) {
  qb::test::TempDir dir;
  ASSERT_TRUE(MakeDirs(dir.File("real/sub"), 0700));
  ASSERT_EQ(symlink(dir.File("real").c_str(), dir.File("link").c_str()), 0);
  // With openat2 a link on the way is refused.
  EXPECT_FALSE(CreateExclusiveIn(dir.File("link/sub"), "a", 0600).IsOpen());
  // The same folder reached without the link, which shows that the refusal above was about the
  // link and not about the folder.
  EXPECT_TRUE(CreateExclusiveIn(dir.File("real/sub"), "a", 0600).IsOpen());

  // Without it nothing is made, rather than checking the last component alone.
  const int rc = WithoutOpenat2(
      [](const std::string& folder) {
        FileHandle f = CreateExclusiveIn(folder, "b", 0600);
        // 0 is the wanted failure with ENOSYS, 1 means that a file was opened, and 2 that it
        // failed for another reason.
        return f.IsOpen() ? 1 : (errno == ENOSYS ? 0 : 2);
      },
      dir.File("link/sub"));
  ASSERT_NE(rc, 99) << "seccomp filter refused";
  EXPECT_EQ(rc, 0);
  struct stat st {};
  // Looked up by the real path: had the link been followed, the file would have appeared here.
  EXPECT_NE(lstat(dir.File("real/sub/b").c_str(), &st), 0);
}

// Only a regular file opens, and the status its check took is the file's.
TEST(File, OpenRegularFileRefusesOtherKindsAndGivesTheStatusItChecked) {
  qb::test::TempDir dir;
  const std::string data(5000, 'q');
  ASSERT_TRUE(WriteFileAtomic(dir.File("plain"), data, 0640));
  ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink(dir.File("plain").c_str(), dir.File("link").c_str()), 0);
  // Starts true so that the false expected below shows that the call set it when direct access was
  // not asked for.
  bool direct = true;
  struct stat status {};
  FileHandle f = qb::platform::OpenRegularFile(dir.File("plain"), O_RDONLY, false, direct, &status);
  ASSERT_TRUE(f.IsOpen());
  EXPECT_FALSE(direct);
  struct stat now {};
  ASSERT_EQ(fstat(f.Get(), &now), 0);
  EXPECT_EQ(status.st_ino, now.st_ino);
  EXPECT_EQ(status.st_size, static_cast<off_t>(data.size()));
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  for (const char* name : {"fifo", "link", "missing"}) {
    struct stat untouched {};
    // A marker: on failure the caller's status must stay as it was, so 77 has to survive. The fifo
    // row also shows that the call returns, where a plain open for reading would wait for a
    // writer.
    untouched.st_size = 77;
    EXPECT_FALSE(qb::platform::OpenRegularFile(dir.File(name), O_RDONLY, false, direct, &untouched).IsOpen()) << name;
    EXPECT_EQ(untouched.st_size, 77) << name;
  }
}

// O_NOATIME: a reader that may keep the access time leaves it; one that may not (neither the
// owner nor holding CAP_FOWNER) still opens and reads the file.
TEST(File, OpenRegularFileWithoutAccessTimeLeavesItAndStillOpensForOthers) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving the file to another user and reading it as its stand-in need root";
  qb::test::TempDir dir;
  const std::string path = dir.File("plain");
  ASSERT_TRUE(WriteFileAtomic(path, std::string(3000, 'a'), 0644));
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  // An access time in 2001, older than the file's last change. Even a mount with relatime would
  // renew it on an ordinary read, so finding it unchanged means that O_NOATIME was in effect.
  // UTIME_OMIT leaves the modification time alone.
  constexpr time_t kOld = 1000000000;
  const timespec times[2] = {{kOld, 0}, {0, UTIME_OMIT}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  // 0 read, 1 open failed, 2 read failed, 3 O_NOATIME was not refused, 4 capset failed.
  auto readAll = [&path] {
    bool direct = false;
    FileHandle f = qb::platform::OpenRegularFile(path, O_RDONLY | O_NOATIME, false, direct);
    if (!f.IsOpen()) return 1;
    char buf[4096];
    // The buffer is larger than the file, so ReadFull stops at the end of the file and returns its
    // 3000 bytes.
    return qb::platform::ReadFull(f.Get(), buf, sizeof buf) == 3000 ? 0 : 2;
  };
  struct Case {
    const char* who;
    bool dropFowner;
  };
  for (const Case& c : {Case{"owner's stand-in (CAP_FOWNER)", false}, Case{"another reader", true}}) {
    // Each case runs in its own child, so the capability dropped in one is not missing from the
    // rest of the tests.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (c.dropFowner) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        if (syscall(SYS_capget, &header, data) != 0) _exit(4);
        // Capabilities come in two words of 32 bits. CAP_FOWNER has number 3 and so lies in the
        // first; only the effective bit is cleared.
        data[0].effective &= ~(1u << CAP_FOWNER);
        if (syscall(SYS_capset, &header, data) != 0) _exit(4);
        // First makes sure that the kernel does refuse the flag to this reader. Otherwise the read
        // after it would succeed without the fallback having been used.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOATIME);
        if (fd >= 0 || errno != EPERM) _exit(3);
      }
      _exit(readAll());
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << c.who;
    EXPECT_EQ(WEXITSTATUS(status), 0) << c.who;
    // The other reader's read may move it, as any read does.
    if (!c.dropFowner) {
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_atim.tv_sec, kOld) << c.who;
    }
  }
}

// The first of a path and the folders above it that someone but root could change.
TEST(File, FirstChangeableByOthersNamesTheFirstPlaceSomeoneButRootCouldChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can own the folders of the cases";
  qb::test::TempDir dir;
  const std::string top = dir.Path();
  const std::string file = top + "/a/b/program";
  ASSERT_TRUE(qb::platform::MakeDirs(top + "/a/b", 0755));
  ASSERT_TRUE(WriteFileAtomic(file, "x", 0755));
  ASSERT_EQ(::chmod(top.c_str(), 0755), 0);
  struct Case {
    const char* name;
    std::string path;  // chmod or chown to apply
    int mode;          // -1: none
    uid_t uid;
    gid_t gid;
    std::string first;  // expected
    int aclPerm = -1;   // else: an ACL gives uid 1000 these permissions on path
  };
  // The expected place is the first one that fails, and an empty text means none. Write permission
  // for a group counts unless it is root's group. A sticky folder passes although all may write in
  // it, since others cannot rename or remove root's entries there. In the ACL rows, 6 is read and
  // write, 7 adds search, and 5 lacks write. The row with 5 still names the folder: an ACL entry
  // for another user is enough, whatever it allows.
  const Case cases[] = {
      {"root's alone", "", -1, 0, 0, ""},
      {"a file others may write", file, 0757, 0, 0, file},
      {"a file of its group", file, 0775, 0, 1000, file},
      {"a file of root's group", file, 0775, 0, 0, ""},
      {"a folder of a user", top + "/a/b", 0755, 1000, 0, top + "/a/b"},
      {"a folder above for all", top + "/a", 0777, 0, 0, top + "/a"},
      {"a sticky folder above for all", top + "/a", 01777, 0, 0, ""},
      // With an ACL the group bits are its mask: root's group says nothing of who may write.
      {"a file a user may write by an ACL", file, -1, 0, 0, file, 6},
      {"a folder a user may write by an ACL", top + "/a/b", -1, 0, 0, top + "/a/b", 7},
      {"a folder above a user may write by an ACL", top + "/a", -1, 0, 0, top + "/a", 7},
      {"a folder above a user may only read by an ACL", top + "/a", -1, 0, 0, top + "/a", 5},
  };
  // Each case starts from root's folders and program, mode 0755 and no ACL.
  auto rootsAlone = [&] {
    for (const std::string& path : {top + "/a", top + "/a/b", file}) {
      // Owner, mode and ACL are all reset, because a case may have changed any of them on any of
      // the three paths. The result of removexattr is ignored: most of the time there is no ACL to
      // remove.
      ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
      ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
      ::removexattr(path.c_str(), "system.posix_acl_access");
    }
  };
  bool acls = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rootsAlone();
    // A mode of -1 leaves the owner alone as well, so the ACL rows differ from root's state by
    // their ACL only.
    if (c.mode >= 0) {
      ASSERT_EQ(::chown(c.path.c_str(), c.uid, c.gid), 0);
      ASSERT_EQ(::chmod(c.path.c_str(), static_cast<mode_t>(c.mode)), 0);
    }
    if (c.aclPerm >= 0 && !qb::test::GrantUserByAcl(c.path, 1000, static_cast<uint16_t>(c.aclPerm))) {
      // A file system without ACLs skips just these rows; the others still run, and the message at
      // the end tells of it.
      acls = false;
      continue;
    }
    EXPECT_EQ(qb::platform::FirstChangeableByOthers(file), c.first);
  }
  if (!acls) std::printf("the file system of %s keeps no ACLs: their cases were not run\n", top.c_str());
  rootsAlone();
  // A link is judged by its owner alone; a relative path is never root's.
  ASSERT_EQ(::symlink("b", (top + "/a/link").c_str()), 0);
  // The mode of a link is always 0777 on Linux and says nothing, so ownership decides: root's link
  // passes, and the same link given to user 1000 is named.
  EXPECT_EQ(qb::platform::FirstChangeableByOthers(top + "/a/link"), "");
  ASSERT_EQ(::lchown((top + "/a/link").c_str(), 1000, 1000), 0);
  EXPECT_EQ(qb::platform::FirstChangeableByOthers(top + "/a/link"), top + "/a/link");
  // What a relative path means depends on the current folder, so it is returned as changeable
  // without regard to what it leads to.
  EXPECT_EQ(qb::platform::FirstChangeableByOthers("a/b"), "a/b");
}

// Code the service starts or loads is trusted only while no one else can change it or its
// folder, an ACL's named entries included.
TEST(File, CheckTrustedFileRefusesAFileOrFolderAnACLOpensToOthers) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root's files are trusted whatever the caller";
  qb::test::TempDir dir;
  const std::string folder = dir.Path() + "/lib";
  const std::string file = folder + "/libcode.so";
  ASSERT_TRUE(qb::platform::MakeDirs(folder, 0755));
  ASSERT_TRUE(WriteFileAtomic(file, "x", 0755));
  EXPECT_EQ(CheckTrustedFile(file), 0);
  // The file and its folder are opened one at a time and closed again. The 0 after each removal
  // shows that the refusal came from that one ACL, and gives the next round a clean start.
  for (const std::string& opened : {file, folder}) {
    SCOPED_TRACE(opened);
    if (!qb::test::GrantUserByAcl(opened, 1000, 6)) GTEST_SKIP() << "the file system keeps no ACLs";
    EXPECT_EQ(CheckTrustedFile(file), EPERM);
    ASSERT_EQ(::removexattr(opened.c_str(), "system.posix_acl_access"), 0);
    EXPECT_EQ(CheckTrustedFile(file), 0);
  }
}

TEST(File, PagesLetGoAfterTheirWriteBackStillReadAsWritten) {
  qb::test::TempDir dir;
  FileHandle f = OpenFile(dir.File("out"), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(f.IsOpen());
  std::string data(3 << 20, '\0');
  // The pattern differs from page to page, so pages that came back as zeros or in the wrong place
  // would show in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) >> 5);
  const size_t half = data.size() / 2;
  ASSERT_TRUE(WriteAll(f.Get(), data.data(), half));
  // The first 1.5 MiB are sent to the disk and let go before the rest is written, as a long copy
  // does piece by piece.
  EXPECT_TRUE(StartWriteBack(f.Get(), 0, half));
  EXPECT_TRUE(ReleaseWrittenPages(f.Get(), 0, half));
  ASSERT_TRUE(WriteAll(f.Get(), data.data() + half, data.size() - half));
  // The part written after the first release too: its pages go only once it is on the disk.
  EXPECT_TRUE(ReleaseWrittenPages(f.Get(), 0, data.size()));
  std::string back;
  ASSERT_TRUE(ReadFileToString(dir.File("out"), back));
  EXPECT_TRUE(back == data);
  // A descriptor that is not open is reported as false by both calls.
  EXPECT_FALSE(StartWriteBack(-1, 0, half));
  EXPECT_FALSE(ReleaseWrittenPages(-1, 0, half));
}

TEST(UserGroups, MembershipAndWhoIsAnAdministrator) {
  // Only the ids are filled in, so the groups found below come from LoadUserGroups.
  PeerCredentials root;
  root.uid = 0;
  root.gid = 0;
  LoadUserGroups(root);
  EXPECT_NE(std::find(root.groups.begin(), root.groups.end(), 0u), root.groups.end());
  EXPECT_TRUE(IsMemberOfGroup(root, "root"));
  EXPECT_FALSE(IsMemberOfGroup(root, "no-such-group-here"));
  PeerCredentials unknown;
  // An id that no account is expected to have: the lookup finds nothing, and the list holds just
  // the gid given here.
  unknown.uid = 4000000000u;
  unknown.gid = 4000000000u;
  LoadUserGroups(unknown);
  EXPECT_EQ(unknown.groups, std::vector<uint32_t>{4000000000u}) << "an unknown account keeps its own group only";

  // A member through its supplementary groups only, and one through none.
  group* other = getgrgid(65534);
  // getgrgid returns static storage that later lookups may overwrite, so the name is copied at
  // once.
  if (!other) GTEST_SKIP() << "no group 65534 to test membership with";
  const std::string otherName = other->gr_name;
  PeerCredentials user;
  user.uid = 65534;
  user.gid = 100;
  user.groups = {100, 65534};
  EXPECT_TRUE(IsMemberOfGroup(user, otherName));
  // The user id stays 65534 while the group leaves the list: membership follows the groups and not
  // a user id of equal number.
  user.groups = {100};
  EXPECT_FALSE(IsMemberOfGroup(user, otherName));

  // Root is an administrator whatever the service's own user is; 999 is just an id that differs
  // from both users here.
  EXPECT_TRUE(IsServiceAdmin(root, 999));
  EXPECT_TRUE(IsServiceAdmin(user, 65534)) << "the service's own user";
  uint32_t adminGid = 0;
  // The administrators' group need not exist on the machine. Without it, this user has no way to
  // be an administrator; with it, adding its gid to the list is enough.
  if (!GroupIdOf(kServiceAdminGroup, adminGid)) {
    EXPECT_FALSE(IsServiceAdmin(user, 999));
  } else {
    user.groups.push_back(adminGid);
    EXPECT_TRUE(IsServiceAdmin(user, 999));
  }
}

TEST(UserAccounts, GroupMembershipFromTheGroupDatabase) {
  const passwd* me = getpwuid(getuid());
  ASSERT_NE(me, nullptr);
  const group* primary = getgrgid(me->pw_gid);
  ASSERT_NE(primary, nullptr);
  // The group database usually does not list a user among the members of their primary group, so
  // the gid in the account's entry has to count as well.
  EXPECT_TRUE(IsUserInGroup(getuid(), primary->gr_name));
  EXPECT_FALSE(IsUserInGroup(getuid(), "qb-no-such-group"));
  EXPECT_FALSE(IsUserInGroup(4000000000u, primary->gr_name)) << "an unknown account is in no group";
}

TEST(UserAccounts, ARecentAccountFollowsThePasswordFileAtOnce) {
  ASSERT_FALSE(Root().empty());
  ASSERT_TRUE(MakeDirs(Root() + "/etc", 0755));
  // This is the password file under the test root. Its earlier content is kept in before, comes
  // first in each rewrite and is restored at the end.
  const std::string passwd = Root() + "/etc/passwd";
  std::string before;
  const bool had = ReadFileToString(passwd, before);
  constexpr uint32_t kUid = 4100001;
  // Each step rewrites the file (same size twice), then asks twice in a row.
  struct Step {
    const char* line;
    bool found;
    uint32_t gid;
    const char* home;
  };
  // The first two lines are equally long, so the file's size alone cannot show that the gid and
  // home changed. The third gives the file another account only, so an answer kept from before
  // must be dropped, and the fourth brings the account back with new values.
  const Step steps[] = {
      {"qbtrecent:x:4100001:4100001::/home/aa:/bin/sh\n", true, 4100001, "/home/aa"},
      {"qbtrecent:x:4100001:4100002::/home/bb:/bin/sh\n", true, 4100002, "/home/bb"},
      {"qbtother:x:4100009:4100009::/home/bb:/bin/sh\n", false, 0, ""},
      {"qbtrecent:x:4100001:4100003::/home/cc:/bin/sh\n", true, 4100003, "/home/cc"},
  };
  for (const Step& step : steps) {
    ASSERT_TRUE(WriteFileAtomic(passwd, before + step.line, 0644));
    // The second ask may be answered from what the first one left behind, and must give the same
    // account or the same absence.
    for (int ask = 0; ask < 2; ++ask) {
      UserAccount account;
      ASSERT_EQ(RecentMachineAccount(kUid, account), step.found) << step.line;
      if (!step.found) continue;
      EXPECT_EQ(account.uid, kUid);
      EXPECT_EQ(account.gid, step.gid) << step.line;
      EXPECT_EQ(account.home, step.home) << step.line;
    }
  }
  if (had) {
    EXPECT_TRUE(WriteFileAtomic(passwd, before, 0644));
  } else {
    // There was no password file before the test, so none may stay for the tests after it.
    EXPECT_EQ(::unlink(passwd.c_str()), 0);
  }
}
