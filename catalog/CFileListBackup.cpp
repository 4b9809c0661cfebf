// Backup and restore bookkeeping of the catalogue: the next file to back up, results,
// failures, statistics, and the restore marks of a restore list.
#include <algorithm>
#include <functional>

#include "catalog/CFileList.h"
#include "catalog/CatalogTrace.h"
#include "common/FileHelpers.h"
#include "trace/Trace.h"

namespace {

// One hour. GetStats logs the duration of a list walk only when more than this has passed since
// the last one it logged.
constexpr uint32_t kWalkLogIntervalMs = 3600000;
// A clock that goes back by no more than this is only slewed: the times it set stand.
constexpr int64_t kClockSlewSecs = 2;

// A forced file ignores its due time, and a due time of zero means none is set. A file due exactly
// now is eligible.
bool EligibleAt(const CFileItem* item, int64_t now) {
  return item->IsForceBackup() || item->GetNextBackupTime() == 0 || now >= item->GetNextBackupTime();
}

// A restore mark as a window's pass makes it again on a file outside the window: the same
// request, its counts of no one's use.
std::function<void(CFileItem*)> RestoreMarkAgain(const std::string& path, const std::string& target,
                                                 int64_t lastWriteTime, const CRestoreRequester& requester,
                                                 const CFileItem::FolderReach& mayReach) {
  // Everything is captured by value, so the function can run after the arguments it was made from
  // are gone. Its counts are locals, so running it again adds nothing to the caller's totals.
  return [path, target, lastWriteTime, requester, mayReach](CFileItem* file) {
    int32_t count = 0;
    int64_t bytes = 0;
    int32_t kept = 0;
    file->MarkForRestore(path, target, lastWriteTime, count, bytes, requester, &kept, mayReach);
  };
}

}  // namespace

int32_t CFileList::GetMinIntervalSecs() {
  CTBCritSec hold(m_lock);
  return m_nMinIntervalSecs;
}

// The retry limit decides which files pass IsBackupCandidate, so a changed limit ends a rest that
// was based on the old one. New intervals apply to due times worked out later; those already set
// stay.
void CFileList::SetRetryPolicy(int32_t maxRetries, int32_t maxIntervalSecs, int32_t minIntervalSecs) {
  CTBCritSec hold(m_lock);
  if (maxRetries != m_nMaxRetries) StopResting();
  m_nMaxRetries = maxRetries;
  m_nMaxIntervalSecs = maxIntervalSecs;
  m_nMinIntervalSecs = minIntervalSecs;
}

// Looks at the due time alone, not at status, failures or a running job. A null item is not
// eligible.
bool CFileList::IsEligibleNow(const CFileItem* item) {
  CTBCritSec hold(m_lock);
  return item && EligibleAt(item, NowFollowingClock());
}

// Works in two modes. While the search rests, only the woken files are looked at; otherwise the
// tree is searched from the cursor on, and once more from the start if that finds nothing. The
// file returned is marked in progress, which keeps IsBackupCandidate from accepting it for a
// second caller.
CRefPtr<CFileItem> CFileList::GetNextBackupJob() {
  CTBCritSec hold(m_lock);
  // Read before the rest is checked, because a clock that went back changes due times and ends the
  // rest.
  const int64_t now = NowFollowingClock();
  CFileItem* found = nullptr;
  if (IsResting(now)) {
    found = TakeWokenFile(now);
    if (!found) return nullptr;
    // Keeps the current pass from examining this file again once the rest is over and the tree is
    // searched.
    found->m_bOffered = true;
  } else {
    // The earliest time a file that waits for its time becomes due.
    int64_t dueAt = INT64_MAX;
    // The search marks every candidate it examines, so a pass never examines a file twice.
    auto search = [&](CFileItem* after, bool neverCompletedOnly) {
      return SearchFiles(after, [&](CFileItem* file) {
        // A file that is no candidate is passed over without a mark, so it can still be examined
        // in this pass if it becomes one.
        if (!IsBackupCandidate(file) || file->m_bOffered) return false;
        // Also leaves the file unmarked: once no never-completed files are counted, later calls in
        // the same pass can still take it.
        if (neverCompletedOnly && file->m_LastTime != 0) return false;
        file->m_bOffered = true;
        if (EligibleAt(file, now)) return true;
        dueAt = std::min(dueAt, file->m_NextBackupTime);
        return false;
      });
    };
    // While some files have never been backed up, they go first, and files with an earlier backup
    // wait for the second search.
    found = search(m_backupCursor.get(), m_stats.neverCompleted > 0);
    if (!found) {
      // The pass has reached its end. Clearing the marks starts a new one from the top, open to
      // all candidates, which meets the waiting files again and so collects the earliest due time
      // afresh.
      ForEachFile([](CFileItem* file) { file->m_bOffered = false; });
      dueAt = INT64_MAX;
      found = search(nullptr, false);
    }
    // A search that found nothing examined every file: until one changes or dueAt comes,
    // there is nothing to search for.
    if (!found) StartResting(dueAt);
  }
  MoveCursor(m_backupCursor, found);
  if (!found) return nullptr;
  if (tbdVerboseOn()) {
    tbdprintf(TbVerbose(), "CFileList::GetNextBackupJob() returning=%s\n", found->GetFullPath().c_str());
  }
  found->SetInProgress(true);
  m_bDirty = true;
  found->AddRef();
  return CRefPtr<CFileItem>(found);
}

