#include "platform/LocalSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/File.h"
#include "platform/Poll.h"
#include "platform/Retry.h"

namespace qb::platform {

namespace {

bool MakeAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// Makes the folder exist as a real folder of this user with exactly the mode given.
int PrepareFolder(const std::string& folder, mode_t mode) {
  if (!MakeDirs(folder, mode)) return errno ? errno : EACCES;
  FileHandle dir = OpenFile(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!dir.IsOpen()) return errno;
  struct stat st {};
  if (::fstat(dir.Get(), &st) != 0) return errno;
  if (st.st_uid != ::geteuid()) return EPERM;
  if ((st.st_mode & 07777) != mode && ::fchmod(dir.Get(), mode) != 0) return errno;
  return 0;
}

int NewSocket(int flags) { return ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | flags, 0); }

// Held while a listener decides who owns a socket path, and while one gives it up.
class PathLock {
 public:
  explicit PathLock(const std::string& socketPath)
      : m_file(OpenFile(socketPath + ".lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600)) {
    if (m_file.IsOpen() && RetryOnEintr([&] { return ::flock(m_file.Get(), LOCK_EX); }) != 0) {
      m_file.Close();
    }
  }
  bool IsHeld() const { return m_file.IsOpen(); }

 private:
  FileHandle m_file;  // the lock goes with the descriptor
};

// True when something at path takes connections: a live listener, even one with a full
// backlog or of another socket type. A stale socket file refuses.
bool Answers(const sockaddr_un& addr) {
  FileHandle probe(NewSocket(SOCK_NONBLOCK));
  if (!probe.IsOpen()) return false;
  if (RetryOnEintr([&] {
        return ::connect(probe.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
      }) == 0) {
    return true;
  }
  return errno != ECONNREFUSED && errno != ENOENT;
}

bool SetTimeout(int fd, uint32_t ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

}  // namespace

void LocalSocket::Close() {
  if (!m_boundPath.empty()) {
    // The path goes only while it is still the socket this one bound: a listener that took
    // over a path it found dead keeps it.
    PathLock lock(m_boundPath);
    struct stat st {};
    if (lock.IsHeld() && ::lstat(m_boundPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
        st.st_dev == m_boundDev && st.st_ino == m_boundIno) {
      ::unlink(m_boundPath.c_str());
    }
    m_boundPath.clear();
  }
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

void LocalSocket::Shutdown() {
  if (m_fd >= 0) ::shutdown(m_fd, SHUT_RDWR);
}

bool LocalSocket::TryAcquire() {
  if (m_fd < 0) return false;
  pollfd p{m_fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLIN | POLLHUP | POLLERR));
}

int LocalSocket::Listen(const std::string& path, mode_t socketMode, mode_t folderMode, int backlog) {
  Close();
  // Bound and listening under a temporary name first, then moved into place: a client never
  // finds a socket file that does not take connections yet.
  const std::string temp = path + ".~tmp";
  sockaddr_un addr;
  if (!MakeAddress(temp, addr)) return ENAMETOOLONG;
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return EINVAL;
  if (int rc = PrepareFolder(path.substr(0, slash), folderMode)) return rc;

  PathLock lock(path);
  if (!lock.IsHeld()) return errno ? errno : EACCES;
  for (const std::string& name : {path, temp}) {
    struct stat st {};
    if (::lstat(name.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) return EEXIST;
  }
  // A socket file that still answers belongs to a live listener: it is never replaced.
  sockaddr_un target;
  MakeAddress(path, target);
  if (Answers(target)) return EADDRINUSE;
  ::unlink(temp.c_str());
  int fd = NewSocket(SOCK_NONBLOCK);
  if (fd < 0) return errno;
  struct stat bound {};
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    int rc = errno;
    ::close(fd);
    return rc;
  }
  if (::chmod(temp.c_str(), socketMode) != 0 || ::lstat(temp.c_str(), &bound) != 0 ||
      ::listen(fd, backlog) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
    int rc = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return rc;
  }
  m_fd = fd;
  m_boundPath = path;
  m_boundDev = bound.st_dev;
  m_boundIno = bound.st_ino;
  return 0;
}

int LocalSocket::Accept(LocalSocket& out) {
  out.Close();
  const int fd = RetryOnEintr([&] { return ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC); });
  if (fd < 0) return errno == EWOULDBLOCK ? EAGAIN : errno;
  out.m_fd = fd;
  return 0;
}

int LocalSocket::Connect(const std::string& path, uint32_t sendTimeoutMs) {
  Close();
  sockaddr_un addr;
  if (!MakeAddress(path, addr)) return ENAMETOOLONG;
  int fd = NewSocket(0);
  if (fd < 0) return errno;
  // The time-out also bounds a connect to a server whose backlog is full.
  if (!SetTimeout(fd, sendTimeoutMs) ||
      RetryOnEintr([&] { return ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr); }) != 0) {
    int rc = errno;
    ::close(fd);
    return rc;
  }
  m_fd = fd;
  return 0;
}

bool LocalSocket::GetPeerCredentials(PeerCredentials& out) const {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(m_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  out.pid = cred.pid;
  out.uid = cred.uid;
  out.gid = cred.gid;
  return true;
}

bool LocalSocket::SetSendTimeout(uint32_t ms) { return SetTimeout(m_fd, ms); }

int LocalSocket::Send(const void* data, size_t size) {
  const ssize_t n = RetryOnEintr([&] { return ::send(m_fd, data, size, MSG_NOSIGNAL); });
  if (n < 0) return errno == EWOULDBLOCK ? EAGAIN : errno;
  return static_cast<size_t>(n) == size ? 0 : EMSGSIZE;
}

ssize_t LocalSocket::Receive(void* buf, size_t size) {
  return RetryOnEintr([&] { return ::recv(m_fd, buf, size, MSG_TRUNC); });
}

int LocalSocket::WaitReadable(uint32_t timeoutMs) {
  pollfd p{m_fd, POLLIN, 0};
  const int rc = PollUntil(&p, 1, Deadline::InMs(timeoutMs));
  if (rc <= 0) return rc < 0 ? -1 : 0;
  return (p.revents & POLLNVAL) ? -1 : 1;
}

}  // namespace qb::platform
