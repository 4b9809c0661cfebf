// The job source's restore side: the restore requests of the user programs, marked in the
// loaded listing (CJobSourceListing.cpp), the queueing of restore jobs once the server's
// version of each is decided (CRestoreDecision) and its target made safe (CRestorePlacement),
// the jobs' outcomes and the counts, the cancel and the end of restore mode.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <optional>

#include "catalog/CCatalogText.h"
#include "catalog/CFileList.h"
#include "catalog/CRuleMgr.h"
#include "catalog/RuleText.h"
#include "client/jobs/CBackupJob.h"
#include "client/jobs/CJobInfo.h"
#include "client/protocol/ResultCodes.h"
#include "common/FileHelpers.h"
#include "common/ipc/CBusMsg.h"
#include "platform/File.h"
#include "platform/FileAttributes.h"
#include "platform/UserAccounts.h"
#include "platform/UserGroups.h"
#include "service/CBkScanThread.h"
#include "service/CFolderReach.h"
#include "service/CJobSourceThread.h"
#include "service/CRegSettings.h"
#include "service/CRestoreDecision.h"
#include "service/CRestorePlacement.h"
#include "service/IJobNotices.h"
#include "service/JobSourceTrace.h"
#include "service/ServiceGlobals.h"

using QuilletBackup_Client::CJobInfo;

namespace {

// A restore that failed this often is given up.
constexpr int32_t kRestoreAttempts = 3;
// The first backup of a file restored elsewhere waits a day.
constexpr int32_t kRestoredElsewhereDebounceMins = 1440;

// "/" or an absolute path without empty, "." or ".." components (a folder's trailing "/"
// allowed).
bool IsCleanRequestPath(const std::string& path) {
  if (path == "/") return true;
  std::string bare = path;
  if (bare.size() > 1 && bare.back() == '/') bare.pop_back();
  return CCatalogText::IsCleanAbsolutePath(bare);
}

// A file whose version question the server dropped is asked again after a pause, alone, and
// fails once this many such asks in a row were dropped.
constexpr uint32_t kRestoreStatusRetryMs = 1000;
constexpr int kRestoreStatusDrops = 5;
constexpr char kStatusDropped[] = "the server dropped the question of this file's versions at each of the last 5 asks";
// What the second of two requests for one file is told.
constexpr char kRestoredForAnother[] = "already being restored for another request";
constexpr char kNotRecorded[] =
    "no room on the disk to record this restore: its files come back unless the backup service restarts first";
// What a request is told when the listing it was chosen from is no longer held.
constexpr char kListingGone[] =
    "the list of backed-up files it was chosen from is no longer held by the backup service";

}  // namespace

// --- the restore decision's facts ---

void CJobSourceThread::AskFileVersions(QuilletBackup_Client::CFileStatusQuestion& question) {
  m_restoreAsks.push_back(&question);
}

std::vector<CFileItemHistoryEntry> CJobSourceThread::RecordedVersionsOf(const std::string& path) {
  std::vector<CFileItemHistoryEntry> versions;
  if (CFileList* fileList = g_fileList.Get()) versions = fileList->GetRecordedVersions(path);
  return versions;
}

bool CJobSourceThread::IsAdmin(int32_t uid) {
  if (uid == 0) return true;
  qb::platform::UserAccount account;
  if (!CRestorePlacement::FindRequester(uid, account)) return false;
  qb::platform::PeerCredentials peer;
  peer.uid = account.uid;
  peer.gid = account.gid;
  qb::platform::LoadUserGroups(peer);
  return qb::platform::IsServiceAdmin(peer, static_cast<uint32_t>(::geteuid()));
}

bool CJobSourceThread::IsInGroup(int32_t uid, int32_t gid) {
  qb::platform::UserAccount account;
  std::vector<uint32_t> groups;
  if (gid < 0 || !CRestorePlacement::FindRequester(uid, account) ||
      !qb::platform::RecentAccountGroupIds(account, groups)) {
    return false;
  }
  return std::find(groups.begin(), groups.end(), static_cast<uint32_t>(gid)) != groups.end();
}

// --- restore requests (messages 333 and 334) ---

