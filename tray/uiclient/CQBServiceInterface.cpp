/*
 * Turns the tray's calls into messages for the service and the service's messages into posts to
 * windows. A request goes from the caller's thread through Request into the pipe client's queue,
 * and is refused until a welcome has set m_connected. Answers arrive on the pipe client's thread
 * through OnMessage and Dispatch, which store the values under m_lock and post a notice; the
 * window then fetches the values with the Get and Take methods. Windows waiting for data sit in
 * one slot per kind of request, while status queries are matched by ticket. m_clientLock guards
 * the client pointer, which ResetServiceConnection swaps, and callbacks and posts are made with
 * m_lock released.
 */
#include "tray/uiclient/CQBServiceInterface.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "catalog/CCatalogText.h"
#include "common/ipc/BusMsgTypes.h"
#include "common/ipc/CPipeConnection.h"
#include "platform/Clock.h"
#include "platform/Process.h"
#include "platform/Volumes.h"
#include "trace/Trace.h"
#include "tray/uiclient/CRestoreErrorInfo.h"
#include "tray/uiclient/UiMessageNames.h"

namespace {

constexpr uint32_t kGoodbyeStopMs = 5000;
constexpr int32_t kUnknownServicePid = 999999999;
// A restore listing path this short is the service's way of saying it has none.
constexpr size_t kShortestListingPath = 4;

// Reading an item only when it is there and of the kind asked for; out is left otherwise.
bool ReadInt(const CBusMsg& message, int index, int32_t& out) {
  // The kind must match exactly: an Int64 item is not narrowed to fit. Callers rely on out keeping
  // its earlier value, either as a default or as the last value known.
  const CBusMsgItem* item = nullptr;
  if (message.GetItem(index, item) != 0 || item->GetKind() != kBusItemInt) return false;
  out = item->GetInt();
  return true;
}

bool ReadInt64(const CBusMsg& message, int index, int64_t& out) {
  const CBusMsgItem* item = nullptr;
  if (message.GetItem(index, item) != 0 || item->GetKind() != kBusItemInt64) return false;
  out = item->GetInt64();
  return true;
}

bool ReadString(const CBusMsg& message, int index, std::string& out) {
  const CBusMsgItem* item = nullptr;
  if (message.GetItem(index, item) != 0 || item->GetKind() != kBusItemString) return false;
  out = *item->GetString();
  return true;
}

// Clients whose thread did not end when stopped: kept for good, never freed under it.
void Abandon(std::shared_ptr<CClient> client) {
  static std::mutex lock;
  static std::vector<std::shared_ptr<CClient>> abandoned;
  tbdprintf(TB_ERROR, "CQBServiceInterface, pipe client %s still running after its stop, left alone\n",
            client->GetName().c_str());
  std::lock_guard<std::mutex> hold(lock);
  abandoned.push_back(std::move(client));
}

// Lets go of a stopped client.
void Retire(std::shared_ptr<CClient> client) {
  // A client that has ended is simply released here; it is freed when the last thread that got it
  // from GetClient lets go.
  if (client && client->IsRunning()) Abandon(std::move(client));
}

}  // namespace

CQBServiceInterface::CQBServiceInterface(IUiSink* sink, CServiceInterfaceOptions options)
    : m_sink(sink), m_options(std::move(options)), m_client(MakeClient()), m_clientId(m_client->GetName()) {
  // Counting starts at construction, so the first rebuild also has to wait for
  // kResetConnectionAfterMs to pass.
  m_lastResetTick = NowTick();
}

CQBServiceInterface::~CQBServiceInterface() {
  // The goodbye comes first, while m_client is still set, since SendGoodbye gets the client
  // through GetClient.
  SendGoodbye();
  std::shared_ptr<CClient> client;
  {
    std::lock_guard<std::mutex> hold(m_clientLock);
    client = std::move(m_client);
  }
  Retire(std::move(client));
}

// Only builds the client; no thread runs and nothing connects until Start is called on it.
std::shared_ptr<CClient> CQBServiceInterface::MakeClient() const {
  const std::string pipe = m_options.pipeName.empty() ? GetServicePipePath() : m_options.pipeName;
  return std::make_shared<CPipeClient>(pipe, m_options.client);
}

std::shared_ptr<CClient> CQBServiceInterface::GetClient() const {
  // The returned copy keeps the client alive for its user even if ResetServiceConnection swaps it
  // out meanwhile.
  std::lock_guard<std::mutex> hold(m_clientLock);
  return m_client;
}

uint64_t CQBServiceInterface::NowTick() const {
  return m_options.tickMs ? m_options.tickMs() : qb::platform::MonotonicMs();
}

std::string CQBServiceInterface::GetClientId() const { return m_clientId; }

int CQBServiceInterface::SetNotifyWindow(UiTarget window) {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    // Stored before the start, so that the notice of the first welcome finds its window. A later
    // call changes only the window, because a running client returns 1 from Start at once.
    m_notifyWindow = window;
  }
  std::shared_ptr<CClient> client = GetClient();
  return client ? client->Start(this) : 0;
}

void CQBServiceInterface::SetShellNoticeCallback(std::function<void(const std::string&)> callback) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_shellNotice = std::move(callback);
}

void CQBServiceInterface::SetConnectionCallback(std::function<void(bool)> callback) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_connectionCallback = std::move(callback);
}

void CQBServiceInterface::TellConnection(bool connected) {
  std::function<void(bool)> callback;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    // Called from a copy with the lock released: the callback may use this object's methods, and
    // m_lock cannot be taken twice by one thread.
    callback = m_connectionCallback;
  }
  if (callback) callback(connected);
}

