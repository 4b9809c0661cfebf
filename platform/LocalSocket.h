// Local message sockets (AF_UNIX, SOCK_SEQPACKET): one listening socket or one end of a
// connection, each message kept whole. A LocalSocket owns its descriptor and is waitable
// (readable, or closed by the peer). Sends and receives on one socket may run on different
// threads; Close must not race with them (Shutdown wakes a waiting thread first).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Sync.h"

namespace qb::platform {

// Who is at the other end of a connection, as the kernel saw it when it was made.
struct PeerCredentials {
  int32_t pid = -1;
  uint32_t uid = UINT32_MAX;
  uint32_t gid = UINT32_MAX;
  // The user's groups from the group database (its primary group included), filled when a
  // server takes the connection (LoadUserGroups).
  std::vector<uint32_t> groups;
};

class LocalSocket : public Waitable {
 public:
  LocalSocket() = default;
  ~LocalSocket() override { Close(); }
  LocalSocket(const LocalSocket&) = delete;
  LocalSocket& operator=(const LocalSocket&) = delete;

  bool IsOpen() const { return m_fd >= 0; }
  // Closes the descriptor; a listening socket also removes its file while that is still
  // the socket it bound.
  void Close();
  // Ends both directions; a thread waiting on the socket wakes and reads end of input.
  void Shutdown();
  // Readable, or the connection is closed; takes nothing.
  bool TryAcquire() override;

  // Listens at path. The folder is created when missing and must end up a real folder of
  // this user with exactly folderMode; the socket file appears with exactly socketMode and
  // already listening. A stale socket file (one that refuses connections) is replaced; a
  // socket that answers is left to its listener (EADDRINUSE), and any other file there is
  // left and refused (EEXIST). Listeners of one path settle it under a lock file beside it
  // (path + ".lock"). 0, or an errno value (nothing is left listening).
  int Listen(const std::string& path, mode_t socketMode, mode_t folderMode, int backlog);
  // Takes one waiting connection into out (blocking mode). 0, EAGAIN when none waits, or
  // an errno value.
  int Accept(LocalSocket& out);
  // Connects to a listening socket; sendTimeoutMs bounds the connect and every later send
  // (SetSendTimeout). 0, or an errno value (ENOENT or ECONNREFUSED when nobody listens).
  int Connect(const std::string& path, uint32_t sendTimeoutMs);

  bool GetPeerCredentials(PeerCredentials& out) const;
  // A send that cannot go out within ms fails with EAGAIN.
  bool SetSendTimeout(uint32_t ms);
  // Sends size bytes as one message without raising SIGPIPE. 0, or an errno value.
  int Send(const void* data, size_t size);
  // Receives one message into buf. Returns its full length, which exceeds size when the
  // message was cut; 0 when the peer has closed; -1 on error (errno set).
  ssize_t Receive(void* buf, size_t size);
  // 1 when a message (or the end) can be read, 0 on time-out, -1 on error.
  int WaitReadable(uint32_t timeoutMs);

 private:
  std::string m_boundPath;  // set while listening
  dev_t m_boundDev = 0;     // the socket file bound at m_boundPath
  ino_t m_boundIno = 0;
};

}  // namespace qb::platform
