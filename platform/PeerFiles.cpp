#include "platform/PeerFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/Guid.h"
#include "platform/Hex.h"
#include "platform/Retry.h"
#include "platform/Roots.h"

namespace qb::platform {

namespace {

constexpr mode_t kPeerParentMode = 0711;
// The service's own: the user may open the files it is given by path, and make, list or
// replace nothing there.
constexpr mode_t kPeerFolderMode = 0711;
constexpr mode_t kPeerFileMode = 0400;

// Gives an open object to uid (when it is not ours already) with mode; false (errno set).
bool HandOver(int fd, uint32_t uid, mode_t mode) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  if (st.st_uid != uid && ::fchown(fd, uid, static_cast<gid_t>(-1)) != 0) return false;
  return ::fchmod(fd, mode) == 0;
}

// The user's folder, opened without following a link and set right (a folder an older version
// gave to the user is taken back); closed on failure.
FileHandle OpenPeerFolder(uint32_t uid) {
  const std::string parent = UnderRoot("/run/quilletbackup/peer");
  if (!MakeDirWithMode(parent, kPeerParentMode)) return FileHandle();
  FileHandle parentDir = OpenFile(parent, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!parentDir.IsOpen()) return FileHandle();
  const std::string name = std::to_string(uid);
  if (::mkdirat(parentDir.Get(), name.c_str(), kPeerFolderMode) != 0 && errno != EEXIST) return FileHandle();
  FileHandle dir(RetryOnEintr(
      [&] { return ::openat(parentDir.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!dir.IsOpen() || !HandOver(dir.Get(), ::geteuid(), kPeerFolderMode)) return FileHandle();
  return dir;
}

// Removes every entry of the folder whose name starts with prefix (links and files alike).
void RemoveOlder(int dirFd, const std::string& prefix) {
  const int copy = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return;
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    ::close(copy);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.compare(0, prefix.size(), prefix) == 0) names.push_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : names) ::unlinkat(dirFd, name.c_str(), 0);
}

}  // namespace

std::string PeerFolder(uint32_t uid) { return RunDir() + "peer/" + std::to_string(uid) + "/"; }

FileHandle CreatePeerFile(uint32_t uid, const std::string& prefix, const std::string& suffix,
                          std::string& path) {
  if (prefix.empty() || prefix.find('/') != std::string::npos || suffix.find('/') != std::string::npos) {
    errno = EINVAL;
    return FileHandle();
  }
  FileHandle dir = OpenPeerFolder(uid);
  if (!dir.IsOpen()) return FileHandle();
  RemoveOlder(dir.Get(), prefix);
  unsigned char random[4];
  if (!RandomBytes(random, sizeof random)) return FileHandle();
  const std::string name =
      prefix + ToHex(std::string_view(reinterpret_cast<const char*>(random), sizeof random)) + suffix;
  FileHandle file(RetryOnEintr([&] {
    return ::openat(dir.Get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPeerFileMode);
  }));
  if (!file.IsOpen()) return FileHandle();
  if (!HandOver(file.Get(), uid, kPeerFileMode)) {
    const int error = errno;
    file.Close();
    ::unlinkat(dir.Get(), name.c_str(), 0);
    errno = error;
    return FileHandle();
  }
  path = PeerFolder(uid) + name;
  return file;
}

}  // namespace qb::platform
