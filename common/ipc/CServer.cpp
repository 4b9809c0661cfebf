/*
 * Common part of a message server: it starts and stops the transport through CustomStart and
 * CustomStop, and sends to one id or to everyone in the registry. Both ways of sending go through
 * SendTo, which hands a failure to OnSendFailed. Dropping a connection closes it before the
 * listener hears of the loss.
 */
#include "common/ipc/CServer.h"

#include "trace/Trace.h"

CServer::CServer() : CServer(std::make_shared<CConnectionRegistry>()) {}

CServer::CServer(std::shared_ptr<CConnectionRegistry> registry) : m_registry(std::move(registry)) {}

CServer::~CServer() = default;

int CServer::Start(CCommListener* listener) {
  tbdprintf(TB_INFO, "CServer::Start\n");
  // Set before the transport starts, so the first client's events find a listener.
  m_registry->SetListener(listener);
  return CustomStart();
}

void CServer::Stop() {
  tbdprintf(TB_INFO, "CServer::Stop\n");
  // Runs while the listener is still set, so closes made during the stop can be reported.
  CustomStop();
  m_registry->SetListener(nullptr);
  m_registry->Clear();
}

int CServer::SendTo(CConnection* connection, const CBusMsg* message) {
  if (connection->SendMessage(message)) return 1;
  // These traces name CPipeServer, as the log always has; the code is CServer's.
  tbdprintf(TB_INFO, "CPipeServer::SendMessage: %s, connection is closing!\n",
            connection->GetId().c_str());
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
  // A failed send does not end the loop; the remaining connections still get the message.
  for (const auto& connection : connections) SendTo(connection.get(), message);
}

void CServer::DropConnection(CConnection* connection) {
  const std::string id = connection->GetId();
  RemoveThisConnection(connection);
  connection->Close();
  if (CCommListener* listener = GetListener()) listener->OnConnectionLost(id);
}

void CServer::CheckConnections(int64_t maxIdleSeconds) {
  // TakeIdle yields one idle connection per call, and null ends the loop.
  while (CRefPtr<CConnection> idle = m_registry->TakeIdle(maxIdleSeconds)) {
    tbdprintf(TB_INFO, "connection %s failed health check\n", idle->GetId().c_str());
    DropConnection(idle.get());
  }
}
