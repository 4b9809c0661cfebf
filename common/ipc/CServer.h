// The registry of a bus server: connections filed by the id they said hello with, each
// holding one reference of the registry's, and the listener told about them. Every
// registry operation takes the server's lock (GetLock); sends run outside it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/CBaseRefCountObj.h"
#include "common/CTBCritSec.h"
#include "common/ipc/CBusMsg.h"
#include "common/ipc/CCommListener.h"
#include "common/ipc/CConnection.h"

class CServer {
 public:
  CServer() = default;
  // A derived server stops itself in its own destructor; this one only lets go of the
  // registry's references.
  virtual ~CServer();
  CServer(const CServer&) = delete;
  CServer& operator=(const CServer&) = delete;

  // Stores the listener and starts; 1 when started.
  virtual int Start(CCommListener* listener);
  // Sends to the connection filed under id: 1 when written. An unknown id gives 0; a failed
  // send gives 0 and the connection is lost (OnSendFailed).
  virtual int SendMessage(const std::string& id, const CBusMsg* message);
  // Sends on this very connection (one of GetConnections): 1 when written; a failed send
  // gives 0 and the connection is lost, as above.
  int SendToConnection(CConnection* connection, const CBusMsg* message) {
    return SendTo(connection, message);
  }
  // Sends to every filed connection, dropping those whose send fails.
  virtual void Broadcast(const CBusMsg* message);
  // Stops, forgets the listener and empties the registry.
  virtual void Stop();
  // Takes the connection filed under id out of the registry and closes it; notify asks
  // for OnConnectionClosed.
  virtual void Disconnect(const std::string& id, int notify) = 0;
  virtual int CustomStart() { return 1; }
  virtual void CustomStop() {}
  virtual CCriticalSection& GetLock() = 0;
  // Takes the connection out of the registry, closes it and reports it lost, on the
  // calling thread.
  virtual void DropConnection(CConnection* connection);
  // Disconnects this very connection, whether filed or not yet.
  virtual void DisconnectConnection(CConnection* connection, int notify) = 0;

  // Files the connection under its id; false (nothing filed) when the id is taken.
  bool AddConnection(CConnection* connection);
  // False when the id is not filed.
  bool RemoveConnection(const std::string& id);
  // The connection filed under id, with a reference for the caller, or nullptr.
  CRefPtr<CConnection> FindConnection(const std::string& id);
  bool HasConnection(const std::string& id);
  int GetConnectionCount();
  // Every filed connection, each with a reference of its own.
  std::vector<CRefPtr<CConnection>> GetConnections();
  void TouchAllConnections();
  // Drops every filed connection idle for maxIdleSeconds or more (each reported lost).
  void CheckConnections(int64_t maxIdleSeconds);

 protected:
  CCommListener* GetListener() const { return m_listener.load(); }
  // Takes this very connection out of the registry; false when it is not filed.
  bool RemoveThisConnection(CConnection* connection);
  // A send to a filed connection failed.
  virtual void OnSendFailed(CConnection* connection) { DropConnection(connection); }

 private:
  int SendTo(CConnection* connection, const CBusMsg* message);

  std::map<std::string, CRefPtr<CConnection>> m_connections;  // guarded by GetLock()
  std::atomic<CCommListener*> m_listener{nullptr};
};