void CJobSourceThread::DoRestoreCmdProcessing(int id, const CBusMsg& message, uid_t requesterUid) {
  CTBCritSec hold(m_Lock);
  // Items may be marked anew: those whose versions were being asked are taken again.
  DropRestoreLookups();
  tbdprintf(JsInfo(), "CJobSourceThread::DoRestoreCmdProcessing() called.....\n");
  std::string source, target, folder;
  // The last-write time of the version asked for; 0 for the newest.
  int64_t lastWriteTime = 0;
  message.GetString(1, source);
  message.GetString(2, target);
  message.GetString(3, folder);
  message.GetInt64(4, lastWriteTime);
  // An empty fallback folder is refused too: every request says where its files may go.
  if (!IsCleanRequestPath(source) || (!target.empty() && !IsCleanRequestPath(target)) ||
      !IsCleanRequestPath(folder)) {
    tbdprintf(JsError(), "CJobSourceThread::DoRestoreCmdProcessing() ERROR refusing source=%s target=%s folder=%s\n",
              source.c_str(), target.c_str(), folder.c_str());
    RefuseRestoreRequest(source, static_cast<int32_t>(requesterUid), QuilletBackup_Client::rcBadPath, EINVAL);
    return;
  }
  CRestoreRequester requester{static_cast<int32_t>(requesterUid), folder};
  AddTrailingBackslash(requester.folder);
  LoadRestoreFileList(g_regSettings.Get()->m_RestoreListingPath.GetValue());

  int32_t files = 0;
  int64_t bytes = 0;
  int32_t kept = 0;  // files another requester's restore keeps
  // A user is told only of files it could list: those behind a folder closed to it are left
  // as if the listing did not hold them, so a refusal never names one.
  CFileItem::FolderReach mayReach;
  if (!IsAdmin(requester.uid)) {
    auto reach = std::make_shared<CFolderReach>(static_cast<uint32_t>(requester.uid));
    mayReach = [reach](const std::string& folder) { return reach->MayList(folder); };
  }
  if (id == MSG_PATH && source != "/") {
    bool found = false;
    if (m_pRestoreFileList) {
      tbdprintf(JsInfo(),
                "CJobSourceThread::DoRestoreCommandProcessing(MSG_PATH) m_pRestoreFileList good, trying to get item: "
                "%s...\n",
                source.c_str());
      AddTrailingBackslash(source);
      if (target.size() < 3) target = source;
      found = m_pRestoreFileList->MarkForRestoreUnder(source, target, 0, files, bytes, requester, &kept, mayReach);
    } else {
      tbdprintf(JsError(), "CJobSourceThread::DoRestoreCommandProcessing(MSG_PATH) - ERROR m_pRestoreFileList=NULL!\n");
    }
    if (found) {
      tbdprintf(JsInfo(), "CJobSourceThread::DoRestoreCommandProcessing(MSG_PATH) - Setting Restore for path=%s\n",
                source.c_str());
    } else {
      tbdprintf(JsError(), "CJobSourceThread::DoRestoreCommandProcessing(MSG_PATH) - ERROR pItem = NULL path=%s\n",
                source.c_str());
    }
  } else if (m_pRestoreFileList) {
    if (source == "/" && target.size() < 3) target = "/";
    // One file with no target goes back where it came from.
    if (target.empty()) target = source;
    m_pRestoreFileList->MarkForRestore(source, target, lastWriteTime, files, bytes, requester, &kept, mayReach);
    tbdprintf(JsInfo(), "CJobSourceThread::DoRestoreCommandProcessing(MSG_FILE) - Setting Restore for single file=%s\n",
              source.c_str());
  } else {
    tbdprintf(JsError(), "CJobSourceThread::DoRestoreCommandProcessing(MSG_FILE) ERROR m_pRestoreFileList=NULL !!\n");
  }
  if (!m_pRestoreFileList) {
    // The listing the request was chosen from is gone (restored to its end, or never stored):
    // the file may well be there; only another look at the listing can say.
    RefuseRestoreRequest(source, requester.uid, QuilletBackup_Client::rcFileNotFound, ESTALE, kListingGone);
  } else if (kept > 0) {
    tbdprintf(JsWarn(), "CJobSourceThread::DoRestoreCmdProcessing() %d files of %s stay with another request\n", kept,
              source.c_str());
    RefuseRestoreRequest(source, requester.uid, QuilletBackup_Client::rcBusy, EBUSY, kRestoredForAnother);
  } else if (files == 0) {
    RefuseRestoreRequest(source, requester.uid, QuilletBackup_Client::rcFileNotFound, ENOENT);
  }
  m_nRestoreBytesTotal += bytes;
  tbdprintf(JsInfo(), "CJobSourceThread::DoRestoreCommandProcessing - ****adding %" PRId64 " bytes total now %" PRId64
            " bytes\n", bytes, m_nRestoreBytesTotal);
  m_nRestoreFilesRemaining += files;
  m_nRestoreFilesTotal += files;
  if (files > 0) {
    RequesterFiles& asked = m_restoreByRequester[requester.uid];
    asked.waiting += files;
    asked.asked += files;
  }
  tbdprintf(JsInfo(),
            "CJobSourceThread::DoRestoreCommandProcessing - ****adding %d files total now %d files remaining %d files "
            "total\n",
            files, m_nRestoreFilesRemaining, m_nRestoreFilesTotal);
  if (const int error = SaveRestoreFileList(); error != 0 && files > 0) {
    // Only the listing in memory holds the request: its requester learns that a restart
    // before there is room to write it drops the request.
    tbdprintf(JsError(), "CJobSourceThread::DoRestoreCmdProcessing() the restore of %s is not recorded: %s\n",
              source.c_str(), std::strerror(error));
    NoticeRestoreRequester(source, requester.uid, QuilletBackup_Client::rcIOError, error, kNotRecorded);
  }
  // The marked files are queued by the next turn, which comes now, not at the interval's end.
  if (files > 0) WakeForWork();
}