void CQBServiceInterface::MarkNotConnected() {
  // The exchange lets only the caller that ends the connected state tell it, so a loss followed by
  // a close is reported once.
  if (m_connected.exchange(0) != 0) TellConnection(false);
}

void CQBServiceInterface::SendGoodbye() {
  std::shared_ptr<CClient> client = GetClient();
  if (!client || !client->IsRunning()) return;
  CRefPtr<CBusMsg> goodbye(new CBusMsg(MSG_GOODBYE));
  goodbye->AddString(m_clientId);
  // Behind what is queued, and sent by the pipe client's thread before it stops.
  client->QueueMessage(goodbye.get());
  // The limit leaves room for a send that uses up its own timeout before the thread can turn to
  // the stop.
  client->Stop(kGoodbyeStopMs + kPipeSendTimeoutMs);
  // Stop normally reaches OnConnectionClosed, which has marked this already, and then nothing
  // happens here. It matters when the thread ended by itself just before Stop, which then returns
  // without a callback.
  MarkNotConnected();
}

// --- callbacks ---

void CQBServiceInterface::OnConnection(const std::string&) {
  tbdprintf(TB_INFO, "CQBServiceInterface::sending HELLO\n");
  CRefPtr<CBusMsg> hello(new CBusMsg(MSG_HELLO));
  hello->AddString(m_clientId);
  hello->AddInt(qb::platform::IsDebuggerAttached() ? 1 : 0);
  // Sent directly and not through Request, which would refuse it because m_connected is still 0
  // before the welcome. This runs on the pipe client's thread, so the hello goes out before queued
  // messages do.
  if (std::shared_ptr<CClient> client = GetClient()) client->SendMessage(hello.get());
}

void CQBServiceInterface::OnConnectionLost(const std::string&) {
  tbdprintf(TB_INFO, "CQBServiceInterface::OnConnectionLost\n");
  // Cleared so that the first message on the next connection is not taken for a late answer: that
  // connection has to bring its own welcome.
  m_timedOut = false;
  MarkNotConnected();
  EndHandledWaits();
  Post(NotifyWindow(), WM_QB_SERVICE_DISCONNECTED);
}

void CQBServiceInterface::OnConnectionClosed(const std::string&) {
  tbdprintf(TB_INFO, "CQBServiceInterface::OnConnectionClosed\n");
  m_timedOut = false;
  MarkNotConnected();
  EndHandledWaits();
  Post(NotifyWindow(), WM_QB_SERVICE_DISCONNECTED);
}

void CQBServiceInterface::EndHandledWaits() {
  std::vector<HandledWait> ended;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    // Emptied under the lock and posted after it. A wait with ticket 7 is told -7, which means
    // that no answer will come for it.
    ended.swap(m_handledWaits);
  }
  for (const HandledWait& wait : ended) Post(wait.window, WM_REQUEST_HANDLED, -static_cast<intptr_t>(wait.ticket));
}

void CQBServiceInterface::OnMessage(const std::string&, const qb::platform::PeerCredentials&,
                                    CRefPtr<CBusMsg> message) {
  if (!message) return;
  // A service that let a status query time out answers on the same connection again: it is
  // back, without a new welcome.
  if (m_timedOut.exchange(false) && m_connected.exchange(1) == 0) {
    tbdprintf(TB_INFO, "CQBServiceInterface::OnMessage() the service answers again\n");
    // Only the connection callback is told. No WM_QB_SERVICE_CONNECTED is posted, and the values
    // of the last welcome stay as they are.
    TellConnection(true);
  }
  // An exception thrown while one message is handled costs that message only; it does not reach
  // the pipe client's thread, which goes on reading.
  try {
    Dispatch(*message);
  } catch (...) {
    tbdprintf(TB_ERROR, "CQBServiceInterface::OnMessage() CAUGHT EXCEPTION msg\n");
  }
}

void CQBServiceInterface::Dispatch(CBusMsg& message) {
  switch (message.GetType()) {
    case MSG_WELCOME:
      OnWelcome(message);
      break;
    case MSG_SERVICE_STOPPING:
      tbdprintf(TB_INFO, "CQBServiceInterface::OnServiceStopping\n");
      Post(NotifyWindow(), WM_QB_SERVICE_STOPPING);
      break;
    case MSG_FILE_STATUS:
      OnSyncReply(message);
      break;
    case MSG_RESTORE_LIST:
      OnRestoreList(message);
      break;
    case MSG_STATS:
      OnBackupStatsResponse(message);
      break;
    case MSG_SHORT_STATS:
      OnRestoreStatsResponse(message);
      break;
    case MSG_USER_SETTINGS:
      OnUserSettings(message);
      break;
    case MSG_UPGRADE_READY: {
      int32_t flags = 0;
      // Without item 1 the window still gets its notice, with flags 0.
      ReadInt(message, 1, flags);
      Post(NotifyWindow(), WM_UPGRADE_READY, flags);
      break;
    }
    case MSG_CLOSE_CLIENT:
      Post(NotifyWindow(), WM_CLOSE_CLIENT);
      break;
    case MSG_CLIENT_DO_UPGRADE:
      OnClientDoUpgrade(message);
      break;
    case MSG_ASK_ACCOUNT_INFO:
      Post(NotifyWindow(), WM_ASK_CLIENT_ACCOUNT_INFO);
      break;
    case MSG_RESTORE_FILE_ERROR:
      OnRestoreFileError(message);
      break;
    case MSG_SERVER_MESSAGE:
      OnServerMessage(message);
      break;
    case MSG_FILE_LIST_COPY:
      OnDeliverFilelistCopy(message);
      break;
    case MSG_SHELL_NOTICE:
      OnShellNotice(message);
      break;
    default:
      break;  // the keep-alive answer among them
  }
}

