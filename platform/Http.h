// HTTP and HTTPS requests on libcurl, which is loaded at the first call: one blocking request
// at a time per call, the body streamed in and out through callbacks. HTTPS always verifies
// the certificate chain (the system store plus an optional CA file) and the host name; a
// redirect from HTTPS to HTTP is refused. When the library cannot be loaded, or is older than
// the one built against, every request fails with NoRequest and no URL splits. Functions are
// thread-safe; a request object is used by one thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qb::platform {

// The parts of an http or https URL.
struct UrlParts {
  std::string scheme;  // "http" or "https", lower case
  std::string host;
  int port = 0;        // the explicit port, else 80 or 443
  std::string object;  // path and query, "/" at least
};

// Splits url; false when it cannot be parsed or its scheme is neither http nor https.
bool SplitHttpUrl(const std::string& url, UrlParts& parts);

// Why a request failed.
enum class HttpFailure {
  None,
  BadUrl,       // not an http(s) URL
  NoRequest,    // the request could not be set up
  Connect,      // the host name did not resolve or no connection could be made
  Tls,          // the handshake or the certificate check failed
  Redirect,     // a redirect was refused (to another scheme than allowed, or too many)
  TimedOut,
  BodySource,   // the request body's source failed
  PartialBody,  // the connection ended before the announced body was complete
  TooLarge,     // the response body exceeded maxBodyBytes
  Cancelled,    // the caller's cancel test said so
  Transfer,     // any other failure while sending or receiving
};

struct HttpRequest {
  std::string method = "GET";        // "GET" or "POST"
  std::string url;
  std::vector<std::string> headers;  // "Name: value" lines added to the request
  std::string userAgent;
  std::string caFile;                // PEM file trusted besides the system store, "" for none
  bool followRedirects = false;
  int maxRedirects = 10;
  int connectTimeoutMs = 30000;
  int stallTimeoutMs = 60000;        // a transfer that moves no byte for this long fails

  // The request body (POST): bodySize bytes taken from bodySource, which fills up to size
  // bytes of buffer and returns how many it wrote, 0 at the end, or -1 on failure.
  int64_t bodySize = 0;
  std::function<ssize_t(char* buffer, size_t size)> bodySource;

  // The response body is handed to bodySink piece by piece; more than maxBodyBytes fails the
  // request with TooLarge.
  std::function<void(const char* data, size_t size)> bodySink;
  int64_t maxBodyBytes = INT64_MAX;

  // Asked at least once a second while the request runs (on the calling thread); true ends it
  // with Cancelled.
  std::function<bool()> cancelled;
};

struct HttpResult {
  HttpFailure failure = HttpFailure::None;
  int code = 0;              // the library's error number, 0 on success
  std::string message;       // the library's description of the failure
  int status = -1;           // the last HTTP status received, -1 when none
  int64_t contentLength = -1;  // the announced body length, -1 when none was announced
  int64_t bodyBytes = 0;       // body bytes received
};

// Runs the request to its end.
HttpResult PerformHttp(const HttpRequest& request);

}  // namespace qb::platform
