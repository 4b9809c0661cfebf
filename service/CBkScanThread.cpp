/*
 * Looks for new, changed, gone and no longer wanted files and records them in the shared file
 * list. DoWork runs one turn at a time: folders that came in are walked first, then what a loss of
 * changes calls for, then either the unwatched walk or the regular scan, which alternates between
 * walking the disk and checking the catalogue. The walks hand each path to ExamineFile and share
 * one list of files whose status could not be read. Requests from other threads only fill lists
 * and flags under m_lock and post a message that wakes the thread; the walking itself happens in
 * the turns. At the end of a turn DoWork wakes the job source if files are due at once, and
 * flushes the list when that is due.
 */
#include "service/CBkScanThread.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "catalog/CFileList.h"
#include "catalog/CRuleMgr.h"
#include "common/CBaseRefCountObj.h"
#include "common/FileHelpers.h"
#include "platform/Clock.h"
#include "platform/Thread.h"
#include "platform/Volumes.h"
#include "service/CJobSourceThread.h"
#include "service/CRegSettings.h"
#include "service/CShellUpdateThread.h"
#include "service/CSystemScanner.h"
#include "service/ServiceGlobals.h"
#include "trace/Trace.h"

namespace {
int ScannerInfo() { return TbCode(TB_INFO, g_catScanner.load()); }
int ScannerWarn() { return TbCode(TB_WARN, g_catScanner.load()); }

// Files named in a run as left out for beginning as programs do.
constexpr size_t kMostNamedPrograms = 10000;
// Files examined a turn by the walk after a loss; the turns follow each other at once.
constexpr int kLossFilesPerTurn = 512;
// The first walk, whose files the jobs wait for, examines this many times STNumFilesGet files
// a turn: a walk of a few files a turn would hand them over slower than the jobs take them.
constexpr int kFirstWalkTurnFactor = 16;
// A walk after a loss starts once no loss came for this long (the burst that caused it is
// over), or this long after the first, whichever is sooner.
constexpr uint64_t kLossQuietMs = 1000;
constexpr uint64_t kLossMostDelayMs = 5000;
// The most files of a walk whose status could not be read that wait to be read again.
constexpr size_t kMostUnreadFiles = 4096;

// Compares device numbers, not mount paths, so one file system mounted at two places counts as the
// same.
bool SameFileSystem(const qb::platform::MountInfo& a, const qb::platform::MountInfo& b) {
  return a.devMajor == b.devMajor && a.devMinor == b.devMinor;
}

// What the catalogue knows of an item, read under its lock: the settling thread changes these
// fields under it.
struct KnownFile {
  int64_t size = 0;
  int64_t modTime = 0;
  // A set of flags: 0 means the file is live, and kDeletedByRules tells a file dropped by the
  // rules from one that went from the disk.
  int32_t deleted = 0;
  int32_t status = 0;
};

// Copies the four fields in one hold of the lock, so they belong together. They can be out of date
// as soon as this returns, so callers compare against the copy and leave changes to the list's own
// methods.
KnownFile Known(CFileList& fileList, CFileItem* item) {
  CTBCritSec hold(fileList.GetLock());
  return KnownFile{item->GetSize(), item->GetModTime(), item->GetDeletedFlags(), item->GetStatus()};
}
}  // namespace

// An empty clock is replaced by the monotonic one. m_clock has to be initialised before
// m_linkedFinder, which takes it. The settings must exist before the thread is constructed.
CBkScanThread::CBkScanThread(const std::string& name, int intervalMs, Clock clock)
    : CBaseWorkerThread(name, intervalMs),
      m_clock(clock ? std::move(clock) : Clock([] { return qb::platform::MonotonicMs(); })),
      m_linkedFinder(m_clock) {
  tbdprintf(ScannerInfo(), "CBkScanThread() Constructor\n");
  CRegSettings* settings = g_regSettings.Get();
  m_savedState = settings->m_nScanThreadState.GetValue();
  if (m_savedState == 0) {
    // A fresh installation: the first walk once the scanner is resumed, also after a restart
    // or a crash before that.
    m_savedState = kStateFirstScan;
    settings->m_nScanThreadState.SetValue(kStateFirstScan);
  }
  // A first walk a restart interrupted goes on at once: the job source's start delay holds
  // back backups, not the looking for files, which the user watches count up.
  if (m_savedState == kStateFirstScan && settings->m_AccountProvisioned.GetValue() != 0 &&
      settings->m_InstallMode.GetValue() == kInstallModeNormal) {
    m_state = kStateFirstScan;
  }
  // At least one file a turn: with a setting of 0 or less the loops that count up to it would
  // never make progress.
  m_filesPerTurn = std::max(1, settings->m_STNumFilesGet.GetValue());
  m_lastFlushMs = m_clock();
}

// Saves the shown state rather than m_state, so a first walk that was paused is stored as a first
// walk and the next start takes it up again.
CBkScanThread::~CBkScanThread() {
  if (CRegSettings* settings = g_regSettings.Get()) settings->m_nScanThreadState.SetValue(ShownState());
}

// Takes m_lock, which is not recursive, so it must not be called with the lock held.
int CBkScanThread::ShownState() {
  std::lock_guard<std::mutex> hold(m_lock);
  // Paused before the first walk ran to its end: that walk is still to come.
  const int state = m_state.load();
  return state == kStatePaused && m_savedState == kStateFirstScan ? kStateFirstScan : state;
}

