/*
 * Turns shell notices and connection changes into invalidated file information. The callbacks post
 * to the main context, where the two path sets are read and changed without a lock; g_noted
 * mirrors their joint size for the query thread. RefreshAll empties a set before it refreshes the
 * paths, which may be noted again when the provider is asked anew.
 */
#include "shellext/CShellRefresh.h"

#include <nautilus-extension.h>

#include <atomic>
#include <set>

#include "common/FileHelpers.h"
#include "shellext/MainContext.h"
#include "trace/Trace.h"
#include "tray/uiclient/CServiceInterfaceSingleton.h"

namespace {

// The most paths each list keeps; a folder view of more only refreshes the first ones.
constexpr size_t kMostPaths = 20000;

// How many paths the two lists hold; read on any thread.
std::atomic<size_t> g_noted{0};

// Main context only.
std::set<std::string>& WithEmblem() {
  static std::set<std::string> paths;
  return paths;
}
std::set<std::string>& Unanswered() {
  static std::set<std::string> paths;
  return paths;
}

// Must follow each change of either set. With 3 emblem paths and 2 unanswered ones g_noted is 5;
// when the service goes, the first set is emptied and it drops to 2.
void Count() { g_noted = WithEmblem().size() + Unanswered().size(); }

void Note(std::set<std::string>& paths, const std::string& path) {
  // A full set drops new paths silently; a path already held adds nothing.
  if (paths.size() < kMostPaths) paths.insert(path);
  Count();
}

void RefreshAll(std::set<std::string>& paths, const char* why) {
  std::set<std::string> taken;
  // The swap leaves the shared set empty, so the loop walks a private copy that later notes cannot
  // change.
  taken.swap(paths);
  Count();
  if (!taken.empty()) tbdprintf(TB_INFO, "CShellRefresh: %zu items asked again, %s\n", taken.size(), why);
  for (const std::string& path : taken) CShellRefresh::Refresh(path);
}

}  // namespace

void CShellRefresh::Attach() {
  if (std::shared_ptr<CQBServiceInterface> service = CServiceInterfaceSingleton::Get()) {
    service->SetShellNoticeCallback(&CShellRefresh::OnNotice);
    service->SetConnectionCallback(&CShellRefresh::OnServiceConnection);
  }
}

void CShellRefresh::Detach() {
  if (std::shared_ptr<CQBServiceInterface> service = CServiceInterfaceSingleton::Get()) {
    service->SetShellNoticeCallback(nullptr);
    service->SetConnectionCallback(nullptr);
  }
}

bool CShellRefresh::HasNotedPaths() { return g_noted.load() > 0; }

void CShellRefresh::NoteEmblem(const std::string& path) { Note(WithEmblem(), path); }

void CShellRefresh::NoteUnanswered(const std::string& path) { Note(Unanswered(), path); }

void CShellRefresh::OnServiceConnection(bool connected) {
  PostToMainContext([connected] {
    if (connected) {
      RefreshAll(Unanswered(), "the service answers again");
    } else {
      RefreshAll(WithEmblem(), "the service does not answer");
    }
  });
}

void CShellRefresh::OnNotice(const std::string& path) {
  // Only absolute paths name a local file here; an empty or relative one is ignored.
  if (path.empty() || path[0] != '/') return;
  PostToMainContext([path] { Refresh(path); });
}

void CShellRefresh::Refresh(const std::string& path) {
  std::string name = path;
  RemoveTrailingBackslash(name);
  GFile* location = g_file_new_for_path(name.c_str());
  // The lookup creates nothing: it gives a new reference to a file Nautilus already holds,
  // released below, or null.
  NautilusFileInfo* file = nautilus_file_info_lookup(location);
  g_object_unref(location);
  if (!file) return;
  tbdprintf(TB_INFO, "CShellRefresh::Refresh() %s\n", name.c_str());
  nautilus_file_info_invalidate_extension_info(file);
  g_object_unref(file);
}
