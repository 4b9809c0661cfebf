// TCP sockets over IPv4: connecting with a time-out, waiting on one socket, sending without
// SIGPIPE, and listening for local test and tool servers. Functions are thread-safe; a socket
// may be shut down from one thread while another waits on it, which wakes the waiter.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

#include "platform/File.h"
#include "platform/Sync.h"

namespace qb::platform {

// Readiness bits of WaitSocket.
constexpr int kSocketReadable = 1;
constexpr int kSocketWritable = 2;
constexpr int kSocketError = 4;   // an error or urgent data is flagged on the socket
constexpr int kSocketHangUp = 8;  // the connection is shut down or closed

// Resolves host to an IPv4 address and connects a non-blocking, close-on-exec stream socket
// within timeoutMs, name resolution included. beforeConnect, when given, runs on the new
// socket before the connect. A signalled cancel, when given, ends the attempt at once (also
// while the name resolves). On failure the handle is closed and error holds the errno value
// (ETIMEDOUT for a time-out, EHOSTUNREACH when the name does not resolve, ECANCELED).
FileHandle ConnectTcp(const std::string& host, int port, int timeoutMs,
                      const std::function<void(int fd)>& beforeConnect, int& error,
                      Waitable* cancel = nullptr);

// Waits until the socket is ready for what events asks (kSocketReadable, kSocketWritable),
// at most timeoutMs (negative: no limit), or until cancel (when given) is signalled. Returns
// the ready bits, 0 on time-out, -1 on failure or cancel (errno set; ECANCELED). EINTR is
// retried within the remaining time.
int WaitSocket(int fd, int events, int timeoutMs, Waitable* cancel = nullptr);

// recv(2), EINTR retried; with peek the bytes stay queued. Bytes received, 0 at the end of
// the stream, -1 with errno (EAGAIN when nothing waits on a non-blocking socket, or when the
// time SetReceiveTimeout allows a blocking one ran out).
ssize_t ReceiveSome(int fd, void* data, size_t size, bool peek);
// send(2) with MSG_NOSIGNAL, and recv(2), never waiting, whether the socket blocks or not:
// -1 with EAGAIN when nothing could move at once. EINTR is retried.
ssize_t SendNoWait(int fd, const void* data, size_t size);
ssize_t ReceiveNoWait(int fd, void* data, size_t size, bool peek);
// The longest wait of a receive on a blocking socket (SO_RCVTIMEO); negative: no limit.
bool SetReceiveTimeout(int fd, int timeoutMs);

// Shuts the connection down in both directions; waiters on the socket wake at once.
void ShutdownSocket(int fd);
// The pending error of the socket (SO_ERROR), 0 when none.
int SocketError(int fd);
bool SetKeepAlive(int fd, bool on);
// Sends small segments at once (TCP_NODELAY): a peer that answers each message before the
// next one is sent must not wait for the tail of a message.
bool SetNoDelay(int fd, bool on);
// Sets the send and receive buffer sizes; false when either was refused.
bool SetSocketBuffers(int fd, int bytes);
// The send and receive buffer sizes, -1 for one that cannot be read.
void GetSocketBuffers(int fd, int& sendBytes, int& receiveBytes);
bool SetNonBlocking(int fd, bool on);

// A blocking listening socket on an IPv4 address; port 0 picks a free port, which boundPort
// receives. A closed handle on failure (errno set).
FileHandle ListenTcp(const std::string& address, int port, int backlog, int& boundPort);
// Accepts one connection (blocking, close-on-exec); a closed handle when the listening socket
// was shut down or failed.
FileHandle AcceptTcp(int listenFd);

}  // namespace qb::platform
