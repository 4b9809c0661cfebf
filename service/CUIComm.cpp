/*
 * Serves the programs connected to the service's pipe. A request enters at OnMessage, which drops
 * it unless its connection is listed in m_clients and checks its item kinds; Dispatch then applies
 * the rights and path checks and either acts, often by a post to the job source thread, or returns
 * a verdict that Refuse traces and answers. Notices go out through BroadcastTo, filtered by who
 * may have them. m_lock guards the client list and the listing path. Senders read the server from
 * m_live, which is set before the server starts and cleared before it stops.
 */
#include "service/CUIComm.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "catalog/CFileList.h"
#include "catalog/CRuleMgr.h"
#include "client/protocol/ResultCodes.h"
#include "common/CBaseRefCountObj.h"
#include "common/ipc/BusMsgTypes.h"
#include "common/ipc/CPipeConnection.h"
#include "common/ipc/CPipeServer.h"
#include "platform/File.h"
#include "platform/PeerFiles.h"
#include "platform/Process.h"
#include "platform/UserAccess.h"
#include "platform/UserAccounts.h"
#include "service/CBkScanThread.h"
#include "service/CFolderReach.h"
#include "service/CJobSourceThread.h"
#include "service/CPeerAccess.h"
#include "service/CQBService.h"
#include "service/CRegSettings.h"
#include "service/CShellNotice.h"
#include "service/QBMMgr.h"
#include "service/ServiceGlobals.h"
#include "trace/Trace.h"
#include "trace/TraceRefusals.h"

namespace {

int CommInfo() { return TbCode(TB_INFO, g_catComm.load()); }
int CommWarn() { return TbCode(TB_WARN, g_catComm.load()); }
int CommError() { return TbCode(TB_ERROR, g_catComm.load()); }

// Items 1 to 15 of the user-settings record: 1 to 14 are int32, 15 is int64.
constexpr int kSettingsItems = 15;

// The values items 1 to 14 of the record may take, in its order.
struct SettingRange {
  // Both ends are allowed values.
  int32_t lowest;
  int32_t highest;
};
// 1439, which is 23:59 as minutes after midnight. The debounce time below is a length, not a time
// of day, so it may be a full 1440.
constexpr int32_t kLastMinuteOfDay = 24 * 60 - 1;
// Entry 0 belongs to item 1 of the record. The order must stay that of RecordIntItems, because
// OnSetBackupSettings pairs the two by index.
constexpr SettingRange kSettingRanges[kSettingsItems - 1] = {
    {0, 4},                 // BackupType
    {0, 4},                 // AdvBackupType
    {0, kLastMinuteOfDay},  // ScheduledTime
    {0, kLastMinuteOfDay},  // ScheduledTimeStop
    {0, 24 * 60},           // FileDebounceTime, minutes
    {0, 1},                 // bCollectPerformanceData
    {0, 1},                 // bShowIconOverlays
    {0, 1},                 // bAutoUpgrade
    {0, 1},                 // bAlertAfterNDays
    {0, 365},               // AlertDays
    {1, 100},               // CpuUsagePct
    {1, 100},               // InetUsagePct
    {0, 1},                 // bSuspended
    {0, 1},                 // ScanEverything
};

// The item kind a letter of the message table stands for.
int32_t ItemKindOf(char letter) {
  // A letter without a case here counts as bytes, so a new kind in the table needs its own case or
  // its items are refused.
  switch (letter) {
    case 'i':
      return kBusItemInt;
    case 'I':
      return kBusItemInt64;
    case 's':
      return kBusItemString;
    default:
      return kBusItemBytes;
  }
}

// The int items 1 to 14 of the record, in its order.
std::vector<CRegIntItem*> RecordIntItems(CRegSettings& s) {
  // The order is the wire order for both directions: OnSetBackupSettings stores by it and
  // OnRequestBackupSettings sends by it. Moving an entry would put a value into the wrong setting.
  return {&s.m_BackupType,       &s.m_AdvBackupType,          &s.m_ScheduledTime,      &s.m_ScheduledTimeStop,
          &s.m_FileDebounceTime, &s.m_bCollectPerformanceData, &s.m_bShowIconOverlays, &s.m_bAutoUpgrade,
          &s.m_bAlertAfterNDays, &s.m_AlertDays,              &s.m_CpuUsagePct,        &s.m_InetUsagePct,
          &s.m_bSuspended,       &s.m_ScanEverything};
}

// The result of GetString is dropped, so a caller cannot tell from this text alone whether the
// item was there.
std::string StringItem(const CBusMsg& message, int index) {
  std::string text;
  message.GetString(index, text);
  return text;
}

// The bytes of a refused path that its trace line shows: at most kShortPathBytes, cut before a
// character's continuation bytes.
constexpr size_t kShortPathBytes = 240;
// Returns a view into path, which must outlive it. When a two-byte character occupies bytes 239
// and 240, byte 240 is a continuation byte, so the end moves back to 239 and the character is left
// out whole.
std::string_view ShortPath(const std::string& path) {
  if (path.size() <= kShortPathBytes) return path;
  size_t end = kShortPathBytes;
  while (end > 0 && (static_cast<unsigned char>(path[end]) & 0xC0) == 0x80) --end;
  return std::string_view(path).substr(0, end);
}

// The folder a restore writes into: the target's folder; for an empty target the source's
// own (the original location).
std::string RestoreFolderOf(const std::string& source, const std::string& target) {
  // For source "/home/u/a.doc" and no target this gives "/home/u/". A target "/home/u/out/" gives
  // itself, but "/home/u/out" gives "/home/u/", its last part being taken as a file name. Without
  // a slash the result is empty.
  const std::string& where = target.empty() ? source : target;
  const size_t slash = where.find_last_of('/');
  return slash == std::string::npos ? std::string() : where.substr(0, slash + 1);
}

}  // namespace

// The effective uid is read once and handed to each CPeerAccess made here.
CUIComm::CUIComm(Parts parts) : m_parts(std::move(parts)), m_serviceUid(static_cast<uint32_t>(::geteuid())) {}

CUIComm::~CUIComm() = default;

// Returns the server's own result. Only for 1 are the shell notices and the job source connected;
// with another result the server object stays until Stop.
int CUIComm::Start() {
  tbdprintf(CommInfo(), "CUIComm::Start\n");
  tbdprintf(CommInfo(), "CUIComm, using pipe transport\n");
  const std::string pipe = m_parts.pipePath.empty() ? GetServicePipePath() : m_parts.pipePath;
  m_server = std::make_unique<CPipeServer>(pipe);
  m_live = m_server.get();  // before the first hello can arrive
  const int started = m_server->Start(this);
  if (started == 1) {
    if (CShellNotice* notice = g_shellNotice.Get()) notice->AttachServer(m_server.get());
    if (CJobSourceThread* jobSource = g_jobSourceThread.Get()) jobSource->SetNotices(this);
  }
  return started;
}

