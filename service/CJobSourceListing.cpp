// The job source's restore listing: the listing of everything the server holds, downloaded
// for the tray (its copy handed over by path) and, in restore mode, made the backup catalogue;
// loaded for the restore requests (a second catalogue beside the backup catalogue), saved as
// its files come back so that a restore outlasts a restart, and deleted, or replaced by a
// newer one, when it is done with. Runs on the job source's thread; m_Lock guards the loaded
// listing.
#include <cerrno>
#include <cstring>

#include "catalog/CFileList.h"
#include "client/protocol/ResultCodes.h"
#include "common/FileHelpers.h"
#include "platform/Clock.h"
#include "platform/File.h"
#include "platform/FileSnapshot.h"
#include "platform/UserAccounts.h"
#include "service/CJobSourceThread.h"
#include "service/CQBService.h"
#include "service/CRegSettings.h"
#include "service/IJobNotices.h"
#include "service/JobSourceTrace.h"
#include "service/ServiceGlobals.h"

namespace {

constexpr char kListingName[] = "TmpRestoreListing.tmp";
// The copy handed to the user programs: a name of its own, as the listing's own second copy
// is the listing's name + "2".
constexpr char kListingCopyName[] = "TmpRestoreListingCopy.tmp";
// The listing request's values: with deleted files, and without.
constexpr int32_t kListingWithDeleted[4] = {2, 1, 1, 0};
constexpr int32_t kListingCurrentOnly[4] = {1, 1, 0, 0};
// A listing downloaded while another was still being restored, beside the listing file.
constexpr char kNextListingSuffix[] = ".next";
constexpr char kLineNotRead[] = "its line in the restore listing could not be read";
constexpr char kListingCut[] = "the restore listing was cut short here: the restores asked for from here on are lost";

}  // namespace

std::string CJobSourceThread::RestoreListingFile() {
  std::string folder = g_regSettings.Get()->m_AppDataDir.GetValue();
  AddTrailingBackslash(folder);
  return folder + kListingName;
}

std::string CJobSourceThread::RestoreListingCopyFile(const std::string& listing) {
  std::string folder, name;
  SplitPath(listing, folder, name);
  return folder + kListingCopyName;
}

// --- the listing (message 335) ---

void CJobSourceThread::PostListingAnswer(const std::string& clientId, const std::string& path) {
  std::lock_guard<std::mutex> hold(m_NoticesLock);
  if (m_pNotices) m_pNotices->SendFileListing(clientId, path);
}

