// The first-run set-up thread ("ClientStartupThread"): it asks the product site's provisioning
// page about this installation and, as the answers require, has the welcome window ask the
// user for the account, the install type and what to back up. It talks to the window only
// through the five messages below, posted through the program's IUiSink with lParam 0; the
// window answers through the setters, each of which wakes the thread with a worker message.
// Exactly one WM_THREAD_COMPLETE ends the conversation; the window then stops the thread and
// reads the results.
//
// Both requests go only to an https address, verified against the system's certificates and
// the tray's CA-file setting (a plain http site ends the set-up with a text saying so); the
// query values are percent-encoded. No trace shows the
// password, the account cookie or the reply's password.
//
// Thread-safe: setters and getters may be called from any thread; the fields are guarded by
// one lock. The sink and the service interface must outlive the thread; the destructor ends
// a request under way and stops the thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/CBaseWorkerThread.h"
#include "platform/Sync.h"
#include "tray/ProvisionResult.h"
#include "tray/uiclient/IUiSink.h"

class CQBServiceInterface;

// The set-up messages: wParam the step reached (1 before the first request, 2 before the
// second).
inline constexpr const char* WM_NEXT_STEP = "CClientStartupThread::WM_NEXT_STEP";
// wParam 0 on the first question, 1 after a failed attempt; answer with SetAccountInfo.
inline constexpr const char* WM_ASK_USERPASS = "CClientStartupThread::WM_ASK_USERPASS";
// Answer with SetInstallMode.
inline constexpr const char* WM_ASK_INSTALL_TYPE = "CClientStartupThread::WM_ASK_INSTALL_TYPE";
// Answer with SetScanEverything.
inline constexpr const char* WM_ASK_WHATTOBACKUP = "CClientStartupThread::WM_ASK_WHATTOBACKUP";
// The set-up ended; GetResult tells how.
inline constexpr const char* WM_THREAD_COMPLETE = "CClientStartupThread::WM_THREAD_COMPLETE";

// Install modes, as the service stores them.
enum InstallMode { kInstallUnknown = 0, kInstallNew = 1, kInstallMoving = 2, kInstallRestoring = 3 };

class CClientStartupThread : public CBaseWorkerThread {
 public:
  static constexpr char kThreadName[] = "ClientStartupThread";
  static constexpr int kIntervalMs = 50;
  static constexpr int kFirstRequestDelayMs = 3000;
  // The retryable failure of the second request that ends the set-up with 15.
  static constexpr int kMaxRetries = 4;
  // The largest reply read.
  static constexpr int64_t kMaxReplyBytes = 64 * 1024;

  // The worker messages of the setters.
  enum WorkerMessage { kMsgAccountGiven = 0, kMsgInstallTypeGiven = 1, kMsgWhatToBackupGiven = 2 };

  // sink carries the messages; service gives the install GUID (nullptr: none). The first
  // request goes out firstRequestDelayMs after the start.
  CClientStartupThread(IUiSink* sink, CQBServiceInterface* service, int firstRequestDelayMs = kFirstRequestDelayMs);
  // Cancels a wait or request under way, stops the thread (5000 ms) and wipes the password.
  ~CClientStartupThread() override;

  // The account from the account dialog; create new is 1 for a new account.
  void SetAccountInfo(std::string email, std::string password, std::string federationKey, int createNew);
  void SetInstallMode(int mode);
  void SetScanEverything(int flag);
  // Where the messages go; 0: nowhere.
  void SetNotifyWindow(UiTarget window);

  std::string GetUserName() const;
  std::string GetPassword() const;
  int GetInstallMode() const;
  int GetScanEverything() const;
  int GetResult() const;
  // What went wrong, when the result's code and name cannot say it (a site address the set-up
  // may not use); "" otherwise.
  std::string GetResultText() const;
  // Overwrites the password held.
  void WipePassword();

  // A reply's ProvisionResult. Writes name, password and mode only as far as the reply gives
  // them: the error words leave all three; an "OK" reply sets what it holds.
  static int ParseResponse(const char* body, int64_t length, std::string& name, std::string& password, int& mode);
  // The MD5 (lower-case hex) of user name + password + install GUID + the provisioning salt,
  // as UTF-8; "" when the setup information holds no salt.
  std::string MakeAccountCookie() const;

 protected:
  void OnFirstRun() override;
  int OnMessage(CWorkerThreadMessage* message) override;

 private:
  using Query = std::vector<std::pair<std::string, std::string>>;

  void HitUrl1();
  void HitUrl2();
  // What the reply code of request 1 or 2 leads to: a question, or the end.
  void OnReply(int code, int request);
  // GETs GetProvisionUrl() with query: true with the reply when the server answered 200.
  bool Get(const char* method, const Query& query, std::string& reply);
  void Post(const char* name, intptr_t wParam = 0);
  void Complete(int result);

  IUiSink* const m_sink;
  CQBServiceInterface* const m_service;
  const int m_firstRequestDelayMs;
  qb::platform::Event m_cancel{true};  // set: end the wait or the request

  mutable std::mutex m_lock;  // guards everything below
  std::string m_userName;
  std::string m_password;
  int m_createAccount = 0;
  int m_installMode = kInstallUnknown;
  std::string m_federationKey;
  int m_scanEverything = 1;
  int m_result = kProvisionNone;
  std::string m_resultText;
  UiTarget m_notifyWindow = 0;
  std::string m_installGuid;
  std::string m_computerName;
  int m_retryCount = 0;
};