// The order matters: first the sources of notices are disconnected, then m_live is cleared so that
// SendTo and BroadcastTo find no server, and only then is the server stopped and deleted.
void CUIComm::Stop() {
  tbdprintf(CommInfo(), "CUIComm::Stop\n");
  if (CJobSourceThread* jobSource = g_jobSourceThread.Get()) jobSource->SetNotices(nullptr);
  if (CShellNotice* notice = g_shellNotice.Get()) notice->DetachServer();
  m_live = nullptr;
  // m_lock is not held here, because a connection thread being joined may be waiting for it in
  // OnMessage and would then never end.
  if (m_server) {
    // Joins the connections' threads, the only other users of the server here.
    m_server->Stop();
    m_server.reset();
  }
}

// Returns 0 when no server is live, otherwise what the server's send returns.
int CUIComm::SendTo(const std::string& id, const CBusMsg* message) {
  CPipeServer* server = m_live.load();
  return server ? server->SendMessage(id, message) : 0;
}

void CUIComm::Broadcast(const CBusMsg* message) { BroadcastTo(message, nullptr); }

// Returns how many clients the message was sent to. The lock is held throughout and is taken again
// on the same thread, by a lost connection reported during a send and by SendUpdateNotice around
// its call, so it has to be a lock that its owner may take twice.
int32_t CUIComm::BroadcastTo(const CBusMsg* message, const std::function<bool(CPeerAccess&)>& mayHave) {
  CTBCritSec hold(m_lock);
  CPipeServer* server = m_live.load();
  if (!server) return 0;
  int32_t sent = 0;
  // A failed send reports its connection lost on this thread, which takes it off the list.
  const std::vector<std::string> clients = m_clients;
  for (const std::string& id : clients) {
    // The copied list may name a client that was lost earlier in this very loop.
    if (!server->HasConnection(id)) continue;
    // With checkPeers off the filter is not asked, and each connected client gets the message.
    if (mayHave && m_parts.checkPeers) {
      // The reference keeps the connection alive while its credentials are read.
      CRefPtr<CConnection> client = server->FindConnection(id);
      if (!client) continue;
      CPeerAccess access(client->GetPeer(), m_serviceUid);
      if (!mayHave(access)) continue;
    }
    if (server->SendMessage(id, message) != 0) ++sent;
  }
  return sent;
}

CRefPtr<CBusMsg> CUIComm::NewMessage(int32_t type) {
  // The sender takes item 0, which is why the contents of each message begin at item 1 here and in
  // the handlers.
  CRefPtr<CBusMsg> message(new CBusMsg(type));
  message->AddString(kServiceSenderId);
  return message;
}

// --- notices ---

void CUIComm::SendFileListing(const std::string& clientId, const std::string& path) {
  {
    // The path is stored even when the requester turns out to be gone, so GetRestoreListingPath
    // still gives it. The lock ends with this block, before the copy is written, which can take
    // long.
    CTBCritSec hold(m_lock);
    m_restoreListingPath = path;
  }
  CPipeServer* server = m_live.load();
  CRefPtr<CConnection> requester = server ? server->FindConnection(clientId) : CRefPtr<CConnection>();
  if (!requester) {
    tbdprintf(CommWarn(), "CUIComm::SendFileListing %s is gone\n", clientId.c_str());
    return;
  }
  CPeerAccess access(requester->GetPeer(), m_serviceUid);
  // An empty listing path, like a copy that could not be made, still gets an answer, with an empty
  // path in it.
  const std::string copy = path.empty() ? std::string() : MakePeerCopy(access, "RestoreListing-", path);
  SendPathAnswer(clientId, MSG_RESTORE_LIST, copy);
}

void CUIComm::SendUpdateNotice(int32_t value) {
  CTBCritSec hold(m_lock);
  // The time is noted whether or not a client receives the notice.
  if (CRegSettings* settings = g_regSettings.Get()) settings->m_LastUpgradeNoticeToClient.SetTime(::time(nullptr));
  CRefPtr<CBusMsg> notice = NewMessage(MSG_UPGRADE_READY);
  notice->AddInt(value);
  // Only an administrator may take or start the update; anyone else could only be refused.
  BroadcastTo(notice.get(), [](CPeerAccess& access) { return access.IsAdmin(); });
}

void CUIComm::SendServiceStopping() { Broadcast(NewMessage(MSG_CLOSE_CLIENT).get()); }

void CUIComm::SendAskAccountInfo() {
  BroadcastTo(NewMessage(MSG_ASK_ACCOUNT_INFO).get(), [](CPeerAccess& access) { return access.IsAdmin(); });
}

int32_t CUIComm::SendJobNotice(const std::string& path, int32_t requesterUid, int32_t code, const std::string& text,
                               int32_t osError) {
  CRefPtr<CBusMsg> notice = NewMessage(MSG_RESTORE_FILE_ERROR);
  notice->AddString(path);
  notice->AddInt(code);
  notice->AddString(text);
  notice->AddInt(osError);
  // A restore's news is for the user who asked for it; one whose requester is unknown (a
  // listing line that could not be read), for the administrators and the user whose home
  // folder holds the path, the only other who may have asked.
  return BroadcastTo(notice.get(), [requesterUid, &path](CPeerAccess& access) {
    // When the requester is known, nobody else hears of it, administrators included: uid 1000
    // matches only connections of uid 1000. A negative uid goes on to the next test.
    if (requesterUid >= 0) return access.Peer().uid == static_cast<uint32_t>(requesterUid);
    return access.IsAdmin() || access.IsInCopyFolder(path);
  });
}

// The notice has the layout of a single file's error, with an empty path because it speaks of the
// whole request. With the peer checks on, an unknown requester means that no client gets it.
void CUIComm::SendRestoreCancelled(int32_t requesterUid, int32_t files) {
  CRefPtr<CBusMsg> notice = NewMessage(MSG_RESTORE_FILE_ERROR);
  notice->AddString(std::string());
  notice->AddInt(QuilletBackup_Client::rcTransferCancelled);
  notice->AddString(std::to_string(files) + " files of the restore were not restored: it was cancelled");
  notice->AddInt(ECANCELED);
  // Read by the user programs that know it; the others read the items before it.
  notice->AddInt(files);
  BroadcastTo(notice.get(), [requesterUid](CPeerAccess& access) {
    return requesterUid >= 0 && access.Peer().uid == static_cast<uint32_t>(requesterUid);
  });
}

void CUIComm::SendBalloon(const std::string& text) {
  CRefPtr<CBusMsg> notice = NewMessage(MSG_SERVER_MESSAGE);
  notice->AddString(text);
  Broadcast(notice.get());
}

// --- connections ---

void CUIComm::OnConnection(const std::string& id) {
  CTBCritSec hold(m_lock);
  tbdprintf(CommInfo(), "CUIComm::OnConnection %s\n", id.c_str());
  // Put at the front, so BroadcastTo reaches the newest client first.
  m_clients.insert(m_clients.begin(), id);
}

void CUIComm::OnConnectionLost(const std::string& id) {
  CTBCritSec hold(m_lock);
  tbdprintf(CommInfo(), "CUIComm::OnConnectionLost\n");
  // Erasing an id that is not listed does nothing, so a connection may be reported both lost and
  // closed.
  std::erase(m_clients, id);
}

void CUIComm::OnConnectionClosed(const std::string& id) {
  CTBCritSec hold(m_lock);
  tbdprintf(CommInfo(), "CUIComm::OnConnectionClosed\n");
  std::erase(m_clients, id);
}

std::vector<std::string> CUIComm::GetClients() {
  CTBCritSec hold(m_lock);
  // Returns a copy, which the caller can walk without the lock.
  return m_clients;
}

