// The connections of a bus server filed by the id they said hello with, each holding one
// reference of the registry's, and the listener told about them. The server's public side
// and its worker share it, so neither needs the other to be alive. Thread-safe: one lock
// (GetLock) guards the map, and the server keeps what else it guards with it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/CBaseRefCountObj.h"
#include "common/CTBCritSec.h"
#include "common/ipc/CCommListener.h"
#include "common/ipc/CConnection.h"
#include "platform/LocalSocket.h"

class CConnectionRegistry {
 public:
  CConnectionRegistry() = default;
  CConnectionRegistry(const CConnectionRegistry&) = delete;
  CConnectionRegistry& operator=(const CConnectionRegistry&) = delete;

  CCriticalSection& GetLock() { return m_lock; }
  void SetListener(CCommListener* listener) { m_listener = listener; }
  CCommListener* GetListener() const { return m_listener.load(); }

  // Files the connection under its id; false (nothing filed) when the id is taken.
  bool Add(CConnection* connection);
  // False when the id is not filed.
  bool Remove(const std::string& id);
  // Takes this very connection out; false when it is not filed.
  bool RemoveThis(CConnection* connection);
  // The connection filed under id, with a reference for the caller, or nullptr.
  CRefPtr<CConnection> Find(const std::string& id);
  // True when connection is the one filed under id; peer then receives its credentials.
  bool IsFiledAs(const CConnection* connection, const std::string& id, qb::platform::PeerCredentials& peer);
  bool Has(const std::string& id);
  int Count();
  // Filed connections whose peer runs as uid.
  size_t CountOfUid(uint32_t uid);
  // Every filed connection, each with a reference of its own.
  std::vector<CRefPtr<CConnection>> GetAll();
  void TouchAll();
  // Takes out one filed connection idle for maxIdleSeconds or more, or nullptr.
  CRefPtr<CConnection> TakeIdle(int64_t maxIdleSeconds);
  // Lets go of every filed connection.
  void Clear();

 private:
  CCriticalSection m_lock;
  std::map<std::string, CRefPtr<CConnection>> m_connections;  // guarded by m_lock
  std::atomic<CCommListener*> m_listener{nullptr};
};
