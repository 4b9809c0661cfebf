/*
 * Starts and ends the extension inside its host process. InitInstance sets the registry base key
 * and opens the log before it checks the host, so that a refused load is recorded too, then
 * publishes the running query thread in g_queryThread. ExitInstance undoes this in order: notices,
 * thread, service interface.
 */
#include "shellext/CQBShellExtApp.h"

#include <atomic>
#include <memory>

#include "common/CRegItemBase.h"
#include "common/FileHelpers.h"
#include "platform/File.h"
#include "platform/Process.h"
#include "platform/Roots.h"
#include "shellext/CShellRefresh.h"
#include "shellext/CStatusQueryThread.h"
#include "trace/Trace.h"
#include "tray/uiclient/CServiceInterfaceSingleton.h"

namespace {

// 20 x 1024 x 1024 = 20971520.
constexpr uint64_t kLogLimitBytes = 20971520;
constexpr uint32_t kQueryThreadStopMs = 5000;

std::atomic<CStatusQueryThread*> g_queryThread{nullptr};

}  // namespace

std::string CQBShellExtApp::LogFilePath() { return qb::platform::UserStateDir() + "quilletbackup/QBShellExt.log"; }

bool CQBShellExtApp::IsFileManagerHost(const std::string& exePath) {
  std::string folder, stem, ext;
  SplitPath(exePath, folder, stem, ext);
  // The match is exact: a stem such as "nautilus-desktop" is refused.
  return stem == "nautilus";
}

bool CQBShellExtApp::InitInstance() {
  CRegItemBase::SetBaseKey(kRegShellExtBaseKey);
  const std::string log = LogFilePath();
  // The folder must exist before the log is opened in it; the substr cuts off the slash and the
  // file name.
  qb::platform::MakeDirs(log.substr(0, log.find_last_of('/')), 0700);
  tbdSetOutputFile(log.c_str(), 0, kLogLimitBytes);
  tbdprintf(TB_INFO, "CQBShellExtApp::InitInstance()\n");

  const std::string exe = qb::platform::ProgramDir() + qb::platform::ProgramName();
  if (!IsFileManagerHost(exe)) {
    tbdprintf(TB_INFO, "CQBShellExtApp::InitInstance() FAILING LOAD by %s\n", exe.c_str());
    return false;
  }
  auto thread = std::make_unique<CStatusQueryThread>();
  if (thread->StartThread() != 0) {
    tbdprintf(TB_ERROR, "CQBShellExtApp::InitInstance() FAILING LOAD: no query thread\n");
    return false;
  }
  // Published only after a successful start; on a failed start the unique_ptr frees the object and
  // the pointer stays null.
  g_queryThread = thread.release();
  return true;
}

void CQBShellExtApp::ExitInstance() {
  tbdprintf(TB_INFO, "CQBShellExtApp::ExitInstance()\n");
  CShellRefresh::Detach();
  // The exchange clears the pointer first, so GetQueryThread gives nullptr while the thread is
  // being stopped.
  std::unique_ptr<CStatusQueryThread> thread(g_queryThread.exchange(nullptr));
  if (thread && thread->StopThread(false, kQueryThreadStopMs) == kWorkerStopTimedOut) {
    // Still running: it must never be freed under itself.
    (void)thread.release();
  }
  CServiceInterfaceSingleton::Release();
}

CStatusQueryThread* CQBShellExtApp::GetQueryThread() { return g_queryThread.load(); }
