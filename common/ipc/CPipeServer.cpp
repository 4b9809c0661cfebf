#include "common/ipc/CPipeServer.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "common/CBaseWorkerThread.h"
#include "common/ipc/BusMsgTypes.h"
#include "common/ipc/CAsyncPipeConnector.h"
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

// How a trace names a message it drops: its type, the kernel's word on the sender and the
// sizes, never an item, which may hold a secret.
std::string DroppedMessage(const CPipeConnection& connection, const CBusMsg& message) {
  const std::string* first = message.GetSenderId();
  const qb::platform::PeerCredentials& peer = connection.GetPeer();
  return "message " + std::to_string(message.GetType()) + " from pid " + std::to_string(peer.pid) + " uid " +
         std::to_string(peer.uid) + ", " + std::to_string(message.GetItemCount()) + " items, item 0 of " +
         std::to_string(first ? first->size() : 0) + " bytes";
}

}  // namespace

// The worker thread with the pending list, the connector and the health check, and the sink
// and owner of every connection it accepts. The registry's lock guards the pending list.
class CPipeServer::CWorker : public CBaseWorkerThread,
                             public CPipeListener,
                             public CConnectionOwner,
                             public std::enable_shared_from_this<CPipeServer::CWorker> {
 public:
  CWorker(std::shared_ptr<CConnectionRegistry> registry, const std::string& pipeName,
          CPipeConnection::Clock clock, int stepIntervalMs)
      : CBaseWorkerThread("CPipeServer", 1),
        m_registry(std::move(registry)),
        m_pipeName(pipeName),
        m_clock(clock ? std::move(clock) : CPipeConnection::Clock(qb::platform::WallSeconds)),
        m_stepIntervalMs(stepIntervalMs) {}

  int Start();
  void Stop();
  void Disconnect(const std::string& id, int notify);
  void DisconnectConnection(CConnection* connection, int notify) override;
  void LoseConnection(CConnection* connection);
  void OnPipeMessage(CPipeConnection* connection, CRefPtr<CBusMsg> message) override;
  size_t GetPendingCount();
  int64_t GetLastHealthCheck() const { return m_lastHealthCheck.load(); }
  // True from Stop until the next Start.
  bool StopAsked() const { return m_stopAsked.load(); }

 protected:
  std::shared_ptr<void> KeepAlive() override { return shared_from_this(); }
  int Wait(uint32_t timeoutMs) override;
  int DoWork(int waitResult) override;
  int OnMessage(CWorkerThreadMessage* message) override;

 private:
  void SetupConnector();
  void AcceptClient();
  bool Admits(const qb::platform::PeerCredentials& peer);
  void HealthCheck();
  void ClosePendingIdle();
  // Files the pending connection under the id of hello (item 0) when its process owns it.
  void HandleHello(CPipeConnection* connection, const CBusMsg& hello);
  void HandleGoodbye(CPipeConnection* connection);
  // Caller holds the registry's lock. Takes the connection out of the pending list; false
  // when absent.
  bool TakePending(CConnection* connection);
  void PostClose(CConnection* connection, int messageId, int notify);

  const std::shared_ptr<CConnectionRegistry> m_registry;
  const std::string m_pipeName;
  const CPipeConnection::Clock m_clock;
  const int m_stepIntervalMs;
  const uint32_t m_serviceUid = ::geteuid();
  std::unique_ptr<CAsyncPipeConnector> m_connector;  // worker thread only, or after it stopped
  std::vector<CRefPtr<CPipeConnection>> m_pending;   // guarded by m_registry's lock
  std::atomic<int64_t> m_lastHealthCheck{0};
  std::atomic<bool> m_accepting{true};
  std::atomic<bool> m_stopAsked{false};
};

int CPipeServer::CWorker::Start() {
  m_stopAsked = false;
  m_accepting = true;
  SetInterval(1);  // the first step sets up listening at once
  return StartThread(0) == 0 ? 1 : 0;
}

