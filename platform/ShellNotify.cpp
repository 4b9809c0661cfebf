/*
 * Calls the one installed sink with g_sinkLock held, so OnPathsChanged must not call these
 * functions itself: the mutex is not recursive.
 */
#include "platform/ShellNotify.h"

#include <mutex>

namespace qb::platform {

namespace {
std::mutex g_sinkLock;
ShellNoticeSink* g_sink = nullptr;  // guarded by g_sinkLock
}  // namespace

void SetShellNoticeSink(ShellNoticeSink* sink) {
  std::lock_guard<std::mutex> hold(g_sinkLock);
  g_sink = sink;
}

void RemoveShellNoticeSink(ShellNoticeSink* sink) {
  std::lock_guard<std::mutex> hold(g_sinkLock);
  // A sink already replaced leaves its successor installed.
  if (g_sink == sink) g_sink = nullptr;
}

void NotifyShellPaths(const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  std::lock_guard<std::mutex> hold(g_sinkLock);
  if (g_sink) g_sink->OnPathsChanged(paths);
}

}  // namespace qb::platform