// --- queueing (every turn) ---
// Trace lines here name DoRestoreQueueWork, the turn's way in.

void CJobSourceThread::DoRestoreQueueWork() {
  while (!m_bCancelled.load()) {
    QuilletBackup_Client::CFileStatusQuestion* awaited = nullptr;
    {
      CTBCritSec hold(m_Lock);
      SyncJobQueue();
      awaited = QueueRestoreJobs();
    }
    SendRestoreAsks();
    if (!awaited) return;
    // The answer is awaited without m_Lock: the jobs' events go on meanwhile. Only this
    // thread changes the lookups.
    m_pClient->AwaitFileVersions(*awaited, kRestoreLookupWaitMs);
  }
}

void CJobSourceThread::TopUpRestoreLookups(size_t want) {
  // Well ahead, the asks wait until a group of them can go out together.
  if (want > kRestoreAskGroup && m_restoreLookups.size() + kRestoreAskGroup > want) return;
  while (m_pRestoreFileList && m_restoreLookups.size() < want) {
    CRefPtr<CFileItem> item = m_pRestoreFileList->GetNextRestoreItem();
    if (!item && m_pRestoreFileList->HasRestoresOutside()) {
      // The window is worked through: the save takes in the next files waiting in the file.
      SaveRestoreFileList();
      if (m_pRestoreFileList) item = m_pRestoreFileList->GetNextRestoreItem();
    }
    if (!item) break;
    m_keepAwake.Hold();
    const std::string path = item->GetFullPath();
    if (m_pClient->IsRestoreQueued(path)) {
      tbdprintf(JsInfo(), "CJobSourceThread::DoRestoreQueueWork(): NOT RE-ADDING %s\n", path.c_str());
      continue;
    }
    RestoreLookup lookup;
    int32_t entry;
    {
      CTBCritSec listing(m_pRestoreFileList->GetLock());
      entry = CRestoreDecision::ListedRestoreVersion(*item, lookup.version);
    }
    lookup.item = std::move(item);
    lookup.path = path;
    lookup.code = QuilletBackup_Client::rcUnknownVersion;
    // What is fetched is the version judged: the server's record of the listed version, asked
    // for by its number under the form it is held under; after a drop, once its pause is over.
    if (const auto retry = m_restoreRetries.find(path); retry != m_restoreRetries.end()) {
      lookup.drops = retry->second.drops;
      lookup.retryAtMs = retry->second.atMs;
    } else if (entry >= 0 && IsCleanRequestPath(path)) {
      lookup.question = std::make_unique<QuilletBackup_Client::CFileStatusQuestion>(lookup.path, false);
      m_restoreAsks.push_back(lookup.question.get());
    }
    m_restoreLookups.push_back(std::move(lookup));
  }
}

void CJobSourceThread::SendRestoreAsks() {
  if (m_restoreAsks.empty()) return;
  std::vector<QuilletBackup_Client::CFileStatusQuestion*> asks;
  asks.swap(m_restoreAsks);
  m_pClient->AskFileVersionsTogether(asks);
}

void CJobSourceThread::DropRestoreLookups() {
  CTBCritSec hold(m_Lock);
  const bool sameListing = m_pRestoreFileList && m_restoreLookupsGeneration == m_restoreListingGeneration;
  for (RestoreLookup& lookup : m_restoreLookups) {
    if (lookup.question && m_pClient) m_pClient->DropFileVersions(*lookup.question);
    if (!sameListing) continue;
    CTBCritSec listing(m_pRestoreFileList->GetLock());
    // No job was queued for it: it waits to be taken again.
    if (lookup.item->IsRestore()) lookup.item->SetInProgress(false);
  }
  m_restoreLookups.clear();
  m_restoreAsks.clear();
  if (!sameListing) m_restoreRetries.clear();
  m_restoreLookupsGeneration = m_restoreListingGeneration;
}

