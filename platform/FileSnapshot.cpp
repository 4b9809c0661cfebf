/*
 * Copies file data and status, takes read-only btrfs snapshots and removes folder trees,
 * subvolumes inside them included. Functions that return int give 0 or an errno value, and their
 * output handles are set only on success. Removal records the mount of the starting folder once
 * and compares each folder below with it, so it does not descend into another mount. Copying walks
 * the data stretches of the source, tries the kernel's own copy first and falls back to reads and
 * writes, then sets the final length.
 */
#include "platform/FileSnapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/Retry.h"
#include "platform/SparseFile.h"

namespace qb::platform {

namespace {

// Other file systems can use this inode number too, so a match means a subvolume only together
// with a btrfs check.
constexpr uint64_t kBtrfsSubvolumeRootIno = 256;  // every btrfs subvolume's top folder
constexpr size_t kCopyBlock = 1 << 20;
// Bytes one in-kernel copy call is asked for.
constexpr uint64_t kKernelCopyBytes = uint64_t{1} << 30;

// The mount id of dirFd/name (name "" for dirFd itself), never following a link.
int MountIdAt(int dirFd, const std::string& name, uint64_t& id, struct statx* info = nullptr) {
  struct statx sx {};
  const int flags = AT_NO_AUTOMOUNT | AT_SYMLINK_NOFOLLOW | (name.empty() ? AT_EMPTY_PATH : 0);
  if (::statx(dirFd, name.c_str(), flags, STATX_MNT_ID | STATX_BASIC_STATS, &sx) != 0) {
    return errno;
  }
  // A kernel that does not report mount ids leaves the field zero. Without this test two different
  // mounts would both read as 0 and pass as the same one.
  if ((sx.stx_mask & STATX_MNT_ID) == 0) return ENOTSUP;
  id = sx.stx_mnt_id;
  if (info) *info = sx;
  return 0;
}

bool IsBtrfs(int fd) {
  struct statfs sf {};
  // The cast makes the comparison hold where f_type is a signed 32-bit field, since the magic
  // number has its top bit set. A failed fstatfs counts as not btrfs.
  return ::fstatfs(fd, &sf) == 0 && static_cast<uint32_t>(sf.f_type) == BTRFS_SUPER_MAGIC;
}

int OpenDirAt(int dirFd, const std::string& name, FileHandle& out) {
  // O_NOFOLLOW with O_DIRECTORY makes the open fail if name is a link or has become something
  // other than a folder since it was examined.
  int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  out = FileHandle(fd);
  return 0;
}

int DeleteBtrfsSubvolume(int dirFd, const std::string& name) {
  struct btrfs_ioctl_vol_args args {};
  // The array has room for this length plus one byte, and args starts zeroed, so the copied name
  // stays terminated.
  if (name.size() > BTRFS_PATH_NAME_MAX) return ENAMETOOLONG;
  std::memcpy(args.name, name.data(), name.size());
  return ::ioctl(dirFd, BTRFS_IOC_SNAP_DESTROY, &args) == 0 ? 0 : errno;
}

// Copies [start, end) of src to the same place in dst: in the kernel while it can (inKernel
// is cleared when it cannot), else by reading and writing, the zero blocks left as holes.
// reached receives where the copy stopped, before end when src ended early.
int CopyStretch(int srcFd, int dstFd, uint64_t start, uint64_t end, bool& inKernel, uint64_t& reached) {
  loff_t in = static_cast<loff_t>(start);
  loff_t out = static_cast<loff_t>(start);
  reached = start;
  while (inKernel && reached < end) {
    // A stretch of 2.5 GiB is asked for as 1 GiB, 1 GiB and 0.5 GiB; a short copy just leads to
    // another round, as the kernel advances in and out itself.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(end - reached, kKernelCopyBytes));
    const ssize_t n = RetryOnEintr([&] { return ::copy_file_range(srcFd, &in, dstFd, &out, want, 0); });
    if (n > 0) {
      reached += static_cast<uint64_t>(n);
      continue;
    }
    if (n == 0) return 0;
    // These errors mean the kernel cannot copy between this pair of files, so the loop below
    // carries on from reached. Others, such as ENOSPC, would hit plain writes as well and end the
    // copy.
    if (errno != EXDEV && errno != EINVAL && errno != EOPNOTSUPP && errno != ENOSYS) return errno;
    inKernel = false;
  }
  // No buffer is allocated when the kernel has already copied the whole stretch.
  std::vector<char> buf(reached < end ? kCopyBlock : 0);
  while (reached < end) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(end - reached, buf.size()));
    const ssize_t n = ReadSomeAt(srcFd, buf.data(), want, reached);
    if (n < 0) return errno;
    if (n == 0) return 0;
    if (int err = WriteKeepingHoles(dstFd, reached, buf.data(), static_cast<size_t>(n))) return err;
    reached += static_cast<uint64_t>(n);
  }
  return 0;
}

}  // namespace

