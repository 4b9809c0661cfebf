/*
 * Links the host's three calls to CQBShellExtApp; g_running remembers whether the load was
 * accepted.
 */
#include "shellext/CQBShellExtModule.h"

#include "shellext/CCtxtMenu.h"
#include "shellext/CIconOverlayProvider.h"
#include "shellext/CQBShellExtApp.h"

namespace {

GType g_types[2];
int g_typeCount = 0;
bool g_running = false;

}  // namespace

void CQBShellExtModule::Initialize(GTypeModule* module) {
  g_typeCount = 0;
  g_running = CQBShellExtApp::InitInstance();
  // After a refused load the count stays 0, so ListTypes offers no providers.
  if (!g_running) return;
  g_types[g_typeCount++] = CCtxtMenu::RegisterType(module);
  g_types[g_typeCount++] = CIconOverlayProvider::RegisterType(module);
}

void CQBShellExtModule::ListTypes(const GType** types, int* count) {
  *types = g_types;
  *count = g_typeCount;
}

void CQBShellExtModule::Shutdown() {
  // Makes a refused load or a second call do nothing.
  if (!g_running) return;
  g_running = false;
  CQBShellExtApp::ExitInstance();
}