QuilletBackup_Client::CFileStatusQuestion* CJobSourceThread::QueueRestoreJobs() {
  // The lookups of a listing that went are of no use.
  if (m_restoreLookupsGeneration != m_restoreListingGeneration) DropRestoreLookups();
  const int max = g_regSettings.Get()->m_MaxJobsQueued.GetValue();
  while (m_pRestoreFileList && m_nRestoreJobsQueued < max) {
    // A recount walks the whole listing: once a second is enough while files come back one
    // after the other (their outcomes keep the counts meanwhile).
    if (m_clock.TickMs() - m_restoreCountsMs >= kRestoreRecountMs || m_restoreCountsMs == 0) {
      m_pRestoreFileList->GetRestoreCounts(m_nRestoreFilesRemaining, m_nRestoreBytesTotal, m_nRestoreFilesTotal);
      RecountRestoreRequesters();
      m_restoreCountsMs = std::max<uint32_t>(1, m_clock.TickMs());
    }
    // One at a time from a client that answers as it is asked; none beside a question asked
    // alone again.
    const size_t room = static_cast<size_t>(max - m_nRestoreJobsQueued);
    const size_t waiting = static_cast<size_t>(std::count_if(
        m_restoreLookups.begin(), m_restoreLookups.end(), [](const RestoreLookup& l) { return l.retryAtMs != 0; }));
    const bool askedAlone = !m_restoreLookups.empty() && m_restoreLookups.front().alone &&
                            m_restoreLookups.front().question && !m_restoreLookups.front().question->IsAnswered();
    if (!askedAlone) TopUpRestoreLookups((m_pClient->AsksFileVersionsAhead() ? room + kRestoreLookAhead : 1) + waiting);
    if (m_restoreLookups.empty() || !BringNextRestoreLookupForward()) break;
    RestoreLookup& lookup = m_restoreLookups.front();
    QuilletBackup_Client::CFileStatusQuestion* question = lookup.question.get();
    // A question not yet sent goes out first, with the others made this turn.
    const bool unsent =
        question && std::find(m_restoreAsks.begin(), m_restoreAsks.end(), question) != m_restoreAsks.end();
    if (question && (unsent || !m_pClient->AwaitFileVersions(*question, 0))) return question;
    CFileItem* item = lookup.item.get();
    const std::string path = lookup.path;
    int32_t entry;
    bool asked;
    QuilletBackup_Client::CRestoreVersion listedNow;
    {
      CTBCritSec listing(m_pRestoreFileList->GetLock());
      asked = item->IsRestore() && item->IsInProgress();
      entry = CRestoreDecision::ListedRestoreVersion(*item, listedNow);
    }
    const CFileItemHistoryEntry listed = item->GetHistory(std::max(entry, 0));
    if (!asked) {
      // Its restore was cancelled while its version was asked.
      if (lookup.question) m_pClient->DropFileVersions(*lookup.question);
      m_restoreLookups.pop_front();
      m_restoreRetries.erase(path);
      continue;
    }
    if (entry >= 0 && IsCleanRequestPath(path) &&
        (!lookup.question || !lookup.version.IsListedAs(listedNow.size, listedNow.lastWriteTime))) {
      // Asked for again, another version: that one is asked about.
      if (lookup.question) m_pClient->DropFileVersions(*lookup.question);
      lookup.version = listedNow;
      lookup.code = QuilletBackup_Client::rcUnknownVersion;
      lookup.numberShared = false;
      m_restoreDecision.Ask(lookup, false);
      continue;
    }
    // Each file is placed from the target it was asked for, as its own requester.
    std::string target = item->GetRestorePath();
    const CRestoreRequester requester = RequesterOf(*item);
    bool earlierForm = false;
    std::vector<CFileItemHistoryEntry> judged;
    int error = 0;
    CRestorePlacement::TargetStep step = CRestorePlacement::TargetStep::kFolder;
    int32_t code = QuilletBackup_Client::rcOk;
    const char* reason = nullptr;
    if (!IsCleanRequestPath(path) || !IsCleanRequestPath(target) || target.back() == '/') {
      error = EINVAL;
    } else if ((error = CRestorePlacement::RestoreTargetError(target, requester.uid, step)) != 0) {
      // Refused as it is: the error and the step say why.
    } else if ((code = m_restoreDecision.DecideRestoreVersion(lookup, entry, requester.uid, earlierForm, judged,
                                                              reason)) == CRestoreDecision::kVersionsPending) {
      return lookup.question.get();
    } else if (code == QuilletBackup_Client::rcUnknownVersion || code == QuilletBackup_Client::rcBadPath) {
      // No version listed on the server is certainly the one asked for: reason says why.
    } else if (code != QuilletBackup_Client::rcOk) {
      // The server did not answer: the file is asked again after a pause, behind the others,
      // alone so that a drop counts against it; after too many such drops in a row it fails.
      // Not connected, nothing was asked.
      if (lookup.alone && code != QuilletBackup_Client::rcNotBackingUp) ++lookup.drops;
      tbdprintf(JsWarn(), "CJobSourceThread::DoRestoreQueueWork() no version list of %s: %s (%d in a row)\n",
                path.c_str(), QuilletBackup_Client::GetResultCodeName(code), lookup.drops);
      if (lookup.drops < kRestoreStatusDrops) {
        m_pClient->DropFileVersions(*lookup.question);
        lookup.question.reset();
        lookup.alone = false;
        lookup.retryAtMs = std::max<uint32_t>(1, m_clock.TickMs() + kRestoreStatusRetryMs);
        m_restoreRetries[path] = RestoreRetry{lookup.drops, lookup.retryAtMs};
        m_restoreLookups.push_back(std::move(lookup));
        m_restoreLookups.pop_front();
        continue;
      }
      reason = kStatusDropped;
    } else if (reason != nullptr) {
      error = EACCES;
    } else {
      const bool changed = CRestorePlacement::FixRestorePath(target, requester, error, path);
      CTBCritSec listing(m_pRestoreFileList->GetLock());
      item->SetRestorePlaced(changed ? target : std::string());
    }
    // The lookup is done with: the item ends below or goes to its job.
    const QuilletBackup_Client::CRestoreVersion version = lookup.version;
    const CRefPtr<CFileItem> taken = std::move(lookup.item);
    m_restoreLookups.pop_front();
    m_restoreRetries.erase(path);
    if (code == QuilletBackup_Client::rcUnknownVersion || code == QuilletBackup_Client::rcBadPath ||
        reason == kStatusDropped) {
      tbdprintf(JsError(), "CJobSourceThread::DoRestoreQueueWork() not restoring %s: %s\n", path.c_str(), reason);
      GiveUpRestore(taken.get(), code, 0, reason);
      if (!AfterRestoreOutcome(true)) break;
      continue;
    }
    if (!reason) reason = CRestorePlacement::RefusalOfTarget(error, step);
    if (error != 0) {
      tbdprintf(JsError(), "CJobSourceThread::DoRestoreQueueWork() refusing %s to %s for uid %d: %s (%s)\n",
                path.c_str(), target.c_str(), requester.uid, reason ? reason : "", std::strerror(error));
      // A target refused to the requester is a bad path; any other failure says what it was.
      // Either way the requester hears the error that refused it.
      const bool refused = error == EACCES || error == EPERM || error == EROFS || error == EINVAL;
      GiveUpRestore(taken.get(), refused ? QuilletBackup_Client::rcBadPath : QuilletBackup_Client::rcIOError, error,
                    reason);
      if (!AfterRestoreOutcome(true)) break;
      continue;
    }
    ++m_nRestoreJobsQueued;
    tbdprintf(TbVerbose(), "CJobSourceThread::DoRestoreQueueWork() Adding file for restore: %s\n", path.c_str());
    const qb::platform::GuidBytes jobId = m_pClient->RestoreThisFile(
        path, target, 1, version, CRestorePlacement::OwnerFor(requester.uid, listed, judged), earlierForm ? 1 : 0);
    CTBCritSec listing(m_pRestoreFileList->GetLock());
    taken->SetJobId(jobId);
  }
  return nullptr;
}

