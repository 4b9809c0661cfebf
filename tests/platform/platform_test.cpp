#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <set>

#include "platform/Clock.h"
#include "platform/File.h"
#include "platform/FileAttributes.h"
#include "platform/Guid.h"
#include "platform/Roots.h"
#include "platform/UserAccounts.h"
#include "platform/Volumes.h"
#include "support/TempDir.h"

using namespace qb::platform;

TEST(Guid, Version4UpperCaseWithoutBraces) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string g = NewGuidString();
    ASSERT_EQ(g.size(), 36u);
    EXPECT_EQ(g[14], '4');
    EXPECT_NE(std::string("89AB").find(g[19]), std::string::npos);
    for (char c : g) EXPECT_FALSE(c >= 'a' && c <= 'z');
    GuidBytes b{};
    ASSERT_TRUE(ParseGuid(g, b));
    EXPECT_EQ(GuidToString(b), g);
    seen.insert(g);
  }
  EXPECT_EQ(seen.size(), 100u);
  GuidBytes b{};
  EXPECT_FALSE(ParseGuid("{00000000-0000-0000-0000-000000000000}", b));
  EXPECT_FALSE(ParseGuid("00000000-0000-0000-0000-00000000000G", b));
}

TEST(Roots, EveryMachinePathLiesUnderQbRoot) {
  std::string root = Root();
  ASSERT_FALSE(root.empty());
  for (const std::string& p : {ProductDataDir(), RunDir(), EtcDir(), MachineRegistryDir(),
                               CommonAppDataDir(), UserConfigDir(), UserStateDir()}) {
    EXPECT_EQ(p.rfind(root + "/", 0), 0u) << p;
    EXPECT_EQ(p.back(), '/');
  }
  EXPECT_EQ(ProductDataDir(), root + "/var/lib/quilletbackup/");
}

TEST(File, AtomicWriteReplacesWholeAndLeavesNoTemp) {
  qb::test::TempDir dir;
  std::string path = dir.File("data.txt");
  ASSERT_TRUE(WriteFileAtomic(path, "first"));
  ASSERT_TRUE(WriteFileAtomic(path, "second version"));
  std::string text;
  ASSERT_TRUE(ReadFileToString(path, text));
  EXPECT_EQ(text, "second version");
  EXPECT_NE(access((path + ".~tmp").c_str(), F_OK), 0);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(WriteFileAtomic(dir.File("no/such/folder/x"), "x"));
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
      {link, kAttrSystem | kAttrReparsePoint},
      {fifo, kAttrSystem | kAttrDevice},
      {sock, kAttrSystem | kAttrDevice},
      {dir.File("missing"), kInvalidAttributes},
      {"", kInvalidAttributes},
  };
  for (const auto& c : cases) EXPECT_EQ(FileAttributesOf(c.path), c.attrs) << c.path;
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
  EXPECT_TRUE(mounts[3].readOnly);
  EXPECT_EQ(mounts[0].mountPoint, "/");
  EXPECT_EQ(mounts[0].devMajor, 254u);
  EXPECT_EQ(mounts[0].devMinor, 1u);
  EXPECT_EQ(mounts[1].mountPoint, "/mnt/my disk/");
  EXPECT_TRUE(IsRemoteFsType(mounts[1].fsType));
  EXPECT_FALSE(IsRemoteFsType("ext4"));
  EXPECT_TRUE(IsRemoteFsType("fuse.gvfsd-fuse"));
  MountInfo m;
  ASSERT_TRUE(FindMountFor("/proc/self", m));
  EXPECT_EQ(m.mountPoint, "/proc/");
  EXPECT_FALSE(IsFixedNonUsbDevice(0, 25));

  // Only local file systems on a block device have one.
  uint32_t major = 0, minor = 0;
  EXPECT_TRUE(MountBlockDevice(mounts[0], major, minor));
  EXPECT_EQ(major, 254u);
  EXPECT_EQ(minor, 1u);
  EXPECT_FALSE(MountBlockDevice(mounts[1], major, minor));
  EXPECT_FALSE(MountBlockDevice(mounts[2], major, minor));
  EXPECT_TRUE(IsLocalDiskMount(mounts[0]));
  EXPECT_FALSE(IsLocalDiskMount(mounts[2]));
  EXPECT_TRUE(IsLocalDiskMount(ParseMountInfo("40 22 0:50 / /tank rw - zfs tank/home rw\n").at(0)));
}

TEST(Volumes, UsbAndRemovableDisksAreNotFixed) {
  qb::test::TempDir sys;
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
  makeDisk("/devices/pci0/usb2/2-1/host0/block/sdb", "8:16", "0\n");
  makeDisk("/devices/pci0/ata1/block/sdc", "8:32", "1\n");
  EXPECT_TRUE(IsFixedNonUsbDevice(254, 1, sys.Path()));
  EXPECT_FALSE(IsFixedNonUsbDevice(8, 16, sys.Path()));
  EXPECT_FALSE(IsFixedNonUsbDevice(8, 32, sys.Path()));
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

TEST(UserAccounts, GroupMembershipFromTheGroupDatabase) {
  const passwd* me = getpwuid(getuid());
  ASSERT_NE(me, nullptr);
  const group* primary = getgrgid(me->pw_gid);
  ASSERT_NE(primary, nullptr);
  EXPECT_TRUE(IsUserInGroup(getuid(), primary->gr_name));
  EXPECT_FALSE(IsUserInGroup(getuid(), "qb-no-such-group"));
  EXPECT_FALSE(IsUserInGroup(4000000000u, primary->gr_name)) << "an unknown account is in no group";
}
