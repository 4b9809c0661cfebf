/*
 * Drives the backup client from one worker thread: each turn starts or probes the client, moves
 * restores on, then queues backups, and picks the wait until the next turn. Other threads hand
 * work over by posting messages that OnMessage carries out, while the client's events come in on
 * its own threads through static sinks. m_Lock guards the client's start and the work state,
 * m_LifeLock the two owned pointers as they are set or moved out, and m_ActivityLock the progress
 * that is shown. OnFirstRun has to build the client before a turn may use it, and OnStop takes it
 * down in a fixed order.
 */
#include "service/CJobSourceThread.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "catalog/CFileList.h"
#include "catalog/CRuleMgr.h"
#include "client/jobs/CJobInfo.h"
#include "client/protocol/CAccountInfo.h"
#include "client/protocol/ResultCodes.h"
#include "common/CBaseRefCountObj.h"
#include "common/WebRequests.h"
#include "common/ipc/BusMsgTypes.h"
#include "common/ipc/CBusMsg.h"
#include "platform/File.h"
#include "platform/Process.h"
#include "platform/SystemInfo.h"
#include "service/CAutoUpdateThread.h"
#include "service/CBackupClientAdapter.h"
#include "service/CBkScanThread.h"
#include "service/CDoItNowThread.h"
#include "service/CQBService.h"
#include "service/CRegSettings.h"
#include "service/IJobNotices.h"
#include "service/JobSourceTrace.h"
#include "service/ServiceGlobals.h"
#include "trace/Trace.h"

using QuilletBackup_Client::CAccountInfo;
using QuilletBackup_Client::CJobInfo;

namespace {

// The one backup type that is held to a daily time window; for other types the window counts as
// open.
constexpr int kScheduledBackupType = 4;
// Waited between stopping and starting the client in RestartComm, and after a start in
// StartCommClient before the worker is woken.
constexpr uint32_t kClientSettleMs = 500;
// A backup client that did not start (no thread for it) is started again after this long.
constexpr uint32_t kClientRetryMs = 10000;
// How long OnStop waits for the update thread. When that is not enough, the thread's object is
// left alive instead of being deleted.
constexpr uint32_t kUpdateStopMs = 5000;

// Handed to the keep-awake object made by the constructor. A failure is only traced, so a backup
// goes on without the protection.
void ReportKeepAwakeFailure(const std::string& why) {
  tbdprintf(JsWarn(), "CJobSourceThread: the system may sleep during backup: %s\n", why.c_str());
}

// A program folder whose last part is "debug", in any letter case.
bool IsDebugFolder(const std::string& dir) {
  // The slash is part of the comparison, so the folder must end with one: "/opt/q/Debug/" matches,
  // "/opt/q/debug" does not. sizeof counts the terminating zero, hence a tail of 6.
  constexpr char kDebugTail[] = "debug/";
  constexpr size_t kTail = sizeof kDebugTail - 1;
  return dir.size() >= kTail && strcasecmp(dir.c_str() + dir.size() - kTail, kDebugTail) == 0;
}

}  // namespace

// The text travels inside the message object, so both parameters stay 0. OnMessage casts to this
// type by the id alone, so JSM_SERVER_MESSAGE must not be posted with a plain message.
CServerMessage::CServerMessage(int32_t serverMessageId, const std::string& text)
    : CWorkerThreadMessage(CJobSourceThread::JSM_SERVER_MESSAGE, 0, 0),
      m_serverMessageId(serverMessageId),
      m_text(text) {}

// Each part that the caller leaves out gets a default: the system clock, the real client adapter,
// the logind keep-awake. Members are initialised in the order of their declaration, not of this
// list, so m_clock must be declared before the times read from it, and m_ownKeepAwake before
// m_keepAwake, which may refer to it.
CJobSourceThread::CJobSourceThread(const std::string& name, int intervalMs, CJobSourceParts parts)
    : CBaseWorkerThread(name, intervalMs),
      m_clock(parts.clock ? *parts.clock : ICatalogClock::System()),
      m_makeClient(parts.makeClient ? std::move(parts.makeClient)
                                    : [this](QuilletBackup_Client::CClientHost* host) -> std::unique_ptr<IJobClient> {
                                        // Runs only when OnFirstRun asks for the client, by which
                                        // time m_clock is set.
                                        return std::make_unique<CBackupClientAdapter>(host, m_clock.GetEnv());
                                      }),
      m_updateRetryDelayMs(parts.updateRetryDelayMs),
      m_nRestoreWindowFiles(parts.restoreWindowFiles),
      m_ownKeepAwake(parts.keepAwake ? nullptr : std::make_unique<qb::platform::LogindKeepAwake>(ReportKeepAwakeFailure)),
      m_keepAwake(parts.keepAwake ? *parts.keepAwake : *m_ownKeepAwake),
      m_stateSink(this, &StateSink),
      m_startedSink(this, &StartedSink),
      m_progressSink(this, &ProgressSink),
      m_completeSink(this, &CompleteSink),
      m_updateSink(this, &UpdateSink),
      m_CommStartTime(m_clock.NowSeconds()),
      m_CreateTime(m_clock.NowSeconds()),
      m_NextRetryTime(m_clock.NowSeconds()) {
  tbdprintf(JsInfo(), "CJobSourceThread() Constructor\n");
}

// A listing still held here belongs to an unfinished restore; saving it lets OnFirstRun load it at
// the next start.
CJobSourceThread::~CJobSourceThread() {
  CTBCritSec hold(m_Lock);
  if (m_pRestoreFileList) SaveRestoreFileList();
}

// --- life cycle ---