bool CJobSourceThread::BringNextRestoreLookupForward() {
  auto next = std::find_if(m_restoreLookups.begin(), m_restoreLookups.end(),
                           [](const RestoreLookup& l) { return l.retryAtMs == 0; });
  if (next == m_restoreLookups.end()) {
    const uint32_t now = m_clock.TickMs();
    next = std::find_if(m_restoreLookups.begin(), m_restoreLookups.end(), [now](const RestoreLookup& l) {
      return static_cast<int32_t>(now - l.retryAtMs) >= 0;
    });
    if (next == m_restoreLookups.end()) return false;
    // Its question is gone: it is asked again below, with nothing else under way.
    next->retryAtMs = 0;
    next->alone = true;
  }
  std::rotate(m_restoreLookups.begin(), next, next + 1);
  return true;
}

CRestoreRequester CJobSourceThread::RequesterOf(const CFileItem& item) {
  CTBCritSec listing(m_pRestoreFileList->GetLock());
  CRestoreRequester requester = item.GetRestoreRequester();
  requester.uid = RequesterUid(requester.uid);
  return requester;
}

int32_t CJobSourceThread::RequesterUid(int32_t listed) {
  // An item marked before requesters were kept per item: the last requester of that time,
  // with no fallback folder.
  return listed >= 0 ? listed : g_regSettings.Get()->m_RestoreRequesterUid.GetValue();
}