void CQBServiceInterface::OnWelcome(const CBusMsg& message) {
  std::string guid;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    // A second welcome on a live connection must not reset the settings counters below, as answers
    // to requests already counted may still be on their way.
    if (m_connected.load()) {
      tbdprintf(TB_WARN, "CQBServiceInterface::got welcome but already connected.\n");
      return;
    }
    // An item that is absent or of another kind leaves the value of the previous welcome. Item 3
    // is not read.
    ReadString(message, 1, m_serviceGuid);
    ReadInt(message, 2, m_provisioned);
    ReadInt(message, 4, m_installMode);
    ReadString(message, 5, m_accountName);
    guid = m_serviceGuid;
    // The settings requests of this connection are counted afresh.
    m_settingsAsked = 0;
    m_settingsAnswered = 0;
    m_settingsAskedAtSend = 0;
    m_timedOut = false;
    // Set last and under the lock: GetServiceGuid and GetAccountName test it first and then take
    // the lock, so once they see 1 they read the values of this welcome.
    m_connected = 1;
  }
  tbdprintf(TB_INFO, "CQBServiceInterface::connected to Service GUID=%s\n", guid.c_str());
  TellConnection(true);
  Post(NotifyWindow(), WM_QB_SERVICE_CONNECTED);
}

void CQBServiceInterface::OnRestoreList(const CBusMsg& message) {
  std::string path;
  const bool present = ReadString(message, 1, path);
  // The listing is loaded before the lock is taken, so that a long read does not hold up other
  // users of the held values. A missing path, one under 4 characters such as "/a", and a refused
  // path all end as kRestoreListNone without a list.
  std::unique_ptr<CFileList> list;
  int result = kRestoreListNone;
  if (present && path.size() >= kShortestListingPath) {
    if (!CCatalogText::IsCleanAbsolutePath(path)) {
      tbdprintf(TB_WARN, "CQBServiceInterface::OnRestoreList() refused listing path %s\n", path.c_str());
    } else {
      list = std::make_unique<CFileList>();
      const int loaded = list->LoadFromFile(path, false);
      result = loaded == 0 ? kRestoreListLoaded : kRestoreListUnreadable;
      if (loaded != 0) {
        tbdprintf(TB_ERROR, "CQBServiceInterface::OnRestoreList() the listing %s could not be read: %d\n",
                  path.c_str(), loaded);
        // A partly filled list is dropped, so kRestoreListUnreadable comes without a list.
        list.reset();
      }
    }
  }
  // Declared outside the locked block, so that the replaced list is freed after the lock is
  // released.
  std::unique_ptr<CFileList> previous;
  UiTarget window;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    // A reply without its path item leaves the held list as it is.
    if (present) {
      previous = std::move(m_restoreList);
      m_restoreList = std::move(list);
      m_restoreListResult = result;
    }
    // Emptying the slot makes one request yield one notice. A reply nobody asked for finds 0 here,
    // and Post then does nothing.
    window = std::exchange(m_restoreListWindow, 0);
  }
  Post(window, WM_RESTORE_LIST_RECVD, result);
}

void CQBServiceInterface::OnBackupStatsResponse(const CBusMsg& message) {
  try {
    UiTarget window;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      BackupStats& s = m_backupStats;
      int32_t* const ints[] = {&s.files, &s.pendingReady, &s.pendingWaiting, &s.completed, &s.neverCompleted};
      // The order of reading is the layout of the message: items 1 to 5 are counts, 6 to 8 byte
      // totals, 9 the current file, 10 to 15 the state, 16 the scan folder, 17 the link, 18 to 20
      // the snapshot wait and the interval. The index moves on even when an item is absent, so one
      // gap does not shift the rest.
      int index = 1;
      for (int32_t* value : ints) ReadInt(message, index++, *value);
      for (int64_t* value : {&s.totalBytes, &s.backedUpBytes, &s.waitingBytes}) ReadInt64(message, index++, *value);
      ReadString(message, index++, s.currentFile);
      for (int32_t* value : {&s.phase, &s.percent, &s.suspended, &s.failedFiles, &s.scanState, &s.scanFiles}) {
        ReadInt(message, index++, *value);
      }
      ReadString(message, index++, s.scanFolder);
      ReadInt(message, index++, s.serverLink);
      // A service that does not tell knows of no file waiting for snapshots.
      s.snapshotWaitFile.clear();
      s.snapshotWaitSecs = 0;
      ReadString(message, index++, s.snapshotWaitFile);
      ReadInt(message, index++, s.snapshotWaitSecs);
      // Reset first, so that a reply without item 20 gives 0 and not the interval of an earlier
      // reply.
      s.minIntervalSecs = 0;
      ReadInt(message, index++, s.minIntervalSecs);
      window = std::exchange(m_backupStatsWindow, 0);
    }
    // The window may have been closed between its request and this answer. The values are stored
    // in either case.
    if (m_sink && window && m_sink->IsAlive(window)) Post(window, WM_BACKUP_STATS_RECVD);
  } catch (...) {
    tbdprintf(TB_ERROR, "CQBServiceInterface::OnBackupStatsResponse() CAUGHT EXCEPTION\n");
  }
}

