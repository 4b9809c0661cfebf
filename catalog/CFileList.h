// The catalogue: the tree of every tracked file with its backup state, saved as a text file in
// up to three copies, and the service's work list for backups and restores. The same class
// holds a restore list read from a server listing.
// Thread-safe: every public operation takes the catalogue's lock (a recursive critical
// section). Items handed out stay valid while held; changing one outside an operation needs
// the lock (GetLock).
//
// The implementation is split by concern: CFileList.cpp (tree), CFileListFile.cpp (the file),
// CFileListBackup.cpp (backup and restore bookkeeping); a restore list held a window at a time
// is kept by CRestoreWindow, which reaches the list through IRestoreWindowList; its file also
// holds the members that implement that interface and hand the list to the window.
// Its clocks and the disk of its copies are an Env's: the clock's (ICatalogClock::GetEnv), or
// the one given.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/CFileItem.h"
#include "catalog/CRestoreWindow.h"
#include "catalog/ICatalogClock.h"
#include "common/CTBCritSec.h"
#include "platform/Env.h"
#include "platform/File.h"

class CCatalogSaveStream;

// Result codes of loading and saving the catalogue file.
constexpr int kCatalogNotFound = -1;           // the path is missing or not a plain file
constexpr int kCatalogDamaged = -229;          // the tree could not be read
constexpr int kCatalogOpenFailed = -231;       // the file did not open in 40 attempts
constexpr int kCatalogVersionMismatch = -232;  // no first line, or a version above 101
constexpr int kCatalogNoSavePath = -234;
constexpr int kCatalogTempOpenFailed = -235;   // the temporary file did not open
constexpr int kCatalogMoveFailed = -238;       // moving the temporary file into place failed
constexpr int kCatalogWriteFailed = -277;      // writing or syncing the temporary file failed

constexpr int kCatalogVersion = 101;

class CFileList : private IRestoreWindowList {
 public:
  // An empty catalogue with a root. The clock (the system's when null) must outlive it; its
  // files go through the clock's Env.
  explicit CFileList(ICatalogClock* clock = nullptr);
  // The same on the clocks and the disk of env, which must outlive it.
  explicit CFileList(qb::platform::Env& env);
  ~CFileList() override;
  CFileList(const CFileList&) = delete;
  CFileList& operator=(const CFileList&) = delete;

  COwnedCritSec& GetLock() { return m_lock; }

  // --- tree ---

  // Adds the file at an absolute path (reading its status from disk) or finds it when it is
  // there; either way its earliest backup time becomes now plus the debounce. Refuses paths
  // that are relative, too short or end with "/". Returns the item with a reference. known,
  // when given, is the file's status the caller has just read (GetFileStatusLong): a new
  // item takes it instead of reading it again under the catalogue's lock.
  CRefPtr<CFileItem> AddItem(const std::string& path, int32_t debounceMinutes, const CFileStatus* known = nullptr);
  // The file, or for a path ending in "/" the directory, with a reference; null when absent.
  CRefPtr<CFileItem> FindItem(const std::string& path);
  // Takes a file out of the catalogue; false when there is no such file (or the path names
  // a directory, which is never removed).
  bool RemoveItem(const std::string& path);
  // Marks a file deleted (and by the rules); it stays in the tree.
  void SetItemDeleted(CFileItem* item, bool byRules);
  // 0 not in the catalogue, 1 pending, 2 backed up, 3 failed (over the failure limit); a
  // directory summarises the files below it.
  int32_t GetItemStatus(const std::string& path);
  // The full paths of all files, depth-first in child order; null without a tree.
  std::unique_ptr<std::vector<std::string>> GetAllFilePaths();
  // Every directory but the root, or every file, in tree order (CFileItem::CollectFolders,
  // CollectFiles); empty without a tree. The items carry no reference: the list is valid
  // while this catalogue holds them.
  std::vector<CFileItem*> GetAllFolders();
  std::vector<CFileItem*> GetAllFiles();
  // The files at or below a catalogued folder (its path ends with "/") that are not marked
  // deleted, each with a reference; none when the folder is not catalogued.
  std::vector<CRefPtr<CFileItem>> GetLiveFilesUnder(const std::string& folder);
  // A list-scan pass: every file once, a directory's files before its subdirectories.
  void ResetScanCursor();
  CRefPtr<CFileItem> GetNextScanItem();
  // Whether the tree or any file line changed since the last save.
  bool IsDirty();
  std::string GetSavePath();
  // Drops everything, the root included; only a load may follow.
  void Kill();
  // Releases the root and zeroes the file count and byte totals.
  void Clear();
  // Starts again with an empty tree and the default failure limit and intervals.
  void ResetAllBackupState();

