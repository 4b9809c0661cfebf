// The filter manager's system on a real machine: one fanotify group that reports file
// handles, folder handles with names, rename targets and pidfds, with a filesystem mark per
// attached volume for creations, writes, attribute changes, closes after writing, renames
// and deletions, on folders too (opens and closes without writing by an option).
//
// Each attached file system is reached through a mount of its whole tree that no one else
// sees (a detached mount, the top-level subvolume for btrfs), so that every object can be
// opened by its handle and named; a name there is mapped back to the mounts users see through
// /proc/self/mountinfo, which is re-read when it changes (looked at before each batch of
// events is handed over, which may have come after a mount); a new mount of an attached file
// system, or one moved to a new place, is reported with the folder it shows (kFilterMounted);
// one of a disk file system it is not attached to, with its mount point alone. A volume none of whose mounts is
// left is detached (its mark and its private mount go), so that the device is free once
// unmounted. Folders whose entries' changes cannot matter get ignore marks, so that the kernel
// drops those events before they are queued. Needs CAP_SYS_ADMIN and CAP_DAC_READ_SEARCH.
//
// Thread-safety: WaitEvents, FolderPath, FolderNames, ObjectNames, QueryObject, IgnoreFolder,
// ProcessHoldsForWriting, QueuedThrough and ReportAllFolders run on the event thread;
// AttachVolume, Volumes and DescriptorsRead may run on another thread at the same time; Open
// and Close on the owner's.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/File.h"
#include "platform/FilterManager.h"
#include "platform/Volumes.h"

namespace qb::platform {

class FanotifyFilterSystem : public FilterSystem {
 public:
  // The most entries of a process's descriptor table read for one write by path.
  static constexpr size_t kMostDescriptorsRead = 256;

  explicit FanotifyFilterSystem(bool openEvents = false) : m_openEvents(openEvents) {}
  ~FanotifyFilterSystem() override { Close(); }

  // Creates the group: 0, or the errno value of a kernel that lacks what it needs.
  int Open() override;
  bool WaitEvents(Event& stop, std::vector<FilterEvent>& out) override;
  int32_t AttachVolume(const std::string& path) override;
  std::vector<std::string> Volumes() override;
  bool FolderPath(const FilterObjectId& folder, std::string& path) override;
  bool FolderNames(const FilterObjectId& folder, std::vector<std::string>& names) override;
  bool ObjectNames(const FilterObjectId& object, std::vector<std::string>& names) override;
  bool QueryObject(const FilterObjectId& object, FilterObjectInfo& info) override;
  // An evictable ignore mark on the folder (it goes when the kernel drops the folder from its
  // caches, and the folder's events come again); false when the kernel has no such marks.
  bool IgnoreFolder(const FilterObjectId& folder, bool lookThrough) override;
  std::vector<std::string> UnattachedDiskMounts() override;
  bool MountedObject(const std::string& point, FilterObjectId& object) override;
  // Looks through the process's open descriptors, at most kMostDescriptorsRead of them: a
  // process that has ended, or holds more, is taken as holding none (and one that holds more
  // is not looked through again for a second). An object gone already counts as held (there is
  // nothing left to report).
  bool ProcessHoldsForWriting(int32_t pid, const FilterObjectId& object) override;
  // The entries of processes' descriptor tables read so far.
  uint64_t DescriptorsRead() const { return m_descriptorsRead.load(std::memory_order_relaxed); }
  uint64_t QueuedThrough() override;
  void ReportAllFolders() override;
  void Close() override;

 private:
  struct Volume {
    std::string name;  // the path it was attached by
    uint32_t devMajor = 0;
    uint32_t devMinor = 0;
    uint64_t fsid = 0;
    FileHandle mount;   // the private mount of the whole file system, when one was made
    FileHandle root;    // a folder whose handle lookups reach every object
    std::string prefix;  // what the link paths of objects opened through it begin with
    std::string fsRoot;  // the folder of the file system that root is
    uint64_t mask = 0;   // of its mark
  };

  struct HeldProcess {
    FileHandle pidfd;
    std::optional<uint32_t> uid;
    uint64_t readAtMs = 0;
  };

  void ReadEvents(std::vector<FilterEvent>& out);
  // The file-system uid of an event's process, read from /proc and confirmed through the
  // event's pidfd (which it may keep); none when it cannot be.
  std::optional<uint32_t> RequesterUid(int32_t pid, FileHandle& pidfd, std::unordered_set<int32_t>& confirmed);
  // Reads the mount table again: true when the mounts of an attached file system changed (a
  // mount of another one cannot show a folder of these under a new name). added, when given,
  // receives their mounts that are new or shown at a new place (moved); others, when given,
  // such mounts of disk file systems it is not attached to.
  bool ReloadMounts(std::vector<MountInfo>* added = nullptr, std::vector<MountInfo>* others = nullptr);
  // When the mount table changed (changed: a wait saw it; else it is asked now), puts the
  // change and the folders new mounts show in front of the events in out, so that those are
  // named through the mounts as they are now.
  void TakeMountChanges(std::vector<FilterEvent>& out, bool changed);
  // The event of a new mount of an attached file system; false when its folder cannot be had.
  bool MountedFolder(const MountInfo& mount, FilterEvent& event);
  // A mount of a disk file system it is not attached to; m_lock held.
  bool IsUnattachedDisk(const MountInfo& mount) const;
  // Detaches the volumes whose file systems are no longer mounted anywhere.
  void DropUnmountedVolumes();
  bool OpenWholeFileSystem(const MountInfo& mount, Volume& volume);
  // An O_PATH descriptor of an object by its handle, or -1.
  int OpenByHandle(const FilterObjectId& object);

  const bool m_openEvents;
  bool m_canIgnore = true;  // event thread only: false once the kernel refused an ignore mark
  FileHandle m_group;
  FileHandle m_mountInfo;  // polled: the mount table changed
  std::vector<uint8_t> m_buffer;
  bool m_readMore = false;  // event thread only: the last read filled much of the buffer
  uint64_t m_eventsRead = 0;  // event thread only
  std::unordered_map<int32_t, HeldProcess> m_processes;  // event thread only
  // Event thread only: processes found holding more descriptors than are read, and when.
  std::unordered_map<int32_t, uint64_t> m_manyDescriptors;
  std::atomic<uint64_t> m_descriptorsRead{0};
  std::mutex m_lock;
  std::vector<Volume> m_volumes;   // guarded by m_lock
  std::vector<MountInfo> m_mounts;  // guarded by m_lock
};

}  // namespace qb::platform
