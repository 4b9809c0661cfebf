// The catalogue tree: building, searching and changing it.
#include "catalog/CFileList.h"

#include "catalog/CCatalogText.h"
#include "catalog/CatalogTrace.h"
#include "trace/Trace.h"

namespace {

// A directory's files from firstFile on, then its subdirectories from firstDir on, each
// searched whole.
CFileItem* SearchDirectory(CFileItem* dir, size_t firstFile, size_t firstDir,
                           const std::function<bool(CFileItem*)>& visit) {
  // Both loops index the same mixed child list. With children a.txt, sub/, b.txt, firstFile 1 and
  // firstDir 0, b.txt is tried first and then everything in sub/; a.txt is passed over.
  const CFileItem::ChildList& children = dir->GetChildren();
  for (size_t i = firstFile; i < children.size(); ++i) {
    if (children[i]->IsFile() && visit(children[i].get())) return children[i].get();
  }
  for (size_t i = firstDir; i < children.size(); ++i) {
    if (!children[i]->IsDirectory()) continue;
    if (CFileItem* found = SearchDirectory(children[i].get(), 0, 0, visit)) return found;
  }
  return nullptr;
}

// Follows child order as it stands, files and folders mixed, unlike SearchDirectory. The loop runs
// over the live child list, so visit must not add or take out children.
void VisitDepthFirst(CFileItem* dir, const std::function<void(CFileItem*)>& visit) {
  for (const auto& child : dir->GetChildren()) {
    if (child->IsDirectory()) {
      VisitDepthFirst(child.get(), visit);
    } else {
      visit(child.get());
    }
  }
}

}  // namespace

// m_env is read from m_clock, so m_clock has to stay declared before it: members are initialised
// in declaration order.
CFileList::CFileList(ICatalogClock* clock)
    : m_clock(clock ? *clock : ICatalogClock::System()), m_env(m_clock.GetEnv()) {
  NewRoot();
}

// m_clock refers to the object m_ownClock holds, so m_ownClock must stay declared ahead of it.
CFileList::CFileList(qb::platform::Env& env)
    : m_ownClock(std::make_unique<CEnvCatalogClock>(env)), m_clock(*m_ownClock), m_env(env) {
  NewRoot();
}

CFileList::~CFileList() { ReleaseTree(); }

void CFileList::NewRoot() {
  m_pRoot = CFileItem::NewForPath(std::string(), true, nullptr);
}

// The cursors hold references of their own; they are dropped first so that none keeps a file of
// the old tree or serves as a starting point in the next one.
void CFileList::ReleaseTree() {
  m_backupCursor.reset();
  m_scanCursor.reset();
  m_restoreCursor.reset();
  m_pRoot.reset();
}

// Climbs from the item to the root and checks at each step that the parent's slot at the item's
// index really holds it. A parent pointer alone does not prove membership, since an item taken out
// may still be held by a cursor or caller.
bool CFileList::InTree(const CFileItem* item) const {
  if (!item || !m_pRoot) return false;
  for (const CFileItem* at = item; at != m_pRoot.get(); at = at->m_pParent) {
    const CFileItem* parent = at->m_pParent;
    if (!parent) return false;
    const CFileItem::ChildList& siblings = parent->GetChildren();
    if (at->m_nIndexInParent >= siblings.size() || siblings[at->m_nIndexInParent].get() != at) {
      return false;
    }
  }
  return true;
}