void CJobSourceThread::OnFirstRun() {
  CRegSettings& settings = *g_regSettings.Get();

  // 1. The backup client with its message factory and connection state manager.
  {
    std::unique_ptr<IJobClient> client = m_makeClient(this);
    // The client is built before the lock is taken, so CancelForStop on another thread waits only
    // for the pointer to be moved in.
    std::lock_guard<std::mutex> hold(m_LifeLock);
    m_pClient = std::move(client);
  }
  // A plain pointer to an object that m_pClient owns; OnStop clears it before the client is
  // destroyed.
  m_consoleClient.store(m_pClient->GetBackupClient());

  // 2. A restore that was under way goes on. A listing with nothing left to restore is let
  // go but stays on disk: a restore wizard opened before the restart still names it, and the
  // request it sends loads it again.
  const std::string listing = settings.m_RestoreListingPath.GetValue();
  // A path of three characters or fewer counts as no listing.
  if (listing.size() > 3) {
    CTBCritSec hold(m_Lock);
    LoadRestoreFileList(listing);
    // In restore mode the listing is kept loaded even when nothing remains in it.
    if (settings.m_InstallMode.GetValue() != kInstallModeRestore && m_nRestoreFilesRemaining == 0) {
      DeleteRestoreFileList(ListingFiles::kKeep);
    }
  }

  // 3. The wake interval.
  if (settings.m_bSuspended.GetValue()) {
    // The suspension is kept in the settings, so it outlasts a restart of the service.
    SetInterval(settings.m_JTWakeupMsSuspended.GetValue());
    m_bSuspended = 1;
  } else {
    SetInterval(settings.m_JTWakeupMsNormal.GetValue());
    m_bSuspended = 0;
  }

  // 4. The client's events.
  m_pClient->GetStateEvents()->AddSink(&m_stateSink);
  // The sinks are in place before StartClient below, so the first events of the client are not
  // missed.
  m_pClient->GetJobCompleteEvents()->AddSink(&m_completeSink);
  m_pClient->GetJobStartedEvents()->AddSink(&m_startedSink);
  m_pClient->GetJobProgressEvents()->AddSink(&m_progressSink);
  // The other thread gets a bare pointer to this object; OnStop takes it back with a null.
  if (CDoItNowThread* doItNow = g_doItNowThread.Get()) doItNow->SetJobSource(this);
  {
    auto update = std::make_unique<CAutoUpdateThread>("UpdateDownloadThread", 0, m_updateRetryDelayMs);
    // The sink is added while the object is still local, so once m_pUpdateThread is set its
    // completions already arrive here.
    update->GetCompleteEvents()->AddSink(&m_updateSink);
    std::lock_guard<std::mutex> hold(m_LifeLock);
    m_pUpdateThread = std::move(update);
  }

  // 5. The start delay, skipped once after an installation.
  m_CommStartTime = Now();
  m_bCommStarted = 0;
  if (settings.m_bSkipRestartDelay.GetValue()) {
    // Cleared as soon as it is read, so the next start of the service waits again.
    settings.m_bSkipRestartDelay.SetValue(0);
    tbdprintf(JsInfo(), "CJobSourceThread::OnFirstRun() skipping COM start delay\n");
  } else {
    const int delay = settings.m_RestartCommDelaySecs.GetValue();
    // CheckCommStart wants a time later than this one, not equal to it: started at second 1000
    // with a delay of 120, the value is 1120 and the client may run from 1121.
    m_CommStartTime += delay;
    tbdprintf(JsInfo(), "CJobSourceThread::OnFirstRun() Delaying COM start %d seconds\n", delay);
  }

  // 6. A provisioned installation starts its client paused until the delay is over.
  if (settings.m_AccountProvisioned.GetValue()) StartClient(1);
}

// The order matters: new starts are barred, the client stops, its sinks go, the update thread
// ends, and only then are the objects taken out of their members and destroyed.
int CJobSourceThread::OnStop() {
  {
    CTBCritSec hold(m_Lock);
    // From here on StartClient refuses, so no other thread can start the client again behind the
    // stop below.
    m_bStopping = true;
    // No question is left waiting on the client's connection.
    DropRestoreLookups();
  }
  // The client's events take m_Lock on its threads, and a sink's removal waits for a call in
  // progress: neither the stop nor the removals hold it.
  bool clientStopped = true;
  if (m_pClient) {
    // The result is kept because it decides further down whether the client may be deleted.
    clientStopped = m_pClient->Stop();
    m_pClient->GetStateEvents()->RemoveSink(&m_stateSink);
    m_pClient->GetJobCompleteEvents()->RemoveSink(&m_completeSink);
    m_pClient->GetJobStartedEvents()->RemoveSink(&m_startedSink);
    m_pClient->GetJobProgressEvents()->RemoveSink(&m_progressSink);
  }
  if (CDoItNowThread* doItNow = g_doItNowThread.Get()) doItNow->SetJobSource(nullptr);
  if (m_pUpdateThread) {
    m_pUpdateThread->Cancel();
    const bool ended = m_pUpdateThread->StopBeforeDelete(kUpdateStopMs);
    // After this no completion reaches this object.
    m_pUpdateThread->GetCompleteEvents()->RemoveSink(&m_updateSink);
    // The pointer is moved out under m_LifeLock and the object destroyed after the lock is let go,
    // so CancelForStop finds either a whole object or none and does not wait for the destruction.
    std::unique_ptr<CAutoUpdateThread> update;
    {
      std::lock_guard<std::mutex> hold(m_LifeLock);
      update = std::move(m_pUpdateThread);
    }
    if (!ended) static_cast<void>(update.release());  // kept alive for its thread
  }
  std::unique_ptr<IJobClient> client;
  {
    // Both locks are needed: readers of m_pClient use m_Lock, CancelForStop uses m_LifeLock. Where
    // the two are held together, m_Lock comes first; the reverse order elsewhere could deadlock.
    CTBCritSec hold(m_Lock);
    m_consoleClient.store(nullptr);
    std::lock_guard<std::mutex> life(m_LifeLock);
    client = std::move(m_pClient);
  }
  if (!clientStopped) {
    tbdprintf(JsError(),
              "CJobSourceThread::OnStop() the backup client did not stop in time; it is kept for its threads\n");
    // Threads of the client may still be running in it, so it is leaked on purpose. It was made
    // with this object as its host, and m_bClientKept records that it lives on.
    static_cast<void>(client.release());
    m_bClientKept.store(true);
  }
  // Destroys the client with neither lock held, as its threads may want m_Lock; after the
  // release() above there is nothing left to destroy.
  client.reset();
  m_keepAwake.Release();
  return 0;
}

