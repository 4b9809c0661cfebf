#include "client/comm/CSSlStream.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include "platform/Clock.h"
#include "platform/File.h"
#include "platform/Socket.h"
#include "trace/Trace.h"

namespace Brellix_CppComm {

namespace platform = qb::platform;

// One open connection. Shared by the stream and by a thread in the middle of a read or
// write, so a Disconnect on another thread never frees the socket or the TLS state under it.
struct CSSlStream::CConnection {
  static constexpr size_t kInboxSize = kRecordSize + 512;

  ~CConnection() {
    if (ssl) SSL_free(ssl);
  }
  platform::FileHandle socket;
  SSL* ssl = nullptr;
  std::mutex ioLock;  // serialises every call on ssl
  std::atomic<bool> closed{false};
  // Records TLS made (under ioLock), in their order, until the writer or the reader that made
  // them sends them on with no TLS lock held.
  std::mutex outLock;
  std::vector<uint8_t> outbox;  // guarded by outLock
  std::atomic<bool> outboxFilled{false};  // the outbox holds records; set under outLock
  // Held by the one thread that sends the outbox; guards sending, the records being sent.
  std::mutex sendLock;
  std::vector<uint8_t> sending;
  // Decrypted bytes taken in bulk and not yet read; used by the reading thread only.
  std::unique_ptr<uint8_t[]> readBuffer = std::make_unique<uint8_t[]>(kRecordSize);
  size_t readPos = 0;
  size_t readEnd = 0;
  // Encrypted bytes the reader received while it waited, handed to TLS before the socket is
  // asked again. Filled by the reading thread only while empty; inPos and inEnd are guarded
  // by ioLock.
  std::unique_ptr<uint8_t[]> inbox = std::make_unique<uint8_t[]>(kInboxSize);
  size_t inPos = 0;
  size_t inEnd = 0;
  int receiveTimeoutMs = -1;  // the socket's receive limit as last set; reading thread only

  size_t Buffered() const { return readEnd - readPos; }
  // Moves up to size buffered bytes to out; answers their count.
  size_t TakeBuffered(uint8_t* out, size_t size) {
    const size_t n = std::min(size, Buffered());
    std::memcpy(out, readBuffer.get() + readPos, n);
    readPos += n;
    return n;
  }
};

struct CSSlStream::CContext {
  ~CContext() { SSL_CTX_free(ctx); }
  SSL_CTX* ctx = nullptr;
};

namespace {

// Largest piece handed to one TLS call.
constexpr size_t kMaxPiece = 1u << 30;
// Largest piece of a write made into records at once, before they are sent.
constexpr size_t kMaxWritePiece = 4 * CSSlStream::kRecordSize;

}  // namespace

// TLS records are put in the connection's outbox, which the thread whose TLS call made them
// sends on after it lets go of ioLock (SendOutbox, SendReadRecords), and read through recv on the connection's socket, never waiting
// (the socket blocks once open, for the reader's wait only). Bytes the reader already
// received are read first. Called under the connection's ioLock.
struct CSSlStream::CBio {
  static CConnection& Of(BIO* bio) { return *static_cast<CConnection*>(BIO_get_data(bio)); }

  static int Write(BIO* bio, const char* data, int size) {
    BIO_clear_retry_flags(bio);
    CConnection& connection = Of(bio);
    std::lock_guard<std::mutex> hold(connection.outLock);
    connection.outbox.insert(connection.outbox.end(), data, data + size);
    connection.outboxFilled.store(true, std::memory_order_release);
    return size;
  }

  static int Read(BIO* bio, char* data, int size) {
    BIO_clear_retry_flags(bio);
    CConnection& connection = Of(bio);
    if (connection.inPos < connection.inEnd) {
      const size_t n = std::min(static_cast<size_t>(size), connection.inEnd - connection.inPos);
      std::memcpy(data, connection.inbox.get() + connection.inPos, n);
      connection.inPos += n;
      return static_cast<int>(n);
    }
    ssize_t n = platform::ReceiveNoWait(connection.socket.Get(), data, static_cast<size_t>(size), false);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(bio);
    return static_cast<int>(n);
  }

