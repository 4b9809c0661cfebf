/*
 * Keeps one connection to the service alive from a single worker thread. In each round the worker
 * waits, then tries to connect, drops a closed connection, or reads at most one message and sends
 * a keep-alive if due. Other threads reach the connection through CurrentConnection, which takes a
 * counted reference under m_lock, and the slow work on it happens outside that lock. Start sets
 * the listener before the thread runs, because the worker reports every connect, message and loss
 * through it.
 */
#include "tray/uiclient/CPipeClient.h"

#include <memory>

#include "common/ipc/BusMsgTypes.h"
#include "platform/Clock.h"
#include "platform/File.h"
#include "platform/Roots.h"
#include "platform/Sync.h"
#include "trace/Trace.h"
#include "tray/uiclient/ClientId.h"

namespace {
// While connected the worker looks at the keep-alive at least this often.
constexpr int kConnectedWaitMs = 1000;
constexpr uint32_t kDestructorStopMs = 5000;
constexpr int kWakeInput = 1;
// One attempt line at the first failure and then one every this many.
constexpr int kAttemptTraceEvery = 60;
// OnMessage casts by this id alone, so it must differ from the ids of the base thread,
// MSG_STOP_THREAD among them.
constexpr int kMsgSend = 1;

// A message for the worker to send; owns one reference to it.
class CSendMessage : public CWorkerThreadMessage {
 public:
  // The cast is there for the reference count only. CRefPtr takes over a reference instead of
  // adding one, hence the AddRef.
  explicit CSendMessage(const CBusMsg* message) : CWorkerThreadMessage(kMsgSend, 0, 0), m_message(const_cast<CBusMsg*>(message)) {
    m_message->AddRef();
  }
  const CBusMsg* Message() const { return m_message.get(); }

 private:
  CRefPtr<CBusMsg> m_message;
};
}  // namespace

CPipeClient::CPipeClient(const std::string& pipeName, CPipeClientOptions options)
    : CBaseWorkerThread(ClientId(), 1), m_pipeName(pipeName), m_options(std::move(options)) {}

CPipeClient::~CPipeClient() { Stop(kDestructorStopMs); }

int CPipeClient::Start(CCommListener* listener) {
  if (IsRunning()) return 1;
  m_listener = listener;
  // Sends that an earlier run never got to would otherwise still hold their places.
  m_queuedSends = 0;
  return StartThread(0) == 0 ? 1 : 0;
}

int CPipeClient::SendMessage(const CBusMsg* message) {
  CRefPtr<CPipeConnection> connection = CurrentConnection();
  return connection ? connection->SendMessage(message) : 0;
}

int CPipeClient::QueueMessage(const CBusMsg* message) {
  if (!message || !IsRunning() || !CurrentConnection()) return 0;
  // Takes a place first and gives it back when full, so two callers cannot both get the last one:
  // with 63 waiting, the first gets 63 and goes on, the second gets 64 and is refused.
  if (m_queuedSends.fetch_add(1) >= kMaxQueuedSends) {
    m_queuedSends.fetch_sub(1);
    tbdprintf(TB_WARN, "CPipeClient::QueueMessage %d messages wait for the service already; not queued\n",
              kMaxQueuedSends);
    return 0;
  }
  if (PostMessageToThread(new CSendMessage(message)) != 0) {
    m_queuedSends.fetch_sub(1);
    return 0;
  }
  return 1;
}

int CPipeClient::IsRunning() { return CBaseWorkerThread::IsRunning() ? 1 : 0; }

void CPipeClient::Stop(uint32_t timeoutMs) {
  if (!IsRunning()) return;
  tbdprintf(TB_INFO, "CPipeClient::Stop\n");
  // Copied before the timeout branch clears m_listener, so that the closing callback is still
  // made.
  CCommListener* listener = m_listener.load();
  if (StopThread(false, timeoutMs) != 0 && IsRunning()) {
    // The thread ends after its current step; it calls no listener after that.
    tbdprintf(TB_ERROR, "CPipeClient::Stop thread did not end within %u ms\n", timeoutMs);
    m_listener = nullptr;
  }
  tbdprintf(TB_INFO, "CPipeClient::Stop finished\n");
  if (listener) listener->OnConnectionClosed(GetName());
}

CRefPtr<CPipeConnection> CPipeClient::CurrentConnection() {
  CTBCritSec hold(m_lock);
  if (!m_connection) return nullptr;
  // Counted while the lock is held; otherwise the worker could release the last reference between
  // the read and the AddRef.
  m_connection->AddRef();
  return CRefPtr<CPipeConnection>(m_connection.get());
}

int CPipeClient::Wait(uint32_t timeoutMs) {
  CRefPtr<CPipeConnection> connection = CurrentConnection();
  qb::platform::Waitable* socket = connection ? connection->GetWaitable() : nullptr;
  if (!socket) return CBaseWorkerThread::Wait(timeoutMs);
  const int rc = qb::platform::WaitAny({&QueueSemaphore(), socket}, timeoutMs);
  // 1 is the socket's place in the list above; other results pass through unchanged.
  return rc == 1 ? kWakeInput : rc;
}

