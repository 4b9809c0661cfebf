// The library's only exports: the file manager's module entry points.
#include "shellext/CQBShellExtModule.h"

#define QB_EXPORT extern "C" __attribute__((visibility("default")))

QB_EXPORT void nautilus_module_initialize(GTypeModule* module) { CQBShellExtModule::Initialize(module); }

QB_EXPORT void nautilus_module_list_types(const GType** types, int* count) {
  CQBShellExtModule::ListTypes(types, count);
}

QB_EXPORT void nautilus_module_shutdown(void) { CQBShellExtModule::Shutdown(); }