// Reads the file's current status, times and size, so a change to a counted file needs sign -1
// before it and sign 1 after it. A pending file of 1000 bytes, never completed and not yet due,
// adds 1 to files, pendingWaiting and neverCompleted, and 1000 to totalBytes and waitingBytes.
void CFileList::Count(Stats& stats, const CFileItem* file, int sign, int64_t now) {
  const int64_t size = file->m_nSize * sign;
  stats.files += sign;
  stats.totalBytes += size;
  const bool completed = file->m_LastTime != 0;
  // A pending file with an earlier completed backup still counts as backed up, with its present
  // size.
  if (file->StatusValue() == kFileBackedUp || (file->StatusValue() == kFilePending && completed)) {
    stats.backedUpBytes += size;
  }
  if (file->StatusValue() == kFilePending) {
    // Not due before its time, whether it was ever backed up or not (a copy just restored
    // elsewhere waits a day).
    if (now < file->m_NextBackupTime) {
      stats.pendingWaiting += sign;
      stats.waitingBytes += size;
    } else {
      stats.pendingReady += sign;
    }
  }
  if (completed) {
    stats.completed += sign;
  } else {
    stats.neverCompleted += sign;
  }
}

CFileItem* CFileList::SearchFiles(CFileItem* after, const std::function<bool(CFileItem*)>& visit) {
  if (!m_pRoot) return nullptr;
  // A cursor whose file has left the tree gives no position, so the search begins again at the
  // root.
  if (!after || !after->IsFile() || !InTree(after)) return SearchDirectory(m_pRoot.get(), 0, 0, visit);
  CFileItem* dir = after->m_pParent;
  // The file's own directory is finished first: the files after it, then all its subdirectories
  // from index 0, because none of them comes before a file in search order.
  if (CFileItem* found = SearchDirectory(dir, after->m_nIndexInParent + 1, 0, visit)) return found;
  // While climbing, only later sibling directories are searched, since each parent's files came
  // before its subdirectories. After the last file of a/b/ come the directories after b/ in a/,
  // then those after a/ in the root; at the root the search ends without wrapping round.
  for (CFileItem* child = dir; child != m_pRoot.get(); child = child->m_pParent) {
    CFileItem* parent = child->m_pParent;
    const CFileItem::ChildList& siblings = parent->GetChildren();
    for (size_t i = child->m_nIndexInParent + 1; i < siblings.size(); ++i) {
      if (!siblings[i]->IsDirectory()) continue;
      if (CFileItem* found = SearchDirectory(siblings[i].get(), 0, 0, visit)) return found;
    }
  }
  return nullptr;
}

void CFileList::ForEachFile(const std::function<void(CFileItem*)>& visit) {
  if (m_pRoot) VisitDepthFirst(m_pRoot.get(), visit);
}

void CFileList::GetStatsUnder(const std::string& folder, int32_t& files, int32_t& pendingReady,
                              int32_t& pendingWaiting, int32_t& completed, int32_t& neverCompleted,
                              int64_t& totalBytes, int64_t& backedUpBytes, int64_t& waitingBytes) {
  CTBCritSec hold(m_lock);
  Stats stats;
  CRefPtr<CFileItem> dir = FindItem(folder);
  if (dir && dir->IsDirectory()) {
    // One time serves the whole walk, so files are split into ready and waiting at the same
    // instant.
    const int64_t now = m_clock.NowSeconds();
    VisitDepthFirst(dir.get(), [&](CFileItem* file) { Count(stats, file, 1, now); });
  }
  Report(stats, files, pendingReady, pendingWaiting, completed, neverCompleted, totalBytes, backedUpBytes,
         waitingBytes);
}

bool CFileList::HasFailedItemsUnder(const std::string& folder) {
  CTBCritSec hold(m_lock);
  bool any = false;
  CRefPtr<CFileItem> dir = FindItem(folder);
  if (dir && dir->IsDirectory()) {
    // The count must exceed the limit: with 3 retries, a file counts as failed from its fourth
    // failure on.
    VisitDepthFirst(dir.get(), [&](CFileItem* file) { any = any || file->GetFailCount() > m_nMaxRetries; });
  }
  return any;
}

CFileItem* CFileList::MoveCursor(CRefPtr<CFileItem>& cursor, CFileItem* found) {
  // reset takes over a reference instead of adding one, so it is added here. Adding it first also
  // keeps the item alive when the cursor already stands on it.
  if (found) found->AddRef();
  cursor.reset(found);
  return found;
}

