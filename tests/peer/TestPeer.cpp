#include "TestPeer.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <chrono>
#include <deque>

#include "platform/File.h"
#include "platform/Socket.h"
#include "platform/Sync.h"

namespace qb::peer {

struct TestPeer::Connection {
  ~Connection() {
    if (ssl) SSL_free(ssl);
  }
  qb::platform::FileHandle socket;
  SSL* ssl = nullptr;
  qb::platform::Event wake{false};  // a script was queued, or the peer stops
  std::mutex queueLock;
  std::deque<PeerScript> queue;  // guarded by queueLock
  std::thread thread;
};

namespace {

SSL_CTX* Context(void* context) { return static_cast<SSL_CTX*>(context); }


}  // namespace

TestPeer::TestPeer(CertAndKey serverCert) : m_serverCert(std::move(serverCert)) {}

TestPeer::~TestPeer() {
  Stop();
  SSL_CTX_free(Context(m_context));
}

bool TestPeer::Start() {
  if (!m_context) m_context = NewTlsServerContext(m_serverCert);
  if (!m_context) return false;
  return m_listener.Start([this](qb::platform::FileHandle socket) { Accept(std::move(socket)); });
}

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

void TestPeer::Accept(qb::platform::FileHandle socket) {
  std::lock_guard<std::mutex> hold(m_lock);
  if (m_stopping) return;
  auto connection = std::make_unique<Connection>();
  connection->socket = std::move(socket);
  ++m_accepted;
  Connection& served = *connection;
  m_connectionList.push_back(std::move(connection));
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
  bool open = (!handshakeStall || Sleep(-1)) && WaitWhileSilent();
  if (open) {
    connection.ssl = SSL_new(Context(m_context));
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
  char buffer[16384];
  while (open && RunPending(connection)) {
    // Bytes read ahead count too: a message already read need not wait for more to arrive.
    if (SSL_has_pending(connection.ssl) == 0) {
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
    if (SSL_read_ex(connection.ssl, buffer, sizeof buffer, &n) != 1) break;
    if (mode == Mode::Sink) {
      m_sinkBytes += static_cast<int64_t>(n);
    } else {
      std::lock_guard<std::mutex> hold(m_lock);
      m_raw.append(buffer, n);
      m_rawReads.push_back(n);
      m_changed.notify_all();
    }
  }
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
      case PeerAction::Kind::Send: {
        if (!WaitWhileSilent() || !WriteAllTls(connection.ssl, action.bytes)) return false;
        std::lock_guard<std::mutex> hold(m_lock);
        ++m_sends;
        m_changed.notify_all();
        break;
      }
      case PeerAction::Kind::Delay:
        if (!Sleep(action.ms)) return false;
        break;
      case PeerAction::Kind::Close:
        return false;
      case PeerAction::Kind::Stall:
        Sleep(-1);
        return false;
    }
  }
  return true;
}

bool TestPeer::ReadOneMessage(Connection& connection) {
  PeerMessage message;
  bool recordData;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    recordData = m_recordData;
  }
  PeerReader reader([&](void* buffer, size_t size) {
    auto* bytes = static_cast<char*>(buffer);
    size_t done = 0;
    while (done < size) {
      size_t n = 0;
      if (SSL_read_ex(connection.ssl, bytes + done, size - done, &n) != 1) return false;
      done += n;
    }
    // Without recording, a large upload would copy every chunk once more for nothing.
    if (recordData) message.raw.append(bytes, size);
    return true;
  });
  if (!reader.Int32(message.type)) return false;  // the client closed between messages
  BodyReader body;
  Responder responder;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    auto b = m_bodyReaders.find(message.type);
    if (b != m_bodyReaders.end()) body = b->second;
    auto r = m_responders.find(message.type);
    if (r != m_responders.end()) responder = r->second;
  }
  message.complete = reader.Int32(message.version) && reader.Int32(message.id) && body &&
                     body(reader, message);
  const bool complete = message.complete;
  PeerScript script = complete && responder ? responder(message) : PeerScript();
  Record(std::move(message));
  return complete && RunScript(connection, script);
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
