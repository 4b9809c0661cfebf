// The job source's restore side: the restore listing it keeps loaded across restarts (a
// second catalogue, saved beside the backup catalogue) and the restore requests of the user
// programs. The requests, the listing download, the cancel, the end of restore mode, the
// queueing of restore jobs and their outcomes are not handled yet (issue 26): their messages'
// objects are released and nothing else changes.
#include "catalog/CFileList.h"
#include "client/jobs/CJobInfo.h"
#include "common/CBaseRefCountObj.h"
#include "platform/File.h"
#include "service/CJobSourceThread.h"
#include "service/CRegSettings.h"
#include "service/JobSourceTrace.h"
#include "service/ServiceGlobals.h"

void CJobSourceThread::DoRestoreQueueWork() {}

void CJobSourceThread::DoRestoreCmdProcessing(int, const CBusMsg&, uid_t) {}

void CJobSourceThread::DoGetFileList(int, const std::string&) {}

bool CJobSourceThread::FixRestorePath(std::string&) { return false; }

void CJobSourceThread::MakeUniqueRestorePath(std::string&) {}

void CJobSourceThread::DoCancelRestore() {}

void CJobSourceThread::LeaveScanMode() {}

void CJobSourceThread::OnRestoreJobComplete(const QuilletBackup_Client::CJobInfo& info) {
  tbdprintf(JsWarn(), "CJobSourceThread::OnBackupJobComplete() restore of %s not handled\n", info.GetPath().c_str());
}

void CJobSourceThread::GetRestoreStats(int& filesRemaining, int& filesTotal, int64_t& fileSize,
                                       int64_t& fileBytesDone, std::string& file, int& percent, int& phase) {
  CTBCritSec hold(m_Lock);
  filesRemaining = m_nRestoreFilesRemaining;
  filesTotal = m_nRestoreFilesTotal;
  fileSize = m_nRestoreFileBytesTotal;
  fileBytesDone = m_nRestoreFileBytesDone;
  file = m_strRestoreFile;
  percent = m_nRestorePct;
  phase = m_nRestorePhase;
}

void CJobSourceThread::LoadRestoreFileList(const std::string& path) {
  CTBCritSec hold(m_Lock);
  tbdprintf(JsInfo(), "CJobSourceThread::LoadRestoreFileList() path=%s\n", path.c_str());
  if (m_pRestoreFileList) {
    m_pRestoreFileList->GetRestoreCounts(m_nRestoreFilesRemaining, m_nRestoreBytesTotal, m_nRestoreFilesTotal);
    if (g_regSettings.Get()->m_InstallMode.GetValue() == 3 || m_nRestoreFilesRemaining > 0) {
      tbdprintf(JsInfo(), "CJobSourceThread::LoadRestoreFileList() NOT LOADING m_pRestoreFileList NOT NULL \n");
      tbdprintf(JsInfo(), "CJobSourceThread::LoadRestoreFileList() nFilesRemaining=%d  nFilesTotal=%d \n",
                m_nRestoreFilesRemaining, m_nRestoreFilesTotal);
      return;
    }
    tbdprintf(JsInfo(),
              "CJobSourceThread::LoadRestoreFileList() m_pRestoreFileList NOT NULL but no files remain - deleting "
              "then reloading\n");
    DeleteRestoreFileList();
  }
  auto listing = std::make_unique<CFileList>(&m_clock);
  if (listing->LoadFromFile(path, false) != 0) {
    tbdprintf(JsError(), "CJobSourceThread::LoadRestoreFileList() ERROR loading %s \n", path.c_str());
    return;
  }
  tbdprintf(JsInfo(), "CJobSourceThread::LoadRestoreFileList() SUCCESS loading from %s\n", path.c_str());
  m_pRestoreFileList = std::move(listing);
  m_nRestoreBytesDone = 0;
  m_pRestoreFileList->RefreshItemLines();
  m_pRestoreFileList->GetRestoreCounts(m_nRestoreFilesRemaining, m_nRestoreBytesTotal, m_nRestoreFilesTotal);
  tbdprintf(JsInfo(), "CJobSourceThread::LoadRestoreFileList() nFilesRemaining=%d  nFilesTotal=%d \n",
            m_nRestoreFilesRemaining, m_nRestoreFilesTotal);
}

void CJobSourceThread::SaveRestoreFileList() {
  CTBCritSec hold(m_Lock);
  if (!m_pRestoreFileList) {
    tbdprintf(JsInfo(), "CJobSourceThread::SaveRestoreFileList() FAILED - NULL list\n");
    return;
  }
  tbdprintf(JsInfo(), "CJobSourceThread::SaveRestoreFileList() saving...\n");
  m_pRestoreFileList->Flush(nullptr, false, false);
}

void CJobSourceThread::DeleteRestoreFileList() {
  CTBCritSec hold(m_Lock);
  tbdprintf(JsInfo(), "CJobSourceThread::DeleteRestoreFileList() killing...\n");
  m_pRestoreFileList.reset();
  CRegSettings& settings = *g_regSettings.Get();
  const std::string path = settings.m_RestoreListingPath.GetValue();
  settings.m_RestoreListingPath.SetValue("");
  if (!path.empty()) {
    qb::platform::RemoveFile(path);
    qb::platform::RemoveFile(path + "2");
  }
  ClearRestoreCounts();
}

void CJobSourceThread::ClearRestoreCounts() {
  m_nRestoreBytesTotal = 0;
  m_nRestoreBytesDone = 0;
  m_nRestoreFilesRemaining = 0;
  m_nRestoreFilesTotal = 0;
  m_nRestoreFileBytesDone = 0;
  m_nRestoreFileBytesTotal = 0;
}
