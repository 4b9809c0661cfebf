#include "platform/File.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace qb::platform {

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    Close();
    m_fd = other.Release();
  }
  return *this;
}

int FileHandle::Release() {
  int fd = m_fd;
  m_fd = -1;
  return fd;
}

void FileHandle::Close() {
  if (m_fd >= 0) {
    ::close(m_fd);  // never retried: the descriptor is gone even on EINTR
    m_fd = -1;
  }
}

FileHandle OpenFile(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return FileHandle(fd);
}

ssize_t ReadSome(int fd, void* buf, size_t size) {
  ssize_t n;
  do {
    n = ::read(fd, buf, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

ssize_t ReadFull(int fd, void* buf, size_t size) {
  size_t done = 0;
  auto* p = static_cast<char*>(buf);
  while (done < size) {
    ssize_t n = ReadSome(fd, p + done, size - done);
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

ssize_t ReadSomeAt(int fd, void* buf, size_t size, uint64_t offset) {
  ssize_t n;
  do {
    n = ::pread(fd, buf, size, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  return n;
}

ssize_t ReadFullAt(int fd, void* buf, size_t size, uint64_t offset) {
  size_t done = 0;
  auto* p = static_cast<char*>(buf);
  while (done < size) {
    ssize_t n = ::pread(fd, p + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

bool WriteAll(int fd, const void* buf, size_t size) {
  const auto* p = static_cast<const char*>(buf);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool SyncFile(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

bool SyncParentDir(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const std::string dir =
      slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
  FileHandle d = OpenFile(dir, O_RDONLY | O_DIRECTORY);
  return d.IsOpen() && SyncFile(d.Get());
}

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

AtomicFileWriter::~AtomicFileWriter() {
  if (m_file.IsOpen()) Fail(AtomicWriteStep::kNone, true);
}

bool AtomicFileWriter::Fail(AtomicWriteStep step, bool removeTemp) {
  const int err = errno;
  m_file.Close();
  if (removeTemp) ::unlink(m_tmp.c_str());
  m_failedStep = step;
  errno = err;
  return false;
}

bool AtomicFileWriter::Open(const std::string& path, mode_t mode) {
  if (m_file.IsOpen()) Fail(AtomicWriteStep::kNone, true);
  m_failedStep = AtomicWriteStep::kNone;
  m_path = path;
  m_tmp = path + ".~tmp";
  m_file = OpenFile(m_tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, mode);
  if (!m_file.IsOpen()) return Fail(AtomicWriteStep::kOpen, false);
  if (::fchmod(m_file.Get(), mode) != 0) return Fail(AtomicWriteStep::kWrite, true);
  return true;
}

bool AtomicFileWriter::Write(std::string_view data) {
  if (!m_file.IsOpen()) return false;
  if (!WriteAll(m_file.Get(), data.data(), data.size())) return Fail(AtomicWriteStep::kWrite, true);
  return true;
}

bool AtomicFileWriter::Commit() {
  if (!m_file.IsOpen()) return false;
  if (!SyncFile(m_file.Get())) return Fail(AtomicWriteStep::kWrite, true);
  m_file.Close();
  if (::rename(m_tmp.c_str(), m_path.c_str()) != 0) return Fail(AtomicWriteStep::kRename, true);
  if (!SyncParentDir(m_path)) return Fail(AtomicWriteStep::kRename, false);
  return true;
}

bool WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                     AtomicWriteStep* failedStep) {
  AtomicFileWriter writer;
  const bool ok = writer.Open(path, mode) && writer.Write(data) && writer.Commit();
  if (failedStep) *failedStep = writer.FailedStep();
  return ok;
}

bool MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.find_last_of('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    if (!MakeDirs(path.substr(0, slash), mode)) return false;
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return false;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {
// The path without trailing "/", which would make the system follow a link in the last
// component.
std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}
}  // namespace

bool MakeDirWithMode(const std::string& path, mode_t mode) {
  if (!MakeDirs(path, 0755)) return false;
  FileHandle dir = OpenFile(WithoutTrailingSlash(path), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  return dir.IsOpen() && ::fchmod(dir.Get(), mode) == 0;
}

bool IsFolderWritableOnlyBy(const std::string& path, uint32_t uid) {
  struct stat st {};
  if (::lstat(WithoutTrailingSlash(path).c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

int64_t SeekFile(int fd, int64_t offset, int whence) {
  off_t r;
  do {
    r = ::lseek(fd, static_cast<off_t>(offset), whence);
  } while (r < 0 && errno == EINTR);
  return static_cast<int64_t>(r);
}

int64_t FileSizeOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool IsRegularFile(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

namespace {

// The folder opened for *at() calls without following any link on its way.
FileHandle OpenFolderNoLinks(const std::string& folder) {
  struct open_how how {};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, AT_FDCWD, folder.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) return FileHandle(static_cast<int>(fd));
  if (errno != ENOSYS && errno != EPERM) return FileHandle();
  // Kernels or sandboxes without openat2: at least the last component is no link.
  return OpenFile(folder, O_PATH | O_DIRECTORY | O_NOFOLLOW);
}

}  // namespace

FileHandle CreateExclusiveIn(const std::string& folder, const std::string& name, mode_t mode) {
  if (folder.empty() || name.empty() || name.find('/') != std::string::npos) {
    errno = EINVAL;
    return FileHandle();
  }
  FileHandle dir = OpenFolderNoLinks(folder);
  if (!dir.IsOpen()) return FileHandle();
  int fd;
  do {
    fd = ::openat(dir.Get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  mode);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0 && ::fchmod(fd, mode) != 0) {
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
  if (errno != EXDEV) return errno;
  FileHandle in = OpenFile(from, O_RDONLY | O_NOFOLLOW);
  if (!in.IsOpen()) return errno;
  std::string tmp = to + ".~tmp";
  FileHandle out = OpenFile(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  if (!out.IsOpen()) return errno;
  char buf[65536];
  for (;;) {
    ssize_t n = ReadSome(in.Get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0 || !WriteAll(out.Get(), buf, static_cast<size_t>(n))) {
      int err = errno;
      out.Close();
      ::unlink(tmp.c_str());
      return err;
    }
  }
  if (!SyncFile(out.Get()) || ::rename(tmp.c_str(), to.c_str()) != 0) {
    int err = errno;
    out.Close();
    ::unlink(tmp.c_str());
    return err;
  }
  ::unlink(from.c_str());
  return 0;
}

}  // namespace qb::platform
