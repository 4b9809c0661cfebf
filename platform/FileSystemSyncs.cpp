/*
 * Keeps one duplicated descriptor per file system, told apart by device number, so that many
 * written files cost a single sync each time SyncAll runs.
 */
#include "platform/FileSystemSyncs.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace qb::platform {

bool FileSystemSyncs::Add(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return Add(fd, st.st_dev);
}

bool FileSystemSyncs::Add(int fd, dev_t device) {
  for (const Held& held : m_held) {
    if (held.device == device) return true;
  }
  FileHandle own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!own.IsOpen()) return false;
  m_held.push_back({device, std::move(own)});
  return true;
}

bool FileSystemSyncs::SyncAll() {
  int firstError = 0;
  for (const Held& held : m_held) {
    // errno is saved at the first failure, because later syncs and the closing of the descriptors
    // may overwrite it.
    if (!SyncFileSystem(held.file.Get()) && firstError == 0) firstError = errno;
  }
  m_held.clear();
  if (firstError == 0) return true;
  errno = firstError;
  return false;
}

}  // namespace qb::platform
