#include "platform/InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>

namespace qb::platform {

bool InstanceLock::TryLock(const std::string& path) {
  m_file.Close();
  std::string folder = path.substr(0, path.find_last_of('/') + 1);
  if (!folder.empty()) MakeDirs(folder, 0755);
  FileHandle file = OpenFile(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (!file.IsOpen()) return false;
  if (::flock(file.Get(), LOCK_EX | LOCK_NB) != 0) return false;  // never blocks, so no EINTR
  m_file = std::move(file);
  return true;
}

}  // namespace qb::platform
