// The job source's backup queue: the catalogue's due files handed to the backup client, the
// user's immediate requests, the deletion notices to the server and the reset of the whole
// backup state. Everything here runs on the job source's thread.
#include <algorithm>
#include <cerrno>
#include <deque>
#include <memory>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "catalog/CFileList.h"
#include "catalog/CRuleMgr.h"
#include "client/comm/CStreamBase.h"
#include "client/protocol/ResultCodes.h"
#include "common/CLineText.h"
#include "platform/UserFolder.h"
#include "service/CBkScanThread.h"
#include "service/CDoItNowThread.h"
#include "service/CJobSourceThread.h"
#include "service/CQBService.h"
#include "service/CRegSettings.h"
#include "service/CShellUpdateThread.h"
#include "service/JobSourceTrace.h"
#include "service/QBMMgr.h"
#include "service/ServiceGlobals.h"

namespace {

constexpr int64_t kBytesPerMB = 1048576;
constexpr uint32_t kResyncPauseMs = 10;

bool IsFolderPath(const std::string& path) { return !path.empty() && path.back() == '/'; }

// The file the user asked about enters the catalogue at once, and the file manager hears of
// it; a fifo, socket, device or link there never does.
void CatalogueNow(const std::string& path) {
  struct statx st {};
  if (qb::platform::StatUserPath(path, st, STATX_TYPE) && !S_ISREG(st.stx_mode)) {
    tbdprintf(JsWarn(), "CJobSourceThread: %s is not a regular file, not catalogued\n", path.c_str());
    return;
  }
  CFileList* fileList = g_fileList.Get();
  if (fileList && fileList->AddItem(path, g_regSettings.Get()->m_FileDebounceTime.GetValue())) {
    ShellRefreshPath(path);
  }
}

}  // namespace

void CJobSourceThread::DoBackupQueueWork() {
  CFileList* fileList = g_fileList.Get();
  if (!fileList) return;
  CTBCritSec hold(m_Lock);
  // A job ending within the hand-over (a client that ends it at once) leaves its slot to
  // this loop.
  m_bInQueueWork = true;
  struct Leave {
    bool& flag;
    ~Leave() { flag = false; }
  } leave{m_bInQueueWork};
  const int max = g_regSettings.Get()->m_MaxJobsQueued.GetValue();
  m_nBackupJobsQueued = m_pClient->GetJobCount();
  SyncJobQueue();
  // Files waiting for snapshots keep the in-progress mark the catalogue gave them until the
  // pass ends, so that the pass offers each once and goes on to the others.
  std::vector<CRefPtr<CFileItem>> waiting;
  std::vector<std::string> waitingPaths;
  while (m_nBackupJobsQueued < max) {
    CRefPtr<CFileItem> item = fileList->GetNextBackupJob();
    if (!item) break;
    const std::string path = item->GetFullPath();
    if (m_pClient->IsBackupQueued(path)) {
      // It stays marked in progress: the job the client holds ends it.
      tbdprintf(JsInfo(), "CJobSourceThread::DoBackupQueueWork(): NOT RE-ADDING %s\n", path.c_str());
      continue;
    }
    if (WaitsForShadowCopies(*item, path)) {
      waiting.push_back(std::move(item));
      waitingPaths.push_back(path);
      continue;
    }
    HandOver(*fileList, *item, path, 0);
  }
  {
    std::lock_guard<std::mutex> activity(m_ActivityLock);
    m_SnapshotWaitFiles = std::move(waitingPaths);
  }
  CTBCritSec catalogue(fileList->GetLock());
  for (const CRefPtr<CFileItem>& item : waiting) item->SetInProgress(false);
}

int CJobSourceThread::WantsShadowCopy(const CFileItem& item, const std::string& path) {
  CRuleMgr* rules = g_ruleMgr.Get();
  const int64_t forcedAbove = g_regSettings.Get()->m_MinForcedShadowCopySizeMB.GetValue() * kBytesPerMB;
  if (item.GetSize() > forcedAbove) return 1;
  return rules ? rules->FileGetsVOlumeShadowCopied(path) : 0;
}

bool CJobSourceThread::WaitsForShadowCopies(const CFileItem& item, const std::string& path) {
  return WantsShadowCopy(item, path) && !IsShadowCopyDelayOver();
}