std::string CUIComm::GetRestoreListingPath() {
  CTBCritSec hold(m_lock);
  return m_restoreListingPath;
}

// --- requests ---

CUIComm::Rights CUIComm::RightsOf(int32_t type) {
  // The gate for new requests: a type without a case here is dropped by OnMessage. kAdmin and
  // kPath are enforced at the top of Dispatch, while the requests under kLocalUser are limited in
  // their own cases there, so a new one must bring its own check.
  switch (type) {
    case MSG_HELLO:
    case MSG_GOODBYE:
    case MSG_KEEPALIVE:
    case MSG_GET_FILE_STATUS:  // answers "not backed up" for a path the peer may not read
    case MSG_REQUEST_BACKUP_STATS:
    case MSG_REQUEST_RESTORE_STATS:
    case MSG_REQUEST_BACKUP_SETTINGS:
    case MSG_NOOP:
      return Rights::kAnyone;
    case MSG_BACK_THIS_UP:
    case MSG_DONT_BACK_THIS_UP:
    case MSG_BACKUP_ASAP:
    case MSG_RETRY_FILE:
      return Rights::kPath;
    case MSG_REQUEST_RESTORE_LIST:
    case MSG_RESTORE_FILE:
    case MSG_RESTORE_PATH:
    case MSG_REQUEST_FILELIST_COPY:
    case MSG_CANCEL_RESTORE:  // a user's own restores only
      return Rights::kLocalUser;
    case MSG_BACKUP_ALL_OF_TYPE:
    case MSG_DONT_BACKUP_ALL_OF_TYPE:
    case MSG_SET_BACKUP_SETTINGS:
    case MSG_CLIENT_PID:
    case MSG_DO_THE_UPGRADE:
    case MSG_CLIENT_RECD_UPGRADE_READY:
    case MSG_SHUTDOWN_FOR_UPGRADE:
    case MSG_SET_ACCOUNT_INFO:
    case MSG_RETRY_BACKUP_ERRORS:
    case MSG_FORCE_REAUTH:
    case MSG_DONE_RESTORING:
    case MSG_ACCOUNT_PASSWORD:
      return Rights::kAdmin;
    default:
      return Rights::kNone;
  }
}

void CUIComm::OnMessage(const std::string& id, const qb::platform::PeerCredentials& peer, CRefPtr<CBusMsg> message) {
  if (!message) return;
  const int32_t type = message->GetType();
  if (type != MSG_HELLO) {
    // The lock covers the lookup only. It is released before Dispatch, so that a long request does
    // not hold up other clients or notices.
    CTBCritSec hold(m_lock);
    if (std::find(m_clients.begin(), m_clients.end(), id) == m_clients.end()) {
      tbdprintf(CommWarn(), "CUIComm::OnMessage type %d from %s, which has not said hello: dropped\n", type,
                id.c_str());
      return;
    }
  }
  // An unknown type is dropped without an answer, unlike a refusal, which Refuse answers.
  if (RightsOf(type) == Rights::kNone) {
    tbdprintf(CommError(), "bad msg type received!\n");
    return;
  }
  CPeerAccess access(peer, m_serviceUid);
  // Checked before any handler runs, because the handlers mostly ignore the results of GetInt and
  // GetString and rely on the kinds being right.
  if (!HasTableKinds(*message)) {
    tbdprintf(CommWarn(), "CUIComm::OnMessage type %d with %d items not of the table's kinds\n", type,
              message->GetItemCount());
    Refuse(id, access, *message, Verdict{Refusal::kBadItems, std::string()});
    return;
  }
  const Verdict verdict = Dispatch(id, access, *message);
  if (verdict.reason != Refusal::kNone) Refuse(id, access, *message, verdict);
}

// The text goes both into the trace line and to the client. The switch has no default label, so a
// compiler that warns about missing cases points out a new reason that has no text.
const char* CUIComm::RefusalText(Refusal reason) {
  switch (reason) {
    case Refusal::kNone:
      return "";
    case Refusal::kBadItems:
      return "items not of the request's kinds";
    case Refusal::kAdminOnly:
      return "for administrators only";
    case Refusal::kNotYourProcess:
      return "not your process";
    case Refusal::kBadValue:
      return "a value out of its range";
    case Refusal::kBadPath:
      return "not a plain absolute path";
    case Refusal::kLinkInPath:
      return "a link in the path";
    case Refusal::kNotYours:
      return "not your file";
    case Refusal::kNotInHome:
      return "not in your home folder";
    case Refusal::kNoHome:
      return "no home folder of yours";
    case Refusal::kFolderNotWritable:
      return "a folder you may not write";
    case Refusal::kNotRegular:
      return "not a regular file";
    case Refusal::kNotFoundOrNotYours:
      return "not found or not yours";
    case Refusal::kNotAFolder:
      return "a file where a folder should be, on the way to where the file goes";
  }
  return "";
}

void CUIComm::Refuse(const std::string& id, const CPeerAccess& access, const CBusMsg& message,
                     const Verdict& verdict) {
  const char* text = RefusalText(verdict.reason);
  {
    // Always written, in a short form, within a budget of their own that no other line of the
    // asker's can use up; past it, the first refusal of each path in the period still is.
    std::optional<CTbdRefusalLine> refusal;
    // Built inside the optional because the two forms take different arguments, while the object
    // has to live until the trace line below is written.
    if (verdict.path.empty()) {
      refusal.emplace();
    } else {
      refusal.emplace(verdict.path);
    }
    const std::string_view path = ShortPath(verdict.path);
    tbdprintf(CommWarn(), "CUIComm::OnMessage refused type %d from uid %u: %s: %.*s%s\n", message.GetType(),
              access.Peer().uid, text, static_cast<int>(path.size()), path.data(),
              path.size() < verdict.path.size() ? "..." : "");
  }
  // A request with an answer form of its own is answered in that form, and the general error
  // notice is then not sent as well.
  if (SendFailureForm(id, message)) return;
  // Stays EINVAL for the reasons without a case below: wrong items, a path that is not plain and
  // absolute, and something that is not a regular file.
  int32_t osError = EINVAL;
  switch (verdict.reason) {
    case Refusal::kAdminOnly:
    case Refusal::kNotYourProcess:
      osError = EPERM;
      break;
    case Refusal::kBadValue:
      osError = ERANGE;
      break;
    case Refusal::kLinkInPath:
      osError = ELOOP;
      break;
    case Refusal::kNotYours:
    case Refusal::kNotInHome:
    case Refusal::kFolderNotWritable:
    case Refusal::kNotFoundOrNotYours:
      osError = EACCES;
      break;
    case Refusal::kNotAFolder:
      osError = ENOTDIR;
      break;
    case Refusal::kNoHome:
      osError = ENOENT;
      break;
    default:
      break;
  }
  CRefPtr<CBusMsg> notice = NewMessage(MSG_RESTORE_FILE_ERROR);
  notice->AddString(verdict.path);
  // The code for a bad path is used only when the verdict names one; a refusal for rights or
  // values carries none.
  notice->AddInt(verdict.path.empty() ? QuilletBackup_Client::rcNative : QuilletBackup_Client::rcBadPath);
  notice->AddString(text);
  notice->AddInt(osError);
  SendTo(id, notice.get());
}

