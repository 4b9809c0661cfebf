/*
 * Runs a small scripted HTTP/1.1 server, plain or over TLS, and records the requests it gets.
 * Accept gives a connection its own thread in Serve, which loops over reading a request, choosing
 * a reply, recording the request and sending the reply, until one of these steps ends the
 * connection. Bytes read past one request stay in the connection's pending buffer for the next.
 * m_lock guards the scripted replies, the handler, the request record and the connection list,
 * while m_changed wakes those waiting for requests and the delayed replies when the peer stops.
 */
#include "TestWebPeer.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>

#include "platform/File.h"
#include "platform/Socket.h"

namespace qb::peer {

namespace {

// Checked in TakeLine while the buffer holds no line end, so it bounds a line that never ends, not
// the sum of all header lines.
constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kMaxBody = 64 * 1024 * 1024;

std::string Trim(const std::string& text) {
  const size_t begin = text.find_first_not_of(" \t");
  // Text of blanks alone gives npos here, and substr would throw on that position.
  if (begin == std::string::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

std::string ReasonOf(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

std::string Hex(size_t value) {
  // Room for the 16 digits of a 64-bit size and the terminator; 26 becomes "1a", the form a
  // chunk's size line needs.
  char text[24];
  std::snprintf(text, sizeof text, "%zx", value);
  return text;
}

}  // namespace

// The first header of that name wins, in any letter case. An absent header and an empty one both
// give empty text; HasHeader tells them apart.
std::string WebRequest::Header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return {};
}

bool WebRequest::HasHeader(const std::string& name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& header) { return strcasecmp(header.first.c_str(), name.c_str()) == 0; });
}

// "/a?b=1" gives "/a". Without a '?' find returns npos, and substr then keeps the whole target.
std::string WebRequest::Path() const { return target.substr(0, target.find('?')); }

WebReply WebReply::Text(int status, std::string body) {
  WebReply reply;
  reply.status = status;
  reply.headers = {{"Content-Type", "text/plain"}};
  reply.body = std::move(body);
  return reply;
}

WebReply WebReply::Redirect(int status, std::string location) {
  WebReply reply;
  reply.status = status;
  reply.headers = {{"Location", std::move(location)}};
  return reply;
}

// Serve still records the request and waits out any delay, then ends the connection without
// writing a byte.
WebReply WebReply::Drop() {
  WebReply reply;
  reply.drop = true;
  return reply;
}

struct TestWebPeer::Connection {
  // Runs before the members are destroyed, so the TLS session goes while its socket is still open.
  // SSL_set_fd leaves the descriptor with the socket handle, so SSL_free does not close it.
  ~Connection() {
    if (ssl) SSL_free(ssl);
  }
  // Reads what arrives into pending; false at the end of the stream or on failure.
  bool ReadMore() {
    char buffer[16384];
    size_t n = 0;
    if (ssl) {
      if (SSL_read_ex(ssl, buffer, sizeof buffer, &n) != 1) return false;
    } else {
      const ssize_t got = qb::platform::ReceiveSome(socket.Get(), buffer, sizeof buffer, false);
      if (got <= 0) return false;
      n = static_cast<size_t>(got);
    }
    pending.append(buffer, n);
    return true;
  }
  // Takes count bytes from pending, reading more as needed.
  bool Take(size_t count, std::string& out) {
    // A count of 0 succeeds without reading, so a request without a body does not block here.
    while (pending.size() < count) {
      if (!ReadMore()) return false;
    }
    out = pending.substr(0, count);
    pending.erase(0, count);
    return true;
  }
  // Takes one line with its CR LF; the line without them goes to out.
  bool TakeLine(std::string& out, std::string& raw) {
    size_t end;
    while ((end = pending.find("\r\n")) == std::string::npos) {
      if (pending.size() > kMaxHead || !ReadMore()) return false;
    }
    out = pending.substr(0, end);
    // raw is appended to, not replaced, so a request gathers its exact wire bytes over many calls.
    raw += pending.substr(0, end + 2);
    pending.erase(0, end + 2);
    return true;
  }
  bool Write(const std::string& bytes) {
    return ssl ? WriteAllTls(ssl, bytes) : qb::platform::WriteAll(socket.Get(), bytes.data(), bytes.size());
  }

