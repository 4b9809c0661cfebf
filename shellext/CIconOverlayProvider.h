// The file manager's info provider that puts the backup-state emblems on files and folders.
// Nautilus asks it for each item it shows; the answer is always asynchronous: the item's
// path goes to the status-query thread and the emblems and the completion come back on the
// main context, so a slow or stalled service never holds the file manager up. A cancelled
// update gets neither emblems nor a completion. Its GObject functions run on the main
// context.
#pragma once

#include <glib-object.h>

class CIconOverlayProvider {
 public:
  // Registers the dynamic type with the module; once per process.
  static GType RegisterType(GTypeModule* module);
  static GType GetType();
};