// Meant to get through while the worker is busy: it takes only m_LifeLock, since a turn can hold
// m_Lock for long. It cuts short requests in progress and makes StartClient refuse, but leaves the
// stopping itself to OnStop.
void CJobSourceThread::CancelForStop() {
  tbdprintf(JsInfo(), "CJobSourceThread::CancelForStop()\n");
  m_bCancelled.store(true);
  SetStopFlag();
  std::lock_guard<std::mutex> hold(m_LifeLock);
  if (m_pClient) m_pClient->CancelRequests();
  if (m_pUpdateThread) m_pUpdateThread->Cancel();
}

bool CJobSourceThread::IsClientStarted() {
  CTBCritSec hold(m_Lock);
  return m_bClientStarted && m_pClient;
}

// Does nothing when the client already runs, is missing, or a stop has begun, so callers need not
// check first. StartCommClient calls it with m_Lock held, so that lock has to be re-entrant.
void CJobSourceThread::StartClient(int paused) {
  CTBCritSec hold(m_Lock);
  if (m_bClientStarted || m_bStopping || m_bCancelled.load() || !m_pClient) return;
  m_bClientStarted = m_pClient->Start(paused) != 0;
  // Noted for every attempt; RetryClientStart measures its wait from here.
  m_ClientStartTriedMs = m_clock.GetEnv().MonotonicMs();
  if (!m_bClientStarted) {
    tbdprintf(JsError(), "CJobSourceThread::StartClient() the backup client did not start (a thread it needs could "
              "not be made); tried again in %u s\n", kClientRetryMs / 1000);
  }
}

void CJobSourceThread::RetryClientStart() {
  {
    CTBCritSec hold(m_Lock);
    // The time is compared as a difference on the monotonic clock: after a failure at 5000 ms the
    // next attempt comes at 15000 ms or later, even if the wall clock is changed.
    if (m_bClientStarted || !g_regSettings.Get()->m_AccountProvisioned.GetValue() ||
        m_clock.GetEnv().MonotonicMs() - m_ClientStartTriedMs < kClientRetryMs) {
      return;
    }
  }
  // Paused as the start would have left it: until the start delay is over, or while suspended.
  StartClient(m_bCommStarted && !m_bSuspended.load() && IsInScheduleWindow() ? 0 : 1);
}

// --- the turn ---

int CJobSourceThread::DoWork() {
  // Goes first because RetryClientStart chooses between a paused and a running start by
  // m_bCommStarted, which this call may set.
  CheckCommStart();
  RetryClientStart();
  // A link opened paused during the start delay is judged as a running one: a quiet server
  // is asked something, so that one that stopped shows as unreachable.
  if (IsClientStarted()) m_pClient->ProbeWhenSilent(ServerAnswerMs());
  // While a re-authorisation is forced, a turn only asks for it again and leaves restores and
  // backups alone. Once the deadline has passed, the same turn carries on with normal work.
  if (m_bForceReauth.load()) {
    if (Now() < m_ReauthDeadline.load()) {
      m_pClient->ForceReAuth();
      return 0;
    }
    EndForcedReauth("its deadline has passed");
  }

  CRegSettings& settings = *g_regSettings.Get();
  // An installation in restore mode skips the backup steps of the turn but still serves restores.
  const bool backupWork = settings.m_InstallMode.GetValue() != kInstallModeRestore;
  {
    CTBCritSec hold(m_Lock);
    CheckStatusReport();
    CheckUpdateNotice();
    // Before the start delay is over the client has to stay paused, so neither the window nor the
    // resume time is looked at.
    if (m_bCommStarted) CheckSuspendAndWindow();
    SaveRestoreFileListIfDue();
    SendDroppedRestores();
  }
  // It lets m_Lock go while it awaits the server's answers.
  DoRestoreQueueWork();
  // Each step takes m_Lock for itself, which lets the client's events and other threads in
  // between.
  if (backupWork) {
    CTBCritSec hold(m_Lock);
    DoAsapWork();
  }
  // The deletion notices wait for the server's replies, which come on the client's thread
  // that also delivers the job events; those take m_Lock, so it is not held meanwhile.
  if (backupWork) DoPendingListWork();

  CTBCritSec hold(m_Lock);
  if (backupWork && !m_bSuspended.load()) {
    const int inWindow = IsInScheduleWindow();
    // New jobs are queued only while the window is open.
    if (inWindow) {
      CheckRetryFailed();
      DoBackupQueueWork();
    }
    int32_t files = 0, pending = 0, waiting = 0, completed = 0, never = 0;
    int64_t totalBytes = 0, backedUpBytes = 0, waitingBytes = 0;
    if (CFileList* fileList = g_fileList.Get()) {
      fileList->GetStats(files, pending, waiting, completed, never, totalBytes, backedUpBytes, waitingBytes, true);
    }
    const bool listing = m_pRestoreFileList != nullptr;
    const int normal = settings.m_JTWakeupMsNormal.GetValue();
    // A tenth of the normal interval applies while a restore is listed, at any hour, or while
    // files are pending inside the window: 60000 ms becomes 6000 ms. Without a file list the
    // counts stay 0, which leaves the normal interval unless a restore is listed.
    SetInterval((pending > 0 || listing) && (inWindow || listing) ? normal / 10 : normal);
  }
  // A start not yet due brings the next turn forward to the second it is due.
  if (!m_bCommStarted && settings.m_AccountProvisioned.GetValue()) {
    // The 1 is added because CheckCommStart needs a time past m_CommStartTime: with 1120 due and
    // 1100 now, the wait is 21 s, or 21000 ms. The lower bound of one second keeps an overdue
    // start from giving a zero or negative interval.
    const int64_t dueMs = std::max<int64_t>(1, m_CommStartTime + 1 - Now()) * 1000;
    if (GetInterval() <= 0 || dueMs < GetInterval()) SetInterval(static_cast<int>(dueMs));
  }
  // With no job left in the client the system may go to sleep again.
  if (m_pClient->GetJobCount() == 0) m_keepAwake.Release();
  return 0;
}

