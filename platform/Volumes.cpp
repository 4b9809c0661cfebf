/*
 * Reads the kernel's mount table and sysfs to tell which mount, block device and label belong to a
 * path or volume, and how much room it has. ListMounts feeds the table to ParseMountInfo, and
 * FindMountIn searches the records by path prefix. MountBlockDevice turns a record into the device
 * numbers that IsFixedNonUsbDevice and VolumeLabel take. MountRootOf works without the table and
 * compares mount ids from statx instead.
 */
#include "platform/Volumes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sstream>

#include "platform/DirectoryReader.h"
#include "platform/File.h"

namespace qb::platform {

namespace {
// mountinfo escapes blanks and backslashes as octal sequences.
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Three octal digits must follow the backslash; anything else is copied as it stands. For \040
    // the value goes 0, 4, then 4 * 8 + 0 = 32, a blank, and i skips the digits.
    if (s[i] == '\\' && i + 3 < s.size()) {
      int v = 0;
      bool ok = true;
      for (size_t k = 1; k <= 3; ++k) {
        if (i + k >= s.size() || s[i + k] < '0' || s[i + k] > '7') {
          ok = false;
          break;
        }
        v = v * 8 + (s[i + k] - '0');
      }
      if (ok) {
        out += static_cast<char>(v);
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::string ReadSmall(const std::string& path) {
  std::string s;
  ReadFileToString(path, s);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}
}  // namespace

std::vector<MountInfo> ParseMountInfo(const std::string& text) {
  std::vector<MountInfo> mounts;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string id, parent, devno, root, mountPoint;
    if (!(f >> id >> parent >> devno >> root >> mountPoint)) continue;
    std::string field;
    // The number of optional fields before the lone "-" varies, so the type and source are found
    // by that mark and not by position.
    while (f >> field && field != "-") {
    }
    MountInfo m;
    std::string superOptions;
    if (!(f >> m.fsType >> m.source)) continue;
    f >> superOptions;
    // The commas at both ends let ro match as a whole option in any place: "ro,seclabel" matches,
    // "rw,errors=remount-ro" does not.
    m.readOnly = ("," + superOptions + ",").find(",ro,") != std::string::npos;
    m.mountId = std::strtoull(id.c_str(), nullptr, 10);
    // Decoded only after the split, since a decoded blank would break one field into two.
    m.source = Unescape(m.source);
    m.root = Unescape(root);
    m.mountPoint = Unescape(mountPoint);
    // The closing slash makes a prefix end at a whole name: /home/ holds /home/a but not
    // /homework.
    if (m.mountPoint.empty() || m.mountPoint.back() != '/') m.mountPoint += '/';
    size_t colon = devno.find(':');
    if (colon != std::string::npos) {
      m.devMajor = static_cast<uint32_t>(std::strtoul(devno.c_str(), nullptr, 10));
      m.devMinor = static_cast<uint32_t>(std::strtoul(devno.c_str() + colon + 1, nullptr, 10));
    }
    mounts.push_back(std::move(m));
  }
  return mounts;
}

std::vector<MountInfo> ListMounts() {
  std::string text;
  ReadFileToString("/proc/self/mountinfo", text);
  return ParseMountInfo(text);
}

bool FindMountFor(const std::string& path, MountInfo& out) {
  return FindMountIn(ListMounts(), path, out);
}

bool FindMountIn(const std::vector<MountInfo>& mounts, const std::string& path, MountInfo& out) {
  std::string p = path;
  if (p.empty() || p.back() != '/') p += '/';
  bool found = false;
  for (auto& m : mounts) {
    // The longest mount point wins. On equal length the later record does, because a mount placed
    // over another at the same point hides the earlier one.
    if (p.compare(0, m.mountPoint.size(), m.mountPoint) == 0 &&
        (!found || m.mountPoint.size() >= out.mountPoint.size())) {
      out = m;
      found = true;
    }
  }
  return found;
}

namespace {
int MountIdOf(const std::string& path, uint64_t& id) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_NO_AUTOMOUNT | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &sx) !=
      0) {
    return errno;
  }
  // A kernel that cannot report the mount id leaves this bit out of stx_mask, and stx_mnt_id then
  // holds no answer.
  if ((sx.stx_mask & STATX_MNT_ID) == 0) return ENOTSUP;
  id = sx.stx_mnt_id;
  return 0;
}
}  // namespace

int MountRootOf(const std::string& path, std::string& root) {
  if (path.empty() || path[0] != '/') return EINVAL;
  std::string current = WithoutTrailingSlash(path);
  uint64_t id = 0;
  if (int err = MountIdOf(current, id)) return err;
  // For /mnt/disk/a/b on a disk mounted at /mnt/disk, the ids stay equal up to /mnt/disk and
  // differ at /mnt, so the walk stops there and root becomes /mnt/disk/.
  while (current != "/") {
    std::string parent = current.substr(0, current.find_last_of('/'));
    if (parent.empty()) parent = "/";
    uint64_t parentId = 0;
    if (int err = MountIdOf(parent, parentId)) return err;
    if (parentId != id) break;
    current = parent;
  }
  root = current == "/" ? current : current + "/";
  return 0;
}