void CQBServiceInterface::OnRestoreStatsResponse(const CBusMsg& message) {
  try {
    UiTarget window;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      RestoreStats& s = m_restoreStats;
      ReadInt(message, 1, s.filesLeft);
      ReadInt(message, 2, s.filesTotal);
      ReadInt64(message, 3, s.fileBytes);
      ReadInt64(message, 4, s.fileBytesDone);
      ReadString(message, 5, s.currentFile);
      ReadInt(message, 6, s.percent);
      ReadInt(message, 7, s.phase);
      // A reply without item 8 counts as the user's own restore.
      int32_t own = 1;
      ReadInt(message, 8, own);
      s.own = own != 0;
      // Cleared so that the name from an earlier reply does not stay beside a reply that carries
      // none.
      s.whose.clear();
      ReadString(message, 9, s.whose);
      window = std::exchange(m_restoreStatsWindow, 0);
    }
    if (m_sink && window && m_sink->IsAlive(window)) Post(window, WM_RESTORE_STATS_RECVD);
  } catch (...) {
    tbdprintf(TB_ERROR, "CQBServiceInterface::OnRestoreStatsResponse() CAUGHT EXCEPTION\n");
  }
}

void CQBServiceInterface::OnUserSettings(const CBusMsg& message) {
  UiTarget window;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    // Answers come in the order of the requests: one asked before the last settings went out
    // holds values older than those.
    if (++m_settingsAnswered <= m_settingsAskedAtSend) {
      // With two requests asked and one answered, sending settings sets m_settingsAskedAtSend to
      // 2. The second answer then counts as 2 and is dropped; the answer to a third request counts
      // as 3 and is taken.
      tbdprintf(TB_INFO, "CQBServiceInterface::OnUserSettings() an answer older than the settings sent: dropped\n");
      return;
    }
    int index = 1;
    // The order of kUserSettingsIntFields is the order in the message, and SendBackupSettings
    // writes by the same table. A change to the table therefore changes both directions and must
    // match the service.
    for (int32_t UserSettings::*field : kUserSettingsIntFields) ReadInt(message, index++, m_settings.*field);
    ReadInt(message, index++, m_settings.ScanEverything);
    ReadInt64(message, index, m_settings.ResumeTime);
    window = std::exchange(m_settingsWindow, 0);
  }
  Post(window, WM_BACKUP_SETTINGS_RECVD);
}

void CQBServiceInterface::OnClientDoUpgrade(const CBusMsg& message) {
  int32_t servicePid = kUnknownServicePid;
  ReadInt(message, 1, servicePid);
  UiTarget window;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    window = m_notifyWindow;
    // Stored before the post, so that the window finds the path in GetUpdaterPath when it handles
    // the notice. Without a window the path is not taken.
    if (window) ReadString(message, 2, m_updaterPath);
  }
  Post(window, WM_CLIENT_DO_UPGRADE, servicePid);
}

void CQBServiceInterface::OnRestoreFileError(const CBusMsg& message) {
  auto info = std::make_unique<CRestoreErrorInfo>();
  ReadString(message, 1, info->m_filePath);
  ReadInt(message, 2, info->m_errorCode);
  ReadString(message, 3, info->m_errorText);
  ReadInt(message, 4, info->m_osError);
  ReadInt(message, 5, info->m_files);
  if (!info->IsPlacement() && !info->IsCancel()) {
    // Kept for the request waiting for its verdict; the oldest go first.
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_restoreErrors.size() >= kKeptRestoreErrors) m_restoreErrors.erase(m_restoreErrors.begin());
    // A copy is kept because the original travels to the window as the payload of the post.
    m_restoreErrors.push_back(*info);
  }
  // The refusal kept above does not depend on a window: TakeRefusal finds it even when none is
  // set.
  const UiTarget window = NotifyWindow();
  if (!window) return;
  Post(window, WM_RESTORE_FILE_ERROR, 0, std::move(info));
}

void CQBServiceInterface::OnServerMessage(const CBusMsg& message) {
  const UiTarget window = NotifyWindow();
  std::string text;
  if (!window || !ReadString(message, 1, text)) return;
  Post(window, WM_BALLOON_TO_USER, 0, std::make_unique<UiTextPayload>(std::move(text)));
}

void CQBServiceInterface::OnDeliverFilelistCopy(const CBusMsg& message) {
  std::string path;
  const bool present = ReadString(message, 1, path);
  // A refused path is treated like an empty one and clears the held path, while a reply without
  // item 1 leaves it alone. The waiting window gets its notice in all of these cases.
  if (present && !path.empty() && !CCatalogText::IsCleanAbsolutePath(path)) {
    tbdprintf(TB_WARN, "CQBServiceInterface::OnDeliverFilelistCopy() refused path %s\n", path.c_str());
    path.clear();
  }
  UiTarget window;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (present) m_fileListCopyPath = path;
    path = m_fileListCopyPath;
    window = std::exchange(m_fileListCopyWindow, 0);
  }
  tbdprintf(TB_INFO, "CQBServiceInterface::OnDeliverFilelistCopy() posting to hwnd=%x msg=%d path=%s \n",
            static_cast<unsigned>(window), m_sink ? m_sink->MessageNumber(WM_DELIVER_FILELIST_COPY) : 0,
            path.c_str());
  Post(window, WM_DELIVER_FILELIST_COPY);
}

void CQBServiceInterface::OnShellNotice(const CBusMsg& message) {
  std::string path;
  if (!ReadString(message, 1, path)) return;
  std::function<void(const std::string&)> callback;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    callback = m_shellNotice;
  }
  // Runs on the pipe client's thread, so a slow callback delays the messages and queued sends
  // behind it.
  if (callback) callback(path);
}

