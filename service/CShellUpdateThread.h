// "ShellNotifyThread": collects the paths whose backup state changed and, once every
// ShellUpdateInterval, hands them to the desktop users' file managers (platform/ShellNotify),
// so that they draw those paths' emblems again. A path changed many times in one interval is
// notified once, and the folders above it once for all the paths below them.
//
// Every part of the service that changes a file's backup state queues it: through
// ShellRefreshPath below, which is safe at any moment of the service's life, or through
// AddPath on a thread it holds. Thread-safe: AddPath may be called from any thread; its lock
// is the innermost lock of the service (nothing else is taken under it, and the notices are
// sent after it is released).
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "common/CBaseWorkerThread.h"

class CShellUpdateThread : public CBaseWorkerThread {
 public:
  // The service passes "ShellNotifyThread" and 1000; the first run takes ShellUpdateInterval.
  CShellUpdateThread(const std::string& name, int intervalMs);
  ~CShellUpdateThread() override;

  // Queues the path and every folder above it ("/", "/home/", "/home/u/", "/home/u/a.doc"),
  // each at most once (exact comparison), at the head of the queue in that order, so that
  // the queue begins with the path. An empty path queues nothing.
  void AddPath(const std::string& path);

  // One turn: takes the whole queue and notifies its paths, newest first; 0.
  int DoWork() override;

 protected:
  void OnFirstRun() override;

 private:
  // Queues path unless it is queued already; a path already queued costs no copy.
  void QueueOnce(std::string_view path);

  std::mutex m_queueLock;
  std::deque<std::string> m_queue;  // guarded by m_queueLock; newest first
  // Guarded by m_queueLock: what m_queue holds, viewed in place (a deque keeps its elements
  // where they are as it grows at either end).
  std::unordered_set<std::string_view> m_queued;
};

// Queues path with the service's "ShellNotifyThread" while it exists; nothing before its
// start or after its stop. Any thread.
void ShellRefreshPath(const std::string& path);

// How the service ends its "ShellNotifyThread": waits for the callers of ShellRefreshPath
// still inside, then stops the thread within timeoutMs and deletes it.
bool EndShellUpdateThread(CShellUpdateThread* thread, uint32_t timeoutMs);