bool IsRemoteFsType(const std::string& t) {
  static const char* const kRemote[] = {"nfs",  "nfs4", "cifs",       "smb3",     "smbfs",
                                        "9p",   "afs",  "ceph",       "glusterfs", "lustre",
                                        "ncpfs", "fuse.sshfs", "sshfs", "fuse.rclone", "davfs",
                                        "fuse.davfs2", "fuse.gvfsd-fuse"};
  for (const char* r : kRemote) {
    if (t == r) return true;
  }
  return false;
}

bool MountBlockDevice(const MountInfo& mount, uint32_t& major, uint32_t& minor) {
  if (IsRemoteFsType(mount.fsType)) return false;
  struct stat st {};
  // stat follows links, so a source under /dev/mapper leads to its device node; st_rdev is the
  // device that the node stands for, not the one it lies on.
  if (!mount.source.empty() && mount.source[0] == '/' && ::stat(mount.source.c_str(), &st) == 0 &&
      S_ISBLK(st.st_mode)) {
    major = ::major(st.st_rdev);
    minor = ::minor(st.st_rdev);
    return true;
  }
  if (mount.devMajor == 0) return false;  // the kernel's anonymous devices
  major = mount.devMajor;
  minor = mount.devMinor;
  return true;
}

bool IsLocalDiskMount(const MountInfo& mount) {
  uint32_t major = 0, minor = 0;
  return MountBlockDevice(mount, major, minor) || mount.fsType == "zfs";
}

bool IsFixedNonUsbDevice(uint32_t major, uint32_t minor, const std::string& sysfsRoot) {
  if (major == 0) return false;  // virtual file systems have no block device
  std::string link = sysfsRoot + "/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
  char resolved[PATH_MAX];
  if (!realpath(link.c_str(), resolved)) return false;
  std::string dev = resolved;
  // The resolved sysfs path runs through the parent devices, so a disk behind USB has a part such
  // as /usb2 in it.
  if (dev.find("/usb") != std::string::npos) return false;
  std::string disk = dev;
  // The removable attribute belongs to the whole disk. A partition such as sdb/sdb1 has a file
  // named partition, so the path steps up to sdb.
  if (access((dev + "/partition").c_str(), F_OK) == 0) disk = dev.substr(0, dev.find_last_of('/'));
  if (ReadSmall(disk + "/removable") == "1") return false;
  return true;
}

bool GetDiskSpace(const std::string& path, uint64_t& freeBytes, uint64_t& totalBytes) {
  struct statvfs s {};
  if (statvfs(path.c_str(), &s) != 0) return false;
  // f_bavail leaves out the blocks reserved for root. The counts are in units of f_frsize, and the
  // cast makes the product 64 bits wide.
  freeBytes = static_cast<uint64_t>(s.f_bavail) * s.f_frsize;
  totalBytes = static_cast<uint64_t>(s.f_blocks) * s.f_frsize;
  return true;
}

bool GetVolumeStats(const std::string& path, VolumeStats& stats) {
  struct statvfs s {};
  if (statvfs(path.c_str(), &s) != 0) return false;
  stats.totalBytes = static_cast<uint64_t>(s.f_blocks) * s.f_frsize;
  stats.freeBytes = static_cast<uint64_t>(s.f_bfree) * s.f_frsize;
  stats.availBytes = static_cast<uint64_t>(s.f_bavail) * s.f_frsize;
  stats.fsid = s.f_fsid;
  return true;
}

std::string VolumeLabel(uint32_t major, uint32_t minor, const std::string& byLabelDir) {
  DirectoryReader reader;
  if (reader.Open(byLabelDir) != 0) return std::string();
  const dev_t wanted = makedev(major, minor);
  std::string name;
  DirEntryKind kind;
  while (reader.Next(name, kind)) {
    // udev's links lead to the device node.
    struct stat st {};
    if (stat((byLabelDir + "/" + name).c_str(), &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != wanted) continue;
    std::string label;
    for (size_t i = 0; i < name.size(); ++i) {
      // In My\x20Disk the escape starts at i = 2: the digits 20 give byte 32, a blank, and i moves
      // on to the last digit.
      if (name.compare(i, 2, "\\x") == 0 && i + 3 < name.size()) {
        label += static_cast<char>(std::strtol(name.substr(i + 2, 2).c_str(), nullptr, 16));
        i += 3;
      } else {
        label += name[i];
      }
    }
    return label;
  }
  return std::string();
}

}  // namespace qb::platform
