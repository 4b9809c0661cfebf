/*
 * Fetches the updater program and stores it once its signature has been checked, with one retry.
 * DownloadUpdateFile records the request under m_lock and posts MSG_DOWNLOAD; OnMessage makes the
 * first attempt through DoGetFile, and a failure sets the interval on which DoWork makes the next.
 * DoCompleted ends a request by setting the state and firing the event. While the state is
 * kDownloading a new request is dropped, so both attempts use the same url and target.
 */
#include "service/CAutoUpdateThread.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/FileHelpers.h"
#include "common/SignatureVerify.h"
#include "common/WebRequests.h"
#include "platform/File.h"
#include "service/CRegSettings.h"
#include "service/ServiceGlobals.h"
#include "service/JobSourceTrace.h"

namespace {

constexpr char kSignatureSuffix[] = ".sig";
// A signature is small; anything larger is not one.
constexpr int64_t kMaxSignatureBytes = 16 * 1024;
constexpr mode_t kUpdateFolderMode = 0755;
constexpr mode_t kUpdaterMode = 0755;

bool IsHttps(const std::string& url) { return strncasecmp(url.c_str(), "https://", 8) == 0; }

}  // namespace

CAutoUpdateThread::CAutoUpdateThread(const std::string& name, int intervalMs, int retryDelayMs)
    : CBaseWorkerThread(name, intervalMs), m_retryDelayMs(retryDelayMs) {}

int CAutoUpdateThread::GetVersion() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_version;
}

int CAutoUpdateThread::DownloadUpdateFile(const std::string& url, const std::string& target, int version) {
  {
    // The job source's commands and the client's account news may ask at the same moment.
    std::lock_guard<std::mutex> hold(m_lock);
    // This test and the change to kDownloading happen under one hold of m_lock, so when two
    // callers come at once only the first gets its request stored.
    if (m_resultState.load() == kDownloading) return 0;
    m_url = url;
    m_target = target;
    m_version = version;
    tbdprintf(JsInfo(), "CAutoUpdateThread::DownloadUpdateFile() saving %s to %s\n", MaskUrlSecrets(url).c_str(),
              target.c_str());
    if (!IsRunning()) StartThread(0);
    m_resultState = kDownloading;
  }
  PostMessageToThread(MSG_DOWNLOAD, 0, 0);
  return 0;
}

int CAutoUpdateThread::OnMessage(CWorkerThreadMessage* message) {
  if (message->m_id == MSG_DOWNLOAD) {
    tbdprintf(JsInfo(), "CAutoUpdateThread::OnMessage() Calling DoGetFile()\n");
    // Every request gets its own attempts.
    m_attempts = 0;
    if (DoGetFile() != 0) {
      ++m_attempts;
      // The retry delay doubles as the mark of a pending retry, which DoWork looks for before it
      // does anything.
      SetInterval(m_retryDelayMs);
    } else {
      DoCompleted(1);
    }
  }
  return CBaseWorkerThread::OnMessage(message);
}

void CAutoUpdateThread::Cancel() {
  // DoGet is handed a callback that reads this flag, which is how a transfer under way learns of
  // the stop.
  m_cancelled.store(true);
  SetStopFlag();
}

int CAutoUpdateThread::DoWork() {
  if (GetInterval() != m_retryDelayMs || m_cancelled.load()) return 0;
  // OnMessage leaves m_attempts at 1 after the first failure. The next call here sees 1 and tries
  // again; if that fails too, the call after it sees 2, which equals kAttempts, and reports. A
  // failure is therefore announced one interval after the last attempt.
  const int attempt = m_attempts++;
  if (attempt >= kAttempts) {
    SetInterval(0);
    DoCompleted(0);
  } else if (DoGetFile() == 0) {
    SetInterval(0);
    DoCompleted(1);
  }
  return 0;
}

