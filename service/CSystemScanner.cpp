/*
 * Walks folder trees with an explicit stack of frames instead of recursion, so that the walk can
 * stop at each regular file and go on at the next call. Init chooses the start or queues the
 * disks, PushRoot and PushChild decide what may be entered, and Enter does the push. GetNextItem
 * drives them: it drops a frame whose entries have run out and takes the next disk when the stack
 * is empty. Init must come first; it empties the set of entered folders, which then serves the
 * whole walk, across disks.
 */
#include "service/CSystemScanner.h"

#include <tuple>

#include "catalog/CRuleMgr.h"
#include "common/FileHelpers.h"
#include "platform/Volumes.h"
#include "service/ServiceGlobals.h"
#include "shadowcopy/CSnapshotStore.h"
#include "trace/Trace.h"

using qb::platform::DirEntryKind;

namespace {
int ScannerInfo() { return TbCode(TB_INFO, g_catScanner.load()); }
int ScannerWarn() { return TbCode(TB_WARN, g_catScanner.load()); }

// How much of a path too long to be backed up its trace shows.
constexpr size_t kTracedPathBytes = 1024;

// Whether a file of the folder path (ending with "/") could have a short enough path.
bool CanHoldReportedFile(const std::string& path) { return path.size() + 1 < CSystemScanner::kMaxPathBytes; }
}  // namespace

CSystemScanner::CSystemScanner() = default;

CSystemScanner::~CSystemScanner() {
  m_drives.clear();
  m_stack.clear();
  m_start.Close();
}

std::vector<std::string> CSystemScanner::LoadMounts() {
  std::vector<std::string> fixedDisks;
  m_knownMounts.clear();
  m_diskMounts.clear();
  for (const qb::platform::MountInfo& mount : qb::platform::ListMounts()) {
    // Noted before the disk test, so that a mount of another kind is known too and
    // IsLocalDiskMount does not read the table again for it.
    m_knownMounts.insert(mount.mountId);
    if (!qb::platform::IsLocalDiskMount(mount)) continue;
    m_diskMounts.insert(mount.mountId);
    uint32_t major = 0, minor = 0;
    // A local disk that fails this test stays in m_diskMounts: it can still be walked as a given
    // root or below one, but is not queued for a walk of the whole machine.
    if (qb::platform::MountBlockDevice(mount, major, minor) && qb::platform::IsFixedNonUsbDevice(major, minor)) {
      fixedDisks.push_back(mount.mountPoint);
    }
  }
  return fixedDisks;
}

bool CSystemScanner::IsLocalDiskMount(uint64_t mountId) {
  // An id still missing after the reload counts as not local.
  if (!m_knownMounts.count(mountId)) LoadMounts();
  return m_diskMounts.count(mountId) != 0;
}

void CSystemScanner::Init(CRuleMgr* ruleMgr, const char* root) {
  m_pRuleMgr = ruleMgr;
  // Stays 0 on each early return below, so that GetNextItem reports the end at once when no start
  // could be opened.
  m_bInitialized = 0;
  m_stack.clear();
  m_start.Close();
  m_entered.clear();
  tbdprintf(ScannerInfo(), "CSystemScanner::Init() ScanRoot=%s\n", root ? root : "root");
  std::vector<std::string> fixedDisks = LoadMounts();
  m_bAllDrives = root == nullptr;
  if (m_bAllDrives) {
    m_drives.assign(fixedDisks.begin(), fixedDisks.end());
    if (!NextDrive()) return;
  } else {
    m_drives.clear();
    if (!PushRoot(root)) return;
  }
  m_bInitialized = 1;
}

bool CSystemScanner::NextDrive() {
  while (!m_drives.empty()) {
    // A copy, because pop_front destroys the element before PushRoot uses the path.
    const std::string drive = m_drives.front();
    m_drives.pop_front();
    if (PushRoot(drive)) return true;
  }
  return false;
}

