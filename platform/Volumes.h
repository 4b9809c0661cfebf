// Mounted volumes from /proc/self/mountinfo. Thread-safe (each call reads afresh).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qb::platform {

struct MountInfo {
  uint64_t mountId = 0;    // the kernel's id of the mount (statx reports it too)
  std::string mountPoint;  // ends with "/"
  std::string root;        // the folder of the file system mounted there ("/" for its root)
  std::string fsType;
  std::string source;
  uint32_t devMajor = 0;
  uint32_t devMinor = 0;
  bool readOnly = false;   // the file system itself, as its super options say
};

// Every mount of the process's mount namespace, in the kernel's order.
std::vector<MountInfo> ListMounts();

// Parses mountinfo text (exposed for tests).
std::vector<MountInfo> ParseMountInfo(const std::string& text);

// The mount that holds path (longest mount point that is a prefix); false when none.
bool FindMountFor(const std::string& path, MountInfo& out);
// The same within a list of mounts.
bool FindMountIn(const std::vector<MountInfo>& mounts, const std::string& path, MountInfo& out);

// The root of the mount that holds the existing absolute path (no link in it), found by
// walking up while the mount stays the same; it ends with "/". 0, or an errno value.
int MountRootOf(const std::string& path, std::string& root);

// True for file-system types that live on another machine (nfs, cifs, sshfs, ...); the
// desktop's gvfs FUSE mount counts too, as it stands for remote locations.
bool IsRemoteFsType(const std::string& fsType);

// The block device that holds a local mount: the source when it names a block device (btrfs
// reports an anonymous device number of its own), else the mount's device number when it
// is a real one. False for remote file systems and for those without a device (tmpfs, proc,
// overlay, fuse).
bool MountBlockDevice(const MountInfo& mount, uint32_t& major, uint32_t& minor);

// True for a file system on this machine's disks: one on a block device, or a pool file
// system (zfs) whose mounts name a dataset instead.
bool IsLocalDiskMount(const MountInfo& mount);

// True when the block device major:minor is a fixed disk that is neither removable nor
// attached through USB, judged from sysfs under sysfsRoot (default "/sys").
bool IsFixedNonUsbDevice(uint32_t major, uint32_t minor, const std::string& sysfsRoot = "/sys");

// Free and total bytes of the file system holding path; false on error.
bool GetDiskSpace(const std::string& path, uint64_t& freeBytes, uint64_t& totalBytes);

// The sizes and id of the file system holding path (statvfs).
struct VolumeStats {
  uint64_t totalBytes = 0;
  uint64_t freeBytes = 0;   // free in all
  uint64_t availBytes = 0;  // free to an unprivileged caller
  uint64_t fsid = 0;
};
// False (errno set) on error.
bool GetVolumeStats(const std::string& path, VolumeStats& stats);

// The label of the block device major:minor from the links of byLabelDir (udev's names, with
// "\xNN" escapes decoded); "" when it has none.
std::string VolumeLabel(uint32_t major, uint32_t minor, const std::string& byLabelDir = "/dev/disk/by-label");

}  // namespace qb::platform
