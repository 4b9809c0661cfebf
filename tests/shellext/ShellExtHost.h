// What the extension tests share: the library loaded the way the file manager loads it (by
// GModule, on a type module of the host's), the providers it hands out, the scripted service
// on the service pipe under the test's $QB_ROOT, and helpers that drive the menu, the emblem
// updates and the main context. Main thread only.
#pragma once

#include <gtest/gtest.h>
#include <nautilus-extension.h>

#include <functional>
#include <string>
#include <vector>

#include "TestFileInfo.h"
#include "support/FakeService.h"

namespace qb::test {

// The library as loaded into this process (once).
struct LoadedExtension {
  std::vector<GType> types;
  GObject* menuProvider = nullptr;
  GObject* infoProvider = nullptr;
  // Ends the extension's life in this process (once); later tests in the process skip.
  void Shutdown();
  bool shutDown = false;
  void (*shutdown)() = nullptr;
  // The $QB_ROOT of the test that loaded it: the extension stays connected to that root's
  // service pipe, so later tests in the process, each with a root of its own, skip.
  std::string root;
};

// Loads the library and creates one object of each type it lists; nullptr with a message in
// error when it cannot be loaded.
LoadedExtension* LoadExtension(std::string& error);

// Whether a program of this name is on $PATH.
bool ProgramOnPath(const std::string& program);

// Iterates the default main context until done holds or the bounded wait ends.
bool PumpUntil(const std::function<bool()>& done, int ms = 10000);

// One line of the extension's submenu.
struct MenuLine {
  std::string name;
  std::string label;
  std::string tip;
  bool sensitive = false;
};

// The extension's menu for a selection.
class MenuFor {
 public:
  MenuFor(GObject* provider, std::vector<NautilusFileInfo*> files);
  ~MenuFor();
  MenuFor(const MenuFor&) = delete;
  MenuFor& operator=(const MenuFor&) = delete;

  // How many top items the provider gave (0 or 1).
  size_t TopCount() const { return m_topCount; }
  std::string TopLabel() const { return m_topLabel; }
  const std::vector<MenuLine>& Lines() const { return m_lines; }
  std::vector<std::string> Labels() const;
  // Chooses the line with this label; false when there is none.
  bool Activate(const std::string& label);

 private:
  GList* m_top = nullptr;
  size_t m_topCount = 0;
  std::string m_topLabel;
  GList* m_submenuItems = nullptr;
  std::vector<MenuLine> m_lines;
};

// One asynchronous emblem update through the info provider.
class EmblemUpdate {
 public:
  EmblemUpdate(GObject* provider, NautilusFileInfo* file);
  ~EmblemUpdate();
  EmblemUpdate(const EmblemUpdate&) = delete;
  EmblemUpdate& operator=(const EmblemUpdate&) = delete;

  NautilusOperationResult Started() const { return m_started; }
  NautilusOperationHandle* Handle() const { return m_handle; }
  bool Completed() const { return m_completions > 0; }
  int Completions() const { return m_completions; }
  NautilusOperationHandle* CompletedHandle() const { return m_completedHandle; }
  NautilusOperationResult Result() const { return m_result; }
  // Whether the provider still holds the completion closure.
  bool ClosureHeld() const { return !m_closureFreed; }
  void Cancel();

 private:
  static void OnComplete(NautilusInfoProvider*, NautilusOperationHandle* handle, NautilusOperationResult result,
                         gpointer self);
  static void OnClosureFreed(gpointer self, GClosure*);

  GObject* m_provider;
  NautilusOperationHandle* m_handle = nullptr;
  NautilusOperationResult m_started = NAUTILUS_OPERATION_FAILED;
  int m_completions = 0;
  NautilusOperationHandle* m_completedHandle = nullptr;
  NautilusOperationResult m_result = NAUTILUS_OPERATION_FAILED;
  bool m_closureFreed = false;
};

// The boxes the menu provider asked for, answered through its "message-box" signal.
class BoxAnswerer {
 public:
  struct Box {
    std::string text;
    int kind;
    bool offerNoShow;
  };

  explicit BoxAnswerer(GObject* provider);
  ~BoxAnswerer();
  BoxAnswerer(const BoxAnswerer&) = delete;
  BoxAnswerer& operator=(const BoxAnswerer&) = delete;

  // Whether the next boxes are closed with the check box ticked.
  void TickNext(bool tick) { m_tick = tick; }
  const std::vector<Box>& Boxes() const { return m_boxes; }
  void Clear() { m_boxes.clear(); }

 private:
  static gboolean OnBox(GObject*, const char* text, int kind, gboolean offerNoShow, gpointer ticked, gpointer self);

  GObject* m_provider;
  gulong m_handler;
  bool m_tick = false;
  std::vector<Box> m_boxes;
};

// A show-once value under "Software\QuilletBackup\ShellExt\NoShow": -1 when missing.
int NoShowValue(const std::string& name);

// The extension's log file under the test's $QB_ROOT.
std::string ExtensionLog();

class ShellExtTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // SetUp, then WaitConnected unless SetUp skipped or failed.
  void SetUpConnected();

  // Waits until the extension's service interface has been welcomed by the fake: a probe
  // path answered 2 shows as backed up in the menu.
  bool WaitConnected();

  LoadedExtension* ext = nullptr;
  FakeService fake;
  std::vector<NautilusFileInfo*> files;  // unreferenced at tear-down

  NautilusFileInfo* File(const std::string& path, bool directory = false);
};

}  // namespace qb::test