// The limit itself is still allowed: with 3 retries, a file with a fail count of 3 is a candidate
// and one with 4 is not.
bool CFileList::IsBackupCandidate(const CFileItem* file) const {
  return file->StatusValue() == kFilePending && !file->m_bInProgress && file->DeletedValue() == 0 &&
         file->GetFailCount() <= m_nMaxRetries;
}

// The woken list doubles as the flag: if it exists, even empty, the search rests. The call also
// ends a rest whose time has come, so the caller goes straight on to a full search.
bool CFileList::IsResting(int64_t now) {
  if (!m_pRoot || !m_pRoot->FindFolder() || !m_pRoot->FindFolder()->woken) return false;
  if (now < m_nRestUntil) return true;
  StopResting();
  return false;
}

// With INT64_MAX no file is waiting for a time, and the rest lasts until a woken file shortens it
// or StopResting ends it. Without a root there is nothing to rest on.
void CFileList::StartResting(int64_t until) {
  if (!m_pRoot) return;
  m_pRoot->GetFolder().woken = std::make_unique<CFileItem::ChildList>();
  m_nRestUntil = until;
}

// Files still on the woken list need no handing over, as the next call searches the tree again.
void CFileList::StopResting() {
  if (m_pRoot && m_pRoot->FindFolder()) m_pRoot->FindFolder()->woken.reset();
}

// Needs a resting search, since it uses the woken list unchecked. Entries are consumed up to and
// including the file found: with A no candidate, B due later, C due now and D behind them, C is
// returned, A, B and C are erased, and D stays for the next call.
CFileItem* CFileList::TakeWokenFile(int64_t now) {
  CFileItem::ChildList& woken = *m_pRoot->FindFolder()->woken;
  CFileItem* found = nullptr;
  size_t at = 0;
  for (; at < woken.size() && !found; ++at) {
    CFileItem* file = woken[at].get();
    if (!file->IsFile() || !IsBackupCandidate(file) || !InTree(file)) continue;
    if (EligibleAt(file, now)) {
      found = file;  // the tree holds it
    } else {
      // The file leaves the woken list here, so the rest must end by its due time for the full
      // search to find it again.
      m_nRestUntil = std::min(m_nRestUntil, file->m_NextBackupTime);
    }
  }
  woken.erase(woken.begin(), woken.begin() + static_cast<ptrdiff_t>(at));
  return found;
}

// Counts one more failure and marks the file failed once the count passes the limit. With 3
// retries, the first three failures only raise the counts and the fourth stores the code. A forced
// file, or atOnce, goes to at least 4 right away.
void CFileList::SetBackupFailure(CFileItem* item, int32_t code, int32_t nativeError, bool atOnce) {
  CTBCritSec hold(m_lock);
  if (!item) return;
  int32_t count = item->GetFailCount() + 1;
  int32_t total = item->GetTotalFailCount() + 1;
  if (atOnce || item->m_bForceBackup) {
    count = std::max(count, m_nMaxRetries + 1);
    total = std::max(total, m_nMaxRetries + 1);
  }
  item->SetFailCounts(count, total);
  if (count <= m_nMaxRetries) return;
  if (CatalogTraceOn(TB_INFO)) {
    tbdprintf(TB_INFO, "CFileList::SetBackupFailure() path=%s failed count exceeds max retries\n",
              item->GetFullPath().c_str());
  }
  item->SetFailure(code, nativeError);
  item->UpdateLine();
  m_bDirty = true;
}