void CJobSourceThread::RefuseRestoreRequest(const std::string& source, int32_t requesterUid, int32_t code,
                                            int32_t osError, const char* reason) {
  tbdprintf(JsWarn(), "CJobSourceThread::DoRestoreCmdProcessing() nothing to restore for %s: code %d OSError=%d\n",
            source.c_str(), code, osError);
  NoticeRestoreRequester(source, requesterUid, code, osError, reason);
}

void CJobSourceThread::NoticeRestoreRequester(const std::string& source, int32_t requesterUid, int32_t code,
                                              int32_t osError, const char* reason) {
  std::lock_guard<std::mutex> hold(m_NoticesLock);
  if (m_pNotices) {
    m_pNotices->SendJobNotice(source, requesterUid, code,
                              reason ? reason : QuilletBackup_Client::GetResultCodeName(code), osError);
  }
}

// --- outcomes ---
// Trace lines here name OnBackupJobComplete, which hands a restore job's end on.

void CJobSourceThread::GiveUpRestore(CFileItem* item, int32_t code, int32_t osError, const char* reason) {
  // Asked before the restore request is cleared with its requester.
  const int32_t requesterUid = RequesterOf(*item).uid;
  // Told before the counts drop: a requester that sees its restore end has heard why this
  // file was not restored.
  SendRestoreError(item, requesterUid, code, reason ? reason : QuilletBackup_Client::GetResultCodeName(code),
                   osError);
  {
    CTBCritSec listing(m_pRestoreFileList->GetLock());
    item->ClearRestore(true, Now());
  }
  if (m_nRestoreFilesRemaining > 0) --m_nRestoreFilesRemaining;
  RestoreFileLeft(requesterUid);
  ClearRestoreActivity();
}

bool CJobSourceThread::AfterRestoreOutcome(bool failure) {
  if (m_nRestoreFilesRemaining > 0) {
    // Written at most once a second while files come back one after the other: a file the
    // written listing still asks for is restored again after a crash, the same as before.
    m_bRestoreListingDue = true;
    SaveRestoreFileListIfDue();
    return true;
  }
  ClearRestoreCounts();
  tbdprintf(JsInfo(), "CJobSourceThread::OnBackupJobComplete() ****zeroing out restore counts\n");
  if (failure && m_pRestoreFileList) m_pRestoreFileList->ResetAllFailedCounts();
  if (g_regSettings.Get()->m_InstallMode.GetValue() != kInstallModeRestore) {
    DeleteRestoreFileList();
    return false;
  }
  SaveRestoreFileList();
  return true;
}

