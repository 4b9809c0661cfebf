/*
 * Wraps the work in a heap-allocated function that a one-shot GLib source runs and then frees.
 */
#include "shellext/MainContext.h"

#include <glib.h>

#include <utility>

namespace {

gboolean RunOnce(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void FreeWork(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void PostToMainContext(std::function<void()> work) {
  GSource* source = g_idle_source_new();
  // Idle sources start at a lower priority, where busy main-loop work could delay them.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, &RunOnce, new std::function<void()>(std::move(work)), &FreeWork);
  g_source_attach(source, nullptr);
  // The context keeps its own reference.
  g_source_unref(source);
}