void CQBServiceInterface::OnSyncReply(CBusMsg& message) {
  int32_t ticket = 0;
  // Two kinds of waiters share this reply. A ticket found in m_handledWaits belongs to
  // AskWhenHandled and ends in a post; otherwise the reply goes to DeliverReply, for a thread
  // blocked in WaitForReply.
  if (ReadInt(message, 1, ticket)) {
    std::optional<HandledWait> answered;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      auto it = std::find_if(m_handledWaits.begin(), m_handledWaits.end(),
                             [&](const HandledWait& wait) { return wait.ticket == ticket; });
      if (it != m_handledWaits.end()) {
        answered = std::move(*it);
        // Removed under the same lock that found it, so that a connection loss cannot also post
        // the negative ticket for it.
        m_handledWaits.erase(it);
      }
    }
    if (answered) {
      Post(answered->window, WM_REQUEST_HANDLED, ticket);
      return;
    }
  }
  if (!CSyncBusMsg::DeliverReply(&message)) {
    tbdprintf(TB_INFO, "CQBServiceInterface::OnSyncReply() no query waits for this reply; dropped\n");
  }
}

// --- posting ---

void CQBServiceInterface::Post(UiTarget target, const char* name, intptr_t wParam,
                               std::unique_ptr<UiPayload> payload) {
  // A target of 0 is normal here: it is what an empty slot holds. The payload is then freed with
  // the call.
  if (target == 0 || !m_sink) return;
  m_sink->Post(target, name, wParam, std::move(payload));
}

UiTarget CQBServiceInterface::NotifyWindow() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_notifyWindow;
}

// --- accessors ---

int CQBServiceInterface::GetBackupStats(BackupStats& out) {
  std::lock_guard<std::mutex> hold(m_lock);
  // Copied whole under the lock, so the caller does not see a mix of two replies.
  out = m_backupStats;
  return 0;
}

int CQBServiceInterface::GetRestoreStats(RestoreStats& out) {
  std::lock_guard<std::mutex> hold(m_lock);
  out = m_restoreStats;
  return 0;
}

void CQBServiceInterface::GetSettings(UserSettings& out) {
  std::lock_guard<std::mutex> hold(m_lock);
  out = m_settings;
}

int CQBServiceInterface::TakeRestoreFileList(std::unique_ptr<CFileList>& out) {
  std::unique_ptr<CFileList> list;
  int result;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    list = std::move(m_restoreList);
    result = std::exchange(m_restoreListResult, kRestoreListNone);
  }
  // The list now belongs to the caller. A second call before the next reply gives a null list and
  // kRestoreListNone.
  out = std::move(list);
  return result;
}

int CQBServiceInterface::GetAccountName(std::string& out) {
  // While not connected, out is left untouched and -1 is returned, even if a name from an earlier
  // connection is still held.
  if (!m_connected.load()) return -1;
  std::lock_guard<std::mutex> hold(m_lock);
  out = m_accountName;
  return 0;
}

int CQBServiceInterface::GetServiceGuid(std::string& out) {
  if (!m_connected.load()) return -1;
  std::lock_guard<std::mutex> hold(m_lock);
  out = m_serviceGuid;
  return 0;
}

int CQBServiceInterface::GetAccountProvisioned() {
  // Unlike GetAccountName, this gives the last value known even while not connected.
  std::lock_guard<std::mutex> hold(m_lock);
  return m_provisioned;
}

int CQBServiceInterface::GetInstallMode() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_installMode;
}

std::string CQBServiceInterface::GetUpdaterPath() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_updaterPath;
}

std::string CQBServiceInterface::GetFileListCopyPath() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_fileListCopyPath;
}

// --- requests ---

int CQBServiceInterface::Request(int32_t type, const char* method, NotConnectedTrace trace, int failure,
                                 const std::function<void(CBusMsg&)>& fill) {
  // A result of 0 means that the message was queued, not that the service received it or acted on
  // it.
  if (!m_connected.load()) {
    if (trace != NotConnectedTrace::kNone) {
      tbdprintf(TB_WARN, "CQBServiceInterface::%s%s() called m_bIsConnected = FALSE !!\n",
                trace == NotConnectedTrace::kBlank ? " " : "", method);
    }
    return failure;
  }
  CRefPtr<CBusMsg> message(new CBusMsg(type));
  message->AddString(m_clientId);
  // Runs on the caller's thread before the message is queued, which is why the lambdas may capture
  // the caller's arguments by reference. What it adds follows the client id, from item 1 on.
  if (fill) fill(*message);
  // The pipe client's thread sends it: a service that reads nothing never holds the caller.
  std::shared_ptr<CClient> client = GetClient();
  // This can fail although m_connected is set: the pipe may have just broken, or kMaxQueuedSends
  // messages may be waiting already.
  if (!client || !client->QueueMessage(message.get())) {
    tbdprintf(TB_WARN, "CQBServiceInterface::%s() could not send the request\n", method);
    return failure;
  }
  return 0;
}

int CQBServiceInterface::RequestWithReply(int32_t type, const char* method, NotConnectedTrace trace,
                                          int failure, UiTarget CQBServiceInterface::*slot, UiTarget window,
                                          const std::function<void(CBusMsg&)>& fill) {
  // Remembered before the send, so that a quick reply cannot miss its window.
  if (m_connected.load()) {
    std::lock_guard<std::mutex> hold(m_lock);
    // There is one slot for each kind of request. A second request before the answer replaces the
    // window, and the notice then goes to the later one only.
    this->*slot = window;
  }
  return Request(type, method, trace, failure, fill);
}

int CQBServiceInterface::NotifyClientPID() {
  const int32_t pid = qb::platform::CurrentProcessId();
  return Request(MSG_CLIENT_PID, "NotifyClientPID", NotConnectedTrace::kPlain, -1,
                 [&](CBusMsg& m) { m.AddInt(pid); });
}

int CQBServiceInterface::RequestRestoreFileList(UiTarget window, int32_t includeDeleted) {
  return RequestWithReply(MSG_REQUEST_RESTORE_LIST, "RequestRestoreFileList", NotConnectedTrace::kBlank,
                          kRestoreListNotConnected, &CQBServiceInterface::m_restoreListWindow, window,
                          [&](CBusMsg& m) { m.AddInt(includeDeleted); });
}