void CJobSourceThread::HandOver(CFileList& fileList, CFileItem& item, const std::string& path, int immediate) {
  // The server knows a file by its path: one the protocol cannot carry is listed as failed.
  if (const size_t wire = CLineText::Encode(path).size(); wire > Brellix_CppComm::kMaxWireString) {
    tbdprintf(JsError(), "CJobSourceThread::HandOver() a path of %zu bytes (%zu sent) is longer than the server "
              "protocol carries, the file is listed as failed: %.1024s...\n", path.size(), wire, path.c_str());
    fileList.SetBackupFailedAtOnce(&item, QuilletBackup_Client::rcBadPath, ENAMETOOLONG);
    {
      CTBCritSec catalogue(fileList.GetLock());
      item.SetInProgress(false);
    }
    WriteErrorList();
    return;
  }
  CRuleMgr* rules = g_ruleMgr.Get();
  const int compress = rules ? rules->FileGetsCompressed(path) : 0;
  const int shadow = WantsShadowCopy(item, path);
  ++m_nBackupJobsQueued;
  if (immediate) {
    tbdprintf(JsInfo(), "CJobSourceThread::DoWork() Adding file for ASAP backup: %s\n", path.c_str());
    CTBCritSec catalogue(fileList.GetLock());
    item.SetInProgress(true);
  } else {
    tbdprintf(TbVerbose(), "CJobSourceThread::DoBackupQueueWork() Adding file for backup: %s\n", path.c_str());
  }
  const qb::platform::GuidBytes jobId = m_pClient->BackupThisFile(path, immediate, compress, shadow, 0, item.GetSize());
  {
    CTBCritSec catalogue(fileList.GetLock());
    item.SetJobId(jobId);
  }
  m_keepAwake.Hold();
}

void CJobSourceThread::SyncJobQueue() {
  if (!m_bResyncJobQueue.exchange(0)) return;
  CTBCritSec hold(m_Lock);
  // Items whose versions were being asked have no job: they are taken again.
  DropRestoreLookups();
  m_clock.SleepMs(kResyncPauseMs);
  if (CFileList* fileList = g_fileList.Get()) {
    for (const CRefPtr<CFileItem>& item : fileList->GetInProgressItems()) {
      if (m_pClient->IsBackupQueued(item->GetFullPath())) continue;
      CTBCritSec catalogue(fileList->GetLock());
      item->SetInProgress(false);
    }
  }
  if (!m_pRestoreFileList) return;
  tbdprintf(JsInfo(), "CJobSourceThread::SyncJobQueue() m_nRestoreFilesRemaining=%d (pre-sync)\n",
            m_nRestoreFilesRemaining);
  const std::vector<CRefPtr<CFileItem>> inProgress = m_pRestoreFileList->GetInProgressItems();
  tbdprintf(JsInfo(), "CJobSourceThread::SyncJobQueue() InProgress Item Count=%d\n",
            static_cast<int>(inProgress.size()));
  m_nRestoreJobsQueued = static_cast<int>(inProgress.size());
  for (const CRefPtr<CFileItem>& item : inProgress) {
    if (m_pClient->IsRestoreQueued(item->GetFullPath())) continue;
    CTBCritSec listing(m_pRestoreFileList->GetLock());
    item->SetInProgress(false);
    --m_nRestoreJobsQueued;
  }
  m_pRestoreFileList->GetRestoreCounts(m_nRestoreFilesRemaining, m_nRestoreBytesTotal, m_nRestoreFilesTotal);
  RecountRestoreRequesters();
  tbdprintf(JsInfo(), "CJobSourceThread::SyncJobQueue() m_nRestoreFilesRemaining=%d (post-sync)\n",
            m_nRestoreFilesRemaining);
  if (g_regSettings.Get()->m_InstallMode.GetValue() != 3 && m_nRestoreFilesRemaining == 0) DeleteRestoreFileList();
}

void CJobSourceThread::DoAsapWork() {
  if (m_AsapList.empty()) return;
  CFileList* fileList = g_fileList.Get();
  if (!fileList) return;
  CTBCritSec hold(m_Lock);
  for (const std::string& path : m_AsapList) {
    CRefPtr<CFileItem> item = fileList->FindItem(path);
    // A file waiting for snapshots keeps its force mark: the queue takes it once they are allowed.
    if (!item || item->IsDirectory() || WaitsForShadowCopies(*item, path)) continue;
    // A normal job queued for the path gives way to the immediate one.
    if (m_pClient->IsBackupQueued(path)) m_pClient->CancelJobOfPath(path);
    HandOver(*fileList, *item, path, 1);
  }
  m_AsapList.clear();
}

