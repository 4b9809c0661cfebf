/*
 * Keeps the client logged in and connected to storage from one worker thread. A log-in or ticket
 * request to the broker is followed by the storage entry and then by BackingUp, until the ticket
 * or the authorisation falls due. Each step turns its result into a wait, after which DoWork goes
 * on from the current state. Other threads do not run steps: their reports post messages to the
 * thread. m_lock guards the state and the pending-report flag, while m_exiting and m_stopping let
 * a stop break into a step.
 */
#include "client/assembly/CRemoteClientStateMgr.h"

#include <strings.h>

#include <algorithm>
#include <climits>
#include <ctime>

#include "client/assembly/CBackupClient.h"
#include "client/assembly/CClientHost.h"
#include "client/comm/CQBMessageFactory.h"
#include "client/protocol/ResultCodes.h"
#include "trace/Trace.h"

namespace QuilletBackup_Client {

namespace {

// Waits after failed steps, in milliseconds.
constexpr int kWaitNetwork = 30000;
constexpr int kWaitDefault = 60000;
constexpr int kWaitAccount = 180000;
// Five minutes, both for the broker's wait mode and for a storage server that rejects a ticket
// during entry.
constexpr int kWaitClientWait = 300000;
// Used when the state is no longer EnteringStorage once the entry returns.
constexpr int kWaitNotEntering = 1000;
// A thread that is still in a step when the client is destroyed gets this long to finish
// its broker request (connect plus reply wait).
constexpr uint32_t kLongestStepMs = 120000;

CClientHost* HostOf(CBackupClient* client) { return client ? client->GetHost() : nullptr; }

std::string CommDataPath(CBackupClient* client) {
  CClientHost* host = HostOf(client);
  return host ? host->GetCommDataPath() : std::string();
}

// Runs in the constructor's initialiser list, so it has to give a usable size without a client or
// host as well.
int32_t SocketBufferSize(CBackupClient* client) {
  CClientHost* host = HostOf(client);
  return host ? host->GetTuningValue(tvSocketBufferSize) : DefaultTuningValue(tvSocketBufferSize);
}

// Local time, for traces only. A time of 0, which the broker gives without a valid authorisation,
// prints as a date around the start of 1970.
std::string FormatTime(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm local {};
  char text[32] = "";
  if (localtime_r(&t, &local)) std::strftime(text, sizeof text, "%m/%d/%Y %H:%M:%S", &local);
  return text;
}

}  // namespace

CRemoteClientStateMgr::CRemoteClientStateMgr(CBackupClient* client, CQBMessageFactory* factory, qb::platform::Env& env)
    : CBaseWorkerThread("StateMgr", 0),
      m_client(client),
      m_broker(client, factory, CommDataPath(client)),
      m_storage(client, &m_broker, this, factory, &m_stateEvents, CommDataPath(client), SocketBufferSize(client), env),
      m_envClock(env) {
  SetClock(nullptr);
  // Both parts watch the same event, so setting it once cancels broker requests and storage
  // connections alike.
  m_broker.SetCancelEvent(&m_stopping);
  m_storage.SetCancelEvent(&m_stopping);
  if (client) client->SetComponents(&m_broker, &m_storage, this);
}

CRemoteClientStateMgr::~CRemoteClientStateMgr() {
  Stop();
  // The broker and the storage connection are parts of this object: never freed under a
  // step that still uses them. Stop has cut every request, so the step ends soon.
  while (IsRunning() && StopThread(false, kLongestStepMs) == kWorkerStopTimedOut) {
    tbdprintf(TB_ERROR, "CRemoteClientStateMgr, thread not stopping, still waiting\n");
  }
  // Comes after the thread has ended, so that a last step still finds the components through the
  // client.
  if (m_client) m_client->SetComponents(nullptr, nullptr, nullptr);
}

// Null selects the clock made from env. The broker must run on the same clock, because
// GetBackupForMS subtracts Now() from times the broker recorded. The clock is not owned and must
// outlive its use here.
void CRemoteClientStateMgr::SetClock(CStateClock* clock) {
  m_clock = clock ? clock : &m_envClock;
  CStateClock* used = m_clock;
  m_broker.SetClock([used] { return used->Now(); });
}

int CRemoteClientStateMgr::Start(int paused) {
  // Undoes CancelRequests before anything runs. With the event still set, each broker connect
  // would be refused, and with m_exiting set the steps would return early.
  m_exiting.store(false);
  m_stopping.Reset();
  if (!m_storage.Start(paused)) return 0;
  const int rc = StartThread();
  if (rc != 0) {
    tbdprintf(TB_ERROR, "CRemoteClientStateMgr::Start, failed StartThread: %d\n", rc);
    // Nothing runs without the state thread: the storage's threads go too, so that a later
    // Start begins from nothing.
    m_storage.Shutdown();
    return 0;
  }
  tbdprintf(TB_INFO, "CRemoteClientStateMgr::Start, thread is going\n");
  // Starts the first log-in; from then on each step arranges the next one.
  PostMessageToThread(kMsgAuthorize, 0, 0);
  return 1;
}

bool CRemoteClientStateMgr::Stop() {
  if (OnOwnThread()) {
    // A host that stops the client from inside a callback on this thread: end after this turn.
    m_exiting.store(true);
    m_stopping.Set();
    SetStopFlag();
    m_storage.Shutdown();
    // False because the thread that would have to end is the one making this call.
    return false;
  }
  CancelRequests();
  bool stopped = true;
  if (StopThread(false, kStopWaitMs) == kWorkerStopTimedOut) {
    tbdprintf(TB_ERROR, "CRemoteClientStateMgr::Stop, thread did not stop in %u ms\n", kStopWaitMs);
    stopped = false;
  }
  // Shutdown stands first so that it runs even when the state thread timed out; the other way
  // round, && would skip it.
  return m_storage.Shutdown() && stopped;
}

void CRemoteClientStateMgr::CancelRequests() {
  // Set before the cut, so that a step whose request fails because of it already sees the flag and
  // neither notifies the host nor enters storage.
  m_exiting.store(true);
  // Cuts a broker request or an entry in flight, and wakes every caller waiting for a reply.
  m_stopping.Set();
  m_broker.CutRequest();
  m_storage.GetMessenger().DisConnect();
}

bool CRemoteClientStateMgr::OnOwnThread() const { return m_threadId.load() == std::this_thread::get_id(); }

int CRemoteClientStateMgr::ThreadLoop() {
  m_threadId.store(std::this_thread::get_id());
  const int rc = CBaseWorkerThread::ThreadLoop();
  // The empty id equals no running thread, so OnOwnThread is false for every caller once the loop
  // has ended.
  m_threadId.store(std::thread::id());
  return rc;
}

int32_t CRemoteClientStateMgr::GetState() {
  CTBCritSec hold(m_lock);
  return m_state;
}

// The parameter 1 makes ReTicket choose a full log-in whatever the ticket times say. Setting
// m_reTicket also keeps later storage reports from posting a second request.
void CRemoteClientStateMgr::ForceReAuth() {
  CTBCritSec hold(m_lock);
  if (!IsRunning()) return;
  tbdprintf(TB_INFO, "CRemoteClientStateMgr::ForceReAuth\n");
  m_reTicket = 1;
  PostMessageToThread(kMsgReTicket, 1, 0);
}

void CRemoteClientStateMgr::OnStorageUnavailable() {
  CTBCritSec hold(m_lock);
  if (!IsRunning()) return;
  tbdprintf(TB_WARN, "CRemoteClientStateMgr::OnStorageUnavailable\n");
  // Many requests can fail on one broken connection. The first report posts the message and the
  // others return here, until SetState clears the flag on reaching BackingUp.
  if (m_reTicket) return;
  m_reTicket = 1;
  PostMessageToThread(kMsgReTicket, 0, 0);
}

void CRemoteClientStateMgr::OnBadTicket() {
  tbdprintf(TB_INFO, "CRemoteClientStateMgr::OnBadTicket\n");
  CTBCritSec hold(m_lock);
  if (!IsRunning()) return;
  // Outside the entry a rejected ticket is handled like a lost connection, by getting a new one.
  // OnStorageUnavailable takes m_lock again, so the lock has to be recursive.
  if (m_state != csEnteringStorage) {
    OnStorageUnavailable();
    return;
  }
  tbdprintf(TB_ERROR, "CRemoteClientStateMgr::OnBadTicket:  storage server is rejecting new tickets\n");
  // A ticket rejected during the entry is not replaced at once, which would only repeat the
  // rejection in a tight loop; the next turn is put off by five minutes.
  Sleep(kWaitClientWait);
  PostMessageToThread(kMsgWake, 0, 0);
}

int CRemoteClientStateMgr::OnMessage(CWorkerThreadMessage* message) {
  // Checked before ownership is taken: the base class gets its messages whole, and the ones
  // handled here are freed by owned, even if a step throws.
  if (message->m_id != kMsgAuthorize && message->m_id != kMsgStep && message->m_id != kMsgWake &&
      message->m_id != kMsgReTicket) {
    return CBaseWorkerThread::OnMessage(message);
  }
  std::unique_ptr<CWorkerThreadMessage> owned(message);
  try {
    switch (message->m_id) {
      case kMsgAuthorize:
        OnAuthorize();
        break;
      case kMsgStep:
        DoWork();
        break;
      case kMsgReTicket:
        ReTicket(message->m_wParam != 0);
        // Lets DoWork act on the new state at once instead of after the wait set earlier, which
        // can be an hour long in BackingUp.
        SetInterval(1);
        break;
      default:
        break;
    }
  } catch (...) {
    tbdprintf(TB_ERROR, "CRemoteClientStateMgr::OnMessage exception\n");
  }
  return 0;
}

// Runs one step for the current state. Since failed steps mostly leave the state alone, the next
// turn simply tries the same step again.
int CRemoteClientStateMgr::DoWork() {
  const int32_t state = GetState();
  tbdprintf(TB_INFO, "CRemoteClientStateMgr::DoWork, state: %s\n", GetClientStateName(state));
  try {
    switch (state) {
      case csAuthorizing:
      case csWaitingForAction:
        OnAuthorize();
        break;
      case csGettingTicket:
        OnGetTicket();
        break;
      case csEnteringStorage:
        OnEnterStorage();
        break;
      // The wait in BackingUp lasts until the ticket or authorisation is due, so waking here means
      // it is time to renew.
      case csBackingUp:
        ReTicket(false);
        SetInterval(1);
        break;
      default:
        break;
    }
  } catch (...) {
    tbdprintf(TB_ERROR, "CRemoteClientStateMgr::DoWork exception\n");
  }
  return 0;
}

// Takes milliseconds and lets the clock convert them. The interval is kept at 1 or more, even if
// the clock shortens the wait to nothing.
void CRemoteClientStateMgr::Sleep(int waitMs) { SetInterval(std::max(1, m_clock->ToInterval(waitMs))); }

void CRemoteClientStateMgr::OnAuthorize() {
  // This trace and ReTicket's name this class MyThread and RemoteClientStateMgr, as the log
  // always has.
  tbdprintf(TB_INFO, "MyThread::OnAuthorize\n");
  // Has to come before the request, because OnAuthResult accepts a result only in Authorizing or
  // GettingTicket.
  SetState(csAuthorizing);
  m_storage.Leave();
  const int32_t result = m_broker.Authorize();
  const int wait = OnAuthResult(result);
  // The result may have carried EXIT_SERVICE, or a stop may have come during the request; then
  // neither an entry nor another wait may follow.
  if (m_exiting.load()) return;
  if (result == rcOk) {
    OnEnterStorage();
    return;
  }
  tbdprintf(TB_INFO, "CRemoteClientStateMgr::OnAuthorize, sleeping for: %d\n", wait);
  Sleep(wait);
}

// Sets no state itself: ReTicket has already put the machine in GettingTicket, which is how DoWork
// comes here.
void CRemoteClientStateMgr::OnGetTicket() {
  tbdprintf(TB_INFO, "CRemoteClientStateMgr::OnGetTicket\n");
  m_storage.Leave();
  const int32_t result = m_broker.RefreshTicket();
  const int wait = OnAuthResult(result);
  if (m_exiting.load()) return;
  if (result == rcOk) {
    OnEnterStorage();
    return;
  }
  tbdprintf(TB_INFO, "CRemoteClientStateMgr::OnGetTicket, sleeping for: %d\n", wait);
  Sleep(wait);
}

// Answers the wait before the next try, in milliseconds. Only wait mode changes the state here.
// After a network error in GettingTicket, for example, the ticket is requested again 30 seconds
// later.
int CRemoteClientStateMgr::OnAuthResult(int32_t result) {
  const int32_t state = GetState();
  if (state != csAuthorizing && state != csGettingTicket) {
    tbdprintf(TB_ERROR, "CRemoteClientStateMgr::OnAuthResult, not in Authorizing state, state=%d\n", state);
    return kWaitDefault;
  }
  tbdprintf(result != rcOk ? TB_ERROR : TB_INFO, "CRemoteClientStateMgr::OnAuthResult: %s\n",
            GetResultCodeName(result));
  m_linkResult = result;
  switch (result) {
    case rcOk:
      // BackingUp is announced as the state aimed at; the storage entry is still to come.
      NotifyAccountInfo(m_broker.GetAccountInfo(), csBackingUp);
      return 0;
    case rcUnknownUserPassword:
    case rcUnknownPCID:
    case rcUnknownPassword:
    case rcPasswordExpired:
      // A refused log-in leaves the broker without a record, so the result travels in this
      // object's own one.
      m_accountInfo.m_result = result;
      NotifyAccountInfo(&m_accountInfo, state);
      return kWaitAccount;
    case rcCantConnect:
    case rcSendFailed:
    case rcNetworkError:
      return kWaitNetwork;
    case rcClientWaitMode:
      NotifyAccountInfo(m_broker.GetAccountInfo(), csWaitingForAction);
      SetState(csWaitingForAction);
      return kWaitClientWait;
    default:
      return kWaitDefault;
  }
}

void CRemoteClientStateMgr::NotifyAccountInfo(CAccountInfo* info, int32_t state) {
  // An answer that comes while stopping reaches no one.
  if (m_exiting.load()) return;
  // The order matters: storage and host see the record before its messages are acted on, since
  // EXIT_SERVICE shuts the storage down.
  m_storage.OnAccountInfo(info, state);
  if (CClientHost* host = HostOf(m_client)) host->OnAccountInfo(info, state);
  // A ticket refresh passes the same record again; without the clearing, the host would be offered
  // the old rules file a second time.
  if (info) info->m_rulesFile.clear();
  ProcessMessages(info);
}

void CRemoteClientStateMgr::ProcessMessages(CAccountInfo* info) {
  if (!info) return;
  for (const std::string& text : info->m_serverMessages) {
    // Only a whole piece matches, in any case; other messages are passed over here.
    if (::strcasecmp(text.c_str(), "EXIT_SERVICE") == 0) {
      tbdprintf(TB_INFO, "CRemoteClientStateMgr::ProcessMessages, recieved EXIT_SERVICE, bye.\n");
      ExitService();
      return;
    }
  }
}

void CRemoteClientStateMgr::ExitService() {
  // Jobs are stopped and saved by the scheduler's own end; this thread ends after the turn.
  m_exiting.store(true);
  m_storage.Shutdown();
  SetStopFlag();
  // Called last, when the storage has been shut down and the thread told to stop.
  if (CClientHost* host = HostOf(m_client)) host->OnExitService(kExitServiceCode);
}

void CRemoteClientStateMgr::OnEnterStorage() {
  if (m_exiting.load()) return;
  SetState(csEnteringStorage);
  tbdprintf(TB_INFO, "CRemoteClientStateMgr::::OnEnterStorage\n");
  const int wait = OnEnterStorageResult(m_storage.Enter());
  tbdprintf(TB_INFO, "CRemoteClientStateMgr::OnEnterStorage, will wake up in %d\n", wait);
  Sleep(wait);
}

int CRemoteClientStateMgr::OnEnterStorageResult(int32_t result) {
  tbdprintf(TB_INFO, "CRemoteClientStateMgr::OnEnterStorageResult: %s\n", GetResultCodeName(result));
  const int32_t state = GetState();
  if (state != csEnteringStorage) {
    tbdprintf(TB_INFO, "CRemoteClientStateMgr::OnEnterStorageResult: not in EnteringStorage state.  in: %s\n",
              GetClientStateName(state));
    return kWaitNotEntering;
  }
  m_linkResult = result;
  int wait;
  switch (result) {
    case rcOk:
      SetState(csBackingUp);
      wait = GetBackupForMS();
      // A wait of 0 means a renewal is already due; 1 lets the next turn start it from BackingUp.
      return wait == 0 ? 1 : wait;
    case rcTicketExpired:
    case rcTicketUnknown:
      ReTicket(false);
      return 1;
    case rcInternal:
    case rcNetworkError:
      wait = kWaitNetwork;
      break;
    default:
      wait = kWaitDefault;
      break;
  }
  // After a failed entry, trying again makes sense only while ticket and authorisation are
  // current. If one is due, it is renewed at once; otherwise the state stays EnteringStorage and
  // the entry is repeated after the wait.
  if (GetBackupForMS() == 0) {
    ReTicket(false);
    wait = 1;
  }
  return wait;
}

// Milliseconds until the earlier of the two due times, or 0 when it has passed or no authorisation
// is valid. With the ticket due at 4600, the log-in at 87400 and the clock at 1000, the span is
// 3600 seconds and the answer 3600000.
int CRemoteClientStateMgr::GetBackupForMS() {
  const int64_t nextTicket = m_broker.GetNextTicketTime();
  const int64_t nextAuth = m_broker.GetNextAuthTime();
  tbdprintf(TB_INFO, "CRemoteClientStateMgr::GetBackupForMS nextTicket: %s nextAuth: %s\n",
            FormatTime(nextTicket).c_str(), FormatTime(nextAuth).c_str());
  const int64_t now = m_clock->Now();
  int64_t span;
  if (nextAuth <= nextTicket) {
    span = nextAuth - now;
    tbdprintf(TB_INFO, "  re-auth in %lld seconds\n", static_cast<long long>(span));
  } else {
    span = nextTicket - now;
    tbdprintf(TB_INFO, "  re-ticket in %lld seconds\n", static_cast<long long>(span));
  }
  if (span <= 0) return 0;
  // Multiplied in 64 bits and capped, so that a far due time cannot overflow the int.
  return static_cast<int>(std::min<int64_t>(span * 1000, INT_MAX));
}

void CRemoteClientStateMgr::ReTicket(bool force) {
  bool getTicket = false;
  {
    CTBCritSec hold(m_lock);
    if (force) {
      tbdprintf(TB_INFO, "RemoteClientStateMgr::ReTicket: forcing reauth\n");
      m_state = csAuthorizing;
      return;
    }
    const int64_t nextTicket = m_broker.GetNextTicketTime();
    const int64_t nextAuth = m_broker.GetNextAuthTime();
    tbdprintf(TB_INFO, "CRemoteClientStateMgr::ReTicket: nextTicket: %s nextAuth: %s\n",
              FormatTime(nextTicket).c_str(), FormatTime(nextAuth).c_str());
    // On a tie the log-in wins, as it brings a ticket too. With a log-in at 0 and a refresh
    // exactly every hour, the 23rd refresh puts the next ticket at 86400, equal to the next
    // log-in, so Authorizing follows. Both times are 0 without a valid authorisation, which also
    // leads there.
    getTicket = nextTicket < nextAuth;
    // Authorizing is set quietly; the log-in step that follows announces it.
    if (!getTicket) m_state = csAuthorizing;
  }
  // Observers are called without the lock, so that they may take locks of their own.
  if (getTicket) SetState(csGettingTicket);
}

void CRemoteClientStateMgr::SetState(int32_t state) {
  {
    CTBCritSec hold(m_lock);
    m_state = state;
    // Reports count again from here on; until now they belonged to the connection that was being
    // replaced.
    if (state == csBackingUp) m_reTicket = 0;
  }
  tbdprintf(TB_INFO, "CRemoteClientStateMgr::SetState: %s\n", GetClientStateName(state));
  if (state == csBackingUp) {
    // The scheduler announces BackingUp once it has seen it.
    m_storage.OnBackingUp();
  } else if (!m_exiting.load()) {
    // Observers get no more state changes once a stop has begun.
    m_stateEvents.Fire(reinterpret_cast<intptr_t>(m_client));
  }
}

}  // namespace QuilletBackup_Client
