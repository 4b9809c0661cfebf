// The callbacks of the pipe classes. Implementations must be thread-safe: calls come from
// the connections' reader threads and from the pipe server's worker thread.
#pragma once

#include <string>

#include "common/ipc/CBusMsg.h"
#include "platform/LocalSocket.h"

class CConnection;
class CPipeConnection;

// What one end of the pipe hears about its connections.
class CCommListener {
 public:
  virtual ~CCommListener() = default;
  // A client said hello and was filed under its id.
  virtual void OnConnection(const std::string& id) = 0;
  // A filed connection failed the health check or a send.
  virtual void OnConnectionLost(const std::string& id) = 0;
  // A filed connection was closed with notification (its pipe broke, or on request).
  virtual void OnConnectionClosed(const std::string& id) = 0;
  // A message arrived from the connection filed under id; peer is who the kernel says is at
  // its other end (taken with the lookup, so it is never another connection's). The
  // listener owns the reference it is given.
  virtual void OnMessage(const std::string& id, const qb::platform::PeerCredentials& peer,
                         CRefPtr<CBusMsg> message) = 0;
};

// The sink of every message a connection reads; it owns the reference it is given.
class CPipeListener {
 public:
  virtual ~CPipeListener() = default;
  virtual void OnPipeMessage(CPipeConnection* connection, CRefPtr<CBusMsg> message) = 0;
};

// What a server-end connection asks of the server that accepted it.
class CConnectionOwner {
 public:
  virtual ~CConnectionOwner() = default;
  // Disconnects this very connection, whether filed or not yet; notify asks for
  // OnConnectionClosed.
  virtual void DisconnectConnection(CConnection* connection, int notify) = 0;
};