// Runs on the scan thread, since the lowered I/O priority applies to the calling thread; the
// constructor runs on its creator's thread.
void CBkScanThread::OnFirstRun() {
  tbdprintf(ScannerInfo(), "CBkScanThread::OnFirstRun() Instantiating System Scanner...\n");
  if (!qb::platform::SetCurrentThreadLowIoPriority()) {
    tbdprintf(ScannerWarn(), "CBkScanThread::OnFirstRun() I/O priority not lowered, errno %d\n", errno);
  }
  tbdprintf(ScannerInfo(), "CBkScanThread::OnFirstRun() Calling CSystemScanner::Init()...\n");
  InitNewScanner();
  CRegSettings* settings = g_regSettings.Get();
  // A thread still paused here gets the slow interval; SetPaused changes it to the fast one if a
  // first walk is then resumed.
  SetInterval(GetState() == kStateFirstScan ? settings->m_STWakeupMsFast.GetValue()
                                            : settings->m_STWakeupMsSlow.GetValue());
}

void CBkScanThread::SetPaused(int paused) {
  std::lock_guard<std::mutex> hold(m_lock);
  const int state = m_state.load();
  if (paused) {
    // A second pause must not go on: it would overwrite the state to return to with kStatePaused.
    if (state == kStatePaused) return;
    m_savedState = state;
    m_state = kStatePaused;
    return;
  }
  if (state != kStatePaused) return;
  // Happens when the state loaded at the start was itself paused, as the destructor stores it when
  // a run ends in a pause. There is no earlier state to return to, so a new walk of the disk
  // begins.
  if (m_savedState == kStatePaused) m_savedState = kStateRescan;
  m_state = m_savedState;
  if (m_savedState == kStateFirstScan) {
    if (CRegSettings* settings = g_regSettings.Get()) SetInterval(settings->m_STWakeupMsFast.GetValue());
  }
}

// The folder travels as a CRefStr on the heap, whose pointer is the message's argument; OnMessage
// takes the text out with TakeMessageText.
int CBkScanThread::PostScanFolder(const std::string& folder) {
  return PostMessageToThread(MSG_SCAN_FOLDER, 0, reinterpret_cast<intptr_t>(new CRefStr(folder)));
}

// An empty list of volumes asks for every volume. Only the first request since the last walk began
// posts a message; later ones join it and push back its start. The scan thread calls this too,
// from TakeLinkedRequests, and m_lock must not be held by the caller.
void CBkScanThread::RequestLossRescan(const std::vector<std::string>& volumes, const std::string& why) {
  bool wake;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    wake = !m_lossAsked;
    // One walk answers every request made before it starts: the trace names each reason.
    if (wake) {
      m_lossWhy = why;
    } else if (m_lossWhy.find(why) == std::string::npos) {
      m_lossWhy += " and " + why;
    }
    const uint64_t now = m_clock();
    if (wake) m_lossFirstAskMs = now;
    m_lossLastAskMs = now;
    // An earlier request for every volume stays one for every volume.
    if (!m_lossAsked || !m_lossVolumes.empty()) {
      // While a request is waiting, an empty m_lossVolumes stands for every volume. Example: a
      // request for A leaves {A}, one for every volume then clears the list, and a later one for B
      // fails the test above, so the list stays empty and B is covered anyway.
      if (volumes.empty()) {
        m_lossVolumes.clear();
      } else {
        m_lossVolumes.insert(m_lossVolumes.end(), volumes.begin(), volumes.end());
      }
    }
    m_lossAsked = true;
    m_lossActive = true;
    // One request for another reason is enough to make the coming walk a full one, which examines
    // to its end and looks for gone files as well.
    if (why != CLinkedNameFinder::kWhy) m_lossAskedForLoss = true;
  }
  // Wakes the thread out of its pause.
  if (wake) PostMessageToThread(MSG_LOSS_RESCAN, 0, 0);
}

void CBkScanThread::RequestLinkedChange(const std::string& path) {
  bool wake;
  {
    // Under m_lock with m_lossActive: the end of a walk, which asks HasAsked under it, either
    // sees the request or leaves the flag set.
    std::lock_guard<std::mutex> hold(m_lock);
    // kAlready means the path is waiting and nothing has to change. Only kFirst posts a message; a
    // request in between relies on the wake-up already posted.
    const CLinkedNameFinder::Asked asked = m_linkedFinder.Ask(path);
    if (asked == CLinkedNameFinder::Asked::kAlready) return;
    wake = asked == CLinkedNameFinder::Asked::kFirst;
    m_lossActive = true;
  }
  if (wake) PostMessageToThread(MSG_LOSS_RESCAN, 0, 0);
}

void CBkScanThread::NoteChangeInFolders(const std::string& path) { m_linkedFinder.NoteChangeInFolders(path); }

void CBkScanThread::RequestFolderWalk(const std::string& folder) {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    // A folder already waiting, or under one that waits, is walked with it.
    const bool waiting = std::any_of(m_foldersAsked.begin(), m_foldersAsked.end(), [&](const std::string& asked) {
      // Compares the beginning of the text: with "/d/a/" waiting, "/d/a/b/" is covered but
      // "/d/ab/" is not. A folder above a waiting one is not covered either and is added.
      return folder.compare(0, asked.size(), asked) == 0;
    });
    if (!waiting) m_foldersAsked.push_back(folder);
    m_folderWalkActive = true;
  }
  PostMessageToThread(MSG_LOSS_RESCAN, 0, 0);
}

