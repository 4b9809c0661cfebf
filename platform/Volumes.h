// Mounted volumes from /proc/self/mountinfo. Thread-safe (each call reads afresh).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qb::platform {

struct MountInfo {
  std::string mountPoint;  // ends with "/"
  std::string fsType;
  std::string source;
  uint32_t devMajor = 0;
  uint32_t devMinor = 0;
};

// Every mount of the process's mount namespace, in the kernel's order.
std::vector<MountInfo> ListMounts();

// Parses mountinfo text (exposed for tests).
std::vector<MountInfo> ParseMountInfo(const std::string& text);

// The mount that holds path (longest mount point that is a prefix); false when none.
bool FindMountFor(const std::string& path, MountInfo& out);

// The root of the mount that holds the existing absolute path (no link in it), found by
// walking up while the mount stays the same; it ends with "/". 0, or an errno value.
int MountRootOf(const std::string& path, std::string& root);

// True for file-system types that live on another machine (nfs, cifs, sshfs, ...).
bool IsRemoteFsType(const std::string& fsType);

// True when the block device major:minor is a fixed disk that is neither removable nor
// attached through USB, judged from sysfs under sysfsRoot (default "/sys").
bool IsFixedNonUsbDevice(uint32_t major, uint32_t minor, const std::string& sysfsRoot = "/sys");

// Free and total bytes of the file system holding path; false on error.
bool GetDiskSpace(const std::string& path, uint64_t& freeBytes, uint64_t& totalBytes);

}  // namespace qb::platform
