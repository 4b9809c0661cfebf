// The volume table of the change path: the places under which the monitor's names are taken.
// The monitor names files by absolute path already, so each volume maps to itself; a name
// under no volume of the table is not taken at all. Built from the volumes the monitor reports
// attached; a volume that is a mount point brings every other mount point of the same file
// system (bind mounts, subvolumes) with it, since the monitor may name a file through any.
// Not thread-safe: DrvMgr builds a table and swaps it in whole.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/Volumes.h"

struct TAVolInfo {
  std::string volume;   // as the monitor names it, without a trailing "/" ("/" for the root)
  std::string dosName;  // what names under it become: the same place
};

class TAVolList {
 public:
  // Empties the table and fills it from the attached volumes and the mount table.
  void Init(const std::vector<std::string>& attached, const std::vector<qb::platform::MountInfo>& mounts);

  // The first entry that holds path: its volume is path itself or a folder above it (a
  // volume "/mnt/a" holds "/mnt/a/x", not "/mnt/a1/x"). Null when none does.
  const TAVolInfo* Find(std::string_view path) const;

  const std::vector<TAVolInfo>& Entries() const { return m_entries; }

 private:
  void Add(const std::string& volume);

  std::vector<TAVolInfo> m_entries;
};