int CQBServiceInterface::RestoreSingleFile(const std::string& source, const std::string& target,
                                           const std::string& exceptions, int64_t lastWriteTime) {
  return Request(MSG_RESTORE_FILE, "RestoreSingleFile", NotConnectedTrace::kBlank, -1, [&](CBusMsg& m) {
    m.AddString(source);
    m.AddString(target);
    m.AddString(exceptions);
    m.AddInt64(lastWriteTime);
  });
}

int CQBServiceInterface::RestorePath(const std::string& source, const std::string& target,
                                     const std::string& exceptions) {
  return Request(MSG_RESTORE_PATH, "RestorePath", NotConnectedTrace::kBlank, -1, [&](CBusMsg& m) {
    m.AddString(source);
    m.AddString(target);
    m.AddString(exceptions);
    // Takes the place that lastWriteTime has in RestoreSingleFile, so both messages have the same
    // layout.
    m.AddInt64(0);
  });
}

void CQBServiceInterface::ForgetRefusals() {
  // A refusal left from an earlier restore of the same path would otherwise be taken as the
  // verdict on a new request.
  std::lock_guard<std::mutex> hold(m_lock);
  m_restoreErrors.clear();
}

CRefPtr<CSyncBusMsg> CQBServiceInterface::NewStatusQuery(const std::string& path) const {
  CRefPtr<CSyncBusMsg> query(new CSyncBusMsg(MSG_GET_FILE_STATUS, m_clientId.c_str()));
  query->AddString(path);
  return query;
}

bool CQBServiceInterface::Queue(const CBusMsg& message) {
  std::shared_ptr<CClient> client = GetClient();
  return client && client->QueueMessage(&message);
}

int CQBServiceInterface::AskWhenHandled(UiTarget window, const std::string& path) {
  // The status query serves as a marker: it queues behind the requests sent before it, so its
  // answer shows that the service has got past them. The returned ticket comes back in
  // WM_REQUEST_HANDLED, negative when no answer will come.
  if (!m_connected.load()) return -1;
  CRefPtr<CSyncBusMsg> query = NewStatusQuery(path);
  const int32_t ticket = query->GetCookie()->GetId();
  std::optional<HandledWait> dropped;
  {
    // Kept before the query goes, so that a quick answer finds it.
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_handledWaits.size() >= kKeptHandledWaits) {
      // The oldest wait gives way when the list is full. Its window is told with the negative
      // ticket once the lock is released, so it does not wait for good.
      dropped = std::move(m_handledWaits.front());
      m_handledWaits.erase(m_handledWaits.begin());
    }
    // The entry in the list needs a reference of its own, as query releases its own one on return.
    query->AddRef();
    m_handledWaits.push_back(HandledWait{ticket, window, CRefPtr<CSyncBusMsg>(query.get())});
  }
  if (dropped) Post(dropped->window, WM_REQUEST_HANDLED, -static_cast<intptr_t>(dropped->ticket));
  if (!Queue(*query)) {
    tbdprintf(TB_WARN, "CQBServiceInterface::AskWhenHandled() could not send the query\n");
    std::lock_guard<std::mutex> hold(m_lock);
    // Found by ticket and not by position, because other threads may have added or removed waits
    // since the lock was released.
    std::erase_if(m_handledWaits, [&](const HandledWait& wait) { return wait.ticket == ticket; });
    return -1;
  }
  return ticket;
}

bool CQBServiceInterface::TakeKeptRefusal(const std::string& path, CRestoreErrorInfo& out) {
  std::lock_guard<std::mutex> hold(m_lock);
  // The path must match exactly. Of several refusals for one path the oldest is taken, and each is
  // handed out once.
  auto it = std::find_if(m_restoreErrors.begin(), m_restoreErrors.end(),
                         [&](const CRestoreErrorInfo& error) { return error.m_filePath == path; });
  if (it == m_restoreErrors.end()) return false;
  out = *it;
  m_restoreErrors.erase(it);
  return true;
}

bool CQBServiceInterface::TakeRefusal(const std::string& path, CRestoreErrorInfo& out, uint32_t waitMs) {
  // False has several causes: no connection, a full queue, no answer in time, or no refusal for
  // this path. It does not prove that the restore was accepted.
  if (!m_connected.load()) return false;
  // Behind the request on the pipe client's thread: its answer comes after the request's.
  CRefPtr<CSyncBusMsg> query = NewStatusQuery(path);
  if (!Queue(*query)) return false;
  // Must not be called on the pipe client's thread: the reply is delivered there, so the wait
  // could only run out.
  CRefPtr<CBusMsg> reply = query->GetCookie()->WaitForReply(waitMs);
  return reply && TakeKeptRefusal(path, out);
}

int CQBServiceInterface::SendBackupSettings(const UserSettings& settings) {
  uint64_t askedBefore;
  UserSettings heldBefore;
  {
    // Set before the send: an answer to an earlier request may come at once. The values held
    // become those sent, so that a notice of an earlier answer still queued for the window
    // reads them, not the older ones.
    std::lock_guard<std::mutex> hold(m_lock);
    // From here on, answers to requests counted up to now are dropped by OnUserSettings. The old
    // mark is kept in case the send fails.
    askedBefore = std::exchange(m_settingsAskedAtSend, m_settingsAsked);
    heldBefore = std::exchange(m_settings, settings);
  }
  const int rc =
      Request(MSG_SET_BACKUP_SETTINGS, "SendBackupSettings", NotConnectedTrace::kBlank, -1, [&](CBusMsg& m) {
        for (int32_t UserSettings::*field : kUserSettingsIntFields) m.AddInt(settings.*field);
        m.AddInt(settings.ScanEverything);
        m.AddInt64(settings.ResumeTime);
      });
  if (rc != 0) {
    // The settings did not go out, so answers to the earlier requests are good again and the
    // former values come back.
    std::lock_guard<std::mutex> hold(m_lock);
    m_settingsAskedAtSend = askedBefore;
    m_settings = heldBefore;
  }
  return rc;
}