int ListNamesAt(int dirFd, std::vector<std::string>& names) {
  names.clear();
  // closedir closes the descriptor it was given, so the listing gets a duplicate and dirFd stays
  // open for the caller. The duplicate shares its read position with dirFd, hence the rewind
  // before reading.
  DIR* listing = ::fdopendir(::dup(dirFd));
  if (!listing) return errno;
  ::rewinddir(listing);
  // readdir returns null both at the end and on an error; only errno, cleared beforehand, tells
  // them apart.
  errno = 0;
  while (dirent* entry = ::readdir(listing)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      names.emplace_back(entry->d_name);
    }
  }
  const int err = errno;
  ::closedir(listing);
  return err;
}

namespace {

// Removes the entry name of the open folder dirFd, which lies on the mount mountId.
int RemoveEntryAt(int dirFd, const std::string& name, uint64_t mountId) {
  struct statx sx {};
  uint64_t id = 0;
  // An entry that is already gone counts as removed.
  if (int err = MountIdAt(dirFd, name, id, &sx)) return err == ENOENT ? 0 : err;
  // Links land here too: the link itself is unlinked and its target is never entered.
  if (!S_ISDIR(sx.stx_mode)) return ::unlinkat(dirFd, name.c_str(), 0) == 0 ? 0 : errno;
  if (id != mountId) return EXDEV;
  FileHandle dir;
  if (int err = OpenDirAt(dirFd, name, dir)) return err;
  // A subvolume is deleted whole by one ioctl on its parent folder, without walking its contents.
  if (sx.stx_ino == kBtrfsSubvolumeRootIno && IsBtrfs(dir.Get())) {
    dir.Close();
    return DeleteBtrfsSubvolume(dirFd, name);
  }
  // The names are collected before anything is deleted, so removals cannot disturb the listing.
  // Each level of nesting keeps one descriptor open, and the first error stops the work with the
  // earlier entries already gone.
  std::vector<std::string> names;
  if (int err = ListNamesAt(dir.Get(), names)) return err;
  for (const auto& child : names) {
    if (int err = RemoveEntryAt(dir.Get(), child, mountId)) return err;
  }
  return ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

}  // namespace

int OpenPrivateDirAt(int parentFd, const std::string& name, bool create, FileHandle& out) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    return EINVAL;
  }
  // A folder that already exists is accepted here, because the checks below apply to it just as to
  // a new one.
  if (create && ::mkdirat(parentFd, name.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  FileHandle dir;
  if (int err = OpenDirAt(parentFd, name, dir)) return err;
  uint64_t parentMount = 0;
  uint64_t mount = 0;
  struct statx sx {};
  if (int err = MountIdAt(parentFd, "", parentMount)) return err;
  // Mount, owner and mode are read from the opened descriptor rather than by name, so they
  // describe the very folder that is handed out.
  if (int err = MountIdAt(dir.Get(), "", mount, &sx)) return err;
  if (mount != parentMount) return EXDEV;
  if (sx.stx_uid != ::geteuid()) return EPERM;
  // The umask may have narrowed a new folder's mode, and an older folder may be wider; both end at
  // exactly 0700.
  if ((sx.stx_mode & 07777) != 0700 && ::fchmod(dir.Get(), 0700) != 0) return errno;
  out = std::move(dir);
  return 0;
}

int CreateFileAt(int dirFd, const std::string& name, mode_t mode, FileHandle& out) {
  int fd = ::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return errno;
  FileHandle file(fd);
  // openat applies the umask, so 0666 under umask 022 would give 0644; fchmod sets the mode as
  // asked.
  if (::fchmod(fd, mode) != 0) {
    // Saved first, since unlinkat may overwrite errno.
    int err = errno;
    ::unlinkat(dirFd, name.c_str(), 0);
    return err;
  }
  out = std::move(file);
  return 0;
}

int CloneFileData(int srcFd, int dstFd) {
  // The ioctl goes to the destination and takes the source as its argument. It shares extents
  // instead of copying bytes, so a file system without that ability returns an error.
  return ::ioctl(dstFd, FICLONE, srcFd) == 0 ? 0 : errno;
}

bool CopyFileAtomic(const std::string& from, const std::string& path, mode_t mode, Durability durability) {
  constexpr size_t kPieceBytes = 1 << 16;
  FileHandle source = OpenFile(from, O_RDONLY | O_NOFOLLOW);
  AtomicFileWriter writer;
  if (!source.IsOpen() || !writer.Open(path, mode)) return false;
  auto piece = std::make_unique_for_overwrite<char[]>(kPieceBytes);
  for (;;) {
    const ssize_t n = ReadSome(source.Get(), piece.get(), kPieceBytes);
    // Leaving early destroys the uncommitted writer, which removes its temporary file, so the old
    // target stays as it was.
    if (n < 0) return false;
    if (n == 0) break;
    if (!writer.Write(std::string_view(piece.get(), static_cast<size_t>(n)))) return false;
  }
  return writer.Commit(true, durability);
}

int CopyFileData(int srcFd, int dstFd, uint64_t& copied) {
  copied = 0;
  const int64_t length = FileSizeOf(srcFd);
  if (length < 0) return errno;
  const auto size = static_cast<uint64_t>(length);
  ::posix_fadvise(srcFd, 0, 0, POSIX_FADV_SEQUENTIAL);
  // Shared by all stretches: once the kernel has refused, later ones go straight to reads and
  // writes.
  bool inKernel = true;
  for (uint64_t from = 0;;) {
    uint64_t start = 0;
    uint64_t end = 0;
    const int err = NextDataStretch(srcFd, from, size, start, end);
    // ENXIO says no data is left after from, so whatever remains up to size is a hole.
    if (err == ENXIO) break;
    if (err) return err;
    uint64_t reached = 0;
    if (int copyErr = CopyStretch(srcFd, dstFd, start, end, inKernel, reached)) return copyErr;
    if (reached < end) {
      // The file ended early: it changed under the copy.
      copied = reached;
      // This still returns 0, so a caller learns of the short copy only by comparing copied with
      // the size it expected.
      return 0;
    }
    from = end;
  }
  // Skipped holes write nothing, so a file ending in one would come out too short without this.
  if (int err = ExtendFile(dstFd, size)) return err;
  copied = size;
  return 0;
}

int GetFileStamp(int fd, FileStamp& out, struct stat* status) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  if (status) *status = st;
  out = StampOf(st);
  return 0;
}