bool CJobSourceThread::OnRestoreJobComplete(const CJobInfo& info) {
  using namespace QuilletBackup_Client;
  const int32_t result = info.GetResult();
  const int32_t code = info.GetCode();
  const char* name = GetResultCodeName(code);
  const int32_t osError = info.GetNativeError();
  const std::string& path = info.GetPath();
  CRefPtr<CFileItem> item = m_pRestoreFileList ? m_pRestoreFileList->FindItem(path) : nullptr;
  // A job's end counts, even when its item has gone, so later restores still queue.
  if (m_nRestoreJobsQueued > 0) --m_nRestoreJobsQueued;
  if (!item || item->IsDirectory()) {
    tbdprintf(JsWarn(), "CJobSourceThread::OnBackupJobComplete() - pItem not found in list!\n");
    ClearBackupActivity();
    ClearRestoreActivity();
    return false;
  }
  // The listing the item belongs to; a delete below leaves the item to this reference.
  CFileList* listing = m_pRestoreFileList.get();
  bool failure = false;
  if (item->IsRestore() && item->GetRestoreDestination() != info.GetTargetPath()) {
    // Marked again, to another target, while this job ran: the new request stays.
    tbdprintf(JsInfo(), "CJobSourceThread::OnBackupJobComplete() %s was asked for again\n", path.c_str());
    CTBCritSec hold(listing->GetLock());
    item->SetInProgress(false);
    return false;
  }
  if (result == jrCompletedOk) {
    if (const auto& made = info.GetUnsyncedFile();
        made && !m_unsyncedRestores.Add(made->file.Get(), made->device) && !qb::platform::SyncFileSystem(made->file.Get())) {
      tbdprintf(JsError(), "CJobSourceThread::OnBackupJobComplete() cannot sync %s: %s\n",
                info.GetTargetPath().c_str(), std::strerror(errno));
    }
    // A file put under the fallback folder: its requester is told where (code Ok, the place
    // as the text).
    bool placed;
    {
      CTBCritSec hold(listing->GetLock());
      placed = !item->GetRestorePlaced().empty();
    }
    const int32_t requesterUid = RequesterOf(*item).uid;
    {
      CTBCritSec hold(listing->GetLock());
      item->ClearRestore(true, Now());
    }
    if (placed) NoticeRestoreRequester(path, requesterUid, rcOk, 0, info.GetTargetPath().c_str());
    m_nRestoreBytesDone += info.GetByteCount();
    if (m_nRestoreFilesRemaining > 0) --m_nRestoreFilesRemaining;
    RestoreFileLeft(requesterUid);
    {
      std::lock_guard<std::mutex> activity(m_ActivityLock);
      m_Restore.file.clear();
    }
    tbdprintf(JsInfo(),
              "CJobSourceThread::OnBackupJobComplete() **** adding %" PRId64 " bytes to total now %" PRId64
              " bytes %d files %" PRId64 " total bytes\n",
              info.GetByteCount(), m_nRestoreBytesDone, m_nRestoreFilesRemaining, m_nRestoreBytesTotal);
  } else if (result == jrCancelled) {
    tbdprintf(JsWarn(), "CJobSourceThread::OnBackupJobComplete() - Restore Cancelled %d code %d %s\n", result, code,
              name);
    CTBCritSec hold(listing->GetLock());
    item->SetInProgress(false);
    return false;
  } else {
    failure = true;
    tbdprintf(JsWarn(), "CJobSourceThread::OnBackupJobComplete() - Restore Failure result %d code %d %s OSError=%d\n",
              result, code, name, osError);
    AddError(FormatErrorLine(Now(), true, info));
    listing->SetBackupFailure(item.get(), code, osError);
    if (item->GetFailCount() >= kRestoreAttempts) {
      const std::string& reason = info.GetFailureReason();
      GiveUpRestore(item.get(), code, osError, reason.empty() ? nullptr : reason.c_str());
    }
  }
  const bool kept = AfterRestoreOutcome(failure);
  if (kept) {
    CTBCritSec hold(listing->GetLock());
    item->SetInProgress(false);
  }
  return !failure;
}

void CJobSourceThread::CatalogueRestoredFile(const std::string& path, const std::string& target,
                                             const QuilletBackup_Client::CUnsyncedFile* made) {
  CFileList* fileList = g_fileList.Get();
  CRuleMgr* rules = g_ruleMgr.Get();
  if (!fileList || !rules) return;
  // The attributes of the file the job made at target, when it says what it made.
  std::optional<uint32_t> attributes;
  if (made && !target.empty()) {
    attributes = qb::platform::AttributesFromMode(made->mode, qb::rules::FileNameOf(target));
  }
  CRegSettings& settings = *g_regSettings.Get();
  if (settings.m_InstallMode.GetValue() == kInstallModeRestore) {
    // Back where it came from: the server holds it already.
    if (target != path || !rules->PassesRules(path, attributes)) return;
    if (CRefPtr<CFileItem> added = fileList->AddItem(path, settings.m_FileDebounceTime.GetValue())) {
      fileList->UpdateBackupStatus(added.get(), kFileBackedUp, -1, 0, 0);
    }
  } else if (!target.empty() && target != path && rules->PassesRules(target, attributes)) {
    fileList->AddItem(target, kRestoredElsewhereDebounceMins);
  }
}

// --- cancel and the end of restore mode ---

