// "FileSystemScanThread": keeps the catalogue in step with the disks without the change
// monitor. It walks the folders the backup covers a few files a turn, adds the files the
// rules accept and the catalogue lacks, marks changed files pending and files the rules no
// longer accept deleted; between walks it goes over the catalogue itself, one item a turn,
// to notice files deleted from the disk or fallen out of the rules. It also saves the
// catalogue every STListFlushMS while it changes.
//
// States (kept in the setting nScanThreadState across restarts):
//   101 first walk: new files are eligible at once       STWakeupMsFast, 16 x STNumFilesGet files
//   102 later walks: new files wait FileDebounceTime     STWakeupMsSlow
//   103 catalogue pass: one item a turn                  (unchanged)
//   104 paused: nothing, not even the save               (unchanged)
// A fresh installation waits in 104 until resumed (SetPaused(0)), then walks in 101; after
// that it alternates between 102 and 103 for ever. Until that first walk has ended it counts
// as the first walk, also while paused and across restarts (saved as 101; a provisioned normal
// installation goes on with it at once after a restart, without waiting to be resumed); its end is saved as
// it happens, so that a crash after it does not bring it back. Message 101 walks
// one folder now (in 101, as the only root); folders it names while such a walk runs are
// walked after it.
// The roots of a walk: the backup root and the user include folders, then, when every disk is
// covered (ScanEverything), the users' home folders, where the common files lie, and last
// every fixed disk; a walk does not enter a folder walked already in the same round.
// GetScanProgress tells the user programs how far the walk is.
// No walk passes a regular file in silence: a file whose status cannot be read is tried once
// more when the walk of its folder ends, and what is not catalogued is traced with why (files
// the rules refuse and empty files at the detail level).
//
// When the change monitor lost changes, RequestLossRescan asks for a walk of the backup root
// and include paths on the file systems concerned: it starts as soon as no loss came for a
// second (at most five seconds after the first), whatever the state (only a suspended backup
// holds it back), runs without pauses between turns and is traced when it starts and ends; a
// loss during it walks them again afterwards. After the walk of each folder the catalogued
// files under it that are gone from the disk are marked deleted, as their deletions would
// have been.
// The same walk finds the names in the backup folders of files written under other names
// (RequestLinkedChange); what it looks for is kept and decided by CLinkedNameFinder.
//
// A folder renamed or moved into the backup folders (RequestFolderWalk) gets a walk of its
// own at full speed that leaves the states and the background walk alone; it comes before the
// walk after a loss, and such folders are walked one after the other.
//
// While no change monitor watches (SetUnwatched), the backup root and include paths are walked
// in place of the background work, at its pace and whatever the state (a first walk goes on
// as it is; a restore, which drops the monitor's changes too, walks nothing), a round at most
// once in kMinTurnsPerRound turns, each folder's walk followed by the look for catalogued
// files gone from under it.
//
// Threads: the work runs on the scan thread; SetPaused, PostScanFolder and GetState may be
// called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "catalog/CFileItem.h"
#include "common/CBaseRefCountObj.h"
#include "common/CBaseWorkerThread.h"
#include "common/FileHelpers.h"
#include "service/CLinkedNameFinder.h"

class CFileList;
class CRuleMgr;
class CRegSettings;
class CSystemScanner;

class CBkScanThread : public CBaseWorkerThread {
 public:
  static constexpr int kStateFirstScan = 101;
  static constexpr int kStateRescan = 102;
  static constexpr int kStateListScan = 103;
  static constexpr int kStatePaused = 104;
  // Thread message: walk the folder of a CRefStr (released by the thread) now.
  static constexpr int MSG_SCAN_FOLDER = 101;
  // Thread message: wakes the thread for a walk after a loss (RequestLossRescan posts it).
  static constexpr int MSG_LOSS_RESCAN = 102;
  // The root that stands for every fixed, non-USB local disk.
  static constexpr char kScanRootToken[] = "|ScanRoot|";
  // The state-change trace is written at most this often.
  static constexpr uint64_t kStateTraceIntervalMs = 120000;
  // A walk of every root begins at most once in this many turns (a minute at the slow
  // interval), so that a small tree and a short catalogue are not walked over and over.
  static constexpr int kMinTurnsPerRound = 400;

  using Clock = std::function<uint64_t()>;  // milliseconds that never go back

  // The service passes "FileSystemScanThread" and 50; the first run sets its own interval.
  // The settings (g_regSettings) must exist; clock is the monotonic one when empty.
  CBkScanThread(const std::string& name, int intervalMs, Clock clock = nullptr);
  // Saves the current state into nScanThreadState.
  ~CBkScanThread() override;

