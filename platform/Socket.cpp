#include "platform/Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/Poll.h"
#include "platform/Retry.h"

namespace qb::platform {

namespace {

bool ResolveIpv4(const std::string& host, int port, sockaddr_in& address) {
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return false;
  address.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  freeaddrinfo(found);
  return true;
}

int ToPollEvents(int events) {
  int out = 0;
  if (events & kSocketReadable) out |= POLLIN | POLLPRI;
  if (events & kSocketWritable) out |= POLLOUT;
  return out;
}

int FromPollEvents(int revents) {
  int out = 0;
  if (revents & POLLIN) out |= kSocketReadable;
  if (revents & POLLOUT) out |= kSocketWritable;
  if (revents & (POLLERR | POLLPRI | POLLNVAL)) out |= kSocketError;
  if (revents & (POLLHUP | POLLRDHUP)) out |= kSocketHangUp;
  return out;
}

}  // namespace

FileHandle ConnectTcp(const std::string& host, int port, int timeoutMs,
                      const std::function<void(int fd)>& beforeConnect, int& error) {
  error = 0;
  sockaddr_in address;
  if (!ResolveIpv4(host, port, address)) {
    error = EHOSTUNREACH;
    return FileHandle();
  }
  FileHandle socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket.IsOpen()) {
    error = errno;
    return FileHandle();
  }
  if (beforeConnect) beforeConnect(socket.Get());
  if (::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    return socket;
  }
  if (errno != EINPROGRESS && errno != EINTR) {
    error = errno;
    return FileHandle();
  }
  int ready = WaitSocket(socket.Get(), kSocketWritable, timeoutMs);
  if (ready <= 0) {
    error = ready == 0 ? ETIMEDOUT : errno;
    return FileHandle();
  }
  error = SocketError(socket.Get());
  if (error != 0) return FileHandle();
  return socket;
}

int WaitSocket(int fd, int events, int timeoutMs) {
  pollfd entry{fd, static_cast<short>(ToPollEvents(events) | POLLRDHUP), 0};
  const int n = PollUntil(&entry, 1, Deadline::InMs(timeoutMs));
  return n > 0 ? FromPollEvents(entry.revents) : n;
}

ssize_t SendSome(int fd, const void* data, size_t size) {
  return RetryOnEintr([&] { return ::send(fd, data, size, MSG_NOSIGNAL); });
}

ssize_t ReceiveSome(int fd, void* data, size_t size, bool peek) {
  return RetryOnEintr([&] { return ::recv(fd, data, size, peek ? MSG_PEEK : 0); });
}

void ShutdownSocket(int fd) {
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

int SocketError(int fd) {
  int value = 0;
  socklen_t length = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &value, &length) != 0) return errno;
  return value;
}

bool SetKeepAlive(int fd, bool on) {
  int value = on ? 1 : 0;
  return ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &value, sizeof value) == 0;
}

bool SetSocketBuffers(int fd, int bytes) {
  bool ok = ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0;
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0 && ok;
}

void GetSocketBuffers(int fd, int& sendBytes, int& receiveBytes) {
  socklen_t length = sizeof sendBytes;
  if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBytes, &length) != 0) sendBytes = -1;
  length = sizeof receiveBytes;
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBytes, &length) != 0) receiveBytes = -1;
}

bool SetNonBlocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return ::fcntl(fd, F_SETFL, flags) == 0;
}

FileHandle ListenTcp(const std::string& address, int port, int backlog, int& boundPort) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1) {
    errno = EINVAL;
    return FileHandle();
  }
  FileHandle socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.IsOpen()) return FileHandle();
  int reuse = 1;
  ::setsockopt(socket.Get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  if (::bind(socket.Get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      ::listen(socket.Get(), backlog) != 0) {
    return FileHandle();
  }
  socklen_t length = sizeof local;
  if (::getsockname(socket.Get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return FileHandle();
  }
  boundPort = ntohs(local.sin_port);
  return socket;
}

FileHandle AcceptTcp(int listenFd) {
  for (;;) {
    const int fd = RetryOnEintr([&] { return ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC); });
    if (fd >= 0) return FileHandle(fd);
    // A client that gave up before it was taken: take the next one.
    if (errno != ECONNABORTED) return FileHandle();
  }
}

}  // namespace qb::platform
