/*
 * Posts a file with text fields as one multipart/form-data request. PostFile assembles the text
 * before and after the file in memory, while MultipartSource feeds the file from disk in pieces,
 * so a large file is not held in memory whole. The request pulls the body through bodySource and
 * pushes the answer through bodySink into m_response, and status callbacks go out on the way.
 * SetURL must succeed before PostFile, and the fields stay for later posts.
 */
#include "common/CWebPost.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/WebRequests.h"
#include "platform/File.h"
#include "platform/Http.h"
#include "platform/Process.h"
#include "trace/Trace.h"

namespace {

// A name inside a part header's double quotes: the quote and line breaks are escaped so
// that no name can end the header.
std::string HeaderName(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (c == '"') {
      out += "%22";
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  return out;
}

// Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole path is the name.
std::string BaseName(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// Hands out the body: the text parts, the file in pieces, the closing text.
class MultipartSource {
 public:
  // Keeps references to head and tail and does not own fd, so all three must outlive the source.
  MultipartSource(const std::string& head, int fd, int64_t fileBytes, const std::string& tail)
      : m_head(head), m_fd(fd), m_fileLeft(fileBytes), m_tail(tail) {}

  // Fills up to size bytes; 0 at the end, -1 when the file cannot be read to its length.
  ssize_t Next(char* buffer, size_t size) {
    // Each call serves one part only, so a count below size does not mean the end.
    if (m_headAt < m_head.size()) return Copy(m_head, m_headAt, buffer, size);
    if (m_fileLeft > 0) {
      // Capped at the bytes left, so a file that grew since its size was taken still sends just
      // the announced length.
      const size_t want = std::min({size, CWebPost::kPieceBytes, static_cast<size_t>(m_fileLeft)});
      const ssize_t n = qb::platform::ReadSome(m_fd, buffer, want);
      if (n <= 0) return -1;  // the file shrank or failed under the post
      m_fileLeft -= n;
      return n;
    }
    if (m_tailAt < m_tail.size()) return Copy(m_tail, m_tailAt, buffer, size);
    return 0;
  }
  // Every byte has been handed out.
  bool Finished() const { return m_headAt == m_head.size() && m_fileLeft == 0 && m_tailAt == m_tail.size(); }

 private:
  static ssize_t Copy(const std::string& text, size_t& at, char* buffer, size_t size) {
    const size_t n = std::min(size, text.size() - at);
    std::memcpy(buffer, text.data() + at, n);
    at += n;
    return static_cast<ssize_t>(n);
  }

  const std::string& m_head;
  size_t m_headAt = 0;
  int m_fd;
  int64_t m_fileLeft;
  const std::string& m_tail;
  size_t m_tailAt = 0;
};

}  // namespace

CWebPost::CWebPost() = default;

CWebPost::~CWebPost() = default;

bool CWebPost::SetURL(const std::string& url) {
  m_bodyText.clear();
  qb::platform::UrlParts parts;
  // A URL that cannot be split is dropped, which makes PostFile fail instead of posting to an
  // earlier address.
  m_url = qb::platform::SplitHttpUrl(url, parts) ? url : std::string();
  return !m_url.empty();
}

void CWebPost::AddField(const std::string& name, const std::string& value) { m_fields[name] = value; }

void CWebPost::SetStatusWindow(StatusWindow window, unsigned message) {
  m_statusWindow = std::move(window);
  m_statusMessage = message;
}

void CWebPost::OnStatusCallback(uintptr_t, int status) {
  if (m_statusWindow) m_statusWindow(m_statusMessage, 0, status);
}

// Returns 0 on success, 1 for a local, URL or connection failure, the code of another transport
// failure, or the HTTP status when it lies outside 200 to 299.
int CWebPost::PostFile(const std::string& fileField, const std::string& contentType,
                       const std::string& path, std::string& error) {
  const std::string boundary = kBoundary;
  m_bodyText.clear();
  for (const auto& [name, value] : m_fields) {
    m_bodyText += "--" + boundary + "\r\n";
    m_bodyText += "Content-Disposition: form-data; name=\"" + HeaderName(name) + "\"\r\n\r\n";
    m_bodyText += value + "\r\n";
  }
  m_bodyText += "--" + boundary + "\r\n";
  m_bodyText += "Content-Disposition: form-data; name=\"" + HeaderName(fileField) + "\"; filename=\"" +
                HeaderName(BaseName(path)) + "\"\r\n";
  m_bodyText += "Content-type: " + contentType + ";\r\n\r\n";
  // The leading line break ends the file part, whose bytes need not end in one.
  const std::string closing = "\r\n--" + boundary + "--\r\n";
  m_response.clear();
  m_statusCode = -1;

  qb::platform::FileHandle file = qb::platform::OpenFile(path, O_RDONLY | O_NOFOLLOW);
  // Asked of the open handle, so kind and size belong to the very file that is read.
  const int64_t fileBytes = file.IsOpen() && qb::platform::IsRegularFile(file.Get())
                                ? qb::platform::FileSizeOf(file.Get())
                                : -1;
  if (fileBytes < 0) {
    error = path + ": " + (file.IsOpen() ? "not a regular file" : std::strerror(errno));
    return 1;
  }
  if (m_url.empty()) {
    error = "no URL to post to";
    return 1;
  }

  MultipartSource source(m_bodyText, file.Get(), fileBytes, closing);
  qb::platform::HttpRequest request;
  request.method = "POST";
  request.url = m_url;
  request.userAgent = qb::platform::ProgramName();
  request.caFile = GetWebCaFile();
  request.headers = {std::string("Content-type: multipart/form-data; boundary=") + kBoundary,
                     "Cache-Control: no-cache", "Pragma: no-cache"};
  // Must equal what the source hands out: 300 bytes of head, a file of 1000 and a closing text of
  // 20 announce 1320.
  request.bodySize = static_cast<int64_t>(m_bodyText.size()) + fileBytes + static_cast<int64_t>(closing.size());
  bool sentReported = false;
  request.bodySource = [&](char* buffer, size_t size) {
    const ssize_t n = source.Next(buffer, size);
    // Checked after each piece, so the status goes out once, with the call that hands over the
    // last byte.
    if (!sentReported && source.Finished()) {
      sentReported = true;
      OnStatusCallback(1, kStatusRequestSent);
    }
    return n;
  };
  request.bodySink = [this](const char* data, size_t size) {
    // Beyond the limit the rest is dropped: with a limit of 1000 and 900 held, a piece of 200 adds
    // 100.
    m_response.append(data, std::min(size, kMaxResponseBytes - m_response.size()));
  };
  OnStatusCallback(1, kStatusConnecting);
  const qb::platform::HttpResult result = qb::platform::PerformHttp(request);
  m_statusCode = result.status;
  if (result.status > 0) OnStatusCallback(1, kStatusResponseReceived);
  OnStatusCallback(1, kStatusConnectionClosed);

  if (result.failure == qb::platform::HttpFailure::Connect || result.failure == qb::platform::HttpFailure::BadUrl) {
    error = result.message;
    return 1;
  }
  if (result.failure != qb::platform::HttpFailure::None) {
    tbdprintf(TB_INFO, "   send request excepted, error=%d... \n", result.code);
    error = result.message;
    // A code of 0 becomes 1, since 0 would read as success.
    return result.code != 0 ? result.code : 1;
  }
  if (result.status < 200 || result.status > 299) {
    error = "the server answered with status " + std::to_string(result.status);
    return result.status;
  }
  return 0;
}
