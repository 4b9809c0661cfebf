// The job source's side of the backup client's job events: the activity the tray shows, the
// catalogue's new state when a backup ends, the recent-error list, the list of failed files
// ("BackupErrors.log") and the resets of failure counts. The events arrive on the client's
// threads and take m_Lock for all they do with the job source's state (a completion traces
// its job before, and wakes the turn and catalogues a restored file after); progress, and a
// restore's start, change only the activity under m_ActivityLock and the running job's
// record under m_RecordLock.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "catalog/CFileList.h"
#include "client/jobs/CBackupJob.h"
#include "client/jobs/CJobInfo.h"
#include "client/jobs/CRemoteBackupJob.h"
#include "client/protocol/ResultCodes.h"
#include "common/CLineText.h"
#include "common/FileHelpers.h"
#include "platform/File.h"
#include "platform/UserAccounts.h"
#include "service/CJobSourceThread.h"
#include "service/CQBService.h"
#include "service/CRegSettings.h"
#include "service/CShellUpdateThread.h"
#include "service/IJobNotices.h"
#include "service/JobSourceTrace.h"
#include "service/QBMMgr.h"
#include "service/ServiceGlobals.h"

using QuilletBackup_Client::CJobInfo;

namespace {

using QuilletBackup_Client::BackupStage;

// The restore job's states the activity follows, in the job's own numbering.
enum RestoreState : int32_t { kRestoreStartingDownload = 1, kRestoreDownloadingChunks = 2, kRestoreFinishingDownload = 3 };

// From this share of the bytes on, a job in a state without its own phase shows as ending.
constexpr int kNearlyDonePct = 95;
// The activity of a job in such a state below that share.
constexpr int kOtherStatePct = 50;

std::string LocalDateTime(int64_t when) {
  const time_t t = static_cast<time_t>(when);
  tm local{};
  char text[32] = "";
  if (localtime_r(&t, &local)) std::strftime(text, sizeof text, "%m/%d/%Y %H:%M:%S", &local);
  return text;
}

// A file vanished before its copy: no such file, or a folder on its way is gone.
bool IsNotFoundError(int32_t osError) { return osError == ENOENT || osError == ENOTDIR; }

}  // namespace

std::string CJobSourceThread::FormatErrorLine(int64_t when, bool restore, const CJobInfo& info) {
  const char* format = restore ? "%s - Restore Error result %d code %d %s OSError=%d file=%s"
                               : "%s - Backup Error at result %d code %d %s OSError=%d file=%s";
  const std::string date = LocalDateTime(when);
  const char* name = QuilletBackup_Client::GetResultCodeName(info.GetCode());
  const int size = std::snprintf(nullptr, 0, format, date.c_str(), info.GetResult(), info.GetCode(), name,
                                 info.GetNativeError(), info.GetPath().c_str());
  std::string line(static_cast<size_t>(size > 0 ? size : 0), '\0');
  std::snprintf(line.data(), line.size() + 1, format, date.c_str(), info.GetResult(), info.GetCode(), name,
                info.GetNativeError(), info.GetPath().c_str());
  return line;
}

void CJobSourceThread::ClearBackupActivity() {
  std::lock_guard<std::mutex> activity(m_ActivityLock);
  m_Backup = BackupActivity();
  m_RunningBackups.clear();
}

void CJobSourceThread::EndBackupActivity(const std::string& jobId) {
  std::lock_guard<std::mutex> activity(m_ActivityLock);
  std::erase_if(m_RunningBackups, [&](const BackupActivity& running) { return running.jobId == jobId; });
  if (m_Backup.jobId != jobId && !m_Backup.jobId.empty()) return;
  // The newest job still running takes the place of the one that ended.
  m_Backup = m_RunningBackups.empty() ? BackupActivity() : m_RunningBackups.back();
}