  static long Ctrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

  static int Create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
  }

  static const BIO_METHOD* Method() {
    static BIO_METHOD* method = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qb socket");
      BIO_meth_set_write(m, Write);
      BIO_meth_set_read(m, Read);
      BIO_meth_set_ctrl(m, Ctrl);
      BIO_meth_set_create(m, Create);
      return m;
    }();
    return method;
  }
};

namespace {

int OnCertVerifyError(int ok, X509_STORE_CTX* store) {
  if (!ok) {
    tbdprintf(TB_ERROR, "CSSlStream::OnCertVerifyError: %s\n",
              X509_verify_cert_error_string(X509_STORE_CTX_get_error(store)));
  }
  return ok;
}

std::string TakeOpenSslErrors() {
  std::string text;
  char line[256];
  while (unsigned long e = ERR_get_error()) {
    ERR_error_string_n(e, line, sizeof line);
    if (!text.empty()) text += "; ";
    text += line;
  }
  return text;
}

// After a read, under the connection's ioLock: a key update the peer asked for is answered
// now (TLS would leave its answer to the next write, which an idle connection may never make).
void AnswerKeyUpdate(SSL* ssl) {
  if (SSL_get_key_update_type(ssl) == SSL_KEY_UPDATE_NONE) return;
  if (SSL_key_update(ssl, SSL_KEY_UPDATE_NOT_REQUESTED) == 1) SSL_do_handshake(ssl);
  ERR_clear_error();
}

int RemainingMs(uint64_t deadline) {
  const uint64_t now = platform::MonotonicMs();
  return now >= deadline ? 0 : static_cast<int>(deadline - now);
}

}  // namespace

CSSlStream::CSSlStream(int32_t port, const std::string& host, int32_t timeoutMs, bool secure,
                       bool keepAlive, bool /*certCheck*/, int32_t socketBufferSize)
    : m_port(port),
      m_host(host),
      m_timeoutMs(timeoutMs),
      m_secure(secure),
      m_keepAlive(keepAlive),
      m_socketBufferSize(socketBufferSize) {
  SetBuffered(secure);
}

CSSlStream::~CSSlStream() { Disconnect(); }

void CSSlStream::SetCaFile(const std::string& path) {
  m_caFile = path;
  m_context.reset();
}

std::shared_ptr<CSSlStream::CConnection> CSSlStream::Current() const {
  std::lock_guard<std::mutex> hold(m_connectionLock);
  return m_connection;
}