bool CSystemScanner::PushRoot(const std::string& root) {
  m_start.Close();
  // Without its trailing "/", so that a link in the last place is refused, not followed.
  std::string path = root;
  RemoveTrailingBackslash(path);
  if (int error = m_start.Open(path)) {
    tbdprintf(ScannerWarn(), "CSystemScanner::Init() cannot walk %s, errno %d\n", root.c_str(), error);
    return false;
  }
  if (!IsLocalDiskMount(m_start.Id().mountId)) {
    tbdprintf(ScannerWarn(), "CSystemScanner::Init() %s is not on a local disk\n", root.c_str());
    m_start.Close();
    return false;
  }
  AddTrailingBackslash(path);
  auto frame = std::make_unique<Frame>();
  frame->path = path;
  frame->mountId = m_start.Id().mountId;
  // The top of a mount: its parent lies on another mount, or it is its own parent ("/").
  qb::platform::DirectoryReader parent;
  // PushChild holds back the snapshot store's name only in a frame marked here as the top of a
  // mount; elsewhere that name is an ordinary folder.
  if (parent.OpenAt(m_start, "..") == 0) {
    const qb::platform::FolderId& up = parent.Id();
    const qb::platform::FolderId& self = m_start.Id();
    frame->mountTop = up.mountId != self.mountId || (up.device == self.device && up.inode == self.inode);
  }
  // The start is read through a reader of its own; the walk keeps it open to reach every
  // folder below.
  auto reader = std::make_unique<qb::platform::DirectoryReader>();
  if (int error = reader->OpenBelow(m_start, ".")) {
    tbdprintf(ScannerWarn(), "CSystemScanner::Init() cannot walk %s, errno %d\n", root.c_str(), error);
    return false;
  }
  // This can fail too: a disk mounted at two places has the same device and inode at both tops, so
  // the second is not walked.
  return Enter(std::move(frame), std::move(reader));
}

bool CSystemScanner::PushChild(Frame& parent, const std::string& name) {
  if (parent.mountTop && CSnapshotStore::IsStoreName(name)) return false;
  const std::string path = parent.path + name + "/";
  // With a PATH_MAX of 4096, a folder path of 4094 bytes is entered, since a one-letter name makes
  // 4095; one of 4095 bytes is not.
  if (!CanHoldReportedFile(path)) {
    // A trace line holds only so much: the path's head says where.
    tbdprintf(ScannerWarn(), "CSystemScanner::GetNextItem() not entering a folder of %zu bytes, the paths below it "
              "are longer than the system allows, nothing there is backed up: %.*s...\n", path.size(),
              static_cast<int>(kTracedPathBytes), path.c_str());
    return false;
  }
  if (m_walkedFolders.count(path)) {
    tbdprintf(ScannerInfo(), "CSystemScanner::GetNextItem() %s was walked already\n", path.c_str());
    return false;
  }
  if (m_pRuleMgr && m_pRuleMgr->IsDirExcluded(path)) return false;
  auto frame = std::make_unique<Frame>();
  frame->path = path;
  frame->relative = parent.relative + name + "/";
  auto reader = std::make_unique<qb::platform::DirectoryReader>();
  // The path is relative to m_start: below the start, folder "a" has the relative path "a/", and
  // its subfolder "b" is opened as "a/b". No parent needs to be open for this.
  if (int error = reader->OpenBelow(m_start, parent.relative + name)) {
    tbdprintf(ScannerWarn(), "CSystemScanner::GetNextItem() not entering %s, errno %d\n", path.c_str(),
              error);
    return false;
  }
  // The mount is known only once the folder is open, so this test comes after those that need the
  // path alone.
  frame->mountId = reader->Id().mountId;
  if (frame->mountId != parent.mountId) {
    // Every disk is walked by itself; below a folder only local disks are entered.
    if (m_bAllDrives || !IsLocalDiskMount(frame->mountId)) {
      tbdprintf(ScannerInfo(), "CSystemScanner::GetNextItem() not entering the mount %s\n", path.c_str());
      return false;
    }
    frame->mountTop = true;
  }
  return Enter(std::move(frame), std::move(reader));
}

bool CSystemScanner::Enter(std::unique_ptr<Frame> frame, std::unique_ptr<qb::platform::DirectoryReader> reader) {
  const qb::platform::FolderId& id = reader->Id();
  if (!m_entered.emplace(id.device, id.inode).second) {
    tbdprintf(ScannerInfo(), "CSystemScanner::GetNextItem() %s was walked already\n", frame->path.c_str());
    return false;
  }
  // The parent gives up its descriptor before the child is pushed. Frames are held by pointer, so
  // a caller's reference to the parent stays good when the stack grows.
  if (!m_stack.empty()) Park(*m_stack.back());
  frame->reader = std::move(reader);
  m_stack.push_back(std::move(frame));
  return true;
}

void CSystemScanner::TraceUnknownEntry(const Frame& frame, const std::string& name, int error) {
  tbdprintf(ScannerWarn(), "CSystemScanner::GetNextItem() what %s%s is cannot be read, errno %d; passed over\n",
            frame.path.c_str(), name.c_str(), error);
}