void CJobSourceThread::OnBackupJobStarted(const CJobInfo& info) {
  tbdprintf(TbVerbose(), "------BACKUP JOB STARTED ----- id: %s\n", info.GetJobId().c_str());
  if (info.GetType() == QuilletBackup_Client::jtClientInfo) return;
  if (info.IsRestore()) {
    // Only the activity changes: the turn, which holds m_Lock a while, is not waited for.
    std::lock_guard<std::mutex> activity(m_ActivityLock);
    m_Restore.fileBytesDone = 0;
    m_Restore.file = info.GetPath();
    return;
  }
  CTBCritSec hold(m_Lock);
  int64_t total = info.GetBytesToTransfer();
  if (CFileList* fileList = g_fileList.Get()) {
    if (CRefPtr<CFileItem> item = fileList->FindItem(info.GetPath())) total = item->GetSize();
  }
  {
    BackupActivity started;
    started.bytesTotal = total;
    started.file = info.GetPath();
    started.phase = 1;
    started.jobId = info.GetJobId();
    std::lock_guard<std::mutex> activity(m_ActivityLock);
    std::erase_if(m_RunningBackups, [&](const BackupActivity& running) { return running.jobId == started.jobId; });
    m_RunningBackups.push_back(started);
    // Several jobs run at once (small files beside the current one): the one shown stays
    // until it ends.
    const bool shownRuns = std::any_of(m_RunningBackups.begin(), m_RunningBackups.end(),
                                       [&](const BackupActivity& running) { return running.jobId == m_Backup.jobId; });
    if (!shownRuns || m_Backup.jobId == started.jobId) m_Backup = started;
  }
  // After a restart the interrupted job's progress can still be shown: its id is recorded
  // once it has run a while (OnBackupProgress).
  std::lock_guard<std::mutex> record(m_RecordLock);
  m_runningJob = {info.GetJobId(), m_clock.TickMs()};
}

void CJobSourceThread::OnBackupJobProgress(const CJobInfo& info) {
  const int transferPct = info.GetTransferPercent();
  {
    std::lock_guard<std::mutex> activity(m_ActivityLock);
    if (info.GetJobId() != m_LastProgress.jobId || info.GetStateName() != m_LastProgress.stateName ||
        transferPct != m_LastProgress.transferPct) {
      tbdprintf(TbVerbose(),
                "------BACKUP JOB PROGRESS ----- id: %s state=%s statePct=%d N: %" PRId64 " of M: %" PRId64 "\n",
                info.GetJobId().c_str(), info.GetStateName().c_str(), transferPct, info.GetProgressDone(),
                info.GetProgressTotal());
      m_LastProgress = {info.GetJobId(), info.GetStateName(), transferPct};
    }
  }
  if (info.GetType() == QuilletBackup_Client::jtClientInfo) return;
  m_keepAwake.Hold();
  if (info.IsRestore()) {
    // Only the activity changes: the turn, which holds m_Lock a while, is not waited for.
    OnRestoreProgress(info);
    return;
  }
  // The activity and the record have locks of their own: a job's progress never waits for a turn.
  OnBackupProgress(info);
  std::lock_guard<std::mutex> record(m_RecordLock);
  if (m_recordedJobId != info.GetJobId() && m_runningJob.id == info.GetJobId() &&
      m_clock.TickMs() - m_runningJob.startMs >= kRecordRunningJobAfterMs) {
    g_regSettings.Get()->m_CurBackupJobId.SetValue(info.GetJobId());
    m_recordedJobId = info.GetJobId();
  }
}

void CJobSourceThread::OnRestoreProgress(const CJobInfo& info) {
  const int percentDone = info.GetPercentDone();
  const int64_t total = info.GetBytesToTransfer();
  std::lock_guard<std::mutex> activity(m_ActivityLock);
  RestoreActivity& restore = m_Restore;
  restore.fileBytesTotal = total;
  if (info.GetState() == kRestoreStartingDownload) {
    restore.phase = 5;
    restore.pct = info.GetTransferPercent();
    restore.fileBytesDone = 0;
  } else if (info.GetState() == kRestoreDownloadingChunks) {
    restore.phase = 6;
    restore.pct = percentDone;
    restore.fileBytesDone = percentDone * total / 100;
  } else if (info.GetState() == kRestoreFinishingDownload || percentDone >= kNearlyDonePct) {
    restore.phase = 7;
    restore.pct = percentDone;
    restore.fileBytesDone = total;
  } else {
    restore.phase = 5;
    restore.pct = kOtherStatePct;
    restore.fileBytesDone = 0;
  }
  restore.file = info.GetPath();
}