// Takes effect once per run, when the account is provisioned and the start delay is over. Without
// an account it returns on each turn, so the start follows soon after the account appears.
void CJobSourceThread::CheckCommStart() {
  // Written only on this thread: a turn after the start needs no lock to see it.
  if (m_bCommStarted) return;
  CTBCritSec hold(m_Lock);
  CRegSettings& settings = *g_regSettings.Get();
  if (!settings.m_AccountProvisioned.GetValue() || !(Now() > m_CommStartTime)) return;
  tbdprintf(JsInfo(), "CJobSourceThread::CheckCommStart() starting bSuspended=%d\n", m_bSuspended.load());
  // The turns waited for the start; now they keep their own interval again.
  SetInterval(m_bSuspended.load() ? settings.m_JTWakeupMsSuspended.GetValue() : settings.m_JTWakeupMsNormal.GetValue());
  // The client was started paused. When suspended or outside the window it stays so, and
  // CheckSuspendAndWindow resumes it later.
  if (!m_bSuspended.load() && IsInScheduleWindow()) m_pClient->ResumeBackup();
  // The scanner is let go only in the normal mode; the other modes leave it as it is.
  if (settings.m_InstallMode.GetValue() == kInstallModeNormal) {
    if (CBkScanThread* scanner = g_bkScanThread.Get()) scanner->SetPaused(0);
  }
  m_bCommStarted = 1;
}

// Times are minutes since midnight and both ends belong to the window. When start is not below
// stop, the window runs over midnight: with 1320 to 360 (22:00 to 06:00), 1380 is inside and 720
// outside. Equal values leave the whole day open.
int CJobSourceThread::IsInScheduleWindow(int backupType, int minutes, int start, int stop) {
  if (backupType != kScheduledBackupType) return 1;
  if (start < stop) return start <= minutes && minutes <= stop ? 1 : 0;
  return stop < minutes && minutes < start ? 0 : 1;
}

int CJobSourceThread::IsInScheduleWindow() {
  CRegSettings& settings = *g_regSettings.Get();
  const int backupType = settings.m_BackupType.GetValue();
  if (backupType != kScheduledBackupType) return 1;
  const time_t now = static_cast<time_t>(Now());
  tm local{};
  // If the local time cannot be worked out the window counts as open, so backups are not held up.
  if (!localtime_r(&now, &local)) return 1;
  // Local time goes in as minutes of the day: 22:30 is 22 * 60 + 30 = 1350.
  return IsInScheduleWindow(backupType, local.tm_hour * 60 + local.tm_min, settings.m_ScheduledTime.GetValue(),
                            settings.m_ScheduledTimeStop.GetValue());
}

// Called with m_Lock held. The client is told only when the window opens or closes, which
// m_bInWindow remembers from turn to turn. A change during a suspension is not recorded, so it is
// acted on in a turn after the suspension ends.
void CJobSourceThread::CheckSuspendAndWindow() {
  CRegSettings& settings = *g_regSettings.Get();
  const int inWindow = IsInScheduleWindow();
  if (!m_bSuspended.load() && inWindow != m_bInWindow) {
    if (inWindow) {
      m_pClient->ResumeBackup();
    } else {
      m_pClient->PauseBackup();
    }
    m_bInWindow = inWindow;
  }
  // Ends a suspension whose time is up. The settings are cleared as well, or a restart of the
  // service would find it suspended again.
  if (m_bSuspended.load() && Now() >= settings.m_ResumeTime.GetValue()) {
    settings.m_bSuspended.SetValue(0);
    settings.m_ResumeTime.SetValue(0);
    m_bSuspended = 0;
    SetInterval(settings.m_JTWakeupMsNormal.GetValue());
    tbdprintf(JsInfo(), "CJobSourceThread::SuspendStateChanged to %d\n", 0);
    m_pClient->ResumeBackup();
  }
}

// Applies the stored setting and not a value carried by the message, so if several changes are
// queued the latest one counts.
void CJobSourceThread::SuspendStateChanged() {
  CRegSettings& settings = *g_regSettings.Get();
  if (settings.m_bSuspended.GetValue() == 1) {
    m_bSuspended = 1;
    SetInterval(settings.m_JTWakeupMsSuspended.GetValue());
    tbdprintf(JsInfo(), "CJobSourceThread::SuspendStateChanged to %d\n", 1);
    m_pClient->PauseBackup();
    if (CFileList* fileList = g_fileList.Get()) fileList->Flush(nullptr, false, false);
  } else {
    m_bSuspended = 0;
    SetInterval(settings.m_JTWakeupMsNormal.GetValue());
    tbdprintf(JsInfo(), "CJobSourceThread::SuspendStateChanged to %d\n", 0);
    m_pClient->ResumeBackup();
  }
}