// Returns false, having sent nothing, for a type without such a form; Refuse then sends the error
// notice.
bool CUIComm::SendFailureForm(const std::string& id, const CBusMsg& message) {
  switch (message.GetType()) {
    case MSG_GET_FILE_STATUS: {
      int32_t cookie = 0;
      // The cookie is sent back so that the asker can match the answer. Status 0 and flags 0 are
      // also what OnGetFileStatus sends for a path the peer may not read, so the two look alike.
      message.GetInt(1, cookie);
      CRefPtr<CBusMsg> answer = NewMessage(MSG_FILE_STATUS);
      answer->AddInt(cookie);
      answer->AddInt(0);
      answer->AddInt(0);
      SendTo(id, answer.get());
      break;
    }
    case MSG_REQUEST_RESTORE_LIST:
      SendPathAnswer(id, MSG_RESTORE_LIST, std::string());
      break;
    case MSG_REQUEST_FILELIST_COPY:
      SendPathAnswer(id, MSG_FILE_LIST_COPY, std::string());
      break;
    default:
      return false;
  }
  return true;
}

bool CUIComm::HasTableKinds(const CBusMsg& message) {
  const CBusMsgLayout* layout = FindBusMsgLayout(message.GetType());
  if (!layout) return false;
  const std::string_view kinds(layout->items);
  // Fewer items than the table lists are accepted, more are not: a layout of three letters takes a
  // message of two items and refuses one of four. A handler that needs the full count checks it
  // itself.
  if (message.GetItemCount() > static_cast<int>(kinds.size())) return false;
  // Starts at 1 because item 0 is the sender; its kind is not checked.
  for (int i = 1; i < message.GetItemCount(); ++i) {
    const CBusMsgItem* item = nullptr;
    if (message.GetItem(i, item) != 0 || item->GetKind() != ItemKindOf(kinds[i])) return false;
  }
  return true;
}

CUIComm::Refusal CUIComm::MayNamePath(CPeerAccess& access, int32_t type, const std::string& path) {
  // Tested before anything else, for administrators as well, so that the checks below get a path
  // of plain form.
  if (!CPeerAccess::IsPlainAbsolute(path)) return Refusal::kBadPath;
  // What enters the catalogue is a regular file: a fifo, socket or device could only fail.
  const bool regularOnly = type == MSG_BACK_THIS_UP || type == MSG_BACKUP_ALL_OF_TYPE;
  if (access.IsAdmin()) {
    // An administrator is held neither to a home folder nor to ownership, but the path must be
    // free of user links and, for the two types that add files, must be regular or missing.
    if (!CPeerAccess::IsFreeOfUserLinks(path)) return Refusal::kLinkInPath;
    if (regularOnly && !CPeerAccess::IsRegularOrMissing(path)) return Refusal::kNotRegular;
    return Refusal::kNone;
  }
  // A user hears only what it could find out itself: the path is walked as the user first,
  // and whatever lies beyond a folder closed to it gets one answer.
  struct statx st {};
  const int reach = access.Reach(path, st);
  if (reach == ELOOP) return Refusal::kLinkInPath;
  if (reach != 0) return Refusal::kNotFoundOrNotYours;
  // A path ending in "/" must be a folder and any other a regular file. The mode is the one that
  // Reach filled in while walking as the user.
  if (regularOnly && !(path.back() == '/' ? S_ISDIR(st.stx_mode) : S_ISREG(st.stx_mode))) return Refusal::kNotRegular;
  if (!access.MayRead(path)) return Refusal::kNotYours;
  // Reading is enough for the remaining path requests, but not for these two. A readable
  // "/srv/a.doc" outside the home folder cannot be added; its owner may still exclude it, whereas
  // excluding a whole folder is limited to the home folder.
  switch (type) {
    case MSG_BACK_THIS_UP:
      return access.IsInCopyFolder(path) ? Refusal::kNone : Refusal::kNotInHome;
    case MSG_DONT_BACK_THIS_UP:
      if (path.back() == '/') return access.IsInCopyFolder(path) ? Refusal::kNone : Refusal::kNotInHome;
      return access.Owns(path) ? Refusal::kNone : Refusal::kNotYours;
    default:
      return Refusal::kNone;
  }
}