void CJobSourceThread::DoCancelRestore(int32_t requesterUid) {
  CTBCritSec hold(m_Lock);
  DropRestoreLookups();
  if (requesterUid >= 0) {
    // A user's cancel ends that user's own restores, and only those.
    tbdprintf(JsInfo(), "CJobSourceThread::DoCancelRestore() Cancelling the restores of uid %d...\n", requesterUid);
    if (!m_pRestoreFileList) return;
    for (const qb::platform::GuidBytes& jobId : m_pRestoreFileList->CancelRestoreOf(requesterUid)) {
      if (m_pClient) m_pClient->CancelJob(jobId);
    }
    m_pRestoreFileList->GetRestoreCounts(m_nRestoreFilesRemaining, m_nRestoreBytesTotal, m_nRestoreFilesTotal);
    RecountRestoreRequesters();
    SaveRestoreFileList();
    return;
  }
  tbdprintf(JsInfo(), "CJobSourceThread::DoCancelRestore() Cancelling all restore jobs...\n");
  // Every requester learns how many of its files are not restored.
  if (m_pRestoreFileList) RecountRestoreRequesters();
  {
    std::lock_guard<std::mutex> notices(m_NoticesLock);
    for (const auto& [uid, files] : m_restoreByRequester) {
      tbdprintf(JsInfo(), "CJobSourceThread::DoCancelRestore() %d files of uid %d not restored\n", files.waiting, uid);
      if (m_pNotices && uid >= 0) m_pNotices->SendRestoreCancelled(uid, files.waiting);
    }
  }
  if (m_pClient) m_pClient->CancelAllRestoreJobs();
  ClearRestoreCounts();
  m_nRestoreJobsQueued = 0;
  if (g_regSettings.Get()->m_InstallMode.GetValue() != kInstallModeRestore) {
    tbdprintf(JsInfo(), "CJobSourceThread::DoCancelRestore() Deleting m_pRestoreFileList (not InstallModeRestore)\n");
    DeleteRestoreFileList();
  } else if (m_pRestoreFileList) {
    tbdprintf(JsInfo(), "CJobSourceThread::DoCancelRestore() clearing all restore flags (InstallModeRestore) \n");
    m_pRestoreFileList->CancelRestore("/");
    SaveRestoreFileList();
  }
}

void CJobSourceThread::LeaveScanMode() {
  CTBCritSec hold(m_Lock);
  DropRestoreLookups();
  g_regSettings.Get()->m_InstallMode.SetValue(kInstallModeNormal);
  DeleteRestoreFileList();
  if (CBkScanThread* scanner = g_bkScanThread.Get()) scanner->SetPaused(0);
}

// --- the tray's view ---

void CJobSourceThread::GetRestoreStats(int& filesRemaining, int& filesTotal, int64_t& fileSize,
                                       int64_t& fileBytesDone, std::string& file, int& percent, int& phase,
                                       int32_t viewerUid, std::vector<int32_t>* requesters) {
  CTBCritSec hold(m_Lock);
  if (requesters) requesters->clear();
  // A user sees a restore only while every file counted is one that user asked for.
  const auto own = m_restoreByRequester.find(viewerUid);
  if (viewerUid >= 0 && (m_restoreByRequester.size() != 1 || own == m_restoreByRequester.end())) {
    filesRemaining = filesTotal = percent = phase = 0;
    fileSize = fileBytesDone = 0;
    file.clear();
    return;
  }
  if (requesters) {
    for (const auto& [uid, files] : m_restoreByRequester) requesters->push_back(uid);
  }
  filesRemaining = m_nRestoreFilesRemaining;
  filesTotal = m_nRestoreFilesTotal;
  if (viewerUid >= 0) {
    // The user's own files alone, not those of others restored before them.
    filesRemaining = own->second.waiting;
    filesTotal = std::max(own->second.asked, own->second.waiting);
  }
  std::lock_guard<std::mutex> activity(m_ActivityLock);
  fileSize = m_Restore.fileBytesTotal;
  fileBytesDone = m_Restore.fileBytesDone;
  file = m_Restore.file;
  percent = m_Restore.pct;
  phase = m_Restore.phase;
}

void CJobSourceThread::RecountRestoreRequesters() {
  std::map<int32_t, RequesterFiles> counted;
  if (m_pRestoreFileList) {
    // Counted for whom each file's outcome is counted (RestoreFileLeft).
    for (const auto& [listed, waiting] : m_pRestoreFileList->GetRestoreWaitingByRequester()) {
      counted[RequesterUid(listed)].waiting += waiting;
    }
    for (auto& [uid, files] : counted) {
      const auto known = m_restoreByRequester.find(uid);
      files.asked = std::max(files.waiting, known == m_restoreByRequester.end() ? 0 : known->second.asked);
    }
  }
  m_restoreByRequester = std::move(counted);
}

void CJobSourceThread::RestoreFileLeft(int32_t requesterUid) {
  const auto files = m_restoreByRequester.find(requesterUid);
  if (files == m_restoreByRequester.end()) return;
  if (--files->second.waiting <= 0) m_restoreByRequester.erase(files);
}

void CJobSourceThread::ClearRestoreCounts() {
  m_restoreByRequester.clear();
  m_nRestoreBytesTotal = 0;
  m_nRestoreBytesDone = 0;
  m_nRestoreFilesRemaining = 0;
  m_nRestoreFilesTotal = 0;
  std::lock_guard<std::mutex> activity(m_ActivityLock);
  m_Restore = RestoreActivity();
}

void CJobSourceThread::ClearRestoreActivity() {
  std::lock_guard<std::mutex> activity(m_ActivityLock);
  m_Restore.fileBytesDone = 0;
  m_Restore.fileBytesTotal = 0;
  m_Restore.file.clear();
}
