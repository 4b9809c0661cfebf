// The extension module as the file manager sees it: the three entry points behind the
// library's exports. Initialize registers the menu provider and the info provider with the
// host's type module once the host passed its check; ListTypes hands them out; Shutdown ends
// the extension's life in the process. Called on the main context.
#pragma once

#include <glib-object.h>

class CQBShellExtModule {
 public:
  static void Initialize(GTypeModule* module);
  static void ListTypes(const GType** types, int* count);
  static void Shutdown();
};