CSSlStream::CContext* CSSlStream::Context() {
  if (m_context) return m_context.get();
  auto context = std::make_unique<CContext>();
  context->ctx = SSL_CTX_new(TLS_client_method());
  if (!context->ctx) {
    HandleSecurityError(TakeOpenSslErrors().c_str());
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(context->ctx, TLS1_2_VERSION);
  SSL_CTX_set_mode(context->ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_verify(context->ctx, SSL_VERIFY_PEER, OnCertVerifyError);
  if (SSL_CTX_set_default_verify_paths(context->ctx) != 1) {
    tbdprintf(TB_WARN, "CSSlStream::Open: the system certificate store cannot be loaded\n");
  }
  if (!m_caFile.empty() &&
      SSL_CTX_load_verify_locations(context->ctx, m_caFile.c_str(), nullptr) != 1) {
    tbdprintf(TB_ERROR, "CSSlStream::Open: cannot load the CA file %s\n", m_caFile.c_str());
  }
  ERR_clear_error();
  m_context = std::move(context);
  return m_context.get();
}

void CSSlStream::OnSocketCreated(int fd) {
  if (m_socketBufferSize == 0) return;
  tbdprintf(TB_INFO, "setting tcpip buffers to: %d\n", m_socketBufferSize);
  platform::SetSocketBuffers(fd, m_socketBufferSize);
  int sendBytes = -1;
  int receiveBytes = -1;
  platform::GetSocketBuffers(fd, sendBytes, receiveBytes);
  tbdprintf(TB_INFO, "sndbuf is: %d rcbbuf is: %d\n", sendBytes, receiveBytes);
}

void CSSlStream::HandleSecurityError(const char* text) {
  tbdprintf(TB_ERROR, "CSSlStream HandleSecurityError: %s\n", text && *text ? text : "<null>");
}

int CSSlStream::Open() {
  if (m_host.empty() || m_timeoutMs < 0 || m_port <= 0) return 0;
  if (Current()) Disconnect();
  m_bufferCount = 0;
  if (!m_secure) {
    tbdprintf(TB_ERROR, "CSSlStream::Open(%s:%d): refusing a connection without TLS\n",
              m_host.c_str(), m_port);
    return 0;
  }
  CContext* context = Context();
  if (!context) return 0;
  const uint64_t deadline = platform::MonotonicMs() + static_cast<uint64_t>(m_timeoutMs);
  int error = 0;
  platform::FileHandle socket = platform::ConnectTcp(
      m_host, m_port, m_timeoutMs, [this](int fd) { OnSocketCreated(fd); }, error, m_cancel);
  if (!socket.IsOpen()) {
    m_lastError = error;
    tbdprintf(TB_WARN, "CSSlStream::Open(%s:%d): connect failed: %d\n", m_host.c_str(), m_port,
              error);
    return 0;
  }
  platform::SetKeepAlive(socket.Get(), m_keepAlive);
  // Each message is written whole and most wait for their answer before the next goes out.
  platform::SetNoDelay(socket.Get(), true);

  auto connection = std::make_shared<CConnection>();
  connection->socket = std::move(socket);
  connection->ssl = SSL_new(context->ctx);
  BIO* bio = connection->ssl ? BIO_new(CBio::Method()) : nullptr;
  if (!bio) {
    HandleSecurityError(TakeOpenSslErrors().c_str());
    return 0;
  }
  BIO_set_data(bio, connection.get());
  SSL_set_bio(connection->ssl, bio, bio);
  // Each receive takes what the socket holds, whole records and more, rather than a record's
  // header and then its body.
  SSL_set_read_ahead(connection->ssl, 1);
  // An address is matched against the certificate's IP entries, a name against its DNS
  // entries; only a name travels as SNI.
  if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(connection->ssl), m_host.c_str()) != 1) {
    SSL_set_hostflags(connection->ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // Without the name to check, no connection: the certificate would pass for any host.
    if (SSL_set1_host(connection->ssl, m_host.c_str()) != 1) {
      HandleSecurityError(TakeOpenSslErrors().c_str());
      return 0;
    }
    SSL_set_tlsext_host_name(connection->ssl, m_host.c_str());
  }
  SSL_set_connect_state(connection->ssl);
  if (!Handshake(*connection, deadline)) return 0;
  // From here on the reader waits for records in the receive itself; every other call on
  // the socket says it must not wait.
  if (!platform::SetNonBlocking(connection->socket.Get(), false)) {
    tbdprintf(TB_WARN, "CSSlStream::Open(%s:%d): socket mode not set: %d\n", m_host.c_str(), m_port, errno);
    return 0;
  }
  std::lock_guard<std::mutex> hold(m_connectionLock);
  m_connection = std::move(connection);
  return 1;
}

bool CSSlStream::Handshake(CConnection& connection, uint64_t deadlineMs) {
  for (;;) {
    int error;
    bool done = false;
    {
      std::lock_guard<std::mutex> hold(connection.ioLock);
      ERR_clear_error();
      int rc = SSL_connect(connection.ssl);
      done = rc == 1;
      error = done ? SSL_ERROR_NONE : SSL_get_error(connection.ssl, rc);
      if (!done && error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
        HandleSecurityError(TakeOpenSslErrors().c_str());
        return false;
      }
    }
    // What the step made goes out before its answer is awaited.
    if (!SendOutbox(connection, [deadlineMs] { return RemainingMs(deadlineMs); })) {
      tbdprintf(TB_WARN, "CSSlStream::Open(%s:%d): TLS handshake cut short sending: %d\n", m_host.c_str(), m_port,
                m_lastError.load());
      return false;
    }
    if (done) return true;
    const int remaining = RemainingMs(deadlineMs);
    const int want = error == SSL_ERROR_WANT_READ ? platform::kSocketReadable : platform::kSocketWritable;
    const int ready = remaining == 0 ? 0 : platform::WaitSocket(connection.socket.Get(), want, remaining, m_cancel);
    if (ready <= 0) {
      m_lastError = ready == 0 ? ETIMEDOUT : errno;
      tbdprintf(TB_WARN, "CSSlStream::Open(%s:%d): TLS handshake %s\n", m_host.c_str(), m_port,
                ready == 0 ? "timed out" : "cut short");
      return false;
    }
  }
}

size_t CSSlStream::Pump(CConnection& connection, uint8_t* readInto, const uint8_t* writeFrom,
                        size_t size, bool stopAfterAny) {
  size_t done = 0;
  while (done < size) {
    if (connection.closed.load()) {
      m_lastError = ESHUTDOWN;
      break;
    }
    const size_t piece = std::min(size - done, writeFrom ? kMaxWritePiece : kMaxPiece);
    size_t moved = 0;
    int error;
    {
      std::lock_guard<std::mutex> hold(connection.ioLock);
      ERR_clear_error();
      errno = 0;
      int rc = writeFrom ? SSL_write_ex(connection.ssl, writeFrom + done, piece, &moved)
                         : SSL_read_ex(connection.ssl, readInto + done, piece, &moved);
      error = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(connection.ssl, rc);
      if (error == SSL_ERROR_SYSCALL || error == SSL_ERROR_SSL || error == SSL_ERROR_ZERO_RETURN) {
        m_lastError = errno != 0 ? errno : ECONNRESET;
        ERR_clear_error();
      }
      if (!writeFrom) AnswerKeyUpdate(connection.ssl);
    }
    if (!writeFrom) SendReadRecords(connection);
    if (error == SSL_ERROR_NONE) {
      // The records go out with no TLS lock held; they count as moved once sent.
      if (writeFrom && !SendOutbox(connection, [this] { return m_stallTimeoutMs.load(); })) break;
      done += moved;
      if (stopAfterAny) break;
      continue;
    }
    int want;
    if (error == SSL_ERROR_WANT_READ) {
      want = platform::kSocketReadable;
    } else if (error == SSL_ERROR_WANT_WRITE) {
      want = platform::kSocketWritable;
    } else {
      break;
    }
    const int stall = m_stallTimeoutMs.load();
    const int ready = platform::WaitSocket(connection.socket.Get(), want, stall);
    if (ready == 0) {
      m_lastError = ETIMEDOUT;
      tbdprintf(TB_WARN, "CSSlStream(%s:%d): nothing moved for %d ms, giving up\n", m_host.c_str(),
                m_port, stall);
      break;
    }
    if (ready < 0) {
      m_lastError = errno;
      break;
    }
  }
  return done;
}

bool CSSlStream::SendOutbox(CConnection& connection, const std::function<int()>& waitMs) {
  for (;;) {
    {
      std::unique_lock<std::mutex> turn(connection.sendLock, std::defer_lock);
      if (waitMs) {
        turn.lock();
      } else if (!turn.try_lock()) {
        // The thread sending now sends these too, after what it holds.
        return true;
      }
      const int sent = SendWaiting(connection, waitMs);
      if (sent <= 0) return sent == 0;
    }
    // Records put in after this thread last looked, by a thread that found the turn taken,
    // were left to it.
    if (!connection.outboxFilled.load(std::memory_order_acquire)) return true;
  }
}

void CSSlStream::SendReadRecords(CConnection& connection) {
  if (!connection.outboxFilled.load(std::memory_order_acquire)) return;
  if (!SendOutbox(connection, nullptr)) {
    tbdprintf(TB_WARN, "CSSlStream(%s:%d): records of a read not sent: %d\n", m_host.c_str(), m_port,
              m_lastError.load());
  }
}

int CSSlStream::SendWaiting(CConnection& connection, const std::function<int()>& waitMs) {
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(connection.outLock);
      if (connection.outbox.empty()) return 1;
      connection.sending.clear();
      connection.sending.swap(connection.outbox);
      connection.outboxFilled.store(false, std::memory_order_release);
    }
    const uint8_t* data = connection.sending.data();
    size_t left = connection.sending.size();
    while (left > 0) {
      if (connection.closed.load()) {
        m_lastError = ESHUTDOWN;
        return -1;
      }
      const ssize_t n = platform::SendNoWait(connection.socket.Get(), data, left);
      if (n > 0) {
        data += n;
        left -= static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        m_lastError = errno;
        return -1;
      }
      if (!waitMs) {
        // A reader does not wait for the socket: the rest goes first at the next send.
        std::lock_guard<std::mutex> hold(connection.outLock);
        connection.outbox.insert(connection.outbox.begin(), data, data + left);
        connection.outboxFilled.store(true, std::memory_order_release);
        return 0;
      }
      const int wait = waitMs();
      const int ready = wait == 0 ? 0 : platform::WaitSocket(connection.socket.Get(), platform::kSocketWritable, wait);
      if (ready == 0) {
        m_lastError = ETIMEDOUT;
        tbdprintf(TB_WARN, "CSSlStream(%s:%d): nothing moved for %d ms, giving up\n", m_host.c_str(), m_port, wait);
        return -1;
      }
      if (ready < 0) {
        m_lastError = errno;
        return -1;
      }
    }
  }
}