void CPipeServer::CWorker::Stop() {
  tbdprintf(TB_INFO, "CPipeServer::CustomStop\n");
  m_stopAsked = true;
  bool stopped = true;
  if (IsRunning()) {
    PostMessageToThread(MSG_RESET_CONNECTOR, 0, 0);
    std::vector<CRefPtr<CConnection>> filed = m_registry->GetAll();
    std::vector<CPipeConnection*> pending;
    {
      CTBCritSec hold(m_registry->GetLock());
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
      CTBCritSec hold(m_registry->GetLock());
      if (TakePending(connection)) PostClose(connection, MSG_CLOSE_CONN, 0);
    }
    stopped = StopThread(false, kWorkerStopWaitMs) == 0;
  }
  if (!stopped) {
    // It goes on with the closes queued for it and ends by itself; what it uses stays alive.
    tbdprintf(TB_ERROR, "CPipeServer::CustomStop worker did not stop within %u ms, left running\n",
              static_cast<unsigned>(kWorkerStopWaitMs));
  }
  tbdprintf(TB_INFO, "CPipeServer::CustomStop thread stopped\n");
  if (stopped) {
    m_connector.reset();
    // A client accepted while the stop was under way is closed here, the worker being gone.
    std::vector<CRefPtr<CPipeConnection>> late;
    {
      CTBCritSec hold(m_registry->GetLock());
      late.swap(m_pending);
    }
    for (const auto& connection : late) connection->Close();
    for (const auto& connection : m_registry->GetAll()) {
      m_registry->RemoveThis(connection.get());
      connection->Close();
    }
  }
  tbdprintf(TB_INFO, "CPipeServer::CustomStop finished\n");
}

void CPipeServer::CWorker::Disconnect(const std::string& id, int notify) {
  tbdprintf(TB_INFO, "CPipeServer::Disconnect id: %s\n", id.c_str());
  CTBCritSec hold(m_registry->GetLock());
  CRefPtr<CConnection> connection = m_registry->Find(id);
  if (connection && m_registry->Remove(id)) {
    PostClose(connection.get(), MSG_CLOSE_CONN, notify);
  } else {
    tbdprintf(TB_INFO, "  didn't find conn to disconnect\n");
  }
}

void CPipeServer::CWorker::DisconnectConnection(CConnection* connection, int notify) {
  tbdprintf(TB_INFO, "CPipeServer::Disconnect id: %s\n", connection->GetId().c_str());
  CTBCritSec hold(m_registry->GetLock());
  // One that never said hello leaves the pending list at once, unannounced.
  if (TakePending(connection)) {
    PostClose(connection, MSG_CLOSE_CONN, 0);
  } else if (m_registry->RemoveThis(connection)) {
    PostClose(connection, MSG_CLOSE_CONN, notify);
  } else {
    tbdprintf(TB_INFO, "  didn't find conn to disconnect\n");
  }
}

void CPipeServer::CWorker::LoseConnection(CConnection* connection) {
  CTBCritSec hold(m_registry->GetLock());
  if (m_registry->RemoveThis(connection)) PostClose(connection, MSG_LOST_CONN, 0);
}

bool CPipeServer::CWorker::TakePending(CConnection* connection) {
  auto it = std::find_if(m_pending.begin(), m_pending.end(),
                         [&](const CRefPtr<CPipeConnection>& c) { return c.get() == connection; });
  if (it == m_pending.end()) return false;
  m_pending.erase(it);
  return true;
}

void CPipeServer::CWorker::PostClose(CConnection* connection, int messageId, int notify) {
  PostMessageToThread(new CConnMessage(messageId, notify, connection));
}

size_t CPipeServer::CWorker::GetPendingCount() {
  CTBCritSec hold(m_registry->GetLock());
  return m_pending.size();
}

int CPipeServer::CWorker::Wait(uint32_t timeoutMs) {
  if (!m_connector || !m_connector->IsListening()) return CBaseWorkerThread::Wait(timeoutMs);
  int rc = qb::platform::WaitAny({&QueueSemaphore(), m_connector->GetWaitable()}, timeoutMs);
  return rc == 1 ? kWakeConnect : rc;
}

int CPipeServer::CWorker::OnMessage(CWorkerThreadMessage* message) {
  if (message->m_id == MSG_RESET_CONNECTOR) {
    m_accepting = false;
    m_connector.reset();
  } else if (auto* closing = dynamic_cast<CConnMessage*>(message)) {
    CConnection* connection = closing->m_connection.get();
    const std::string id = connection->GetId();
    CTbdLineOwner lines(connection->TraceOwner());
    tbdprintf(TB_INFO, "CPipeServer MSG_[CLOSE|LOST]Conn id: %s\n", id.c_str());
    connection->Close();
    CCommListener* listener = m_registry->GetListener();
    if (listener && message->m_id == MSG_CLOSE_CONN && message->m_wParam) listener->OnConnectionClosed(id);
    if (listener && message->m_id == MSG_LOST_CONN) listener->OnConnectionLost(id);
  }
  return CBaseWorkerThread::OnMessage(message);
}

int CPipeServer::CWorker::DoWork(int waitResult) {
  try {
    if (!m_accepting) return 0;
    SetupConnector();
    if (waitResult == kWakeConnect) AcceptClient();
    HealthCheck();
  } catch (...) {
    tbdprintf(TB_ERROR, "CPipeServer::DoWork exception!\n");
  }
  return 0;
}

