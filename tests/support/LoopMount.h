// A small real file system for one test: a sparse image in a temp folder, attached to a loop
// device and mounted. The destructor unmounts, detaches and removes everything, also after a
// failed test. Not thread-safe.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/TempDir.h"

namespace qb::test {

// Runs a program found on PATH with argv; output receives what it wrote (both streams).
// Returns its exit status, or -1 with output saying why it could not run.
int RunProgram(const std::vector<std::string>& argv, std::string& output);

class LoopMount {
 public:
  // The image and its mount point go in a new folder under base (default: $QB_ROOT/tmp).
  explicit LoopMount(std::string base = std::string()) : m_base(std::move(base)) {}
  ~LoopMount();
  LoopMount(const LoopMount&) = delete;
  LoopMount& operator=(const LoopMount&) = delete;

  // Makes and mounts a file system of fsType ("xfs", "btrfs" or "ext4") as small as its mkfs
  // allows, or of bytes when given, with mkfsOptions added to the recipe's. "" once mounted;
  // otherwise why it cannot be had here (no root, a missing tool or kernel module, no loop
  // device), for GTEST_SKIP.
  std::string Mount(const std::string& fsType, uint64_t bytes = 0,
                    const std::vector<std::string>& mkfsOptions = {});
  // The mount point, without a trailing "/".
  const std::string& Path() const { return m_mountPoint; }
  // Mounts it again read-only or read-write; true on success.
  bool Remount(bool readOnly);
  // Unmounts it and mounts it again at the same place with mount options (such as a btrfs
  // "subvol="); "" on success, else why not.
  std::string MountAgain(const std::string& options);
  // Unmounts it and leaves the loop device attached: "" on success, else why not.
  std::string UnmountOnly();
  // The loop device, e.g. "/dev/loop3".
  const std::string& Device() const { return m_device; }
  // Mounts into copy (not yet mounted) a copy of the image as the device holds it now: what a
  // power cut would leave, without what the file system has not written yet, its journal
  // replayed as at the next start. "" once mounted, else why not.
  std::string MountImageCopy(LoopMount& copy) const;

 private:
  void Unmount();
  // Attaches the image in m_dir to a loop device and mounts it; "" on success, else why not.
  std::string AttachAndMount(const std::string& fsType);

  std::string m_base;
  std::unique_ptr<TempDir> m_dir;
  std::string m_fsType;
  std::string m_device;
  std::string m_mountPoint;
  bool m_mounted = false;
};

}  // namespace qb::test