// Returns true if it used the turn, false if DoWork may go on to the loss walk. Each loop step
// does one thing: examines a file, retries an unread one, or starts the next folder, so a turn
// stays bounded.
bool CBkScanThread::DoFolderWalkWork() {
  if (!m_folderWalkActive.load()) return false;
  CRuleMgr* ruleMgr = g_ruleMgr.Get();
  for (int n = 0; n < kLossFilesPerTurn; ++n) {
    std::string path;
    if (m_folderScanner && m_folderScanner->GetNextItem(path)) {
      ExamineFile(path, false, m_folderScanner.get());
      ++m_folderWalkFiles;
      continue;
    }
    if (m_folderScanner) {
      tbdprintf(ScannerInfo(), "CBkScanThread: walked %s, %llu files examined\n", m_folderWalked.c_str(),
                static_cast<unsigned long long>(m_folderWalkFiles));
      m_folderScanner.reset();
    }
    if (RetryUnreadFile()) continue;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      if (m_foldersAsked.empty()) {
        // Cleared under the lock that RequestFolderWalk holds while it adds a folder and sets the
        // flag, so a request coming now is either seen in the list or sets the flag again.
        m_folderWalkActive = false;
        // If the work ran out at step 100 the turn counts as used; if there was nothing at step 0
        // the loss walk gets this turn.
        return n > 0;
      }
      m_folderWalked = std::move(m_foldersAsked.front());
      m_foldersAsked.erase(m_foldersAsked.begin());
    }
    // The folder may have gone again since it was asked for; it is skipped at the cost of one
    // step.
    if (!IsDirectoryLong(m_folderWalked)) continue;
    tbdprintf(ScannerInfo(), "CBkScanThread: %s came into the backup folders, walking it\n", m_folderWalked.c_str());
    m_folderWalkFiles = 0;
    m_folderScanner = std::make_unique<CSystemScanner>();
    m_folderScanner->Init(ruleMgr, m_folderWalked.c_str());
  }
  return true;
}

// Paths the finder can already name are recorded at once; for the others a walk of their volumes
// is requested, with kWhy as the reason so that it can end early. Call it without m_lock, which
// RequestLossRescan takes.
void CBkScanThread::TakeLinkedRequests() {
  const CLinkedNameFinder::Taken taken =
      m_linkedFinder.TakeRequests(m_lossWalksBegun, m_lossScanner || !m_lossRoots.empty());
  for (const std::string& path : taken.known) RecordLinkedChange(path);
  if (!taken.volumes.empty()) RequestLossRescan(taken.volumes, CLinkedNameFinder::kWhy);
}

// Records the change without comparing size and time with the catalogue, as ExamineFile would: the
// caller already knows the file was written. A path not yet in the catalogue goes through
// ExamineFile as a new file; one that cannot be read or fails the rules is left alone.
void CBkScanThread::RecordLinkedChange(const std::string& path) {
  CFileList* fileList = g_fileList.Get();
  CRuleMgr* ruleMgr = g_ruleMgr.Get();
  CRegSettings* settings = g_regSettings.Get();
  if (!fileList || !ruleMgr || !settings) return;
  CRefPtr<CFileItem> item = fileList->FindItem(path);
  if (!item) {
    ExamineFile(path);
    return;
  }
  CFileStatus status;
  if (!GetFileStatusLong(path, status) || !ruleMgr->PassesRules(path)) return;
  tbdprintf(ScannerInfo(), "CBkScanThread: %s was written under another name\n", path.c_str());
  RecordChange(*fileList, item.get(), path, static_cast<int64_t>(status.m_size), static_cast<int64_t>(status.m_mtime),
               settings->m_FileDebounceTime.GetValue());
}

// Keeps the roots that lie on the same file system as one of the volumes, in their order. With
// volume /data and roots /data/a and /home/u on another device, only /data/a remains. A volume or
// root whose mount is not found drops out, so the result can be empty even though volumes were
// named.
std::vector<std::string> CBkScanThread::RootsOnVolumes(const std::vector<std::string>& roots,
                                                       const std::vector<std::string>& volumes) {
  if (volumes.empty()) return roots;
  std::vector<qb::platform::MountInfo> lost;
  for (const std::string& volume : volumes) {
    qb::platform::MountInfo mount;
    if (qb::platform::FindMountFor(volume, mount)) lost.push_back(mount);
  }
  std::vector<std::string> chosen;
  for (const std::string& root : roots) {
    qb::platform::MountInfo mount;
    if (!qb::platform::FindMountFor(root, mount)) continue;
    if (std::any_of(lost.begin(), lost.end(), [&](const qb::platform::MountInfo& m) { return SameFileSystem(m, mount); })) {
      chosen.push_back(root);
    }
  }
  return chosen;
}