size_t CSSlStream::Refill(CConnection& connection) {
  connection.readPos = 0;
  connection.readEnd = Pump(connection, connection.readBuffer.get(), nullptr, kRecordSize, true);
  if (connection.readEnd == 0) return 0;
  {
    // Whole records already received are decrypted in the same turn, without a system call.
    std::lock_guard<std::mutex> hold(connection.ioLock);
    while (connection.readEnd < kRecordSize && SSL_pending(connection.ssl) > 0) {
      size_t n = 0;
      ERR_clear_error();
      if (SSL_read_ex(connection.ssl, connection.readBuffer.get() + connection.readEnd,
                      kRecordSize - connection.readEnd, &n) != 1) {
        ERR_clear_error();
        break;
      }
      connection.readEnd += n;
    }
    AnswerKeyUpdate(connection.ssl);
  }
  SendReadRecords(connection);
  return connection.readEnd;
}

int CSSlStream::TakeWaiting(CConnection& connection, void* buffer, size_t size, bool peek) {
  int taken;
  {
    std::lock_guard<std::mutex> hold(connection.ioLock);
    taken = TakeWaitingLocked(connection, buffer, size, peek);
  }
  SendReadRecords(connection);
  return taken;
}

int CSSlStream::TakeWaitingLocked(CConnection& connection, void* buffer, size_t size, bool peek) {
  if (connection.closed.load()) return -1;
  ERR_clear_error();
  size_t n = 0;
  const size_t piece = std::min(size, kMaxPiece);
  int rc = peek ? SSL_peek_ex(connection.ssl, buffer, piece, &n) : SSL_read_ex(connection.ssl, buffer, piece, &n);
  const int error = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(connection.ssl, rc);
  AnswerKeyUpdate(connection.ssl);
  if (rc == 1) return static_cast<int>(n);
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return 0;
  ERR_clear_error();
  return -1;
}

