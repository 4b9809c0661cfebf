/*
 * Defines the slots of the process-wide components, the lock that guards their removal and the
 * trace categories, and holds the one routine that stops and frees a worker thread.
 */
#include "service/ServiceGlobals.h"

#include "common/CBaseWorkerThread.h"
#include "trace/Trace.h"

// Constant initialisation puts these slots in a valid state before any dynamic initialiser runs,
// whatever the order of the source files.
constinit CServiceObject<CQBService> g_qbService;
constinit CServiceObject<CRegSettings> g_regSettings;
constinit CServiceObject<CCrashDump> g_crashDump;
constinit CServiceObject<CFileList> g_fileList;
constinit CServiceObject<CRuleMgr> g_ruleMgr;
constinit CServiceObject<CShellNotice> g_shellNotice;
constinit CServiceObject<CShellUpdateThread> g_shellUpdateThread;
constinit CServiceObject<CDoItNowThread> g_doItNowThread;
constinit CServiceObject<CJobSourceThread> g_jobSourceThread;
constinit CServiceObject<CBkScanThread> g_bkScanThread;
constinit CServiceObject<CUIComm> g_uiComm;

std::shared_mutex g_componentsGuard;

constinit std::atomic<int> g_catRuleMgr{0};
constinit std::atomic<int> g_catScanner{0};
constinit std::atomic<int> g_catJobSource{0};
constinit std::atomic<int> g_catComm{0};

bool EndWorkerThread(CBaseWorkerThread* thread, uint32_t timeoutMs) {
  // A null thread counts as ended.
  if (!thread) return true;
  if (!thread->StopBeforeDelete(timeoutMs)) return false;
  delete thread;
  return true;
}