void CJobSourceThread::DoGetFileList(int withDeleted, const std::string& clientId) {
  CRegSettings& settings = *g_regSettings.Get();
  qb::platform::Env& env = m_clock.GetEnv();
  const uint64_t start = env.MonotonicMs();
  const std::string file1 = RestoreListingFile();
  const std::string file2 = RestoreListingCopyFile(file1);
  const int file1There = IsPlainFile(env, file1);
  const int file2There = IsPlainFile(env, file2);
  tbdprintf(JsInfo(), "CJobSourceThread::DoGetFileList() bFile1There=%d bFile2There=%d\n", file1There, file2There);
  const bool restoreMode = settings.m_InstallMode.GetValue() == kInstallModeRestore;
  {
    CTBCritSec hold(m_Lock);
    if (restoreMode && m_pRestoreFileList && file1There && file2There) {
      tbdprintf(JsInfo(),
                "CJobSourceThread::DoGetFileList() NOT GETTING NEW Listing  - in restore mode and already have listing "
                "files\n");
      PostListingAnswer(clientId, file2);
      return;
    }
  }
  const int32_t* values = withDeleted ? kListingWithDeleted : kListingCurrentOnly;
  tbdprintf(JsInfo(), withDeleted ? "CJobSourceThread::DoGetFileList() Getting File Listing DELETED_AND_NOT_DELETED\n"
                                   : "CJobSourceThread::DoGetFileList() Getting File Listing NOT_DELETED_ONLY\n");
  // The listing arrives beside its files and replaces them only when it is whole.
  const std::string download = file1 + ".download";
  env.RemoveFile(download);
  const int32_t result = m_pClient ? m_pClient->GetListing("/", download, values[0], values[1], values[2], values[3])
                                   : QuilletBackup_Client::rcInternal;
  if (result != 0 || !IsPlainFile(env, download)) {
    tbdprintf(JsError(), "CJobSourceThread::DoGetFileList() FAILED mbcode=%d\n", result);
    env.RemoveFile(download);
    PostListingAnswer(clientId, std::string());
    return;
  }
  tbdprintf(JsInfo(), "CJobSourceThread::DoGetFileList() SUCCESS time to get list = %dms\n",
            static_cast<int>(env.MonotonicMs() - start));
  tbdprintf(JsInfo(), "CJobSourceThread::DoGetFileList() Copying file for client %s\n", clientId.c_str());
  bool stored = true;
  {
    // Job events end and delete listings under m_Lock: the files are placed under it too.
    CTBCritSec hold(m_Lock);
    // A listing still being restored keeps its own file; the new one waits beside it and
    // takes its place when it is done.
    const bool unfinished = m_pRestoreFileList && m_nRestoreFilesRemaining > 0;
    const std::string place = unfinished ? file1 + kNextListingSuffix : file1;
    if (const int error = env.MoveFileReplace(download, place); error != 0) {
      tbdprintf(JsError(), "CJobSourceThread::DoGetFileList() cannot move the listing to %s: %s\n", place.c_str(),
                std::strerror(error));
      stored = false;
    } else if (!qb::platform::CopyFileAtomic(place, file2, kListingCopyMode)) {
      // The copy is made piece by piece: a listing is never held whole in memory.
      stored = false;
    } else {
      // The tray programs of the group's members read the copy.
      qb::platform::SetFileGroup(file2, kServiceGroup);
      settings.m_RestoreListingPath.SetValue(file1);
    }
  }
  env.RemoveFile(download);
  if (!stored) {
    tbdprintf(JsError(), "CJobSourceThread::DoGetFileList() cannot store the listing: %s\n", std::strerror(errno));
    PostListingAnswer(clientId, std::string());
    return;
  }
  if (restoreMode) {
    const std::string catalogue = settings.m_FileListSavePath.GetValue();
    tbdprintf(JsInfo(),
              "CJobSourceThread::DoGetFileList() Copying listing file from server to use for backup file %s\n",
              catalogue.c_str());
    if (CFileList* fileList = g_fileList.Get()) {
      fileList->Kill();
      fileList->LoadFromFile(file1, false);
      // Owners recorded here come from this machine's own backups, never from a listing.
      fileList->ForgetRecordedOwners();
      fileList->Flush(catalogue.c_str(), false, false);
    }
  }
  PostListingAnswer(clientId, file2);
}

// --- the listing file ---

void CJobSourceThread::LoadRestoreFileList(const std::string& path) {
  CTBCritSec hold(m_Lock);
  tbdprintf(JsInfo(), "CJobSourceThread::LoadRestoreFileList() path=%s\n", path.c_str());
  if (m_pRestoreFileList) {
    m_pRestoreFileList->GetRestoreCounts(m_nRestoreFilesRemaining, m_nRestoreBytesTotal, m_nRestoreFilesTotal);
    if (g_regSettings.Get()->m_InstallMode.GetValue() == kInstallModeRestore || m_nRestoreFilesRemaining > 0) {
      tbdprintf(JsInfo(), "CJobSourceThread::LoadRestoreFileList() NOT LOADING m_pRestoreFileList NOT NULL \n");
      tbdprintf(JsInfo(), "CJobSourceThread::LoadRestoreFileList() nFilesRemaining=%d  nFilesTotal=%d \n",
                m_nRestoreFilesRemaining, m_nRestoreFilesTotal);
      return;
    }
    tbdprintf(JsInfo(),
              "CJobSourceThread::LoadRestoreFileList() m_pRestoreFileList NOT NULL but no files remain - deleting "
              "then reloading\n");
    // The files at path may be a newer listing: only the loaded one goes.
    m_pRestoreFileList.reset();
    ++m_restoreListingGeneration;
    ClearRestoreCounts();
    m_nRestoreJobsQueued = 0;
  }
  if (path.empty()) {
    tbdprintf(JsError(), "CJobSourceThread::LoadRestoreFileList() ERROR loading %s \n", path.c_str());
    return;
  }
  auto listing = std::make_unique<CFileList>(&m_clock);
  listing->SetWindow(m_nRestoreWindowFiles);
  const int loaded = listing->LoadFromFile(path, false);
  {
    std::lock_guard<std::mutex> notices(m_NoticesLock);
    for (std::string& dropped : listing->TakeDroppedRestores()) {
      tbdprintf(JsWarn(), "CJobSourceThread::LoadRestoreFileList() the restore of %s is lost: %s\n", dropped.c_str(),
                dropped.back() == '/' ? kListingCut : kLineNotRead);
      m_droppedRestores.push_back(std::move(dropped));
    }
  }
  SendDroppedRestores();
  if (loaded != 0) {
    tbdprintf(JsError(), "CJobSourceThread::LoadRestoreFileList() ERROR loading %s \n", path.c_str());
    return;
  }
  tbdprintf(JsInfo(), "CJobSourceThread::LoadRestoreFileList() SUCCESS loading from %s\n", path.c_str());
  m_pRestoreFileList = std::move(listing);
  ++m_restoreListingGeneration;
  m_nRestoreBytesDone = 0;
  m_pRestoreFileList->GetRestoreCounts(m_nRestoreFilesRemaining, m_nRestoreBytesTotal, m_nRestoreFilesTotal);
  RecountRestoreRequesters();
  tbdprintf(JsInfo(), "CJobSourceThread::LoadRestoreFileList() nFilesRemaining=%d  nFilesTotal=%d \n",
            m_nRestoreFilesRemaining, m_nRestoreFilesTotal);
}

