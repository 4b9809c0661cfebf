// The small web layer of the programs: the product site's addresses and a plain HTTP(S) GET.
// HTTPS is verified against the system's certificates plus the CA file set here; a redirect
// from HTTPS to HTTP is refused. All functions are thread-safe and keep no shared state but
// the CA file setting.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// The user agent of DoGet.
inline constexpr char kDoGetUserAgent[] = "User-Agent: QuilletBackup Service";
// The largest body DoGet reads; a larger one fails the request.
inline constexpr int64_t kDoGetMaxBytes = 64 * 1024 * 1024;
// The value of the user setting "State\Staging" that selects the staging site.
inline constexpr int32_t kStagingSiteValue = 1;

// A PEM file of certificates trusted besides the system's, for DoGet and CWebPost; "" for
// none. The programs set it from their settings at start.
void SetWebCaFile(const std::string& path);
std::string GetWebCaFile();

// The setting (in "State" under the program's own key and hive: the user's for the tray and
// the extension, the machine's for the service) that names another web base, such as a local
// or staging site.
inline constexpr char kWebBaseSetting[] = "WebBaseUrl";

// The web base address (scheme and host, no trailing "/"): the address the kWebBaseSetting
// setting names when it is an http(s) address; else the staging site when the user setting
// "Staging" in "State" holds kStagingSiteValue; else the product site.
std::string GetServerBaseUrl();
// Whether text is an http(s) address with a host and no query, fragment or blanks.
bool IsWebBase(std::string_view text);
// Tests: GetServerBaseUrl() answers base from now on; "" restores the sites above.
void SetServerBaseUrlForTest(const std::string& base);
// GetServerBaseUrl() + "/urls/minidump.aspx".
std::string GetMinidumpUrl();

// A value for a URL query: every byte but the unreserved characters of RFC 3986 (letters,
// digits, "-", ".", "_", "~") as "%" and two upper-case hex digits, so that "&", "=", "+",
// "#", "%", spaces and non-ASCII text arrive as typed.
std::string EncodeQueryValue(std::string_view value);

// The URL with the values of the query keys "passwd=" and "AccountCookie=" left out, for traces.
std::string MaskUrlSecrets(const std::string& url);

// An HTTP GET of url that follows redirects (never from HTTPS to HTTP). status is -1 until a
// status line arrives; block receives the whole body (chunked or not) and length its size.
// Results:
//     0  the body was read (status holds the HTTP status)
//    -1  no URL, not HTTP(S), or no connection
//    -2  the request could not be made
//   -10  the request failed: a certificate, a redirect, a body shorter than announced, a body
//        over maxBytes, an empty body, or any other transfer error (traced)
//   -11  any other failure, or cancelled (cancelled is asked at least once a second while the
//        request runs, on the calling thread; true ends it)
int DoGet(const char* url, int& status, std::string& block, int& length,
          int64_t maxBytes = kDoGetMaxBytes, const std::function<bool()>& cancelled = nullptr);
