/*
 * Wraps the Linux file calls the program needs: owned descriptors, transfers that go on after a
 * signal or a short count, files published whole, and checks of who may change a path. Failure
 * comes back as a closed handle, false, -1 or an errno value, and cleanup steps take care to keep
 * the errno of the first failure. An atomic write runs Open, Write and Commit in that order: the
 * data goes to a temporary beside the target and takes the final name only in Commit. Checks and
 * creations that must not be led astray by links hold the folder open and name the entry relative
 * to it.
 */
#include "platform/File.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Acl.h"
#include "platform/DirectoryReader.h"
#include "platform/Env.h"
#include "platform/Guid.h"
#include "platform/Hex.h"
#include "platform/Retry.h"

namespace qb::platform {

namespace {
// Stands between the target's name and the random hex digits, as in "a.txt.~tmp.0f3c9a21". OpenAt
// writes this form and IsAtomicTempName recognises it, so the two must change together.
constexpr char kTempInfix[] = ".~tmp.";
}  // namespace

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  // On self-assignment, Close would drop the descriptor before Release could hand it over.
  if (this != &other) {
    Close();
    m_fd = other.Release();
  }
  return *this;
}

// Ownership passes to the caller; the handle then holds -1, so its own Close does nothing.
int FileHandle::Release() {
  int fd = m_fd;
  m_fd = -1;
  return fd;
}

void FileHandle::Close() {
  if (m_fd >= 0) {
    ::close(m_fd);  // never retried: the descriptor is gone even on EINTR
    // Makes a second Close harmless: the kernel may by then have given the same number to another
    // open file.
    m_fd = -1;
  }
}

FileHandle OpenFile(const std::string& path, int flags, mode_t mode) {
  return FileHandle(RetryOnEintr([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); }));
}

// The duplicate shares its file offset and status flags with fd, so a read through one moves the
// other.
FileHandle DuplicateFile(int fd) { return FileHandle(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

FileHandle OpenAtNoLinks(int dirFd, const std::string& path, int flags, mode_t mode) {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags) | O_CLOEXEC;
  // A mode goes only with a creating open (O_TMPFILE includes O_DIRECTORY): openat2 refuses one otherwise.
  how.mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? mode : 0;
  // Refuses a link at any component of the path, where O_NOFOLLOW would refuse one only at the
  // last.
  how.resolve = RESOLVE_NO_SYMLINKS;
  const long fd = RetryOnEintr([&] { return ::syscall(SYS_openat2, dirFd, path.c_str(), &how, sizeof how); });
  return FileHandle(fd >= 0 ? static_cast<int>(fd) : -1);
}

ssize_t ReadSome(int fd, void* buf, size_t size) {
  return RetryOnEintr([&] { return ::read(fd, buf, size); });
}

// Leaves the descriptor's own offset where it was.
ssize_t ReadSomeAt(int fd, void* buf, size_t size, uint64_t offset) {
  return RetryOnEintr([&] { return ::pread(fd, buf, size, static_cast<off_t>(offset)); });
}

namespace {

// Reads until size bytes or the end: readSome(p, n, done) reads up to n bytes into p, done
// bytes having been read before. Bytes read, or -1.
template <class ReadSomeFn>
ssize_t ReadLoop(void* buf, size_t size, ReadSomeFn readSome) {
  size_t done = 0;
  auto* p = static_cast<char*>(buf);
  // A short read is not the end; only 0 is. With size 10 and reads of 4 and then 6, the second
  // call gets p + 4, 6 bytes to go and done 4. A result below size therefore means the end was
  // reached.
  while (done < size) {
    const ssize_t n = readSome(p + done, size - done, done);
    // Bytes already read are in buf, but their count is lost to the caller.
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

ssize_t ReadFull(int fd, void* buf, size_t size) {
  return ReadLoop(buf, size, [fd](char* p, size_t n, size_t) { return ReadSome(fd, p, n); });
}

ssize_t ReadFullAt(int fd, void* buf, size_t size, uint64_t offset) {
  return ReadLoop(buf, size, [fd, offset](char* p, size_t n, size_t done) {
    // The position is worked out anew for each part: from offset 100, after 4 bytes, the next read
    // is at 104.
    return ReadSomeAt(fd, p, n, offset + done);
  });
}

// Goes on after a partial write with what is left. On false, a leading part of the data may
// already be in the file.
bool WriteAll(int fd, const void* buf, size_t size) {
  const auto* p = static_cast<const char*>(buf);
  while (size > 0) {
    const ssize_t n = RetryOnEintr([&] { return ::write(fd, p, size); });
    if (n < 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool SyncFile(int fd) { return RetryOnEintr([fd] { return ::fsync(fd); }) == 0; }

bool SyncFileSystem(int fd) { return RetryOnEintr([fd] { return ::syncfs(fd); }) == 0; }

// Only starts the writing of dirty pages: it neither waits for them nor makes the file durable. A
// length of 0 means up to the end of the file.
bool StartWriteBack(int fd, uint64_t offset, uint64_t length) {
  return RetryOnEintr([&] {
           return ::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length),
                                    SYNC_FILE_RANGE_WRITE);
         }) == 0;
}

bool ReleaseWrittenPages(int fd, uint64_t offset, uint64_t length) {
  constexpr unsigned kWriteAndWait = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
  // The range must be written out first, because POSIX_FADV_DONTNEED does not drop dirty pages.
  if (RetryOnEintr([&] {
        return ::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length), kWriteAndWait);
      }) != 0) {
    return false;
  }
  const int err = ::posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_DONTNEED);
  // posix_fadvise returns its error instead of setting errno, so it is copied there for callers.
  if (err != 0) errno = err;
  return err == 0;
}

bool SetFileModTime(int fd, int64_t seconds) {
  // The first entry is the access time, left as it is; the second sets the modification time to a
  // whole second.
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 0}};
  return ::futimens(fd, times) == 0;
}