CUIComm::Verdict CUIComm::Dispatch(const std::string& id, CPeerAccess& access, CBusMsg& message) {
  const int32_t type = message.GetType();
  // With checkPeers off, the rights, path and process checks are skipped and each peer is treated
  // as an administrator; the checks of item kinds and setting ranges still apply.
  const bool checks = m_parts.checkPeers;
  if (checks && RightsOf(type) == Rights::kAdmin && !access.IsAdmin()) return Verdict{Refusal::kAdminOnly, std::string()};
  // The path requests, an administrator's 10 among them, name what they act on.
  if (checks && (RightsOf(type) == Rights::kPath || type == MSG_BACKUP_ALL_OF_TYPE)) {
    const std::string path = StringItem(message, 1);
    // Item 1 is judged here once for these types, so their cases below only pass it on.
    if (const Refusal refusal = MayNamePath(access, type, path); refusal != Refusal::kNone) {
      return Verdict{refusal, path};
    }
  }

  switch (type) {
    case MSG_HELLO:
      OnHello(id, !checks || access.IsAdmin());
      break;
    case MSG_GOODBYE:  // the server closes the connection
    case MSG_NOOP:
      break;
    case MSG_KEEPALIVE:
      SendTo(id, NewMessage(MSG_KEEPALIVE).get());
      break;
    case MSG_GET_FILE_STATUS:
      OnGetFileStatus(id, access, message);
      break;
    case MSG_BACK_THIS_UP:
      PostToJobSource(CJobSourceThread::JSM_BACK_THIS_UP, 0, &message, 1);
      break;
    case MSG_DONT_BACK_THIS_UP:
      PostToJobSource(CJobSourceThread::JSM_DONT_BACK_THIS_UP, 0, &message, 1);
      break;
    case MSG_BACKUP_ALL_OF_TYPE:
      PostToJobSource(CJobSourceThread::JSM_BACKUP_ALL_OF_TYPE, 0, &message, 1);
      break;
    case MSG_DONT_BACKUP_ALL_OF_TYPE:
      PostToJobSource(CJobSourceThread::JSM_DONT_BACKUP_ALL_OF_TYPE, 0, &message, 1);
      break;
    case MSG_BACKUP_ASAP:
      PostToJobSource(CJobSourceThread::JSM_BACKUP_ASAP, 0, &message, 1);
      break;
    case MSG_REQUEST_RESTORE_LIST: {
      // Without a home folder there is nothing that could be listed for this user, so the job
      // source is not asked.
      if (checks && access.CopyFolder().empty()) return Verdict{Refusal::kNoHome, std::string()};
      int32_t withDeleted = 0;
      message.GetInt(1, withDeleted);
      // Nothing is answered here; the client id goes along because SendFileListing needs it to
      // reach the asker.
      if (CJobSourceThread* jobSource = g_jobSourceThread.Get()) jobSource->PostGetFileList(withDeleted, id);
      break;
    }
    case MSG_RESTORE_FILE:
    case MSG_RESTORE_PATH:
    {
      // A request without a source it could restore is answered here, once.
      if (const std::string source = StringItem(message, 1);
          checks && source != "/" && !CPeerAccess::IsPlainAbsolute(source)) {
        // The source "/" is let through before this point, because it stands for everything and
        // RestoreRequestFor narrows it for a local user.
        return Verdict{Refusal::kBadPath, source};
      }
      Refusal refusal = Refusal::kNone;
      // For a local user this is either the same message or a changed copy. A null result has set
      // refusal to the reason.
      CRefPtr<CBusMsg> request = checks ? RestoreRequestFor(access, message, refusal) : Adopt(message);
      if (!request) return Verdict{refusal, StringItem(message, 1)};
      if (CJobSourceThread* jobSource = g_jobSourceThread.Get()) {
        // The requester's uid travels with the request, apart from the message, and comes from the
        // connection's credentials, not from anything the client wrote.
        jobSource->PostRestoreRequest(type == MSG_RESTORE_FILE ? CJobSourceThread::MSG_FILE : CJobSourceThread::MSG_PATH,
                                      request.get(), access.Peer().uid);
      }
      break;
    }
    case MSG_SET_BACKUP_SETTINGS:
      // The record must be complete: the sender and 15 items make 16. HasTableKinds lets a shorter
      // message pass, and its missing items would otherwise be stored as zeros.
      if (message.GetItemCount() < 1 + kSettingsItems) {
        tbdprintf(CommWarn(), "CUIComm::OnSetBackupSettings() %d items, %d expected: nothing stored\n",
                  message.GetItemCount() - 1, kSettingsItems);
        return Verdict{Refusal::kBadItems, std::string()};
      }
      if (!OnSetBackupSettings(message)) return Verdict{Refusal::kBadValue, std::string()};
      break;
    case MSG_REQUEST_BACKUP_STATS:
      OnRequestBackupStats(id, access);
      break;
    case MSG_REQUEST_RESTORE_STATS:
      // A viewer of -1 stands for no particular user, as an administrator asks; a local user
      // passes its own uid. MSG_CANCEL_RESTORE below uses the same rule.
      OnRequestRestoreStats(id, access, !checks || access.IsAdmin() ? -1 : static_cast<int32_t>(access.Peer().uid));
      break;
    case MSG_REQUEST_BACKUP_SETTINGS:
      OnRequestBackupSettings(id);
      break;
    case MSG_CANCEL_RESTORE:
      if (CJobSourceThread* jobSource = g_jobSourceThread.Get()) {
        jobSource->PostCancelRestore(!checks || access.IsAdmin() ? -1 : static_cast<int32_t>(access.Peer().uid));
      }
      break;
    case MSG_CLIENT_PID: {
      int32_t pid = 0;
      // The pid must be the peer's own, because OnClientPid hands it to the monitor as a process
      // to ignore.
      if (checks && (message.GetInt(1, pid) != 0 || pid != access.Peer().pid)) {
        return Verdict{Refusal::kNotYourProcess, std::string()};
      }
      OnClientPid(message);
      break;
    }
    case MSG_DO_THE_UPGRADE:
      OnDoTheUpgrade(id);
      break;
    case MSG_CLIENT_RECD_UPGRADE_READY:
      if (CRegSettings* settings = g_regSettings.Get()) settings->m_UpdateNotifiedClient.SetValue(1);
      break;
    case MSG_SHUTDOWN_FOR_UPGRADE:
      tbdprintf(CommInfo(), "CUIComm: the service stops for an upgrade\n");
      // The clients are told first, while the server still runs; once Stop has cleared m_live, no
      // message goes out.
      SendServiceStopping();
      if (m_parts.stopService) {
        m_parts.stopService();
      } else if (CQBService* service = g_qbService.Get()) {
        service->Stop();
      }
      break;
    case MSG_SET_ACCOUNT_INFO:
      OnSetAccountInfo(message);
      break;
    case MSG_RETRY_BACKUP_ERRORS:
      // Cleared at once, because the statistics recompute the flag only on some requests and would
      // go on showing the failures until then.
      m_failedFlag = 0;
      PostToJobSource(CJobSourceThread::JSM_RETRY_FAILED, 0, nullptr, -1);
      break;
    case MSG_RETRY_FILE:
      // The same thread message as for MSG_RETRY_BACKUP_ERRORS; here it carries a text with the
      // path, there it carries none.
      PostToJobSource(CJobSourceThread::JSM_RETRY_FAILED, 0, &message, 1);
      break;
    case MSG_FORCE_REAUTH:
      PostToJobSource(CJobSourceThread::JSM_FORCE_REAUTH, 0, nullptr, -1);
      break;
    case MSG_DONE_RESTORING:
      if (CJobSourceThread* jobSource = g_jobSourceThread.Get()) jobSource->PostLeaveScanMode();
      break;
    case MSG_ACCOUNT_PASSWORD:
      // Stored before the post below, so that the new value is in place when the job source
      // handles it. The value itself is not traced.
      if (CRegSettings* settings = g_regSettings.Get()) settings->m_HAcct.SetValue(StringItem(message, 1));
      tbdprintf(CommInfo(), "CUIComm: the account secret changed\n");
      PostToJobSource(CJobSourceThread::JSM_REAUTH_CLIENT, 0, nullptr, -1);
      break;
    case MSG_REQUEST_FILELIST_COPY:
      OnRequestFileListCopy(id, access);
      break;
    default:
      break;
  }
  return Verdict{};
}

void CUIComm::PostToJobSource(int id, int32_t wParam, const CBusMsg* message, int item) {
  CJobSourceThread* jobSource = g_jobSourceThread.Get();
  // Checked before the text is allocated, so an order that nobody can take leaves nothing behind.
  if (!jobSource) {
    tbdprintf(CommWarn(), "CUIComm: no job source for message %d\n", id);
    return;
  }
  CRefStr* text = nullptr;
  if (message && item >= 0) {
    std::string value;
    // An item that cannot be read becomes an empty CRefStr, not a null pointer, so the receiver
    // can tell it from a message sent without a text.
    text = message->GetString(item, value) == 0 ? new CRefStr(value) : new CRefStr();
  }
  // The pointer travels as an integer and nothing here releases it afterwards: the text belongs to
  // the receiving side.
  jobSource->PostMessageToThread(id, wParam, reinterpret_cast<intptr_t>(text));
}

void CUIComm::SendPathAnswer(const std::string& id, int32_t type, const std::string& path) {
  CRefPtr<CBusMsg> answer = NewMessage(type);
  answer->AddString(path);
  SendTo(id, answer.get());
}

void CUIComm::OnHello(const std::string& id, bool admin) {
  tbdprintf(CommInfo(), "CUIComm::OnHello, sending welcome...\n");
  CRefPtr<CBusMsg> welcome = NewMessage(MSG_WELCOME);
  CRegSettings* settings = g_regSettings.Get();
  // Without settings the items are still added, as empty text or 0, so that each item keeps its
  // position for the client.
  welcome->AddString(settings ? settings->m_InstallGUID.GetValue() : std::string());
  welcome->AddInt(settings ? settings->m_AccountProvisioned.GetValue() : 0);
  welcome->AddString("");
  welcome->AddInt(settings ? settings->m_InstallMode.GetValue() : 0);
  // The account's name is the administrators' business.
  welcome->AddString(settings && admin ? settings->m_UAcct.GetValue() : std::string());
  SendTo(id, welcome.get());
}

