#include "service/CDrvEvtCache.h"

#include <algorithm>
#include <shared_mutex>

#include "catalog/CFileList.h"
#include "catalog/CRuleMgr.h"
#include "common/FileHelpers.h"
#include "platform/Clock.h"
#include "platform/FileAttributes.h"
#include "service/CBkScanThread.h"
#include "service/CJobSourceThread.h"
#include "service/CRegSettings.h"
#include "service/CShellUpdateThread.h"
#include "service/ServiceGlobals.h"

namespace {
// Pending paths at once after which the pool is given back when everything has settled.
constexpr size_t kPoolKeepPaths = 4096;

template <class Map>
void DropAll(Map& map, std::pmr::memory_resource* pool) {
  Map fresh(pool);
  map.swap(fresh);
}
}  // namespace

CDrvEvtCache::CDrvEvtCache(const std::string& name, int intervalMs, Clock clock)
    : CBaseWorkerThread(name, intervalMs), m_clock(clock ? std::move(clock) : Clock(qb::platform::MonotonicMs)) {}

CDrvEvtCache::~CDrvEvtCache() {
  std::lock_guard<std::mutex> hold(m_lock);
  m_turnCreated.clear();
  m_turnDeleted.clear();
  DropAll(m_creations, &m_pool);
  DropAll(m_deletions, &m_pool);
  DropAll(m_modified, &m_pool);
  DropAll(m_turnModified, &m_pool);
}

int64_t CDrvEvtCache::NowSeconds() const { return static_cast<int64_t>(m_clock() / 1000); }

void CDrvEvtCache::SetTurnHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> hold(m_hookLock);
  m_hook = std::move(hook);
}

void CDrvEvtCache::AddModified(std::string_view path) {
  std::lock_guard<std::mutex> hold(m_lock);
  AddModifiedLocked(path);
}

void CDrvEvtCache::AddTimeSet(std::string_view path) {
  std::lock_guard<std::mutex> hold(m_lock);
  AddModifiedLocked(path, true);
}

void CDrvEvtCache::AddModifiedLocked(std::string_view path, bool timeOnly) {
  if (auto known = m_modified.find(path); known != m_modified.end()) {
    known->second.timeOnly = known->second.timeOnly && timeOnly;
    return;
  }
  m_modified.emplace(std::piecewise_construct, std::forward_as_tuple(path),
                     std::forward_as_tuple(Modification{m_arrivals++, timeOnly}));
  m_highWater = std::max(m_highWater, m_creations.size() + m_deletions.size() + m_modified.size());
}

void CDrvEvtCache::AddDelete(std::string_view path, bool catalogued) {
  std::lock_guard<std::mutex> hold(m_lock);
  AddDeleteLocked(path, catalogued);
}

void CDrvEvtCache::AddDeleteLocked(std::string_view path, bool catalogued) {
  // Created and deleted within the settling time: no trace in the catalogue.
  if (auto created = m_creations.find(path); created != m_creations.end()) {
    m_creations.erase(created);
    return;
  }
  if (!catalogued) return;
  auto deletion = m_deletions.find(path);
  if (deletion == m_deletions.end()) {
    deletion = m_deletions.emplace(std::piecewise_construct, std::forward_as_tuple(path), std::forward_as_tuple()).first;
  }
  deletion->second.push_back(NowSeconds());
  m_highWater = std::max(m_highWater, m_creations.size() + m_deletions.size() + m_modified.size());
}

void CDrvEvtCache::AddFolderDelete(std::string_view folder) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_folderDeletions.emplace_back(std::string(folder), NowSeconds());
}

bool CDrvEvtCache::CancelDeletionLocked(std::string_view path) {
  const auto deletion = m_deletions.find(path);
  if (deletion == m_deletions.end()) return false;
  deletion->second.pop_back();
  if (deletion->second.empty()) m_deletions.erase(deletion);
  return true;
}

void CDrvEvtCache::AddCreate(std::string_view path, bool rulesAccepted) {
  std::lock_guard<std::mutex> hold(m_lock);
  AddCreateLocked(path, rulesAccepted);
}

void CDrvEvtCache::AddCreateLocked(std::string_view path, bool rulesAccepted) {
  if (m_creations.find(path) != m_creations.end()) return;
  // Deleted and created again within the settling time: a modification.
  if (CancelDeletionLocked(path)) {
    AddModifiedLocked(path);
    return;
  }
  if (!rulesAccepted) {
    CRuleMgr* rules = g_ruleMgr.Get();
    m_feedPath.assign(path);
    if (!rules || !rules->PassesRules(m_feedPath)) return;
  }
  m_creations.emplace(std::piecewise_construct, std::forward_as_tuple(path), std::forward_as_tuple(NowSeconds()));
  m_highWater = std::max(m_highWater, m_creations.size() + m_deletions.size() + m_modified.size());
}

