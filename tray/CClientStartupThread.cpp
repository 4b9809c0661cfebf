/*
 * Carries out the account set-up exchange with the provisioning address on a worker thread.
 * OnFirstRun sends the first request; after that the setters store the user's answers and post a
 * message, and OnMessage takes the next step. ParseResponse turns a reply into a code, and OnReply
 * turns the code into the next question or the end of the set-up, announced to the notify window
 * through Post. m_lock guards the fields shared between threads and is released before a request
 * or a Post, since Post takes it again.
 */
#include "tray/CClientStartupThread.h"

#include <QByteArrayView>
#include <QString>
#include <QStringDecoder>
#include <QUrl>
#include <string_view>

#include "common/SecretSeal.h"
#include "common/WebRequests.h"
#include "platform/SystemInfo.h"
#include "trace/Trace.h"
#include "tray/CMD5.h"
#include "tray/CSetupInfo.h"
#include "tray/ClientVersion.h"
#include "tray/WebPages.h"
#include "tray/uiclient/CQBServiceInterface.h"

namespace {

constexpr uint32_t kStopWaitMs = 5000;

struct ErrorWord {
  const char* word;
  int code;
};

// Searched in this order; the last one found wins.
constexpr ErrorWord kErrorWords[] = {
    {"TOKEN_NOT_FOUND", kProvisionTokenNotFound},
    {"MISSING_GUID", kProvisionMissingGuid},
    {"MISSING_CNAME", kProvisionMissingCName},
    {"MULTIPLE_ENTRIES_FOUND", kProvisionMultipleEntriesFound},
    {"MISSING_UNAME", kProvisionMissingUname},
    {"RECORD_NOT_FOUND", kProvisionRecordNotFound},
    {"INVALID_PASSWORD", kProvisionInvalidPassword},
    {"INVALID_ACCOUNTCOOKIE", kProvisionInvalidAcctCookie},
    {"MISSING_ACCOUNTCOOKIE", kProvisionMissingAcctCookie},
    {"MISSING_PASSWORD", kProvisionMissingPassword},
    {"PREPARE_PROVISION_FAILED", kProvisionProvisionFailed},
    {"CREATE_ACCOUNT_FAILED", kProvisionCreateAccountFailed},
    {"INVALID_FEDERATION_KEY", kProvisionInvalidFederationKey},
    {"ACCOUNT_DISABLED", kProvisionAccountDisabled},
};

constexpr char kNameKey[] = "|NAME=";
constexpr char kPasswordKey[] = "|PASSWORD=";
constexpr char kModeKey[] = "|MODE=";

// Where the value that starts at begin ends: the next "|", else the next line feed, else the
// end of the text.
size_t ValueEnd(const std::string& text, size_t begin) {
  size_t end = text.find('|', begin);
  if (end == std::string::npos) end = text.find('\n', begin);
  return end == std::string::npos ? text.size() : end;
}

// The value of the first key in text, without a carriage return before its line end.
bool FindValue(const std::string& text, const char* key, std::string& value, bool stripCr) {
  const size_t at = text.find(key);
  // value is left untouched here, so the caller has to check the result before using it.
  if (at == std::string::npos) return false;
  const size_t begin = at + std::char_traits<char>::length(key);
  // In "OK|NAME=ann|PASSWORD=x" the key is found at 2, the value begins at 8 and ends at 11, which
  // gives "ann".
  value = text.substr(begin, ValueEnd(text, begin) - begin);
  if (stripCr && !value.empty() && value.back() == '\r') value.pop_back();
  return true;
}

// Counts UTF-8 characters by leaving out continuation bytes, those whose top bits are 10. The two
// bytes C3 A9 of one accented letter count as 1.
size_t CountChars(const std::string& text) {
  size_t chars = 0;
  for (const char c : text) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return chars;
}

}  // namespace

CClientStartupThread::CClientStartupThread(IUiSink* sink, CQBServiceInterface* service, int firstRequestDelayMs)
    : CBaseWorkerThread(kThreadName, kIntervalMs),
      m_sink(sink),
      m_service(service),
      m_firstRequestDelayMs(firstRequestDelayMs) {}

CClientStartupThread::~CClientStartupThread() {
  // Set before the stop: it ends the start delay and makes the cancel check of a running request
  // true, so the thread can return within the wait.
  m_cancel.Set();
  if (IsRunning()) StopThread(false, kStopWaitMs);
  WipePassword();
}