// Returns true while it uses the turn, also when it only waits for the burst to end; false lets
// the regular scan run in the same turn. The order in a step matters: the files of a root, then
// its gone files, then the unread ones, then the next root, and only with no root left a new
// request.
bool CBkScanThread::DoLossRescanWork() {
  if (!m_lossActive.load() && !m_linkedFinder.DeferredDue()) return false;
  TakeLinkedRequests();
  CRuleMgr* ruleMgr = g_ruleMgr.Get();
  for (int n = 0; n < kLossFilesPerTurn; ++n) {
    std::string path;
    if (m_lossScanner && m_lossScanner->GetNextItem(path)) {
      ++m_lossWalkFiles;
      // A file looked for under another name is recorded as changed even if its size and time
      // match the catalogue; any other file gets the normal comparison.
      if (!m_linkedFinder.TakeFound(path)) {
        ExamineFile(path, false, m_lossScanner.get());
        continue;
      }
      RecordLinkedChange(path);
      if (m_lossWalkForLinked && !m_linkedFinder.LooksForAny()) {
        // A walk only for files written under other names ends once it found them all.
        tbdprintf(ScannerInfo(), "CBkScanThread: every file written under another name looked for was found\n");
        // With the scanner gone, SweepAfterWalk starts no sweep, and with no roots left the next
        // steps reach the end of the walk.
        m_lossScanner.reset();
        m_lossRoots.clear();
      }
      continue;
    }
    // What went away while no change was seen is looked for too, unless the walk looks only
    // for files written under other names.
    if (SweepAfterWalk(m_lossScanner, m_lossRoot, m_lossSweep, !m_lossWalkForLinked)) continue;
    if (RetryUnreadFile()) continue;
    if (m_lossRoots.empty()) {
      // The finder is told once for each walk begun, and only when its roots, sweep and retries
      // are all done.
      if (m_lossWalkRuns) {
        m_lossWalkRuns = false;
        m_linkedFinder.WalksEnded(m_lossWalksBegun);
      }
      std::vector<std::string> volumes;
      {
        std::lock_guard<std::mutex> hold(m_lock);
        if (!m_lossAsked) {
          m_lossActive = m_linkedFinder.HasAsked();
          m_linkedFinder.NoteMissed();
          if (!m_lossWalkWhy.empty()) {
            tbdprintf(ScannerWarn(), "CBkScanThread: walked %zu folders (%s), %llu files examined\n",
                      m_lossWalkRoots, m_lossWalkWhy.c_str(), static_cast<unsigned long long>(m_lossWalkFiles));
            m_lossWalkWhy.clear();
          }
          return false;
        }
        const uint64_t now = m_clock();
        // A single request at 0 ms lets the walk start at the first turn from 1000 ms on. With
        // requests every 800 ms the quiet time never passes, and the walk starts at the first turn
        // from 5000 ms on.
        if (now - m_lossLastAskMs < kLossQuietMs && now - m_lossFirstAskMs < kLossMostDelayMs) return true;
        m_lossAsked = false;
        volumes.swap(m_lossVolumes);
        m_lossWalkWhy = m_lossWhy;
        // Takes the flag and clears it together, so requests made from here on decide about the
        // next walk, not this one.
        m_lossWalkForLinked = !std::exchange(m_lossAskedForLoss, false);
        ++m_lossWalksBegun;
        m_lossWalkRuns = true;
      }
      std::vector<std::string> roots;
      if (ruleMgr) ruleMgr->GetScanRoots(roots);
      m_lossRoots = RootsOnVolumes(roots, volumes);
      // StartRootWalk takes roots from the back: A, B, C becomes C, B, A, so A is still walked
      // first.
      std::reverse(m_lossRoots.begin(), m_lossRoots.end());
      m_lossWalkRoots = m_lossRoots.size();
      m_lossWalkFiles = 0;
      tbdprintf(ScannerWarn(), "CBkScanThread: %s, walking %zu folders at full speed\n", m_lossWalkWhy.c_str(),
                m_lossRoots.size());
      continue;
    }
    StartRootWalk(m_lossRoots, m_lossRoot, m_lossScanner, ruleMgr);
  }
  return true;
}

// roots must not be empty. If the root is not a directory just now, say because its volume is not
// mounted, scanner stays empty, and so SweepAfterWalk does not go on to mark the files under it as
// deleted.
void CBkScanThread::StartRootWalk(std::vector<std::string>& roots, std::string& root,
                                  std::unique_ptr<CSystemScanner>& scanner, CRuleMgr* ruleMgr) {
  root = std::move(roots.back());
  roots.pop_back();
  if (!IsDirectoryLong(root)) return;
  scanner = std::make_unique<CSystemScanner>();
  scanner->Init(ruleMgr, root.c_str());
}

// A scanner still present means its walk has just ended, which starts the sweep once; later calls
// find it empty and go on with the sweep. Returns true if one catalogued file was checked, which
// costs the caller one step. The sweep ends before the next root starts, as there is room for one
// folder only.
bool CBkScanThread::SweepAfterWalk(std::unique_ptr<CSystemScanner>& scanner, const std::string& root,
                                   GoneSweep& sweep, bool look) {
  if (scanner && look) StartGoneSweep(sweep, root);
  scanner.reset();
  if (!sweep.Active()) return false;
  SweepNextFile(sweep);
  return true;
}

void CBkScanThread::StartGoneSweep(GoneSweep& sweep, const std::string& folder) {
  sweep.files.clear();
  sweep.next = 0;
  sweep.gone = 0;
  sweep.folder = folder;
  // Without the trailing slash, "/d/a" would also take in the files of "/d/ab".
  AddTrailingBackslash(sweep.folder);
  if (CFileList* fileList = g_fileList.Get()) sweep.files = fileList->GetLiveFilesUnder(sweep.folder);
}