void CJobSourceThread::OnBackupProgress(const CJobInfo& info) {
  // By the state's name: the two generations of the backup job number their states apart.
  const BackupStage stage = QuilletBackup_Client::GetBackupStage(info.GetStateName());
  const int percentDone = info.GetPercentDone();
  std::lock_guard<std::mutex> activity(m_ActivityLock);
  auto running = std::find_if(m_RunningBackups.begin(), m_RunningBackups.end(),
                              [&](const BackupActivity& job) { return job.jobId == info.GetJobId(); });
  // A job shown without its start (one interrupted before this process) is the one shown.
  if (running == m_RunningBackups.end() && !m_Backup.jobId.empty() && m_Backup.jobId != info.GetJobId()) return;
  BackupActivity& job = running != m_RunningBackups.end() ? *running : m_Backup;
  if (stage == BackupStage::Copy || stage == BackupStage::Pipeline) {
    job.phase = stage == BackupStage::Copy ? 1 : 2;
    job.pct = info.GetTransferPercent();
    job.bytesDone = 0;
  } else if (stage == BackupStage::FinishingUpload) {
    job.phase = 4;
    job.pct = info.GetTransferPercent();
    job.bytesDone = job.bytesTotal;
  } else if (stage == BackupStage::UploadingChunks || percentDone >= kNearlyDonePct) {
    job.phase = 3;
    job.pct = percentDone;
    job.bytesDone = percentDone * job.bytesTotal / 100;
  } else {
    job.phase = 2;
    job.pct = kOtherStatePct;
    job.bytesDone = 0;
  }
  if (&job != &m_Backup && job.jobId == m_Backup.jobId) m_Backup = job;
}

void CJobSourceThread::OnBackupJobComplete(const CJobInfo& info) {
  using namespace QuilletBackup_Client;
  // The job's own lines need no lock: the other jobs' events and the turns go on meanwhile.
  tbdprintf(TbVerbose(), "------BACKUP JOB COMPLETE-----: \n");
  info.Log(JsInfo());
  if (info.GetType() == jtClientInfo) return;
  const bool restored = RecordJobEnd(info);
  // The client's queue has room again: it is topped up here when it can be, else the next
  // turn does it now, not at the end of the interval. The turn is woken once the lock is let
  // go, so it never wakes only to wait for it; a turn already asked for takes this one in.
  if (!TopUpAfterJob(info)) WakeForWork();
  // The rules are asked without the lock: the turns and the other jobs' events go on.
  if (restored) CatalogueRestoredFile(info.GetPath(), info.GetTargetPath(), info.GetUnsyncedFile().get());
}

bool CJobSourceThread::TopUpAfterJob(const CJobInfo& info) {
  using namespace QuilletBackup_Client;
  // A failure or a cancel leaves it to the turn, which may offer the same file again.
  if (info.IsRestore() || info.GetResult() != jrCompletedOk) return false;
  if (g_regSettings.Get()->m_InstallMode.GetValue() == kInstallModeRestore) return false;
  CTBCritSec hold(m_Lock);
  // What the turn asks before its queue work, and what it does first (a resync, the
  // restores) is left to it.
  if (m_bStopping || m_bCancelled.load() || !m_pClient || m_bSuspended.load() ||
      m_bForceReauth.load() || m_bResyncJobQueue.load() || m_pRestoreFileList || m_bInQueueWork ||
      !IsInScheduleWindow()) {
    return false;
  }
  DoBackupQueueWork();
  return true;
}