void CClientStartupThread::SetAccountInfo(std::string email, std::string password, std::string federationKey,
                                          int createNew) {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_userName = std::move(email);
    // The move below may release the old buffer, so its content is wiped first.
    WipeSecret(m_password);
    m_password = std::move(password);
    m_federationKey = std::move(federationKey);
    m_createAccount = createNew;
  }
  // Posted after the fields are stored, because the thread reads them as soon as it handles the
  // message.
  PostMessageToThread(kMsgAccountGiven, 0, 0);
}

// Stores the answer and lets the thread ask next what to back up; no further request is sent for
// it.
void CClientStartupThread::SetInstallMode(int mode) {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_installMode = mode;
  }
  PostMessageToThread(kMsgInstallTypeGiven, 0, 0);
}

void CClientStartupThread::SetScanEverything(int flag) {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_scanEverything = flag;
  }
  PostMessageToThread(kMsgWhatToBackupGiven, 0, 0);
}

void CClientStartupThread::SetNotifyWindow(UiTarget window) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_notifyWindow = window;
}

// The getters return copies made under the lock, so no caller keeps a reference to text that the
// thread may replace.
std::string CClientStartupThread::GetUserName() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_userName;
}

std::string CClientStartupThread::GetPassword() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_password;
}

int CClientStartupThread::GetInstallMode() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_installMode;
}

int CClientStartupThread::GetScanEverything() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_scanEverything;
}

int CClientStartupThread::GetResult() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_result;
}

std::string CClientStartupThread::GetResultText() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_resultText;
}

void CClientStartupThread::WipePassword() {
  std::lock_guard<std::mutex> hold(m_lock);
  WipeSecret(m_password);
}

void CClientStartupThread::OnFirstRun() {
  // A cancel during the delay ends the run before any request or notice.
  if (m_cancel.Wait(static_cast<uint32_t>(m_firstRequestDelayMs))) return;
  ApplyWebCaFileSetting();
  std::string guid;
  // Without a service the guid stays empty and the exchange still starts.
  if (m_service) m_service->GetServiceGuid(guid);
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_installGuid = guid;
    m_computerName = qb::platform::ComputerName();
  }
  Post(WM_NEXT_STEP, 1);
  HitUrl1();
}

int CClientStartupThread::OnMessage(CWorkerThreadMessage* message) {
  switch (message->m_id) {
    case kMsgAccountGiven:
      // Posted before the request, which holds this thread until it is answered or fails.
      Post(WM_NEXT_STEP, 2);
      HitUrl2();
      break;
    case kMsgInstallTypeGiven:
      Post(WM_ASK_WHATTOBACKUP);
      break;
    case kMsgWhatToBackupGiven:
      Post(WM_THREAD_COMPLETE);
      break;
    default:
      break;
  }
  return CBaseWorkerThread::OnMessage(message);
}

// Works on copies of the shared fields, so the lock is not held during the request and a getter
// called meanwhile does not wait for the network.
void CClientStartupThread::HitUrl1() {
  Query query;
  std::string name;
  std::string password;
  int mode = 0;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    query = {{"guid", m_installGuid}, {"cname", m_computerName}, {"version", kClientVersion},
             {"programid", GetSetupInfo().GetProgramId()}};
    name = m_userName;
    password = m_password;
    mode = m_installMode;
  }
  std::string reply;
  // Get has already reported a failure through Complete, or was cancelled, so nothing more is due
  // here.
  if (!Get("HitUrl1", query, reply)) return;
  // A known installation takes its account from the reply.
  const int code = ParseResponse(reply.data(), static_cast<int64_t>(reply.size()), name, password, mode);
  {
    std::lock_guard<std::mutex> hold(m_lock);
    // A reply with an error word leaves the three locals as they were copied, so the same values
    // are written back.
    m_userName = std::move(name);
    WipeSecret(m_password);
    m_password = std::move(password);
    m_installMode = mode;
  }
  WipeSecret(reply);
  // Comes after the account is stored, because the window may read it as soon as the notice
  // arrives.
  OnReply(code, 1);
}