FileStamp StampOf(const struct stat& st) {
  FileStamp out;
  out.size = static_cast<uint64_t>(st.st_size);
  out.mtimeSec = st.st_mtim.tv_sec;
  out.mtimeNsec = st.st_mtim.tv_nsec;
  out.ctimeSec = st.st_ctim.tv_sec;
  out.ctimeNsec = st.st_ctim.tv_nsec;
  return out;
}

int CopyFileStatus(int srcFd, int dstFd) {
  struct stat st {};
  if (::fstat(srcFd, &st) != 0) return errno;
  // The owner first: a change of owner clears the set-id bits that the mode then sets.
  if (::fchown(dstFd, st.st_uid, st.st_gid) != 0 || ::fchmod(dstFd, st.st_mode & 07777) != 0) return errno;
  // futimens takes the access time first, then the modification time. Both are set last, and the
  // data must be written before this call, or later writes would move the modification time again.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  return ::futimens(dstFd, times) == 0 ? 0 : errno;
}

int FindBtrfsSubvolumeRoot(const std::string& folder, const std::string& limit,
                           std::string& root) {
  std::string current = folder;
  while (current.size() > 1 && current.back() == '/') current.pop_back();
  std::string stop = limit;
  while (stop.size() > 1 && stop.back() == '/') stop.pop_back();
  if (current.compare(0, stop.size(), stop) != 0) return EINVAL;
  {
    FileHandle dir = OpenFile(current, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!dir.IsOpen()) return errno;
    // Checked before climbing, so that inode 256 on another file system is not taken for a
    // subvolume.
    if (!IsBtrfs(dir.Get())) return ENOENT;
  }
  for (;;) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) return errno;
    if (S_ISDIR(st.st_mode) && st.st_ino == kBtrfsSubvolumeRootIno) {
      root = current == "/" ? current : current + "/";
      return 0;
    }
    if (current == stop || current == "/") return ENOENT;
    // From "/mnt/vol/a" the climb goes to "/mnt/vol"; if that is the subvolume, root becomes
    // "/mnt/vol/". Cutting "/mnt" leaves an empty string, which stands for "/".
    current = current.substr(0, current.find_last_of('/'));
    if (current.empty()) current = "/";
  }
}

int SnapshotBtrfsSubvolume(const std::string& source, int destDirFd, const std::string& name) {
  if (name.empty() || name.size() > BTRFS_SUBVOL_NAME_MAX || name.find('/') != std::string::npos) {
    return EINVAL;
  }
  FileHandle src = OpenFile(source, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!src.IsOpen()) return errno;
  // Zeroed so that the name stays terminated; src must remain open until the ioctl returns, as
  // args holds only its number.
  struct btrfs_ioctl_vol_args_v2 args {};
  args.fd = src.Get();
  args.flags = BTRFS_SUBVOL_RDONLY;
  std::memcpy(args.name, name.data(), name.size());
  return ::ioctl(destDirFd, BTRFS_IOC_SNAP_CREATE_V2, &args) == 0 ? 0 : errno;
}

int RemoveTreeAt(int dirFd, const std::string& name) {
  // Only a single component is accepted, so the removal cannot start outside dirFd.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    return EINVAL;
  }
  uint64_t mountId = 0;
  if (int err = MountIdAt(dirFd, "", mountId)) return err;
  return RemoveEntryAt(dirFd, name, mountId);
}

int RemoveEmptyDirAt(int dirFd, const std::string& name) {
  // A folder with entries is refused by the system, and a missing one is an error here, unlike in
  // RemoveTreeAt.
  return ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

}  // namespace qb::platform
