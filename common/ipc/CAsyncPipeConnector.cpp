/*
 * Turns clients waiting on the service's socket into server-end connections. InitiateConnection
 * must succeed first; then each FinishConnection or RefuseConnection takes at most one client off
 * the queue. A connection handed out has no reader thread yet, so nothing is read from it until
 * the caller runs its Init.
 */
#include "common/ipc/CAsyncPipeConnector.h"

#include <cerrno>
#include <memory>

#include "trace/Trace.h"

using qb::platform::LocalSocket;

namespace {
constexpr int kListenBacklog = 64;
}  // namespace

int CAsyncPipeConnector::InitiateConnection() {
  tbdprintf(TB_INFO, "CAsyncPipeConnector::InitiateConnection()\n");
  int rc = m_listener.Listen(m_pipeName, kServicePipeMode, kServicePipeFolderMode, kListenBacklog);
  if (rc != 0) {
    tbdprintf(TB_ERROR, "  CreateNamedPipe failed: %lu.\n", static_cast<unsigned long>(rc));
    return 0;
  }
  return 1;
}

CRefPtr<CPipeConnection> CAsyncPipeConnector::FinishConnection(CPipeListener* sink, CConnectionOwner* owner,
                                                                const CPipeConnection::Clock& clock,
                                                                std::shared_ptr<void> keepOwner) {
  auto socket = std::make_unique<LocalSocket>();
  int rc = m_listener.Accept(*socket);
  // An empty queue is a normal outcome, so it is not traced as an error.
  if (rc == EAGAIN) return nullptr;
  if (rc != 0) {
    tbdprintf(TB_ERROR, "  GetOverlappedResult returned FALSE: err: %lu\n", static_cast<unsigned long>(rc));
    return nullptr;
  }
  // The constructor reads the peer's credentials, which both TraceOwner and the pid check below
  // depend on. The name is empty because the client's id is not known yet.
  CRefPtr<CPipeConnection> connection(
      new CPipeConnection(sink, "", std::move(socket), owner, clock, std::move(keepOwner)));
  // Traced once the peer is known, as a line its user's connections write.
  CTbdLineOwner lines(connection->TraceOwner());
  tbdprintf(TB_INFO, "CAsyncPipeConnector::FinishConnection()\n");
  // The service checks every sender against its process, so an unknown peer is refused.
  if (connection->GetPeer().pid <= 0) {
    tbdprintf(TB_ERROR, "CAsyncPipeConnector::FinishConnection, peer process unknown\n");
    connection->Close();
    return nullptr;
  }
  return connection;
}

void CAsyncPipeConnector::RefuseConnection() {
  // The result is not needed: an accepted client is dropped when the local socket goes out of
  // scope.
  LocalSocket socket;
  m_listener.Accept(socket);
}