bool CJobSourceThread::RecordJobEnd(const CJobInfo& info) {
  using namespace QuilletBackup_Client;
  CTBCritSec hold(m_Lock);
  {
    std::lock_guard<std::mutex> record(m_RecordLock);
    if (!m_recordedJobId.empty() && m_recordedJobId == info.GetJobId()) {
      g_regSettings.Get()->m_CurBackupJobId.SetValue("");
      m_recordedJobId.clear();
    }
  }
  if (info.IsRestore()) return OnRestoreJobComplete(info);

  const int32_t result = info.GetResult();
  const int32_t code = info.GetCode();
  const char* name = GetResultCodeName(code);
  const int32_t osError = info.GetNativeError();
  const std::string& path = info.GetPath();
  CFileList* fileList = g_fileList.Get();
  CRefPtr<CFileItem> item = fileList ? fileList->FindItem(path) : nullptr;
  if (!item || item->IsDirectory()) {
    tbdprintf(JsWarn(), "CJobSourceThread::OnBackupJobComplete() - pItem not found in list!\n");
    EndBackupActivity(info.GetJobId());
    return false;
  }

  bool refresh = true;
  // The version the job stored: a file recorded since at another size or time stays due,
  // unless the disk still holds that version (its change was recorded before the job read it).
  const CStoredVersion& stored = info.GetStoredVersion();
  const int64_t storedSize = stored.known ? stored.size : -1;
  const int64_t storedTime = stored.known ? stored.modTime : 0;
  CFileStatus disk;
  const CFileStatus* onDisk = stored.known && GetFileStatusLong(path, disk) ? &disk : nullptr;
  if (result == jrCompletedOk) {
    fileList->UpdateBackupStatus(item.get(), kFileBackedUp, storedSize, storedTime, 0, onDisk);
    // Who owned the version stored and who could read it, as this machine saw the file it
    // copied: what a later restore for a user goes by.
    if (stored.known && stored.ownerUid >= 0) {
      fileList->RecordBackedUpVersion(item.get(),
                                      CFileItemHistoryEntry{stored.size, stored.modTime, stored.attributes,
                                                            stored.ownerUid, stored.ownerGid, stored.othersReach,
                                                            stored.version});
    }
  } else if (result == jrCancelled) {
    tbdprintf(JsWarn(), "CJobSourceThread::OnBackupJobComplete() - Cancelled %d code %d %s\n", result, code, name);
    fileList->UpdateBackupStatus(item.get(), kFilePending, -1, 0, 0);
    refresh = false;
  } else if (code == rcShadowCopyNotAllowed) {
    // Refused only because snapshots are not allowed yet: the file waits as due until they are.
    tbdprintf(JsInfo(),
              "CJobSourceThread::OnBackupJobComplete() - ShadowCopyNotAllowed %d code %d %s stays pending\n", result,
              code, name);
    fileList->UpdateBackupStatus(item.get(), kFilePending, -1, 0, 0);
    refresh = false;
  } else if (code == rcEmptyRsyncDelta) {
    tbdprintf(JsInfo(), "CJobSourceThread::OnBackupJobComplete() - EmptyRSyncDelta %d code %d %s\n", result, code,
              name);
    fileList->UpdateBackupStatus(item.get(), kFileBackedUp, storedSize, storedTime, 0, onDisk);
  } else if (code == rcZeroLengthFile) {
    tbdprintf(JsInfo(),
              "CJobSourceThread::OnBackupJobComplete() - ZeroLengthFile %d code %d %s REMOVING FROM FILE LIST\n",
              result, code, name);
    fileList->RemoveItem(path);
  } else if (code == rcCopyForBackupFailed && IsNotFoundError(osError)) {
    // Gone from the disk: a file backed up before leaves the server as a deletion (whose
    // notice then takes it out of the catalogue), one never backed up only leaves the catalogue.
    bool stored;
    {
      CTBCritSec hold(fileList->GetLock());
      stored = item->GetLastTime() != 0 || item->GetDeletedFlags() != 0;
    }
    if (stored) {
      tbdprintf(JsInfo(), "CJobSourceThread::OnBackupJobComplete() - CopyForBackupFailed %d code %d %s gone, "
                          "its deletion goes to the server\n", result, code, name);
      if (item->GetDeletedFlags() == 0) fileList->SetItemDeleted(item.get(), false);
    } else {
      tbdprintf(JsInfo(),
                "CJobSourceThread::OnBackupJobComplete() - CopyForBackupFailed %d code %d %s REMOVING FROM FILE LIST\n",
                result, code, name);
      fileList->RemoveItem(path);
    }
  } else {
    tbdprintf(JsWarn(), "CJobSourceThread::OnBackupJobComplete() - Failure result %d code %d %s OSError=%d\n", result,
              code, name, osError);
    // The user asked for this file now and waits for it: a failure shows at once, not after
    // retries that a change of the file or the periodic reset can keep from ever counting up.
    fileList->SetBackupFailure(item.get(), code, osError, info.GetPriority() == kPriorityImmediateBackup);
    refresh = fileList->GetItemStatus(path) == kFileFailed;
    AddError(FormatErrorLine(Now(), false, info));
    WriteErrorList();
  }
  EndBackupActivity(info.GetJobId());
  if (refresh) ShellRefreshPath(path);

  if (m_nBackupJobsQueued > 0) --m_nBackupJobsQueued;
  CTBCritSec catalogue(fileList->GetLock());
  item->SetInProgress(false);
  return false;
}