// Lifts both counts to the limit, so that the one SetBackupFailure adds takes them past it: with 3
// retries, a count of 1 becomes 3, then 4. The lock is entered twice by the same thread, so it has
// to be reentrant.
void CFileList::SetBackupFailedAtOnce(CFileItem* item, int32_t code, int32_t nativeError) {
  CTBCritSec hold(m_lock);
  if (!item) return;
  item->SetFailCounts(std::max(item->GetFailCount(), m_nMaxRetries), std::max(item->GetTotalFailCount(), m_nMaxRetries));
  SetBackupFailure(item, code, nativeError);
}

// Handles a change seen on disk (kFilePending) and a finished backup (kFileBackedUp), which splits
// on whether the stored version is the one the file now has. For another status only the totals
// and the line are refreshed.
void CFileList::UpdateBackupStatus(CFileItem* item, int32_t status, int64_t newSize, int64_t newTime,
                                   int32_t debounceMinutes, const CFileStatus* onDisk) {
  CTBCritSec hold(m_lock);
  if (!item) return;
  if (tbdVerboseOn()) {
    tbdprintf(TbVerbose(),
              "CFileList::UpdateBackupStatus() NewMod=%llx OldMod=%llx (dif=%lld) NewSize=%lld OldSize=%lld path=%s newstatus=%d\n",
              static_cast<unsigned long long>(newTime), static_cast<unsigned long long>(item->m_nModTime),
              static_cast<long long>(newTime - item->m_nModTime), static_cast<long long>(newSize),
              static_cast<long long>(item->m_nSize), item->GetFullPath().c_str(), status);
  }
  const int64_t now = NowFollowingClock();
  const bool counted = InTree(item);
  // The file is taken out of the totals with its old values and put back at the end with its new
  // ones, so its fields must not change before this. The clock is read earlier still, because a
  // step back rewrites times and recounts. An item outside the tree is not in the totals.
  if (counted) Count(m_stats, item, -1, now);
  if (status == kFilePending) {
    // A negative size or a zero time means not given, and the recorded value stays.
    if (newSize >= 0) item->m_nSize = newSize;
    if (newTime != 0) item->m_nModTime = newTime;
    item->StoreState(kFilePending, item->DeletedValue());
    item->m_nBackedUpSize = 0;
    // A resting search looks at woken files only, so without this the change would go unnoticed
    // until the rest ended.
    item->WakeBackupSearch();
    // A file the user asked for at once keeps its failure through its changes: it shows as
    // failed until it is tried again, also while it keeps changing.
    if (!item->m_bForceBackup) item->SetFailCounts(0, item->GetTotalFailCount());
    // A change its running job may not have read goes up after that job.
    if (item->m_bInProgress) item->m_bChangedInProgress = true;
    // A last backup ahead of the clock counts as just now, so the span is never negative. A file
    // never backed up has a last time of 0, which makes the span the whole of now.
    const int64_t since = now - std::min(item->m_LastTime, now);
    const int64_t debounce = int64_t{debounceMinutes} * 60;
    // The server's bounds: a file is not backed up again sooner than the minimum interval
    // after its last backup; between the two intervals each change pushes the backup back by
    // the debounce; past the maximum a set time stays.
    if (item->m_NextBackupTime == 0) {
      if (since > m_nMaxIntervalSecs) {
        item->m_NextBackupTime = now + debounce;
      } else if (since < m_nMinIntervalSecs) {
        WaitForMinInterval(item, now);
      } else {
        item->m_NextBackupTime = now + debounce;
      }
    } else if (since > m_nMinIntervalSecs && since < m_nMaxIntervalSecs) {
      item->m_NextBackupTime = now + debounce;
    }
  } else if (status == kFileBackedUp && StoredOtherVersion(item, newSize, newTime, onDisk)) {
    // What was stored is not the version recorded: the file stays due, at the time its change
    // set, and not sooner than the minimum interval after this backup.
    item->m_bChangedInProgress = false;
    item->SetFailCounts(0, 0);
    item->m_LastTime = now;
    item->SetFailure(0, 0);
    // A due time further off than the minimum interval stands. Otherwise, as the last backup was
    // just set to now, the file becomes due at now plus the minimum.
    if (item->m_NextBackupTime < now + m_nMinIntervalSecs) WaitForMinInterval(item, now);
    item->WakeBackupSearch();
  } else if (status == kFileBackedUp) {
    // A version the catalogue had not seen yet (its change still settling), which the disk
    // still holds, is the file's.
    if (newSize >= 0 && newTime != 0) {
      item->m_nSize = newSize;
      item->m_nModTime = newTime;
    }
    item->StoreState(kFileBackedUp, item->DeletedValue());
    item->m_nBackedUpSize = item->m_nSize;
    item->SetFailCounts(0, 0);
    // Back to no due time, so the next change works one out from this backup instead of keeping an
    // old one.
    item->m_NextBackupTime = 0;
    item->m_bForceBackup = false;
    item->m_LastTime = now;
    item->SetFailure(0, 0);
  }
  if (counted) Count(m_stats, item, 1, now);
  item->UpdateLine();
  m_bDirty = true;
}