void CPipeServer::CWorker::SetupConnector() {
  if (!m_connector) m_connector = std::make_unique<CAsyncPipeConnector>(m_pipeName);
  if (!m_connector->IsListening()) {
    SetInterval(m_connector->InitiateConnection() ? m_stepIntervalMs : kSetupRetryMs);
  }
}

// Caller holds the registry's lock. One user cannot take every slot: ids end in a process id,
// and a user may run as many processes as it likes.
bool CPipeServer::CWorker::Admits(const qb::platform::PeerCredentials& peer) {
  if (peer.uid == 0 || peer.uid == m_serviceUid) return true;
  size_t ofUser = m_registry->CountOfUid(peer.uid);
  for (const auto& connection : m_pending) ofUser += connection->GetPeer().uid == peer.uid ? 1 : 0;
  if (ofUser >= kMaxPipeConnectionsPerUser) {
    tbdprintf(TB_WARN, "CPipeServer, user %u has %u connections open, refusing another (pid %d)\n", peer.uid,
              static_cast<unsigned>(ofUser), peer.pid);
    return false;
  }
  return true;
}

void CPipeServer::CWorker::AcceptClient() {
  if (!m_connector->IsListening()) return;
  {
    CTBCritSec hold(m_registry->GetLock());
    if (m_pending.size() + static_cast<size_t>(m_registry->Count()) >= kMaxPipeConnections) {
      tbdprintf(TB_ERROR, "CPipeServer, %u connections open, refusing another\n",
                static_cast<unsigned>(kMaxPipeConnections));
      m_connector->RefuseConnection();
      return;
    }
  }
  // The peer's groups are looked up here, outside the lock.
  CRefPtr<CPipeConnection> connection = m_connector->FinishConnection(this, this, m_clock, shared_from_this());
  if (!connection) {
    tbdprintf(TB_ERROR, "failed FinishConnection\n");
    return;
  }
  // What is traced of a connection is charged to its user.
  CTbdLineOwner lines(connection->TraceOwner());
  tbdprintf(TB_INFO, "CPipeServer, looks like a new connection is waiting...\n");
  const qb::platform::PeerCredentials& peer = connection->GetPeer();
  // Held until the connection is listed, so its reader cannot hand on a hello before.
  CTBCritSec hold(m_registry->GetLock());
  if (!Admits(peer)) {
    connection->Close();
    return;
  }
  if (connection->Init() != 1) {
    tbdprintf(TB_ERROR, "CAsyncPipeConnector::FinishConnection, failed conn init\n");
    connection->Close();
    return;
  }
  tbdprintf(TB_INFO, "CPipeServer, adding pending conn\n");
  tbdprintf(TB_INFO, "  peer pid %d uid %u\n", peer.pid, peer.uid);
  m_pending.push_back(std::move(connection));
}

void CPipeServer::CWorker::HealthCheck() {
  const int64_t now = m_clock();
  const int64_t last = m_lastHealthCheck.load();
  const int64_t dt = now - last;
  if (now < last || dt > kPipeMaxIdleSeconds) {
    // After a suspend or a clock jump everyone counts as active, so nobody is dropped.
    tbdprintf(TB_INFO, "CPipeServer::delaying health check dt: %u\n", static_cast<unsigned>(dt));
    m_registry->TouchAll();
    {
      CTBCritSec hold(m_registry->GetLock());
      for (const auto& connection : m_pending) connection->MarkActivity();
    }
    m_lastHealthCheck = now;
  } else if (dt > kHealthCheckQuietSeconds) {
    while (CRefPtr<CConnection> idle = m_registry->TakeIdle(kPipeMaxIdleSeconds)) {
      const std::string id = idle->GetId();
      CTbdLineOwner lines(idle->TraceOwner());
      tbdprintf(TB_INFO, "connection %s failed health check\n", id.c_str());
      idle->Close();
      if (CCommListener* listener = m_registry->GetListener()) listener->OnConnectionLost(id);
    }
    ClosePendingIdle();
    m_lastHealthCheck = now;
  }
}

void CPipeServer::CWorker::ClosePendingIdle() {
  std::vector<CRefPtr<CPipeConnection>> idle;
  {
    CTBCritSec hold(m_registry->GetLock());
    auto firstIdle = std::stable_partition(m_pending.begin(), m_pending.end(), [](const auto& c) {
      return c->IsHealthy(kPipeMaxIdleSeconds) != 0;
    });
    std::move(firstIdle, m_pending.end(), std::back_inserter(idle));
    m_pending.erase(firstIdle, m_pending.end());
  }
  for (const auto& connection : idle) {
    CTbdLineOwner lines(connection->TraceOwner());
    tbdprintf(TB_INFO, "CPipeServer, closing pending conn that never said hello\n");
    connection->Close();
  }
}