  qb::platform::FileHandle socket;
  // Null on a plain connection, which is how the read and write methods choose their path.
  SSL* ssl = nullptr;
  std::string pending;  // bytes read but not yet taken
  std::thread thread;
};

TestWebPeer::TestWebPeer() : m_https(false) {}

TestWebPeer::TestWebPeer(CertAndKey serverCert) : m_https(true), m_serverCert(std::move(serverCert)) {}

TestWebPeer::~TestWebPeer() {
  Stop();
  // Sessions still held by the connection list keep their own reference to the context, so it can
  // be released first. On a plain peer the pointer is null, which SSL_CTX_free accepts.
  SSL_CTX_free(static_cast<SSL_CTX*>(m_context));
}

bool TestWebPeer::Start() {
  if (m_https && !m_context) m_context = NewTlsServerContext(m_serverCert);
  if (m_https && !m_context) return false;
  return m_listener.Start([this](qb::platform::FileHandle socket) { Accept(std::move(socket)); });
}

void TestWebPeer::Stop() {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    // Set under the lock so that a thread in Sleep cannot test the flag, miss the notification and
    // then wait out its whole delay.
    m_stopping = true;
  }
  m_changed.notify_all();
  m_listener.Stop();
  {
    std::lock_guard<std::mutex> hold(m_lock);
    // Ends reads that are blocked on a silent client; without it the joins below could wait
    // forever.
    for (auto& connection : m_connectionList) qb::platform::ShutdownSocket(connection->socket.Get());
  }
  // Joined without the lock, because a serving thread may need it to record its request. The list
  // no longer grows here, since Accept adds nothing once m_stopping is set.
  for (auto& connection : m_connectionList) {
    if (connection->thread.joinable()) connection->thread.join();
  }
}

std::string TestWebPeer::BaseUrl(const std::string& host) const {
  return std::string(m_https ? "https://" : "http://") + host + ":" + std::to_string(m_listener.Port());
}

void TestWebPeer::SetReply(const std::string& path, WebReply reply) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_replies[path] = std::move(reply);
}

void TestWebPeer::SetHandler(WebHandler handler) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_handler = std::move(handler);
}

std::vector<WebRequest> TestWebPeer::Requests() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_requests;
}

// Returns whether count was reached in time. The count covers all requests since the peer was
// made, not those since the call.
bool TestWebPeer::WaitForRequests(size_t count, int timeoutMs) const {
  std::unique_lock<std::mutex> hold(m_lock);
  return m_changed.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] { return m_requests.size() >= count; });
}

void TestWebPeer::Accept(qb::platform::FileHandle socket) {
  std::lock_guard<std::mutex> hold(m_lock);
  if (m_stopping) return;
  auto connection = std::make_unique<Connection>();
  connection->socket = std::move(socket);
  Connection& served = *connection;
  m_connectionList.push_back(std::move(connection));
  // Started under the lock, so Stop finds the thread member either unset or complete. The
  // reference stays valid because the list holds a pointer to the connection. The index is the
  // size after the insertion, so the first connection is 1.
  served.thread = std::thread(&TestWebPeer::Serve, this, std::ref(served), static_cast<int>(m_connectionList.size()));
}

void TestWebPeer::Serve(Connection& connection, int index) {
  if (m_https) {
    connection.ssl = SSL_new(static_cast<SSL_CTX*>(m_context));
    const bool ok = connection.ssl && SSL_set_fd(connection.ssl, connection.socket.Get()) == 1 &&
                    SSL_accept(connection.ssl) == 1;
    // OpenSSL's error queue belongs to the thread; leftovers of the handshake could confuse later
    // calls on it.
    ERR_clear_error();
    if (!ok) {
      // A handshake cut off by Stop is not counted as a failure.
      if (!m_stopping) ++m_handshakeFailures;
      qb::platform::ShutdownSocket(connection.socket.Get());
      return;
    }
  }
  ++m_connections;
  for (;;) {
    WebRequest request;
    request.connection = index;
    if (!ReadRequest(connection, request)) break;
    std::optional<WebReply> reply;
    WebHandler handler;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      auto path = m_replies.find(request.Path());
      if (path != m_replies.end()) reply = path->second;
      handler = m_handler;
    }
    // A reply set for the path wins over the handler, and with neither the answer is 404. The
    // handler runs without the lock, so it may call this peer's own methods.
    if (!reply) reply = handler ? handler(request) : WebReply::Text(404, "not found");
    {
      std::lock_guard<std::mutex> hold(m_lock);
      // Recorded before the delay and the drop, so a test can wait for a request that never gets
      // an answer, but after the handler, which does not find its own request in the record.
      m_requests.push_back(request);
    }
    m_changed.notify_all();
    if (reply->delayMs > 0 && !Sleep(reply->delayMs)) break;
    if (reply->drop) break;
    const std::string wantsClose = request.Header("Connection");
    if (!SendReply(connection, *reply, strcasecmp(wantsClose.c_str(), "close") == 0)) break;
  }
  qb::platform::ShutdownSocket(connection.socket.Get());
}