CRefPtr<CFileItem> CFileList::AddItem(const std::string& path, int32_t debounceMinutes, const CFileStatus* known) {
  CTBCritSec hold(m_lock);
  // Has to come before the back() call below, which is undefined on an empty string.
  if (path.size() < 2) {
    tbdprintf(TB_ERROR, "CFileList::AddItem() ERROR - %s path too short\n", path.c_str());
    return nullptr;
  }
  if (path.back() == '/') {
    tbdprintf(TB_ERROR, "CFileList::AddItem() ERROR - %s item path ends in backlash! \n", path.c_str());
    return nullptr;
  }
  if (!CCatalogText::IsCleanAbsolutePath(path)) {
    tbdprintf(TB_ERROR, "CFileList::AddItem() ERROR - %s path is not absolute or has empty, . or .. parts\n",
              path.c_str());
    return nullptr;
  }
  if (!m_pRoot) return nullptr;
  int existed = 0;
  CRefPtr<CFileItem> item = m_pRoot->AddChild(path, false, existed, known);
  tbdprintf(TbVerbose(), "CFileList::AddItem() path=%s\n", path.c_str());
  if (!item) {
    tbdprintf(TB_ERROR, "CFileList::AddItem() ERROR - root returned NULL pItem! \n");
    return nullptr;
  }
  const int64_t now = m_clock.NowSeconds();
  // The old contribution goes out before the due time changes, as Count reads that time; a new
  // item has none to take out.
  if (existed) Count(m_stats, item.get(), -1, now);
  // Widened to 64 bits before multiplying; a debounce of 5 minutes gives now + 300.
  item->m_NextBackupTime = now + int64_t{debounceMinutes} * 60;
  // A resting backup search looks only at woken files, so a known file whose due time moved must
  // be announced to it.
  if (existed) item->WakeBackupSearch();
  Count(m_stats, item.get(), 1, now);
  item->UpdateLine();
  m_bDirty = true;
  return item;
}

CRefPtr<CFileItem> CFileList::FindItem(const std::string& path) {
  CTBCritSec hold(m_lock);
  return m_pRoot ? m_pRoot->FindChild(path, false) : nullptr;
}

bool CFileList::RemoveItem(const std::string& path) {
  CTBCritSec hold(m_lock);
  if (!m_pRoot || path.empty() || path.back() == '/') return false;
  // The true argument takes the file out of the tree; the returned reference keeps it alive for
  // the count below.
  CRefPtr<CFileItem> item = m_pRoot->FindChild(path, true);
  if (!item) return false;
  tbdprintf(TB_INFO, "CFileList::RemoveItem() path=%s\n", path.c_str());
  Count(m_stats, item.get(), -1, m_clock.NowSeconds());
  m_bDirty = true;
  return true;
}

void CFileList::SetItemDeleted(CFileItem* item, bool byRules) {
  CTBCritSec hold(m_lock);
  if (!item) return;
  if (CatalogTraceOn(TB_INFO)) {
    tbdprintf(TB_INFO,
              byRules ? "CFileList::SetItemDeleted() (due to rules) path=%s\n"
                      : "CFileList::SetItemDeleted() (not due to rules) path=%s\n",
              item->GetFullPath().c_str());
  }
  // Each kind of deletion has its own flag, because GetDeletedItems reports the two kinds
  // separately. The statistics stay unchanged, as the file remains in the tree.
  if (byRules) {
    m_bRuleDeletedPending = true;
  } else {
    m_bDeletedPending = true;
  }
  item->SetDeletedFlags(kDeleted | (byRules ? kDeletedByRules : 0));
  m_bDirty = true;
}

int32_t CFileList::GetItemStatus(const std::string& path) {
  CTBCritSec hold(m_lock);
  CRefPtr<CFileItem> item = m_pRoot ? m_pRoot->FindChild(path, false) : nullptr;
  if (!item) return kFileNotInList;
  // Tested before the stored status, so a file over the limit reads as failed even while it is
  // still pending.
  if (item->GetFailCount() > m_nMaxRetries) return kFileFailed;
  return item->GetStatus();
}