int CSSlStream::IsConnected() {
  std::shared_ptr<CConnection> connection = Current();
  if (!connection || connection->closed.load()) return 0;
  {
    std::lock_guard<std::mutex> hold(connection->ioLock);
    if (SSL_get_shutdown(connection->ssl) & SSL_RECEIVED_SHUTDOWN) return 0;
  }
  const int fd = connection->socket.Get();
  const int ready = platform::WaitSocket(fd, platform::kSocketReadable, 0);
  if (ready < 0 || (ready & platform::kSocketError)) return 0;
  uint8_t byte;
  if ((ready & platform::kSocketReadable) && platform::ReceiveNoWait(fd, &byte, 1, true) == 0) return 0;
  return 1;
}

void CSSlStream::CloseSocket() {
  std::shared_ptr<CConnection> connection = Current();
  if (connection && !connection->closed.exchange(true)) {
    platform::ShutdownSocket(connection->socket.Get());
  }
}

int CSSlStream::Disconnect() {
  m_bufferCount = 0;
  std::shared_ptr<CConnection> connection;
  {
    std::lock_guard<std::mutex> hold(m_connectionLock);
    connection = std::move(m_connection);
  }
  if (connection && !connection->closed.exchange(true)) {
    {
      // close_notify, best effort; never waits.
      std::lock_guard<std::mutex> hold(connection->ioLock);
      ERR_clear_error();
      SSL_shutdown(connection->ssl);
      ERR_clear_error();
      std::lock_guard<std::mutex> outHold(connection->outLock);
      if (!connection->outbox.empty()) {
        (void)platform::SendNoWait(connection->socket.Get(), connection->outbox.data(), connection->outbox.size());
        connection->outbox.clear();
      }
    }
    platform::ShutdownSocket(connection->socket.Get());
  }
  return 0;
}

