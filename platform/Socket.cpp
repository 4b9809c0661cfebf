/*
 * Opens IPv4 TCP connections and listeners, and wraps the calls made on their descriptors.
 * ConnectTcp resolves the host, starts a non-blocking connect, waits in WaitSocket and takes the
 * outcome from SocketError; its socket stays non-blocking, while those of ListenTcp and AcceptTcp
 * block. ConnectTcp reports failure through its error argument, most of the others through errno.
 * No state is shared between calls except a Lookup, held jointly by a resolver thread and its
 * caller.
 */
#include "platform/Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "platform/Poll.h"
#include "platform/Retry.h"
#include "platform/Thread.h"

namespace qb::platform {

namespace {

// A name lookup on a thread of its own, so that the caller can stop waiting for it. The
// state is shared: a lookup whose caller gave up is left to end on its own, and frees it.
struct Lookup {
  Event done{true};
  bool found = false;
  in_addr address{};
};

// Resolves host within timeoutMs (negative: no limit) unless cancel is signalled first: 0,
// or the errno value of the failure.
int ResolveIpv4(const std::string& host, int timeoutMs, Waitable* cancel, in_addr& address) {
  if (inet_pton(AF_INET, host.c_str(), &address) == 1) return 0;
  auto lookup = std::make_shared<Lookup>();
  std::thread resolver;
  // The lambda holds its own copies of lookup and host, since it may outlive this call.
  if (!StartNamedThread(resolver, "qbresolve", [lookup, host] {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0 && found) {
          lookup->address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
          lookup->found = true;
        }
        if (found) freeaddrinfo(found);
        // Set last, after the result is stored, because the caller wakes on it.
        lookup->done.Set();
      })) {
    return EAGAIN;
  }
  std::vector<Waitable*> waits{&lookup->done};
  if (cancel) waits.push_back(cancel);
  // 0 is the lookup and 1 is cancel, by their places in waits; any other result is taken as a
  // timeout.
  const int rc = WaitAny(waits, timeoutMs < 0 ? kInfinite : static_cast<uint32_t>(timeoutMs));
  if (rc != 0) {
    // getaddrinfo cannot be interrupted, so the thread is let go; destroying a joinable
    // std::thread would end the process.
    resolver.detach();
    return rc == 1 ? ECANCELED : ETIMEDOUT;
  }
  resolver.join();
  if (!lookup->found) return EHOSTUNREACH;
  address = lookup->address;
  return 0;
}

int ToPollEvents(int events) {
  int out = 0;
  if (events & kSocketReadable) out |= POLLIN | POLLPRI;
  if (events & kSocketWritable) out |= POLLOUT;
  return out;
}

// Several bits can be set together: a peer that closed with data still unread gives
// kSocketReadable and kSocketHangUp. Urgent data (POLLPRI), asked for along with readable, comes
// back as kSocketError.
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
                      const std::function<void(int fd)>& beforeConnect, int& error, Waitable* cancel) {
  // Started before the lookup, so both steps share one limit: with 5000 ms and a lookup of 2000,
  // about 3000 remain for the connect.
  const Deadline deadline = Deadline::InMs(timeoutMs);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  error = ResolveIpv4(host, timeoutMs, cancel, address.sin_addr);
  if (error != 0) return FileHandle();
  FileHandle socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket.IsOpen()) {
    error = errno;
    return FileHandle();
  }
  // Runs before the handshake, in time for options that must precede it, such as a receive buffer
  // size that decides the window scale.
  if (beforeConnect) beforeConnect(socket.Get());
  if (::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    return socket;
  }
  // After EINTR the kernel goes on connecting, so this is waited for like EINPROGRESS; a second
  // connect would fail with EALREADY.
  if (errno != EINPROGRESS && errno != EINTR) {
    error = errno;
    return FileHandle();
  }
  int ready = WaitSocket(socket.Get(), kSocketWritable, deadline.RemainingMs(), cancel);
  if (ready <= 0) {
    error = ready == 0 ? ETIMEDOUT : errno;
    return FileHandle();
  }
  // Writable only means that the attempt has ended; a refused connection shows up here.
  error = SocketError(socket.Get());
  if (error != 0) return FileHandle();
  return socket;
}