int CQBServiceInterface::RequestBackupStats(UiTarget window) {
  return RequestWithReply(MSG_REQUEST_BACKUP_STATS, "RequestBackupStats", NotConnectedTrace::kNone,
                          kBackupStatsNotConnected, &CQBServiceInterface::m_backupStatsWindow, window);
}

int CQBServiceInterface::RequestRestoreStats(UiTarget window) {
  return RequestWithReply(MSG_REQUEST_RESTORE_STATS, "RequestRestoreStats", NotConnectedTrace::kNone,
                          kRestoreStatsNotConnected, &CQBServiceInterface::m_restoreStatsWindow, window);
}

int CQBServiceInterface::RequestBackupSettings(UiTarget window) {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    // Counted before the send, so that an answer cannot be counted ahead of its request.
    ++m_settingsAsked;
  }
  const int rc = RequestWithReply(MSG_REQUEST_BACKUP_SETTINGS, "RequestBackupSettings", NotConnectedTrace::kNone,
                                  kBackupSettingsNotConnected, &CQBServiceInterface::m_settingsWindow, window);
  if (rc != 0) {
    std::lock_guard<std::mutex> hold(m_lock);
    // A request that never went out gets no answer. Left in the count, it would make
    // m_settingsAskedAtSend too high at the next send, and a later valid answer would be dropped.
    --m_settingsAsked;
  }
  return rc;
}

int CQBServiceInterface::CancelRestoreOperations() {
  return Request(MSG_CANCEL_RESTORE, "CancelRestoreOperations", NotConnectedTrace::kBlank, -1);
}

int CQBServiceInterface::DoTheUpgrade() {
  return Request(MSG_DO_THE_UPGRADE, "DoTheUpgrade", NotConnectedTrace::kPlain, -1);
}

int CQBServiceInterface::NotifyClientRecdUpgradeReady() {
  return Request(MSG_CLIENT_RECD_UPGRADE_READY, "NotifyClientRecdUpgradeReady", NotConnectedTrace::kPlain, -1);
}

int CQBServiceInterface::ShutdownServiceForUpgrade() {
  return Request(MSG_SHUTDOWN_FOR_UPGRADE, "ShutdownServiceForUpgrade", NotConnectedTrace::kPlain, -1);
}

int CQBServiceInterface::SendClientAccountInfo(const std::string& email, const std::string& password,
                                               int32_t installMode, int32_t scanEverything) {
  const int rc = Request(MSG_SET_ACCOUNT_INFO, "SendClientAccountInfo", NotConnectedTrace::kPlain, -1,
                         [&](CBusMsg& m) {
                           m.AddString(email);
                           m.AddString(password);
                           m.AddInt(installMode);
                           m.AddInt(scanEverything);
                         });
  // The held mode and name follow the request without waiting for an answer; if it was not queued
  // they stay as they were. The password is not kept here.
  if (rc == 0) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_installMode = installMode;
    m_accountName = email;
  }
  return rc;
}

int CQBServiceInterface::SendRetryBackupErrors() {
  return Request(MSG_RETRY_BACKUP_ERRORS, "SendRetryBackupErrors", NotConnectedTrace::kPlain, -1);
}

int CQBServiceInterface::SendRetryFile(const std::string& path) {
  return Request(MSG_RETRY_FILE, "SendRetryFile", NotConnectedTrace::kPlain, -1,
                 [&](CBusMsg& m) { m.AddString(path); });
}

int CQBServiceInterface::ForceReauthCycle() {
  const int rc = Request(MSG_FORCE_REAUTH, "ForceReauthCycle", NotConnectedTrace::kBlank, -1);
  if (rc == 0) tbdprintf(TB_WARN, "CQBServiceInterface:: ForceReauthCycle()... \n");
  return rc;
}

int CQBServiceInterface::SendDoneRestoring() {
  const int rc = Request(MSG_DONE_RESTORING, "SendDoneRestoring", NotConnectedTrace::kPlain, -1);
  if (rc == 0) {
    tbdprintf(TB_WARN, "CQBServiceInterface::SendDoneRestoring()... \n");
    std::lock_guard<std::mutex> hold(m_lock);
    // Changed as soon as the request is queued; the next welcome that carries a mode replaces it.
    m_installMode = 1;
  }
  return rc;
}

int CQBServiceInterface::SendClientAccountInfo(const std::string& password) {
  // This overload sends the password alone and leaves the held account name and install mode
  // unchanged.
  return Request(MSG_ACCOUNT_PASSWORD, "SendClientAccountInfo", NotConnectedTrace::kPlain, -1,
                 [&](CBusMsg& m) { m.AddString(password); });
}

int CQBServiceInterface::RequestFilelistCopy(UiTarget window) {
  // The lambda adds no item. It only writes the trace line, which therefore appears only when the
  // request gets past the connection check.
  return RequestWithReply(MSG_REQUEST_FILELIST_COPY, "RequestFilelistCopy", NotConnectedTrace::kPlain, -1,
                          &CQBServiceInterface::m_fileListCopyWindow, window, [](CBusMsg&) {
                            tbdprintf(TB_INFO, "CQBServiceInterface::RequestFilelistCopy() sending request \n");
                          });
}

