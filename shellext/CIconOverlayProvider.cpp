/*
 * Adds backup-state emblems to items in the file manager without making it wait for the service.
 * UpdateFileInfo screens the item against the overlays and posts a CEmblemQuery to the query
 * thread; its address doubles as the operation handle through which the file manager may cancel.
 * When the answer comes, OnAnswer adds the matching emblem, notes the path for later refreshes and
 * completes the operation, and OnDone drops what the query held.
 */
#include "shellext/CIconOverlayProvider.h"

#include <nautilus-extension.h>

#include <array>
#include <memory>
#include <string>

#include "common/FileHelpers.h"
#include "shellext/CIconOverlay.h"
#include "shellext/CQBShellExtApp.h"
#include "shellext/CShellRefresh.h"
#include "shellext/CStatusQueryThread.h"
#include "trace/Trace.h"
#include "tray/uiclient/CServiceInterfaceSingleton.h"

namespace {

// The three overlays of one provider.
struct Overlays {
  // Construction follows this order: the first two create the service interface that the third
  // relies on.
  CIconOverlay1 backedUp;
  CIconOverlay2 pending;
  CIconOverlay3 failed;

  std::array<const CIconOverlayBase*, 3> All() const { return {&backedUp, &pending, &failed}; }
};

struct ProviderObject {
  GObject parent;
  Overlays* overlays;
};

struct ProviderClass {
  GObjectClass parent;
};

GType g_providerType = 0;
GObjectClass* g_parentClass = nullptr;

Overlays& OverlaysOf(NautilusInfoProvider* provider) {
  return *reinterpret_cast<ProviderObject*>(provider)->overlays;
}

// One update of one item: holds the provider, the file and the completion closure until the
// answer was applied or the update was cancelled.
class CEmblemQuery : public CStatusQuery {
 public:
  CEmblemQuery(NautilusInfoProvider* provider, NautilusFileInfo* file, GClosure* complete, std::string path)
      : CStatusQuery(std::move(path)),
        m_provider(NAUTILUS_INFO_PROVIDER(g_object_ref(provider))),
        m_file(NAUTILUS_FILE_INFO(g_object_ref(file))),
        m_complete(g_closure_ref(complete)) {}

  // The handle is the query's own address and points to no real handle object, so it may be used
  // only until OnDone releases the query.
  NautilusOperationHandle* Handle() { return reinterpret_cast<NautilusOperationHandle*>(this); }
  static CEmblemQuery* FromHandle(NautilusOperationHandle* handle) { return reinterpret_cast<CEmblemQuery*>(handle); }

 protected:
  void OnAnswer(int32_t status, int32_t flags, bool answered) override {
    bool emblem = false;
    for (const CIconOverlayBase* overlay : OverlaysOf(m_provider).All()) {
      if (!overlay->IsMemberOf(status, flags)) continue;
      nautilus_file_info_add_emblem(m_file, overlay->GetOverlayInfo(nullptr));
      emblem = true;
    }
    // Emblems go when the service does, and come back with it.
    if (emblem) CShellRefresh::NoteEmblem(GetPath());
    if (!answered) CShellRefresh::NoteUnanswered(GetPath());
    nautilus_info_provider_update_complete_invoke(m_complete, m_provider, Handle(), NAUTILUS_OPERATION_COMPLETE);
  }

  // The reference the handle stood for goes last.
  void OnDone() override {
    // The members go before Release, which may destroy this object; nothing may touch it
    // afterwards.
    g_closure_unref(m_complete);
    g_object_unref(m_file);
    g_object_unref(m_provider);
    Release();
  }

 private:
  NautilusInfoProvider* const m_provider;
  NautilusFileInfo* const m_file;
  GClosure* const m_complete;
};

NautilusOperationResult UpdateFileInfo(NautilusInfoProvider* provider, NautilusFileInfo* file, GClosure* complete,
                                       NautilusOperationHandle** handle) {
  GFile* location = nautilus_file_info_get_location(file);
  char* local = location ? g_file_get_path(location) : nullptr;
  if (location) g_object_unref(location);
  const bool haveService = CServiceInterfaceSingleton::Get() != nullptr;
  bool mayAsk = true;
  // MayAsk stands left of && so that it runs for all three overlays and traces each refusal, even
  // after one has said no.
  for (const CIconOverlayBase* overlay : OverlaysOf(provider).All()) mayAsk = overlay->MayAsk(local, haveService) && mayAsk;
  CStatusQueryThread* thread = CQBShellExtApp::GetQueryThread();
  // Completes at once: no query exists, so no handle is set and the closure is not invoked.
  if (!mayAsk || !thread) {
    g_free(local);
    return NAUTILUS_OPERATION_COMPLETE;
  }
  // local is not null here, since MayAsk refuses a null path.
  std::string path = local;
  g_free(local);
  if (nautilus_file_info_is_directory(file)) AddTrailingBackslash(path);

  auto* query = new CEmblemQuery(provider, file, complete, std::move(path));
  *handle = query->Handle();
  // The handle is set before posting, and query is not used afterwards, because it may finish and
  // release itself from then on.
  thread->Post(query);
  return NAUTILUS_OPERATION_IN_PROGRESS;
}

void CancelUpdate(NautilusInfoProvider*, NautilusOperationHandle* handle) {
  if (handle) CEmblemQuery::FromHandle(handle)->Cancel();
}

void InfoProviderInit(gpointer iface, gpointer) {
  auto* info = static_cast<NautilusInfoProviderInterface*>(iface);
  info->update_file_info = &UpdateFileInfo;
  info->cancel_update = &CancelUpdate;
}

void Finalize(GObject* object) {
  delete reinterpret_cast<ProviderObject*>(object)->overlays;
  g_parentClass->finalize(object);
}

void ClassInit(gpointer klass, gpointer) {
  // Finalize must chain up to this class, or GObject's own cleanup would be left out.
  g_parentClass = G_OBJECT_CLASS(g_type_class_peek_parent(klass));
  G_OBJECT_CLASS(klass)->finalize = &Finalize;
}

void InstanceInit(GTypeInstance* instance, gpointer) {
  // GObject allocates the instance as zeroed memory without running C++ constructors, so the
  // overlays live in a separate object that Finalize deletes.
  auto* overlays = new Overlays();
  reinterpret_cast<ProviderObject*>(instance)->overlays = overlays;
  for (const CIconOverlayBase* overlay : overlays->All()) {
    // The results are dropped; the calls only leave their trace lines.
    overlay->GetOverlayInfo(nullptr);
    overlay->GetPriority();
  }
  CShellRefresh::Attach();
}

}  // namespace

GType CIconOverlayProvider::RegisterType(GTypeModule* module) {
  static const GTypeInfo info = {
      sizeof(ProviderClass), nullptr, nullptr, &ClassInit, nullptr, nullptr, sizeof(ProviderObject), 0, &InstanceInit,
      nullptr};
  static const GInterfaceInfo infoProvider = {&InfoProviderInit, nullptr, nullptr};
  g_providerType = g_type_module_register_type(module, G_TYPE_OBJECT, "QBShellExtIconOverlay", &info, GTypeFlags(0));
  g_type_module_add_interface(module, g_providerType, NAUTILUS_TYPE_INFO_PROVIDER, &infoProvider);
  return g_providerType;
}

GType CIconOverlayProvider::GetType() { return g_providerType; }
