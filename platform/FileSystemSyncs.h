// The file systems that hold files written without a sync of their own, each synced once
// when SyncAll is called: a group commit for many small files, which are then all on the
// disk before whoever records them as written does so.
// Not thread-safe; the owner serialises Add and SyncAll.
#pragma once

#include <sys/types.h>

#include <vector>

#include "platform/File.h"

namespace qb::platform {

class FileSystemSyncs {
 public:
  FileSystemSyncs() = default;
  FileSystemSyncs(const FileSystemSyncs&) = delete;
  FileSystemSyncs& operator=(const FileSystemSyncs&) = delete;

  // Notes the file system of the open file fd (not taken over; a descriptor of its own is
  // kept for each file system). False (errno set) when fd cannot be read: the caller then
  // syncs that file itself.
  bool Add(int fd);
  // The same for a file whose file system the caller knows already: device is its st_dev.
  bool Add(int fd, dev_t device);
  // Syncs each file system noted since the last call and forgets them. False (errno set by
  // the first failure) when one could not be synced; the others are synced all the same.
  bool SyncAll();
  bool Empty() const { return m_held.empty(); }

 private:
  struct Held {
    dev_t device;
    FileHandle file;
  };
  std::vector<Held> m_held;
};

}  // namespace qb::platform