// Compares the clock with the highest time seen so far. With a high of 1000, a reading of 998 is
// let pass, while 997 is a step back of 3 seconds and shifts the stored times.
int64_t CFileList::NowFollowingClock() {
  const int64_t now = m_clock.NowSeconds();
  if (now + kClockSlewSecs < m_clockHigh) {
    TakeClockBack(m_clockHigh - now, now);
    // The high mark drops to the new time, or the same step would be applied again on the next
    // call.
    m_clockHigh = now;
  }
  m_clockHigh = std::max(m_clockHigh, now);
  return now;
}

// Keeps the remaining wait of each file. If the clock goes from 1000 to 400, a file due at 1300
// becomes due at 700, still 300 seconds away. One due at 900 was already due and becomes due at
// 400, which is now. A last backup at 950 becomes 400.
void CFileList::TakeClockBack(int64_t step, int64_t now) {
  tbdprintf(TB_WARN, "CFileList, the clock went back %lld s: backup times after now count from now\n",
            static_cast<long long>(step));
  ForEachFile([&](CFileItem* file) {
    if (file->m_LastTime <= now && file->m_NextBackupTime <= now) return;
    file->m_LastTime = std::min(file->m_LastTime, now);
    if (file->m_NextBackupTime > now) file->m_NextBackupTime = std::max(now, file->m_NextBackupTime - step);
    file->UpdateLine();
  });
  // The end of the rest was set by the old clock and could now lie far too late. The totals are
  // counted again for the same reason, as they depend on the time.
  StopResting();
  m_bDirty = true;
  Recount(now);
}

void CFileList::Recount(int64_t now) {
  m_stats = Stats();
  ForEachFile([&](CFileItem* file) { Count(m_stats, file, 1, now); });
}

// Takes effect once for each time m_bDueTimesUnchecked is set, even if no file needed limiting. At
// 1000 with a furthest wait of 600, a file due at 5000 becomes due at 1600; a negative wait counts
// as 0.
void CFileList::LimitDueTimesAfterLoad(int64_t furthestSecs) {
  CTBCritSec hold(m_lock);
  if (!m_bDueTimesUnchecked) return;
  m_bDueTimesUnchecked = false;
  const int64_t now = NowFollowingClock();
  const int64_t latest = now + std::max<int64_t>(0, furthestSecs);
  int32_t limited = 0;
  ForEachFile([&](CFileItem* file) {
    if (file->m_NextBackupTime <= latest) return;
    file->m_NextBackupTime = latest;
    file->UpdateLine();
    ++limited;
  });
  if (limited == 0) return;
  tbdprintf(TB_INFO, "CFileList::LimitDueTimesAfterLoad() %d files were due more than %lld s from now; they are due "
            "by then\n", limited, static_cast<long long>(latest - now));
  StopResting();
  m_bDirty = true;
  Recount(now);
}