void CJobSourceThread::RestartComm() {
  if (!m_pClient) return;
  // Stopped without m_Lock, because the client's events take that lock on its threads and the stop
  // could otherwise wait for them without end.
  m_pClient->Stop();
  m_clock.SleepMs(kClientSettleMs);
  {
    CTBCritSec hold(m_Lock);
    // Without this StartClient would take the client for running and return at once.
    m_bClientStarted = false;
  }
  // A restart does not end the user's suspension.
  StartClient(m_bSuspended.load());
}

void CJobSourceThread::DoForceReauth() {
  // The interval is saved on the first request only. A repeated one would save kReauthIntervalMs
  // and the thread would stay at that pace afterwards; it just moves the deadline.
  if (!m_bForceReauth.load()) m_nSavedInterval = GetInterval();
  m_ReauthDeadline = Now() + kReauthDeadlineSecs;
  SetInterval(kReauthIntervalMs);
  // Set after the deadline, so whoever sees the flag also finds a deadline to compare with.
  m_bForceReauth = 1;
  tbdprintf(JsInfo(), "CJobSourceThread::DoForceReauth() setting state...\n");
}

void CJobSourceThread::EndForcedReauth(const char* why) {
  // Both DoWork and OnAccountInfo can end the state. The exchange lets just one of them through; a
  // second pass would set the interval to the 0 left behind by the first.
  if (!m_bForceReauth.exchange(0)) return;
  SetInterval(m_nSavedInterval.exchange(0));
  m_ReauthDeadline = 0;
  tbdprintf(JsInfo(), "CJobSourceThread: the forced re-authorisation ends: %s\n", why);
}

void CJobSourceThread::ForceReAuthClient() { m_pClient->ForceReAuth(); }

// --- messages ---

int CJobSourceThread::OnMessage(CWorkerThreadMessage* message) {
  // Pointers travel in m_lParam together with a reference. The cases that take one give it back
  // when done and clear the field, so the base class, which gets every message at the end, is not
  // handed a stale pointer.
  switch (message->m_id) {
    case MSG_FILE:
    case MSG_PATH:
      if (auto* request = reinterpret_cast<CBusMsg*>(message->m_lParam)) {
        message->m_lParam = 0;
        // The user id of the requester comes back from the signed parameter here;
        // PostRestoreRequest put it there.
        DoRestoreCmdProcessing(message->m_id, *request, static_cast<uid_t>(message->m_wParam));
        request->Release();
      }
      break;
    case JSM_GET_FILE_LIST: {
      const int withDeleted = message->m_wParam;
      DoGetFileList(withDeleted, TakeMessageText(message));
      break;
    }
    case JSM_BACK_THIS_UP:
      BackThisUp(TakeMessageText(message));
      break;
    case JSM_DONT_BACK_THIS_UP:
      DontBackThisUp(TakeMessageText(message));
      break;
    case JSM_BACKUP_ALL_OF_TYPE:
      BackupAllOfType(TakeMessageText(message));
      break;
    case JSM_DONT_BACKUP_ALL_OF_TYPE:
      DontBackupAllOfType(TakeMessageText(message));
      break;
    case JSM_BACKUP_ASAP:
      BackupAsap(TakeMessageText(message));
      break;
    case JSM_CANCEL_RESTORE:
      DoCancelRestore(message->m_wParam);
      break;
    case JSM_SUSPEND_CHANGED:
      SuspendStateChanged();
      break;
    case JSM_SERVER_MESSAGE:
      // The cast holds because CServerMessage gives itself this id.
      DoServerMessage(static_cast<CServerMessage*>(message));
      break;
    case JSM_RETRY_FAILED:
      DoRetryFailed(TakeMessageText(message));
      break;
    case JSM_RESTART_COMM:
      RestartComm();
      break;
    case JSM_FORCE_REAUTH:
      DoForceReauth();
      break;
    case JSM_ITEM_REMOVED:
      if (auto* paths = reinterpret_cast<CRefStrList*>(message->m_lParam)) {
        OnItemsRemoved(paths->GetTexts());
        paths->Release();
        message->m_lParam = 0;
      }
      break;
    case JSM_RELEASE:
      // Only this message's reference goes; whoever else holds the object keeps it.
      if (auto* object = reinterpret_cast<CBaseRefCountObj*>(message->m_lParam)) object->Release();
      message->m_lParam = 0;
      break;
    case JSM_RESET_BACKUP_STATE:
      ResetBackupState();
      break;
    case JSM_LEAVE_SCAN_MODE:
      LeaveScanMode();
      break;
    case JSM_REAUTH_CLIENT:
      ForceReAuthClient();
      break;
    case JSM_UPLOAD_STATUS:
      UploadClientState();
      break;
    default:
      break;
  }
  return CBaseWorkerThread::OnMessage(message);
}

// Called from the client's thread by OnStateChange; posting moves the upload to the worker.
void CJobSourceThread::PostStatusUpload() { PostMessageToThread(JSM_UPLOAD_STATUS, 0, 0); }

void CJobSourceThread::PostGetFileList(int withDeleted, const std::string& clientId) {
  // The text goes as a heap object in m_lParam, and TakeMessageText gets it out again on the
  // worker's thread.
  PostMessageToThread(JSM_GET_FILE_LIST, withDeleted, reinterpret_cast<intptr_t>(new CRefStr(clientId)));
}

void CJobSourceThread::PostRestoreRequest(int id, CBusMsg* message, uid_t requesterUid) {
  if (!message || (id != MSG_FILE && id != MSG_PATH)) return;
  // The extra reference keeps the request alive until OnMessage releases it, whatever the caller
  // does with its own. The user id keeps its 32 bits through the cast: 4294967294 travels as -2
  // and turns back into the same id.
  message->AddRef();
  PostMessageToThread(id, static_cast<int32_t>(requesterUid), reinterpret_cast<intptr_t>(message));
}