void CUIComm::OnGetFileStatus(const std::string& id, CPeerAccess& access, const CBusMsg& message) {
  int32_t cookie = 0;
  message.GetInt(1, cookie);
  std::string path;
  int32_t status = 0;
  int32_t flags = 0;
  const bool named = message.GetString(2, path) == 0 && !path.empty();
  // A path the peer may not read skips this whole block, so the answer has status 0 and flags 0,
  // with not even the overlay flag set.
  if (named && (!m_parts.checkPeers || access.IsAdmin() || access.MayRead(path))) {
    if (CFileList* fileList = g_fileList.Get()) status = fileList->GetItemStatus(path);
    if (CRuleMgr* ruleMgr = g_ruleMgr.Get()) {
      // The trailing "/" decides: a folder is matched against the excluded paths (flag 2), a file
      // against the excluded types (flag 1). The flags add up: a file of an excluded type with the
      // icon overlays switched off gives 1 + 4 = 5.
      if (path.back() == '/') {
        if (ruleMgr->IsExcludedPath(path)) flags |= 2;
      } else if (ruleMgr->IsExcludedType(path)) {
        flags |= 1;
      }
    }
    CRegSettings* settings = g_regSettings.Get();
    if (settings && settings->m_bShowIconOverlays.GetValue() == 0) flags |= 4;
  }
  CRefPtr<CBusMsg> answer = NewMessage(MSG_FILE_STATUS);
  answer->AddInt(cookie);
  answer->AddInt(status);
  answer->AddInt(flags);
  SendTo(id, answer.get());
}

bool CUIComm::OnSetBackupSettings(const CBusMsg& message) {
  int32_t values[kSettingsItems - 1] = {};
  // The whole record is checked before the first value is stored, so a refused record changes
  // nothing. values[0] is item 1, hence the i + 1.
  for (int i = 0; i < kSettingsItems - 1; ++i) {
    message.GetInt(i + 1, values[i]);
    if (values[i] < kSettingRanges[i].lowest || values[i] > kSettingRanges[i].highest) {
      tbdprintf(CommWarn(), "CUIComm::OnSetBackupSettings() item %d is %d, out of range: nothing stored\n", i + 1,
                values[i]);
      return false;
    }
  }
  int64_t resumeTime = 0;
  message.GetInt64(kSettingsItems, resumeTime);
  // A negative time refuses the record as well, still before anything is stored.
  if (resumeTime < 0) return false;
  CRegSettings* settings = g_regSettings.Get();
  // Without settings nothing is stored, but the request is not refused, since its values were in
  // range.
  if (!settings) return true;
  // Read before the new values go in, so that the job source is told only when the state really
  // changes, not at each saving of the settings.
  const int32_t wasSuspended = settings->m_bSuspended.GetValue();
  const std::vector<CRegIntItem*> items = RecordIntItems(*settings);
  for (size_t i = 0; i < items.size(); ++i) items[i]->SetValue(values[i]);
  settings->m_ResumeTime.SetValue(resumeTime);
  if (settings->m_bSuspended.GetValue() != wasSuspended) {
    PostToJobSource(CJobSourceThread::JSM_SUSPEND_CHANGED, 0, nullptr, -1);
  }
  tbdprintf(CommInfo(), "CUIComm::OnSetBackupSettings() called.  New settings follow:\n");
  settings->Dump();
  return true;
}

std::string CUIComm::ShownPath(CPeerAccess& access, const std::string& path) const {
  // A path the peer may not read is replaced by an empty text, not left out, so the items after it
  // keep their positions.
  if (path.empty() || !m_parts.checkPeers || access.IsAdmin() || access.MayRead(path)) return path;
  return std::string();
}

void CUIComm::OnRequestBackupStats(const std::string& id, CPeerAccess& access) {
  // How far the disk scanner's walk is, so that a first walk is not taken for work done. Read
  // before the counts: a reply that says the walk ended counts every file it examined.
  int scanState = 0;
  int64_t scanFiles = 0;
  std::string scanFolder;
  if (CBkScanThread* scanner = g_bkScanThread.Get()) scanner->GetScanProgress(scanState, scanFiles, scanFolder);
  int32_t counts[5] = {};
  int64_t bytes[3] = {};
  CFileList* fileList = g_fileList.Get();
  // A local user is shown the counts of its own home folder's files, not the machine's.
  const bool ownOnly = m_parts.checkPeers && !access.IsAdmin();
  if (fileList && ownOnly) {
    const std::string& home = access.CopyFolder();
    // A user without a home folder gets zeros, not the machine's counts.
    if (!home.empty()) {
      fileList->GetStatsUnder(home, counts[0], counts[1], counts[2], counts[3], counts[4], bytes[0], bytes[1],
                              bytes[2]);
    }
  } else if (fileList) {
    fileList->GetStats(counts[0], counts[1], counts[2], counts[3], counts[4], bytes[0], bytes[1], bytes[2], false);
  }
  // The whole catalogue is searched for failures only at each kFailedFlagEvery-th request.
  // fetch_add returns the old value, so the first request, with 0, does search; the ones between
  // use the stored flag.
  if (m_statsRequests.fetch_add(1) % kFailedFlagEvery == 0 && fileList) {
    m_failedFlag = fileList->HasFailedItems() ? 1 : 0;
  }
  int32_t failed = m_failedFlag.load();
  if (ownOnly) {
    // The user's home alone, item by item: its failed files, and of the walk its files.
    const std::string& home = access.CopyFolder();
    // Worked out for each request and not stored, because m_failedFlag holds the state of the
    // whole machine.
    failed = fileList && !home.empty() && fileList->HasFailedItemsUnder(home) ? 1 : 0;
    // The scanner's own number counts other users' files too, so a local user gets the first count
    // of its home folder instead.
    scanFiles = counts[0];
  }
  int percent = 0;
  int phase = 0;
  std::string file;
  int32_t link = kServerLinkUnknown;
  std::string snapshotFile;
  int64_t snapshotWait = 0;
  if (CJobSourceThread* jobSource = g_jobSourceThread.Get()) {
    const int64_t sent = jobSource->GetBackupStats(percent, file, phase);
    // The bytes already sent of the file under way are added to the second total only if that file
    // belongs to what the peer's counts cover.
    if (!ownOnly || access.IsInCopyFolder(file)) {
      bytes[1] += sent;
    } else if (!file.empty()) {
      // Without this, the progress would show that some file outside the asker's home folder is
      // being sent. With no file under way, the values are left as they came.
      percent = phase = 0;  // another user's file
    }
    link = jobSource->GetServerLink();
    // A local user is named only a file of its own home folder, whose counts it is shown.
    const std::string shown = ownOnly ? access.CopyFolder() : std::string("/");
    if (!shown.empty()) snapshotWait = jobSource->GetSnapshotWait(snapshotFile, shown);
  }
  CRegSettings* settings = g_regSettings.Get();

  // The order of the items is the message's format: five counts, three byte totals, then the
  // single values. New ones belong at the end, or a client would read the wrong item.
  CRefPtr<CBusMsg> answer = NewMessage(MSG_STATS);
  for (int32_t count : counts) answer->AddInt(count);
  for (int64_t total : bytes) answer->AddInt64(total);
  answer->AddString(ShownPath(access, file));
  answer->AddInt(phase);
  answer->AddInt(percent);
  answer->AddInt(settings ? settings->m_bSuspended.GetValue() : 0);
  answer->AddInt(failed);
  answer->AddInt(scanState);
  // The count is 64 bits wide but the item is an int32, so a larger number is capped:
  // 3,000,000,000 is sent as 2,147,483,647 and not as a negative number.
  answer->AddInt(static_cast<int32_t>(std::min<int64_t>(scanFiles, INT32_MAX)));
  answer->AddString(ShownPath(access, scanFolder));
  answer->AddInt(link);
  // A file that waits for snapshots: its path as the peer may see it, and the seconds left.
  answer->AddString(snapshotWait > 0 ? ShownPath(access, snapshotFile) : std::string());
  answer->AddInt(static_cast<int32_t>(std::min<int64_t>(snapshotWait, INT32_MAX)));
  answer->AddInt(fileList ? fileList->GetMinIntervalSecs() : 0);
  SendTo(id, answer.get());
}

