// The job source's restore side: the restore listing it downloads for the tray and keeps
// loaded across restarts (a second catalogue beside the backup catalogue), the restore
// requests of the user programs, the queueing of restore jobs with their targets made safe,
// the jobs' outcomes, the cancel and the end of restore mode.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <optional>

#include "catalog/CCatalogText.h"
#include "catalog/CFileList.h"
#include "catalog/CRuleMgr.h"
#include "catalog/RuleText.h"
#include "client/jobs/CBackupJob.h"
#include "client/jobs/CJobInfo.h"
#include "client/protocol/ResultCodes.h"
#include "common/CLineText.h"
#include "common/FileHelpers.h"
#include "common/ipc/CBusMsg.h"
#include "platform/Clock.h"
#include "platform/File.h"
#include "platform/FileAttributes.h"
#include "platform/FileSnapshot.h"
#include "platform/UserAccess.h"
#include "platform/UserAccounts.h"
#include "platform/UserFolder.h"
#include "platform/UserGroups.h"
#include "service/CBkScanThread.h"
#include "service/CJobSourceThread.h"
#include "service/CQBService.h"
#include "service/CRegSettings.h"
#include "service/IJobNotices.h"
#include "service/JobSourceTrace.h"
#include "service/ServiceGlobals.h"

using QuilletBackup_Client::CJobInfo;

namespace {

constexpr int kInstallModeNormal = 1;
constexpr int kInstallModeRestore = 3;
constexpr char kListingName[] = "TmpRestoreListing.tmp";
// The copy handed to the user programs: a name of its own, as the listing's own second copy
// is the listing's name + "2".
constexpr char kListingCopyName[] = "TmpRestoreListingCopy.tmp";
// The listing request's values: with deleted files, and without.
constexpr int32_t kListingWithDeleted[4] = {2, 1, 1, 0};
constexpr int32_t kListingCurrentOnly[4] = {1, 1, 0, 0};
// A restore that failed this often is given up.
constexpr int32_t kRestoreAttempts = 3;
// The first backup of a file restored elsewhere waits a day.
constexpr int32_t kRestoredElsewhereDebounceMins = 1440;
constexpr int kMaxUniqueSuffix = 999999;
// A listing downloaded while another was still being restored, beside the listing file.
constexpr char kNextListingSuffix[] = ".next";

// "/" or an absolute path without empty, "." or ".." components (a folder's trailing "/"
// allowed).
bool IsCleanRequestPath(const std::string& path) {
  if (path == "/") return true;
  std::string bare = path;
  if (bare.size() > 1 && bare.back() == '/') bare.pop_back();
  return CCatalogText::IsCleanAbsolutePath(bare);
}

// The deepest part of folder that exists as a folder or a link (never following one): folder
// itself or a parent. A file planted on the way is passed over, as its folder cannot be made.
std::string DeepestExisting(std::string folder) {
  RemoveTrailingBackslash(folder);
  struct stat st {};
  auto missing = [&] {
    return lstat(folder.c_str(), &st) != 0 || (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode));
  };
  while (folder.size() > 1 && missing()) {
    const size_t slash = folder.find_last_of('/');
    folder = slash == 0 ? "/" : folder.substr(0, slash);
  }
  return folder.empty() ? "/" : folder;
}

// What the usual login umask (022) leaves of a folder's permission bits: a folder a restore
// makes is never wider.
constexpr mode_t kRestoredFolderModes = 0755;