void CJobSourceThread::PostCancelRestore(int32_t requesterUid) {
  PostMessageToThread(JSM_CANCEL_RESTORE, requesterUid, 0);
}

void CJobSourceThread::PostLeaveScanMode() { PostMessageToThread(JSM_LEAVE_SCAN_MODE, 0, 0); }

// --- operations of other threads ---

void CJobSourceThread::StartCommClient() {
  // Called when the client should run now. A client that is already started is only paused or
  // resumed to match the suspension; otherwise it is started, given time to settle, and the worker
  // is woken.
  CTBCritSec hold(m_Lock);
  const int suspended = m_bSuspended.load();
  tbdprintf(JsInfo(), "CJobSourceThread::StartCommClient() STARTING bSuspended=%d\n", suspended);
  if (!m_pClient || m_bStopping) return;
  if (m_bClientStarted) {
    if (suspended) {
      m_pClient->PauseBackup();
    } else {
      m_pClient->ResumeBackup();
    }
    return;
  }
  StartClient(suspended);
  m_clock.SleepMs(kClientSettleMs);
  // The comm start and the first queue pass follow the account at once.
  WakeForWork();
}

// The four values are read under m_ActivityLock, so they belong to the same moment. The return
// value is the number of bytes done.
int64_t CJobSourceThread::GetBackupStats(int& percent, std::string& file, int& phase) {
  CTBCritSec hold(m_Lock);
  std::lock_guard<std::mutex> activity(m_ActivityLock);
  percent = m_Backup.pct;
  file = m_Backup.file;
  phase = m_Backup.phase;
  return m_Backup.bytesDone;
}

int64_t CJobSourceThread::SnapshotsAllowedAt() {
  // Snapshots may be used once more than the delay's whole minutes have passed.
  return m_CreateTime + (g_regSettings.Get()->m_ShadowCopyLaunchDelayMins.GetValue() + 1) * 60;
}

// Finds the first waiting file under the folder and returns the seconds left. The folder is
// compared as plain leading text, so an empty one matches any file. An empty file name means
// nothing waits there; a name with 0 means the delay is already over.
int64_t CJobSourceThread::GetSnapshotWait(std::string& file, const std::string& folder) {
  file.clear();
  {
    std::lock_guard<std::mutex> activity(m_ActivityLock);
    const auto first = std::find_if(m_SnapshotWaitFiles.begin(), m_SnapshotWaitFiles.end(),
                                    [&](const std::string& path) { return path.starts_with(folder); });
    if (first != m_SnapshotWaitFiles.end()) file = *first;
  }
  if (file.empty()) return 0;
  return std::max<int64_t>(0, SnapshotsAllowedAt() - Now());
}

std::vector<std::string> CJobSourceThread::GetSnapshotWaitFiles(int64_t& allowedAt) {
  // Set in both cases, so the caller has the time even when the list comes back empty.
  allowedAt = SnapshotsAllowedAt();
  if (allowedAt <= Now()) return {};
  std::lock_guard<std::mutex> activity(m_ActivityLock);
  return m_SnapshotWaitFiles;
}

uint64_t CJobSourceThread::ServerAnswerMs() {
  // A setting of 0 or less counts as one second, since a limit of 0 would make a server look
  // unreachable at the first silent millisecond. The product is formed in 64 bits.
  return static_cast<uint64_t>(std::max(1, g_regSettings.Get()->m_ServerAnswerSecs.GetValue())) * 1000;
}

int32_t CJobSourceThread::GetServerLink() {
  using namespace QuilletBackup_Client;
  CTBCritSec hold(m_Lock);
  if (!m_pClient || !m_bClientStarted) return kServerLinkUnknown;
  // In the storage server, but up only while it answers in time.
  if (m_pClient->GetState() == csBackingUp) {
    // With a limit of 30 s, 30000 ms without an answer is still connected and 30001 is
    // unreachable. The probe in DoWork sees to it that a quiet server has something to answer.
    return m_pClient->GetUnansweredMs() > ServerAnswerMs() ? kServerLinkUnreachable : kServerLinkConnected;
  }
  // Outside that state the last result of the connection decides: the three network failures mean
  // unreachable, anything else an attempt in progress.
  switch (m_pClient->GetLinkResult()) {
    case rcCantConnect:
    case rcSendFailed:
    case rcNetworkError:
      return kServerLinkUnreachable;
    default:
      return kServerLinkConnecting;
  }
}

std::vector<std::string> CJobSourceThread::GetErrorList() {
  CTBCritSec hold(m_Lock);
  // Returned as a copy, so the caller can go through it after the lock is gone.
  return m_ErrorList;
}

// OnAccountInfo calls the object with this lock held. Once a call with null returns, no notice is
// running in the old object and its owner may delete it.
void CJobSourceThread::SetNotices(IJobNotices* notices) {
  std::lock_guard<std::mutex> hold(m_NoticesLock);
  m_pNotices = notices;
}

// --- the client's state and account ---