namespace {

// The folder part of a path ("." when it has none, "/" for a name at the top).
std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  // For "/a" the slash is at 0 and is itself the folder; for "/x/y" it is at 2 and gives "/x".
  return path.substr(0, slash == 0 ? 1 : slash);
}

// Without a slash, npos + 1 wraps to 0 and the whole path is the name. "/x/" gives an empty name,
// which OpenAt refuses.
std::string NameOf(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

}  // namespace

// A created or renamed entry is sure to outlast a crash only once its folder is synced too.
bool SyncParentDir(const std::string& path) {
  FileHandle d = OpenFile(FolderOf(path), O_RDONLY | O_DIRECTORY);
  return d.IsOpen() && SyncFile(d.Get());
}

// Reads until the end instead of trusting a size, so it also works for files under /proc that
// report 0. If the open fails, out is untouched; if a read fails, it holds the part read so far.
bool ReadFileToString(const std::string& path, std::string& out) {
  FileHandle f = OpenFile(path, O_RDONLY | O_NOFOLLOW);
  if (!f.IsOpen()) return false;
  out.clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ReadSome(f.Get(), buf, sizeof buf);
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
  }
}

AtomicFileWriter::AtomicFileWriter() : m_env(&Env::Default()) {}

AtomicFileWriter::AtomicFileWriter(Env& env) : m_env(&env) {}

// A writer dropped before Commit leaves no temporary behind.
AtomicFileWriter::~AtomicFileWriter() { RemoveTemp(); }

void AtomicFileWriter::RemoveTemp() {
  // Closing and unlinking may change errno, and callers of Fail still need the reason for the
  // failure.
  const int err = errno;
  m_file.Close();
  if (!m_tmpName.empty() && m_dir.IsOpen()) ::unlinkat(m_dir.Get(), m_tmpName.c_str(), 0);
  m_tmpName.clear();
  errno = err;
}

bool AtomicFileWriter::Fail(AtomicWriteStep step) {
  RemoveTemp();
  m_failedStep = step;
  return false;
}

bool AtomicFileWriter::Open(const std::string& path, mode_t mode) {
  // Lets one writer be used again: an unfinished earlier write is discarded first.
  RemoveTemp();
  m_failedStep = AtomicWriteStep::kNone;
  FileHandle dir = OpenFile(FolderOf(path), O_RDONLY | O_DIRECTORY);
  if (!dir.IsOpen()) return Fail(AtomicWriteStep::kOpen);
  return OpenAt(dir.Get(), NameOf(path), mode);
}