void CSystemScanner::Park(Frame& frame) {
  if (!frame.reader) return;
  std::string name;
  DirEntryKind kind;
  // Suppose a folder yields a, d, b and d is a folder: a and d have been taken from the reader, b
  // is stored here, and NextEntry gives b out once d is done. After a read error, the entries
  // stored so far are kept.
  while (frame.reader->Next(name, kind)) {
    if (kind == DirEntryKind::kUnknown) TraceUnknownEntry(frame, name, frame.reader->EntryError());
    frame.entries.emplace_back(std::move(name), kind);
  }
  if (int error = frame.reader->LastError()) {
    tbdprintf(ScannerWarn(), "CSystemScanner::GetNextItem() reading %s failed, errno %d\n", frame.path.c_str(),
              error);
  }
  frame.reader.reset();
}

bool CSystemScanner::StatLastItem(const std::string& path, CFileStatus& status) const {
  // The remembered address is compared with the top frame's reader before it is used, because that
  // reader may have been closed since.
  if (!m_lastItemFrom || m_stack.empty() || m_stack.back()->reader.get() != m_lastItemFrom) return false;
  const Frame& top = *m_stack.back();
  // Compared in two pieces, without building the joined path: folder "/home/u/" (8 bytes) and name
  // "a.doc" (5) match only a path of 13 bytes.
  if (path.size() != top.path.size() + m_lastItemName.size() || path.compare(0, top.path.size(), top.path) != 0 ||
      path.compare(top.path.size(), std::string::npos, m_lastItemName) != 0) {
    return false;
  }
  struct statx sx {};
  if (m_lastItemFrom->StatEntry(m_lastItemName, sx, STATX_BASIC_STATS | STATX_BTIME) != 0) return false;
  FileStatusFromStatx(m_lastItemName, sx, status);
  return true;
}

bool CSystemScanner::NextEntry(Frame& frame, std::string& name, DirEntryKind& kind) {
  if (frame.reader) {
    if (frame.reader->Next(name, kind)) {
      if (kind == DirEntryKind::kUnknown) TraceUnknownEntry(frame, name, frame.reader->EntryError());
      return true;
    }
    if (int error = frame.reader->LastError()) {
      tbdprintf(ScannerWarn(), "CSystemScanner::GetNextItem() reading %s failed, errno %d\n", frame.path.c_str(),
                error);
    }
    frame.reader.reset();
  }
  // A folder read to its end without being parked has no stored entries, so 0 equals 0 and the
  // frame is finished.
  if (frame.next == frame.entries.size()) return false;
  std::tie(name, kind) = std::move(frame.entries[frame.next++]);
  return true;
}

int CSystemScanner::GetNextItem(std::string& out) {
  out.clear();
  if (!m_bInitialized) {
    tbdprintf(ScannerInfo(), "CSystemScanner::GetNextItem() NOT INITIALIZED !!!!!!  Returning FALSE\n");
    return 0;
  }
  m_lastItemFrom = nullptr;
  std::string name;
  DirEntryKind kind;
  for (;;) {
    if (m_stack.empty() && !NextDrive()) {
      // Later calls return 0 until the next Init.
      m_bInitialized = 0;
      m_start.Close();
      return 0;
    }
    Frame& top = *m_stack.back();
    // Taken before NextEntry, which may close the reader. It is null for a parked folder, whose
    // files are therefore not remembered for StatLastItem.
    const qb::platform::DirectoryReader* from = top.reader.get();
    if (!NextEntry(top, name, kind)) {
      m_stack.pop_back();
      continue;
    }
    if (kind == DirEntryKind::kRegular) {
      std::string path = top.path + name;
      if (path.size() >= kMaxPathBytes) {
        tbdprintf(ScannerWarn(), "CSystemScanner::GetNextItem() a path of %zu bytes is longer than the system allows, "
                  "not backed up: %.*s...\n", path.size(), static_cast<int>(kTracedPathBytes), path.c_str());
        continue;
      }
      out = std::move(path);
      if (from && top.reader.get() == from) {
        m_lastItemFrom = from;
        m_lastItemName = std::move(name);
      }
      return 1;
    }
    // The result does not matter: the loop goes on with whatever is on top, the child if it was
    // pushed, this folder if not.
    if (kind == DirEntryKind::kFolder) PushChild(top, name);
  }
}
