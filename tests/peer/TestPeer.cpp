/*
 * Runs the connection threads of the test server. Accept adds a Connection to the list and starts
 * Serve on it, which does the handshake, runs the on-connect script and then alternates between
 * queued scripts and arriving input. In Messages mode ReadOneMessage decodes one message, asks its
 * responder for a script, records the message and runs the script; the other modes take the
 * plaintext as it comes. Answers can gather in the outbox, and Flush writes them before a wait.
 * Settings, records and counters are shared with the test's threads under m_lock, and m_changed
 * wakes whoever waits on them.
 */
#include "TestPeer.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "platform/File.h"
#include "platform/Socket.h"
#include "platform/Sync.h"

namespace qb::peer {

namespace {

// The most plaintext one TLS record holds, and so one read.
constexpr size_t kReadPiece = 16384;

}  // namespace

// The buffers and the SSL object belong to the serving thread; other threads touch the queue, the
// wake event and, in Stop, the socket. The thread must be joined before this is destroyed, or
// std::thread ends the process.
struct TestPeer::Connection {
  ~Connection() {
    if (ssl) SSL_free(ssl);
  }
  // Whether bytes that arrived are waiting to be taken, here or inside the TLS layer.
  bool HasInput() const { return inboxAt < inboxEnd || SSL_has_pending(ssl) == 1; }

  qb::platform::FileHandle socket;
  SSL* ssl = nullptr;
  // Plaintext read from the TLS layer and not taken yet: one read takes a whole record, and
  // the fields of a message are then taken from here.
  std::vector<char> inbox = std::vector<char>(kReadPiece);
  size_t inboxAt = 0;
  size_t inboxEnd = 0;
  // Answers held back while more input waits to be read, so that answers to messages that
  // came together leave together; written before the peer waits for anything.
  std::string outbox;
  // How many Send actions the outbox holds, so that one joint write still counts each of them in
  // m_sends.
  int outboxSends = 0;
  qb::platform::Event wake{false};  // a script was queued, or the peer stops
  // Run takes this lock while holding m_lock; code that holds it must not take m_lock in turn.
  std::mutex queueLock;
  std::deque<PeerScript> queue;  // guarded by queueLock
  std::thread thread;
};

namespace {

SSL_CTX* Context(void* context) { return static_cast<SSL_CTX*>(context); }


}  // namespace

TestPeer::TestPeer(CertAndKey serverCert) : m_serverCert(std::move(serverCert)) {}

TestPeer::~TestPeer() {
  // The threads must be gone before the context is released. Each SSL object holds its own
  // reference, so the context lives on until the connection list is destroyed with the members.
  Stop();
  SSL_CTX_free(Context(m_context));
}

bool TestPeer::Start() {
  if (!m_context) m_context = NewTlsServerContext(m_serverCert);
  if (!m_context) return false;
  return m_listener.Start([this](qb::platform::FileHandle socket) { Accept(std::move(socket)); });
}

// The flag is set under m_lock so that a concurrent Accept has either listed its connection, which
// the loop below then ends, or sees the flag and drops the socket. m_lock is released before
// m_listener.Stop because Accept takes it too.
void TestPeer::Stop() {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_stopping = true;
  }
  m_listener.Stop();
  {
    std::lock_guard<std::mutex> hold(m_lock);
    for (auto& connection : m_connectionList) {
      qb::platform::ShutdownSocket(connection->socket.Get());
      connection->wake.Set();
    }
  }
  m_changed.notify_all();
  // Joined without m_lock, since Serve takes it once more to count itself as ended. The list
  // cannot grow now that m_stopping is set, and joinable lets the destructor repeat an earlier
  // Stop.
  for (auto& connection : m_connectionList) {
    if (connection->thread.joinable()) connection->thread.join();
  }
}

void TestPeer::SetMode(Mode mode) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_mode = mode;
}

void TestPeer::SetBodyReader(int32_t type, BodyReader reader) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_bodyReaders[type] = std::move(reader);
}

void TestPeer::SetResponder(int32_t type, Responder responder) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_responders[type] = std::move(responder);
}

void TestPeer::SetOnConnect(PeerScript script) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_onConnect = std::move(script);
}

void TestPeer::SetRecordData(bool on) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_recordData = on;
}