  // --- the catalogue file ---

  // Saves the catalogue to its path (path, when given, becomes the path for good), then to
  // path + "2" and, with thirdCopy, to path + "3". With onlyIfDirty nothing is written while
  // nothing changed. Returns 0 when every copy was written, else the code of the first copy
  // that failed; the catalogue stays dirty after a failure.
  int Flush(const char* path, bool onlyIfDirty, bool thirdCopy);
  // Writes one copy: a temporary file beside path, synced, moved onto path. 0, -235, -277
  // or -238.
  int WriteFlushFile(const std::string& path);
  // Writes a copy of the catalogue that holds only the files under folder (which ends with
  // "/"; "/" is everything) and the folders on the way to them, to the open descriptor fd,
  // with the lines of those folders that the load could not read (so that the reader of the
  // copy can tell how many there were).
  // With mayEnter, each folder at or under folder (its path ends with "/") is asked whether
  // its contents go into the copy: where it answers false, only the folder's own line does.
  // With nextTime, each file's line shows the next backup time it gives (for the file's path
  // and its own next backup time) in place of the file's own.
  // The catalogue's own state (dirty lines, save path) is left as it was. 0, or -277 when a
  // write failed.
  using FolderFilter = std::function<bool(const std::string& folderPath)>;
  using NextTimeShown = std::function<int64_t(const std::string& path, int64_t next)>;
  int WriteCopyUnder(int fd, const std::string& folder, const FolderFilter& mayEnter = nullptr,
                     const NextTimeShown& nextTime = nullptr);
  // The same copy made from a catalogue file read from the open descriptor fromFd, line by
  // line, without loading it: what the copy of the loaded file would hold, with the same lines
  // as they stood (those that cannot be read where they stood in their folder). 0, -232 when
  // the file's version line does not read, -231 when it cannot be read, or -277.
  // Its reads and writes go through env.
  static int WriteFileCopyUnder(int fromFd, int fd, const std::string& folder, const FolderFilter& mayEnter = nullptr,
                                qb::platform::Env& env = qb::platform::Env::Default());
  // Loads the catalogue from path. Unless noFallback is set, a first copy that cannot be
  // read, or that holds lines it could not read, makes the load read path + "2" and path +
  // "3" as well and take the copy that yields most files (a whole copy before a cut one, then
  // the earlier); a copy taken other than the first, or a cut first one taken over others, is
  // saved again at once. Returns 0 or the code of the last copy tried.
  int LoadFromFile(const std::string& path, bool noFallback);
  // Reads one copy: 0, -1, -231 or -232 (catalogue unchanged). A line that cannot be read
  // (or a folder's block whose name cannot be) is skipped, traced with its line number and
  // counted; the rest of the copy loads. A copy cut short (inside a line, or inside a folder)
  // keeps every line before the cut; the line the cut runs through (or, for a cut between
  // lines, what followed) is one entry that cannot be read.
  int ReallyLoadFromFile(const std::string& path);
  // The entries (file lines, folder blocks, stray lines) the last load skipped.
  int32_t GetUnreadableCount();
  // The restores the last load could not keep, once: the path of each file whose restore
  // request stood in a line that could not be read, or in a copy not taken that holds a file
  // the taken one lacks; and, when the copy taken was cut short after restore requests, the
  // folder the cut lies in (ending with "/"), for the requests that followed.
  std::vector<std::string> TakeDroppedRestores();

