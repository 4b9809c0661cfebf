// Its traces keep the name CServer, which held the connection list before it had a class of
// its own.
#include "common/ipc/CConnectionRegistry.h"

#include "trace/Trace.h"

namespace {
// The smart pointer takes over a reference without adding one, so the reference is added first.
CRefPtr<CConnection> NewReference(CConnection* connection) {
  connection->AddRef();
  return CRefPtr<CConnection>(connection);
}
}  // namespace

bool CConnectionRegistry::Add(CConnection* connection) {
  // The id is the key from here on, so a connection must have its final id before it is filed.
  const std::string id = connection->GetId();
  tbdprintf(TB_INFO, "CServer::AddConnection %s\n", id.c_str());
  CTBCritSec hold(m_lock);
  if (m_connections.count(id)) return false;
  m_connections.emplace(id, NewReference(connection));
  return true;
}

bool CConnectionRegistry::Remove(const std::string& id) {
  tbdprintf(TB_INFO, "CServer::RemoveConnection %s\n", id.c_str());
  // Declared before the lock is taken, so it is destroyed after this method's hold ends. Dropping
  // a last reference can run a connection's whole Close.
  CRefPtr<CConnection> removed;
  CTBCritSec hold(m_lock);
  auto it = m_connections.find(id);
  if (it == m_connections.end()) {
    tbdprintf(TB_ERROR, "CServer::RemoveConnection %s but not in connection list\n", id.c_str());
    return false;
  }
  removed = std::move(it->second);
  m_connections.erase(it);
  return true;
}

// Compares the connection itself, not just its id: one that Add refused carries the same id as the
// one filed, and must not take that one out.
bool CConnectionRegistry::RemoveThis(CConnection* connection) {
  CTBCritSec hold(m_lock);
  auto it = m_connections.find(connection->GetId());
  if (it == m_connections.end() || it->second.get() != connection) return false;
  const std::string id = it->first;
  // Remove takes the lock again on the same thread, so the lock has to allow that. Holding it
  // throughout keeps the entry from changing between the check and the removal. The id is a copy
  // because Remove erases the entry that owns the key.
  return Remove(id);
}

CRefPtr<CConnection> CConnectionRegistry::Find(const std::string& id) {
  CTBCritSec hold(m_lock);
  auto it = m_connections.find(id);
  // The reference is added under the lock, so the connection cannot be freed between the lookup
  // and its use by the caller.
  return it == m_connections.end() ? nullptr : NewReference(it->second.get());
}

bool CConnectionRegistry::IsFiledAs(const CConnection* connection, const std::string& id,
                                    qb::platform::PeerCredentials& peer) {
  CTBCritSec hold(m_lock);
  auto it = m_connections.find(id);
  if (it == m_connections.end() || it->second.get() != connection) return false;
  peer = connection->GetPeer();
  return true;
}

bool CConnectionRegistry::Has(const std::string& id) {
  CTBCritSec hold(m_lock);
  return m_connections.count(id) != 0;
}

int CConnectionRegistry::Count() {
  CTBCritSec hold(m_lock);
  return static_cast<int>(m_connections.size());
}

size_t CConnectionRegistry::CountOfUid(uint32_t uid) {
  CTBCritSec hold(m_lock);
  size_t n = 0;
  for (const auto& [id, connection] : m_connections) n += connection->GetPeer().uid == uid ? 1 : 0;
  return n;
}

// A snapshot: the caller can work through it without the lock, though a connection in it may have
// been removed meanwhile.
std::vector<CRefPtr<CConnection>> CConnectionRegistry::GetAll() {
  std::vector<CRefPtr<CConnection>> out;
  CTBCritSec hold(m_lock);
  out.reserve(m_connections.size());
  for (const auto& [id, connection] : m_connections) out.push_back(NewReference(connection.get()));
  return out;
}

void CConnectionRegistry::TouchAll() {
  CTBCritSec hold(m_lock);
  for (const auto& [id, connection] : m_connections) connection->MarkActivity();
}

// Takes the first idle connection in id order and passes the registry's reference to the caller.
// One call yields one connection, so clearing out all idle ones means calling until nullptr comes
// back.
CRefPtr<CConnection> CConnectionRegistry::TakeIdle(int64_t maxIdleSeconds) {
  CTBCritSec hold(m_lock);
  for (auto it = m_connections.begin(); it != m_connections.end(); ++it) {
    if (!it->second->IsHealthy(maxIdleSeconds)) {
      CRefPtr<CConnection> idle = std::move(it->second);
      m_connections.erase(it);
      return idle;
    }
  }
  return nullptr;
}

void CConnectionRegistry::Clear() {
  std::map<std::string, CRefPtr<CConnection>> all;
  {
    CTBCritSec hold(m_lock);
    // The swap empties the registry under the lock, and the references are dropped after it is
    // released, because closing a connection can wait for its reader thread.
    all.swap(m_connections);
  }
}