void CJobSourceThread::AddError(const std::string& line) {
  CTBCritSec hold(m_Lock);
  if (m_ErrorList.size() >= kMaxErrorLines) m_ErrorList.pop_back();
  m_ErrorList.insert(m_ErrorList.begin(), line);
}

std::vector<std::string> CJobSourceThread::FailedFileLines() {
  std::vector<std::string> lines;
  CFileList* fileList = g_fileList.Get();
  if (!fileList) return lines;
  for (const CRefPtr<CFileItem>& item : fileList->GetFailedItems()) {
    const std::string file = item->GetFullPath();
    // Failed until its failures are retried: a reset count leaves the list.
    if (fileList->GetItemStatus(file) != kFileFailed) continue;
    const int32_t code = item->GetLastCode();
    char numbers[96];
    std::snprintf(numbers, sizeof numbers, "%" PRId64 "|", item->GetLastTime());
    std::string line = numbers + CLineText::Encode(file);
    std::snprintf(numbers, sizeof numbers, "|%d|%s|%d", code, QuilletBackup_Client::GetResultCodeName(code),
                  item->GetLastOsError());
    lines.push_back(line + numbers);
  }
  return lines;
}

void CJobSourceThread::WriteErrorList() {
  CTBCritSec hold(m_Lock);
  if (!g_fileList.Get()) return;
  const std::string path = g_regSettings.Get()->m_BackupErrorLogPath.GetValue();
  std::string text;
  for (const std::string& line : FailedFileLines()) text += line + "\r\n";
  // No failed file: no list, so the tray shows no stale failures.
  if (text.empty()) {
    if (!qb::platform::RemoveFile(path)) {
      tbdprintf(JsWarn(), "CJobSourceThread::WriteErrorList() cannot delete %s: %s\n", path.c_str(),
                std::strerror(errno));
    }
    return;
  }
  if (!qb::platform::WriteFileAtomic(path, text, kErrorListMode)) {
    tbdprintf(JsWarn(), "CJobSourceThread::WriteErrorList() cannot write %s: %s\n", path.c_str(),
              std::strerror(errno));
    return;
  }
  // The tray programs of the group's members read it.
  if (!qb::platform::SetFileGroup(path, kServiceGroup) && !m_bErrorListGroupTraced) {
    m_bErrorListGroupTraced = true;
    tbdprintf(JsWarn(), "CJobSourceThread::WriteErrorList() cannot give %s to the group %s: %s\n", path.c_str(),
              kServiceGroup, std::strerror(errno));
  }
}

void CJobSourceThread::DoRetryFailed(const std::string& path) {
  CFileList* fileList = g_fileList.Get();
  if (!fileList) return;
  qb::platform::RemoveFile(g_regSettings.Get()->m_BackupErrorLogPath.GetValue());
  if (!path.empty()) {
    if (CRefPtr<CFileItem> item = fileList->FindItem(path)) fileList->ResetFailedCount(item.get());
  } else {
    tbdprintf(JsInfo(), "CJobSourceThread::DoRetryFailed() Resetting failed counts...\n");
    fileList->ResetAllFailedCounts();
  }
  WriteErrorList();
}

void CJobSourceThread::CheckRetryFailed() {
  if (!(Now() > m_NextRetryTime)) return;
  DoRetryFailed(std::string());
  m_NextRetryTime = Now() + g_regSettings.Get()->m_JTRetryFailedSeconds.GetValue();
}

void CJobSourceThread::SendRestoreError(CFileItem* item, int32_t requesterUid, int32_t code, const std::string& text,
                                        int32_t osError) {
  std::lock_guard<std::mutex> hold(m_NoticesLock);
  if (!m_pNotices || !item) return;
  m_pNotices->SendJobNotice(item->GetFullPath(), requesterUid, code, text, osError);
}
