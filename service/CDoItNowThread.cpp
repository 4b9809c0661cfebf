/*
 * Each post carries its text to the thread as a CRefStr in lParam, and OnMessage unpacks it and
 * runs the matching removal. Both removals go through all catalogued paths, mark the matching ones
 * through RemoveOne and pass only those it marked to ReportRemoved.
 */
#include "service/CDoItNowThread.h"

#include "catalog/CFileList.h"
#include "catalog/RuleText.h"
#include "common/CBaseRefCountObj.h"
#include "common/FileHelpers.h"
#include "service/CShellUpdateThread.h"
#include "service/ServiceGlobals.h"
#include "trace/Trace.h"

CDoItNowThread::CDoItNowThread(const std::string& name, int intervalMs)
    : CBaseWorkerThread(name, intervalMs) {}

void CDoItNowThread::PostRemovePath(const std::string& folder) {
  PostMessageToThread(MSG_REMOVE_PATH, 0, reinterpret_cast<intptr_t>(new CRefStr(folder)));
}

void CDoItNowThread::PostRemoveType(const std::string& type) {
  PostMessageToThread(MSG_REMOVE_TYPE, 0, reinterpret_cast<intptr_t>(new CRefStr(type)));
}

void CDoItNowThread::SetJobSource(CBaseWorkerThread* jobSource) {
  std::lock_guard<std::mutex> hold(m_jobSourceLock);
  m_jobSource = jobSource;
}

int CDoItNowThread::OnMessage(CWorkerThreadMessage* message) {
  if (message->m_id == MSG_REMOVE_PATH) RemovePathItems(TakeMessageText(message));
  if (message->m_id == MSG_REMOVE_TYPE) RemoveTypeItems(TakeMessageText(message));
  return CBaseWorkerThread::OnMessage(message);
}

bool CDoItNowThread::RemoveOne(CFileList& fileList, const std::string& path) {
  CRefPtr<CFileItem> item = fileList.FindItem(path);
  // A path listed earlier may have left the catalogue since; false keeps it out of the report.
  if (!item) return false;
  // True records a removal by the rules; files gone from the disk are marked with false.
  fileList.SetItemDeleted(item.get(), true);
  ShellRefreshPath(path);
  return true;
}

void CDoItNowThread::ReportRemoved(std::vector<std::string> paths) {
  if (paths.empty()) return;
  // Held across the post, so once SetJobSource(nullptr) has returned no post can still use the old
  // pointer.
  std::lock_guard<std::mutex> hold(m_jobSourceLock);
  if (m_jobSource) {
    m_jobSource->PostMessageToThread(JSM_ITEM_REMOVED, 0,
                                     reinterpret_cast<intptr_t>(new CRefStrList(std::move(paths))));
  }
}

void CDoItNowThread::RemovePathItems(const std::string& requested) {
  // An empty folder, or the "/" it would become, is a prefix of every absolute path and would
  // remove the whole catalogue.
  if (requested.empty()) return;
  std::string folder = requested;
  AddTrailingBackslash(folder);
  CFileList* fileList = g_fileList.Get();
  if (!fileList) return;
  const auto paths = fileList->GetAllFilePaths();
  if (!paths) return;
  std::vector<std::string> removed;
  for (const std::string& path : *paths) {
    // The trailing slash keeps siblings out: "/a/b/" matches "/a/b/c" but not "/a/bc". Letter case
    // counts here, unlike for types.
    if (path.compare(0, folder.size(), folder) == 0 && RemoveOne(*fileList, path)) removed.push_back(path);
  }
  ReportRemoved(std::move(removed));
}

void CDoItNowThread::RemoveTypeItems(const std::string& type) {
  CFileList* fileList = g_fileList.Get();
  if (!fileList) return;
  const auto paths = fileList->GetAllFilePaths();
  if (!paths) return;
  const std::string extension = qb::rules::ExtensionOf(type);
  std::vector<std::string> removed;
  for (const std::string& path : *paths) {
    if (qb::rules::EqualsNoCase(qb::rules::ExtensionOf(path), extension) && RemoveOne(*fileList, path)) {
      removed.push_back(path);
    }
  }
  ReportRemoved(std::move(removed));
}
