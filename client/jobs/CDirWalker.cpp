/*
 * Walks a folder tree recursively and hands its entries to a visitor; the deleting visitor removes
 * files as they are shown and folders as they are left. LeaveDirectory comes after the entries and
 * all subfolders, so RemoveDir meets a folder whose contents have already been through deletion.
 */
#include "client/jobs/CDirWalker.h"

#include <cerrno>
#include <cstdio>

#include "common/CLongPathFind.h"
#include "common/FileHelpers.h"
#include "platform/File.h"

namespace QuilletBackup_Client {

void CDeleteVisitor::VisitFile(const std::string& folder, const std::string& name) {
  std::string path = MakePath(folder, name);
  // Links, fifos and sockets are not plain files; removing their name never follows them.
  bool gone = IsPlainFile(path) ? DeleteFileLong(path) == 1 : qb::platform::RemoveFile(path);
  if (!gone) std::printf("could not delete file %s err: %d\n", path.c_str(), errno);
}

void CDeleteVisitor::LeaveDirectory(const std::string& folder) {
  if (!m_deleteFolders) return;
  if (!qb::platform::RemoveDir(folder)) {
    std::printf("could not delete directory %s err: %d\n", folder.c_str(), errno);
  }
}

CDirWalker::CDirWalker(const std::string& root, CStorageVisitor* visitor)
    : m_root(root), m_visitor(visitor) {
  RemoveTrailingBackslash(m_root);
}

bool CDirWalker::Walk() {
  if (m_root.empty() || !IsDirectoryLong(m_root)) return false;
  WalkFolder(m_root);
  return true;
}

void CDirWalker::WalkFolder(const std::string& folder) {
  // Without a visitor the tree is still walked, with nothing called.
  if (m_visitor && m_visitor->EnterDirectory(folder) != 0) {
    m_visitor->LeaveDirectory(folder);
    return;
  }
  {
    // This block ends the life of find before LeaveDirectory, so the search object is gone when
    // the visitor removes the folder.
    CLongPathFind find;
    for (bool more = find.FindFile(MakePath(folder, "*.*")); more; more = find.FindNextFile()) {
      if (find.IsDots()) continue;
      if (find.IsDirectory()) {
        WalkFolder(find.GetFilePath());
      } else if (m_visitor) {
        m_visitor->VisitFile(folder, find.GetFileName());
      }
    }
  }
  if (m_visitor) m_visitor->LeaveDirectory(folder);
}

}  // namespace QuilletBackup_Client