// Returns kSocket bits, 0 on timeout, or -1 with errno. Cancel wins when both are ready, giving
// ECANCELED. Errors and hang-ups are reported even if events did not ask for them.
int WaitSocket(int fd, int events, int timeoutMs, Waitable* cancel) {
  pollfd entries[2] = {{fd, static_cast<short>(ToPollEvents(events) | POLLRDHUP), 0},
                       {cancel ? cancel->Fd() : -1, POLLIN, 0}};
  const int n = PollUntil(entries, cancel ? 2 : 1, Deadline::InMs(timeoutMs));
  if (n > 0 && cancel && entries[1].revents != 0) {
    errno = ECANCELED;
    return -1;
  }
  return n > 0 ? FromPollEvents(entries[0].revents) : n;
}

ssize_t ReceiveSome(int fd, void* data, size_t size, bool peek) {
  return RetryOnEintr([&] { return ::recv(fd, data, size, peek ? MSG_PEEK : 0); });
}

// MSG_NOSIGNAL turns a closed peer into EPIPE rather than a SIGPIPE that could end the process.
// Fewer bytes than size may be taken, and a full buffer gives -1 with EAGAIN even on a blocking
// socket.
ssize_t SendNoWait(int fd, const void* data, size_t size) {
  return RetryOnEintr([&] { return ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT); });
}

ssize_t ReceiveNoWait(int fd, void* data, size_t size, bool peek) {
  return RetryOnEintr([&] { return ::recv(fd, data, size, MSG_DONTWAIT | (peek ? MSG_PEEK : 0)); });
}

// 1500 becomes 1 s and 500000 us; a negative timeout leaves limit at zero, which removes the
// limit.
bool SetReceiveTimeout(int fd, int timeoutMs) {
  timeval limit{};
  if (timeoutMs > 0) {
    limit.tv_sec = timeoutMs / 1000;
    limit.tv_usec = (timeoutMs % 1000) * 1000;
  } else if (timeoutMs == 0) {
    limit.tv_usec = 1;  // zero would mean no limit
  }
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0;
}

// Wakes a thread blocked in recv on fd but leaves the descriptor open, so its number cannot be
// reused under that thread.
void ShutdownSocket(int fd) {
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

// Reading SO_ERROR also clears it, so a second call no longer sees the same error.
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

bool SetNoDelay(int fd, bool on) {
  int value = on ? 1 : 0;
  return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) == 0;
}

bool SetSocketBuffers(int fd, int bytes) {
  bool ok = ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0;
  // The receive size is set even if the send size failed; true needs both.
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0 && ok;
}

// Each size fails on its own as -1. Linux reports double the size that was set, so these can
// differ from the bytes given to SetSocketBuffers.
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
  // Lets a restarted listener bind while old connections on the port are still in TIME_WAIT.
  int reuse = 1;
  ::setsockopt(socket.Get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  if (::bind(socket.Get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      ::listen(socket.Get(), backlog) != 0) {
    return FileHandle();
  }
  socklen_t length = sizeof local;
  // With port 0 the kernel picks one, and only this call tells which.
  if (::getsockname(socket.Get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return FileHandle();
  }
  boundPort = ntohs(local.sin_port);
  return socket;
}

// On a non-blocking listenFd with no client waiting, returns a closed handle with errno EAGAIN.
FileHandle AcceptTcp(int listenFd) {
  for (;;) {
    const int fd = RetryOnEintr([&] { return ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC); });
    if (fd >= 0) return FileHandle(fd);
    // A client that gave up before it was taken: take the next one.
    if (errno != ECONNABORTED) return FileHandle();
  }
}

}  // namespace qb::platform
