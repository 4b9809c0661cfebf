// A local web server on 127.0.0.1 with an ephemeral port, plain HTTP or HTTPS (with a
// certificate the test makes, see TestCerts.h). It records every request (request line,
// headers, the body after chunked decoding, and the raw bytes) and answers what the test
// scripts: any status and body, with Content-Length (true or false), chunked or ended by the
// close; bodies cut short; redirects; dropped connections; delays. Connections are kept open
// between requests unless a reply ends them. All methods are thread-safe; every connection
// is served by its own thread, which runs the handler.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "PeerListener.h"
#include "TestCerts.h"

namespace qb::peer {

using WebHeaders = std::vector<std::pair<std::string, std::string>>;

// One request as it arrived.
struct WebRequest {
  std::string method;
  std::string target;   // path and query as sent
  std::string version;  // "HTTP/1.1"
  WebHeaders headers;   // in the order sent
  std::string body;     // after chunked decoding
  bool chunked = false;
  std::string raw;      // every byte of the request, head and body as sent
  int connection = 0;   // 1 for the first connection the peer accepted, and so on

  // The first value of a header, compared without case; "" when it is missing.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
  // The target without its query.
  std::string Path() const;
};

// The answer to one request.
struct WebReply {
  enum class Framing {
    Length,   // Content-Length (announcedLength, or the body's size)
    Chunked,  // Transfer-Encoding: chunked, in pieces of chunkBytes
    Close,    // no length: the body ends when the connection closes
  };
  int status = 200;
  std::string reason;  // "" picks the usual phrase
  WebHeaders headers;
  std::string body;
  Framing framing = Framing::Length;
  int64_t announcedLength = -1;        // Length: the Content-Length sent; -1 for the body's size
  size_t chunkBytes = 1000;            // Chunked: bytes per chunk
  int64_t sendBodyBytes = -1;          // >= 0: only this many body bytes, then the connection drops
  bool drop = false;                   // the connection drops without an answer
  int delayMs = 0;                     // waits this long before answering

  static WebReply Text(int status, std::string body);
  static WebReply Redirect(int status, std::string location);
  static WebReply Drop();
};

using WebHandler = std::function<WebReply(const WebRequest& request)>;

class TestWebPeer {
 public:
  // Plain HTTP.
  TestWebPeer();
  // HTTPS with this certificate.
  explicit TestWebPeer(CertAndKey serverCert);
  ~TestWebPeer();
  TestWebPeer(const TestWebPeer&) = delete;
  TestWebPeer& operator=(const TestWebPeer&) = delete;

  // Listens on 127.0.0.1 at a free port; false on failure.
  bool Start();
  // Ends every connection and joins every thread.
  void Stop();
  int Port() const { return m_listener.Port(); }
  bool IsHttps() const { return m_https; }
  // "http://" or "https://", host, ":" and the port; no trailing "/".
  std::string BaseUrl(const std::string& host = "127.0.0.1") const;

  // The reply for requests whose path (without query) is path; it wins over the handler.
  void SetReply(const std::string& path, WebReply reply);
  // Answers every request no path reply covers; without one the answer is 404.
  void SetHandler(WebHandler handler);

  std::vector<WebRequest> Requests() const;
  // True once count requests were recorded, within timeoutMs.
  bool WaitForRequests(size_t count, int timeoutMs) const;
  int Connections() const { return m_connections.load(); }
  int HandshakeFailures() const { return m_handshakeFailures.load(); }

 private:
  struct Connection;

  void Accept(qb::platform::FileHandle socket);
  void Serve(Connection& connection, int index);
  bool ReadRequest(Connection& connection, WebRequest& request);
  // Sends the reply; false when the connection is to end after it.
  bool SendReply(Connection& connection, const WebReply& reply, bool requestWantsClose);
  // Waits until the peer stops or ms pass; false when it stopped.
  bool Sleep(int ms);

  const bool m_https;
  const CertAndKey m_serverCert;
  void* m_context = nullptr;  // SSL_CTX, HTTPS only
  PeerListener m_listener;
  std::atomic<bool> m_stopping{false};

  mutable std::mutex m_lock;
  mutable std::condition_variable m_changed;  // signalled on every record and on stop
  // guarded by m_lock:
  std::map<std::string, WebReply> m_replies;
  WebHandler m_handler;
  std::vector<std::unique_ptr<Connection>> m_connectionList;
  std::vector<WebRequest> m_requests;

  std::atomic<int> m_connections{0};
  std::atomic<int> m_handshakeFailures{0};
};

}  // namespace qb::peer