// Call only with an active sweep. The list was taken when the sweep began, so the deleted flags
// are read again here: another pass may have marked the file since. After the last file the
// references to the catalogue items are let go.
void CBkScanThread::SweepNextFile(GoneSweep& sweep) {
  CFileList* fileList = g_fileList.Get();
  CFileItem* item = sweep.files[sweep.next++].get();
  const std::string path = item->GetFullPath();
  if (fileList && !PathFileExists(path) && Known(*fileList, item).deleted == 0) {
    fileList->SetItemDeleted(item, false);
    ShellRefreshPath(path);
    tbdprintf(TbVerbose(), "CBkScanThread: %s is gone from the disk\n", path.c_str());
    ++sweep.gone;
  }
  if (sweep.Active()) return;
  if (sweep.gone != 0) {
    tbdprintf(ScannerInfo(), "CBkScanThread: %zu catalogued files under %s were gone from the disk and are marked deleted\n",
              sweep.gone, sweep.folder.c_str());
  }
  sweep.files.clear();
  sweep.next = 0;
}

// Stands in for the change monitor at the normal pace of m_filesPerTurn steps. m_unwatchedTurns
// counts from the start of a round and stops at kMinTurnsPerRound; a new round needs that many
// turns, so a small tree is not walked over and over without rest.
void CBkScanThread::DoUnwatchedWalkWork() {
  if (m_unwatchedTurns < kMinTurnsPerRound) ++m_unwatchedTurns;
  CRuleMgr* ruleMgr = g_ruleMgr.Get();
  for (int n = 0; n < m_filesPerTurn; ++n) {
    std::string path;
    if (m_unwatchedScanner && m_unwatchedScanner->GetNextItem(path)) {
      ExamineFile(path, false, m_unwatchedScanner.get());
      continue;
    }
    if (SweepAfterWalk(m_unwatchedScanner, m_unwatchedRoot, m_unwatchedSweep, true)) continue;
    if (RetryUnreadFile()) continue;
    if (m_unwatchedRoots.empty()) {
      if (m_unwatchedTurns < kMinTurnsPerRound || !ruleMgr) return;
      m_unwatchedTurns = 0;
      ruleMgr->GetScanRoots(m_unwatchedRoots);
      std::reverse(m_unwatchedRoots.begin(), m_unwatchedRoots.end());
      tbdprintf(ScannerInfo(), "CBkScanThread: no change monitor watches; walking %zu folders\n",
                m_unwatchedRoots.size());
      if (m_unwatchedRoots.empty()) return;
    }
    StartRootWalk(m_unwatchedRoots, m_unwatchedRoot, m_unwatchedScanner, ruleMgr);
  }
}

// Called at every turn while the monitor watches, so it returns at once if no walk is under way.
void CBkScanThread::EndUnwatchedWalk() {
  if (!m_unwatchedScanner && m_unwatchedRoots.empty() && !m_unwatchedSweep.Active()) return;
  // The walk of the gap that follows covers what this one had still to walk.
  m_unwatchedScanner.reset();
  m_unwatchedRoots.clear();
  m_unwatchedSweep.files.clear();
  m_unwatchedSweep.next = 0;
  // Lets the next unwatched time begin its round at its first turn, without a rest.
  m_unwatchedTurns = kMinTurnsPerRound;
}

// A pending walk makes the wait 0, so its turns follow each other at once. Not while suspended:
// DoWork then returns without progress and the thread would spin. A loss request still waiting for
// quiet has no roots yet and keeps the normal timeout.
int CBkScanThread::Wait(uint32_t timeoutMs) {
  CRegSettings* settings = g_regSettings.Get();
  const bool walking = m_lossScanner || m_lossSweep.Active() || !m_lossRoots.empty() || m_folderWalkActive.load();
  const bool rush = walking && settings && !settings->m_bSuspended.GetValue();
  return CBaseWorkerThread::Wait(rush ? 0 : timeoutMs);
}

// Moves the regular scan to its next root: returns 1 with m_pScanner ready, or 0 when the round is
// over. Roots already in m_roots are a round under way, or a folder put there by OnMessage, and
// are gone through before new ones are fetched.
int CBkScanThread::InitNewScanner() {
  CRuleMgr* ruleMgr = g_ruleMgr.Get();
  CRegSettings* settings = g_regSettings.Get();
  std::lock_guard<std::mutex> hold(m_lock);
  if (m_roots.empty()) {
    if (ruleMgr) ruleMgr->GetScanRoots(m_roots);
    if (settings && settings->m_ScanEverything.GetValue()) {
      std::vector<std::string> homes;
      if (ruleMgr) ruleMgr->GetUserHomePaths(homes);
      m_roots.insert(m_roots.end(), homes.begin(), homes.end());
      m_roots.push_back(kScanRootToken);
    }
    StartRoundLocked();
    m_turnsSinceRound = 0;
  }
  m_pScanner = std::make_unique<CSystemScanner>();
  while (m_nextRoot < m_roots.size()) {
    const std::string& root = m_roots[m_nextRoot++];
    // Roots can lie inside one another, as the homes do in the whole tree walked after them, so
    // the scanner gets the folders this round already walked.
    m_pScanner->SetWalkedFolders(m_walkedRoots);
    if (root == kScanRootToken) {
      m_pScanner->Init(ruleMgr, nullptr);
      return 1;
    }
    if (IsDirectoryLong(root)) {
      m_pScanner->Init(ruleMgr, root.c_str());
      std::string walked = root;
      AddTrailingBackslash(walked);
      // Added after Init, so a root is not in the list its own scanner was given.
      m_walkedRoots.push_back(walked);
      return 1;
    }
  }
  // An empty list marks the end of the round: the next call fetches the roots afresh, and
  // MustRestBeforeRound may hold that call back.
  m_roots.clear();
  m_addedFoldersWalk = false;
  m_pScanner.reset();
  return 0;
}