int CSSlStream::BytesAvailable() {
  std::shared_ptr<CConnection> connection = Current();
  if (!connection) return 0;
  std::lock_guard<std::mutex> hold(connection->ioLock);
  return static_cast<int>(connection->Buffered()) + SSL_pending(connection->ssl);
}

int CSSlStream::WaitForData(int timeoutMs, int& error) {
  std::shared_ptr<CConnection> connection = Current();
  if (!connection) {
    error = ENOTCONN;
    return 0;
  }
  if (connection->Buffered() > 0) return 1;
  const uint64_t deadline = platform::MonotonicMs() + static_cast<uint64_t>(std::max(timeoutMs, 0));
  bool buffered = false;
  bool first = true;
  for (;;) {
    bool received = false;
    {
      std::lock_guard<std::mutex> hold(connection->ioLock);
      if (SSL_pending(connection->ssl) > 0) return 1;
      // Bytes read ahead wait where the socket does not hold them: they are looked at first,
      // once; what they lack comes through the socket.
      buffered = !buffered && SSL_has_pending(connection->ssl) == 1;
      received = connection->inPos < connection->inEnd;
      if (!received) connection->inPos = connection->inEnd = 0;
    }
    ssize_t receivedNow = -1;  // what the socket gave this turn; -1: it was not asked
    if (!buffered && !received) {
      // The wait and the receive are one call; the bytes go to TLS through the inbox. Only
      // this thread fills it, and only while it is empty, so no lock is held meanwhile.
      // The first wait is the whole time-out, so a reader that always asks the same keeps
      // the socket's limit as it is.
      const int wait = timeoutMs < 0 ? -1 : first ? timeoutMs : RemainingMs(deadline);
      first = false;
      ssize_t n;
      if (wait == 0) {
        n = platform::ReceiveNoWait(connection->socket.Get(), connection->inbox.get(), CConnection::kInboxSize,
                                    false);
      } else {
        if (connection->receiveTimeoutMs != wait) {
          if (!platform::SetReceiveTimeout(connection->socket.Get(), wait)) {
            error = errno;
            return 0;
          }
          connection->receiveTimeoutMs = wait;
        }
        n = platform::ReceiveSome(connection->socket.Get(), connection->inbox.get(), CConnection::kInboxSize,
                                 false);
      }
      if (n < 0) {
        error = errno == EAGAIN || errno == EWOULDBLOCK ? kStreamTimedOut : errno;
        return 0;
      }
      receivedNow = n;
    }
    // Records without data (session tickets) are taken here, so only data, or the end of
    // the connection, wakes the reader; the data waits in the read buffer. What was received
    // goes to TLS under the same hold of the lock.
    int taken;
    {
      std::lock_guard<std::mutex> hold(connection->ioLock);
      // At the end of the stream (n == 0) the read meets it too.
      if (receivedNow >= 0) connection->inEnd = static_cast<size_t>(receivedNow);
      taken = TakeWaitingLocked(*connection, connection->readBuffer.get(), kRecordSize, false);
    }
    SendReadRecords(*connection);
    if (taken > 0) {
      connection->readPos = 0;
      connection->readEnd = static_cast<size_t>(taken);
    }
    if (taken != 0) return 1;
  }
}

