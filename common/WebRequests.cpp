/*
 * Chooses the web base address, prepares text for URLs and traces, and runs GET requests.
 * GetServerBaseUrl tries the test base, the configured address and the built-in sites in that
 * order. DoGet hands PerformHttp a request whose sink fills the caller's block, then turns the
 * outcome into the result codes. The CA file and the test base are shared by all threads; one
 * mutex guards both and is held only while they are copied or set.
 */
#include "common/WebRequests.h"

#include <cctype>
#include <exception>
#include <mutex>

#include "common/CRegIntItem.h"
#include "common/CRegStrItem.h"
#include "platform/Http.h"
#include "trace/Trace.h"

namespace {

std::mutex g_settingsLock;
std::string g_caFile;       // guarded by g_settingsLock
std::string g_baseForTest;  // guarded by g_settingsLock

constexpr size_t kMaxExceptionText = 1000;

// Returns the first match at or after from, or npos. The casts are needed because tolower is
// undefined for negative char values.
size_t FindNoCase(const std::string& text, const std::string& key, size_t from) {
  for (size_t i = from; i + key.size() <= text.size(); ++i) {
    size_t j = 0;
    while (j < key.size() && std::tolower(static_cast<unsigned char>(text[i + j])) ==
                                 std::tolower(static_cast<unsigned char>(key[j]))) {
      ++j;
    }
    if (j == key.size()) return i;
  }
  return std::string::npos;
}

}  // namespace

void SetWebCaFile(const std::string& path) {
  std::lock_guard<std::mutex> hold(g_settingsLock);
  g_caFile = path;
}

std::string GetWebCaFile() {
  std::lock_guard<std::mutex> hold(g_settingsLock);
  return g_caFile;
}

void SetServerBaseUrlForTest(const std::string& base) {
  std::lock_guard<std::mutex> hold(g_settingsLock);
  g_baseForTest = base;
}

std::string GetServerBaseUrl() {
  {
    std::lock_guard<std::mutex> hold(g_settingsLock);
    // The test base is returned as given, neither checked nor stripped of a trailing "/".
    if (!g_baseForTest.empty()) return g_baseForTest;
  }
  // Read at every use, never written: a setting changed while the program runs counts.
  const CRegStrItem configured("State", kWebBaseSetting, "", 1);
  std::string base = configured.GetValue();
  if (!base.empty()) {
    if (IsWebBase(base)) {
      while (base.ends_with('/')) base.pop_back();
      return base;
    }
    tbdprintf(TB_WARN, "GetServerBaseUrl() %s is no http(s) address, not used\n", kWebBaseSetting);
  }
  const CRegIntItem staging("State", "Staging", 0, 1, qb::platform::RegistryHive::CurrentUser);
  return staging.GetValue() == kStagingSiteValue ? QB_WEB_STAGING_URL : QB_WEB_BASE_URL;
}

bool IsWebBase(std::string_view text) {
  const bool https = text.starts_with("https://");
  if (!https && !text.starts_with("http://")) return false;
  const std::string_view rest = text.substr(https ? 8 : 7);
  if (rest.empty() || rest.front() == '/') return false;
  for (const char c : rest) {
    // The cast lets bytes from 0x80 up pass; as negative chars they would count as below the
    // blank.
    if (static_cast<unsigned char>(c) <= ' ' || c == '?' || c == '#' || c == '\\' || c == 0x7f) return false;
  }
  return true;
}

std::string GetMinidumpUrl() { return GetServerBaseUrl() + "/urls/minidump.aspx"; }

std::string EncodeQueryValue(std::string_view value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    // The ranges are spelled out so that the result does not depend on the locale. "a b&c" becomes
    // "a%20b%26c".
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      out += kDigits[byte >> 4];
      out += kDigits[byte & 0x0F];
    }
  }
  return out;
}

