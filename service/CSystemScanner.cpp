#include "service/CSystemScanner.h"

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
}  // namespace

CSystemScanner::CSystemScanner() = default;

CSystemScanner::~CSystemScanner() {
  m_drives.clear();
  m_stack.clear();
}

std::vector<std::string> CSystemScanner::LoadMounts() {
  std::vector<std::string> fixedDisks;
  m_knownMounts.clear();
  m_diskMounts.clear();
  for (const qb::platform::MountInfo& mount : qb::platform::ListMounts()) {
    m_knownMounts.insert(mount.mountId);
    if (!qb::platform::IsLocalDiskMount(mount)) continue;
    m_diskMounts.insert(mount.mountId);
    uint32_t major = 0, minor = 0;
    if (qb::platform::MountBlockDevice(mount, major, minor) && qb::platform::IsFixedNonUsbDevice(major, minor)) {
      fixedDisks.push_back(mount.mountPoint);
    }
  }
  return fixedDisks;
}

bool CSystemScanner::IsLocalDiskMount(uint64_t mountId) {
  if (!m_knownMounts.count(mountId)) LoadMounts();
  return m_diskMounts.count(mountId) != 0;
}

void CSystemScanner::Init(CRuleMgr* ruleMgr, const char* root) {
  m_pRuleMgr = ruleMgr;
  m_bInitialized = 0;
  m_stack.clear();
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
    const std::string drive = m_drives.front();
    m_drives.pop_front();
    if (PushRoot(drive)) return true;
  }
  return false;
}

bool CSystemScanner::PushRoot(const std::string& root) {
  // Without its trailing "/", so that a link in the last place is refused, not followed.
  std::string path = root;
  RemoveTrailingBackslash(path);
  auto frame = std::make_unique<Frame>();
  if (int error = frame->reader.Open(path)) {
    tbdprintf(ScannerWarn(), "CSystemScanner::Init() cannot walk %s, errno %d\n", root.c_str(), error);
    return false;
  }
  if (!IsLocalDiskMount(frame->reader.Id().mountId)) {
    tbdprintf(ScannerWarn(), "CSystemScanner::Init() %s is not on a local disk\n", root.c_str());
    return false;
  }
  AddTrailingBackslash(path);
  frame->path = path;
  // The top of a mount: its parent lies on another mount, or it is its own parent ("/").
  qb::platform::DirectoryReader parent;
  if (parent.OpenAt(frame->reader, "..") == 0) {
    const qb::platform::FolderId& up = parent.Id();
    const qb::platform::FolderId& self = frame->reader.Id();
    frame->mountTop = up.mountId != self.mountId || (up.device == self.device && up.inode == self.inode);
  }
  return Enter(std::move(frame));
}

bool CSystemScanner::PushChild(const Frame& parent, const std::string& name) {
  if (parent.mountTop && name == CSnapshotStore::kFolderName) return false;
  const std::string path = parent.path + name + "/";
  if (m_pRuleMgr && m_pRuleMgr->IsDirExcluded(path)) return false;
  auto frame = std::make_unique<Frame>();
  frame->path = path;
  if (int error = frame->reader.OpenAt(parent.reader, name)) {
    tbdprintf(ScannerWarn(), "CSystemScanner::GetNextItem() not entering %s, errno %d\n", path.c_str(),
              error);
    return false;
  }
  const uint64_t mountId = frame->reader.Id().mountId;
  if (mountId != parent.reader.Id().mountId) {
    // Every disk is walked by itself; below a folder only local disks are entered.
    if (m_bAllDrives || !IsLocalDiskMount(mountId)) {
      tbdprintf(ScannerInfo(), "CSystemScanner::GetNextItem() not entering the mount %s\n", path.c_str());
      return false;
    }
    frame->mountTop = true;
  }
  return Enter(std::move(frame));
}

bool CSystemScanner::Enter(std::unique_ptr<Frame> frame) {
  const qb::platform::FolderId& id = frame->reader.Id();
  if (!m_entered.emplace(id.device, id.inode).second) {
    tbdprintf(ScannerInfo(), "CSystemScanner::GetNextItem() %s was walked already\n", frame->path.c_str());
    return false;
  }
  m_stack.push_back(std::move(frame));
  return true;
}

int CSystemScanner::GetNextItem(std::string& out) {
  out.clear();
  if (!m_bInitialized) {
    tbdprintf(ScannerInfo(), "CSystemScanner::GetNextItem() NOT INITIALIZED !!!!!!  Returning FALSE\n");
    return 0;
  }
  std::string name;
  DirEntryKind kind;
  for (;;) {
    if (m_stack.empty() && !NextDrive()) {
      m_bInitialized = 0;
      return 0;
    }
    Frame& top = *m_stack.back();
    if (!top.reader.Next(name, kind)) {
      if (int error = top.reader.LastError()) {
        tbdprintf(ScannerWarn(), "CSystemScanner::GetNextItem() reading %s failed, errno %d\n",
                  top.path.c_str(), error);
      }
      m_stack.pop_back();
      continue;
    }
    if (kind == DirEntryKind::kRegular) {
      out = top.path + name;
      return 1;
    }
    if (kind == DirEntryKind::kFolder) PushChild(top, name);
  }
}