// The mode of the folder made at made on the way to targetFolder, for a restored file whose
// original lay in sourceFolder: the original folder's at the same place from the end of
// both paths (same name, same names below it), within kRestoredFolderModes and keeping its
// set-gid and sticky bits; 0755 when there is none, or it is not a folder reached without a
// user's link.
mode_t RestoredFolderMode(const std::string& made, const std::string& targetFolder, const std::string& sourceFolder) {
  std::string target = targetFolder;
  std::string source = sourceFolder;
  RemoveTrailingBackslash(target);
  RemoveTrailingBackslash(source);
  if (source.empty() || target.compare(0, made.size(), made) != 0) return kRestoredFolderModes;
  const std::string below = target.substr(made.size());
  if (!below.empty() && below[0] != '/') return kRestoredFolderModes;
  if (source.size() <= below.size() || source.compare(source.size() - below.size(), below.size(), below) != 0) {
    return kRestoredFolderModes;
  }
  const std::string original = source.substr(0, source.size() - below.size());
  const auto name = [](const std::string& path) { return path.substr(path.find_last_of('/') + 1); };
  struct statx st {};
  if (original == "/" || name(original) != name(made) || !qb::platform::StatUserPath(original, st) ||
      !S_ISDIR(st.stx_mode)) {
    return kRestoredFolderModes;
  }
  return (st.stx_mode & kRestoredFolderModes) | (st.stx_mode & (S_ISGID | S_ISVTX));
}

// The user account of a requester other than root, from the password database (a recent
// answer: a restore asks for it several times for each of its files).
bool FindRequester(int32_t uid, qb::platform::UserAccount& account) {
  return uid > 0 && (qb::platform::RecentMachineAccount(static_cast<uint32_t>(uid), account) ||
                     qb::platform::RecentUserAccount(static_cast<uint32_t>(uid), account));
}

// Who a new file of the restore belongs to: the requester when it is a user, else unknown;
// and the mode its version was backed up with: as this machine recorded it for that version,
// else as the listing carries it; and the version's last-write time, which the restored file
// takes.
QuilletBackup_Client::CRestoreOwner OwnerFor(int32_t uid, const CFileItemHistoryEntry& listed,
                                             const std::vector<CFileItemHistoryEntry>& recorded) {
  QuilletBackup_Client::CRestoreOwner owner;
  qb::platform::UserAccount account;
  if (FindRequester(uid, account)) {
    owner.uid = static_cast<int32_t>(account.uid);
    owner.gid = static_cast<int32_t>(account.gid);
  }
  uint32_t mode = 0;
  bool known = false;
  for (auto entry = recorded.begin(); !known && entry != recorded.end(); ++entry) {
    known = qb::platform::ModeOfAttributes(static_cast<uint32_t>(entry->m_nAttributes), mode);
  }
  if (!known) known = qb::platform::ModeOfAttributes(static_cast<uint32_t>(listed.m_nAttributes), mode);
  if (known) owner.mode = static_cast<int32_t>(mode & 0777);
  owner.modTime = listed.m_nModTime;
  return owner;
}

// The refusals of a version its requester may not have, or that cannot be had.
constexpr char kNotYourFile[] = "not your file";
constexpr char kNoRecord[] = "no record of who could read this version; an administrator can restore it";
constexpr char kNotListed[] = "the version asked for is not in the listing";
constexpr char kSameTime[] =
    "more than one version has the time asked for, and the request does not say which: none is restored in its "
    "place";
constexpr char kNotOnServer[] = "the server no longer holds the version listed";
// A file whose version question the server dropped is asked again after a pause, alone, and
// fails once this many such asks in a row were dropped.
constexpr uint32_t kRestoreStatusRetryMs = 1000;
constexpr int kRestoreStatusDrops = 5;
constexpr char kStatusDropped[] = "the server dropped the question of this file's versions at each of the last 5 asks";
constexpr char kNumberShared[] =
    "the server holds another version under this version's number, so it cannot tell them apart";
constexpr char kFormTooLong[] = "the server holds it only under a form of its name longer than its protocol carries";
// What the second of two requests for one file is told.
constexpr char kRestoredForAnother[] = "already being restored for another request";
constexpr char kNotRecorded[] =
    "no room on the disk to record this restore: its files come back unless the backup service restarts first";
constexpr char kLineNotRead[] = "its line in the restore listing could not be read";
constexpr char kListingCut[] = "the restore listing was cut short here: the restores asked for from here on are lost";
// What a request is told when the listing it was chosen from is no longer held.
constexpr char kListingGone[] =
    "the list of backed-up files it was chosen from is no longer held by the backup service";