void CJobSourceThread::OnStateChange() {
  // Runs on the client's threads, so it records the state and wakes the worker instead of doing
  // the work itself.
  const int32_t state = m_pClient->GetState();
  tbdprintf(JsInfo(), "------STATE CHANGE-----: %s\n", QuilletBackup_Client::GetClientStateName(state));
  if (m_bSuspended.load() && state == QuilletBackup_Client::csBackingUp) {
    // While suspended the tray shows the job that was interrupted.
    const std::string jobId = g_regSettings.Get()->m_CurBackupJobId.GetValue();
    // An id of one character or none means that no job was interrupted.
    if (jobId.size() > 1) {
      std::string path;
      int64_t done = 0, total = 0;
      // Asked before m_ActivityLock is taken, so readers of the progress do not wait for the
      // client.
      const bool known = m_pClient->GetJobProgress(jobId, path, done, total) != 0;
      std::lock_guard<std::mutex> activity(m_ActivityLock);
      if (known) {
        m_Backup.file = path;
        m_Backup.bytesDone = done;
        m_Backup.bytesTotal = total;
        // 50 of 200 bytes gives 25; an empty file counts as 100, which also avoids a division by
        // zero.
        m_Backup.pct = total != 0 ? static_cast<int>(done * 100 / total) : 100;
      } else {
        m_Backup.file.clear();
      }
    }
  }
  if (state == QuilletBackup_Client::csBackingUp) {
    // Set before the wake-up, so the turn that follows already sees it.
    m_bResyncJobQueue = 1;
    PostStatusUpload();
    // The resync and the queue's top-up run now, not at the end of the interval.
    WakeForWork();
  }
}

void CJobSourceThread::OnAccountInfo(CAccountInfo* info, int32_t state) {
  using namespace QuilletBackup_Client;
  // The record is worked through in order: wrong credentials raise a question to the user, a
  // forced re-authorisation ends or goes on, and only a good result leads to the update, the
  // rules, the retry policy and a possible full restart.
  if (!info) return;
  const int32_t result = info->m_result;
  if (result == rcUnknownUserPassword || result == rcUnknownPassword) {
    std::lock_guard<std::mutex> hold(m_NoticesLock);
    if (m_pNotices) {
      tbdprintf(JsInfo(), "CJobSourceThread::OnAccountInfo() m_authResiult unknown(Something)- asking user for acctinfo\n");
      m_pNotices->SendAskAccountInfo();
    }
  } else if (result == rcPasswordExpired) {
    tbdprintf(JsInfo(), "CJobSourceThread::OnAccountInfo() m_authResiult PasswordExpired!\n");
  }

  if (m_bForceReauth.load()) {
    // As long as the server keeps its flag and the deadline has not come, the rest of the record
    // is ignored. When the state ends, the same record is still used below.
    if (info->m_reauthField == 0) {
      EndForcedReauth("the server cleared its flag");
    } else if (Now() >= m_ReauthDeadline.load()) {
      EndForcedReauth("its deadline has passed while the server keeps its flag");
    } else {
      return;
    }
  }
  // Only the broker's own record says more than the result.
  if (result != rcOk && result != rcClientWaitMode) return;

  CRegSettings& settings = *g_regSettings.Get();
  // A version already stored as downloaded is not fetched again, and an address of eight
  // characters or fewer counts as none.
  if (info->m_newClientVersion != 0 && info->m_newClientVersion != settings.m_UpdateVersionDownloaded.GetValue() &&
      info->m_updateAddress.size() > 8) {
    tbdprintf(JsInfo(), "CJobSourceThread::OnAccountInfo() new client version at %s\n",
              MaskUrlSecrets(info->m_updateAddress).c_str());
    StartUpdateDownload(info->m_updateAddress, info->m_updateValue, info->m_newClientVersion);
  }

  if (info->m_rulesVersion != 0) {
    if (CRuleMgr* ruleMgr = g_ruleMgr.Get()) {
      const int32_t current = ruleMgr->GetRulesVersion();
      // Only a higher version replaces the rules, and only when a file came with it.
      if (current < info->m_rulesVersion && !info->m_rulesFile.empty()) {
        tbdprintf(JsInfo(), "CJobSourceThread::OnAccountInfo() updating to rules version: %d path: %s\n",
                  info->m_rulesVersion, info->m_rulesFile.c_str());
        const std::string target = settings.m_DefaultRulesPath.GetValue();
        // The new file has to be in place before Init below is called. The move returns 0 or an
        // error number, which goes into the trace.
        if (const int error = qb::platform::MoveFileReplace(info->m_rulesFile, target); error != 0) {
          tbdprintf(JsError(), "CJobSourceThread::OnAccountInfo() FAILED COPY RULES path: %s to %s (%s)\n",
                    info->m_rulesFile.c_str(), target.c_str(), std::strerror(error));
        }
        ruleMgr->Init();
      } else if (current >= info->m_rulesVersion) {
        tbdprintf(JsInfo(), "CJobSourceThread::OnAccountInfo() NOT UPDATING RULEScurver=%d newver=%d\n", current,
                  info->m_rulesVersion);
      }
    }
  }

  CFileList* fileList = g_fileList.Get();
  if (!fileList) return;
  // The debounce setting below is in minutes, the bound in seconds, and the larger wins: 10
  // minutes against a bound of 300 gives 600 s.
  fileList->SetRetryPolicy(settings.m_MaxFailedBackupRetries.GetValue(), info->m_firstIntervalBound,
                           info->m_secondIntervalBound);
  // A due time saved under another clock or debounce waits no longer than a change made now.
  fileList->LimitDueTimesAfterLoad(
      std::max<int64_t>(int64_t{settings.m_FileDebounceTime.GetValue()} * 60, info->m_secondIntervalBound));
  if (state == csBackingUp && info->m_restartFromBeginning) {
    int32_t files = 0, pending = 0, waiting = 0, completed = 0, never = 0;
    int64_t totalBytes = 0, backedUpBytes = 0, waitingBytes = 0;
    fileList->GetStats(files, pending, waiting, completed, never, totalBytes, backedUpBytes, waitingBytes, false);
    // With no bytes waiting the request is passed over. Otherwise the reset is posted, so that it
    // runs on the worker and not on the thread that brought the record.
    if (waitingBytes > 0) {
      tbdprintf(JsInfo(), "CJobSourceThread::OnAccountInfo() RESTART FULL BACKUP set !!\n");
      PostMessageToThread(JSM_RESET_BACKUP_STATE, 0, 0);
    }
  }
}