// viewerUid selects whose restores are reported, with -1 for an administrator. Without a job
// source the answer still goes out, filled with zeros and empty texts.
void CUIComm::OnRequestRestoreStats(const std::string& id, CPeerAccess& access, int32_t viewerUid) {
  int remaining = 0;
  int total = 0;
  int64_t fileSize = 0;
  int64_t fileDone = 0;
  std::string file;
  int percent = 0;
  int phase = 0;
  std::vector<int32_t> requesters;
  if (CJobSourceThread* jobSource = g_jobSourceThread.Get()) {
    // requesters receives the uids behind the counted files, from which the last two items of the
    // answer are made.
    jobSource->GetRestoreStats(remaining, total, fileSize, fileDone, file, percent, phase, viewerUid, &requesters);
  }
  // Whose files the counts are: the asker's own alone, and the names of those who asked.
  const bool own = requesters.size() == 1 && requesters.front() == static_cast<int32_t>(access.Peer().uid);
  std::string whose;
  for (const int32_t uid : requesters) {
    // Files whose requester cannot be read are counted, but name nobody.
    if (uid < 0) continue;
    qb::platform::UserAccount account;
    const std::string name = qb::platform::RecentUserAccount(static_cast<uint32_t>(uid), account)
                                 ? account.name
                                 : "uid " + std::to_string(uid);
    // Gives a list parted by commas, in which an account that cannot be looked up appears by
    // number, as in "uid 1001".
    whose += (whose.empty() ? "" : ", ") + name;
  }
  CRefPtr<CBusMsg> answer = NewMessage(MSG_SHORT_STATS);
  answer->AddInt(remaining);
  answer->AddInt(total);
  answer->AddInt64(fileSize);
  answer->AddInt64(fileDone);
  answer->AddString(ShownPath(access, file));
  answer->AddInt(percent);
  answer->AddInt(phase);
  // Read by the user programs that know them; the others read the items before them.
  answer->AddInt(own ? 1 : 0);
  answer->AddString(whose);
  SendTo(id, answer.get());
}

void CUIComm::OnRequestBackupSettings(const std::string& id) {
  CRegSettings* settings = g_regSettings.Get();
  // Without settings there is no answer at all, since made-up values could be taken for the real
  // ones and sent back to be stored.
  if (!settings) return;
  CRefPtr<CBusMsg> answer = NewMessage(MSG_USER_SETTINGS);
  for (CRegIntItem* item : RecordIntItems(*settings)) answer->AddInt(item->GetValue());
  answer->AddInt64(settings->m_ResumeTime.GetValue());
  SendTo(id, answer.get());
}

void CUIComm::OnClientPid(const CBusMsg& message) {
  // Starts from the pid known so far, so an item that cannot be read leaves that one in place.
  int32_t pid = m_trayPid.load();
  message.GetInt(1, pid);
  m_trayPid = pid;
  QBMMgr* monitor = m_parts.monitor ? m_parts.monitor() : nullptr;
  // Keyed on whether a monitor function was given, not on its result: when a given one returns
  // null, the service's own monitor is not used in its place.
  if (!m_parts.monitor) {
    if (CQBService* service = g_qbService.Get()) monitor = service->GetQBMMgr();
  }
  if (!monitor) return;
  // The service's own process is listed with the client's, so each call sends both.
  const uint32_t pids[2] = {static_cast<uint32_t>(qb::platform::CurrentProcessId()), static_cast<uint32_t>(pid)};
  monitor->SendIgnorePids(pids, 2);
}

void CUIComm::OnDoTheUpgrade(const std::string& id) {
  CRegSettings* settings = g_regSettings.Get();
  if (!settings) return;
  // Both marks are reset before the answer goes out, so the update no longer counts as downloaded
  // or announced once the client has been told to start it.
  settings->m_UpdateDownloaded.SetValue(0);
  settings->m_UpdateNotifiedClient.SetValue(0);
  CRefPtr<CBusMsg> answer = NewMessage(MSG_CLIENT_DO_UPGRADE);
  answer->AddInt(qb::platform::CurrentProcessId());
  // The name is joined on without a separator, so the setting has to end with one.
  answer->AddString(settings->m_UpdateDataDir.GetValue() + "QBUpdater.exe");
  SendTo(id, answer.get());
}

void CUIComm::OnSetAccountInfo(const CBusMsg& message) {
  CRegSettings* settings = g_regSettings.Get();
  if (!settings) return;
  // The present values serve as defaults: a message without items 3 and 4 changes the account but
  // keeps the install mode and the scan choice.
  int32_t installMode = settings->m_InstallMode.GetValue();
  int32_t scanEverything = settings->m_ScanEverything.GetValue();
  message.GetInt(3, installMode);
  message.GetInt(4, scanEverything);
  settings->m_UAcct.SetValue(StringItem(message, 1));
  settings->m_HAcct.SetValue(StringItem(message, 2));
  settings->m_AccountProvisioned.SetValue(1);
  settings->m_InstallMode.SetValue(installMode);
  settings->m_ScanEverything.SetValue(scanEverything);
  // Only the account name is traced; the second item, stored in m_HAcct, is kept out of the trace.
  tbdprintf(CommInfo(), "CUIComm: account %s set, install mode %d\n", settings->m_UAcct.GetValue().c_str(),
            installMode);
  if (installMode == 1) {
    // Mode 1 lets the scanner run; other modes leave its pause as it is.
    if (CBkScanThread* scanner = g_bkScanThread.Get()) scanner->SetPaused(0);
  }
  // Comes last, so the communication client starts with the new account already stored.
  if (CJobSourceThread* jobSource = g_jobSourceThread.Get()) jobSource->StartCommClient();
}

void CUIComm::OnRequestFileListCopy(const std::string& id, CPeerAccess& access) {
  std::string copy;
  // Written from memory: a request never rewrites the service's own copies.
  if (g_fileList.Get()) copy = MakePeerCopy(access, "FileListCopy-", std::string());
  SendPathAnswer(id, MSG_FILE_LIST_COPY, copy);
}

