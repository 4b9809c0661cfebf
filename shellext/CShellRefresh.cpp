#include "shellext/CShellRefresh.h"

#include <nautilus-extension.h>

#include "common/FileHelpers.h"
#include "shellext/MainContext.h"
#include "trace/Trace.h"
#include "tray/uiclient/CServiceInterfaceSingleton.h"

void CShellRefresh::Attach() {
  if (std::shared_ptr<CQBServiceInterface> service = CServiceInterfaceSingleton::Get()) {
    service->SetShellNoticeCallback(&CShellRefresh::OnNotice);
  }
}

void CShellRefresh::Detach() {
  if (std::shared_ptr<CQBServiceInterface> service = CServiceInterfaceSingleton::Get()) {
    service->SetShellNoticeCallback(nullptr);
  }
}

void CShellRefresh::OnNotice(const std::string& path) {
  if (path.empty() || path[0] != '/') return;
  PostToMainContext([path] { Refresh(path); });
}

void CShellRefresh::Refresh(const std::string& path) {
  std::string name = path;
  RemoveTrailingBackslash(name);
  GFile* location = g_file_new_for_path(name.c_str());
  NautilusFileInfo* file = nautilus_file_info_lookup(location);
  g_object_unref(location);
  if (!file) return;
  tbdprintf(TB_INFO, "CShellRefresh::Refresh() %s\n", name.c_str());
  nautilus_file_info_invalidate_extension_info(file);
  g_object_unref(file);
}