bool TestWebPeer::ReadRequest(Connection& connection, WebRequest& request) {
  std::string line;
  if (!connection.TakeLine(line, request.raw)) return false;
  const size_t first = line.find(' ');
  // With no first space the search starts at npos and finds nothing; npos + 1 would wrap to 0. For
  // "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4.
  const size_t second = line.find(' ', first == std::string::npos ? first : first + 1);
  if (first == std::string::npos || second == std::string::npos) return false;
  request.method = line.substr(0, first);
  request.target = line.substr(first + 1, second - first - 1);
  request.version = line.substr(second + 1);
  for (;;) {
    if (!connection.TakeLine(line, request.raw)) return false;
    if (line.empty()) break;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return false;
    request.headers.emplace_back(line.substr(0, colon), Trim(line.substr(colon + 1)));
  }
  // Must come before the body is read: such a client may hold its body back until it sees this
  // interim answer.
  if (strcasecmp(request.Header("Expect").c_str(), "100-continue") == 0 &&
      !connection.Write("HTTP/1.1 100 Continue\r\n\r\n")) {
    return false;
  }
  if (strcasecmp(request.Header("Transfer-Encoding").c_str(), "chunked") == 0) {
    request.chunked = true;
    for (;;) {
      if (!connection.TakeLine(line, request.raw)) return false;
      const size_t size = std::strtoul(line.c_str(), nullptr, 16);
      if (size == 0) break;
      std::string data;
      // The 2 extra bytes are the CR LF after the chunk's data; they go into raw but not into
      // body.
      if (request.body.size() + size > kMaxBody || !connection.Take(size + 2, data)) return false;
      request.raw += data;
      request.body += data.substr(0, size);
    }
    // Trailers are kept in raw alone and do not join the headers.
    do {  // trailers up to the empty line
      if (!connection.TakeLine(line, request.raw)) return false;
    } while (!line.empty());
    return true;
  }
  const std::string length = request.Header("Content-Length");
  // Without a Content-Length the request is taken to have no body.
  const size_t size = length.empty() ? 0 : std::strtoul(length.c_str(), nullptr, 10);
  if (size > kMaxBody || !connection.Take(size, request.body)) return false;
  request.raw += request.body;
  return true;
}

// Returns whether the connection can carry another request; on false Serve shuts it down.
bool TestWebPeer::SendReply(Connection& connection, const WebReply& reply, bool requestWantsClose) {
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                     (reply.reason.empty() ? ReasonOf(reply.status) : reply.reason) + "\r\n";
  for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
  // A scripted length goes out even when it differs from the body's size, to test how a client
  // copes with a false one.
  const int64_t announced = reply.announcedLength >= 0 ? reply.announcedLength
                                                       : static_cast<int64_t>(reply.body.size());
  switch (reply.framing) {
    case WebReply::Framing::Length: head += "Content-Length: " + std::to_string(announced) + "\r\n"; break;
    case WebReply::Framing::Chunked: head += "Transfer-Encoding: chunked\r\n"; break;
    case WebReply::Framing::Close: head += "Connection: close\r\n"; break;
  }
  head += "\r\n";
  // With a 10-byte body and sendBodyBytes 3, the head still announces 10, 3 bytes follow and the
  // connection ends, so the client sees a truncated reply.
  const bool cut = reply.sendBodyBytes >= 0 && static_cast<size_t>(reply.sendBodyBytes) < reply.body.size();
  const std::string body = cut ? reply.body.substr(0, static_cast<size_t>(reply.sendBodyBytes)) : reply.body;
  std::string out = head;
  if (reply.framing == WebReply::Framing::Chunked) {
    // At least 1, or the loop would never advance. A 10-byte body with chunkBytes 4 goes out as
    // chunks of 4, 4 and 2.
    const size_t piece = std::max<size_t>(reply.chunkBytes, 1);
    for (size_t at = 0; at < body.size(); at += piece) {
      const std::string chunk = body.substr(at, piece);
      out += Hex(chunk.size()) + "\r\n" + chunk + "\r\n";
    }
    // A cut reply leaves out the last chunk, so the client can tell that the body is incomplete.
    if (!cut) out += "0\r\n\r\n";
  } else {
    out += body;
  }
  if (!connection.Write(out)) return false;
  // With this framing the end of the connection marks the end of the body. The TLS close notice
  // shows that end to be intended, so a cut reply goes without it.
  if (reply.framing == WebReply::Framing::Close && !cut && connection.ssl) SSL_shutdown(connection.ssl);
  const bool lengthTrue = reply.framing != WebReply::Framing::Length ||
                          announced == static_cast<int64_t>(reply.body.size());
  // After a cut body or a false length the client can no longer tell where the next reply starts,
  // so the connection is not reused.
  return !cut && lengthTrue && !requestWantsClose && reply.framing != WebReply::Framing::Close;
}

// Returns false when the peer is stopping, which also ends the wait early; new requests wake it
// too, but the predicate sends it back to waiting.
bool TestWebPeer::Sleep(int ms) {
  std::unique_lock<std::mutex> hold(m_lock);
  m_changed.wait_for(hold, std::chrono::milliseconds(ms), [&] { return m_stopping.load(); });
  return !m_stopping;
}

}  // namespace qb::peer