// A last backup at 1000 and a minimum of 900 give 1900. If that has already passed, the time is
// still set, the file is eligible at once, and nothing is logged.
void CFileList::WaitForMinInterval(CFileItem* item, int64_t now) {
  item->m_NextBackupTime = std::min(item->m_LastTime, now) + m_nMinIntervalSecs;
  if (item->m_NextBackupTime <= now) return;
  tbdprintf(TB_INFO, "CFileList::UpdateBackupStatus() path=%s waits for the server's minimum interval of %d s: next "
            "backup at %lld\n", item->GetFullPath().c_str(), m_nMinIntervalSecs,
            static_cast<long long>(item->m_NextBackupTime));
}

// Tells whether the file needs another backup after this one. With 10 bytes recorded and 12
// stored, a disk file of 12 bytes and the stored time means the catalogue was behind, so the
// answer is no. If the disk differs from what was stored, or its state is not given, the answer is
// yes and the file stays due.
bool CFileList::StoredOtherVersion(const CFileItem* item, int64_t storedSize, int64_t storedTime,
                                   const CFileStatus* onDisk) {
  if (item->m_bChangedInProgress) return true;
  // Without a stored size and time there is nothing to compare, and the backup counts as that of
  // the recorded version.
  if (storedSize < 0 || storedTime == 0) return false;
  // The recorded size and time are saved with the catalogue, so a change the job missed stays
  // known across a restart, whether it moved the time on or set it back.
  if (item->m_nSize == storedSize && item->m_nModTime == storedTime) return false;
  // A change recorded before the job read the file: the disk still holds what was stored.
  return !onDisk || static_cast<int64_t>(onDisk->m_size) != storedSize ||
         static_cast<int64_t>(onDisk->m_mtime) != storedTime;
}

void CFileList::ResetFailedCount(CFileItem* item) {
  CTBCritSec hold(m_lock);
  if (item) item->ResetFailedCount();
}

void CFileList::ResetAllFailedCounts() {
  CTBCritSec hold(m_lock);
  if (m_pRoot) m_pRoot->ResetFailedCount();
}

void CFileList::RecordBackedUpVersion(CFileItem* item, const CFileItemHistoryEntry& version) {
  if (!item || item->IsDirectory()) return;
  CTBCritSec hold(m_lock);
  item->RecordBackedUpVersion(version);
  m_bDirty = true;
}

std::vector<CFileItemHistoryEntry> CFileList::GetRecordedVersions(const std::string& path) {
  CTBCritSec hold(m_lock);
  std::vector<CFileItemHistoryEntry> versions;
  CRefPtr<CFileItem> item = m_pRoot ? m_pRoot->FindChild(path, false) : nullptr;
  if (!item || item->IsDirectory()) return versions;
  // Starts at 1, so entry 0 is not returned, and entries with a negative owner are left out.
  for (int32_t i = 1; i < item->GetHistoryCount(); ++i) {
    const CFileItemHistoryEntry entry = item->GetHistory(i);
    if (entry.m_nOwnerUid >= 0) versions.push_back(entry);
  }
  return versions;
}

void CFileList::ForgetRecordedOwners() {
  CTBCritSec hold(m_lock);
  ForEachFile([](CFileItem* file) { file->ForgetRecordedOwners(); });
  m_bDirty = true;
}

// The items carry their own references, so the caller can use them after the lock is released.
// Backup and restore jobs set the same mark, so both kinds are listed.
std::vector<CRefPtr<CFileItem>> CFileList::GetInProgressItems() {
  CTBCritSec hold(m_lock);
  std::vector<CRefPtr<CFileItem>> items;
  ForEachFile([&](CFileItem* file) {
    if (!file->m_bInProgress) return;
    file->AddRef();
    items.emplace_back(file);
  });
  return items;
}

// Goes by the total count, which a change to the file does not reset. A failed file that has
// changed since is therefore still listed, though HasFailedItems, which goes by the current count,
// may no longer report it.
std::vector<CRefPtr<CFileItem>> CFileList::GetFailedItems() {
  CTBCritSec hold(m_lock);
  std::vector<CRefPtr<CFileItem>> items;
  ForEachFile([&](CFileItem* file) {
    if (file->GetTotalFailCount() <= m_nMaxRetries) return;
    file->AddRef();
    items.emplace_back(file);
  });
  return items;
}