void CDrvEvtCache::AddRename(std::string_view oldPath, std::string_view newPath) {
  std::lock_guard<std::mutex> hold(m_lock);
  // A name made within the settling time and renamed away (a save through a temporary name)
  // leaves no trace of its own, as when it is deleted.
  if (auto created = m_creations.find(oldPath); created != m_creations.end()) m_creations.erase(created);
  // Renamed onto a name just deleted: a modification of that name.
  if (CancelDeletionLocked(newPath)) {
    AddModifiedLocked(newPath);
    return;
  }
  CFileList* list = g_fileList.Get();
  m_feedPath.assign(oldPath);
  if (list && list->FindItem(m_feedPath)) AddDeleteLocked(oldPath);

  CRuleMgr* rules = g_ruleMgr.Get();
  m_feedPath.assign(newPath);
  if (!rules || !rules->PassesRules(m_feedPath)) return;
  if (list) {
    // An item marked deleted comes back.
    if (CRefPtr<CFileItem> item = list->FindItem(m_feedPath)) {
      CTBCritSec hold(list->GetLock());
      item->SetDeletedFlags(0);
    }
  }
  AddCreateLocked(newPath, true);
  ShellRefreshPath(std::string(newPath));
  AddModifiedLocked(newPath);
}

CDrvEvtCache::PendingView CDrvEvtCache::GetPending() {
  std::lock_guard<std::mutex> hold(m_lock);
  PendingView view;
  for (const auto& [path, time] : m_creations) view.creations.emplace_back(path);
  for (const auto& [path, times] : m_deletions) view.deletions.insert(view.deletions.end(), times.size(), std::string(path));
  for (const auto& [path, modification] : m_modified) view.modified.emplace_back(path);
  for (const auto& [folder, time] : m_folderDeletions) view.folderDeletions.push_back(folder);
  std::sort(view.folderDeletions.begin(), view.folderDeletions.end());
  std::sort(view.creations.begin(), view.creations.end());
  std::sort(view.deletions.begin(), view.deletions.end());
  std::sort(view.modified.begin(), view.modified.end());
  return view;
}

void CDrvEvtCache::TakeSettledLocked(int64_t now) {
  // 1. Deletions older than the settling time settle; no pending deletion is also modified.
  for (auto it = m_deletions.begin(); it != m_deletions.end();) {
    if (auto modified = m_modified.find(it->first); modified != m_modified.end()) m_modified.erase(modified);
    std::pmr::vector<int64_t>& times = it->second;
    const auto waiting = std::find_if(times.begin(), times.end(), [&](int64_t t) { return now - t <= kSettleSeconds; });
    if (waiting == times.end()) {
      auto next = std::next(it);
      m_turnDeleted.push_back(m_deletions.extract(it));
      it = next;
      continue;
    }
    if (waiting != times.begin()) {
      m_turnDeletedAgain.emplace_back(it->first);
      times.erase(times.begin(), waiting);
    }
    ++it;
  }
  // Folders moved away, in the order they went.
  while (!m_folderDeletions.empty() && now - m_folderDeletions.front().second > kSettleSeconds) {
    m_turnFolders.push_back(std::move(m_folderDeletions.front().first));
    m_folderDeletions.erase(m_folderDeletions.begin());
  }
  // 2. Creations older than the settling time.
  for (auto it = m_creations.begin(); it != m_creations.end();) {
    if (now - it->second > kSettleSeconds) {
      auto next = std::next(it);
      m_turnCreated.push_back(m_creations.extract(it));
      it = next;
    } else {
      ++it;
    }
  }
  // 3. Every modification, in the order they came.
  m_turnModified.swap(m_modified);
  m_turnOrder.clear();
  for (const auto& [path, modification] : m_turnModified) {
    m_turnOrder.push_back(
        {modification.arrival, &path, m_creations.find(path) != m_creations.end(), modification.timeOnly});
  }
  std::sort(m_turnOrder.begin(), m_turnOrder.end(),
            [](const TurnModified& a, const TurnModified& b) { return a.arrival < b.arrival; });
}

