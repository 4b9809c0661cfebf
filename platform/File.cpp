#include "platform/File.h"

#include <fcntl.h>
#include <sys/stat.h>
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
  std::string dir = path;
  size_t slash = dir.find_last_of('/');
  if (slash == std::string::npos) {
    dir = ".";
  } else {
    dir.resize(slash == 0 ? 1 : slash);
  }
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

bool WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                     AtomicWriteStep* failedStep) {
  auto fail = [&](AtomicWriteStep step, const std::string& removeTmp) {
    const int err = errno;
    if (!removeTmp.empty()) ::unlink(removeTmp.c_str());
    if (failedStep) *failedStep = step;
    errno = err;
    return false;
  };
  if (failedStep) *failedStep = AtomicWriteStep::kNone;
  std::string tmp = path + ".~tmp";
  {
    FileHandle f = OpenFile(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, mode);
    if (!f.IsOpen()) return fail(AtomicWriteStep::kOpen, std::string());
    if (::fchmod(f.Get(), mode) != 0 || !WriteAll(f.Get(), data.data(), data.size()) ||
        !SyncFile(f.Get())) {
      return fail(AtomicWriteStep::kWrite, tmp);
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(AtomicWriteStep::kRename, tmp);
  if (!SyncParentDir(path)) return fail(AtomicWriteStep::kRename, std::string());
  return true;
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

bool RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

}  // namespace qb::platform