void CJobSourceThread::OnServerMessage(int32_t messageId, const std::string& command) {
  // The trace gets a filtered form of the command; the message carries the full text to the
  // worker, where DoServerMessage handles it.
  tbdprintf(JsInfo(), "CJobSourceThread::OnServerMessage ID=%d MSG:%s\n", messageId,
            TraceableCommand(command).c_str());
  PostMessageToThread(new CServerMessage(messageId, command));
}

void CJobSourceThread::OnExitService(int32_t exitCode) {
  tbdprintf(JsInfo(), "CJobSourceThread::OnExitService(%d)\n", exitCode);
  CQBService::ExitNow(exitCode);
}

// --- host getters ---

std::string CJobSourceThread::GetInstallGUID() { return g_regSettings.Get()->m_InstallGUID.GetValue(); }

std::string CJobSourceThread::GetAccountSecret() { return g_regSettings.Get()->m_HAcct.GetValue(); }

std::string CJobSourceThread::GetBrokerHost() { return g_regSettings.Get()->m_BrokerHost.GetValue(); }

int32_t CJobSourceThread::GetBrokerPort() { return g_regSettings.Get()->m_BrokerPort.GetValue(); }

int32_t CJobSourceThread::GetVersion() {
  tbdprintf(JsInfo(), "CJobSourceThread::GetVersion() returning%d\n", kVersion);
  return kVersion;
}

// Computes the path without touching the disk. "/opt/q/Debug/" gives "/opt/q/Debug/../QBService/";
// otherwise "/var/lib/q" gives "/var/lib/q/ClientComm/", with the slash added only when it is
// missing.
std::string CJobSourceThread::CommDataPath(const std::string& programDir, const std::string& appDataDir) {
  if (IsDebugFolder(programDir)) return programDir + "../QBService/";
  std::string folder = appDataDir;
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder + "ClientComm/";
}

std::string CJobSourceThread::GetCommDataPath() {
  const std::string programDir = qb::platform::ProgramDir();
  // The path is returned even if the folder could not be made; that failure is only traced. In a
  // debug folder nothing is created here.
  const std::string folder = CommDataPath(programDir, g_regSettings.Get()->m_AppDataDir.GetValue());
  // The library keeps copies of users' files there: only the service may look in.
  if (!IsDebugFolder(programDir) && !qb::platform::MakeDirWithMode(folder, 0700)) {
    tbdprintf(JsError(), "CJobSourceThread::GetCommDataPath() cannot make %s: %s\n", folder.c_str(),
              std::strerror(errno));
  }
  return folder;
}

std::string CJobSourceThread::GetOSDescription() { return qb::platform::OperatingSystemDescription(); }

int32_t CJobSourceThread::GetRulesVersion() {
  CRuleMgr* ruleMgr = g_ruleMgr.Get();
  // Without a rule manager the version is 0.
  const int32_t version = ruleMgr ? ruleMgr->GetRulesVersion() : 0;
  tbdprintf(JsInfo(), "CJobSourceThread::GetRulesVersion()returning %d\n", version);
  return version;
}

int32_t CJobSourceThread::GetCpuUsagePct() { return g_regSettings.Get()->m_CpuUsagePct.GetValue(); }

int32_t CJobSourceThread::GetInetUsagePct() { return g_regSettings.Get()->m_InetUsagePct.GetValue(); }

int32_t CJobSourceThread::IsShadowCopyDelayOver() {
  // The division drops the started minute: with a delay of 5, 359 s gives 5 and is not enough, 360
  // s gives 6 and is.
  const int64_t minutes = (Now() - m_CreateTime) / 60;
  return minutes > g_regSettings.Get()->m_ShadowCopyLaunchDelayMins.GetValue() ? 1 : 0;
}

int32_t CJobSourceThread::GetTuningValue(QuilletBackup_Client::TuningValue which) {
  // Only the pace of the progress reports is set here; the other values come from the base class.
  if (which == QuilletBackup_Client::tvProgressReportSeconds) return kProgressReportSeconds;
  return CClientHost::GetTuningValue(which);
}

std::string CJobSourceThread::GetCaFile() { return g_regSettings.Get()->m_CaFile.GetValue(); }

qb::platform::FreeSpaceReserve CJobSourceThread::GetFreeSpaceReserve() {
  const CRegSettings* settings = g_regSettings.Get();
  return {settings->m_FreeSpaceReservePct.GetValue(), settings->m_FreeSpaceReserveMB.GetValue()};
}

// --- event sinks ---

void CJobSourceThread::StateSink(void* self, intptr_t) { static_cast<CJobSourceThread*>(self)->OnStateChange(); }

// A sink is a plain function with an object pointer, so these static functions lead back to the
// object given in the constructor. For job events the value is the address of a CJobInfo, so each
// must be added only to an event that sends one.
void CJobSourceThread::StartedSink(void* self, intptr_t value) {
  static_cast<CJobSourceThread*>(self)->OnBackupJobStarted(*reinterpret_cast<const CJobInfo*>(value));
}

void CJobSourceThread::ProgressSink(void* self, intptr_t value) {
  static_cast<CJobSourceThread*>(self)->OnBackupJobProgress(*reinterpret_cast<const CJobInfo*>(value));
}

// The value is unused: the completion only signals that the download has ended.
void CJobSourceThread::UpdateSink(void* self, intptr_t) {
  static_cast<CJobSourceThread*>(self)->OnUpdateDownloadComplete();
}

void CJobSourceThread::CompleteSink(void* self, intptr_t value) {
  static_cast<CJobSourceThread*>(self)->OnBackupJobComplete(*reinterpret_cast<const CJobInfo*>(value));
}
