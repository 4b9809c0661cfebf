/*
 * Implements both ends of a pipe connection. The server end wraps an accepted socket, and its Init
 * starts a reader thread that passes each message to the sink and asks the owner to disconnect
 * when reading fails. The client end connects in Init and has no thread, so its user polls for
 * messages. Both ends send under one lock, and either can be closed while a send or a read is in
 * progress. A server end that was opened must be closed explicitly, because its thread object
 * holds a reference to it.
 */
#include "common/ipc/CPipeConnection.h"

#include <cerrno>
#include <string_view>

#include "common/ipc/BusMsgTypes.h"
#include "platform/Clock.h"
#include "platform/Roots.h"
#include "platform/Thread.h"
#include "platform/UserGroups.h"
#include "trace/Trace.h"

using qb::platform::LocalSocket;

namespace {
// The reader wakes on input; without any it looks in once a second.
constexpr int kReaderIntervalMs = 1000;
// How long Close waits for the reader, ten of its intervals, before leaving it running.
constexpr uint32_t kReaderStopWaitMs = 10000;
constexpr int kWakeInput = 1;
}  // namespace

// The folder and the name are joined as they are, so the folder must end in its own separator.
std::string GetServicePipePath() { return qb::platform::RunDir() + "QuilletBackupServicePipe"; }

CPipeConnection::CPipeConnection(CPipeListener* sink, const std::string& name,
                                 std::unique_ptr<LocalSocket> socket, CConnectionOwner* owner, Clock clock,
                                 std::shared_ptr<void> keepOwner)
    : m_displayName("server: " + name),
      m_socket(std::move(socket)),
      m_serverEnd(true),
      m_owner(owner),
      m_sink(sink),
      m_keepOwner(std::move(keepOwner)),
      m_clock(clock ? std::move(clock) : Clock(qb::platform::WallSeconds)) {
  if (m_socket && m_socket->IsOpen()) {
    // Without credentials the peer keeps its default values, and the connector refuses a
    // connection whose pid is not positive.
    if (m_socket->GetPeerCredentials(m_peer)) qb::platform::LoadUserGroups(m_peer);
    // Bounds how long a peer that does not read can hold up a sender, which keeps the send lock
    // meanwhile.
    m_socket->SetSendTimeout(kPipeSendTimeoutMs);
  }
}

CPipeConnection::CPipeConnection(CPipeListener* sink, const std::string& id,
                                 const std::string& pipeName, const CBusMsg* hello)
    : CConnection(id),
      m_displayName("client: " + id),
      m_pipeName(pipeName),
      m_serverEnd(false),
      m_owner(nullptr),
      m_sink(sink),
      m_clock(qb::platform::WallSeconds) {
  if (hello) {
    int32_t debugged = 0;
    hello->GetInt(1, debugged);
    tbdprintf(TB_INFO, "CPipeConnection::debugged? %d\n", debugged);
    // A non-zero item 1 of the hello makes IsHealthy answer 1 however long the connection is idle.
    // Without that item the value stays 0.
    m_exempt = debugged != 0;
  }
}

// Covers connections that were never opened and client ends. While a server end has its thread
// object, that object's reference keeps the destructor from running.
CPipeConnection::~CPipeConnection() { Close(); }

std::string CPipeConnection::GetDisplayName() const {
  std::lock_guard<std::mutex> hold(m_nameLock);
  return m_displayName;
}

// Marks the connection as named, after which received messages count as activity on the server
// end. The id is appended to the display name, so "server: " becomes "server: 7" after an id of
// "7", and a second call would append again.
void CPipeConnection::SetId(const std::string& id) {
  CConnection::SetId(id);
  m_named = true;
  std::lock_guard<std::mutex> hold(m_nameLock);
  m_displayName += id;
}

