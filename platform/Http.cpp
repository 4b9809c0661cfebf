/*
 * Runs blocking HTTP transfers through a libcurl that is loaded at run time and called only
 * through the function table from Api. PerformHttp checks the URL with SplitHttpUrl, sets up one
 * easy handle and runs it; libcurl then calls back on the same thread to deliver the body, fetch
 * the request body and ask about cancelling. Those callbacks can only tell libcurl to stop, so
 * they note the reason in a Transfer on the stack, and Classify combines it with libcurl's code.
 * Check Api().error before using any of its functions.
 */
#include "platform/Http.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <mutex>

#include "platform/SharedLibrary.h"

namespace qb::platform {

namespace {

// libcurl is loaded at the first request, so that a process that makes none does not map it
// and the libraries it pulls in. The library's soname has been this one since 2006.
constexpr char kCurlLibrary[] = "libcurl.so.4";

// The library's functions this file calls.
struct Curl {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_version_info) version_info = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_free) free = nullptr;
  std::string error;  // why the library cannot be used, "" when it can
};

// Function is deduced from the table's member, whose type comes from curl's own header, so the
// cast always matches the declaration. A missing symbol leaves the member null.
template <class Function>
bool Bind(const SharedLibrary& library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(library.FindSymbol(name));
  return function != nullptr;
}

// The library, loaded and initialised once; its error says why it cannot be used.
const Curl& Api() {
  // The language runs this initialiser once, with other threads waiting for it. A failure is kept
  // as well: later requests report the same error and the load is not tried again.
  static const Curl api = [] {
    Curl curl;
    SharedLibrary library;  // the code stays mapped after the handle goes (RTLD_NODELETE)
    if (library.OpenSystem(kCurlLibrary) != 0) {
      curl.error = std::string(kCurlLibrary) + ": " + library.ErrorText();
      return curl;
    }
    const bool bound =
        Bind(library, "curl_global_init", curl.global_init) && Bind(library, "curl_version_info", curl.version_info) &&
        Bind(library, "curl_easy_init", curl.easy_init) && Bind(library, "curl_easy_cleanup", curl.easy_cleanup) &&
        Bind(library, "curl_easy_setopt", curl.easy_setopt) && Bind(library, "curl_easy_perform", curl.easy_perform) &&
        Bind(library, "curl_easy_getinfo", curl.easy_getinfo) &&
        Bind(library, "curl_easy_strerror", curl.easy_strerror) &&
        Bind(library, "curl_slist_append", curl.slist_append) &&
        Bind(library, "curl_slist_free_all", curl.slist_free_all) && Bind(library, "curl_url", curl.url) &&
        Bind(library, "curl_url_cleanup", curl.url_cleanup) && Bind(library, "curl_url_set", curl.url_set) &&
        Bind(library, "curl_url_get", curl.url_get) && Bind(library, "curl_free", curl.free);
    if (!bound) {
      curl.error = std::string(kCurlLibrary) + " lacks a function this program calls";
      return curl;
    }
    // An older library would ignore options it does not know, among them the protocol limits.
    const curl_version_info_data* info = curl.version_info(CURLVERSION_NOW);
    // Version numbers are packed one byte per part, 8.5.0 being 0x080500, so a plain comparison
    // orders them.
    if (!info || info->version_num < LIBCURL_VERSION_NUM) {
      curl.error = std::string(kCurlLibrary) + " is older than " LIBCURL_VERSION;
      return curl;
    }
    if (curl.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) curl.error = std::string(kCurlLibrary) + " failed to start";
    return curl;
  }();
  return api;
}

// The deleters go through the table too, as the program does not call libcurl's functions
// directly. unique_ptr skips them for a null pointer, so they run only for objects the loaded
// library made.
struct EasyFree {
  void operator()(CURL* easy) const { Api().easy_cleanup(easy); }
};
struct ListFree {
  void operator()(curl_slist* list) const { Api().slist_free_all(list); }
};
struct UrlFree {
  void operator()(CURLU* url) const { Api().url_cleanup(url); }
};

// What the callbacks of one transfer share.
struct Transfer {
  const HttpRequest* request = nullptr;
  int64_t received = 0;
  bool tooLarge = false;
  bool sourceFailed = false;
  bool cancelled = false;
};