bool CFileList::HasFailedItems() {
  CTBCritSec hold(m_lock);
  bool any = false;
  ForEachFile([&](CFileItem* file) { any = any || file->GetFailCount() > m_nMaxRetries; });
  return any;
}

// Hands out each kind of deletion once: null means nothing new since the last call. A file with
// the kDeletedByRules bit belongs to the rules list, whatever other bits it has.
std::unique_ptr<std::vector<std::string>> CFileList::GetDeletedItems(bool byRules) {
  CTBCritSec hold(m_lock);
  // Has to be a reference, so that the reset below reaches the member.
  bool& pending = byRules ? m_bRuleDeletedPending : m_bDeletedPending;
  if (!pending) return nullptr;
  pending = false;
  auto paths = std::make_unique<std::vector<std::string>>();
  ForEachFile([&](CFileItem* file) {
    const int32_t flags = file->DeletedValue();
    const bool wanted = byRules ? (flags & kDeletedByRules) != 0 : flags != 0 && (flags & kDeletedByRules) == 0;
    if (wanted) paths->push_back(file->GetFullPath());
  });
  return paths;
}

// Running totals are cheap but were built up at different times; without them the list is walked
// and each file is counted against the current time.
void CFileList::GetStats(int32_t& files, int32_t& pendingReady, int32_t& pendingWaiting,
                         int32_t& completed, int32_t& neverCompleted, int64_t& totalBytes,
                         int64_t& backedUpBytes, int64_t& waitingBytes, bool useRunningTotals) {
  CTBCritSec hold(m_lock);
  if (!useRunningTotals) {
    const uint32_t start = m_clock.TickMs();
    Recount(NowFollowingClock());
    const uint32_t end = m_clock.TickMs();
    // The unsigned difference stays right when the tick counter wraps: from 4294967246 to 50 is
    // 100 ms.
    if (end - m_dwLastWalkLogTick > kWalkLogIntervalMs) {
      tbdprintf(TB_INFO, "CFileList::GetStats() list walk time=%dms\n", static_cast<int>(end - start));
      m_dwLastWalkLogTick = end;
    }
  }
  Report(m_stats, files, pendingReady, pendingWaiting, completed, neverCompleted, totalBytes, backedUpBytes,
         waitingBytes);
}

void CFileList::Report(const Stats& stats, int32_t& files, int32_t& pendingReady, int32_t& pendingWaiting,
                       int32_t& completed, int32_t& neverCompleted, int64_t& totalBytes, int64_t& backedUpBytes,
                       int64_t& waitingBytes) {
  files = stats.files;
  // Running totals are adjusted file by file at different times, so the two pending counts and the
  // waiting bytes are kept from showing below zero.
  pendingReady = std::max(0, stats.pendingReady);
  pendingWaiting = std::max(0, stats.pendingWaiting);
  completed = stats.completed;
  neverCompleted = stats.neverCompleted;
  totalBytes = stats.totalBytes;
  backedUpBytes = stats.backedUpBytes;
  waitingBytes = std::max<int64_t>(0, stats.waitingBytes);
}

// In a windowed list the files are visited one by one, and those outside the window get the same
// mark later through RestoreMarkAgain. Otherwise the root passes the request down the tree.
void CFileList::MarkForRestore(const std::string& path, const std::string& target, int64_t lastWriteTime,
                               int32_t& count, int64_t& bytes, const CRestoreRequester& requester,
                               int32_t* kept, const CFileItem::FolderReach& mayReach) {
  CTBCritSec hold(m_lock);
  if (m_window.IsWindowed()) {
    ForEachListed(
        [&](CFileItem* file) {
          file->MarkForRestore(path, target, lastWriteTime, count, bytes, requester, kept, mayReach);
        },
        RestoreMarkAgain(path, target, lastWriteTime, requester, mayReach));
  } else if (m_pRoot) {
    m_pRoot->MarkForRestore(path, target, lastWriteTime, count, bytes, requester, kept, mayReach);
  }
}