void TestPeer::SetRecording(bool on) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_recording = on;
}

void TestPeer::SetHandshakeStall(bool on) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_handshakeStall = on;
}

void TestPeer::SetSilent(bool on) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_silent = on;
  m_changed.notify_all();
}

// Returns once the script is queued, not when it has run. A connection that has ended stays in the
// list, so true does not promise that anything goes out.
bool TestPeer::Run(PeerScript script) {
  std::lock_guard<std::mutex> hold(m_lock);
  if (m_connectionList.empty()) return false;
  Connection& connection = *m_connectionList.back();
  {
    std::lock_guard<std::mutex> queueHold(connection.queueLock);
    connection.queue.push_back(std::move(script));
  }
  connection.wake.Set();
  return true;
}

std::vector<PeerMessage> TestPeer::Messages() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_messages;
}

bool TestPeer::WaitForMessages(size_t count, int timeoutMs) const {
  std::unique_lock<std::mutex> hold(m_lock);
  return m_changed.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                            [&] { return m_messages.size() >= count; });
}

std::string TestPeer::RawBytes() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_raw;
}

std::vector<size_t> TestPeer::RawReadSizes() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_rawReads;
}

bool TestPeer::WaitForRawBytes(size_t count, int timeoutMs) const {
  std::unique_lock<std::mutex> hold(m_lock);
  return m_changed.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] { return m_raw.size() >= count; });
}

bool TestPeer::WaitForSends(int count, int timeoutMs) const {
  std::unique_lock<std::mutex> hold(m_lock);
  return m_changed.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] { return m_sends >= count; });
}

int TestPeer::Sends() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_sends;
}

bool TestPeer::WaitForEndedConnections(int count, int timeoutMs) const {
  std::unique_lock<std::mutex> hold(m_lock);
  return m_changed.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] { return m_ended >= count; });
}

bool TestPeer::WaitForKeyUpdates(int count, int timeoutMs) const {
  std::unique_lock<std::mutex> hold(m_lock);
  return m_changed.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] { return m_keyUpdates >= count; });
}

// OpenSSL calls this on the serving thread from inside its own calls, so no SSL call may be made
// with m_lock held. The first byte of a handshake message is its type; a nonzero writeP marks the
// peer's own messages.
void TestPeer::OnTlsMessage(int writeP, int, int contentType, const void* buf, size_t len, SSL*, void* arg) {
  if (writeP || contentType != SSL3_RT_HANDSHAKE || len == 0 ||
      *static_cast<const unsigned char*>(buf) != SSL3_MT_KEY_UPDATE) {
    return;
  }
  auto* peer = static_cast<TestPeer*>(arg);
  std::lock_guard<std::mutex> hold(peer->m_lock);
  ++peer->m_keyUpdates;
  peer->m_changed.notify_all();
}

void TestPeer::Accept(qb::platform::FileHandle socket) {
  std::lock_guard<std::mutex> hold(m_lock);
  if (m_stopping) return;
  auto connection = std::make_unique<Connection>();
  connection->socket = std::move(socket);
  ++m_accepted;
  Connection& served = *connection;
  m_connectionList.push_back(std::move(connection));
  // Serve begins by taking m_lock, so it waits until this assignment is done and the lock
  // released. The reference stays valid while the vector grows because the list holds pointers.
  served.thread = std::thread(&TestPeer::Serve, this, std::ref(served));
}