std::unique_ptr<std::vector<std::string>> CFileList::GetAllFilePaths() {
  CTBCritSec hold(m_lock);
  if (!m_pRoot) return nullptr;
  auto paths = std::make_unique<std::vector<std::string>>();
  ForEachFile([&](CFileItem* file) { paths->push_back(file->GetFullPath()); });
  return paths;
}

std::vector<CFileItem*> CFileList::GetAllFolders() {
  CTBCritSec hold(m_lock);
  std::vector<CFileItem*> list;
  if (m_pRoot) m_pRoot->CollectFolders(list);
  return list;
}

std::vector<CFileItem*> CFileList::GetAllFiles() {
  CTBCritSec hold(m_lock);
  std::vector<CFileItem*> list;
  if (m_pRoot) m_pRoot->CollectFiles(list);
  return list;
}

std::vector<CRefPtr<CFileItem>> CFileList::GetLiveFilesUnder(const std::string& folder) {
  std::vector<CRefPtr<CFileItem>> files;
  CRefPtr<CFileItem> dir = FindItem(folder);
  if (!dir || !dir->IsDirectory()) return files;
  std::vector<CFileItem*> under;
  CTBCritSec hold(m_lock);
  dir->CollectFiles(under);
  for (CFileItem* file : under) {
    if (file->GetDeletedFlags() != 0) continue;
    // CollectFiles gives plain pointers, so each file kept gets its own reference while the lock
    // is held; the result can then outlive it.
    file->AddRef();
    files.emplace_back(file);
  }
  return files;
}

void CFileList::ResetScanCursor() {
  CTBCritSec hold(m_lock);
  // The marks are cleared along with the cursor: they keep a pass from returning a file twice when
  // the cursor's file leaves the tree and the search starts over.
  ForEachFile([](CFileItem* file) { file->m_bScanVisited = false; });
  m_scanCursor.reset();
}

CRefPtr<CFileItem> CFileList::GetNextScanItem() {
  CTBCritSec hold(m_lock);
  CFileItem* found = SearchFiles(m_scanCursor.get(), [](CFileItem* file) { return !file->m_bScanVisited; });
  if (!found) return nullptr;
  found->m_bScanVisited = true;
  MoveCursor(m_scanCursor, found);
  // A second reference, for the caller; the one MoveCursor added belongs to the cursor.
  found->AddRef();
  return CRefPtr<CFileItem>(found);
}

bool CFileList::IsDirty() {
  CTBCritSec hold(m_lock);
  // m_bDirty covers changes noted by the list itself, the root's answer those noted in the items.
  return m_bDirty || (m_pRoot && m_pRoot->IsDirty());
}

std::string CFileList::GetSavePath() {
  CTBCritSec hold(m_lock);
  return m_strSavePath;
}

void CFileList::Kill() {
  CTBCritSec hold(m_lock);
  tbdprintf(TB_INFO, "CFileList::Kill() ========= DELETING ALL CONTENTS =========\n");
  Clear();
}

// Leaves no root, so AddItem and FindItem return null until a tree is there again.
void CFileList::Clear() {
  CTBCritSec hold(m_lock);
  ReleaseTree();
  m_stats = Stats();
}

void CFileList::ResetAllBackupState() {
  CTBCritSec hold(m_lock);
  tbdprintf(TB_WARN, "CFileList::ResetAllBackupState() !!!!\n");
  ReleaseTree();
  NewRoot();
  m_bDeletedPending = false;
  m_bRuleDeletedPending = false;
  m_stats = Stats();
  // The same defaults as the member initialisers in the header; a policy set through
  // SetRetryPolicy is lost here.
  m_nMaxRetries = 3;
  m_nMaxIntervalSecs = 86400;
  m_nMinIntervalSecs = 86400;
  m_dwLastWalkLogTick = 0;
  // Lets the next save with onlyIfDirty write the emptied tree over the old catalogue.
  m_bDirty = true;
}