void CClientStartupThread::HitUrl2() {
  Query query;
  int mode = 0;
  bool createAccount = false;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    query = {{"guid", m_installGuid},  {"cname", m_computerName},
             {"uname", m_userName},    {"passwd", m_password},
             {"version", kClientVersion}, {"programid", GetSetupInfo().GetProgramId()}};
    // A federation key of no or one character is treated as not given.
    if (CountChars(m_federationKey) > 1) query.emplace_back("FederationKey", m_federationKey);
    mode = m_installMode;
    createAccount = m_createAccount != 0;
  }
  // Outside the locked block on purpose: MakeAccountCookie takes m_lock itself, and a std::mutex
  // locked twice by one thread would hang.
  if (createAccount) {
    query.emplace_back("CreateAccount", "TRUE");
    query.emplace_back("AccountCookie", MakeAccountCookie());
  }
  std::string reply;
  const bool answered = Get("HitUrl2", query, reply);
  // Done before the check of answered, so that the secrets are wiped after a failed request too.
  for (auto& [key, value] : query) {
    if (key == "passwd" || key == "AccountCookie") WipeSecret(value);
  }
  if (!answered) return;
  // The user's own entries stay; only the install mode is taken.
  std::string scratchName;
  std::string scratchPassword;
  const int code = ParseResponse(reply.data(), static_cast<int64_t>(reply.size()), scratchName, scratchPassword, mode);
  WipeSecret(scratchPassword);
  WipeSecret(reply);
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_installMode = mode;
  }
  OnReply(code, 2);
}

// Decides the next step from the code and from which request was answered. Refused credentials
// after request 1 only lead to the first question (0) and are not counted. After request 2 each
// refusal adds to m_retryCount and asks again (1), until kMaxRetries ends the set-up. A failed
// account creation or a bad federation key can be answered by new entries only after request 2;
// after request 1 it completes with its code.
void CClientStartupThread::OnReply(int code, int request) {
  const bool credentials = code == kProvisionInvalidPassword || code == kProvisionRecordNotFound ||
                           (request == 2 && (code == kProvisionCreateAccountFailed ||
                                             code == kProvisionInvalidFederationKey));
  if (code == kProvisionNone) {
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_result = kProvisionNone;
    }
    Post(WM_ASK_WHATTOBACKUP);
  } else if (code == kProvisionNoInstallType) {
    Post(WM_ASK_INSTALL_TYPE);
  } else if (!credentials) {
    Complete(code);
  } else if (request == 1) {
    Post(WM_ASK_USERPASS, 0);
  } else {
    int retries = 0;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      retries = ++m_retryCount;
    }
    if (retries >= kMaxRetries) {
      Complete(kProvisionExceedMaxRetries);
    } else {
      Post(WM_ASK_USERPASS, 1);
    }
  }
}

// Returns true only for status 200, with the body in reply. Any other outcome wipes reply and,
// unless cancelled, completes with kProvisionConnection.
bool CClientStartupThread::Get(const char* method, const Query& query, std::string& reply) {
  std::string url = GetProvisionUrl();
  for (size_t i = 0; i < query.size(); ++i) {
    url += (i == 0 ? "?" : "&") + query[i].first + "=" + EncodeQueryValue(query[i].second);
  }
  // The query can carry the password and the account cookie, so the trace gets the masked form.
  tbdprintf(TB_INFO, "CClientStartupThread::%s() hitting URL:\n         url=%s\n", method, MaskUrlSecrets(url).c_str());
  const QUrl canonical(QString::fromStdString(url), QUrl::StrictMode);
  WipeSecret(url);
  if (!canonical.isValid() || canonical.scheme() != QLatin1String("https")) {
    const std::string base = GetServerBaseUrl();
    tbdprintf(TB_ERROR, "CClientStartupThread ERROR provisioning needs an https address: %s\n",
              MaskUrlSecrets(GetProvisionUrl()).c_str());
    {
      // The text is stored before Complete announces the end, so the window finds it. The block
      // must close first, because Complete locks m_lock again.
      std::lock_guard<std::mutex> hold(m_lock);
      m_resultText = "The set-up sends your account to the product site only over https, and the site's address " +
                     base + " (the setting " + kWebBaseSetting +
                     ") is not an https address.\n\nSet " + kWebBaseSetting +
                     " to the site's https address, or remove the setting to use the built-in site, then press "
                     "'Try Again'.";
    }
    Complete(kProvisionConnection);
    return false;
  }
  // The address sent is built from the QUrl that passed the check, not from the original text.
  std::string address = canonical.toString(QUrl::FullyEncoded).toStdString();
  int status = -1;
  int length = 0;
  // The callback lets the destructor's cancel event break off a transfer, and kMaxReplyBytes
  // limits the size of the reply.
  const int rc = DoGet(address.c_str(), status, reply, length, kMaxReplyBytes, [this] { return m_cancel.IsSet(); });
  WipeSecret(address);
  if (rc == 0 && status == 200) return true;
  WipeSecret(reply);
  if (m_cancel.IsSet()) return false;  // the window has gone
  if (rc != 0) tbdprintf(TB_ERROR, "CClientStartupThread ERROR request failed = %d\n", rc);
  tbdprintf(TB_ERROR, "CClientStartupThread ERROR server response = %d\n", status);
  Complete(kProvisionConnection);
  return false;
}

