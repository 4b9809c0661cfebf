/*
 * Opens the lock file and stores its descriptor only after flock succeeds, so an open m_file means
 * a held lock.
 */
#include "platform/InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace qb::platform {

bool InstanceLock::TryLock(const std::string& path, bool create) {
  m_file.Close();
  // A path without a slash gives "", as npos + 1 wraps to 0.
  std::string folder = path.substr(0, path.find_last_of('/') + 1);
  if (create && !folder.empty()) MakeDirs(folder, 0755);
  FileHandle file = OpenFile(path, O_RDWR | O_NOFOLLOW | (create ? O_CREAT : 0), 0600);
  if (!file.IsOpen()) return !create && errno == ENOENT;
  if (::flock(file.Get(), LOCK_EX | LOCK_NB) != 0) return false;  // never blocks, so no EINTR
  m_file = std::move(file);
  return true;
}

}  // namespace qb::platform