  // 0 resumes: a paused scanner returns to the state it was in (a saved 104 becomes 102);
  // resuming into the first walk sets the fast interval. 1 pauses: the current state is kept
  // for the resume.
  void SetPaused(int paused);
  // Posts message 101 for folder.
  int PostScanFolder(const std::string& folder);
  // Changes on the file systems that hold these folders (mount points) were lost (why says
  // how, for the trace): walks the roots that lie on them at full speed. Thread-safe.
  void RequestLossRescan(const std::vector<std::string>& volumes,
                         const std::string& why = "the change monitor lost changes");
  // A regular file with more than one name was written under path, in the backup folders or
  // outside: its other names in them are recorded as changed, whatever their size and time (a
  // write may keep both). Those names are found as CLinkedNameFinder says, by a walk after a
  // loss at need, which ends once it found every name it looks for when it looks for nothing
  // else.
  // Thread-safe.
  void RequestLinkedChange(const std::string& path);
  // No change monitor has watched for a while (true), or one watches again (false).
  // Thread-safe.
  void SetUnwatched(bool unwatched) { m_unwatched = unwatched; }
  // A folder (its path ending with "/") came into the backup folders, renamed or moved there:
  // it is walked now, at full speed and beside the other walks, whose places it leaves as
  // they are; a folder asked for while another is walked waits its turn. Thread-safe.
  void RequestFolderWalk(const std::string& folder);
  // Something was made or renamed at path, inside the backup folders: what walks for files
  // written under other names found on its file system may no longer hold. Thread-safe.
  void NoteChangeInFolders(const std::string& path);
  // Whether a walk after a loss is asked for or running.
  bool IsLossRescanPending() const { return m_lossActive.load(); }
  // Whether a folder walk is asked for or running.
  bool IsFolderWalkPending() const { return m_folderWalkActive.load(); }
  int GetState() const { return m_state.load(); }
  // The state as the user programs are told it (101 while paused before the first walk
  // ended), the files examined since the walk of every root (or of one folder) began and the
  // folder of the last of them. Thread-safe.
  void GetScanProgress(int& state, int64_t& files, std::string& folder);

  // Starts a walker on the next root that exists (reading the roots afresh when the list is
  // used up): 1 when one was started, 0 when the roots are used up.
  int InitNewScanner();
  // The work of one turn in the walking states and in the catalogue pass.
  void DoFileSystemScanWork();
  void DoListScanWork();

 protected:
  void OnFirstRun() override;
  int DoWork() override;
  int OnMessage(CWorkerThreadMessage* message) override;
  int OnStop() override;
  // No pause between turns while a walk after a loss runs.
  int Wait(uint32_t timeoutMs) override;
  // The size and last-write time of a walked file; false, with errno set, when they cannot be
  // read. walker, when given, is the walk that reported path just now, whose open folder
  // answers first.
  virtual bool ReadFileStatus(const std::string& path, CFileStatus& status, const CSystemScanner* walker);

 private:
  // Records a changed file as pending and queues a refresh when it was not pending; a file
  // that was marked deleted and is back is taken into the backup again.
  void RecordChange(CFileList& fileList, CFileItem* item, const std::string& path, int64_t size,
                    int64_t modTime, int debounce);
  // Catalogues a walked file, or traces why not. A file whose status cannot be read waits
  // for RetryUnreadFile, unless this is that second try.
  void ExamineFile(const std::string& path, bool secondTry = false, const CSystemScanner* walker = nullptr);
  // Examines once more a file whose status could not be read earlier in the walk; false when
  // none waits. The walks call it when a walker has no file left.
  bool RetryUnreadFile();
  // Records path changed whatever its size and time.
  void RecordLinkedChange(const std::string& path);
  // Takes the files written under other names since the last turn (CLinkedNameFinder::
  // TakeRequests): records those whose names are known and asks a walk for the others.
  void TakeLinkedRequests();
  // One turn of the walk after a loss; false when none is asked for or running.
  bool DoLossRescanWork();
  // The catalogued files under a walked folder, looked for on the disk one at a time.
  struct GoneSweep {
    std::string folder;
    std::vector<CRefPtr<CFileItem>> files;
    size_t next = 0;
    size_t gone = 0;
    bool Active() const { return next < files.size(); }
  };
  // Starts scanner on the next of roots (taken into root) when that is a folder.
  static void StartRootWalk(std::vector<std::string>& roots, std::string& root,
                            std::unique_ptr<CSystemScanner>& scanner, CRuleMgr* ruleMgr);
  // Once the walk of root is over (scanner ends it), the look for the catalogued files gone
  // from under it begins, when look asks for it; a call then looks for one. False when there
  // is none left to look for.
  static bool SweepAfterWalk(std::unique_ptr<CSystemScanner>& scanner, const std::string& root,
                             GoneSweep& sweep, bool look);
  // Takes the catalogued files under folder that are not marked deleted into sweep.
  static void StartGoneSweep(GoneSweep& sweep, const std::string& folder);
  // Looks for the sweep's next file on the disk and marks it deleted when it is gone; the
  // last one traces how many were.
  static void SweepNextFile(GoneSweep& sweep);
  // One turn of the folder walks; false when none is asked for or running.
  bool DoFolderWalkWork();
  // One turn of the walk while no monitor watches; EndUnwatchedWalk drops it once one does.
  void DoUnwatchedWalkWork();
  void EndUnwatchedWalk();
  // The roots that lie on the file systems of the volumes (all roots when volumes is empty).
  static std::vector<std::string> RootsOnVolumes(const std::vector<std::string>& roots,
                                                 const std::vector<std::string>& volumes);
  // Under m_lock: the roots are read afresh, from the first.
  void StartRoundLocked();
  // Whether a later walk would begin its round now although the last one began too recently.
  bool MustRestBeforeRound();
  // The state, with a pause before the end of the first walk told as the first walk; takes
  // m_lock.
  int ShownState();
  // Under m_lock.
  void SetStateLocked(int state);
  void TraceStateChange(int state);

