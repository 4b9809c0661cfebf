/*
 * Loads the extension library into the test process and drives its providers as a file manager
 * would. LoadExtension finds the entry points, runs the initialisation through a GTypeModule and
 * creates the provider objects, and its outcome is kept for the rest of the process. The fixture
 * starts the fake service before loading, and skips a test when the extension was shut down or
 * belongs to another root. Menus, emblem updates and message boxes each have a small wrapper
 * around the provider, while PumpUntil runs the main context so that asynchronous answers can
 * arrive.
 */
#include "ShellExtHost.h"

#include <gmodule.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/Registry.h"
#include "platform/Roots.h"
#include "support/TempDir.h"

namespace qb::test {

namespace {

using InitializeFn = void (*)(GTypeModule*);
using ListTypesFn = void (*)(const GType**, int*);
using ShutdownFn = void (*)();

// The host's type module: loading it opens the library and runs its initialisation, as the
// file manager's own module type does.
struct HostModule {
  // GObject treats a pointer to the instance as a pointer to its parent, so this must stay the
  // first member; the same holds for the class struct.
  GTypeModule parent;
};

struct HostModuleClass {
  GTypeModuleClass parent;
};

GModule* g_library = nullptr;
// Must be set before g_type_module_use, which reaches it through LoadModule.
InitializeFn g_initialize = nullptr;

// GLib calls this when the module's use count leaves zero. TRUE reports a successful load; the
// library itself has been opened by LoadExtension before.
gboolean LoadModule(GTypeModule* module) {
  g_initialize(module);
  return TRUE;
}

// Nothing to undo: the library stays open and the module in use until the process ends.
void UnloadModule(GTypeModule*) {}

void HostModuleClassInit(gpointer klass, gpointer) {
  G_TYPE_MODULE_CLASS(klass)->load = &LoadModule;
  G_TYPE_MODULE_CLASS(klass)->unload = &UnloadModule;
}

GType HostModuleType() {
  // The static registers the type on the first call only, since GLib refuses a second type of the
  // same name.
  static GType type = g_type_register_static_simple(G_TYPE_TYPE_MODULE, "QBTestHostModule", sizeof(HostModuleClass),
                                                    &HostModuleClassInit, sizeof(HostModule), nullptr, GTypeFlags(0));
  return type;
}

}  // namespace

LoadedExtension* LoadExtension(std::string& error) {
  static LoadedExtension* loaded = nullptr;
  static std::string loadError;
  // Either static being set means the one attempt has been made. Later calls get the same pointer,
  // or nullptr with the same message, and do not load again.
  if (loaded || !loadError.empty()) {
    error = loadError;
    return loaded;
  }
  g_library = g_module_open(QB_SHELLEXT_MODULE, G_MODULE_BIND_LOCAL);
  ListTypesFn listTypes = nullptr;
  ShutdownFn shutdown = nullptr;
  // The library is tested first because the symbol lookups need an open module. One missing entry
  // point is enough to fail the load.
  if (!g_library || !g_module_symbol(g_library, "nautilus_module_initialize", reinterpret_cast<gpointer*>(&g_initialize)) ||
      !g_module_symbol(g_library, "nautilus_module_list_types", reinterpret_cast<gpointer*>(&listTypes)) ||
      !g_module_symbol(g_library, "nautilus_module_shutdown", reinterpret_cast<gpointer*>(&shutdown))) {
    loadError = std::string("cannot load ") + QB_SHELLEXT_MODULE + ": " + g_module_error();
    error = loadError;
    return nullptr;
  }
  InstallFileLookup();
  auto* module = G_TYPE_MODULE(g_object_new(HostModuleType(), nullptr));
  g_type_module_set_name(module, QB_SHELLEXT_MODULE);
  // Runs the library's initialisation, which has to come before its types are listed and objects
  // are made from them.
  g_type_module_use(module);

  auto* ext = new LoadedExtension();
  ext->shutdown = shutdown;
  // Kept from the moment of loading, so that SetUp can compare it with the root of a later test.
  ext->root = qb::platform::Root();
  const GType* types = nullptr;
  int count = 0;
  listTypes(&types, &count);
  for (int i = 0; i < count; ++i) {
    ext->types.push_back(types[i]);
    GObject* object = G_OBJECT(g_object_new(types[i], nullptr));
    // Providers are recognised by interface, so the order of the listed types does not matter and
    // one object may fill both roles. The references are kept for the life of the process.
    if (NAUTILUS_IS_MENU_PROVIDER(object)) ext->menuProvider = object;
    if (NAUTILUS_IS_INFO_PROVIDER(object)) ext->infoProvider = object;
  }
  loaded = ext;
  return loaded;
}

bool ProgramOnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  // For "/usr/bin:/bin" the parts are 0 to 8 and 9 to 13; start then becomes 14, past the size of
  // 13, and the loop ends. Empty parts, as in "a::b", are skipped.
  while (start <= folders.size()) {
    size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    const std::string folder = folders.substr(start, end - start);
    if (!folder.empty() && access((folder + "/" + program).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

void LoadedExtension::Shutdown() {
  if (shutDown) return;
  // Set before the call, so that even a nested call cannot run the entry point twice.
  shutDown = true;
  shutdown();
}

// The condition is tested before the clock, so one that already holds succeeds without any
// iteration. Iterations do not block, which lets the deadline be noticed when no event comes, and
// the short sleep is taken only when nothing was dispatched.
bool PumpUntil(const std::function<bool()>& done, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// --- menu ---

namespace {

// g_object_get hands out a copy of the string that the caller must free. A null property becomes
// an empty string.
std::string StringProperty(GObject* object, const char* name) {
  char* value = nullptr;
  g_object_get(object, name, &value, nullptr);
  std::string out = value ? value : "";
  g_free(value);
  return out;
}

}  // namespace

MenuFor::MenuFor(GObject* provider, std::vector<NautilusFileInfo*> files) {
  GList* list = nullptr;
  for (NautilusFileInfo* file : files) list = g_list_append(list, file);
  m_top = nautilus_menu_provider_get_file_items(NAUTILUS_MENU_PROVIDER(provider), list);
  // Frees only the list nodes; the files still belong to the caller.
  g_list_free(list);
  m_topCount = g_list_length(m_top);
  if (m_topCount == 0) return;
  GObject* top = G_OBJECT(m_top->data);
  m_topLabel = StringProperty(top, "label");
  NautilusMenu* submenu = nullptr;
  g_object_get(top, "menu", &submenu, nullptr);
  if (!submenu) return;
  // The returned list holds its own references to the items, so the submenu can be released right
  // after.
  m_submenuItems = nautilus_menu_get_items(submenu);
  g_object_unref(submenu);
  for (GList* l = m_submenuItems; l; l = l->next) {
    GObject* item = G_OBJECT(l->data);
    MenuLine line;
    line.name = StringProperty(item, "name");
    line.label = StringProperty(item, "label");
    line.tip = StringProperty(item, "tip");
    // GObject writes a gboolean, which is as wide as an int, so the bool member cannot be passed
    // directly.
    gboolean sensitive = FALSE;
    g_object_get(item, "sensitive", &sensitive, nullptr);
    line.sensitive = sensitive;
    m_lines.push_back(line);
  }
}

MenuFor::~MenuFor() {
  nautilus_menu_item_list_free(m_submenuItems);
  nautilus_menu_item_list_free(m_top);
}

std::vector<std::string> MenuFor::Labels() const {
  std::vector<std::string> out;
  for (const MenuLine& line : m_lines) out.push_back(line.label);
  return out;
}

// Walks the items and m_lines in step, which works because the constructor added one line for each
// item in the same order. The first matching label wins, and the line's sensitive flag is not
// looked at.
bool MenuFor::Activate(const std::string& label) {
  size_t i = 0;
  for (GList* l = m_submenuItems; l; l = l->next, ++i) {
    if (m_lines[i].label == label) {
      nautilus_menu_item_activate(NAUTILUS_MENU_ITEM(l->data));
      return true;
    }
  }
  return false;
}

// --- emblem updates ---

EmblemUpdate::EmblemUpdate(GObject* provider, NautilusFileInfo* file) : m_provider(provider) {
  GClosure* closure = g_cclosure_new(G_CALLBACK(&EmblemUpdate::OnComplete), this, nullptr);
  // A new closure has no marshaller, and without one it cannot be invoked; the generic one passes
  // the arguments on by their GValue types.
  g_closure_set_marshal(closure, g_cclosure_marshal_generic);
  // Called when the last reference goes, which is how ClosureHeld knows. If the provider took no
  // reference, that happens at the unref below, before the constructor ends.
  g_closure_add_finalize_notifier(closure, this, &EmblemUpdate::OnClosureFreed);
  m_started = nautilus_info_provider_update_file_info(NAUTILUS_INFO_PROVIDER(provider), file, closure, &m_handle);
  // The file manager lets go of its closure at once; a provider that keeps it took its own.
  g_closure_unref(closure);
}

EmblemUpdate::~EmblemUpdate() {
  // A closure still held must not reach this object any more.
  EXPECT_TRUE(m_closureFreed || m_completions > 0 || m_started != NAUTILUS_OPERATION_IN_PROGRESS);
}

void EmblemUpdate::Cancel() { nautilus_info_provider_cancel_update(NAUTILUS_INFO_PROVIDER(m_provider), m_handle); }

// Counts the calls instead of setting a flag, so that a test can notice a second completion, and
// keeps the handle for comparison with the one given at the start.
void EmblemUpdate::OnComplete(NautilusInfoProvider*, NautilusOperationHandle* handle, NautilusOperationResult result,
                              gpointer self) {
  auto* update = static_cast<EmblemUpdate*>(self);
  ++update->m_completions;
  update->m_completedHandle = handle;
  update->m_result = result;
}

void EmblemUpdate::OnClosureFreed(gpointer self, GClosure*) { static_cast<EmblemUpdate*>(self)->m_closureFreed = true; }

// --- boxes ---

BoxAnswerer::BoxAnswerer(GObject* provider) : m_provider(provider) {
  m_handler = g_signal_connect(provider, "message-box", G_CALLBACK(&BoxAnswerer::OnBox), this);
}

// The provider outlives this object, so a handler left connected would be called with a dangling
// pointer.
BoxAnswerer::~BoxAnswerer() { g_signal_handler_disconnect(m_provider, m_handler); }

// The answer travels two ways: the check box state through the ticked pointer and TRUE as the
// return value. The tick setting stays in force for later boxes until TickNext changes it.
gboolean BoxAnswerer::OnBox(GObject*, const char* text, int kind, gboolean offerNoShow, gpointer ticked,
                            gpointer self) {
  auto* answerer = static_cast<BoxAnswerer*>(self);
  answerer->m_boxes.push_back(Box{text ? text : "", kind, offerNoShow != FALSE});
  *static_cast<gboolean*>(ticked) = answerer->m_tick ? TRUE : FALSE;
  return TRUE;
}

int NoShowValue(const std::string& name) {
  auto key = qb::platform::RegistryKey::Open(qb::platform::RegistryHive::CurrentUser,
                                             "Software\\QuilletBackup\\ShellExt\\NoShow", false);
  qb::platform::RegistryValue value;
  // A missing key and a missing value both give -1, which keeps them apart from a stored 0.
  if (!key.IsOpen() || key.Read(name, value) != qb::platform::kRegistryOk) return -1;
  return static_cast<int>(value.number);
}

std::string ExtensionLog() { return qb::platform::UserStateDir() + "quilletbackup/QBShellExt.log"; }

// --- fixture ---

void ShellExtTest::SetUp() {
  // Show-once values start missing in every test.
  RemoveTree(qb::platform::RegistryHiveDir(qb::platform::RegistryHive::CurrentUser) +
             "/Software/QuilletBackup/ShellExt/NoShow");
  ASSERT_TRUE(fake.Start());
  std::string error;
  ext = LoadExtension(error);
  ASSERT_NE(ext, nullptr) << error;
  ASSERT_NE(ext->menuProvider, nullptr);
  ASSERT_NE(ext->infoProvider, nullptr);
  if (ext->shutDown) GTEST_SKIP() << "an earlier test in this process shut the extension down";
  if (ext->root != qb::platform::Root()) {
    GTEST_SKIP() << "an earlier test in this process loaded the extension under its own root; run one test a process";
  }
}

void ShellExtTest::SetUpConnected() {
  ShellExtTest::SetUp();
  // A skip or a failed ASSERT returns only from SetUp itself, so it has to be asked for here;
  // otherwise WaitConnected could run with ext still null.
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_TRUE(WaitConnected());
}

// The condition never holds, so the pump runs for its full 20 ms. The files are released only
// afterwards, so that late answers still find them alive.
void ShellExtTest::TearDown() {
  // Answers still on their way belong to this test.
  PumpUntil([] { return false; }, 20);
  for (NautilusFileInfo* file : files) g_object_unref(file);
  files.clear();
}

// The fixture keeps the reference; the returned pointer is borrowed and valid until TearDown.
NautilusFileInfo* ShellExtTest::File(const std::string& path, bool directory) {
  NautilusFileInfo* file = NewTestFile(path, directory);
  files.push_back(file);
  return file;
}

bool ShellExtTest::WaitConnected() {
  const std::string probe = "/probe/connected";
  fake.SetStatus(probe, StatusScript{2, 0, 0, true});
  NautilusFileInfo* file = File(probe);
  const bool connected = PumpUntil([&] {
    // A MenuFor shows the menu only as it was when built, so each round asks for a new one. The
    // empty check guards the access to the first line.
    MenuFor menu(ext->menuProvider, {file});
    return !menu.Lines().empty() && menu.Lines()[0].label == "File is backed up";
  });
  // Clears the fake's record so that the probe's own requests do not show up in what the test
  // examines.
  fake.ClearRecord();
  return connected;
}

}  // namespace qb::test