  // --- backup bookkeeping ---

  void SetRetryPolicy(int32_t maxRetries, int32_t maxIntervalSecs, int32_t minIntervalSecs);
  // The servers' minimum interval between two backups of a file (seconds), as last set.
  int32_t GetMinIntervalSecs();
  // The next file to back up, marked in progress, with a reference; null when none is due.
  CRefPtr<CFileItem> GetNextBackupJob();
  // The earliest backup time has come, or the file is forced.
  bool IsEligibleNow(const CFileItem* item);
  // Counts a failed backup; past the limit the file counts as failed until its count is reset
  // or it changes. A file the user asked for at once (forced, or atOnce for the job made for
  // that request) counts as failed at its first failure, and a forced file keeps its failure
  // through its changes.
  void SetBackupFailure(CFileItem* item, int32_t code, int32_t nativeError, bool atOnce = false);
  // A failure no retry can mend: the file counts as failed at once, with code and error.
  void SetBackupFailedAtOnce(CFileItem* item, int32_t code, int32_t nativeError);
  // Status 1 records a change: newSize -1 means the size is unknown (0 is a real size), and
  // newTime 0 leaves the modification time. A change is due after the debounce, but not
  // sooner than the minimum interval after the last backup; later ones push that time back
  // only between the two intervals after the last backup. Status 2 records a completed backup of the version newSize and newTime name (-1
  // and 0: unknown); a file that changed while its job ran, or whose recorded size or time
  // differ from the stored version's (later or earlier), stays due for that change, unless
  // onDisk (the file as its job's end found it) shows the stored version: then that version,
  // recorded before its change settled, is the file's.
  void UpdateBackupStatus(CFileItem* item, int32_t status, int64_t newSize, int64_t newTime,
                          int32_t debounceMinutes, const CFileStatus* onDisk = nullptr);
  // Once after a load: a due time further than furthestSecs from now (the larger of the
  // debounce and the server's minimum interval) becomes now plus furthestSecs, whatever
  // clock or settings set it. Later calls do nothing until the next load.
  void LimitDueTimesAfterLoad(int64_t furthestSecs);
  void ResetFailedCount(CFileItem* item);
  void ResetAllFailedCounts();
  // Records a version this machine backed up, with the uid that owned it (CFileItem::
  // RecordBackedUpVersion).
  void RecordBackedUpVersion(CFileItem* item, const CFileItemHistoryEntry& version);
  // The versions of the file at path that this machine recorded, newest first; none when
  // the path is not a file of the catalogue.
  std::vector<CFileItemHistoryEntry> GetRecordedVersions(const std::string& path);
  // Forgets the recorded owners of every file: for a catalogue made from a server's listing.
  void ForgetRecordedOwners();
  std::vector<CRefPtr<CFileItem>> GetInProgressItems();
  // Files whose failures since their last backup exceed the limit.
  std::vector<CRefPtr<CFileItem>> GetFailedItems();
  bool HasFailedItems();
  // The same among the files under folder (ending with "/") alone.
  bool HasFailedItemsUnder(const std::string& folder);
  // Full paths of the files deleted by the rules (byRules) or otherwise, once after each new
  // deletion; null when none was marked since the last call.
  std::unique_ptr<std::vector<std::string>> GetDeletedItems(bool byRules);
  // Walks the catalogue, or with useRunningTotals returns the totals kept since the last walk.
  void GetStats(int32_t& files, int32_t& pendingReady, int32_t& pendingWaiting,
                int32_t& completed, int32_t& neverCompleted, int64_t& totalBytes,
                int64_t& backedUpBytes, int64_t& waitingBytes, bool useRunningTotals);
  // The same counts over the files under folder (ending with "/") alone, from a walk of its
  // subtree; all zero when it is not catalogued. The running totals stay as they are.
  void GetStatsUnder(const std::string& folder, int32_t& files, int32_t& pendingReady, int32_t& pendingWaiting,
                     int32_t& completed, int32_t& neverCompleted, int64_t& totalBytes, int64_t& backedUpBytes,
                     int64_t& waitingBytes);
  // Marks the files of a restore list from the root (see CFileItem::MarkForRestore).
  void MarkForRestore(const std::string& path, const std::string& target, int64_t lastWriteTime,
                      int32_t& count, int64_t& bytes, const CRestoreRequester& requester = {},
                      int32_t* kept = nullptr, const CFileItem::FolderReach& mayReach = nullptr);
  // Ends every restore request of the list, whatever the path.
  void CancelRestore(const std::string& path);
  // Ends the restore requests of the requester uid alone; the job ids of those whose restore
  // is in progress.
  std::vector<qb::platform::GuidBytes> CancelRestoreOf(int32_t uid);
  CRefPtr<CFileItem> GetNextRestoreItem();
  // Files waiting for restore, their bytes, and those plus every file restored (or given up)
  // since the list was loaded.
  void GetRestoreCounts(int32_t& waiting, int64_t& waitingBytes, int32_t& total);
  // The number of files waiting for restore by the uid that asked for them, over the whole
  // list (those outside the window as the last pass over them read them); -1 for the files
  // whose requester is not kept or cannot be read.
  std::map<int32_t, int32_t> GetRestoreWaitingByRequester();
  // Marks the files under folder (which ends with "/") as CFileItem::MarkForRestore does from
  // the folder's item; false when the list holds no such folder.
  bool MarkForRestoreUnder(const std::string& folder, const std::string& target, int64_t lastWriteTime,
                           int32_t& count, int64_t& bytes, const CRestoreRequester& requester = {},
                           int32_t* kept = nullptr, const CFileItem::FolderReach& mayReach = nullptr);