int CSSlStream::ReadFully(size_t size, void* buffer) {
  if (!buffer) return -1;
  std::shared_ptr<CConnection> connection = Current();
  if (!connection) m_lastError = ENOTCONN;
  auto* out = static_cast<uint8_t*>(buffer);
  size_t got = 0;
  if (connection && size > 0) {
    got = connection->TakeBuffered(out, size);
    while (got < size) {
      // A large read goes straight to the caller's buffer; small ones are served from bulk.
      if (size - got >= kRecordSize) {
        got += Pump(*connection, out + got, nullptr, size - got, false);
        break;
      }
      if (Refill(*connection) == 0) break;
      got += connection->TakeBuffered(out + got, size - got);
    }
  }
  if (got == 0) {
    tbdprintf(TB_WARN, "CSSlStream::ReadFully failed: %d\n", m_lastError.load());
    return -1;
  }
  return got == size ? 0 : -1;
}

int CSSlStream::ReadByte(int32_t& value) {
  uint8_t byte;
  int rc = ReadFully(1, &byte);
  if (rc == 0) value = byte;
  return rc;
}

int CSSlStream::ReadInt32(int32_t& value) {
  uint8_t b[4];
  int rc = ReadFully(sizeof b, b);
  if (rc == 0) {
    value = static_cast<int32_t>(static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
                                 static_cast<uint32_t>(b[2]) << 8 | b[3]);
  }
  return rc;
}

int CSSlStream::ReadInt64(int64_t& value) {
  int32_t high = 0;
  int32_t low = 0;
  int rc = ReadInt32(high);
  if (rc == 0) rc = ReadInt32(low);
  if (rc == 0) {
    value = static_cast<int64_t>(static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32 |
                                 static_cast<uint32_t>(low));
  }
  return rc;
}

int CSSlStream::ReadString(std::string& text, int upper) {
  uint8_t count[2];
  int rc = ReadFully(sizeof count, count);
  if (rc != 0) return rc;
  const size_t length = static_cast<size_t>(count[0]) << 8 | count[1];
  if (length > kMaxWireString) return kStringTooLong;
  if (length == 0) {
    text.clear();
    return 0;
  }
  char data[kMaxWireString];
  rc = ReadFully(length, data);
  if (rc != 0) return rc;
  // A zero byte inside the data ends the text.
  text.assign(data, strnlen(data, length));
  if (upper) {
    for (char& ch : text) {
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    }
  }
  return 0;
}