// Keys match in any case and anywhere in the text, also at the end of a longer key. Without a "&"
// or "#" the value runs to the end, so in an error message everything after the key is hidden.
std::string MaskUrlSecrets(const std::string& url) {
  std::string out = url;
  for (const std::string key : {"passwd=", "AccountCookie="}) {
    size_t at = 0;
    while ((at = FindNoCase(out, key, at)) != std::string::npos) {
      const size_t value = at + key.size();
      size_t end = out.find_first_of("&#", value);
      if (end == std::string::npos) end = out.size();
      out.replace(value, end - value, "***");
      // The search goes on behind the mask, which guarantees an end: in "passwd=abc&x=1" the value
      // spans 7 to 10 and the next search starts at 10.
      at = value + 3;
    }
  }
  return out;
}

int DoGet(const char* url, int& status, std::string& block, int& length, int64_t maxBytes,
          const std::function<bool()>& cancelled) {
  tbdprintf(TB_INFO, "DoGet: url=%s\n", url ? MaskUrlSecrets(url).c_str() : "null");
  // The outputs are reset before the first return, so an early failure leaves no data of an
  // earlier call.
  block.clear();
  length = 0;
  status = -1;
  if (!url) return -1;
  try {
    tbdprintf(TB_INFO, "   parsing... \n");
    qb::platform::UrlParts parts;
    if (!qb::platform::SplitHttpUrl(url, parts)) return -1;
    tbdprintf(TB_INFO, "   session... \n");
    qb::platform::HttpRequest request;
    request.url = url;
    request.userAgent = kDoGetUserAgent;
    request.caFile = GetWebCaFile();
    request.followRedirects = true;
    request.headers = {"Cache-Control: no-cache"};
    request.maxBodyBytes = maxBytes;
    request.bodySink = [&block](const char* data, size_t size) { block.append(data, size); };
    request.cancelled = cancelled;
    tbdprintf(TB_INFO, "   get connection... \n");
    tbdprintf(TB_INFO, "   open request... \n");
    tbdprintf(TB_INFO, "   send request... \n");
    const qb::platform::HttpResult result = qb::platform::PerformHttp(request);
    tbdprintf(TB_INFO, "   send request retd %s ok... \n", result.status > 0 ? "" : "not ");
    // Kept before the failure test, so a request that breaks off after its status line still
    // reports the status.
    if (result.status > 0) status = result.status;
    if (result.failure != qb::platform::HttpFailure::None) {
      tbdprintf(TB_INFO, "   send request excepted, error=%d... \n", result.code);
      const std::string text = MaskUrlSecrets(result.message).substr(0, kMaxExceptionText);
      tbdprintf(TB_WARN, "   CInternetException: %s \n", text.c_str());
      // The sink may already have added part of the body; a failed request hands none of it out.
      block.clear();
      if (result.failure == qb::platform::HttpFailure::Connect) return -1;
      if (result.failure == qb::platform::HttpFailure::Cancelled) return -11;
      return result.failure == qb::platform::HttpFailure::NoRequest ? -2 : -10;
    }
    tbdprintf(TB_INFO, "   get status... \n");
    tbdprintf(TB_INFO, "DoGet: status = %d\n", status);
    tbdprintf(TB_INFO, "   get info... \n");
    tbdprintf(TB_INFO, "   reading... \n");
    // Fits an int as long as maxBytes stays below 2 GiB; the default is 64 MiB.
    length = static_cast<int>(block.size());
    tbdprintf(TB_INFO, "DoGet: content len = %d\n", length);
    // An empty body fails even with status 200. The status itself is not judged here, so a caller
    // must check it even when the result is 0.
    if (length == 0) {
      tbdprintf(TB_WARN, "   CInternetException: %s \n", "the reply has no body");
      return -10;
    }
    tbdprintf(TB_INFO, "   closing... \n");
    return 0;
  } catch (const std::exception&) {
    // Reached, for instance, when block cannot grow for lack of memory. status keeps what it had
    // by then.
    tbdprintf(TB_WARN, "   unknown exception! \n");
    block.clear();
    length = 0;
    return -11;
  }
}