void CPipeServer::CWorker::OnPipeMessage(CPipeConnection* connection, CRefPtr<CBusMsg> message) {
  if (!connection || !message) return;
  const std::string* sender = message->GetSenderId();
  if (!sender) {
    tbdprintf(TB_ERROR, "message w/out commid: %s\n", DroppedMessage(*connection, *message).c_str());
    return;
  }
  const std::string id = *sender;
  if (message->GetType() == MSG_HELLO) HandleHello(connection, *message);
  if (message->GetType() == MSG_GOODBYE) {
    HandleGoodbye(connection);
    return;
  }
  // The sender's credentials come with the lookup, so they are this connection's.
  qb::platform::PeerCredentials peer;
  if (!m_registry->IsFiledAs(connection, id, peer)) {
    tbdprintf(TB_ERROR, "CPipeServer, %s dropped: not the connection filed under that id\n",
              DroppedMessage(*connection, *message).c_str());
    return;
  }
  if (CCommListener* listener = m_registry->GetListener()) listener->OnMessage(id, peer, std::move(message));
}

void CPipeServer::CWorker::HandleHello(CPipeConnection* connection, const CBusMsg& hello) {
  const std::string id = *hello.GetSenderId();
  {
    CTBCritSec hold(m_registry->GetLock());
    auto it = std::find_if(m_pending.begin(), m_pending.end(),
                           [&](const CRefPtr<CPipeConnection>& c) { return c.get() == connection; });
    if (it == m_pending.end()) {
      tbdprintf(TB_ERROR, "MSG_HELLO w/out pending conn\n");
      return;
    }
    const int32_t pid = connection->GetPeer().pid;
    if (!IdMatchesPid(id, pid)) {
      tbdprintf(TB_ERROR, "MSG_HELLO refused, %s: it claims another process's id\n",
                DroppedMessage(*connection, hello).c_str());
      TakePending(connection);
      PostClose(connection, MSG_CLOSE_CONN, 0);
      return;
    }
    if (m_registry->Has(id)) {
      tbdprintf(TB_ERROR, "MSG_HELLO refused, %s: the id is already connected\n",
                DroppedMessage(*connection, hello).c_str());
      TakePending(connection);
      PostClose(connection, MSG_CLOSE_CONN, 0);
      return;
    }
    tbdprintf(TB_INFO, "MSG_HELLO from: '%s'\n", id.c_str());
    connection->SetId(id);
    connection->MarkActivity();
    m_registry->Add(connection);
    TakePending(connection);
  }
  if (CCommListener* listener = m_registry->GetListener()) listener->OnConnection(id);
}

void CPipeServer::CWorker::HandleGoodbye(CPipeConnection* connection) {
  // The id the connection said hello with: a goodbye's own item 0 is never traced.
  tbdprintf(TB_INFO, "MSG_GOODBYE from: '%s'\n", connection->GetId().c_str());
  // Only the connection that said it goes, whatever id it names.
  CTBCritSec hold(m_registry->GetLock());
  if (TakePending(connection) || m_registry->RemoveThis(connection)) PostClose(connection, MSG_CLOSE_CONN, 0);
}

CPipeServer::CPipeServer(const std::string& pipeName, CPipeConnection::Clock clock, int stepIntervalMs)
    : CPipeServer(std::make_shared<CConnectionRegistry>(), pipeName, std::move(clock), stepIntervalMs) {}

CPipeServer::CPipeServer(std::shared_ptr<CConnectionRegistry> registry, const std::string& pipeName,
                         CPipeConnection::Clock clock, int stepIntervalMs)
    : CServer(registry), m_worker(std::make_shared<CWorker>(registry, pipeName, std::move(clock), stepIntervalMs)) {}

CPipeServer::~CPipeServer() {
  // Every connection goes (they keep the worker's block); the block outlives this object
  // while the worker or a connection's reader still runs. A stop already asked for is not
  // waited for twice.
  if (!m_worker->StopAsked()) Stop();
}

int CPipeServer::CustomStart() { return m_worker->Start(); }

void CPipeServer::CustomStop() { m_worker->Stop(); }

void CPipeServer::Disconnect(const std::string& id, int notify) { m_worker->Disconnect(id, notify); }

void CPipeServer::DisconnectConnection(CConnection* connection, int notify) {
  m_worker->DisconnectConnection(connection, notify);
}

void CPipeServer::OnSendFailed(CConnection* connection) { m_worker->LoseConnection(connection); }

size_t CPipeServer::GetPendingCount() { return m_worker->GetPendingCount(); }

int64_t CPipeServer::GetLastHealthCheck() const { return m_worker->GetLastHealthCheck(); }