  // --- a restore list held a window at a time ---

  // Before a load: the list then holds, beside every folder, only files with a restore
  // request, at most maxFiles of them at first (the window grows with the files asked for, up
  // to a cap); its first copy holds the rest. A load keeps the whole
  // list instead when the first copy is not whole or holds a name twice. A save of a windowed
  // list passes over that copy (PassFile), and so do the marks and cancels of restores.
  void SetWindow(int32_t maxFiles);
  bool IsWindowed();
  // Whether files with a restore request wait outside the window (a save takes them in).
  bool HasRestoresOutside();

 private:
  struct Stats {
    int32_t files = 0;
    int32_t pendingReady = 0;
    int32_t pendingWaiting = 0;
    int32_t completed = 0;
    int32_t neverCompleted = 0;
    int64_t totalBytes = 0;
    int64_t backedUpBytes = 0;
    int64_t waitingBytes = 0;
  };

  // Adds (sign 1) or takes away (sign -1) what one file counts in the statistics.
  static void Count(Stats& stats, const CFileItem* file, int sign, int64_t now);
  // Hands the counts out; ready and waiting, which move with the clock, never below zero.
  static void Report(const Stats& stats, int32_t& files, int32_t& pendingReady, int32_t& pendingWaiting,
                     int32_t& completed, int32_t& neverCompleted, int64_t& totalBytes, int64_t& backedUpBytes,
                     int64_t& waitingBytes);
  // Whether the item hangs in this catalogue's tree.
  bool InTree(const CFileItem* item) const;
  void ReleaseTree();
  void NewRoot();
  // Visits files in search order (a directory's files, then its subdirectories), starting
  // after `after` or at the beginning when it is null or no longer in the tree, until visit
  // returns true. Returns that file or null.
  CFileItem* SearchFiles(CFileItem* after, const std::function<bool(CFileItem*)>& visit);
  // Visits every file depth-first in child order.
  void ForEachFile(const std::function<void(CFileItem*)>& visit);
  // A file the next-backup search may take: pending, not in progress, not deleted, not
  // failed too often (whether its time has come aside).
  bool IsBackupCandidate(const CFileItem* file) const;
  // Sets item due at the minimum interval after its last backup, and says so in the log.
  void WaitForMinInterval(CFileItem* item, int64_t now);
  // Whether a completed backup of the version storedSize and storedTime name (-1 and 0:
  // unknown) left a change of the file unsent (see UpdateBackupStatus).
  static bool StoredOtherVersion(const CFileItem* item, int64_t storedSize, int64_t storedTime,
                                 const CFileStatus* onDisk);
  // Counts every file into the statistics afresh.
  void Recount(int64_t now);
  // The next-backup search rests once a search of every file found nothing to back up: until
  // the clock reaches the earliest time a waiting file becomes due, only the files that
  // changed since (which the root collects, CFileItem::WakeBackupSearch) are examined.
  bool IsResting(int64_t now);
  void StartResting(int64_t until);
  void StopResting();
  // The clock's now. A clock that went back (by more than a slew) below the latest time seen,
  // or below the time the catalogue was saved at, makes every backup time after now count from
  // now: a last backup time becomes now, and a due time comes back by the step.
  int64_t NowFollowingClock();
  void TakeClockBack(int64_t step, int64_t now);
  // The first woken file that is due, or null; the woken files examined leave the list.
  CFileItem* TakeWokenFile(int64_t now);
  // Moves a search cursor onto found (or clears it) and returns found.
  static CFileItem* MoveCursor(CRefPtr<CFileItem>& cursor, CFileItem* found);

