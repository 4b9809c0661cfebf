#include "platform/UserFolder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/File.h"
#include "platform/Guid.h"
#include "platform/Retry.h"

namespace qb::platform {

namespace {

// As many links as the kernel itself follows on one path.
constexpr int kMaxLinks = 40;
constexpr int kNameAttempts = 16;

std::vector<std::string> Components(const std::string& path) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    if (end > at) out.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// Whether one of path's components (the names between its slashes, as Components gives them)
// is "." or "..", without making the names.
bool HasDotComponent(std::string_view path) {
  size_t at = 0;
  while (at < path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(at, end - at);
    if (part == "." || part == "..") return true;
    at = end + 1;
  }
  return false;
}

// The absolute path opened in one call that refuses every link on its way, the last
// component included. Most paths hold no link at all; one that fails here with
// MayHoldRootsLink is walked a component at a time, which follows root's own links.
FileHandle OpenWithoutAnyLink(const std::string& path, int flags, mode_t mode = 0600) {
  return OpenAtNoLinks(AT_FDCWD, path, flags, mode);
}

// The error of OpenWithoutAnyLink when a link lay on the way, or the kernel (or a sandbox)
// refused the call itself.
bool MayHoldRootsLink(int error) { return error == ELOOP || error == ENOSYS || error == EPERM; }

// name inside dirFd, refusing to follow a link in it.
FileHandle OpenNoLinks(int dirFd, const std::string& name, int flags) { return OpenAtNoLinks(dirFd, name, flags); }

// Gives the open object fd the owner and mode, changing only what differs; after, when given,
// receives its status with them.
bool SetOwnerAndMode(int fd, uid_t uid, gid_t gid, mode_t mode, struct stat* after = nullptr) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  if ((st.st_uid != uid || st.st_gid != gid) && ::fchown(fd, uid, gid) != 0) return false;
  // A change of owner drops only the set-id bits of a file, and the files made here have none.
  if ((st.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0) return false;
  if (after) {
    *after = st;
    after->st_uid = uid;
    after->st_gid = gid;
    after->st_mode = (st.st_mode & ~static_cast<mode_t>(07777)) | mode;
  }
  return true;
}

// Walks components one at a time from a folder, following only links that root owns.
class FolderWalk {
 public:
  // owner: who new folders belong to; null for their parent's owner. modeOf: the mode of a
  // new folder by its path; empty for 0700.
  FolderWalk(bool makeMissing, const std::pair<uid_t, gid_t>* owner,
             const std::function<mode_t(const std::string&)>& modeOf)
      : m_makeMissing(makeMissing), m_owner(owner), m_modeOf(modeOf) {}

  // Enters name, the component of the walked path that ends at path.
  bool EnterPart(FileHandle& current, const std::string& name, const std::string& path) {
    m_partPath = &path;
    const bool entered = Enter(current, name);
    m_partPath = nullptr;
    return entered;
  }

 private:
  bool Enter(FileHandle& current, const std::string& name) {
    if (name == ".") return true;
    FileHandle next = OpenNoLinks(current.Get(), name, O_PATH | O_DIRECTORY);
    if (!next.IsOpen() && errno == ELOOP) return FollowLink(current, name);
    if (!next.IsOpen() && errno == ENOENT && m_makeMissing && name != "..") {
      const mode_t mode = m_partPath && m_following == 0 && m_modeOf ? (m_modeOf(*m_partPath) & 07777 & ~S_ISUID)
                                                                      : 0700;
      if (!MakeFolder(current.Get(), name, m_owner, mode)) return false;
      next = OpenNoLinks(current.Get(), name, O_PATH | O_DIRECTORY);
    }
    if (!next.IsOpen()) return false;
    current = std::move(next);
    return true;
  }

 private:
  bool FollowLink(FileHandle& current, const std::string& name) {
    ++m_following;
    const bool followed = FollowLinkParts(current, name);
    --m_following;
    return followed;
  }