// One turn. Folder and loss walks come before the state is looked at, so they run during a pause
// too, and a turn they use leaves the regular scan untouched.
int CBkScanThread::DoWork() {
  CRegSettings* settings = g_regSettings.Get();
  if (!settings || settings->m_bSuspended.GetValue()) return 0;
  if (!m_unwatched.load()) EndUnwatchedWalk();
  if (!DoFolderWalkWork() && !DoLossRescanWork()) {
    const int state = GetState();
    // A restore drops the monitor's changes too.
    if (m_unwatched.load() && state != kStateFirstScan &&
        settings->m_InstallMode.GetValue() != kInstallModeRestore) {
      DoUnwatchedWalkWork();
    } else if (state == kStatePaused) {
      return 0;
    } else {
      if (m_turnsSinceRound < kMinTurnsPerRound) ++m_turnsSinceRound;
      if (state == kStateListScan) {
        DoListScanWork();
      } else if (state == kStateFirstScan || !MustRestBeforeRound()) {
        DoFileSystemScanWork();
      }
    }
  }
  if (m_madeDue) {
    // Files the first walk found are due at once: the job source's next pass queues them now
    // instead of at the end of its interval.
    m_madeDue = false;
    if (CJobSourceThread* jobSource = g_jobSourceThread.Get()) jobSource->WakeForWork();
  }
  const uint64_t now = m_clock();
  // The exchange comes first so that m_flushNow is cleared even when the interval has passed as
  // well. A negative interval counts as 0; cast as it is, it would become a huge number and no
  // flush would fall due.
  if (std::exchange(m_flushNow, false) ||
      now - m_lastFlushMs > static_cast<uint64_t>(std::max(0, settings->m_STListFlushMS.GetValue()))) {
    m_lastFlushMs = now;
    CFileList* fileList = g_fileList.Get();
    const int flushed = fileList ? fileList->Flush(nullptr, true, false) : -1;
    // The end of the first walk is saved once the catalogue holds what it found.
    if (m_firstWalkEndUnsaved && flushed == 0) {
      m_firstWalkEndUnsaved = false;
      settings->m_nScanThreadState.SetValue(kStateRescan);
    }
  }
  return 0;
}

// The shell is refreshed only when the file was not pending before, so a file that keeps changing
// does not cause a refresh each time.
void CBkScanThread::RecordChange(CFileList& fileList, CFileItem* item, const std::string& path,
                                 int64_t size, int64_t modTime, int debounce) {
  const KnownFile known = Known(fileList, item);
  int32_t before = known.status;
  if (known.deleted != 0) {
    // Marked deleted, and here again: back into the backup, as a new change.
    fileList.AddItem(path, debounce);
    // Whatever the status was, the file was shown as deleted, so the refresh below must happen.
    before = 0;
  }
  fileList.UpdateBackupStatus(item, kFilePending, size, modTime, debounce);
  if (before != kFilePending) ShellRefreshPath(path);
}