// Returns false, with nothing marked, if the folder is not found or is a file. True says that the
// folder exists, not that a file in it was marked.
bool CFileList::MarkForRestoreUnder(const std::string& folder, const std::string& target, int64_t lastWriteTime,
                                    int32_t& count, int64_t& bytes, const CRestoreRequester& requester,
                                    int32_t* kept, const CFileItem::FolderReach& mayReach) {
  CTBCritSec hold(m_lock);
  CRefPtr<CFileItem> dir = FindItem(folder);
  if (!dir || !dir->IsDirectory()) return false;
  if (m_window.IsWindowed()) {
    ForEachListed(
        [&](CFileItem* file) {
          file->MarkForRestore(folder, target, lastWriteTime, count, bytes, requester, kept, mayReach);
        },
        RestoreMarkAgain(folder, target, lastWriteTime, requester, mayReach));
  } else {
    dir->MarkForRestore(folder, target, lastWriteTime, count, bytes, requester, kept, mayReach);
  }
  return true;
}

// Clears the marks of one requester and returns the ids of the jobs still running for them.
// Clearing a mark stops no job here; that is left to the caller.
std::vector<qb::platform::GuidBytes> CFileList::CancelRestoreOf(int32_t uid) {
  CTBCritSec hold(m_lock);
  std::vector<qb::platform::GuidBytes> running;
  ForEachListed(
      [&](CFileItem* file) {
        if (!file->m_bRestore || file->GetRestoreRequester().uid != uid) return;
        // The requester and the job id are read before the mark is cleared. A running file whose
        // job id is still empty is not reported.
        if (file->m_bInProgress && file->GetJobId() != qb::platform::GuidBytes{}) running.push_back(file->GetJobId());
        file->ClearRestore(false);
      },
      [uid](CFileItem* file) {
        if (file->m_bRestore && file->GetRestoreRequester().uid == uid) file->ClearRestore(false);
      });
  m_bDirty = true;
  return running;
}

// The path is not used: the marks of all listed files are cleared, and the next restore search
// begins at the top.
void CFileList::CancelRestore(const std::string& /*path*/) {
  CTBCritSec hold(m_lock);
  auto clear = [](CFileItem* file) { file->ClearRestore(false); };
  ForEachListed(clear, clear);
  m_restoreCursor.reset();
}

CRefPtr<CFileItem> CFileList::GetNextRestoreItem() {
  CTBCritSec hold(m_lock);
  auto waiting = [](CFileItem* file) { return file->m_bRestore && !file->m_bInProgress; };
  CFileItem* found = SearchFiles(m_restoreCursor.get(), waiting);
  // Wraps round to files before the cursor. Without a cursor the first search already began at the
  // top, so a second would find nothing new.
  if (!found && m_restoreCursor) found = SearchFiles(nullptr, waiting);
  MoveCursor(m_restoreCursor, found);
  if (!found) return nullptr;
  found->SetInProgress(true);
  found->AddRef();
  return CRefPtr<CFileItem>(found);
}

// A file being restored counts as long as its mark is set. Files outside the window are not in the
// walk, so their counts are added per requester.
std::map<int32_t, int32_t> CFileList::GetRestoreWaitingByRequester() {
  CTBCritSec hold(m_lock);
  std::map<int32_t, int32_t> waiting;
  ForEachFile([&](CFileItem* file) {
    if (file->m_bRestore) ++waiting[file->GetRestoreRequester().uid];
  });
  for (const auto& [uid, files] : m_window.OutsideByRequester()) waiting[uid] += files;
  return waiting;
}

// The total covers waiting and restored files, and a file with both marks counts once, as waiting.
// With 3 waiting and 2 done in the list, 4 waiting outside the window and 1 restored and gone,
// waiting is 7 and the total is 10.
void CFileList::GetRestoreCounts(int32_t& waiting, int64_t& waitingBytes, int32_t& total) {
  CTBCritSec hold(m_lock);
  waiting = 0;
  waitingBytes = 0;
  total = 0;
  ForEachFile([&](CFileItem* file) {
    if (file->m_bRestore) {
      ++waiting;
      waitingBytes += file->m_nSize;
      ++total;
    } else if (file->m_bRestoreDone) {
      ++total;
    }
  });
  // A window's files outside it, and those that left it.
  waiting += m_window.OutsideWaiting();
  waitingBytes += m_window.OutsideWaitingBytes();
  total += m_window.OutsideWaiting() + m_window.RestoredGone();
}
