// "JobSourceThread", the heart of the service: it owns the backup client, decides when the
// connection to the servers starts, pauses and resumes (start delay, suspension, schedule
// window, forced re-authorisation), feeds the catalogue's files to the client as backup
// jobs (the queue and the user's immediate requests), turns the client's job events into the
// catalogue's new state, the activity the tray shows and the list of failed files, and is the
// client's host (identity, settings, tuning values, the servers' news).
//
// Where the work lives:
//   CJobSourceThread.cpp          life cycle, the turn, messages, connection control, host
//   CJobSourceQueue.cpp           backup queue, immediate requests, deletion notices
//   CJobSourceEvents.cpp          job events, failures, the error list and "BackupErrors.log"
//   CJobSourceListing.cpp         restore listing: download, load, save, delete
//   CJobSourceRestore.cpp         restore requests, queue, outcomes and counts
//   CJobSourceCommands.cpp        server commands
//   CJobSourceReport.cpp          the client state report
//
// Thread messages (ids 333-352), each with an integer and an object the handler releases:
//   333 MSG_FILE, 334 MSG_PATH            restore requests (wParam: the requester's uid; lParam: the
//                                         pipe message 15 or 16, one reference the handler releases)
//   335 JSM_GET_FILE_LIST                 restore listing (wParam: with deleted files; lParam: CRefStr client id)
//   336-340                               back up / do not back up a path or a type, back up now (lParam: CRefStr path)
//   341 JSM_CANCEL_RESTORE                cancel the restore
//   342 JSM_SUSPEND_CHANGED               bSuspended changed
//   343 JSM_SERVER_MESSAGE                a server command (a CServerMessage)
//   344 JSM_RETRY_FAILED                  retry failed files (lParam: CRefStr path, or none for all)
//   345 JSM_RESTART_COMM                  restart the connection
//   346 JSM_FORCE_REAUTH                  force a re-authorisation
//   347 JSM_ITEM_REMOVED                  the do-it-now thread took paths out (lParam: CRefStrList)
//   348 JSM_RELEASE                       release the attached object
//   349 JSM_RESET_BACKUP_STATE            the server asked for a backup from the beginning
//   350 JSM_LEAVE_SCAN_MODE               end restore mode
//   351 JSM_REAUTH_CLIENT                 re-authorise after the account secret changed
//   352 JSM_UPLOAD_STATUS                 upload the client state report
//
// Threads and locks. The turn, OnFirstRun, OnStop and the message handlers run on the job
// source's thread; the host operations and the client's events on the client's threads;
// StartCommClient, GetBackupStats, GetRestoreStats and the posts on any thread. m_Lock (a
// re-entrant critical section) is taken by the turn, the job events and the operations called
// from other threads; it comes before the catalogue's lock. It is never held while the turn
// waits for a server's reply (the job events come on the thread that delivers the replies).
// The state callback and the host operations never take it: the backup activity has its own
// small lock (innermost), the forced re-authorisation and the flags the client's threads read
// are atomics.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "catalog/CFileItem.h"
#include "catalog/ICatalogClock.h"
#include "client/assembly/CClientHost.h"
#include "client/protocol/CRestoreVersion.h"
#include "common/CBaseWorkerThread.h"
#include "common/CEventSourceBase.h"
#include "common/CTBCritSec.h"
#include "platform/FileSystemSyncs.h"
#include "platform/KeepAwake.h"
#include "service/CRestoreDecision.h"
#include "service/CRestorePlacement.h"
#include "service/IJobClient.h"

class CAutoUpdateThread;
class CBusMsg;
class CFileItem;
class CFileList;
class IJobNotices;

namespace QuilletBackup_Client {
class CJobInfo;
struct CUnsyncedFile;
}

// Message 343: one server command, its text and the server's message id.
class CServerMessage : public CWorkerThreadMessage {
 public:
  CServerMessage(int32_t serverMessageId, const std::string& text);
  int32_t m_serverMessageId;
  std::string m_text;
};