void TestPeer::Serve(Connection& connection) {
  bool handshakeStall;
  PeerScript onConnect;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    handshakeStall = m_handshakeStall;
    onConnect = m_onConnect;
  }
  // Sleep(-1) returns at the stop alone, and then false, so a stalled connection skips the
  // handshake and goes straight to the end of Serve.
  bool open = (!handshakeStall || Sleep(-1)) && WaitWhileSilent();
  if (open) {
    connection.ssl = SSL_new(Context(m_context));
    if (connection.ssl) {
      SSL_set_msg_callback(connection.ssl, &TestPeer::OnTlsMessage);
      SSL_set_msg_callback_arg(connection.ssl, this);
    }
    open = connection.ssl && SSL_set_fd(connection.ssl, connection.socket.Get()) == 1 &&
           SSL_accept(connection.ssl) == 1;
    ERR_clear_error();
    if (open) {
      ++m_connections;
    } else if (!m_stopping) {
      ++m_handshakeFailures;
    }
  }
  open = open && RunScript(connection, onConnect);
  char buffer[kReadPiece];
  while (open && RunPending(connection)) {
    // Bytes read ahead count too: a message already read need not wait for more to arrive.
    if (!connection.HasInput()) {
      if (!Flush(connection)) break;
      // poll sees the socket alone, not bytes already decrypted or buffered, so it is reached when
      // HasInput is false. It has no timeout: a script queued by Run and a stop both come through
      // wake.
      pollfd fds[2] = {{connection.socket.Get(), POLLIN, 0}, {connection.wake.Fd(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (m_stopping) break;
      if (fds[1].revents & POLLIN) connection.wake.TryAcquire();
      if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    }
    if (!WaitWhileSilent()) break;
    Mode mode;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      mode = m_mode;
    }
    if (mode == Mode::Messages) {
      open = ReadOneMessage(connection);
      continue;
    }
    size_t n = 0;
    if (connection.inboxAt < connection.inboxEnd) {
      // Read ahead before the mode changed.
      n = connection.inboxEnd - connection.inboxAt;
      std::copy_n(connection.inbox.data() + connection.inboxAt, n, buffer);
      connection.inboxAt = connection.inboxEnd;
    } else if (SSL_read_ex(connection.ssl, buffer, sizeof buffer, &n) != 1) {
      break;
    }
    if (mode == Mode::Sink) {
      m_sinkBytes += static_cast<int64_t>(n);
    } else {
      std::lock_guard<std::mutex> hold(m_lock);
      m_raw.append(buffer, n);
      m_rawReads.push_back(n);
      m_changed.notify_all();
    }
  }
  if (open) Flush(connection);
  // The descriptor is shut down but kept open, since Stop may still call ShutdownSocket on it from
  // another thread. No TLS close goes out, so the client sees the connection cut.
  qb::platform::ShutdownSocket(connection.socket.Get());
  std::lock_guard<std::mutex> hold(m_lock);
  ++m_ended;
  m_changed.notify_all();
}

bool TestPeer::RunPending(Connection& connection) {
  for (;;) {
    PeerScript script;
    {
      std::lock_guard<std::mutex> hold(connection.queueLock);
      if (connection.queue.empty()) return !m_stopping;
      script = std::move(connection.queue.front());
      connection.queue.pop_front();
    }
    if (!RunScript(connection, script)) return false;
  }
}

bool TestPeer::RunScript(Connection& connection, const PeerScript& script) {
  for (const PeerAction& action : script) {
    switch (action.kind) {
      case PeerAction::Kind::Send:
        if (connection.outbox.empty() && !connection.HasInput()) {
          // Nothing held back: a large answer goes out without a copy.
          if (!WriteAnswers(connection, action.bytes, 1)) return false;
          break;
        }
        // Two requests in one TLS record show the effect: the first answer is kept because input
        // remains, the second joins it, and with no input left Flush writes both at once and adds
        // 2 to m_sends.
        connection.outbox += action.bytes;
        ++connection.outboxSends;
        if (!connection.HasInput() && !Flush(connection)) return false;
        break;
      case PeerAction::Kind::Delay:
        if (!Flush(connection) || !Sleep(action.ms)) return false;
        break;
      case PeerAction::Kind::Close:
        Flush(connection);
        return false;
      case PeerAction::Kind::Stall:
        Flush(connection);
        Sleep(-1);
        return false;
      case PeerAction::Kind::KeyUpdate:
        if (!Flush(connection)) return false;
        // SSL_key_update merely schedules the message and SSL_do_handshake sends it. The client's
        // own update arrives in a later read, where OnTlsMessage counts it.
        if (SSL_key_update(connection.ssl, SSL_KEY_UPDATE_REQUESTED) != 1 || SSL_do_handshake(connection.ssl) != 1) {
          ERR_clear_error();
          return false;
        }
        break;
    }
  }
  return true;
}

// Reads type, version and id, then the body with the reader set for that type. An incomplete
// message, or one of a type without a reader, is recorded with complete unset and ends the
// connection, because the start of the next message cannot be found.
bool TestPeer::ReadOneMessage(Connection& connection) {
  PeerMessage message;
  bool recordData;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    recordData = m_recordData && m_recording;
  }
  PeerReader reader([&](void* buffer, size_t size) {
    if (!ReadExactly(connection, static_cast<char*>(buffer), size)) return false;
    // Without recording, a large upload would copy every chunk once more for nothing.
    if (recordData) message.raw.append(static_cast<const char*>(buffer), size);
    return true;
  });
  if (!reader.Int32(message.type)) return false;  // the client closed between messages
  BodyReader body;
  Responder responder;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    // Copied out so that both run without m_lock and may themselves call the peer's methods.
    auto b = m_bodyReaders.find(message.type);
    if (b != m_bodyReaders.end()) body = b->second;
    auto r = m_responders.find(message.type);
    if (r != m_responders.end()) responder = r->second;
  }
  message.complete = reader.Int32(message.version) && reader.Int32(message.id) && body &&
                     body(reader, message);
  const bool complete = message.complete;
  PeerScript script = complete && responder ? responder(message) : PeerScript();
  // The record comes before the answer goes out, so a test that has seen the answer finds the
  // request in Messages. The responder ran earlier, as the message is moved away here.
  Record(std::move(message));
  return complete && RunScript(connection, script);
}