void CJobSourceThread::BackupAsap(const std::string& path) {
  CFileList* fileList = g_fileList.Get();
  if (!fileList) return;
  CRefPtr<CFileItem> item = fileList->FindItem(path);
  if (!item || item->IsDirectory()) return;
  {
    CTBCritSec catalogue(fileList->GetLock());
    item->SetForceBackup(true);
  }
  if (std::find(m_AsapList.begin(), m_AsapList.end(), path) == m_AsapList.end()) m_AsapList.push_back(path);
}

void CJobSourceThread::BackThisUp(const std::string& path) {
  CRuleMgr* rules = g_ruleMgr.Get();
  if (!rules || path.empty()) return;
  if (IsFolderPath(path)) {
    // A folder the rules refused is not scanned either.
    if (rules->AddUserIncludePath(path) != 0) return;
    // The monitor is told first, so that nothing written once the walk has passed is missed.
    if (CQBService* service = g_qbService.Get()) {
      if (QBMMgr* monitor = service->GetQBMMgr()) monitor->SendScope(false);
    }
    if (CBkScanThread* scanner = g_bkScanThread.Get()) scanner->PostScanFolder(path);
    return;
  }
  rules->AddUserIncludeFile(path);
  CatalogueNow(path);
}

void CJobSourceThread::DontBackThisUp(const std::string& path) {
  CRuleMgr* rules = g_ruleMgr.Get();
  if (!rules || path.empty()) return;
  // Files leave the catalogue and the server only under an exclusion the rules stored.
  if (IsFolderPath(path)) {
    if (rules->AddUserExcludePath(path) != 0) return;
    if (CDoItNowThread* doItNow = g_doItNowThread.Get()) doItNow->PostRemovePath(path);
    return;
  }
  if (rules->AddUserExcludeFile(path) != 0) return;
  CFileList* fileList = g_fileList.Get();
  if (CRefPtr<CFileItem> item = fileList ? fileList->FindItem(path) : nullptr) {
    if (item->IsInProgress()) m_pClient->CancelJob(item->GetJobId());
    if (DeletionNoticeDone(m_pClient->FileDeleted(path))) fileList->RemoveItem(path);
    ShellRefreshPath(path);
    WriteErrorList();
  }
}

void CJobSourceThread::BackupAllOfType(const std::string& path) {
  CRuleMgr* rules = g_ruleMgr.Get();
  if (!rules || path.empty()) return;
  rules->AddUserIncludeType(path);
  CatalogueNow(path);
}

void CJobSourceThread::DontBackupAllOfType(const std::string& type) {
  CRuleMgr* rules = g_ruleMgr.Get();
  if (!rules || type.empty()) return;
  if (rules->AddUserExcludeType(type) != 0) return;
  if (CDoItNowThread* doItNow = g_doItNowThread.Get()) doItNow->PostRemoveType(type);
}

void CJobSourceThread::OnItemsRemoved(const std::vector<std::string>& paths) {
  CFileList* fileList = g_fileList.Get();
  if (!fileList || !m_pClient) return;
  for (const std::string& path : paths) {
    if (m_pClient->IsBackupQueued(path)) m_pClient->CancelJobOfPath(path);
  }
  for (const std::string& path : paths) {
    if (m_bCancelled.load() || m_pClient->GetState() != QuilletBackup_Client::csBackingUp) return;
    CRefPtr<CFileItem> item = fileList->FindItem(path);
    // Back in the backup since, or already told.
    if (!item || (item->GetDeletedFlags() & kDeletedByRules) == 0) continue;
    item.reset();
    SendDeletionNotice(*fileList, path, true);
  }
}

bool CJobSourceThread::DeletionNoticeDone(int32_t result) {
  // A server that holds nothing under the path has nothing to mark deleted.
  return result == QuilletBackup_Client::rcOk || result == QuilletBackup_Client::rcFileNotFound;
}

int32_t CJobSourceThread::SendDeletionNotice(CFileList& fileList, const std::string& path, bool byRules) {
  if (CRefPtr<CFileItem> item = fileList.FindItem(path); item && item->IsInProgress()) {
    m_pClient->CancelJob(item->GetJobId());
  }
  const int32_t rc = byRules ? m_pClient->FileDeleted(path) : m_pClient->FileDeletedFromDisk(path);
  if (!DeletionNoticeDone(rc)) return rc;
  if (rc == QuilletBackup_Client::rcFileNotFound) {
    tbdprintf(JsInfo(), "CJobSourceThread: the server holds nothing of %s; it leaves the catalogue\n", path.c_str());
  }
  fileList.RemoveItem(path);
  return rc;
}