void CDrvEvtCache::ApplyTurn() {
  CFileList* list = g_fileList.Get();
  if (!list) return;
  CRegSettings* settings = g_regSettings.Get();
  const int32_t debounce = settings ? settings->m_FileDebounceTime.GetValue() : 0;

  auto markDeleted = [&](std::string_view path) {
    m_turnPath.assign(path);
    if (CRefPtr<CFileItem> item = list->FindItem(m_turnPath)) list->SetItemDeleted(item.get(), false);
  };
  for (auto& node : m_turnDeleted) markDeleted(node.key());
  for (const std::string& path : m_turnDeletedAgain) markDeleted(path);
  for (const std::string& folder : m_turnFolders) MarkGoneUnder(*list, folder);

  // 1 when the file at m_turnPath is a regular one that holds data, 0 when it is not (a link,
  // never followed, a fifo, a socket or an empty file: the disk walk takes none of them), -1
  // when it cannot be examined. A new item takes the status read here.
  CFileStatus examined;
  auto holdsData = [&] {
    if (!GetFileStatusLong(m_turnPath, examined)) return -1;
    return (examined.m_attribute & qb::platform::kAttrArchive) && examined.m_size != 0 ? 1 : 0;
  };
  for (auto& node : m_turnCreated) {
    m_turnPath.assign(node.key());
    // A file gone already leaves no trace; one that cannot be examined otherwise is left to
    // the job.
    const int holds = holdsData();
    if (holds < 0 && !PathFileExists(m_turnPath)) continue;
    if (holds != 0 && list->AddItem(m_turnPath, debounce, holds > 0 ? &examined : nullptr)) {
      ShellRefreshPath(m_turnPath);
    }
  }

  CRuleMgr* rules = g_ruleMgr.Get();
  for (const TurnModified& modified : m_turnOrder) {
    m_turnPath.assign(*modified.path);
    CRefPtr<CFileItem> item = list->FindItem(m_turnPath);
    if (!item) {
      // A file that was empty when its creation settled enters once it holds data; one whose
      // creation still settles waits for it.
      if (!modified.creationPending && rules && rules->PassesRules(m_turnPath) && holdsData() == 1 &&
          list->AddItem(m_turnPath, debounce, &examined)) {
        ShellRefreshPath(m_turnPath);
      }
      continue;
    }
    // A file that cannot be examined (locked, gone) keeps its stored size and time.
    int64_t size = -1;
    int64_t time = 0;
    CFileStatus status;
    if (GetFileStatusLong(m_turnPath, status)) {
      size = static_cast<int64_t>(status.m_size);
      time = static_cast<int64_t>(status.m_mtime);
    }
    int32_t before;
    {
      CTBCritSec hold(list->GetLock());
      // A time set back to what the catalogue holds (with the same size) changes nothing.
      if (modified.timeOnly && size >= 0 && item->GetSize() == size && item->GetModTime() == time &&
          item->GetDeletedFlags() == 0) {
        continue;
      }
      before = item->GetStatus();
      list->UpdateBackupStatus(item.get(), kFilePending, size, time, debounce);
    }
    if (before != kFilePending) ShellRefreshPath(m_turnPath);
    // A file written under one of its names: its other names in the folders changed with it.
    if (!modified.timeOnly && size >= 0 && (status.m_attribute & qb::platform::kAttrArchive) && status.m_links > 1) {
      if (CBkScanThread* scanner = g_bkScanThread.Get()) scanner->RequestLinkedChange(m_turnPath);
    }
  }
  // Files that became due are queued by the job source's next pass: wake it for that pass
  // instead of leaving them to the end of its interval.
  if (!m_turnCreated.empty() || !m_turnOrder.empty()) {
    if (CJobSourceThread* jobSource = g_jobSourceThread.Get()) jobSource->WakeForWork();
  }
}

void CDrvEvtCache::MarkGoneUnder(CFileList& list, const std::string& folder) {
  // Examined without the catalogue's lock: a folder may hold many files.
  for (const CRefPtr<CFileItem>& file : list.GetLiveFilesUnder(folder)) {
    file->GetFullPath(m_turnPath);
    if (!PathFileExists(m_turnPath)) list.SetItemDeleted(file.get(), false);
  }
}

void CDrvEvtCache::EndTurnLocked() {
  m_turnCreated.clear();
  m_turnFolders.clear();
  m_turnDeleted.clear();
  m_turnDeletedAgain.clear();
  m_turnOrder.clear();
  m_turnModified.clear();
  if (m_highWater > kPoolKeepPaths && m_creations.empty() && m_deletions.empty() && m_modified.empty()) {
    DropAll(m_creations, &m_pool);
    DropAll(m_deletions, &m_pool);
    DropAll(m_modified, &m_pool);
    DropAll(m_turnModified, &m_pool);
    m_pool.release();
    m_highWater = 0;
  }
}

int CDrvEvtCache::DoWork() {
  {
    std::lock_guard<std::mutex> hold(m_hookLock);
    if (m_hook) m_hook();
  }
  // The catalogue, the rules and the settings stay while the guard is held.
  std::shared_lock guard(g_componentsGuard);
  const int64_t now = NowSeconds();
  {
    std::lock_guard<std::mutex> hold(m_lock);
    TakeSettledLocked(now);
  }
  ApplyTurn();
  std::lock_guard<std::mutex> hold(m_lock);
  EndTurnLocked();
  return 0;
}