bool TestPeer::Flush(Connection& connection) {
  if (connection.outbox.empty()) return true;
  if (!WriteAnswers(connection, connection.outbox, connection.outboxSends)) return false;
  connection.outbox.clear();
  connection.outboxSends = 0;
  return true;
}

bool TestPeer::WriteAnswers(Connection& connection, const std::string& bytes, int answers) {
  // Nothing goes out while silent.
  if (!WaitWhileSilent() || !WriteAllTls(connection.ssl, bytes)) return false;
  std::lock_guard<std::mutex> hold(m_lock);
  m_sends += answers;
  m_changed.notify_all();
  return true;
}

// For 20000 bytes with an empty inbox and full records, the first read puts 16384 straight into
// bytes; the remaining 3616 are copied from a second record read into the inbox, and what is left
// there serves the next call.
bool TestPeer::ReadExactly(Connection& connection, char* bytes, size_t size) {
  while (size > 0) {
    if (connection.inboxAt == connection.inboxEnd) {
      // A read that may wait never keeps answers back.
      if (SSL_has_pending(connection.ssl) != 1 && !Flush(connection)) return false;
      size_t n = 0;
      // A large item goes straight to its place; a few fields come from one read.
      char* into = size >= kReadPiece ? bytes : connection.inbox.data();
      if (SSL_read_ex(connection.ssl, into, kReadPiece, &n) != 1) return false;
      if (into == bytes) {
        bytes += n;
        size -= n;
        continue;
      }
      connection.inboxAt = 0;
      connection.inboxEnd = n;
    }
    const size_t n = std::min(size, connection.inboxEnd - connection.inboxAt);
    std::copy_n(connection.inbox.data() + connection.inboxAt, n, bytes);
    connection.inboxAt += n;
    bytes += n;
    size -= n;
  }
  return true;
}

bool TestPeer::Sleep(int ms) {
  std::unique_lock<std::mutex> hold(m_lock);
  if (ms < 0) {
    m_changed.wait(hold, [&] { return m_stopping.load(); });
  } else {
    m_changed.wait_for(hold, std::chrono::milliseconds(ms), [&] { return m_stopping.load(); });
  }
  return !m_stopping;
}

// A stop outranks silence, or Stop could not join a silent connection.
bool TestPeer::WaitWhileSilent() {
  std::unique_lock<std::mutex> hold(m_lock);
  m_changed.wait(hold, [&] { return !m_silent || m_stopping.load(); });
  return !m_stopping;
}

void TestPeer::Record(PeerMessage message) {
  std::lock_guard<std::mutex> hold(m_lock);
  if (!m_recording) return;
  if (!m_recordData) {
    // Swapped out, not assigned: an assigned empty string keeps its buffer.
    std::string().swap(message.item);
    std::string().swap(message.raw);
  }
  m_messages.push_back(std::move(message));
  m_changed.notify_all();
}

}  // namespace qb::peer