// Counts each piece and passes it on. A piece that would cross the limit is refused whole and
// never reaches the sink: with a limit of 100 and 90 received, 10 bytes pass and 11 fail.
// Subtracting instead of adding keeps the test from overflowing when the limit is INT64_MAX.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  if (static_cast<int64_t>(bytes) > transfer->request->maxBodyBytes - transfer->received) {
    transfer->tooLarge = true;
    return 0;  // fails the transfer
  }
  transfer->received += static_cast<int64_t>(bytes);
  // Without a sink the body is still read, counted and limited, then dropped.
  if (transfer->request->bodySink) transfer->request->bodySink(data, bytes);
  return bytes;
}

// Returning 0 tells libcurl that the body has ended, which is also the answer when there is no
// source.
size_t OnSend(char* buffer, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  if (!transfer->request->bodySource) return 0;
  const ssize_t n = transfer->request->bodySource(buffer, size * count);
  if (n < 0) {
    transfer->sourceFailed = true;
    return CURL_READFUNC_ABORT;
  }
  return static_cast<size_t>(n);
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  // Called without testing for an empty function, because PerformHttp installs this callback only
  // when request.cancelled is set.
  if (!transfer->request->cancelled()) return 0;
  transfer->cancelled = true;
  return 1;  // ends the transfer
}

// Adds the CA file to the store that already holds the system's certificates.
CURLcode OnTlsContext(CURL*, void* context, void* user) {
  // user is the request's caFile, set through CURLOPT_SSL_CTX_DATA. The context is an SSL_CTX only
  // when libcurl itself uses OpenSSL.
  const auto* caFile = static_cast<const std::string*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(context));
  if (!store || X509_STORE_load_file(store, caFile->c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

// Most codes map directly. A write error or a callback abort has several possible causes, and
// there the flags in transfer decide.
HttpFailure Classify(CURLcode code, const Transfer& transfer) {
  switch (code) {
    case CURLE_OK:
      return HttpFailure::None;
    case CURLE_URL_MALFORMAT:
      return HttpFailure::BadUrl;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return HttpFailure::Connect;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return HttpFailure::Tls;
    // The scheme was checked before the request, so only a redirect can name another one.
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_TOO_MANY_REDIRECTS:
      return HttpFailure::Redirect;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpFailure::TimedOut;
    case CURLE_PARTIAL_FILE:
      return HttpFailure::PartialBody;
    case CURLE_WRITE_ERROR:
      return transfer.tooLarge ? HttpFailure::TooLarge : HttpFailure::Transfer;
    case CURLE_READ_ERROR:
    case CURLE_ABORTED_BY_CALLBACK:
      // Cancelling is tested first, so it wins when the body source has failed as well.
      if (transfer.cancelled) return HttpFailure::Cancelled;
      return transfer.sourceFailed ? HttpFailure::BodySource : HttpFailure::Transfer;
    default:
      return HttpFailure::Transfer;
  }
}

// Returns one part of a parsed URL, or "" when it is absent. libcurl allocates the text, so it is
// copied and given back through libcurl's own free.
std::string Part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (Api().url_get(url, part, &text, flags) != CURLUE_OK || !text) return {};
  std::string value(text);
  Api().free(text);
  return value;
}

}  // namespace