void CJobSourceThread::TakeDeletedItems(CFileList& fileList, int byRules) {
  std::unique_ptr<std::vector<std::string>> fresh = fileList.GetDeletedItems(byRules != 0);
  if (!fresh) return;
  // The catalogue lists every deleted file again: those the server refused keep their place
  // behind the others, the rest wait in the catalogue's order.
  std::deque<RefusedNotice>& refused = m_RefusedDeleted[byRules];
  if (refused.empty()) {
    m_PendingDeleted[byRules] = std::move(*fresh);
    return;
  }
  const std::unordered_set<std::string_view> listed(fresh->begin(), fresh->end());
  std::erase_if(refused, [&](const RefusedNotice& notice) { return listed.count(notice.path) == 0; });
  std::unordered_set<std::string_view> waiting;
  for (const RefusedNotice& notice : refused) waiting.insert(notice.path);
  std::vector<std::string> pending;
  for (std::string& path : *fresh) {
    if (waiting.count(path) == 0) pending.push_back(std::move(path));
  }
  m_PendingDeleted[byRules] = std::move(pending);
}

void CJobSourceThread::DoPendingListWork() {
  if (m_pClient->GetState() != QuilletBackup_Client::csBackingUp) return;
  CFileList* fileList = g_fileList.Get();
  if (!fileList) return;
  const int64_t now = Now();
  const int64_t retryAt = now + std::max<int64_t>(1, g_regSettings.Get()->m_JTWakeupMsNormal.GetValue() / 1000);
  int sent = 0;
  bool connected = true;
  for (int byRules = 0; byRules < 2 && connected; ++byRules) {
    // The catalogue lists its deleted files once after each new deletion; what a turn did not
    // get to waits here for the next turn, which comes at once while such paths remain. What
    // the server refused is tried again behind them, a wake interval later.
    TakeDeletedItems(*fileList, byRules);
    std::vector<std::string>& pending = m_PendingDeleted[byRules];
    std::deque<RefusedNotice>& refused = m_RefusedDeleted[byRules];
    size_t next = 0;
    std::vector<RefusedNotice> refusedNow;
    for (;;) {
      std::string path;
      bool again = false;
      if (next < pending.size()) {
        path = std::move(pending[next++]);
      } else if (!refused.empty() && refused.front().retryAt <= now) {
        path = std::move(refused.front().path);
        refused.pop_front();
        again = true;
      } else {
        break;
      }
      CRefPtr<CFileItem> item = fileList->FindItem(path);
      const int32_t flags = item ? item->GetDeletedFlags() : 0;
      // Gone from the catalogue, or back on the disk, since it was listed.
      if (flags == 0 || ((flags & kDeletedByRules) != 0) != (byRules != 0)) continue;
      item.reset();
      const int32_t rc = SendDeletionNotice(*fileList, path, byRules != 0);
      if (!DeletionNoticeDone(rc)) {
        if (!again) {
          tbdprintf(JsWarn(), "CJobSourceThread::DoPendingListWork() deletion of %s refused: %d %s; tried again later\n",
                    path.c_str(), rc, QuilletBackup_Client::GetResultCodeName(rc));
        }
        refusedNow.push_back({std::move(path), retryAt});
      }
      // A connection that went away fails every notice: the rest wait for it.
      if (m_bCancelled.load() || m_pClient->GetState() != QuilletBackup_Client::csBackingUp) {
        connected = false;
        break;
      }
      // Seven notices a turn; the second list still sends one after a full first list.
      if (++sent >= kMaxDeletionNoticesPerTurn) break;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(next));
    for (RefusedNotice& notice : refusedNow) refused.push_back(std::move(notice));
  }
  // The backup queue runs between two batches; the notices go as fast as the server answers.
  if (connected && (!m_PendingDeleted[0].empty() || !m_PendingDeleted[1].empty())) WakeForWork();
}

void CJobSourceThread::ResetBackupState() {
  CFileList* fileList = g_fileList.Get();
  if (!fileList) return;
  fileList->ResetAllBackupState();
  fileList->Flush(nullptr, false, false);
}