int CPipeClient::DoWork(int) {
  CRefPtr<CPipeConnection> connection = CurrentConnection();
  if (!connection) {
    ConnectAttempt();
    return 0;
  }
  if (!connection->IsOpen()) {
    HandleConnectionLost();
    return 0;
  }
  int error = 0;
  CRefPtr<CBusMsg> message = connection->PollForMessage(error, 0);
  if (message) {
    OnPipeMessage(connection.get(), std::move(message));
  } else if (error) {
    HandleConnectionLost();
    return 0;
  }
  SendKeepAliveWhenDue();
  return 0;
}

int CPipeClient::OnMessage(CWorkerThreadMessage* message) {
  if (message->m_id == kMsgSend) {
    std::unique_ptr<CSendMessage> send(static_cast<CSendMessage*>(message));
    // Freed before the write: while one write hangs, 64 more messages can still wait behind it.
    m_queuedSends.fetch_sub(1);
    if (!SendMessage(send->Message())) {
      tbdprintf(TB_WARN, "CPipeClient: message %d could not be sent; dropped\n", send->Message()->GetType());
    }
    return 0;
  }
  if (message->m_id == MSG_STOP_THREAD) {
    CRefPtr<CPipeConnection> connection;
    {
      CTBCritSec hold(m_lock);
      // Taken out before the close, so that SendMessage on other threads finds no connection and
      // returns 0.
      connection = std::move(m_connection);
    }
    if (connection) connection->Close();
  }
  return CBaseWorkerThread::OnMessage(message);
}

void CPipeClient::OnPipeMessage(CPipeConnection* connection, CRefPtr<CBusMsg> message) {
  if (!connection || !message) return;
  const std::string* sender = message->GetSenderId();
  if (!sender) {
    tbdprintf(TB_ERROR, "CPipeClient::bad incoming msg format\n");
    return;
  }
  // A copy, because sender points into the message that the call below moves away.
  const std::string id = *sender;
  if (CCommListener* listener = m_listener.load()) listener->OnMessage(id, connection->GetPeer(), std::move(message));
}

void CPipeClient::ConnectAttempt() {
  if (m_attempts == 0) tbdprintf(TB_INFO, "CPipeClient connecting to server...\n");
  CRefPtr<CPipeConnection> connection(new CPipeConnection(this, GetName(), m_pipeName));
  bool connected = connection->Init() == 1;
  // The connection is still local here, so no other thread can send over it before its peer is
  // accepted.
  if (connected && !PeerOwnsPipeFolder(*connection)) {
    connection->Close();
    connected = false;
  }
  ++m_attempts;
  if (!connected) {
    SetInterval(static_cast<int>(m_options.retryIntervalMs));
    if (m_attempts == 1 || m_attempts % kAttemptTraceEvery == 0) {
      tbdprintf(TB_INFO, "  server is not listening: %d attempts.\n", m_attempts);
    }
    return;
  }
  const std::string id = connection->GetId();
  {
    CTBCritSec hold(m_lock);
    m_connection = std::move(connection);
  }
  // Called only after m_connection is set: a listener that sends its greeting from this callback
  // needs SendMessage to find the connection.
  if (CCommListener* listener = m_listener.load()) listener->OnConnection(id);
  SetInterval(kConnectedWaitMs);
  m_lastKeepAlive = NowSeconds();
  m_attempts = 0;
}

// Only the owner of the socket's folder could have put a listening socket there; in
// production that owner must be root.
bool CPipeClient::PeerOwnsPipeFolder(CPipeConnection& connection) {
  const qb::platform::PeerCredentials& peer = connection.GetPeer();
  // "/run/x/sock" gives "/run/x/"; a name without a slash gives an empty folder, as npos + 1 is 0.
  const std::string folder = m_pipeName.substr(0, m_pipeName.find_last_of('/') + 1);
  const bool owner = peer.pid > 0 && qb::platform::IsFolderWritableOnlyBy(folder, peer.uid) &&
                     (peer.uid == 0 || !qb::platform::Root().empty());
  if (!owner) {
    tbdprintf(TB_ERROR,
              "CPipeClient, process %d (uid %u) listening at %s does not own a folder only it may "
              "write to; not talking to it\n",
              peer.pid, peer.uid, m_pipeName.c_str());
  }
  return owner;
}

void CPipeClient::HandleConnectionLost() {
  CRefPtr<CPipeConnection> connection;
  {
    CTBCritSec hold(m_lock);
    connection = std::move(m_connection);
  }
  // Nothing left to drop means the loss was dealt with already, so the listener is not told twice.
  if (!connection) return;
  tbdprintf(TB_ERROR, "CPipeClient::HandleConnectionLost\n");
  connection->Close();
  if (CCommListener* listener = m_listener.load()) listener->OnConnectionLost(connection->GetId());
  m_attempts = 0;
  SetInterval(static_cast<int>(m_options.retryIntervalMs));
}

int64_t CPipeClient::NowSeconds() const {
  return m_options.wallSeconds ? m_options.wallSeconds() : qb::platform::WallSeconds();
}

void CPipeClient::SendKeepAliveWhenDue() {
  const int64_t now = NowSeconds();
  // A clock set back sends one at once.
  if (now >= m_lastKeepAlive && now - m_lastKeepAlive < m_options.keepAliveSeconds) return;
  // Set before the send, so a failed keep-alive is not repeated at once. With the default of 30
  // seconds and a last one at 100, 129 is too early and 130 is due.
  m_lastKeepAlive = now;
  CRefPtr<CBusMsg> keepAlive(new CBusMsg(MSG_KEEPALIVE));
  keepAlive->AddString(GetName());
  SendMessage(keepAlive.get());
}
