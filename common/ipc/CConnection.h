// One end of a bus connection, reference counted. The id and the peer's credentials may be
// read from any thread; the rest is as each implementation says.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "common/CBaseRefCountObj.h"
#include "common/ipc/CBusMsg.h"
#include "platform/LocalSocket.h"

class CConnection : public CBaseRefCountObj {
 public:
  explicit CConnection(const std::string& id = std::string()) : m_id(id) {}

  // 1 when open.
  virtual int Init() = 0;
  virtual int IsOpen() = 0;
  virtual void Close() = 0;
  // One whole message (one reference for the caller), or nullptr.
  virtual CRefPtr<CBusMsg> ReceiveMessage() = 0;
  // Non-zero when written. Takes no reference on the message.
  virtual int SendMessage(const CBusMsg* message) = 0;
  // Stores and returns the current time in seconds.
  virtual int64_t MarkActivity() = 0;
  virtual int IsHealthy(int64_t maxIdleSeconds) = 0;
  virtual void SetId(const std::string& id) {
    std::lock_guard<std::mutex> hold(m_idLock);
    m_id = id;
  }

  std::string GetId() const {
    std::lock_guard<std::mutex> hold(m_idLock);
    return m_id;
  }
  // The process at the other end, as the kernel reported it when the connection was made.
  const qb::platform::PeerCredentials& GetPeer() const { return m_peer; }
  // Whom the lines traced about this connection are charged to (CTbdLineOwner): the peer's
  // uid, or -1 for root and this process's own user, whose lines are never bounded.
  int64_t TraceOwner() const {
    return m_peer.uid == 0 || m_peer.uid == static_cast<uint32_t>(::geteuid()) ? -1 : static_cast<int64_t>(m_peer.uid);
  }

 protected:
  qb::platform::PeerCredentials m_peer;  // set once, before the connection is shared

 private:
  mutable std::mutex m_idLock;
  std::string m_id;  // guarded by m_idLock
};