int CPipeConnection::Init() {
  if (IsOpen()) return 1;
  const std::string name = GetDisplayName();
  CTBCritSec hold(m_sendLock);
  if (m_serverEnd) {
    if (!m_socket || !m_socket->IsOpen()) return 0;
    // Starts the idle count at opening, so a client that never says hello still runs out of time.
    MarkActivity();
    // Set before the thread starts: a reader that found the flag unset would take the connection
    // for broken and stop.
    m_open = true;
    m_thread = std::make_unique<CConnThread>(this);
    if (m_thread->StartThread(0) != 0) {
      tbdprintf(TB_ERROR, "CPipeConnection(%s)::Init failed StartThread\n", name.c_str());
      // Destroying the thread object drops its reference to this connection, so the caller must
      // hold one of its own.
      m_thread.reset();
      m_socket->Close();
      m_open = false;
      return 0;
    }
    return 1;
  }
  auto socket = std::make_unique<LocalSocket>();
  int rc = socket->Connect(m_pipeName, kPipeSendTimeoutMs);
  if (rc != 0) {
    // No server listening is the normal case while the service is down.
    if (rc != ENOENT && rc != ECONNREFUSED) {
      tbdprintf(TB_ERROR, "CPipeConnection(%s)::Init failed CreateFile %lu\n", name.c_str(),
                static_cast<unsigned long>(rc));
    }
    return 0;
  }
  socket->GetPeerCredentials(m_peer);
  // The socket is in place before the open flag is set, since the other methods use the socket
  // once they see the flag.
  m_socket = std::move(socket);
  m_open = true;
  MarkActivity();
  return 1;
}

// A server end counts as open only while its reader runs; a client end has no reader and goes by
// the flag alone.
int CPipeConnection::IsOpen() {
  if (!m_open) return 0;
  if (!m_serverEnd) return 1;
  CTBCritSec hold(m_sendLock);
  return m_thread && m_thread->IsRunning() ? 1 : 0;
}

void CPipeConnection::Close() {
  // The exchange lets one caller alone do the shutdown, even when several close at once.
  if (m_open.exchange(false)) {
    tbdprintf(TB_INFO, "CPipeConnection::Close(%s)\n", GetDisplayName().c_str());
    // Wakes the reader and fails a send in progress without waiting for its lock; the
    // descriptor stays valid until the reader has ended.
    m_socket->Shutdown();
  }
  std::unique_ptr<CConnThread> thread;
  {
    CTBCritSec hold(m_sendLock);
    // Taken out under the lock so that a sender no longer finds it, but waited for outside it,
    // because the reader may need the same lock to finish.
    thread = std::move(m_thread);
  }
  bool readerEnded = true;
  if (thread) {
    int rc = thread->StopThread(false, kReaderStopWaitMs);
    // A thread that was no longer running counts as ended too, for instance after a failed send
    // stopped it.
    readerEnded = rc == 0 || rc == kWorkerNotRunning;
    if (!readerEnded) {
      tbdprintf(TB_ERROR, "CPipeConnection(%s)::Close reader thread did not stop, left running\n",
                GetDisplayName().c_str());
      // It keeps its reference to this connection, and the socket it may still read.
      (void)thread.release();
    }
  }
  CTBCritSec hold(m_sendLock);
  // The descriptor is closed only once the reader is gone, since the system may give its number to
  // another file at once. The lock keeps a sender from using it meanwhile.
  if (readerEnded && m_socket) m_socket->Close();
}

CRefPtr<CBusMsg> CPipeConnection::ReceiveMessage() {
  if (!m_open || !m_socket) return nullptr;
  const ssize_t n = m_socket->Receive(m_recvBuffer.data(), m_recvBuffer.size());
  if (n < 0) {
    tbdprintf(TB_ERROR, "CPipeConnection(%s)::ReceiveMessage ReadFile failed: %lu\n",
              GetDisplayName().c_str(), static_cast<unsigned long>(errno));
    return nullptr;
  }
  if (n == 0) {
    tbdprintf(TB_INFO, "CPipeConnection(%s)::ReceiveMessage connection closed by the peer\n",
              GetDisplayName().c_str());
    return nullptr;
  }
  // A length beyond the buffer means the message did not fit, so it is refused instead of being
  // parsed from its first part.
  if (static_cast<size_t>(n) > m_recvBuffer.size()) {
    tbdprintf(TB_ERROR, "CPipeConnection(%s)::ReceiveMessage message of %lld bytes is over the limit\n",
              GetDisplayName().c_str(), static_cast<long long>(n));
    return nullptr;
  }
  CRefPtr<CBusMsg> message(new CBusMsg());
  CArchiveReader archive(std::string_view(m_recvBuffer.data(), static_cast<size_t>(n)));
  if (message->Serialize(archive) != 0) {
    tbdprintf(TB_ERROR, "CPipeConnection(%s)::ReceiveMessage exception during unserializing a msg (recv)\n",
              GetDisplayName().c_str());
    return nullptr;
  }
  // Before its hello a client earns no time: whatever else it sends, it is closed when the
  // wait for the hello runs out.
  if (!m_serverEnd || m_named) MarkActivity();
  return message;
}