bool AtomicFileWriter::OpenAt(int dirFd, const std::string& name, mode_t mode) {
  RemoveTemp();
  m_failedStep = AtomicWriteStep::kNone;
  // The writer holds its own duplicate, so the caller may close dirFd, and all later steps act on
  // this same folder even if it is renamed.
  m_dir = FileHandle(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
  m_name = name;
  if (!m_dir.IsOpen()) return Fail(AtomicWriteStep::kOpen);
  // The name must be a single plain component, so that the temporary and the target lie in the
  // same folder and the rename stays within it.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    errno = EINVAL;
    return Fail(AtomicWriteStep::kOpen);
  }
  // O_EXCL makes a taken name fail with EEXIST, the only error worth a new random name; after 16
  // taken names the open fails.
  for (int attempt = 0; attempt < 16; ++attempt) {
    uint8_t random[4];
    if (!RandomBytes(random, sizeof random)) return Fail(AtomicWriteStep::kOpen);
    std::string tmpName =
        name + kTempInfix + ToHex(std::string_view(reinterpret_cast<const char*>(random), sizeof random));
    m_file = FileHandle(RetryOnEintr([&] {
      return ::openat(m_dir.Get(), tmpName.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    }));
    if (m_file.IsOpen()) {
      m_tmpName = std::move(tmpName);
      break;
    }
    if (errno != EEXIST) return Fail(AtomicWriteStep::kOpen);
  }
  if (!m_file.IsOpen()) return Fail(AtomicWriteStep::kOpen);
  // Exactly mode, whatever the umask.
  if (::fchmod(m_file.Get(), mode) != 0) return Fail(AtomicWriteStep::kWrite);
  return true;
}

// A failure removes the temporary and closes the file, so later Write and Commit calls return
// false and the recorded step stays that of the first failure.
bool AtomicFileWriter::Write(std::string_view data) {
  if (!m_file.IsOpen()) return false;
  if (!m_env->WriteAll(m_file.Get(), data.data(), data.size())) return Fail(AtomicWriteStep::kWrite);
  return true;
}

bool AtomicFileWriter::Commit(bool replace, Durability durability) {
  if (!m_file.IsOpen()) return false;
  const bool sync = durability == Durability::kSynced;
  // The contents must reach the disk before the name does; otherwise a crash could leave the final
  // name on an incomplete file.
  if (sync && !m_env->SyncFile(m_file.Get())) return Fail(AtomicWriteStep::kWrite);
  m_file.Close();
  const int dir = m_dir.Get();
  // Without replace the file is published by a link, which never takes the place of a file
  // another writer made first.
  const bool moved = replace ? ::renameat(dir, m_tmpName.c_str(), dir, m_name.c_str()) == 0
                             : ::linkat(dir, m_tmpName.c_str(), dir, m_name.c_str(), 0) == 0;
  // Without replace, an existing target ends here with EEXIST and stays as it was.
  if (!moved) return Fail(AtomicWriteStep::kRename);
  if (replace) {
    // The rename used up the temporary name; forgetting it keeps RemoveTemp from unlinking it
    // later.
    m_tmpName.clear();
  } else {
    // After the link the file has two names, and the temporary one goes.
    RemoveTemp();
  }
  // Makes the new name durable. A failure here returns false although the target is already in
  // place, so there is no temporary to remove.
  if (sync && !m_env->SyncFile(dir)) {
    m_failedStep = AtomicWriteStep::kRename;
    return false;
  }
  return true;
}

bool IsAtomicTempName(std::string_view name) {
  // sizeof counts the terminating zero, hence the - 1: the infix is 6 characters, and the rest
  // must be the digits OpenAt writes, two for each random byte.
  constexpr size_t kDigits = kTempNameExtraBytes - (sizeof kTempInfix - 1);
  // A name that is nothing but the added part is refused: at least one character of a target's
  // name must come before it.
  if (name.size() <= kTempNameExtraBytes) return false;
  const std::string_view tail = name.substr(name.size() - kTempNameExtraBytes);
  if (tail.substr(0, sizeof kTempInfix - 1) != kTempInfix) return false;
  for (char c : tail.substr(tail.size() - kDigits)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Walks the tree with a stack of relative folder paths and returns the full paths of what it
// removed. Folders that cannot be opened are skipped. A temporary still being written looks the
// same as a left one, so no writer should be at work there.
std::vector<std::string> RemoveLeftTemporaries(const std::string& folder, bool below) {
  std::vector<std::string> removed;
  std::string top = WithoutTrailingSlash(folder);
  DirectoryReader start;
  if (start.Open(top) != 0) return removed;
  if (top != "/") top += '/';
  // Folders below the start, each reached from it without following a link.
  std::vector<std::string> pending{std::string()};
  while (!pending.empty()) {
    const std::string relative = std::move(pending.back());
    pending.pop_back();
    DirectoryReader dir;
    if (dir.OpenBelow(start, relative.empty() ? "." : relative) != 0) continue;
    std::vector<std::string> temps;
    std::string name;
    DirEntryKind kind;
    while (dir.Next(name, kind)) {
      if (kind == DirEntryKind::kFolder && below) {
        // Relative paths end in a slash, so under "/data/" the folder "a/" and the file "x" join
        // to "/data/a/x".
        pending.push_back(relative + name + "/");
      } else if (kind == DirEntryKind::kRegular && IsAtomicTempName(name)) {
        temps.push_back(name);
      }
    }
    // Files are removed only after the listing ends, so that the folder does not change while it
    // is being read.
    for (const std::string& temp : temps) {
      if (dir.RemoveFile(temp) == 0) removed.push_back(top + relative + temp);
    }
  }
  return removed;
}

bool WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                     AtomicWriteStep* failedStep, Durability durability) {
  return WriteFileAtomic(Env::Default(), path, data, mode, failedStep, durability);
}

bool WriteFileAtomic(Env& env, const std::string& path, std::string_view data, mode_t mode,
                     AtomicWriteStep* failedStep, Durability durability) {
  AtomicFileWriter writer(env);
  // The chain stops at the first failing step, and that step is what failedStep receives; after
  // success it is kNone.
  const bool ok = writer.Open(path, mode) && writer.Write(data) && writer.Commit(true, durability);
  if (failedStep) *failedStep = writer.FailedStep();
  return ok;
}

// Makes missing parents first by recursion: for "/a/b/c" with only "/a" there, it makes "/a/b" and
// then "/a/b/c". A folder that exists keeps its mode, and the umask applies to new ones.
bool MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  // For "/a/b//" end is 4, the slash before "b" is at 2, and the parent is "/a".
  size_t slash = path.find_last_of('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    if (!MakeDirs(path.substr(0, slash), mode)) return false;
  }
  // EEXIST is accepted because another process may have made the folder meanwhile; the stat below
  // then makes sure that it is a folder.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return false;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

bool MakeDirWithMode(const std::string& path, mode_t mode) {
  // Missing folders get 0755 here; only the last one is then set to mode, whatever the umask and
  // even if it already existed.
  if (!MakeDirs(path, 0755)) return false;
  // The slash is stripped because "link/" would be followed to its target in spite of O_NOFOLLOW.
  FileHandle dir = OpenFile(WithoutTrailingSlash(path), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  return dir.IsOpen() && ::fchmod(dir.Get(), mode) == 0;
}

bool IsFolderWritableOnlyBy(const std::string& path, uint32_t uid) {
  struct stat st {};
  if (::lstat(WithoutTrailingSlash(path).c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

namespace {
// An ACL's named entries may let anyone write whatever the mode says: its object is not trusted.
bool OnlyTrustedCanChange(const std::string& path, const struct stat& st) {
  // Root and the process's own effective user count as trusted, and likewise for groups: root:root
  // with 0664 passes this part, 0666 does not.
  const bool ownerTrusted = st.st_uid == 0 || st.st_uid == ::geteuid();
  const bool groupTrusted = st.st_gid == 0 || st.st_gid == ::getegid();
  return ownerTrusted && (st.st_mode & S_IWOTH) == 0 && ((st.st_mode & S_IWGRP) == 0 || groupTrusted) &&
         AccessAclAt(path) == AclKind::kNone;
}
}  // namespace

int CheckTrustedFile(const std::string& path) {
  if (path.empty() || path[0] != '/') return EINVAL;
  struct stat file {};
  struct stat folder {};
  // The folder counts too, since whoever can write to it can put another file in place.
  // "/etc/x.conf" gives "/etc/", and the slash makes stat judge the folder itself, not a link to
  // it.
  const std::string folderPath = path.substr(0, path.find_last_of('/') + 1);
  if (::lstat(path.c_str(), &file) != 0 || ::stat(folderPath.c_str(), &folder) != 0) return errno;
  // The file was looked at with lstat, so a link is not a regular file and gives EPERM.
  return S_ISREG(file.st_mode) && OnlyTrustedCanChange(path, file) && OnlyTrustedCanChange(folderPath, folder)
             ? 0
             : EPERM;
}

// Climbs from the path to "/" and returns the first object that someone other than root could
// change, or "" when there is none. A relative path, or an object that cannot be looked at, is
// returned as well.
std::string FirstChangeableByOthers(const std::string& path) {
  std::string at = WithoutTrailingSlash(path);
  if (at.empty() || at[0] != '/') return path;
  for (;;) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return at;
    // A link's mode means nothing: only its owner can change it.
    const bool link = S_ISLNK(st.st_mode);
    const bool groupWrites = !link && (st.st_mode & S_IWGRP) != 0 && st.st_gid != 0;
    // In a sticky folder others cannot remove or rename entries they do not own, so 1777 passes
    // where 0777 does not.
    const bool othersWrite =
        !link && (st.st_mode & S_IWOTH) != 0 && !(S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX));
    // With an ACL the group bits are its mask and a named entry may let anyone write: only
    // the mode of an object without one says who may change it.
    const bool aclOpens = !link && AccessAclAt(at) != AclKind::kNone;
    if (st.st_uid != 0 || groupWrites || othersWrite || aclOpens) return at;
    if (at == "/") return "";
    const size_t slash = at.find_last_of('/');
    // "/a/b" becomes "/a" and then "/", where the slash at 0 must be kept.
    at = slash == 0 ? "/" : at.substr(0, slash);
  }
}

// A file that is already gone counts as removed.
bool RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

int64_t SeekFile(int fd, int64_t offset, int whence) {
  return static_cast<int64_t>(RetryOnEintr([&] { return ::lseek(fd, static_cast<off_t>(offset), whence); }));
}

int64_t FileSizeOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool TruncateFile(int fd, uint64_t size) {
  return RetryOnEintr([&] { return ::ftruncate(fd, static_cast<off_t>(size)); }) == 0;
}

bool IsRegularFile(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

namespace {

// The folder opened for *at() calls without following any link on its way. Where the kernel
// refuses openat2 (ENOSYS, or EPERM from a sandbox) this fails: no weaker check stands in.
FileHandle OpenFolderNoLinks(const std::string& folder) {
  // O_PATH only locates the folder, so no read permission on it is needed.
  return OpenAtNoLinks(AT_FDCWD, folder, O_PATH | O_DIRECTORY);
}

}  // namespace

// O_EXCL refuses a name that exists, a link included. The mode is set again by fchmod because the
// umask may have cut it; if that fails, the new file is removed.
FileHandle CreateExclusiveIn(const std::string& folder, const std::string& name, mode_t mode) {
  if (folder.empty() || name.empty() || name.find('/') != std::string::npos) {
    errno = EINVAL;
    return FileHandle();
  }
  FileHandle dir = OpenFolderNoLinks(folder);
  if (!dir.IsOpen()) return FileHandle();
  const int fd = RetryOnEintr([&] {
    return ::openat(dir.Get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  });
  if (fd >= 0 && ::fchmod(fd, mode) != 0) {
    // Kept across the close and unlink, which may change it.
    int err = errno;
    ::close(fd);
    ::unlinkat(dir.Get(), name.c_str(), 0);
    errno = err;
    return FileHandle();
  }
  return FileHandle(fd);
}

bool GetOwner(const std::string& path, uint32_t& uid) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  uid = st.st_uid;
  return true;
}

// Device and inode together identify the object, as inode numbers repeat between file systems. A
// link is described itself, not its target.
bool GetFileIdentity(const std::string& path, FileIdentity& out) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  out.device = st.st_dev;
  out.inode = st.st_ino;
  out.regular = S_ISREG(st.st_mode);
  out.links = st.st_nlink;
  return true;
}

// Looks at the entry through the opened folder, so no link on the way or at the name can point the
// check at another file.
bool IsFileWritableOnlyBy(const std::string& folder, const std::string& name, uint32_t uid) {
  if (folder.empty() || name.empty() || name.find('/') != std::string::npos) return false;
  FileHandle dir = OpenFolderNoLinks(folder);
  struct stat st {};
  if (!dir.IsOpen() || ::fstatat(dir.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISREG(st.st_mode) && st.st_uid == uid && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool SetFileMode(const std::string& path, mode_t mode) { return ::chmod(path.c_str(), mode) == 0; }

bool RemoveDir(const std::string& path) { return ::rmdir(path.c_str()) == 0; }

int MoveFileReplace(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return 0;
  // Only a move between file systems falls back to copying; any other error is returned with both
  // files as they were.
  if (errno != EXDEV) return errno;
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, so that the regular-file check
  // below can refuse it.
  FileHandle in = OpenFile(from, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!in.IsOpen()) return errno;
  if (!IsRegularFile(in.Get())) return EINVAL;
  AtomicFileWriter out;
  // The copy ends with mode 0600, not the mode of the source.
  if (!out.Open(to, 0600)) return errno;
  char buf[65536];
  for (;;) {
    const ssize_t n = ReadSome(in.Get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) return errno;
    if (!out.Write(std::string_view(buf, static_cast<size_t>(n)))) return errno;
  }
  // The source is unlinked only after the copy has its final name, so an early return leaves the
  // source in place.
  if (!out.Commit()) return errno;
  ::unlink(from.c_str());
  return 0;
}

}  // namespace qb::platform