  const Clock m_clock;
  // The files written under other names that the walk after a loss looks for; Ask is called
  // under m_lock (then its own lock), with m_lossActive.
  CLinkedNameFinder m_linkedFinder;
  std::unique_ptr<CSystemScanner> m_pScanner;  // scan thread only
  std::vector<std::string> m_roots;            // guarded by m_lock
  size_t m_nextRoot = 0;                       // guarded by m_lock
  std::vector<std::string> m_walkedRoots;      // guarded by m_lock: this round's, with "/"
  std::atomic<int64_t> m_walkFiles{0};         // examined since the round began
  std::string m_walkFolder;                    // guarded by m_lock: of the last file examined
  std::atomic<int> m_state{kStatePaused};      // written under m_lock
  int m_savedState = kStatePaused;             // guarded by m_lock
  int m_filesPerTurn = 4;
  std::mutex m_lock;
  std::vector<std::string> m_lossVolumes;  // guarded by m_lock: asked for, not yet walked
  std::string m_lossWhy;                   // guarded by m_lock: why the walk asked for is needed
  bool m_lossAsked = false;                // guarded by m_lock
  uint64_t m_lossFirstAskMs = 0;           // guarded by m_lock
  uint64_t m_lossLastAskMs = 0;            // guarded by m_lock
  std::atomic<bool> m_lossActive{false};   // a walk after a loss is asked for or running
  std::unique_ptr<CSystemScanner> m_lossScanner;  // scan thread only
  std::string m_lossRoot;                         // scan thread only: the folder it walks
  GoneSweep m_lossSweep;                          // scan thread only
  std::vector<std::string> m_lossRoots;           // scan thread only: still to walk
  int m_turnsSinceRound = kMinTurnsPerRound;  // scan thread only: turns since the roots were read
  std::string m_lossWalkWhy;                      // scan thread only: why the walk runs
  uint64_t m_lossWalksBegun = 0;                  // scan thread only: walks after a loss begun
  bool m_lossWalkRuns = false;                    // scan thread only: one has begun and not ended
  bool m_lossAskedForLoss = false;  // guarded by m_lock: asked for other than written files
  bool m_lossWalkForLinked = false;  // scan thread only: the walk looks only for written files
  size_t m_lossWalkRoots = 0;                     // scan thread only: folders the walk took
  uint64_t m_lossWalkFiles = 0;                   // scan thread only: files it examined
  std::vector<std::string> m_foldersAsked;      // guarded by m_lock: folders to walk, in order
  std::atomic<bool> m_folderWalkActive{false};  // a folder walk is asked for or running
  std::atomic<bool> m_unwatched{false};             // no monitor watches
  std::unique_ptr<CSystemScanner> m_unwatchedScanner;  // scan thread only
  std::string m_unwatchedRoot;                         // scan thread only: the folder it walks
  std::vector<std::string> m_unwatchedRoots;           // scan thread only: still to walk
  GoneSweep m_unwatchedSweep;                          // scan thread only
  int m_unwatchedTurns = kMinTurnsPerRound;            // scan thread only: since its round began
  std::unique_ptr<CSystemScanner> m_folderScanner;  // scan thread only
  std::string m_folderWalked;                       // scan thread only: the folder it walks
  uint64_t m_folderWalkFiles = 0;                   // scan thread only: files it examined
  bool m_addedFoldersWalk = false;  // guarded by m_lock: the roots are folders of message 101
  uint64_t m_lastFlushMs = 0;       // scan thread only
  uint64_t m_stateTraceStamp = 0;   // scan thread only
  bool m_stateTraceStamped = false;  // scan thread only
  bool m_madeDue = false;            // scan thread only; the turn found files due at once
  bool m_firstWalkEndUnsaved = false;  // scan thread only; saved with the next catalogue save
  bool m_flushNow = false;             // scan thread only; the catalogue is saved this turn
  std::vector<std::string> m_unreadFiles;  // scan thread only: to be tried again in the walk
  // Scan thread only: the files named in the log as left out for beginning as programs do,
  // each once a run (a home with many programs would fill the log at every walk).
  std::unordered_set<std::string> m_namedPrograms;
};