  // Writes the catalogue to each path at once (the text is made once, piece by piece);
  // returns the status of each copy.
  std::vector<int> WriteCopies(const std::vector<std::string>& paths);
  static void AppendItem(CCatalogSaveStream& out, CFileItem* item);
  // Appends item (a folder at path, or a file in the folder path) when it lies under folder
  // or on the way to it; a folder's contents only where mayEnter (when set) lets them in; a
  // file's next backup time as nextTime (when set) gives it.
  static void AppendItemUnder(const std::function<void(std::string_view)>& out, CFileItem* item,
                              const std::string& path, const std::string& folder, const FolderFilter& mayEnter,
                              const NextTimeShown& nextTime);
  // Appends what the last load could not read in dir, as it stood.
  static void AppendUnreadable(const std::function<void(std::string_view)>& out, CFileItem* dir);
  // What one copy of the file yields.
  struct CopyRead {
    CRefPtr<CFileItem> root;
    Stats stats;
    int32_t windowMax = 0;        // a window of at most this many files is read (0: all)
    int32_t kept = 0;             // files the window holds
    bool twice = false;           // a name may stand twice in a folder (a window does not serve)
    int32_t outsideWaiting = 0;   // files with a restore request left outside the window
    int64_t outsideBytes = 0;
    std::map<int32_t, int32_t> outsideByRequester;  // those files by their requester's uid
    int32_t unreadable = 0;  // entries skipped
    bool cut = false;        // the copy ends inside a line or inside a folder
    std::string cutFolder;   // the folder the cut lies in
    std::vector<std::string> lostRestores;  // restore requests of lines that could not be read
    int32_t Files() const { return stats.files; }
  };
  // Reads one copy into copy, the catalogue unchanged; 0, -1, -231 or -232.
  int ReadCopy(const std::string& path, CopyRead& copy);
  // Makes the copy read the catalogue.
  void Adopt(CopyRead& copy);
  // Adds to the dropped restores those of lost whose file the catalogue lacks, and the folder
  // of a cut after restore requests. path names the copy in traces.
  void NoteDroppedRestores(const std::string& path, const std::vector<std::string>& lost, bool cut,
                           const std::string& cutFolder);
  // Reads the tree from the lines after the version line into a new root, skipping (and
  // counting) what cannot be read. nextLine also tells whether the line ended with its line
  // end. path names the copy in traces.
  static void ParseTree(const std::function<bool(std::string_view&, bool&)>& nextLine, const std::string& path,
                        int64_t now, CopyRead& copy);
  // siblings: the name hashes of dir's children read so far. A second line of a file's name
  // (a listing holding the name under two of its forms) adds its versions to the first.
  // shares: the parts of restore requests the lines read so far hold.
  // badUid is set when a recorded uid cannot be read (it reads as none).
  static bool ParseFileLine(std::string_view line, CFileItem* dir, std::vector<uint32_t>& siblings,
                            Stats& stats, int64_t now, CFileItem::RestoreShares& shares, bool& badUid);
  // The child of name that dir already holds, or null, when name's hash is added to siblings.
  static CFileItem* FindReadSibling(CFileItem* dir, std::string_view name, std::vector<uint32_t>& siblings);

