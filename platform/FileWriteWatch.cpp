#include "platform/FileWriteWatch.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace qb::platform {

namespace {

// Local file systems every write of which passes through this kernel's VFS, which queues it
// for inotify and updates the file's times. Network and FUSE file systems (changes made
// elsewhere), and those without a status-change time, are not among them.
bool IsWatchedFileSystem(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

// 0 when no process holds the file open for writing: the kernel grants a read lease only
// then (EAGAIN while one does, a writable shared mapping included), and it is given back at
// once. An opener for writing meanwhile waits for that; the break's signal is SIGURG, which
// is ignored unless a handler is set, never the SIGIO that would end the process.
int ProbeWriters(int fd) {
  if (::fcntl(fd, F_SETSIG, SIGURG) != 0) return errno;
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) return errno == EAGAIN ? EBUSY : errno;
  ::fcntl(fd, F_SETLEASE, F_UNLCK);
  return 0;
}

}  // namespace

int FileWriteWatch::Begin(int fd) {
  m_watching = false;
  m_events.Close();
  m_file = DuplicateFile(fd);
  if (!m_file.IsOpen()) return errno;
  struct stat st {};
  if (::fstat(m_file.Get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  if (!IsWatchedFileSystem(m_file.Get())) return ENOTSUP;
  // The watch comes first: a writer that opens after the probe below is then seen, by its
  // writes or its close.
  m_events = FileHandle(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!m_events.IsOpen()) return errno;
  const std::string self = "/proc/self/fd/" + std::to_string(m_file.Get());
  if (::inotify_add_watch(m_events.Get(), self.c_str(), IN_MODIFY | IN_CLOSE_WRITE) < 0) return errno;
  if (int err = GetFileStamp(m_file.Get(), m_stamp)) return err;
  if (int err = ProbeWriters(m_file.Get())) return err;
  m_watching = true;
  return 0;
}

FileWriteWatch::Change FileWriteWatch::Check() {
  if (!m_watching) return Change::kUnknown;
  // The writers first: once none holds the file, each that held it since Begin has queued
  // its close, and every write it made before it.
  if (int err = ProbeWriters(m_file.Get())) return err == EBUSY ? Change::kOpenForWriting : Change::kUnknown;
  alignas(struct inotify_event) char buffer[4096];
  const ssize_t n = ReadSome(m_events.Get(), buffer, sizeof buffer);
  if (n > 0) return Change::kWritten;
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Change::kUnknown;
  FileStamp now;
  if (GetFileStamp(m_file.Get(), now) != 0) return Change::kUnknown;
  return now == m_stamp ? Change::kNone : Change::kStatusChanged;
}

const char* FileWriteWatch::Describe(Change change) {
  switch (change) {
    case Change::kNone:
      return "unchanged";
    case Change::kOpenForWriting:
      return "open for writing";
    case Change::kWritten:
      return "written";
    case Change::kStatusChanged:
      return "its size or times changed";
    case Change::kUnknown:
      break;
  }
  return "cannot tell";
}

}  // namespace qb::platform
