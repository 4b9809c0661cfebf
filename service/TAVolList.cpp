/*
 * Keeps an ordered list of folders without duplicates, made from the attached names and the mounts
 * that share their device. Find walks it from the front, so the earliest matching entry wins, even
 * over a longer one.
 */
#include "service/TAVolList.h"

#include <algorithm>

#include "platform/File.h"
#include "trace/Trace.h"

void TAVolList::Add(const std::string& volume) {
  if (volume.empty() || volume[0] != '/') return;
  for (const TAVolInfo& entry : m_entries) {
    if (entry.volume == volume) return;
  }
  tbdprintf(TbCode(TB_INFO, 0), "TAVolList::Init: vol '%s' is drive '%s'\n", volume.c_str(), volume.c_str());
  m_entries.push_back({volume, volume});
}

void TAVolList::Init(const std::vector<std::string>& attached, const std::vector<qb::platform::MountInfo>& mounts) {
  m_entries.clear();
  for (const std::string& name : attached) {
    const std::string volume = qb::platform::WithoutTrailingSlash(name);
    Add(volume);
    // Both sides lose their trailing slash, so "/mnt/a/" equals "/mnt/a".
    const auto mount = std::find_if(mounts.begin(), mounts.end(), [&](const qb::platform::MountInfo& m) {
      return qb::platform::WithoutTrailingSlash(m.mountPoint) == volume;
    });
    if (mount == mounts.end()) continue;
    for (const qb::platform::MountInfo& other : mounts) {
      if (other.devMajor == mount->devMajor && other.devMinor == mount->devMinor) {
        Add(qb::platform::WithoutTrailingSlash(other.mountPoint));
      }
    }
  }
}

const TAVolInfo* TAVolList::Find(std::string_view path) const {
  for (const TAVolInfo& entry : m_entries) {
    const std::string& volume = entry.volume;
    // The root needs its own case: for "/mnt", the test below would look for "/" at index 1 and
    // find "m".
    if (volume == "/") {
      if (!path.empty() && path[0] == '/') return &entry;
      continue;
    }
    // Equal sizes are tested first, which keeps the index in range.
    if (path.size() >= volume.size() && path.compare(0, volume.size(), volume) == 0 &&
        (path.size() == volume.size() || path[volume.size()] == '/')) {
      return &entry;
    }
  }
  return nullptr;
}