  bool FollowLinkParts(FileHandle& current, const std::string& name) {
    struct stat st {};
    if (::fstatat(current.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (!S_ISLNK(st.st_mode) || st.st_uid != 0 || ++m_links > kMaxLinks) {
      errno = ELOOP;
      return false;
    }
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
    const ssize_t n = ::readlinkat(current.Get(), name.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<size_t>(n) >= target.size()) {
      if (n >= 0) errno = ELOOP;
      return false;
    }
    target.resize(static_cast<size_t>(n));
    if (target[0] == '/') {
      current = OpenFile("/", O_PATH | O_DIRECTORY);
      if (!current.IsOpen()) return false;
    }
    for (const std::string& part : Components(target)) {
      if (!Enter(current, part)) return false;
    }
    return true;
  }

  // A new folder with mode, owned by owner or else like its parent (a shared or
  // world-writable parent lends it nothing). It is 0700 until it has its owner.
  static bool MakeFolder(int parentFd, const std::string& name, const std::pair<uid_t, gid_t>* owner, mode_t mode) {
    struct stat parent {};
    if (::fstat(parentFd, &parent) != 0) return false;
    if (::mkdirat(parentFd, name.c_str(), 0700) != 0) return errno == EEXIST;
    FileHandle made = OpenNoLinks(parentFd, name, O_RDONLY | O_DIRECTORY);
    const uid_t uid = owner ? owner->first : parent.st_uid;
    const gid_t gid = owner ? owner->second : parent.st_gid;
    return made.IsOpen() && SetOwnerAndMode(made.Get(), uid, gid, mode);
  }

  bool m_makeMissing;
  const std::pair<uid_t, gid_t>* m_owner;
  const std::function<mode_t(const std::string&)>& m_modeOf;
  const std::string* m_partPath = nullptr;  // the walked path up to the part being entered
  int m_following = 0;                      // links being followed
  int m_links = 0;
};

}  // namespace

bool SplitUserPath(const std::string& path, std::string& folder, std::string& name) {
  const size_t slash = path.find_last_of('/');
  if (path.empty() || path[0] != '/' || slash == path.size() - 1) {
    errno = EINVAL;
    return false;
  }
  if (HasDotComponent(path)) {
    errno = EINVAL;
    return false;
  }
  folder = slash == 0 ? std::string("/") : path.substr(0, slash);
  name = path.substr(slash + 1);
  return true;
}

FileHandle OpenUserPath(const std::string& path, int flags, mode_t mode) {
  std::string folderPath;
  std::string name;
  if (!SplitUserPath(path, folderPath, name)) return FileHandle();
  FileHandle direct = OpenWithoutAnyLink(path, flags | O_NOFOLLOW, mode);
  if (direct.IsOpen() || !MayHoldRootsLink(errno)) return direct;
  UserFolder folder;
  if (!folder.Open(folderPath)) return FileHandle();
  return FileHandle(RetryOnEintr(
      [&] { return ::openat(folder.Get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode); }));
}

bool StatUserPath(const std::string& path, struct statx& out, unsigned mask) {
  const std::string trimmed = WithoutTrailingSlash(path);
  if (trimmed == "/") return ::statx(AT_FDCWD, "/", AT_SYMLINK_NOFOLLOW, mask, &out) == 0;
  std::string folderPath;
  std::string name;
  if (!SplitUserPath(trimmed, folderPath, name)) return false;
  UserFolder folder;
  if (!folder.Open(folderPath)) return false;
  return ::statx(folder.Get(), name.c_str(), AT_SYMLINK_NOFOLLOW, mask, &out) == 0;
}

bool UserFolder::Open(const std::string& path, bool makeMissing) {
  m_dir.Close();
  m_path.clear();
  if (path.empty() || path[0] != '/' || HasDotComponent(path)) {
    errno = EINVAL;
    return false;
  }
  FileHandle direct = OpenWithoutAnyLink(path, O_PATH | O_DIRECTORY);
  if (direct.IsOpen()) {
    m_dir = std::move(direct);
    m_path = path;
    return true;
  }
  if (!MayHoldRootsLink(errno) && !(makeMissing && errno == ENOENT)) return false;
  FileHandle current = OpenFile("/", O_PATH | O_DIRECTORY);
  if (!current.IsOpen()) return false;
  const std::pair<uid_t, gid_t> owner(m_newUid, m_newGid);
  FolderWalk walk(makeMissing, m_hasNewOwner ? &owner : nullptr, m_folderModes);
  std::string walked;
  for (const std::string& part : Components(path)) {
    walked += "/" + part;
    if (!walk.EnterPart(current, part, walked)) return false;
  }
  m_dir = std::move(current);
  m_path = path;
  return true;
}

bool UserFolder::GetRealPath(std::string& out) const {
  std::string link(PATH_MAX, '\0');
  const std::string self = "/proc/self/fd/" + std::to_string(m_dir.Get());
  const ssize_t n = ::readlink(self.c_str(), link.data(), link.size());
  if (n <= 0 || static_cast<size_t>(n) >= link.size() || link[0] != '/') {
    if (n >= 0) errno = ENOENT;
    return false;
  }
  link.resize(static_cast<size_t>(n));
  out = link;
  return true;
}

bool UserFolder::Stat(const std::string& name, struct stat& st) const {
  return ::fstatat(m_dir.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool UserFolder::OwnerAndModeLike(const std::string& like, uid_t& uid, gid_t& gid, mode_t& mode) const {
  struct stat st {};
  if (!like.empty() && Stat(like, st) && S_ISREG(st.st_mode)) {
    uid = st.st_uid;
    gid = st.st_gid;
    mode = st.st_mode & 0777;
  } else if (m_hasNewOwner) {
    uid = m_newUid;
    gid = m_newGid;
    mode = m_newMode;
  } else if (::fstat(m_dir.Get(), &st) == 0) {
    uid = st.st_uid;
    gid = st.st_gid;
    mode = m_newMode;
  } else {
    return false;
  }
  return true;
}

FileHandle UserFolder::CreateLike(const std::string& prefix, const std::string& like, std::string& name) const {
  name.clear();
  uid_t uid;
  gid_t gid;
  mode_t mode;
  if (!OwnerAndModeLike(like, uid, gid, mode)) return FileHandle();
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const std::string candidate = prefix + NewGuidString().substr(0, 8) + ".tmp";
    const int fd = RetryOnEintr([&] {
      return ::openat(m_dir.Get(), candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    });
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return FileHandle();
    }
    FileHandle file(fd);
    if (!SetOwnerAndMode(fd, uid, gid, mode)) {
      const int err = errno;
      file.Close();
      ::unlinkat(m_dir.Get(), candidate.c_str(), 0);
      errno = err;
      return FileHandle();
    }
    name = candidate;
    return file;
  }
  return FileHandle();
}

FileHandle UserFolder::CreateUnnamedLike(const std::string& like, struct stat* made) const {
  uid_t uid;
  gid_t gid;
  mode_t mode;
  if (!OwnerAndModeLike(like, uid, gid, mode)) return FileHandle();
  // No one can open a file without a name: it is made with its mode at once (as the umask
  // leaves it; what that took is given back below).
  FileHandle file(RetryOnEintr([&] { return ::openat(m_dir.Get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode); }));
  if (file.IsOpen() && !SetOwnerAndMode(file.Get(), uid, gid, mode, made)) {
    const int err = errno;
    file.Close();
    errno = err;
  }
  return file;
}

int UserFolder::LinkOver(int fd, const std::string& to, const std::string& prefix, bool* leftUnsynced) const {
  if (leftUnsynced) *leftUnsynced = false;
  // Named at once where the name is free; the kernel takes the file by its descriptor only
  // with CAP_DAC_READ_SEARCH, else through its /proc name.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  auto link = [&](const std::string& name) {
    if (::linkat(fd, "", m_dir.Get(), name.c_str(), AT_EMPTY_PATH) == 0) return 0;
    if (errno != EPERM && errno != ENOENT) return errno;
    return ::linkat(AT_FDCWD, self.c_str(), m_dir.Get(), name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
  };
  int err = link(to);
  if (err == 0 && leftUnsynced) {
    *leftUnsynced = true;
    return 0;
  }
  if (err == EEXIST) {
    // A file to replace: whole on the disk, named apart, then moved over it in one step.
    if (leftUnsynced && !SyncFile(fd)) return errno;
    for (int attempt = 0; attempt < kNameAttempts && err == EEXIST; ++attempt) {
      const std::string name = prefix + NewGuidString().substr(0, 8) + ".tmp";
      err = link(name);
      if (err == 0) {
        if (::renameat(m_dir.Get(), name.c_str(), m_dir.Get(), to.c_str()) != 0) {
          err = errno;
          ::unlinkat(m_dir.Get(), name.c_str(), 0);
        }
      }
    }
  }
  if (err != 0) return err;
  FileHandle folder = OpenNoLinks(m_dir.Get(), ".", O_RDONLY | O_DIRECTORY);
  if (!folder.IsOpen() || !SyncFile(folder.Get())) return errno;
  return 0;
}

int UserFolder::Replace(const std::string& from, const std::string& to) const {
  struct stat st {};
  if (!Stat(from, st)) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  if (::renameat(m_dir.Get(), from.c_str(), m_dir.Get(), to.c_str()) != 0) return errno;
  FileHandle folder = OpenNoLinks(m_dir.Get(), ".", O_RDONLY | O_DIRECTORY);
  if (!folder.IsOpen() || !SyncFile(folder.Get())) return errno;
  return 0;
}

int UserFolder::Remove(const std::string& name) const {
  if (::unlinkat(m_dir.Get(), name.c_str(), 0) == 0 || errno == ENOENT) return 0;
  return errno;
}

}  // namespace qb::platform
