#include "common/ipc/CServer.h"

#include "trace/Trace.h"

CServer::~CServer() = default;

int CServer::Start(CCommListener* listener) {
  tbdprintf(TB_INFO, "CServer::Start\n");
  m_listener = listener;
  return CustomStart();
}

void CServer::Stop() {
  tbdprintf(TB_INFO, "CServer::Stop\n");
  CustomStop();
  m_listener = nullptr;
  CTBCritSec hold(GetLock());
  m_connections.clear();
}

int CServer::SendTo(CConnection* connection, const CBusMsg* message) {
  if (connection->SendMessage(message)) return 1;
  tbdprintf(TB_INFO, "CPipeServer::SendMessage: %s, connection is closing!\n", connection->GetId().c_str());
  OnSendFailed(connection);
  return 0;
}

int CServer::SendMessage(const std::string& id, const CBusMsg* message) {
  CRefPtr<CConnection> connection = FindConnection(id);
  if (!connection) {
    tbdprintf(TB_ERROR, "CPipeServer::SendMessage unknown connection %s\n", id.c_str());
    return 0;
  }
  return SendTo(connection.get(), message);
}

void CServer::Broadcast(const CBusMsg* message) {
  // Sent outside the lock, so a slow client delays only this call.
  std::vector<CRefPtr<CConnection>> connections = GetConnections();
  tbdprintf(TB_INFO, "CServer::Broadcast n: %d\n", static_cast<int>(connections.size()));
  for (const auto& connection : connections) SendTo(connection.get(), message);
}

void CServer::DropConnection(CConnection* connection) {
  const std::string id = connection->GetId();
  RemoveThisConnection(connection);
  connection->Close();
  if (CCommListener* listener = GetListener()) listener->OnConnectionLost(id);
}

bool CServer::AddConnection(CConnection* connection) {
  const std::string id = connection->GetId();
  tbdprintf(TB_INFO, "CServer::AddConnection %s\n", id.c_str());
  CTBCritSec hold(GetLock());
  if (m_connections.count(id)) return false;
  connection->AddRef();
  m_connections.emplace(id, CRefPtr<CConnection>(connection));
  return true;
}

bool CServer::RemoveConnection(const std::string& id) {
  tbdprintf(TB_INFO, "CServer::RemoveConnection %s\n", id.c_str());
  CRefPtr<CConnection> removed;
  CTBCritSec hold(GetLock());
  auto it = m_connections.find(id);
  if (it == m_connections.end()) {
    tbdprintf(TB_ERROR, "CServer::RemoveConnection %s but not in connection list\n", id.c_str());
    return false;
  }
  removed = std::move(it->second);
  m_connections.erase(it);
  return true;
}

bool CServer::RemoveThisConnection(CConnection* connection) {
  CTBCritSec hold(GetLock());
  auto it = m_connections.find(connection->GetId());
  if (it == m_connections.end() || it->second.get() != connection) return false;
  const std::string id = it->first;
  return RemoveConnection(id);
}

CRefPtr<CConnection> CServer::FindConnection(const std::string& id) {
  CTBCritSec hold(GetLock());
  auto it = m_connections.find(id);
  if (it == m_connections.end()) return nullptr;
  it->second->AddRef();
  return CRefPtr<CConnection>(it->second.get());
}

bool CServer::HasConnection(const std::string& id) {
  CTBCritSec hold(GetLock());
  return m_connections.count(id) != 0;
}

int CServer::GetConnectionCount() {
  CTBCritSec hold(GetLock());
  return static_cast<int>(m_connections.size());
}

std::vector<CRefPtr<CConnection>> CServer::GetConnections() {
  std::vector<CRefPtr<CConnection>> out;
  CTBCritSec hold(GetLock());
  out.reserve(m_connections.size());
  for (const auto& [id, connection] : m_connections) {
    connection->AddRef();
    out.emplace_back(connection.get());
  }
  return out;
}

void CServer::TouchAllConnections() {
  CTBCritSec hold(GetLock());
  for (const auto& [id, connection] : m_connections) connection->MarkActivity();
}

void CServer::CheckConnections(int64_t maxIdleSeconds) {
  for (;;) {
    CRefPtr<CConnection> idle;
    {
      CTBCritSec hold(GetLock());
      for (auto it = m_connections.begin(); it != m_connections.end(); ++it) {
        if (!it->second->IsHealthy(maxIdleSeconds)) {
          idle = std::move(it->second);
          m_connections.erase(it);
          break;
        }
      }
    }
    if (!idle) return;
    tbdprintf(TB_INFO, "connection %s failed health check\n", idle->GetId().c_str());
    DropConnection(idle.get());
  }
}
