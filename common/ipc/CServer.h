// A bus server: the registry of connections filed by the id they said hello with, the
// listener told about them, and sends by id. The registry lives in a CConnectionRegistry
// that a derived server may share with its worker. Every registry operation takes the
// registry's lock (GetLock); sends run outside it. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/CBaseRefCountObj.h"
#include "common/CTBCritSec.h"
#include "common/ipc/CBusMsg.h"
#include "common/ipc/CCommListener.h"
#include "common/ipc/CConnection.h"
#include "common/ipc/CConnectionRegistry.h"

class CServer : public CConnectionOwner {
 public:
  CServer();
  // A derived server stops itself in its own destructor; this one only lets go of the
  // registry's references.
  ~CServer() override;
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
  virtual CCriticalSection& GetLock() { return m_registry->GetLock(); }
  // Takes the connection out of the registry, closes it and reports it lost, on the
  // calling thread.
  virtual void DropConnection(CConnection* connection);

  // Files the connection under its id; false (nothing filed) when the id is taken.
  bool AddConnection(CConnection* connection) { return m_registry->Add(connection); }
  // False when the id is not filed.
  bool RemoveConnection(const std::string& id) { return m_registry->Remove(id); }
  // The connection filed under id, with a reference for the caller, or nullptr.
  CRefPtr<CConnection> FindConnection(const std::string& id) { return m_registry->Find(id); }
  bool HasConnection(const std::string& id) { return m_registry->Has(id); }
  int GetConnectionCount() { return m_registry->Count(); }
  // Every filed connection, each with a reference of its own.
  std::vector<CRefPtr<CConnection>> GetConnections() { return m_registry->GetAll(); }
  void TouchAllConnections() { m_registry->TouchAll(); }
  // Drops every filed connection idle for maxIdleSeconds or more (each reported lost).
  void CheckConnections(int64_t maxIdleSeconds);

 protected:
  // A server whose registry is shared with others (its worker).
  explicit CServer(std::shared_ptr<CConnectionRegistry> registry);
  CCommListener* GetListener() const { return m_registry->GetListener(); }
  // Takes this very connection out of the registry; false when it is not filed.
  bool RemoveThisConnection(CConnection* connection) { return m_registry->RemoveThis(connection); }
  // A send to a filed connection failed.
  virtual void OnSendFailed(CConnection* connection) { DropConnection(connection); }

 private:
  int SendTo(CConnection* connection, const CBusMsg* message);

  const std::shared_ptr<CConnectionRegistry> m_registry;
};