// Decides from the catalogue entry, the file's status and the rules what one path needs. walker
// must be the scanner that returned path last, or null. secondTry keeps a file that fails again
// from being put back on the list.
void CBkScanThread::ExamineFile(const std::string& path, bool secondTry, const CSystemScanner* walker) {
  CFileList* fileList = g_fileList.Get();
  CRuleMgr* ruleMgr = g_ruleMgr.Get();
  CRegSettings* settings = g_regSettings.Get();
  if (!fileList || !ruleMgr || !settings) return;
  const int debounce = settings->m_FileDebounceTime.GetValue();
  CRefPtr<CFileItem> item = fileList->FindItem(path);
  CFileStatus status;
  const bool known = ReadFileStatus(path, status, walker);
  // errno has to be taken before any other call can change it. ENOTDIR counts as gone too: a
  // folder in the path has been replaced by something else.
  const int readError = known ? 0 : errno;
  const bool gone = readError == ENOENT || readError == ENOTDIR;
  const int64_t size = known ? static_cast<int64_t>(status.m_size) : 0;
  const int64_t modTime = known ? static_cast<int64_t>(status.m_mtime) : 0;
  bool asProgram = false;
  const bool passes =
      ruleMgr->PassesRules(path, known ? std::optional<uint32_t>(status.m_attribute) : std::nullopt, &asProgram) != 0;
  if (!known && !gone && passes && !secondTry && m_unreadFiles.size() < kMostUnreadFiles) {
    // Often a passing want (of descriptors, of memory) on a busy machine: read again once the
    // walk of this folder is over, rather than taken as an empty file.
    m_unreadFiles.push_back(path);
    tbdprintf(ScannerWarn(),
              "CBkScanThread: the status of %s could not be read (errno %d); it is tried again at the end of the "
              "walk\n",
              path.c_str(), readError);
    return;
  }
  if (known && secondTry) {
    tbdprintf(ScannerInfo(), "CBkScanThread: the status of %s was read at the second try\n", path.c_str());
  }
  if (item && passes) {
    const KnownFile was = Known(*fileList, item.get());
    // Differences count, not only later times, so a file replaced by an older copy is recorded as
    // well.
    if (was.modTime == modTime && was.size == size && was.deleted == 0) return;
    RecordChange(*fileList, item.get(), path, size, modTime, debounce);
  } else if (item) {
    if (Known(*fileList, item.get()).deleted & kDeletedByRules) return;  // marked at an earlier walk
    tbdprintf(ScannerInfo(),
              "CBkScanThread::DoFileSystemScanWork() Removing %s from backup - nolonger passes rules\n",
              path.c_str());
    fileList->SetItemDeleted(item.get(), true);
  } else if (!passes && asProgram) {
    // Refused by its content, not by its name: a data file may begin as a program does.
    if (m_namedPrograms.size() < kMostNamedPrograms && m_namedPrograms.insert(path).second) {
      tbdprintf(ScannerInfo(), "CBkScanThread: %s begins as a program does and is not backed up by the rules\n",
                path.c_str());
    } else if (m_namedPrograms.size() == kMostNamedPrograms && m_namedPrograms.insert(std::string()).second) {
      tbdprintf(ScannerInfo(), "CBkScanThread: %zu files that begin as programs do were named; more are not\n",
                kMostNamedPrograms);
    }
  } else if (!passes) {
    tbdprintf(TbVerbose(), "CBkScanThread: %s is not backed up by the rules\n", path.c_str());
  } else if (gone) {
    tbdprintf(ScannerInfo(), "CBkScanThread: %s was gone before it could be examined\n", path.c_str());
  } else if (!known) {
    tbdprintf(ScannerWarn(), "CBkScanThread: the status of %s could not be read %s (errno %d); the next walk tries it\n",
              path.c_str(), secondTry ? "again" : "and too many files wait for a second try", readError);
  } else if (size == 0) {
    tbdprintf(TbVerbose(), "CBkScanThread: %s is empty and is not added\n", path.c_str());
  } else {
    // During the first walk new files get a debounce of 0, and m_madeDue has DoWork wake the job
    // source at the end of the turn.
    const bool dueNow = GetState() == kStateFirstScan;
    if (fileList->AddItem(path, dueNow ? 0 : debounce, &status)) {
      ShellRefreshPath(path);
      m_madeDue = m_madeDue || dueNow;
    }
  }
}

// Takes the path off the list before examining it, and as a second try it is not put back, so the
// list shrinks with each call. The list is shared: whichever walk reaches this step next works it
// off.
bool CBkScanThread::RetryUnreadFile() {
  if (m_unreadFiles.empty()) return false;
  const std::string path = std::move(m_unreadFiles.back());
  m_unreadFiles.pop_back();
  ExamineFile(path, true);
  return true;
}

// Asks the walker first, about the item it has just returned, and goes by the path only if that
// fails. The path lookup comes last, so on failure errno is the one it left, which ExamineFile
// reads.
bool CBkScanThread::ReadFileStatus(const std::string& path, CFileStatus& status, const CSystemScanner* walker) {
  if (walker && walker->StatLastItem(path, status)) return true;
  return GetFileStatusLong(path, status) != 0;
}

// The caller holds m_lock. m_roots is left as it is, since the callers fill it themselves.
void CBkScanThread::StartRoundLocked() {
  m_nextRoot = 0;
  m_walkedRoots.clear();
  m_walkFiles = 0;
  m_walkFolder.clear();
}

void CBkScanThread::GetScanProgress(int& state, int64_t& files, std::string& folder) {
  // Has to come before the lock below, as ShownState takes the same mutex.
  state = ShownState();
  std::lock_guard<std::mutex> hold(m_lock);
  files = m_walkFiles.load();
  folder = m_walkFolder;
}

// Rest is due only between rounds, with no scanner and no roots left. The turns count from the
// start of the last round, so a round that took kMinTurnsPerRound turns or more is followed by the
// next without rest.
bool CBkScanThread::MustRestBeforeRound() {
  if (m_pScanner || m_turnsSinceRound >= kMinTurnsPerRound) return false;
  std::lock_guard<std::mutex> hold(m_lock);
  return m_roots.empty();
}

void CBkScanThread::DoFileSystemScanWork() {
  // With 10 files a turn the first walk takes up to 160 steps.
  const int files = GetState() == kStateFirstScan ? m_filesPerTurn * kFirstWalkTurnFactor : m_filesPerTurn;
  for (int i = 0; i < files; ++i) {
    std::string path;
    const int more = m_pScanner ? m_pScanner->GetNextItem(path) : 0;
    // The path is tested apart from the result, so a path that comes with a zero result is still
    // examined before the walk of this root ends.
    if (!path.empty()) {
      ExamineFile(path, false, m_pScanner.get());
      ++m_walkFiles;
      std::string folder, name;
      SplitPath(path, folder, name);
      std::lock_guard<std::mutex> hold(m_lock);
      m_walkFolder = std::move(folder);
    }
    if (more) continue;
    if (RetryUnreadFile()) {
      m_pScanner.reset();  // its walk is over
      continue;
    }
    // A zero here ends the round: a first walk turns into a rescan, and a rescan into the check of
    // the catalogue. The state is read again under the lock because SetPaused may have run
    // meanwhile; then neither case matches and the pause stays.
    if (InitNewScanner()) continue;
    bool firstWalkEnded = false;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      if (m_state.load() == kStateFirstScan) {
        if (CRegSettings* settings = g_regSettings.Get()) SetInterval(settings->m_STWakeupMsSlow.GetValue());
        SetStateLocked(kStateRescan);
        firstWalkEnded = true;
      } else if (m_state.load() == kStateRescan) {
        SetStateLocked(kStateListScan);
      }
    }
    // Saved at once with what the walk found (DoWork): a start after a crash does not walk
    // everything again as a first walk.
    if (firstWalkEnded) m_firstWalkEndUnsaved = m_flushNow = true;
    return;
  }
}