// Reads the reply in stages: decoding, error words, then the values.
// "OK|NAME=ann|PASSWORD=pw|MODE=MOVING" sets the name to ann, the password to pw and the mode to
// kInstallMoving, and returns kProvisionNone. Bad input or an error word returns early and leaves
// name, password and mode untouched.
int CClientStartupThread::ParseResponse(const char* body, int64_t length, std::string& name, std::string& password,
                                        int& mode) {
  if (!body || length < 5) return kProvisionBadParseInput;
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString decoded = decoder(QByteArrayView(body, static_cast<qsizetype>(length)));
  if (decoder.hasError()) return kProvisionBadParseInput;
  // Normalizing makes a letter followed by a combining accent the same text as the single accented
  // letter.
  const std::string text = decoded.normalized(QString::NormalizationForm_C).toStdString();

  // The trace gets a copy in which the password's value is replaced; ValueEnd bounds it just as
  // FindValue does below.
  std::string traced = text;
  if (const size_t at = traced.find(kPasswordKey); at != std::string::npos) {
    const size_t begin = at + std::char_traits<char>::length(kPasswordKey);
    traced.replace(begin, ValueEnd(traced, begin) - begin, "***");
  }
  tbdprintf(TB_INFO, "CClientStartupThread::ParseResponse() Response=%s\n", traced.c_str());

  int code = kProvisionNone;
  for (const ErrorWord& error : kErrorWords) {
    // A reply with both INVALID_PASSWORD and ACCOUNT_DISABLED ends as kProvisionAccountDisabled,
    // which stands later in the table.
    if (text.find(error.word) != std::string::npos) code = error.code;
  }
  // A reply with neither an error word nor the success mark counts as an unknown record, so
  // OnReply asks for the account instead of ending the set-up.
  if (code == kProvisionNone && text.find("OK|NAME") == std::string::npos) code = kProvisionRecordNotFound;
  if (code != kProvisionNone) {
    tbdprintf(TB_ERROR, "CClientStartupThread::ParseResponse ERROR code = %d\n", code);
    return code;
  }

  std::string value;
  if (FindValue(text, kNameKey, value, true)) {
    name = value;
  } else {
    code = kProvisionMissingUname;
  }
  if (FindValue(text, kPasswordKey, value, true)) {
    WipeSecret(password);
    password = value;
    WipeSecret(value);
  } else {
    code = kProvisionMissingPassword;
  }
  if (!FindValue(text, kModeKey, value, false) || CountChars(value) < 2) {
    // The name and password found above are still handed back, so only the install type is left to
    // ask for.
    code = kProvisionNoInstallType;
  } else {
    // The tests do not exclude each other, so a later match replaces an earlier one. A value with
    // none of these words leaves mode as the caller passed it.
    if (value.find("INSTALLING") != std::string::npos) mode = kInstallNew;
    if (value.find("RESTORING") != std::string::npos) mode = kInstallRestoring;
    if (value.find("MOVING") != std::string::npos) mode = kInstallMoving;
    if (value.find("UNKNOWN") != std::string::npos) {
      mode = kInstallUnknown;
      code = kProvisionNoInstallType;
    }
  }
  return code;
}

// Makes the MD5 hex digest of user name, password, guid and salt, joined in that order with no
// separator. Without a salt the cookie is empty.
std::string CClientStartupThread::MakeAccountCookie() const {
  const std::string salt = GetSetupInfo().GetProvisioningSalt();
  if (salt.empty()) {
    tbdprintf(TB_ERROR, "CClientStartupThread::MakeAccountCookie() no provisioning salt in %s\n",
              CSetupInfo::DefaultPath().c_str());
    return {};
  }
  std::string text;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    text = m_userName + m_password + m_installGuid + salt;
  }
  const CMD5 digest{std::string_view(text)};
  WipeSecret(text);
  const char* hex = digest.GetHexDigest();
  // A std::string cannot be built from a null pointer, so a missing digest becomes an empty
  // cookie.
  return hex ? hex : "";
}

void CClientStartupThread::Post(const char* name, intptr_t wParam) {
  UiTarget target = 0;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    target = m_notifyWindow;
  }
  // Called without the lock, so a sink that calls one of the getters in turn cannot hang. Target 0
  // or a null sink drops the notice.
  if (target != 0 && m_sink) m_sink->Post(target, name, wParam, nullptr);
}

void CClientStartupThread::Complete(int result) {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    // Stored before the post, so a window that reacts at once reads this result.
    m_result = result;
  }
  Post(WM_THREAD_COMPLETE);
}