bool SplitHttpUrl(const std::string& url, UrlParts& parts) {
  const Curl& curl = Api();
  if (!curl.error.empty()) return false;
  std::unique_ptr<CURLU, UrlFree> handle(curl.url());
  if (!handle || curl.url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  UrlParts out;
  out.scheme = Part(handle.get(), CURLUPART_SCHEME);
  // libcurl's parser accepts other schemes it knows, such as ftp, so they are turned away here.
  if (out.scheme != "http" && out.scheme != "https") return false;
  out.host = Part(handle.get(), CURLUPART_HOST);
  // The flag makes libcurl supply the scheme's default port when the URL names none. The parser
  // has already checked an explicit port, so stoi gets digits only.
  const std::string port = Part(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  out.port = port.empty() ? 0 : std::stoi(port);
  out.object = Part(handle.get(), CURLUPART_PATH);
  if (out.object.empty()) out.object = "/";
  const std::string query = Part(handle.get(), CURLUPART_QUERY);
  if (!query.empty()) out.object += "?" + query;
  if (out.host.empty() || out.port <= 0) return false;
  parts = std::move(out);
  return true;
}

// An HTTP error status is not a failure here: a 404 whose body arrives completely gives failure
// None and status 404. Callers must look at both.
HttpResult PerformHttp(const HttpRequest& request) {
  HttpResult result;
  const Curl& curl = Api();
  if (!curl.error.empty()) {
    result.failure = HttpFailure::NoRequest;
    result.code = CURLE_FAILED_INIT;
    result.message = curl.error;
    return result;
  }
  UrlParts parts;
  if (!SplitHttpUrl(request.url, parts)) {
    result.failure = HttpFailure::BadUrl;
    result.message = "not an http or https URL";
    return result;
  }
  std::unique_ptr<CURL, EasyFree> easy(curl.easy_init());
  if (!easy) {
    result.failure = HttpFailure::NoRequest;
    result.code = CURLE_FAILED_INIT;
    result.message = curl.easy_strerror(CURLE_FAILED_INIT);
    return result;
  }
  CURL* e = easy.get();
  Transfer transfer;
  transfer.request = &request;
  char error[CURL_ERROR_SIZE] = {};

  curl_slist* list = nullptr;
  std::vector<std::string> lines = request.headers;
  // A header line with nothing after its colon removes the header libcurl would otherwise add by
  // itself.
  if (request.method == "POST") lines.push_back("Expect:");  // the body follows the header at once
  for (const std::string& line : lines) {
    // A failed append returns null and leaves the old list valid, so list is replaced only by a
    // non-null result; otherwise the earlier entries would leak.
    if (curl_slist* next = curl.slist_append(list, line.c_str())) list = next;
  }
  // libcurl keeps the pointer and does not copy the list, so this owner has to live until
  // easy_perform returns.
  std::unique_ptr<curl_slist, ListFree> headers(list);

  curl.easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl.easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its time-outs, which would be unsafe in a process with
  // several threads.
  curl.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(e, CURLOPT_ERRORBUFFER, error);
  curl.easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 demands that the certificate matches the host name.
  curl.easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl.easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!request.caFile.empty()) {
    curl.easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);  // the store gets our file: never share it
    curl.easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, OnTlsContext);
    curl.easy_setopt(e, CURLOPT_SSL_CTX_DATA, const_cast<std::string*>(&request.caFile));
  }
  if (!request.userAgent.empty()) curl.easy_setopt(e, CURLOPT_USERAGENT, request.userAgent.c_str());
  curl.easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connectTimeoutMs));
  curl.easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // libcurl takes whole seconds, so the time is rounded up: 1500 ms becomes 2 s, and 1 ms becomes
  // 1 s rather than 0, which would switch the stall test off.
  curl.easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>((request.stallTimeoutMs + 999) / 1000));
  if (request.followRedirects) {
    curl.easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl.easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(request.maxRedirects));
    // A request that began on https may only be redirected to https; one that began on http may go
    // to either.
    curl.easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, parts.scheme == "https" ? "https" : "http,https");
  }
  curl.easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl.easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
  if (request.method == "POST") {
    curl.easy_setopt(e, CURLOPT_POST, 1L);
    // The size becomes the Content-Length; the bytes themselves come from OnSend, as no POSTFIELDS
    // are set.
    curl.easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.bodySize));
    curl.easy_setopt(e, CURLOPT_READFUNCTION, OnSend);
    curl.easy_setopt(e, CURLOPT_READDATA, &transfer);
  } else {
    // Any method other than the exact text "POST" is sent as GET.
    curl.easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }
  if (headers) curl.easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  if (request.cancelled) {
    curl.easy_setopt(e, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl.easy_setopt(e, CURLOPT_XFERINFODATA, &transfer);
    // Progress calls are off by default, and without this line OnProgress would never run.
    curl.easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  }

  const CURLcode code = curl.easy_perform(e);
  long status = 0;
  // Read after failures too, since a transfer can break after the response header: a body cut
  // short can give status 200 together with PartialBody.
  if (curl.easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status > 0) {
    result.status = static_cast<int>(status);
  }
  curl_off_t length = -1;
  if (curl.easy_getinfo(e, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK) {
    result.contentLength = length;
  }
  result.bodyBytes = transfer.received;
  result.failure = Classify(code, transfer);
  if (code != CURLE_OK) {
    result.code = code;
    // The error buffer holds the more detailed text but may stay empty; then the general text for
    // the code is used.
    result.message = error[0] ? error : curl.easy_strerror(code);
    // libcurl knows only that the write callback refused data, so its message is replaced by the
    // real reason.
    if (transfer.tooLarge) result.message = "the body exceeds its size limit";
  }
  return result;
}

}  // namespace qb::platform