// Whether uid is an administrator of the service: root, the service's own user or a member of
// its group.
bool IsAdminUid(int32_t uid) {
  if (uid == 0) return true;
  qb::platform::UserAccount account;
  if (!FindRequester(uid, account)) return false;
  qb::platform::PeerCredentials peer;
  peer.uid = account.uid;
  peer.gid = account.gid;
  qb::platform::LoadUserGroups(peer);
  return qb::platform::IsServiceAdmin(peer, static_cast<uint32_t>(::geteuid()));
}

// The versions of path that this machine recorded.
std::vector<CFileItemHistoryEntry> RecordedVersionsOf(const std::string& path) {
  std::vector<CFileItemHistoryEntry> versions;
  if (CFileList* fileList = g_fileList.Get()) versions = fileList->GetRecordedVersions(path);
  return versions;
}

// Whether the account uid has gid among its groups.
bool IsInGroup(int32_t uid, int32_t gid) {
  qb::platform::UserAccount account;
  std::vector<uint32_t> groups;
  if (gid < 0 || !FindRequester(uid, account) || !qb::platform::RecentAccountGroupIds(account, groups)) return false;
  return std::find(groups.begin(), groups.end(), static_cast<uint32_t>(gid)) != groups.end();
}

// What the requester is told of a target refused with error; nullptr for other failures.
const char* RefusalOfTarget(int error) {
  switch (error) {
    case EACCES:
      return "a folder you may not write";
    case ELOOP:
      return "a link in the path";
    case EINVAL:
      return "not a plain absolute path";
    default:
      return nullptr;
  }
}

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
  const uint64_t start = qb::platform::MonotonicMs();
  const std::string file1 = RestoreListingFile();
  const std::string file2 = RestoreListingCopyFile(file1);
  const int file1There = IsPlainFile(file1);
  const int file2There = IsPlainFile(file2);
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
  qb::platform::RemoveFile(download);
  const int32_t result = m_pClient ? m_pClient->GetListing("/", download, values[0], values[1], values[2], values[3])
                                   : QuilletBackup_Client::rcInternal;
  if (result != 0 || !IsPlainFile(download)) {
    tbdprintf(JsError(), "CJobSourceThread::DoGetFileList() FAILED mbcode=%d\n", result);
    qb::platform::RemoveFile(download);
    PostListingAnswer(clientId, std::string());
    return;
  }
  tbdprintf(JsInfo(), "CJobSourceThread::DoGetFileList() SUCCESS time to get list = %dms\n",
            static_cast<int>(qb::platform::MonotonicMs() - start));
  tbdprintf(JsInfo(), "CJobSourceThread::DoGetFileList() Copying file for client %s\n", clientId.c_str());
  bool stored = true;
  {
    // Job events end and delete listings under m_Lock: the files are placed under it too.
    CTBCritSec hold(m_Lock);
    // A listing still being restored keeps its own file; the new one waits beside it and
    // takes its place when it is done.
    const bool unfinished = m_pRestoreFileList && m_nRestoreFilesRemaining > 0;
    const std::string place = unfinished ? file1 + kNextListingSuffix : file1;
    if (const int error = qb::platform::MoveFileReplace(download, place); error != 0) {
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
  qb::platform::RemoveFile(download);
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
  if (id == MSG_PATH && source != "/") {
    bool found = false;
    if (m_pRestoreFileList) {
      tbdprintf(JsInfo(),
                "CJobSourceThread::DoRestoreCommandProcessing(MSG_PATH) m_pRestoreFileList good, trying to get item: "
                "%s...\n",
                source.c_str());
      AddTrailingBackslash(source);
      if (target.size() < 3) target = source;
      found = m_pRestoreFileList->MarkForRestoreUnder(source, target, 0, files, bytes, requester, &kept);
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
    m_pRestoreFileList->MarkForRestore(source, target, lastWriteTime, files, bytes, requester, &kept);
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

void CJobSourceThread::DoRestoreQueueWork() {
  while (!m_bCancelled.load()) {
    QuilletBackup_Client::CFileStatusQuestion* awaited = nullptr;
    {
      CTBCritSec hold(m_Lock);
      SyncJobQueue();
      awaited = QueueRestoreJobs();
    }
    if (!awaited) return;
    // The answer is awaited without m_Lock: the jobs' events go on meanwhile. Only this
    // thread changes the lookups.
    m_pClient->AwaitFileVersions(*awaited, kRestoreLookupWaitMs);
  }
}

void CJobSourceThread::AskRestoreLookup(RestoreLookup& lookup, bool earlierForm) {
  lookup.question = std::make_unique<QuilletBackup_Client::CFileStatusQuestion>(lookup.path, earlierForm);
  m_pClient->AskFileVersions(*lookup.question);
}

void CJobSourceThread::TopUpRestoreLookups(size_t want) {
  // Well ahead, the asks wait until a group of them can go out together.
  if (want > kRestoreAskGroup && m_restoreLookups.size() + kRestoreAskGroup > want) return;
  std::vector<QuilletBackup_Client::CFileStatusQuestion*> asks;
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
      entry = ListedRestoreVersion(*item, lookup.version);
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
      asks.push_back(lookup.question.get());
    }
    m_restoreLookups.push_back(std::move(lookup));
  }
  if (!asks.empty()) m_pClient->AskFileVersionsTogether(asks);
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
    if (lookup.question && !m_pClient->AwaitFileVersions(*lookup.question, 0)) return lookup.question.get();
    CFileItem* item = lookup.item.get();
    const std::string path = lookup.path;
    int32_t entry;
    bool asked;
    QuilletBackup_Client::CRestoreVersion listedNow;
    {
      CTBCritSec listing(m_pRestoreFileList->GetLock());
      asked = item->IsRestore() && item->IsInProgress();
      entry = ListedRestoreVersion(*item, listedNow);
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
      AskRestoreLookup(lookup, false);
      continue;
    }
    // Each file is placed from the target it was asked for, as its own requester.
    std::string target = item->GetRestorePath();
    const CRestoreRequester requester = RequesterOf(*item);
    bool earlierForm = false;
    std::vector<CFileItemHistoryEntry> judged;
    int error = 0;
    int32_t code = QuilletBackup_Client::rcOk;
    const char* reason = nullptr;
    if (!IsCleanRequestPath(path) || !IsCleanRequestPath(target) || target.back() == '/') {
      error = EINVAL;
    } else if (!MayRestoreTo(target, requester.uid)) {
      error = EACCES;
    } else if ((code = DecideRestoreVersion(lookup, entry, requester.uid, earlierForm, judged, reason)) ==
               kVersionsPending) {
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
      const bool changed = FixRestorePath(target, requester, error, path);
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
    if (!reason) reason = RefusalOfTarget(error);
    if (error != 0) {
      tbdprintf(JsError(), "CJobSourceThread::DoRestoreQueueWork() refusing %s to %s for uid %d: %s\n",
                path.c_str(), target.c_str(), requester.uid, reason ? reason : std::strerror(error));
      // A target refused to the requester is a bad path; any other failure says what it was.
      const bool refused = error == EACCES || error == EINVAL;
      GiveUpRestore(taken.get(), refused ? QuilletBackup_Client::rcBadPath : QuilletBackup_Client::rcIOError,
                    refused ? EACCES : error, reason);
      if (!AfterRestoreOutcome(true)) break;
      continue;
    }
    ++m_nRestoreJobsQueued;
    tbdprintf(TbVerbose(), "CJobSourceThread::DoRestoreQueueWork() Adding file for restore: %s\n", path.c_str());
    const qb::platform::GuidBytes jobId = m_pClient->RestoreThisFile(
        path, target, 1, version, OwnerFor(requester.uid, listed, judged), earlierForm ? 1 : 0);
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
  // An item marked before requesters were kept per item: the last requester of that time,
  // with no fallback folder.
  if (requester.uid < 0) requester.uid = g_regSettings.Get()->m_RestoreRequesterUid.GetValue();
  return requester;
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

int32_t CJobSourceThread::ListedRestoreVersion(const CFileItem& item, QuilletBackup_Client::CRestoreVersion& listed) {
  listed = QuilletBackup_Client::CRestoreVersion{};
  const int64_t lastWriteTime = item.GetRestoreLastWriteTime();
  // No time asked for means the newest.
  int32_t entry = lastWriteTime == 0 ? 0 : -1;
  for (int32_t i = 0; entry < 0 && i < item.GetHistoryCount(); ++i) {
    if (item.GetHistory(i).m_nModTime == lastWriteTime) entry = i;
  }
  if (entry < 0) return -1;
  // A time two versions share names neither for certain.
  for (int32_t i = 0; lastWriteTime != 0 && i < item.GetHistoryCount(); ++i) {
    if (i != entry && item.GetHistory(i).m_nModTime == lastWriteTime) return kSharedTime;
  }
  const CFileItemHistoryEntry listedEntry = item.GetHistory(entry);
  listed.size = listedEntry.m_nSize;
  listed.lastWriteTime = listedEntry.m_nModTime;
  return entry;
}

int32_t CJobSourceThread::DecideRestoreVersion(RestoreLookup& lookup, int32_t entry, int32_t uid, bool& earlierForm,
                                               std::vector<CFileItemHistoryEntry>& judged, const char*& reason) {
  using namespace QuilletBackup_Client;
  reason = nullptr;
  if (entry < 0) {
    reason = entry == kSharedTime ? kSameTime : kNotListed;
    return rcUnknownVersion;
  }
  const int32_t code = FindServerVersion(lookup, earlierForm);
  if (code == rcUnknownVersion || code == rcBadPath) {
    reason = code == rcBadPath ? kFormTooLong : lookup.numberShared ? kNumberShared : kNotOnServer;
  } else if (code == rcOk) {
    reason = WhyNotVersion(lookup.version, RecordedVersionsOf(lookup.path), uid, judged);
  }
  return code;
}

int32_t CJobSourceThread::FindServerVersion(RestoreLookup& lookup, bool& earlierForm) {
  using namespace QuilletBackup_Client;
  for (;;) {
    const CFileStatusQuestion& question = *lookup.question;
    if (!question.IsAnswered()) return kVersionsPending;
    const int32_t asked = question.GetCode();
    if (asked == rcBadPath) {
      // A form the wire cannot carry was not asked for.
      lookup.code = rcBadPath;
    } else if (asked == rcOk) {
      const std::vector<CFileVersion>& records = question.GetVersions();
      for (const CFileVersion& record : records) {
        if (lookup.version.IsListedAs(record.m_size, record.m_lastWriteTime)) {
          // The server serves the first version it holds under a number: a number another
          // version holds too does not name this one for certain.
          const bool shared = std::any_of(records.begin(), records.end(), [&](const CFileVersion& other) {
            return &other != &record && other.m_version == record.m_version &&
                   (other.m_size != record.m_size || other.m_lastWriteTime != record.m_lastWriteTime ||
                    other.m_sourceHashType != record.m_sourceHashType || other.m_sourceHash != record.m_sourceHash);
          });
          if (shared) {
            lookup.numberShared = true;
            return rcUnknownVersion;
          }
          lookup.version = CRestoreVersion::Of(record);
          earlierForm = question.IsEarlierForm();
          return rcOk;
        }
      }
    } else if (asked != rcFileNotFound) {
      return asked;
    }
    if (question.IsEarlierForm() || !CLineText::HasEarlierForm(lookup.path)) return lookup.code;
    AskRestoreLookup(lookup, true);
  }
}

const char* CJobSourceThread::WhyNotVersion(const QuilletBackup_Client::CRestoreVersion& version,
                                            const std::vector<CFileItemHistoryEntry>& recorded, int32_t uid,
                                            std::vector<CFileItemHistoryEntry>& judged) {
  judged.clear();
  auto ofVersion = [&](bool numbered) {
    for (const CFileItemHistoryEntry& entry : recorded) {
      if (version.IsListedAs(entry.m_nSize, entry.m_nModTime) &&
          (numbered ? entry.m_nVersion == version.number : entry.m_nVersion == 0)) {
        judged.push_back(entry);
      }
    }
  };
  // This machine's records of that very version; else, of records kept without a number,
  // every one of its size and time.
  ofVersion(true);
  if (judged.empty()) ofVersion(false);
  if (uid < 0) return kNotYourFile;
  if (IsAdminUid(uid)) return nullptr;
  if (judged.empty()) return kNoRecord;
  // What this machine recorded when it backed the version up, never what the server or the
  // disk say now.
  for (const CFileItemHistoryEntry& entry : judged) {
    if (entry.m_nOwnerUid == uid) continue;
    uint32_t mode = 0;
    if (!qb::platform::ModeOfAttributes(static_cast<uint32_t>(entry.m_nAttributes), mode)) return kNoRecord;
    if ((mode & (S_IRGRP | S_IROTH)) == 0) return kNotYourFile;
    if (entry.m_nOwnerGid < 0 || entry.m_nOthersReach < 0) return kNoRecord;
    const uint32_t readBit = IsInGroup(uid, entry.m_nOwnerGid) ? S_IRGRP : S_IROTH;
    if (entry.m_nOthersReach != 1 || (mode & readBit) == 0) return kNotYourFile;
  }
  return nullptr;
}

bool CJobSourceThread::MayRestoreTo(const std::string& target, int32_t uid) {
  if (uid < 0) return false;
  std::string folder, name;
  SplitPath(target, folder, name);
  struct stat st {};
  const bool exists = lstat(target.c_str(), &st) == 0;
  std::string deepest = folder;
  RemoveTrailingBackslash(deepest);
  // One identity switch for the checks as the user. A target that exists was reached through
  // its folder: that folder is the deepest that exists. Else the usual case, a folder that is
  // there (a folder, or a link to one) and open to the user, is known from the check itself.
  bool may = false;
  const bool ran = qb::platform::RunAsUser(static_cast<uint32_t>(uid), [&] {
    if (exists) {
      may = qb::platform::AccessError(target, W_OK) == 0 && qb::platform::AccessError(deepest, W_OK | X_OK) == 0;
    } else {
      may = qb::platform::AccessError(deepest == "/" ? deepest : deepest + "/", W_OK | X_OK) == 0;
    }
  });
  if (!ran) return false;
  if (may || exists) return may;
  // The deepest folder that exists, as root finds it, then the check on it as the user.
  return qb::platform::MayAccessAs(static_cast<uint32_t>(uid), DeepestExisting(folder), W_OK | X_OK);
}

bool CJobSourceThread::MakeRestoreFolder(const std::string& folder, int32_t uid, const std::string& sourceFolder,
                                         int& error) {
  tbdprintf(TbVerbose(), "CJobSourceThread::FixRestorePath() Creating Folder: %s\n", folder.c_str());
  qb::platform::UserFolder made;
  // A user's restore into a new place makes folders that user owns.
  qb::platform::UserAccount account;
  if (FindRequester(uid, account)) made.SetNewOwner(account.uid, account.gid);
  made.SetNewFolderModes([&](const std::string& path) { return RestoredFolderMode(path, folder, sourceFolder); });
  if (made.Open(folder, true)) return true;
  error = errno;
  tbdprintf(JsError(), "CJobSourceThread::FixRestorePath() ERROR creating Folder: %s (%s)\n", folder.c_str(),
            std::strerror(error));
  return false;
}

bool CJobSourceThread::FixRestorePath(std::string& target, const CRestoreRequester& requester, int& error,
                                      const std::string& source) {
  error = 0;
  std::string folder, name;
  SplitPath(target, folder, name);
  std::string sourceFolder, sourceName;
  if (!source.empty()) SplitPath(source, sourceFolder, sourceName);
  tbdprintf(TbVerbose(), "CJobSourceThread::FixRestorePath() RestorePath=%s\n", target.c_str());
  const std::string& fallback = requester.folder;
  bool changed = false;
  std::string fixed = target;
  if (fixed.size() >= kMaxRestorePath) {
    tbdprintf(JsError(), "CJobSourceThread::FixRestorePath() PATH TOO LONG - truncating:\n");
    if (fallback.empty()) {
      error = ENAMETOOLONG;
      return false;
    }
    fixed = fallback + name;
    MakeUniqueRestorePath(fixed);
    if (fixed.size() >= kMaxRestorePath) {
      tbdprintf(JsError(), "CJobSourceThread::FixRestorePath() NEW PATH TOO LONG - truncating again:\n");
    }
    SplitPath(fixed, folder, name);
    changed = true;
    if (!MayRestoreTo(fixed, requester.uid)) {
      error = EACCES;
      target = fixed;
      return true;
    }
  }
  int made = 0;
  if (!MakeRestoreFolder(folder, requester.uid, sourceFolder, made)) {
    if (fallback.empty()) {
      error = made;
      return changed;
    }
    // Under the fallback folder, with the target's whole path below it.
    std::string nested = fallback + target.substr(1);
    if (nested.size() >= kMaxRestorePath) {
      tbdprintf(JsError(), "CJobSourceThread::FixRestorePath() nested path too long %s\n", nested.c_str());
      nested = fallback + name;
    }
    SplitPath(nested, folder, name);
    MakeUniqueRestorePath(nested);
    fixed = nested;
    changed = true;
    // The fallback folder is made only where the requester may write; a job is queued only
    // when it was made.
    if (!MayRestoreTo(nested, requester.uid)) {
      error = EACCES;
    } else if (!MakeRestoreFolder(folder, requester.uid, sourceFolder, made)) {
      error = made;
    }
  }
  if (changed) target = fixed;
  return changed;
}

void CJobSourceThread::MakeUniqueRestorePath(std::string& path) {
  if (!IsPlainFile(path)) return;
  std::string folder, name, ext;
  SplitPath(path, folder, name, ext);
  for (int n = 1; n <= kMaxUniqueSuffix; ++n) {
    const std::string candidate = folder + name + "_" + std::to_string(n) + ext;
    if (!IsPlainFile(candidate)) {
      path = candidate;
      return;
    }
  }
}

// --- outcomes ---

void CJobSourceThread::GiveUpRestore(CFileItem* item, int32_t code, int32_t osError, const char* reason) {
  // Asked before the restore request is cleared with its requester.
  const int32_t requesterUid = RequesterOf(*item).uid;
  {
    CTBCritSec listing(m_pRestoreFileList->GetLock());
    item->ClearRestore(true);
  }
  if (m_nRestoreFilesRemaining > 0) --m_nRestoreFilesRemaining;
  RestoreFileLeft(requesterUid);
  ClearRestoreActivity();
  SendRestoreError(item, requesterUid, code, reason ? reason : QuilletBackup_Client::GetResultCodeName(code),
                   osError);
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
      item->ClearRestore(true);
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
  if (!path.empty() && IsPlainFile(path + kNextListingSuffix)) {
    // The tray holds a newer listing (its copy's source): it becomes the listing, and the
    // old one's second copy goes with it.
    if (const int error = qb::platform::MoveFileReplace(path + kNextListingSuffix, path); error != 0) {
      tbdprintf(JsError(), "CJobSourceThread::DeleteRestoreFileList() cannot move the newer listing: %s\n",
                std::strerror(error));
    }
    qb::platform::RemoveFile(path + "2");
  } else if (files == ListingFiles::kDelete) {
    settings.m_RestoreListingPath.SetValue("");
    if (!path.empty()) {
      qb::platform::RemoveFile(path);
      qb::platform::RemoveFile(path + "2");
      qb::platform::RemoveFile(RestoreListingCopyFile(path));
    }
  }
  ClearRestoreCounts();
  // No listing, no jobs of it to wait for: later restores queue at once.
  m_nRestoreJobsQueued = 0;
}

void CJobSourceThread::RecountRestoreRequesters() {
  std::map<int32_t, RequesterFiles> counted;
  if (m_pRestoreFileList) {
    for (const auto& [uid, waiting] : m_pRestoreFileList->GetRestoreWaitingByRequester()) {
      const auto known = m_restoreByRequester.find(uid);
      counted[uid] = {waiting, std::max(waiting, known == m_restoreByRequester.end() ? 0 : known->second.asked)};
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