// What tests replace in the job source; a null or empty member takes the real one.
struct CJobSourceParts {
  using ClientMaker = std::function<std::unique_ptr<IJobClient>(QuilletBackup_Client::CClientHost* host)>;
  // Not owned; the system clock. The job source's time, and through its Env the disk of the
  // restore listing, the tick that spaces the client's start retries and, for the real backup
  // client, that client's clocks and files.
  ICatalogClock* clock = nullptr;
  ClientMaker makeClient;                        // a CBackupClientAdapter
  qb::platform::KeepAwake* keepAwake = nullptr;  // not owned; logind's inhibitor, owned
  int updateRetryDelayMs = 5000;                 // the update thread's pause between attempts
  // The most files waiting for restore that a listing holds in memory at once; the rest wait
  // in its file (CFileList::SetWindow).
  int32_t restoreWindowFiles = 2048;
};

class CJobSourceThread : public CBaseWorkerThread,
                         public QuilletBackup_Client::CClientHost,
                         private IRestoreFacts {
 public:
  static constexpr int MSG_FILE = 333;
  static constexpr int MSG_PATH = 334;
  static constexpr int JSM_GET_FILE_LIST = 335;
  static constexpr int JSM_BACK_THIS_UP = 336;
  static constexpr int JSM_DONT_BACK_THIS_UP = 337;
  static constexpr int JSM_BACKUP_ALL_OF_TYPE = 338;
  static constexpr int JSM_DONT_BACKUP_ALL_OF_TYPE = 339;
  static constexpr int JSM_BACKUP_ASAP = 340;
  static constexpr int JSM_CANCEL_RESTORE = 341;
  static constexpr int JSM_SUSPEND_CHANGED = 342;
  static constexpr int JSM_SERVER_MESSAGE = 343;
  static constexpr int JSM_RETRY_FAILED = 344;
  static constexpr int JSM_RESTART_COMM = 345;
  static constexpr int JSM_FORCE_REAUTH = 346;
  // 347, JSM_ITEM_REMOVED, is the do-it-now thread's (CDoItNowThread.h).
  static constexpr int JSM_RELEASE = 348;
  static constexpr int JSM_RESET_BACKUP_STATE = 349;
  static constexpr int JSM_LEAVE_SCAN_MODE = 350;
  static constexpr int JSM_REAUTH_CLIENT = 351;
  static constexpr int JSM_UPLOAD_STATUS = 352;

  // The client program's version number, as the servers know it.
  static constexpr int32_t kVersion = 10000077;
  // Seconds a forced re-authorisation may last; the wake interval meanwhile.
  static constexpr int64_t kReauthDeadlineSecs = 3600;
  static constexpr int kReauthIntervalMs = 15000;
  // The most lines the recent-error list keeps.
  static constexpr size_t kMaxErrorLines = 50;
  // Deletion notices a turn may send (both lists together); while unsent ones remain, the
  // next turn comes at once.
  static constexpr int kMaxDeletionNoticesPerTurn = 7;
  // Seconds between the progress reports of a job (the interface's default is 300).
  static constexpr int32_t kProgressReportSeconds = 60;
  // The mode of "BackupErrors.log": the service's group (kServiceGroup) reads it.
  static constexpr mode_t kErrorListMode = 0640;
  // The mode of the tray's copy of the restore listing, which the service's group reads too.
  static constexpr mode_t kListingCopyMode = 0640;
  // The placement's (CRestorePlacement), under the job source's names.
  static constexpr size_t kMaxRestorePath = CRestorePlacement::kMaxRestorePath;
  // The copy of the listing at listing handed to the tray, beside it under a name of its own.
  static std::string RestoreListingCopyFile(const std::string& listing);

  // The service passes "JobSourceThread" and 50 ms; the first run sets the real interval.
  // The settings (g_regSettings) must exist while the object does.
  CJobSourceThread(const std::string& name, int intervalMs, CJobSourceParts parts = CJobSourceParts());
  // Saves a loaded restore listing.
  ~CJobSourceThread() override;

  // --- called from other threads (each takes m_Lock) ---

  // The pipe front end after the account was set up: starts the client (paused while
  // suspended); a client already started only gets its paused state set.
  void StartCommClient();
  // The running backup for the tray: percent, file and phase; returns the bytes done.
  int64_t GetBackupStats(int& percent, std::string& file, int& phase);
  // A file that waits for snapshots, for the tray: the seconds until snapshots may be used
  // (0 when no file under the folder waits for them) and the first file under the folder
  // ("/": any) that the last queue pass found waiting.
  int64_t GetSnapshotWait(std::string& file, const std::string& folder = "/");
  // Every file the last queue pass found waiting for snapshots, and when they may be used;
  // none once they may.
  std::vector<std::string> GetSnapshotWaitFiles(int64_t& allowedAt);
  // The link to the backup servers for the tray: one of the kServerLink values. In the
  // storage server it is up only while no request has waited longer than ServerAnswerSecs.
  int32_t GetServerLink();
  // The running restore for the tray; returns nothing, fills every value. With viewerUid 0 or
  // above, only a restore of that user's own files alone is shown, counted as that user's
  // files; any other is all zeros. requesters, when given, gets the uids whose files are shown
  // (-1 someone not known).
  void GetRestoreStats(int& filesRemaining, int& filesTotal, int64_t& fileSize, int64_t& fileBytesDone,
                       std::string& file, int& percent, int& phase, int32_t viewerUid = -1,
                       std::vector<int32_t>* requesters = nullptr);
  // The recent error lines, newest first.
  std::vector<std::string> GetErrorList();
  // Posts message 352 (the client state report).
  void PostStatusUpload();
  // The service's stop, before it stops this thread: cuts the client's requests and the update
  // download under way and ends the thread after its current step, so that no server holds
  // the stop up. No client starts after it.
  void CancelForStop();
  // After OnStop: the backup client's threads did not end in time, so the client was kept,
  // and this object, their host, must be kept too.
  bool KeptClient() const { return m_bClientKept.load(); }
  // The front end's notices (not owned); nullptr detaches, waiting for a notice being sent.
  void SetNotices(IJobNotices* notices);

  // The restore requests of the pipe front end; each posts its message and returns at once.
  // Pipe 13: the listing, answered to clientId through IJobNotices::SendFileListing.
  void PostGetFileList(int withDeleted, const std::string& clientId);
  // Pipe 15 (id MSG_FILE) or 16 (MSG_PATH): the message itself (this takes a reference of its
  // own) and the uid of the user on the other end of the pipe, as whom the targets are made.
  void PostRestoreRequest(int id, CBusMsg* message, uid_t requesterUid);
  // Pipe 24 (of an administrator: requesterUid -1, every restore; of a user: that user's own)
  // and pipe 43.
  void PostCancelRestore(int32_t requesterUid = -1);
  void PostLeaveScanMode();
  // The backup client, for the console's test keys; null before the first run.
  QuilletBackup_Client::CBackupClient* GetBackupClient() const { return m_consoleClient.load(); }

  // 1 when the local time (minutes after midnight) lies in the daily window: always when
  // backupType is not 4; both ends are inside and a window whose start is not before its stop
  // wraps midnight.
  static int IsInScheduleWindow(int backupType, int minutes, int start, int stop);
  // IsInScheduleWindow for now, from the settings.
  int IsInScheduleWindow();
  // The client library's folder: appDataDir + "ClientComm/", but a program folder that ends in
  // "debug/" (any letter case) gives programDir + "../QBService/".
  static std::string CommDataPath(const std::string& programDir, const std::string& appDataDir);
  // The line the recent-error list and the server get for a failed job.
  static std::string FormatErrorLine(int64_t when, bool restore, const QuilletBackup_Client::CJobInfo& info);

  // --- the work of the turn and of the messages, on the job source's thread ---

  // The restore (CJobSourceListing.cpp, CJobSourceRestore.cpp). Message 335: downloads the
  // listing and answers it.
  void DoGetFileList(int withDeleted, const std::string& clientId);
  // Messages 333 and 334: marks the listing's items for restore. Items after the client id:
  // 1 source, 2 target, 3 fallback folder, 4 version (int64, 0 the latest).
  void DoRestoreCmdProcessing(int id, const CBusMsg& message, uid_t requesterUid);
  // Message 341 (all restores; only those the requester uid asked for when it is not -1), and
  // message 350 (restore mode ends).
  void DoCancelRestore(int32_t requesterUid = -1);
  void LeaveScanMode();
  // Hands restore jobs to the client, at most MaxJobsQueued at a time (the turn). The server's
  // version of each file is asked ahead of its job, several at a time where the client can;
  // m_Lock is let go while an answer is awaited.
  void DoRestoreQueueWork();
  // The placement's (CRestorePlacement), under the job source's names.
  bool FixRestorePath(std::string& target, const CRestoreRequester& requester, int& error,
                      const std::string& source = std::string()) {
    return CRestorePlacement::FixRestorePath(target, requester, error, source);
  }
  static void MakeUniqueRestorePath(std::string& path) { CRestorePlacement::MakeUniqueRestorePath(path); }
  // Server commands (CJobSourceCommands.cpp), the update (message 343's and the account's).
  void DoServerMessage(CServerMessage* message);
  void StartUpdateDownload(const std::string& url, int noticeValue, int version);
  void OnUpdateDownloadComplete();
  void CheckUpdateNotice();
  // The update thread's result state (0 before any request, 1 running, 2 done, 3 failed).
  int GetUpdateResultState() const;
  // One command of a server text, with its argument (RunServerCommand's table).
  void RunServerCommand(int command, const std::string& argument);
  // The client state report (CJobSourceReport.cpp).
  void CheckStatusReport();
  void UploadClientState();
  void InitVolumeInformation();
  void WriteShellFolderMap();

  void CheckCommStart();
  // ServerAnswerSecs in milliseconds.
  static uint64_t ServerAnswerMs();
  void CheckSuspendAndWindow();
  void SuspendStateChanged();
  void RestartComm();
  void DoForceReauth();
  void ForceReAuthClient();
  void ResetBackupState();

  void DoBackupQueueWork();
  void SyncJobQueue();
  void DoAsapWork();
  void DoPendingListWork();
  void BackupAsap(const std::string& path);
  void BackThisUp(const std::string& path);
  void DontBackThisUp(const std::string& path);
  void BackupAllOfType(const std::string& path);
  void DontBackupAllOfType(const std::string& type);
  // Paths an exclusion took out of the backup (marked deleted by the rules): their backup work
  // is dropped and the server told at once; what it does not acknowledge stays marked and
  // goes with the turns' deletion notices.
  void OnItemsRemoved(const std::vector<std::string>& paths);

  // "%s/%s (UTC-%d:%2.2d)" for a bias in minutes (UTC = local + bias): one sign, then the
  // absolute hours and minutes.
  static std::string FormatTimeZone(const std::string& standardName, const std::string& daylightName, int bias);
  // The shell-folder map's text for the profiles of passwdFile ("" the machine's).
  static std::string ShellFolderMapText(const std::string& osDescription, const std::string& passwdFile);

  // Writes "BackupErrors.log" from the catalogue's failed items, or deletes it when none.
  void WriteErrorList();
  // Resets the failure count of one path, or of every file when path is empty.
  void DoRetryFailed(const std::string& path);
  void CheckRetryFailed();
  void AddError(const std::string& line);

  // --- the backup client's events (client threads) ---

  void OnStateChange();
  void OnBackupJobStarted(const QuilletBackup_Client::CJobInfo& info);
  void OnBackupJobProgress(const QuilletBackup_Client::CJobInfo& info);
  void OnBackupJobComplete(const QuilletBackup_Client::CJobInfo& info);

  // --- CClientHost (client threads; none takes m_Lock) ---

  std::string GetInstallGUID() override;
  std::string GetAccountSecret() override;
  std::string GetBrokerHost() override;
  int32_t GetBrokerPort() override;
  int32_t GetVersion() override;
  int32_t IsEnabled() override { return 1; }
  std::string GetCommDataPath() override;
  std::string GetOSDescription() override;
  int32_t GetRulesVersion() override;
  void OnServerMessage(int32_t messageId, const std::string& command) override;
  void OnAccountInfo(QuilletBackup_Client::CAccountInfo* info, int32_t state) override;
  void OnExitService(int32_t exitCode) override;
  int32_t GetCpuUsagePct() override;
  int32_t GetInetUsagePct() override;
  int32_t IsShadowCopyDelayOver() override;
  int32_t GetTuningValue(QuilletBackup_Client::TuningValue which) override;
  std::string GetCaFile() override;
  qb::platform::FreeSpaceReserve GetFreeSpaceReserve() override;

 protected:
  void OnFirstRun() override;
  int DoWork() override;
  int OnMessage(CWorkerThreadMessage* message) override;
  int OnStop() override;

 private:
  // What a backup item's job is doing, as the tray shows it; guarded by m_ActivityLock.
  struct BackupActivity {
    int64_t bytesDone = 0;
    int64_t bytesTotal = 0;
    int phase = 0;  // 0 none, 1 copying, 2 preparing, 3 uploading, 4 finishing
    int pct = 0;
    std::string file;
    std::string jobId;  // empty for a job shown without its events (interrupted, suspended)
  };
  // The file a restore job is bringing back, as the tray shows it; guarded by m_ActivityLock,
  // so that a restore's start and progress never wait for the turn.
  struct RestoreActivity {
    int64_t fileBytesDone = 0;
    int64_t fileBytesTotal = 0;
    int phase = 0;  // 0 none, 5 preparing, 6 downloading, 7 finishing
    int pct = 0;
    std::string file;
  };
  // The job, state name and transfer percent of the last traced progress event.
  struct ProgressNote {
    std::string jobId;
    std::string stateName;
    int transferPct = 0;
  };

  int64_t Now() { return m_clock.NowSeconds(); }
  // When files that need snapshots may be read from them.
  int64_t SnapshotsAllowedAt();
  // The forced re-authorisation ends: the saved interval comes back.
  void EndForcedReauth(const char* why);
  // Starts the client and remembers it did; only once until RestartComm stops it.
  void StartClient(int paused);
  // Starts a provisioned client whose start failed again, at most every kClientRetryMs.
  void RetryClientStart();
  // The client was started (paused or not) and not stopped since.
  bool IsClientStarted();
  void ClearBackupActivity();
  // The job's backup ended: another backup still running (a small file's beside it) is shown
  // in its place, or none.
  void EndBackupActivity(const std::string& jobId);
  // Queues one catalogue item for backup; immediate jobs get priority 1.
  void HandOver(CFileList& fileList, CFileItem& item, const std::string& path, int immediate);
  // Whether the item's backup reads a snapshot: the rules ask for one, or it is above the
  // forced-snapshot size.
  int WantsShadowCopy(const CFileItem& item, const std::string& path);
  // A file that needs a snapshot before snapshots are allowed stays due, without a job.
  bool WaitsForShadowCopies(const CFileItem& item, const std::string& path);
  // Whether a deletion notice's result ends it: acknowledged, or the server holds nothing
  // under the path (25).
  static bool DeletionNoticeDone(int32_t result);
  // Sends one deletion notice and returns the server's result; when that ends the notice,
  // the item leaves the catalogue.
  int32_t SendDeletionNotice(CFileList& fileList, const std::string& path, bool byRules);
  // Takes the catalogue's new list of deleted files (on disk 0, by the rules 1), if any.
  void TakeDeletedItems(CFileList& fileList, int byRules);
  void OnBackupProgress(const QuilletBackup_Client::CJobInfo& info);
  void OnRestoreProgress(const QuilletBackup_Client::CJobInfo& info);
  // What a job's end changes, under m_Lock: the running job's record, and the catalogue, the
  // activity and the error lists (OnRestoreJobComplete for a restore). True when a restored
  // file is to be catalogued once the lock is let go.
  bool RecordJobEnd(const QuilletBackup_Client::CJobInfo& info);
  // Fills the client's queue again on the thread of the backup job that just ended, as the
  // next turn would, so that the slot it left waits for no turn. False, nothing done, when the
  // turn must do it: a restore, a backup that did not complete, no backup work now (stopping,
  // suspended, outside the schedule window, a restore listing loaded, a resync or a forced
  // re-authorisation due), or called from within the queue's own work.
  bool TopUpAfterJob(const QuilletBackup_Client::CJobInfo& info);

  // The restore side (CJobSourceRestore.cpp; the listing and its files in CJobSourceListing.cpp).
  // AppDataDir + "TmpRestoreListing.tmp" (its own second copy is this + "2").
  static std::string RestoreListingFile();
  void PostListingAnswer(const std::string& clientId, const std::string& path);
  // Who asked for the item's restore (under m_Lock, with the listing loaded).
  CRestoreRequester RequesterOf(const CFileItem& item);
  // The uid a file whose listing line names listed as its requester is restored for (-1: none).
  static int32_t RequesterUid(int32_t listed);
  // Answers a restore request that marked nothing, or not all it asked for, with a failure
  // notice (message 36) to its requester whose text is reason, else the code's name.
  void RefuseRestoreRequest(const std::string& source, int32_t requesterUid, int32_t code, int32_t osError,
                            const char* reason = nullptr);
  // Sends a restore request's requester a failure notice (message 36) naming source.
  void NoticeRestoreRequester(const std::string& source, int32_t requesterUid, int32_t code, int32_t osError,
                              const char* reason);
  // Ends an item's restore as given up and tells its requester's tray (message 36, with
  // reason as its text, else the code's name).
  void GiveUpRestore(CFileItem* item, int32_t code, int32_t osError, const char* reason = nullptr);
  // IRestoreFacts: what the restore decision asks, answered by the backup client, the
  // catalogue and the password database.
  void AskFileVersions(QuilletBackup_Client::CFileStatusQuestion& question) override;
  std::vector<CFileItemHistoryEntry> RecordedVersionsOf(const std::string& path) override;
  bool IsAdmin(int32_t uid) override;
  bool IsInGroup(int32_t uid, int32_t gid) override;
  // A listing item taken for restore whose version is asked of the server ahead of its job:
  // the decision's lookup, and when the item is asked again after a drop.
  struct RestoreLookup : CRestoreDecision::Lookup {
    CRefPtr<CFileItem> item;
    // Asked again after the server dropped its question: when (tick; 0 not waiting), whether
    // it is asked with no other question under way, and how often in a row it was dropped so.
    uint32_t retryAtMs = 0;
    bool alone = false;
    int drops = 0;
  };
  // Brings the lookup to work on next to the front: any not waiting to be asked again, else
  // the first whose pause is over, to be asked alone. False when every one still waits.
  bool BringNextRestoreLookupForward();
  // Under m_Lock: queues the restore jobs whose versions are known, while the client has room;
  // the question to await when the next one waits for its answer, else nullptr.
  QuilletBackup_Client::CFileStatusQuestion* QueueRestoreJobs();
  // Takes items from the listing until want lookups are under way; each one's version is
  // asked by SendRestoreAsks.
  void TopUpRestoreLookups(size_t want);
  // Without m_Lock: sends the version questions made since the last call, together. A thread
  // that becomes the connection's writer may wait there for a server that stops reading, and
  // the job events must not wait behind it.
  void SendRestoreAsks();
  // Gives every lookup up; items of the loaded listing wait to be taken again.
  void DropRestoreLookups();
  // After an item ended: saves the listing while files remain, else zeroes the counts and
  // (outside restore mode) deletes it. False when the listing is gone.
  bool AfterRestoreOutcome(bool failure);
  // A restored file enters the backup catalogue as the install mode says. made, when the job
  // reports it, is the restored file as the job made it: the rules judge it by that mode
  // instead of looking at the file again.
  void CatalogueRestoredFile(const std::string& path, const std::string& target,
                             const QuilletBackup_Client::CUnsyncedFile* made = nullptr);
  // The server's text for the trace: only the first word when it holds a password.
  static std::string TraceableCommand(const std::string& text);
  // Pipe 28 to the tray programs; LastUpgradeNoticeToClient := now.
  void SendUpdateNotice();
  static void UpdateSink(void* self, intptr_t value);
  // One "time|path|code|name|OS error" line (without line end) per failed catalogue file.
  std::vector<std::string> FailedFileLines();
  void LoadRestoreFileList(const std::string& path);
  // Tells of each restore the listing's load could not keep (message 36); one that reached no
  // client that may see it is told again at a later turn.
  void SendDroppedRestores();
  // 0 once the listing is written, else why not (an errno value); what was not written is
  // saved again when due.
  int SaveRestoreFileList();
  // Saves the listing when a save was left for later and kRestoreListingSaveMs have passed
  // since the last one.
  void SaveRestoreFileListIfDue();
  // Whether a listing let go leaves its files (and its path in the settings) behind.
  enum class ListingFiles { kDelete, kKeep };
  // Lets the listing go; a newer listing waiting beside its file takes the file's place.
  void DeleteRestoreFileList(ListingFiles files = ListingFiles::kDelete);
  // Syncs the file systems of the files restored without a sync of their own, before the
  // listing records them as restored.
  void SyncRestoredFiles();
  // True when the file came back, for the caller to catalogue it once m_Lock is let go.
  bool OnRestoreJobComplete(const QuilletBackup_Client::CJobInfo& info);
  // Message 36 to the user requesterUid (-1: unknown) alone.
  void SendRestoreError(CFileItem* item, int32_t requesterUid, int32_t code, const std::string& text,
                        int32_t osError);
  void ClearRestoreCounts();
  // The files waiting for each requester, counted again from the listing.
  void RecountRestoreRequesters();
  // One file of requesterUid's restore left the restore, restored or given up.
  void RestoreFileLeft(int32_t requesterUid);
  // The tray shows no file being restored.
  void ClearRestoreActivity();

  static void StateSink(void* self, intptr_t value);
  static void StartedSink(void* self, intptr_t value);
  static void ProgressSink(void* self, intptr_t value);
  static void CompleteSink(void* self, intptr_t value);

  ICatalogClock& m_clock;
  const CJobSourceParts::ClientMaker m_makeClient;
  const int m_updateRetryDelayMs;
  const int32_t m_nRestoreWindowFiles;
  std::unique_ptr<qb::platform::KeepAwake> m_ownKeepAwake;
  qb::platform::KeepAwake& m_keepAwake;

  CEventSinkBase m_stateSink;
  CEventSinkBase m_startedSink;
  CEventSinkBase m_progressSink;
  CEventSinkBase m_completeSink;
  CEventSinkBase m_updateSink;

  // Both set by OnFirstRun and taken by OnStop under m_LifeLock (written on this thread only),
  // which CancelForStop holds while it reaches them from another thread.
  std::mutex m_LifeLock;
  std::unique_ptr<IJobClient> m_pClient;
  // "UpdateDownloadThread": started by the first download.
  std::unique_ptr<CAutoUpdateThread> m_pUpdateThread;
  std::atomic<bool> m_bCancelled{false};  // CancelForStop has run
  std::atomic<int> m_nUpdateNoticeValue{0};
  std::atomic<QuilletBackup_Client::CBackupClient*> m_consoleClient{nullptr};
  bool m_bClientStarted = false;  // guarded by m_Lock
  uint64_t m_ClientStartTriedMs = 0;  // monotonic; guarded by m_Lock
  bool m_bStopping = false;       // guarded by m_Lock; OnStop has begun
  std::atomic<bool> m_bClientKept{false};

  std::atomic<int> m_bSuspended{0};
  int m_bInWindow = 1;           // job source thread
  int64_t m_CommStartTime;       // job source thread
  int m_bCommStarted = 0;        // written under m_Lock on this thread only
  const int64_t m_CreateTime;
  std::atomic<int> m_bForceReauth{0};
  std::atomic<int64_t> m_ReauthDeadline{0};
  std::atomic<int> m_nSavedInterval{0};
  int64_t m_NextRetryTime;       // job source thread
  int m_nBackupJobsQueued = 0;   // guarded by m_Lock
  bool m_bInQueueWork = false;   // guarded by m_Lock; DoBackupQueueWork runs
  std::vector<std::string> m_AsapList;  // job source thread
  std::atomic<int> m_bResyncJobQueue{1};
  // Deletion notices still to send, per list (0 deleted on disk, 1 by the rules), and those
  // the server refused, oldest refusal first, each with the second it may go again; job
  // source thread.
  struct RefusedNotice {
    std::string path;
    int64_t retryAt;
  };
  std::vector<std::string> m_PendingDeleted[2];
  std::deque<RefusedNotice> m_RefusedDeleted[2];

  // Restore state; guarded by m_Lock.
  std::unique_ptr<CFileList> m_pRestoreFileList;
  int m_nRestoreJobsQueued = 0;
  int64_t m_nRestoreBytesTotal = 0;
  int64_t m_nRestoreBytesDone = 0;
  int m_nRestoreFilesRemaining = 0;
  int m_nRestoreFilesTotal = 0;
  // The files counted by who asked for them (-1 someone not known): waiting, and asked for
  // since the counts were cleared. A requester with no file waiting leaves.
  struct RequesterFiles {
    int32_t waiting = 0;
    int32_t asked = 0;
  };
  std::map<int32_t, RequesterFiles> m_restoreByRequester;

  std::vector<std::string> m_ErrorList;  // guarded by m_Lock; newest first
  std::vector<std::string> m_VolumeList;  // job source thread; one line per volume
  int m_bShellFolderMapDone = 0;          // job source thread
  ProgressNote m_LastProgress;           // guarded by m_ActivityLock
  bool m_bErrorListGroupTraced = false;  // guarded by m_Lock
  // The backup job that runs, and the id this process wrote into CurBackupJobId: an id is
  // written only once its job has run kRecordRunningJobAfterMs, so that a job a restart could
  // show as interrupted is recorded while a short one costs no write.
  struct RunningJob {
    std::string id;
    uint32_t startMs = 0;
  };
  static constexpr uint32_t kRecordRunningJobAfterMs = 1000;
  // Taken alone or inside m_Lock, never the other way round.
  std::mutex m_RecordLock;
  RunningJob m_runningJob;       // guarded by m_RecordLock
  std::string m_recordedJobId;   // guarded by m_RecordLock
  // The restore listing is saved after a restored file at most this often (the turn saves
  // what is left for it).
  static constexpr uint32_t kRestoreListingSaveMs = 1000;
  // A listing held a window at a time is saved by reading and writing its whole file: after a
  // restored file at most this often (and whenever the window takes in the next files).
  static constexpr uint32_t kRestoreWindowSaveMs = 10000;
  bool m_bRestoreListingDue = false;     // guarded by m_Lock
  uint32_t m_restoreListingSavedMs = 0;  // guarded by m_Lock
  qb::platform::FileSystemSyncs m_unsyncedRestores;  // guarded by m_Lock
  // The restore queue's recount of the listing comes at most this often.
  static constexpr uint32_t kRestoreRecountMs = 1000;
  uint32_t m_restoreCountsMs = 0;  // guarded by m_Lock; 0: never counted
  // Which version each lookup's restore means (job source thread).
  CRestoreDecision m_restoreDecision{*this};
  // The lookups of the items taken next, in the listing's order (job source thread); they
  // belong to the listing loaded when the generation was m_restoreLookupsGeneration.
  std::deque<RestoreLookup> m_restoreLookups;
  // Questions of those lookups made and not yet sent (job source thread).
  std::vector<QuilletBackup_Client::CFileStatusQuestion*> m_restoreAsks;
  // The drops in a row and next ask of files whose version question the server dropped, by
  // path: they outlast the lookups, which a reconnection gives up (job source thread).
  struct RestoreRetry {
    int drops = 0;
    uint32_t atMs = 0;
  };
  std::unordered_map<std::string, RestoreRetry> m_restoreRetries;
  uint64_t m_restoreLookupsGeneration = 0;  // job source thread
  uint64_t m_restoreListingGeneration = 0;  // guarded by m_Lock; changes as a listing goes
  // Items whose versions are asked ahead of the room in the client's queue.
  static constexpr size_t kRestoreLookAhead = 16;
  // Asked ahead, the lookups are topped up once this many are missing, and asked together.
  static constexpr size_t kRestoreAskGroup = 8;
  // The longest wait for an answer before the turn looks at a stop again.
  static constexpr int kRestoreLookupWaitMs = 250;

  CCriticalSection m_Lock;
  std::mutex m_ActivityLock;
  BackupActivity m_Backup;  // guarded by m_ActivityLock; the one shown
  // Guarded by m_ActivityLock; in the order the last queue pass found them.
  std::vector<std::string> m_SnapshotWaitFiles;
  RestoreActivity m_Restore;  // guarded by m_ActivityLock
  // Every backup job started and not ended, oldest first; guarded by m_ActivityLock.
  std::vector<BackupActivity> m_RunningBackups;

  std::mutex m_NoticesLock;
  IJobNotices* m_pNotices = nullptr;  // guarded by m_NoticesLock
  // Restores the listing's load dropped, not yet told (a file's path, or a folder's where the
  // listing was cut short).
  std::vector<std::string> m_droppedRestores;  // guarded by m_NoticesLock
};
