// The listening end of the service pipe: the socket file, readable for every other user
// (mode 0666) in a folder only its owner may change (0755), and the accept of one waiting
// client at a time. Used by the pipe server's worker thread only.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "common/CBaseRefCountObj.h"
#include "common/ipc/CPipeConnection.h"
#include "platform/LocalSocket.h"

constexpr mode_t kServicePipeMode = 0666;
constexpr mode_t kServicePipeFolderMode = 0755;

class CAsyncPipeConnector {
 public:
  explicit CAsyncPipeConnector(const std::string& pipeName) : m_pipeName(pipeName) {}
  CAsyncPipeConnector(const CAsyncPipeConnector&) = delete;
  CAsyncPipeConnector& operator=(const CAsyncPipeConnector&) = delete;

  // Listens, with exactly the modes above or not at all: 1 when listening, 0 on failure.
  int InitiateConnection();
  bool IsListening() const { return m_listener.IsOpen(); }
  // Signalled while a client waits to be taken.
  qb::platform::Waitable* GetWaitable() { return &m_listener; }
  // Takes one waiting client into a server-end connection (one reference for the caller)
  // that knows its peer and is not opened yet (the caller admits it and calls Init), or
  // nullptr when none waits or the peer is unknown. keepOwner keeps sink and owner alive as
  // long as the connection.
  CRefPtr<CPipeConnection> FinishConnection(CPipeListener* sink, CConnectionOwner* owner,
                                            const CPipeConnection::Clock& clock,
                                            std::shared_ptr<void> keepOwner);
  // Takes one waiting client and closes its connection at once.
  void RefuseConnection();
  // Stops listening and removes the socket file.
  void Close() { m_listener.Close(); }

 private:
  const std::string m_pipeName;
  qb::platform::LocalSocket m_listener;
};