  // visit on every file of the list: through PassFile (which saves it) when windowed, again
  // being visit's form that can be made once more on the files outside the window (it changes
  // them as visit does, and touches nothing else).
  void ForEachListed(const std::function<void(CFileItem*)>& visit, std::function<void(CFileItem*)> again);
  // Writes each copy from body; returns the status of each copy.
  std::vector<int> WriteCopiesWith(const std::vector<std::string>& paths,
                                   const std::function<bool(CCatalogSaveStream&)>& body);

  // IRestoreWindowList: what the window asks of this list (CRestoreWindow.cpp).
  CFileItem* ListRoot() override;
  const std::string& ListSavePath() override;
  int64_t ListNow() override;
  qb::platform::Env& ListEnv() override;
  void ForEachListFile(const std::function<void(CFileItem*)>& visit) override;
  std::vector<int> WriteListCopies(const std::vector<std::string>& paths,
                                   const std::function<bool(CCatalogSaveStream&)>& body) override;
  void AppendListItem(CCatalogSaveStream& out, CFileItem* item) override;
  CFileItem* OpenListFolder(CFileItem* dir, const std::string& name) override;
  CFileItem* FindListFile(CFileItem* dir, std::string_view name) override;
  CFileItem* ReadListFile(std::string_view line, CFileItem* dir, int64_t now,
                          CFileItem::RestoreShares& shares) override;
  void KeepListFile(CFileItem* file) override;
  bool ListLockHeld() const override { return m_lock.IsHeldHere(); }
  void DropListFile(CFileItem* file) override;

  COwnedCritSec m_lock;
  std::unique_ptr<CEnvCatalogClock> m_ownClock;  // the clock over the Env given, if one was
  ICatalogClock& m_clock;
  qb::platform::Env& m_env;  // the clock's: the disk of every copy read or written
  // Everything below is guarded by m_lock.
  CRefPtr<CFileItem> m_pRoot;
  std::string m_strSavePath;
  bool m_bDeletedPending = false;
  bool m_bRuleDeletedPending = false;
  bool m_bDirty = false;
  int32_t m_nDeleteAttempts = 0;  // rewrites of a first copy that failed; at most 15 in all
  int32_t m_nMaxRetries = 3;
  int32_t m_nMaxIntervalSecs = 86400;
  int32_t m_nMinIntervalSecs = 86400;
  uint32_t m_dwLastWalkLogTick = 0;
  int32_t m_nUnreadable = 0;  // entries the last load skipped
  std::vector<std::string> m_droppedRestores;  // restores the last load could not keep
  Stats m_stats;
  int64_t m_nRestUntil = 0;  // while the next-backup search rests (IsResting)
  int64_t m_clockHigh = 0;   // the latest clock time seen, or the loaded catalogue's save time
  bool m_bDueTimesUnchecked = false;  // loaded, LimitDueTimesAfterLoad not called since
  // Where the next-backup, list-scan and next-restore searches go on; each holds a reference.
  CRefPtr<CFileItem> m_backupCursor;
  CRefPtr<CFileItem> m_scanCursor;
  CRefPtr<CFileItem> m_restoreCursor;
  CRestoreWindow m_window{*this};  // a restore list held a window at a time (SetWindow)
};
