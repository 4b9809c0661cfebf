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

void CDoItNowThread::RemoveOne(CFileList& fileList, const std::string& path) {
  {
    CRefPtr<CFileItem> held = fileList.FindItem(path);
    if (!fileList.RemoveItem(path)) return;
  }
  {
    std::lock_guard<std::mutex> hold(m_jobSourceLock);
    if (m_jobSource) {
      m_jobSource->PostMessageToThread(JSM_ITEM_REMOVED, 0,
                                       reinterpret_cast<intptr_t>(new CRefStr(path)));
    }
  }
  ShellRefreshPath(path);
}

void CDoItNowThread::RemovePathItems(const std::string& requested) {
  if (requested.empty()) return;
  std::string folder = requested;
  AddTrailingBackslash(folder);
  CFileList* fileList = g_fileList.Get();
  if (!fileList) return;
  const auto paths = fileList->GetAllFilePaths();
  if (!paths) return;
  for (const std::string& path : *paths) {
    if (path.compare(0, folder.size(), folder) == 0) RemoveOne(*fileList, path);
  }
}

void CDoItNowThread::RemoveTypeItems(const std::string& type) {
  CFileList* fileList = g_fileList.Get();
  if (!fileList) return;
  const auto paths = fileList->GetAllFilePaths();
  if (!paths) return;
  const std::string extension = qb::rules::ExtensionOf(type);
  for (const std::string& path : *paths) {
    if (qb::rules::EqualsNoCase(qb::rules::ExtensionOf(path), extension)) RemoveOne(*fileList, path);
  }
}
