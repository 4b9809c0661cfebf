#include "common/ipc/CPipeServer.h"

#include <algorithm>

#include "common/ipc/BusMsgTypes.h"
#include "platform/Clock.h"
#include "trace/Trace.h"

namespace {

constexpr int kSetupRetryMs = 15000;
constexpr uint32_t kWorkerStopWaitMs = 10000;
constexpr int kWakeConnect = 1;
// Within this many seconds of the last check nothing is checked.
constexpr int64_t kHealthCheckQuietSeconds = 30;

// A close or loss of one connection, holding one reference to it.
class CConnMessage : public CWorkerThreadMessage {
 public:
  CConnMessage(int id, int notify, CConnection* connection) : CWorkerThreadMessage(id, notify, 0) {
    connection->AddRef();
    m_connection.reset(connection);
  }
  CRefPtr<CConnection> m_connection;
};

// A client id ends with "_" and the client's process id, which the kernel vouches for.
bool IdMatchesPid(const std::string& id, int32_t pid) {
  if (pid <= 0) return false;
  const std::string suffix = "_" + std::to_string(pid);
  return id.size() > suffix.size() && id.compare(id.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

CPipeServer::CPipeServer(const std::string& pipeName, CPipeConnection::Clock clock, int stepIntervalMs)
    : CBaseWorkerThread("CPipeServer", 1),
      m_pipeName(pipeName),
      m_clock(clock ? std::move(clock) : CPipeConnection::Clock(qb::platform::WallSeconds)),
      m_stepIntervalMs(stepIntervalMs) {}

CPipeServer::~CPipeServer() {
  if (IsRunning() || m_connector) Stop();
}

int CPipeServer::CustomStart() {
  m_accepting = true;
  SetInterval(1);  // the first step sets up listening at once
  return StartThread(0) == 0 ? 1 : 0;
}

void CPipeServer::CustomStop() {
  tbdprintf(TB_INFO, "CPipeServer::CustomStop\n");
  bool stopped = true;
  if (IsRunning()) {
    PostMessageToThread(MSG_RESET_CONNECTOR, 0, 0);
    std::vector<CRefPtr<CConnection>> filed = GetConnections();
    std::vector<CPipeConnection*> pending;
    {
      CTBCritSec hold(m_lock);
      for (const auto& connection : m_pending) pending.push_back(connection.get());
    }
    const size_t count = filed.size() + pending.size();
    if (count == 0) {
      tbdprintf(TB_INFO, "  no connections, stopping thread...\n");
    } else {
      tbdprintf(TB_INFO, "  %u connections to stop.\n", static_cast<unsigned>(count));
    }
    for (const auto& connection : filed) Disconnect(connection->GetId(), 0);
    for (CPipeConnection* connection : pending) {
      tbdprintf(TB_INFO, "CPipeServer::DisconnectPending id: %s\n", connection->GetId().c_str());
      CTBCritSec hold(m_lock);
      if (TakePending(connection)) PostClose(connection, MSG_CLOSE_CONN, 0);
    }
    stopped = StopThread(false, kWorkerStopWaitMs) == 0;
  }
  tbdprintf(TB_INFO, "CPipeServer::CustomStop thread stopped\n");
  if (stopped) {
    m_connector.reset();
    // A client accepted while the stop was under way is closed here, the worker being gone.
    std::vector<CRefPtr<CPipeConnection>> late;
    {
      CTBCritSec hold(m_lock);
      late.swap(m_pending);
    }
    for (const auto& connection : late) connection->Close();
    for (const auto& connection : GetConnections()) {
      RemoveThisConnection(connection.get());
      connection->Close();
    }
  }
  tbdprintf(TB_INFO, "CPipeServer::CustomStop finished\n");
}

void CPipeServer::Disconnect(const std::string& id, int notify) {
  tbdprintf(TB_INFO, "CPipeServer::Disconnect id: %s\n", id.c_str());
  CTBCritSec hold(m_lock);
  CRefPtr<CConnection> connection = FindConnection(id);
  if (connection && RemoveConnection(id)) {
    PostClose(connection.get(), MSG_CLOSE_CONN, notify);
  } else {
    tbdprintf(TB_INFO, "  didn't find conn to disconnect\n");
  }
}

void CPipeServer::DisconnectConnection(CConnection* connection, int notify) {
  tbdprintf(TB_INFO, "CPipeServer::Disconnect id: %s\n", connection->GetId().c_str());
  CTBCritSec hold(m_lock);
  // One that never said hello leaves the pending list at once, unannounced.
  if (TakePending(connection)) {
    PostClose(connection, MSG_CLOSE_CONN, 0);
  } else if (RemoveThisConnection(connection)) {
    PostClose(connection, MSG_CLOSE_CONN, notify);
  } else {
    tbdprintf(TB_INFO, "  didn't find conn to disconnect\n");
  }
}

void CPipeServer::OnSendFailed(CConnection* connection) {
  CTBCritSec hold(m_lock);
  if (RemoveThisConnection(connection)) PostClose(connection, MSG_LOST_CONN, 0);
}

bool CPipeServer::TakePending(CConnection* connection) {
  auto it = std::find_if(m_pending.begin(), m_pending.end(),
                         [&](const CRefPtr<CPipeConnection>& c) { return c.get() == connection; });
  if (it == m_pending.end()) return false;
  m_pending.erase(it);
  return true;
}

void CPipeServer::PostClose(CConnection* connection, int messageId, int notify) {
  PostMessageToThread(new CConnMessage(messageId, notify, connection));
}

size_t CPipeServer::GetPendingCount() {
  CTBCritSec hold(m_lock);
  return m_pending.size();
}

int CPipeServer::Wait(uint32_t timeoutMs) {
  if (!m_connector || !m_connector->IsListening()) return CBaseWorkerThread::Wait(timeoutMs);
  int rc = qb::platform::WaitAny({&QueueSemaphore(), m_connector->GetWaitable()}, timeoutMs);
  return rc == 1 ? kWakeConnect : rc;
}

int CPipeServer::OnMessage(CWorkerThreadMessage* message) {
  if (message->m_id == MSG_RESET_CONNECTOR) {
    m_accepting = false;
    m_connector.reset();
  } else if (auto* closing = dynamic_cast<CConnMessage*>(message)) {
    CConnection* connection = closing->m_connection.get();
    const std::string id = connection->GetId();
    tbdprintf(TB_INFO, "CPipeServer MSG_[CLOSE|LOST]Conn id: %s\n", id.c_str());
    connection->Close();
    CCommListener* listener = GetListener();
    if (listener && message->m_id == MSG_CLOSE_CONN && message->m_wParam) listener->OnConnectionClosed(id);
    if (listener && message->m_id == MSG_LOST_CONN) listener->OnConnectionLost(id);
  }
  return CBaseWorkerThread::OnMessage(message);
}

int CPipeServer::DoWork(int waitResult) {
  try {
    if (!m_accepting) return 0;
    SetupConnector();
    if (waitResult == kWakeConnect) {
      tbdprintf(TB_INFO, "CPipeServer, looks like a new connection is waiting...\n");
      AcceptClient();
    }
    HealthCheck();
  } catch (...) {
    tbdprintf(TB_ERROR, "CPipeServer::DoWork exception!\n");
  }
  return 0;
}

void CPipeServer::SetupConnector() {
  if (!m_connector) m_connector = std::make_unique<CAsyncPipeConnector>(m_pipeName);
  if (!m_connector->IsListening()) {
    SetInterval(m_connector->InitiateConnection() ? m_stepIntervalMs : kSetupRetryMs);
  }
}

void CPipeServer::AcceptClient() {
  if (!m_connector->IsListening()) return;
  size_t open;
  {
    CTBCritSec hold(m_lock);
    open = m_pending.size() + static_cast<size_t>(GetConnectionCount());
  }
  if (open >= kMaxPipeConnections) {
    tbdprintf(TB_ERROR, "CPipeServer, %u connections open, refusing another\n", static_cast<unsigned>(open));
    m_connector->RefuseConnection();
    return;
  }
  // Held until the connection is listed, so its reader cannot hand on a hello before.
  CTBCritSec hold(m_lock);
  CRefPtr<CPipeConnection> connection = m_connector->FinishConnection(this, this, m_clock);
  if (!connection) {
    tbdprintf(TB_ERROR, "failed FinishConnection\n");
    return;
  }
  const qb::platform::PeerCredentials& peer = connection->GetPeer();
  tbdprintf(TB_INFO, "CPipeServer, adding pending conn\n");
  tbdprintf(TB_INFO, "  peer pid %d uid %u\n", peer.pid, peer.uid);
  m_pending.push_back(std::move(connection));
}

void CPipeServer::HealthCheck() {
  const int64_t now = m_clock();
  const int64_t last = m_lastHealthCheck.load();
  const int64_t dt = now - last;
  if (now < last || dt > kPipeMaxIdleSeconds) {
    // After a suspend or a clock jump everyone counts as active, so nobody is dropped.
    tbdprintf(TB_INFO, "CPipeServer::delaying health check dt: %u\n", static_cast<unsigned>(dt));
    TouchAllConnections();
    {
      CTBCritSec hold(m_lock);
      for (const auto& connection : m_pending) connection->MarkActivity();
    }
    m_lastHealthCheck = now;
  } else if (dt > kHealthCheckQuietSeconds) {
    CheckConnections(kPipeMaxIdleSeconds);
    ClosePendingIdle();
    m_lastHealthCheck = now;
  }
}

void CPipeServer::ClosePendingIdle() {
  std::vector<CRefPtr<CPipeConnection>> idle;
  {
    CTBCritSec hold(m_lock);
    auto firstIdle = std::stable_partition(m_pending.begin(), m_pending.end(), [](const auto& c) {
      return c->IsHealthy(kPipeMaxIdleSeconds) != 0;
    });
    std::move(firstIdle, m_pending.end(), std::back_inserter(idle));
    m_pending.erase(firstIdle, m_pending.end());
  }
  for (const auto& connection : idle) {
    tbdprintf(TB_INFO, "CPipeServer, closing pending conn that never said hello\n");
    connection->Close();
  }
}

void CPipeServer::OnPipeMessage(CPipeConnection* connection, CRefPtr<CBusMsg> message) {
  if (!connection || !message) return;
  const std::string* sender = message->GetSenderId();
  if (!sender) {
    tbdprintf(TB_ERROR, "message w/out commid\n");
    return;
  }
  const std::string id = *sender;
  if (message->GetType() == MSG_HELLO) HandleHello(connection, id);
  if (message->GetType() == MSG_GOODBYE) {
    HandleGoodbye(connection, id);
    return;
  }
  CRefPtr<CConnection> filed = FindConnection(id);
  if (filed.get() != connection) {
    tbdprintf(TB_ERROR, "CPipeServer, message %d from '%s' dropped: not the connection filed under that id\n",
              message->GetType(), id.c_str());
    return;
  }
  if (CCommListener* listener = GetListener()) listener->OnMessage(id, std::move(message));
}

void CPipeServer::HandleHello(CPipeConnection* connection, const std::string& id) {
  {
    CTBCritSec hold(m_lock);
    auto it = std::find_if(m_pending.begin(), m_pending.end(),
                           [&](const CRefPtr<CPipeConnection>& c) { return c.get() == connection; });
    if (it == m_pending.end()) {
      tbdprintf(TB_ERROR, "MSG_HELLO w/out pending conn\n");
      return;
    }
    const int32_t pid = connection->GetPeer().pid;
    if (!IdMatchesPid(id, pid)) {
      tbdprintf(TB_ERROR, "MSG_HELLO from '%s' refused: process %d claims another id\n", id.c_str(), pid);
      TakePending(connection);
      PostClose(connection, MSG_CLOSE_CONN, 0);
      return;
    }
    if (HasConnection(id)) {
      tbdprintf(TB_ERROR, "MSG_HELLO from '%s' refused: the id is already connected\n", id.c_str());
      TakePending(connection);
      PostClose(connection, MSG_CLOSE_CONN, 0);
      return;
    }
    tbdprintf(TB_INFO, "MSG_HELLO from: '%s'\n", id.c_str());
    connection->SetId(id);
    connection->MarkActivity();
    AddConnection(connection);
    TakePending(connection);
  }
  if (CCommListener* listener = GetListener()) listener->OnConnection(id);
}

void CPipeServer::HandleGoodbye(CPipeConnection* connection, const std::string& id) {
  tbdprintf(TB_INFO, "MSG_GOODBYE from: '%s'\n", id.c_str());
  // Only the connection that said it goes, whatever id it names.
  CTBCritSec hold(m_lock);
  if (TakePending(connection) || RemoveThisConnection(connection)) PostClose(connection, MSG_CLOSE_CONN, 0);
}