int CAutoUpdateThread::DoGetFile() {
  std::string url, target;
  {
    // Working on copies lets the lock go before the transfer, so GetVersion and DownloadUpdateFile
    // do not wait for the network.
    std::lock_guard<std::mutex> hold(m_lock);
    url = m_url;
    target = m_target;
  }
  const std::string shownUrl = MaskUrlSecrets(url);
  tbdprintf(JsInfo(), "CAutoUpdateThread::DoGetFile() getting file %s\n", shownUrl.c_str());
  if (!IsHttps(url)) {
    tbdprintf(JsError(), "CAutoUpdateThread::DoGetFile() update refused: %s is not HTTPS\n", shownUrl.c_str());
    return kRequestFailed;
  }
  int status = -1;
  int length = 0;
  std::string body;
  const int result = DoGet(url.c_str(), status, body, length, kDoGetMaxBytes, [this] { return m_cancelled.load(); });
  if (result != 0 || status != 200 || body.empty()) {
    tbdprintf(JsError(), "CAutoUpdateThread::DoGetFile() returned %d HTTP Response=%d\n", result, status);
    return kRequestFailed;
  }
  // Checked while the body is still in memory: the same bytes are written below, and a refusal
  // leaves the folder and the target untouched.
  if (const int checked = CheckSignature(url, body); checked != 0) return checked;

  std::string folder, name;
  SplitPath(target, folder, name);
  // mkdir makes a single level, so the folder's parent must exist already.
  if (!IsDirectoryLong(folder) && mkdir(folder.c_str(), kUpdateFolderMode) != 0) {
    // These traces name CUpdaterThread, as the log always has; the code is CAutoUpdateThread's.
    tbdprintf(JsError(), "CUpdaterThread::DoGetFile() ERROR making source folder %s error=%d\n", folder.c_str(), errno);
    return kFolderFailed;
  }
  // The tray starts what lies there: only this process's user may change the folder.
  if (!qb::platform::IsFolderWritableOnlyBy(folder, geteuid())) {
    tbdprintf(JsError(), "CUpdaterThread::DoGetFile() ERROR making source folder %s error=%d\n", folder.c_str(), EPERM);
    return kFolderFailed;
  }
  qb::platform::AtomicFileWriter writer;
  if (!writer.Open(target, kUpdaterMode)) {
    tbdprintf(JsInfo(), "CAutoUpdateThread::DoGetFile() ERROR creating save file!! %s\n", target.c_str());
    return kFileFailed;
  }
  tbdprintf(JsInfo(), "CAutoUpdateThread::DoGetFile() saving file %s\n", target.c_str());
  if (!writer.Write(body) || !writer.Commit()) {
    tbdprintf(JsError(), "CAutoUpdateThread::DoGetFile() ERROR writing %s: %s\n", target.c_str(), std::strerror(errno));
    return kFileFailed;
  }
  return 0;
}

// Refuses the body unless a key is set, the key file passes CheckTrustedFile and the signature
// verifies. The key comes first, so without a usable one no signature is requested from the
// server.
int CAutoUpdateThread::CheckSignature(const std::string& url, const std::string& body) {
  const std::string keyPath = g_regSettings.Get()->m_UpdatePublicKey.GetValue();
  if (keyPath.empty()) {
    tbdprintf(JsError(), "CAutoUpdateThread::DoGetFile() update refused: no public key is set (UpdatePublicKey)\n");
    return kUpdateRefused;
  }
  if (const int error = qb::platform::CheckTrustedFile(keyPath); error != 0) {
    tbdprintf(JsError(), "CAutoUpdateThread::DoGetFile() update refused: the key %s is not trusted: %s\n",
              keyPath.c_str(), std::strerror(error));
    return kUpdateRefused;
  }
  int status = -1;
  int length = 0;
  std::string signature;
  const std::string signatureUrl = url + kSignatureSuffix;
  const int result =
      DoGet(signatureUrl.c_str(), status, signature, length, kMaxSignatureBytes, [this] { return m_cancelled.load(); });
  if (result != 0 || status != 200) {
    tbdprintf(JsError(), "CAutoUpdateThread::DoGetFile() update refused: no signature (%d HTTP Response=%d)\n", result,
              status);
    return kUpdateRefused;
  }
  std::string why;
  if (!VerifyDetachedSignature(keyPath, body, signature, why)) {
    tbdprintf(JsError(), "CAutoUpdateThread::DoGetFile() update refused: %s\n", why.c_str());
    return kUpdateRefused;
  }
  return 0;
}

void CAutoUpdateThread::DoCompleted(int ok) {
  if (ok) {
    tbdprintf(JsInfo(), "CAutoUpdateThread::DoCompleted() SUCCESS\n");
    m_resultState = kSucceeded;
  } else {
    tbdprintf(JsInfo(), "CAutoUpdateThread::DoCompleted() FAILURE\n");
    m_resultState = kFailed;
  }
  // The state is set before the event fires, so a listener that calls GetResultState sees the
  // outcome, and one that asks for another download is not turned away as busy.
  m_completeEvents.Fire(m_resultState.load());
}