// Checks one catalogued file a turn against the disk and the rules, which finds files that are
// gone and so never turn up in a walk. At the end of the list the state goes back to the rescan
// and the cursor to the start.
void CBkScanThread::DoListScanWork() {
  CFileList* fileList = g_fileList.Get();
  CRuleMgr* ruleMgr = g_ruleMgr.Get();
  CRegSettings* settings = g_regSettings.Get();
  if (!fileList || !ruleMgr || !settings) return;
  CRefPtr<CFileItem> item = fileList->GetNextScanItem();
  if (!item) {
    {
      std::lock_guard<std::mutex> hold(m_lock);
      if (m_state.load() == kStateListScan) SetStateLocked(kStateRescan);
    }
    fileList->ResetScanCursor();
    return;
  }
  const std::string path = item->GetFullPath();
  const KnownFile was = Known(*fileList, item.get());
  const int32_t deleted = was.deleted;
  if (ruleMgr->PassesRules(path)) {
    CFileStatus status;
    if (GetFileStatusLong(path, status)) {
      const auto size = static_cast<int64_t>(status.m_size);
      const auto modTime = static_cast<int64_t>(status.m_mtime);
      if (was.modTime == modTime && was.size == size && deleted == 0) return;
      RecordChange(*fileList, item.get(), path, size, modTime, settings->m_FileDebounceTime.GetValue());
    } else if (!PathFileExists(path)) {
      if (deleted != 0) return;  // noticed at an earlier pass
      fileList->SetItemDeleted(item.get(), false);
      tbdprintf(ScannerInfo(), "CBkScanThread::DoListScanWork() Noticed File Deleted:%s\n", path.c_str());
      ShellRefreshPath(path);
    }
    return;
  }
  if (deleted & kDeletedByRules) return;  // noticed at an earlier pass
  fileList->SetItemDeleted(item.get(), true);
  tbdprintf(ScannerInfo(), "CBkScanThread::DoListScanWork() File no longer passes RuleCheck:%s\n", path.c_str());
  ShellRefreshPath(path);
}

// Deletes the messages it handles itself and passes the others to the base class.
int CBkScanThread::OnMessage(CWorkerThreadMessage* message) {
  if (message->m_id == MSG_LOSS_RESCAN) {
    // Only wakes the thread: the walk runs in the turns.
    delete message;
    return 0;
  }
  if (message->m_id != MSG_SCAN_FOLDER) return CBaseWorkerThread::OnMessage(message);
  std::string folder = TakeMessageText(message);
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_addedFoldersWalk) {
      // A folder added while another one is walked is walked after it, not instead of it.
      if (std::find(m_roots.begin(), m_roots.end(), folder) == m_roots.end()) m_roots.push_back(std::move(folder));
      delete message;
      return 0;
    }
    // The first added folder replaces a round under way: it becomes the only root and is walked as
    // a first scan, so its files are due at once. When it is done the state turns to rescan, and
    // that round fetches all roots again, which makes up for the one cut short.
    m_pScanner.reset();
    m_roots.assign(1, std::move(folder));
    m_addedFoldersWalk = true;
    StartRoundLocked();
    SetStateLocked(kStateFirstScan);
  }
  if (CRegSettings* settings = g_regSettings.Get()) SetInterval(settings->m_STWakeupMsFast.GetValue());
  delete message;
  return 0;
}

// Ends all walks and lets go of the catalogue items the sweeps hold. Each scanner is parted from
// the rule manager before it is destroyed.
int CBkScanThread::OnStop() {
  if (m_folderScanner) m_folderScanner->SetRuleMgr(nullptr);
  m_folderScanner.reset();
  if (m_pScanner) m_pScanner->SetRuleMgr(nullptr);
  m_pScanner.reset();
  if (m_lossScanner) m_lossScanner->SetRuleMgr(nullptr);
  m_lossScanner.reset();
  m_lossSweep.files.clear();
  if (m_unwatchedScanner) m_unwatchedScanner->SetRuleMgr(nullptr);
  m_unwatchedScanner.reset();
  m_unwatchedSweep.files.clear();
  return 0;
}

// The caller holds m_lock. Setting the present state again does nothing and is not traced.
void CBkScanThread::SetStateLocked(int state) {
  if (m_state.load() == state) return;
  m_state = state;
  TraceStateChange(state);
}

// Keeps frequent switches between rescan and list scan from filling the trace. The first change
// only sets the stamp; a later one is written if more than kStateTraceIntervalMs passed since the
// stamp. Changes left out do not move it, so they cannot put off the next line.
void CBkScanThread::TraceStateChange(int state) {
  const uint64_t now = m_clock();
  if (!m_stateTraceStamped) {
    m_stateTraceStamped = true;
    m_stateTraceStamp = now;
    return;
  }
  if (now - m_stateTraceStamp <= kStateTraceIntervalMs) return;
  m_stateTraceStamp = now;
  tbdprintf(ScannerInfo(), "CBkScanThread:: State Change to state %d\n", state);
}