// Writes a file for the peer with what it may see, and returns its path, or an empty text on any
// failure. An empty listingPath means the catalogue in memory; otherwise the named listing file is
// the source.
std::string CUIComm::MakePeerCopy(CPeerAccess& access, const std::string& prefix, const std::string& listingPath) {
  // With the checks off, "/" covers the whole catalogue.
  const std::string folder = m_parts.checkPeers ? access.CopyFolder() : std::string("/");
  if (folder.empty()) return std::string();
  const uint32_t uid = access.Peer().uid;
  std::string path;
  // Created for the peer's uid, with path receiving the name that was chosen. It is opened before
  // the switch to the user's identity; the writing below goes through this open file.
  qb::platform::FileHandle file = qb::platform::CreatePeerFile(uid, prefix, ".dat", path);
  if (!file.IsOpen()) {
    tbdprintf(CommError(), "CUIComm: no copy for uid %u: errno %d\n", uid, errno);
    return std::string();
  }
  // A local user's copy holds nothing below a folder it cannot search: the folders are
  // judged with its own identity while the copy is written. A folder that is no longer there
  // hides nothing (its files can still be restored).
  const bool judged = m_parts.checkPeers && !access.IsAdmin();
  const CFileList::FolderFilter searchable = CFolderReach::Searchable;
  // write(filter) writes the copy, with the folders judged by filter when it is set.
  auto writeCopy = [&](const std::function<int(const CFileList::FolderFilter&)>& write) {
    if (!judged) return write(nullptr);
    // Starts as a failure, so if the switch of identity does not succeed and write never runs, the
    // copy is removed below and not handed out empty.
    int result = kCatalogWriteFailed;
    if (!qb::platform::RunAsUser(uid, [&] { result = write(searchable); })) {
      tbdprintf(CommError(), "CUIComm: the folders of uid %u cannot be judged with its identity\n", uid);
    }
    return result;
  };
  int written = 0;
  if (listingPath.empty()) {
    // A file that waits for snapshots is backed up once they may be used: its next backup
    // time in the copy says when, not a time already past.
    int64_t snapshotsAt = 0;
    std::unordered_set<std::string> waiting;
    if (CJobSourceThread* jobSource = g_jobSourceThread.Get()) {
      for (std::string& path : jobSource->GetSnapshotWaitFiles(snapshotsAt)) waiting.insert(std::move(path));
    }
    const CFileList::NextTimeShown nextTime = [&](const std::string& path, int64_t next) {
      // The later of the two times is shown: with snapshots usable at 1600, a waiting file due at
      // 1000 shows 1600, and one due at 2000 keeps 2000.
      return waiting.count(path) ? std::max(next, snapshotsAt) : next;
    };
    CFileList* fileList = g_fileList.Get();
    written = fileList ? writeCopy([&](const CFileList::FolderFilter& filter) {
      return fileList->WriteCopyUnder(file.Get(), folder, filter, waiting.empty() ? nullptr : nextTime);
    })
                       : kCatalogNoSavePath;
  } else {
    // A listing is copied as it is read, never loaded whole; it is opened with the service's
    // identity, before the folders are judged with the peer's.
    const qb::platform::FileHandle listing = qb::platform::OpenFile(listingPath, O_RDONLY | O_NOFOLLOW);
    // A listing that cannot be opened counts as not found. This goes through the same removal
    // below, so the peer gets an empty path and no empty file stays behind.
    written = !listing.IsOpen() ? kCatalogNotFound : writeCopy([&](const CFileList::FolderFilter& filter) {
      return CFileList::WriteFileCopyUnder(listing.Get(), file.Get(), folder, filter);
    });
  }
  if (written != 0) {
    tbdprintf(CommError(), "CUIComm: the copy %s for uid %u failed: %d\n", path.c_str(), uid, written);
    // A copy that broke off could pass for a complete list, so it is removed.
    qb::platform::RemoveFile(path);
    return std::string();
  }
  return path;
}

CRefPtr<CBusMsg> CUIComm::Adopt(CBusMsg& message) {
  // The returned pointer releases one reference when it goes, so one is added for it here;
  // otherwise the message that OnMessage still holds would be released once too often.
  message.AddRef();
  return CRefPtr<CBusMsg>(&message);
}

CRefPtr<CBusMsg> CUIComm::RestoreRequestFor(CPeerAccess& access, CBusMsg& message, Refusal& refusal) {
  // An administrator's request passes unchanged, and refusal keeps the caller's kNone.
  if (access.IsAdmin()) return Adopt(message);
  std::string source = StringItem(message, 1);
  const std::string target = StringItem(message, 2);
  const std::string exceptions = StringItem(message, 3);
  // Everything, for a local user, is everything in its home folder.
  const bool everything = source == "/";
  if (everything) source = access.CopyFolder();
  // From here on the reason is set ahead of each test, so that a plain return of nullptr already
  // carries the right one. It is set back to kNone only after the last test.
  refusal = Refusal::kNoHome;
  if (source.empty()) return nullptr;
  refusal = Refusal::kNotInHome;
  // Covers the home folder put in for "/" as well as a source the user named.
  if (!access.IsInCopyFolder(source)) return nullptr;
  refusal = Refusal::kBadPath;
  if (!target.empty() && !CPeerAccess::IsPlainAbsolute(target)) return nullptr;
  if (!exceptions.empty() && !CPeerAccess::IsPlainAbsolute(exceptions)) return nullptr;
  // The folders are found as the user finds them, and the service writes through no link a
  // user owns: a folder reached through one is refused now rather than failed later. A file
  // where a folder of the target should be sends the file under the exceptions folder, as for
  // every requester; only the exceptions folder must be one.
  const std::string folders[] = {RestoreFolderOf(source, target), exceptions};
  for (const std::string& folder : folders) {
    // No exceptions folder was given, or the target has no folder part.
    if (folder.empty()) continue;
    switch (access.WriteIntoError(folder)) {
      case 0:
        // Goes on with the next folder: inside the switch, continue belongs to the loop around it.
        continue;
      case ELOOP:
        refusal = Refusal::kLinkInPath;
        return nullptr;
      case ENOTDIR:
        // The address tells which of the two is being tested. If "/home/u/out" is a file, a target
        // below it is accepted when an exceptions folder was given, but the same error on the
        // exceptions folder itself refuses the request.
        if (&folder == &folders[0] && !exceptions.empty()) continue;
        refusal = Refusal::kNotAFolder;
        return nullptr;
      default:
        refusal = Refusal::kFolderNotWritable;
        return nullptr;
    }
  }
  refusal = Refusal::kNone;
  // Only a request for "/" needs a new message; any other is passed on as it came.
  if (!everything) return Adopt(message);
  // The items are copied into a new message and the client's own is left as it was, because
  // Dispatch reads the source from it again when it reports a refusal.
  CRefPtr<CBusMsg> request(new CBusMsg(message.GetType()));
  for (int i = 0; i < message.GetItemCount(); ++i) {
    const CBusMsgItem* item = nullptr;
    message.GetItem(i, item);
    auto copy = std::make_unique<CBusMsgItem>(*item);
    // Only the source is replaced, by the home folder; the sender, the target, the exceptions
    // folder and any further items keep their values and positions.
    if (i == 1) copy->SetString(source.c_str());
    request->AddItem(std::move(copy));
  }
  return request;
}