int CSSlStream::Receive(size_t size, void* buffer, size_t& received) {
  received = 0;
  if (!buffer) return -1;
  std::shared_ptr<CConnection> connection = Current();
  if (!connection) return -1;
  if (size == 0) return 0;
  received = connection->TakeBuffered(static_cast<uint8_t*>(buffer), size);
  if (received > 0) return 0;
  received = Pump(*connection, static_cast<uint8_t*>(buffer), nullptr, size, true);
  if (received > 0) return 0;
  // Nothing within the stall time-out counts as "would block"; a closed connection fails.
  return m_lastError.load() == ETIMEDOUT ? 0 : -1;
}

int CSSlStream::ReadUntil(size_t size, void* buffer, size_t& count, uint8_t delimiter, int& found) {
  found = 0;
  count = 0;
  if (!buffer) return -1;
  std::shared_ptr<CConnection> connection = Current();
  if (connection && connection->Buffered() > 0) {
    const uint8_t* start = connection->readBuffer.get() + connection->readPos;
    const uint8_t* end = start + std::min(size, connection->Buffered());
    const uint8_t* hit = std::find(start, end, delimiter);
    found = hit != end ? 1 : 0;
    count = connection->TakeBuffered(static_cast<uint8_t*>(buffer),
                                     static_cast<size_t>((found ? hit + 1 : end) - start));
    return 0;
  }
  if (!connection) return -1;
  const int peeked = TakeWaiting(*connection, buffer, size, true);
  if (peeked <= 0) return peeked;
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  const auto* end = bytes + peeked;
  const auto* hit = std::find(bytes, end, delimiter);
  if (hit != end) {
    found = 1;
    count = static_cast<size_t>(hit - bytes) + 1;
  } else {
    count = static_cast<size_t>(peeked);
  }
  return ReadFully(count, buffer);
}

int CSSlStream::CanWrite() {
  std::shared_ptr<CConnection> connection = Current();
  if (!connection || connection->closed.load()) return 0;
  return (platform::WaitSocket(connection->socket.Get(), platform::kSocketWritable, 0) &
          platform::kSocketWritable) != 0;
}

void CSSlStream::SetBuffered(bool on) {
  if (!on) {
    Flush();
    m_buffer.reset();
  } else if (!m_buffer) {
    m_buffer = std::make_unique<uint8_t[]>(kRecordSize);
    m_bufferCount = 0;
  }
}

int CSSlStream::Flush() {
  if (!m_buffer || m_bufferCount == 0) return 0;
  const size_t count = m_bufferCount;
  m_bufferCount = 0;
  return SendDirect(m_buffer.get(), count);
}

int CSSlStream::SendDirect(const void* data, size_t size) {
  std::shared_ptr<CConnection> connection = Current();
  if (!connection) {
    m_lastError = ENOTCONN;
    return -1;
  }
  return Pump(*connection, nullptr, static_cast<const uint8_t*>(data), size, false) == size ? 0 : -1;
}

int CSSlStream::WriteBytes(size_t size, const void* data) {
  if (!data) return -1;
  if (size == 0) return 0;
  if (!m_buffer || (m_bufferCount == 0 && size > kBufferSize)) return SendDirect(data, size);
  if (size <= kBufferSize - m_bufferCount) {
    std::memcpy(m_buffer.get() + m_bufferCount, data, size);
    m_bufferCount += size;
    return 0;
  }
  // The held bytes (a message's header) and the start of the data share one TLS record and
  // one system call; the rest follows directly. A failed send fails this write: the stream
  // is then out of step.
  const size_t first = std::min(size, kRecordSize - m_bufferCount);
  std::memcpy(m_buffer.get() + m_bufferCount, data, first);
  const size_t count = m_bufferCount + first;
  m_bufferCount = 0;
  if (SendDirect(m_buffer.get(), count) != 0) return -1;
  return first == size ? 0 : SendDirect(static_cast<const uint8_t*>(data) + first, size - first);
}

}  // namespace Brellix_CppComm