// Three outcomes: a message with error 0; nullptr with error 0 when nothing arrived in time;
// nullptr with error 1 when the connection is of no more use, which includes a peer that closed
// and a malformed message.
CRefPtr<CBusMsg> CPipeConnection::PollForMessage(int& error, uint32_t waitMs) {
  error = 0;
  if (!m_open || !m_socket) {
    error = 1;
    return nullptr;
  }
  const int ready = m_socket->WaitReadable(waitMs);
  if (ready < 0) {
    tbdprintf(TB_ERROR, "CPipeConnection(%s)::PollForMessage PeekNamedPipe failed: %d\n",
              GetDisplayName().c_str(), errno);
    error = 1;
    return nullptr;
  }
  if (ready == 0) return nullptr;
  CRefPtr<CBusMsg> message = ReceiveMessage();
  if (!message) error = 1;
  return message;
}

int CPipeConnection::SendMessage(const CBusMsg* message) {
  // Keeps messages whole and in order between threads, and guards the archive that is reused for
  // every send.
  CTBCritSec hold(m_sendLock);
  if (!m_open || !m_socket || !message) return 0;
  m_sendArchive.Clear();
  message->Serialize(m_sendArchive);
  // Serializing sets no limit, so it is checked here before anything is sent: 8192 bytes still go
  // out, 8193 do not.
  if (m_sendArchive.Size() > kBusMsgMaxBytes) {
    tbdprintf(TB_ERROR, "CPipeConnection(%s): exception during serializing a msg (send)\n",
              GetDisplayName().c_str());
    if (m_thread) m_thread->StopThread(true, 0);
    return 0;
  }
  const int rc = m_socket->Send(m_sendArchive.Data().data(), m_sendArchive.Size());
  if (rc == 0) return 1;
  tbdprintf(TB_ERROR, "CPipeConnection(%s)::SendMessage failed: %lu\n", GetDisplayName().c_str(),
            static_cast<unsigned long>(rc));
  // A failed send ends the connection: nothing more is sent on it, and its reader stops.
  m_open = false;
  m_socket->Shutdown();
  // The zero wait matters: the lock is held here, and the reader may need it. With the flag
  // already cleared, a later Close skips the shutdown but still ends the thread and closes the
  // descriptor.
  if (m_thread) m_thread->StopThread(true, 0);
  return 0;
}

int64_t CPipeConnection::MarkActivity() {
  const int64_t now = m_clock();
  m_lastActivity = now;
  return now;
}

// The limit itself counts as too long: with 30 seconds allowed, 29 idle seconds are healthy and 30
// are not.
int CPipeConnection::IsHealthy(int64_t maxIdleSeconds) {
  if (m_exempt) return 1;
  return m_clock() - m_lastActivity.load() < maxIdleSeconds ? 1 : 0;
}

CPipeConnection::CConnThread::CConnThread(CPipeConnection* connection)
    : CBaseWorkerThread("serverAnonPipeThread", kReaderIntervalMs) {
  // Whatever the reader traces is charged to its peer's user.
  SetLineOwner(connection->TraceOwner());
  // The reader's own reference keeps the connection and its socket alive while the thread uses
  // them. It is added first because the pointer below takes it over.
  connection->AddRef();
  m_conn.reset(connection);
}

int CPipeConnection::CConnThread::Wait(uint32_t timeoutMs) {
  // The result tells which source woke the thread by its place in the list: 0 is the queue, 1 the
  // socket.
  int rc = qb::platform::WaitAny({&QueueSemaphore(), m_conn->m_socket.get()}, timeoutMs);
  return rc == 1 ? kWakeInput : rc;
}

// Handles at most one message per call; further ones keep the socket readable, so the next wait
// ends at once. The wake reason is ignored, because polling finds out by itself whether there is
// input.
int CPipeConnection::CConnThread::DoWork(int) {
  if (!m_conn) return 1;
  int error = 0;
  CRefPtr<CBusMsg> message = m_conn->PollForMessage(error);
  if (message) {
    const std::string* id = message->GetSenderId();
    // The id points into the message, so it must be used before the message is moved to the sink.
    if (message->GetType() == MSG_HELLO && id) qb::platform::SetCurrentThreadName(*id);
    if (m_conn->m_sink) m_conn->m_sink->OnPipeMessage(m_conn.get(), std::move(message));
  }
  if (error) {
    // A connection being closed already has its owner's attention.
    if (m_conn->m_owner && m_conn->m_open) m_conn->m_owner->DisconnectConnection(m_conn.get(), 1);
    return 1;
  }
  return 0;
}