// This method and the four below it differ only in the message type: each sends the path as item 1
// and returns 0 once the message is queued.
int CQBServiceInterface::DontBackThisUp(const std::string& path) {
  return Request(MSG_DONT_BACK_THIS_UP, "DontBackThisUp", NotConnectedTrace::kBlank, -1,
                 [&](CBusMsg& m) { m.AddString(path); });
}

int CQBServiceInterface::DontBackupAllOfType(const std::string& path) {
  // The whole path is sent, not an ending cut from it; the same holds for BackupAllOfType.
  return Request(MSG_DONT_BACKUP_ALL_OF_TYPE, "DontBackupAllOfType", NotConnectedTrace::kBlank, -1,
                 [&](CBusMsg& m) { m.AddString(path); });
}

int CQBServiceInterface::BackupAsap(const std::string& path) {
  return Request(MSG_BACKUP_ASAP, "BackupAsap", NotConnectedTrace::kBlank, -1,
                 [&](CBusMsg& m) { m.AddString(path); });
}

int CQBServiceInterface::BackThisUp(const std::string& path) {
  return Request(MSG_BACK_THIS_UP, "BackThisUp", NotConnectedTrace::kBlank, -1,
                 [&](CBusMsg& m) { m.AddString(path); });
}

int CQBServiceInterface::BackupAllOfType(const std::string& path) {
  return Request(MSG_BACKUP_ALL_OF_TYPE, "BackupAllOfType", NotConnectedTrace::kBlank, -1,
                 [&](CBusMsg& m) { m.AddString(path); });
}

// --- the file-manager extension's status query ---

CRefPtr<CBusMsg> CQBServiceInterface::SendSyncMessage(CSyncBusMsg* message, uint32_t waitMs) {
  CSyncMsgCookie* cookie = message ? message->GetCookie() : nullptr;
  if (!cookie) return nullptr;
  // Held through the wait, so that it can be compared with the client in use afterwards. The query
  // is written by the calling thread and does not go through the queue.
  std::shared_ptr<CClient> client = GetClient();
  // A request that did not go out gets no reply; the pipe client sees the broken pipe.
  if (!client || !client->SendMessage(message)) return nullptr;
  // If statusWaitMs were 2000, a waitMs of 500 would wait 500 and one of 9000 would wait 2000. In
  // the first case a missing reply says nothing about the service, so the state stays connected.
  CRefPtr<CBusMsg> reply = cookie->WaitForReply(std::min(waitMs, m_options.statusWaitMs));
  // Only a full wait times out, and only on the pipe client still in use: a query sent just
  // before a rebuild says nothing about the new connection.
  if (!reply && waitMs >= m_options.statusWaitMs && GetClient() == client) {
    tbdprintf(TB_WARN, "CQBServiceInterface::SendSyncMessage() TIMEOUT WAITING !@!!\n");
    MarkNotConnected();
    // Lets the next message of whatever type on this connection restore the connected state in
    // OnMessage.
    m_timedOut = true;
    // Restarts the count, so the service has another kResetConnectionAfterMs to answer before
    // GetFileStatus rebuilds the connection.
    m_lastResetTick = NowTick();
  }
  return reply;
}

int32_t CQBServiceInterface::GetFileStatus(const std::string& path, int32_t* flags, uint32_t waitMs,
                                           bool* answered) {
  int32_t status = 0;
  int32_t statusFlags = 0;
  bool replied = false;
  if (m_connected.load()) {
    CRefPtr<CSyncBusMsg> query = NewStatusQuery(path);
    if (CRefPtr<CBusMsg> reply = SendSyncMessage(query.get(), waitMs)) {
      int32_t value = 0;
      // Item 2 is the status and item 3 the flags. A status of 0 is also what an unanswered query
      // returns; only answered tells the two apart.
      if (ReadInt(*reply, 2, value)) {
        status = value;
        replied = true;
        ReadInt(*reply, 3, statusFlags);
      }
    }
  } else if (waitMs >= m_options.statusWaitMs) {
    // Only one of the threads that find the time up rebuilds.
    const uint64_t now = NowTick();
    // Two threads may read the same tick here. The exchange below succeeds for the first; the
    // second finds the value changed and leaves the rebuild to it.
    uint64_t last = m_lastResetTick.load();
    if (now - last > kResetConnectionAfterMs && m_lastResetTick.compare_exchange_strong(last, now)) {
      // Runs on the calling thread and can take as long as the stop in SendGoodbye. This call
      // still returns without an answer; the new connection serves later ones.
      ResetServiceConnection();
    }
  }
  if (flags) *flags = statusFlags;
  if (answered) *answered = replied;
  return status;
}

void CQBServiceInterface::ResetServiceConnection() {
  std::lock_guard<std::mutex> once(m_resetLock);
  tbdprintf(TB_WARN, "CQBServiceInterface::ResetServiceConnection() Resetting Service Connection \n");
  m_timedOut = false;
  // The old client is stopped before the new one starts, so that its closing callback cannot mark
  // the new connection as gone.
  SendGoodbye();
  std::shared_ptr<CClient> fresh = MakeClient();
  std::shared_ptr<CClient> old;
  {
    std::lock_guard<std::mutex> hold(m_clientLock);
    old = std::exchange(m_client, fresh);
  }
  Retire(std::move(old));
  // Taken again after the stop, so that the time it took does not count towards the next rebuild.
  m_lastResetTick = NowTick();
  // Started only after the swap: OnConnection sends the hello through GetClient, which must give
  // this client and not the old one.
  fresh->Start(this);
}

int CQBServiceInterface::IsNetworkDrive(const std::string& path) {
  qb::platform::MountInfo mount;
  // A path for which no mount is found counts as local and gives 0.
  return qb::platform::FindMountFor(path, mount) && qb::platform::IsRemoteFsType(mount.fsType) ? 1 : 0;
}
