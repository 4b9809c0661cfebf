#include "service/CShellUpdateThread.h"

#include <shared_mutex>
#include <vector>

#include "platform/ShellNotify.h"
#include "service/CRegSettings.h"
#include "service/ServiceGlobals.h"
#include "trace/Trace.h"

namespace {
// Held shared by each ShellRefreshPath, exclusively by the end of the thread.
std::shared_mutex g_refreshGuard;
}  // namespace

CShellUpdateThread::CShellUpdateThread(const std::string& name, int intervalMs)
    : CBaseWorkerThread(name, intervalMs) {}

CShellUpdateThread::~CShellUpdateThread() {
  std::lock_guard<std::mutex> hold(m_queueLock);
  m_queued.clear();
  m_queue.clear();
}

void CShellUpdateThread::OnFirstRun() {
  if (CRegSettings* settings = g_regSettings.Get()) {
    const int interval = settings->m_ShellUpdateInterval.GetValue();
    if (interval > 0) SetInterval(interval);
  }
}

void CShellUpdateThread::QueueOnce(std::string_view path) {
  if (m_queued.find(path) != m_queued.end()) return;
  m_queued.emplace(m_queue.emplace_front(path));
}

void CShellUpdateThread::AddPath(const std::string& path) {
  if (path.empty()) return;
  const std::string_view whole(path);
  std::lock_guard<std::mutex> hold(m_queueLock);
  // A folder is queued only together with every folder above it: the walk up stops at the
  // first folder already queued, and those below it are queued from the top down.
  size_t from = 0;
  for (size_t slash = whole.rfind('/'); slash != std::string_view::npos;
       slash = slash == 0 ? std::string_view::npos : whole.rfind('/', slash - 1)) {
    if (m_queued.find(whole.substr(0, slash + 1)) != m_queued.end()) {
      from = slash + 1;
      break;
    }
  }
  for (size_t slash = whole.find('/', from); slash != std::string_view::npos; slash = whole.find('/', slash + 1)) {
    QueueOnce(whole.substr(0, slash + 1));
  }
  if (path.back() != '/') QueueOnce(whole);
}

int CShellUpdateThread::DoWork() {
  std::vector<std::string> batch;
  {
    // Taken whole under the lock, sent after it: a slow client never holds up a queuer.
    std::lock_guard<std::mutex> hold(m_queueLock);
    m_queued.clear();
    batch.assign(std::make_move_iterator(m_queue.begin()), std::make_move_iterator(m_queue.end()));
    m_queue.clear();
  }
  if (batch.empty()) return 0;
  tbdprintf(TbCode(TB_INFO, 0), "CShellUpdateThread::DoWork() Notifying for %d paths\n",
            static_cast<int>(batch.size()));
  qb::platform::NotifyShellPaths(batch);
  return 0;
}

void ShellRefreshPath(const std::string& path) {
  std::shared_lock<std::shared_mutex> hold(g_refreshGuard);
  if (CShellUpdateThread* thread = g_shellUpdateThread.Get()) thread->AddPath(path);
}

bool EndShellUpdateThread(CShellUpdateThread* thread, uint32_t timeoutMs) {
  // The slot no longer hands the thread out; wait for those who took it before.
  { std::unique_lock<std::shared_mutex> hold(g_refreshGuard); }
  return EndWorkerThread(thread, timeoutMs);
}
