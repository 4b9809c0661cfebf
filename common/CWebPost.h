// Posts a file with text fields to a web page as a multipart form (the crash dump's post).
// The body is the text parts, the file part's header, the file itself read in pieces of
// 20480 bytes, and the closing boundary; HTTPS is verified as DoGet verifies it. Not
// thread-safe: one post at a time per object; objects share nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

class CWebPost {
 public:
  static constexpr char kBoundary[] = "---------------------------7d41e01b21063e";
  static constexpr size_t kPieceBytes = 20480;
  static constexpr size_t kMaxResponseBytes = 65536;

  // Progress reported to the status window, numbered as the Internet status codes.
  enum : int {
    kStatusConnecting = 20,
    kStatusRequestSent = 31,
    kStatusResponseReceived = 41,
    kStatusConnectionClosed = 51,
  };
  // Stands for the status window: receives (status message, 0, status).
  using StatusWindow = std::function<void(unsigned message, unsigned wParam, int status)>;

  CWebPost();
  virtual ~CWebPost();
  CWebPost(const CWebPost&) = delete;
  CWebPost& operator=(const CWebPost&) = delete;

  // Takes an http or https URL apart and clears the body text; false when it is neither.
  bool SetURL(const std::string& url);
  // Adds a text field, or replaces the value of one of that name.
  void AddField(const std::string& name, const std::string& value);
  // Posts the fields and the file under fileField. Returns 0 when the server took it (a 2xx
  // status); 1 when the file cannot be read, no URL is set or no connection can be made; the
  // HTTP status when it is not 2xx; otherwise the HTTP library's error number. error receives
  // the reason of every failure.
  int PostFile(const std::string& fileField, const std::string& contentType, const std::string& path,
               std::string& error);

  // The start of the server's last answer (at most kMaxResponseBytes) and its status.
  const std::string& GetResponse() const { return m_response; }
  int GetStatusCode() const { return m_statusCode; }

  void SetStatusWindow(StatusWindow window, unsigned message);
  // Posts (status message, 0, status) to the status window when one is set.
  virtual void OnStatusCallback(uintptr_t context, int status);

 private:
  std::string m_url;  // "" until a good URL is set
  std::map<std::string, std::string> m_fields;
  std::string m_bodyText;
  StatusWindow m_statusWindow;
  unsigned m_statusMessage = 0;
  std::string m_response;
  int m_statusCode = -1;
};