void CJobSourceThread::SendDroppedRestores() {
  std::lock_guard<std::mutex> hold(m_NoticesLock);
  if (!m_pNotices) return;
  std::erase_if(m_droppedRestores, [this](const std::string& path) {
    // Who asked was on the line that could not be read.
    return m_pNotices->SendJobNotice(path, -1, QuilletBackup_Client::rcIOError,
                                     path.back() == '/' ? kListingCut : kLineNotRead, EIO) > 0;
  });
}

void CJobSourceThread::SyncRestoredFiles() {
  CTBCritSec hold(m_Lock);
  if (!m_unsyncedRestores.Empty() && !m_unsyncedRestores.SyncAll()) {
    tbdprintf(JsError(), "CJobSourceThread::SyncRestoredFiles() cannot sync the restored files: %s\n",
              std::strerror(errno));
  }
}

int CJobSourceThread::SaveRestoreFileList() {
  CTBCritSec hold(m_Lock);
  SyncRestoredFiles();
  m_bRestoreListingDue = false;
  m_restoreListingSavedMs = m_clock.TickMs();
  if (!m_pRestoreFileList) {
    tbdprintf(JsInfo(), "CJobSourceThread::SaveRestoreFileList() FAILED - NULL list\n");
    return 0;
  }
  tbdprintf(JsInfo(), "CJobSourceThread::SaveRestoreFileList() saving...\n");
  errno = 0;
  if (const int status = m_pRestoreFileList->Flush(nullptr, false, false); status != 0) {
    const int error = errno != 0 ? errno : EIO;
    // What was not written stays with the listing in memory and is saved again when due.
    tbdprintf(JsError(), "CJobSourceThread::SaveRestoreFileList() FAILED status=%d, saved again later\n", status);
    m_bRestoreListingDue = true;
    return error;
  }
  return 0;
}

void CJobSourceThread::SaveRestoreFileListIfDue() {
  CTBCritSec hold(m_Lock);
  const uint32_t every =
      m_pRestoreFileList && m_pRestoreFileList->IsWindowed() ? kRestoreWindowSaveMs : kRestoreListingSaveMs;
  if (m_bRestoreListingDue && m_clock.TickMs() - m_restoreListingSavedMs >= every) {
    SaveRestoreFileList();
  }
}

void CJobSourceThread::DeleteRestoreFileList(ListingFiles files) {
  CTBCritSec hold(m_Lock);
  SyncRestoredFiles();
  tbdprintf(JsInfo(), files == ListingFiles::kKeep ? "CJobSourceThread::DeleteRestoreFileList() unloading...\n"
                                                   : "CJobSourceThread::DeleteRestoreFileList() killing...\n");
  m_pRestoreFileList.reset();
  ++m_restoreListingGeneration;
  CRegSettings& settings = *g_regSettings.Get();
  const std::string path = settings.m_RestoreListingPath.GetValue();
  qb::platform::Env& env = m_clock.GetEnv();
  if (!path.empty() && IsPlainFile(env, path + kNextListingSuffix)) {
    // The tray holds a newer listing (its copy's source): it becomes the listing, and the
    // old one's second copy goes with it.
    if (const int error = env.MoveFileReplace(path + kNextListingSuffix, path); error != 0) {
      tbdprintf(JsError(), "CJobSourceThread::DeleteRestoreFileList() cannot move the newer listing: %s\n",
                std::strerror(error));
    }
    env.RemoveFile(path + "2");
  } else if (files == ListingFiles::kDelete) {
    settings.m_RestoreListingPath.SetValue("");
    if (!path.empty()) {
      env.RemoveFile(path);
      env.RemoveFile(path + "2");
      env.RemoveFile(RestoreListingCopyFile(path));
    }
  }
  ClearRestoreCounts();
  // No listing, no jobs of it to wait for: later restores queue at once.
  m_nRestoreJobsQueued = 0;
}
