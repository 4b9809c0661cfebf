// The service's process-wide components: each is reached through one CServiceObject that
// the service object's constructor or its start publishes and its stop (or destructor) ends,
// on the service main thread, in a fixed order:
//
//   settings, crash handler            constructor ... stop / destructor
//   catalogue, rule manager            start ... stop, after every worker below has stopped
//   the four worker threads            start ... stop, after the pipe front end
//   shell notice sink                  start ... stop, after the shell refresh thread
//   pipe front end                     start ... stop, first
//
// A thread may use a component only while it runs between those steps, and must check for
// null: a component that is not built (or failed) stays null. A thread that outlives the
// catalogue, the rule manager and the settings (the change-settling thread) holds
// g_componentsGuard shared for each turn that uses them; the stop holds it exclusively while
// it takes them away.
#pragma once

#include <atomic>
#include <cstdint>
#include <shared_mutex>

#include "service/CServiceObject.h"

class CBaseWorkerThread;
class CBkScanThread;
class CCrashDump;
class CDoItNowThread;
class CFileList;
class CJobSourceThread;
class CQBService;
class CRegSettings;
class CRuleMgr;
class CShellNotice;
class CShellUpdateThread;
class CUIComm;

extern CServiceObject<CQBService> g_qbService;  // the entry point's service object
extern CServiceObject<CRegSettings> g_regSettings;
extern CServiceObject<CCrashDump> g_crashDump;
extern CServiceObject<CFileList> g_fileList;  // the catalogue
extern CServiceObject<CRuleMgr> g_ruleMgr;
extern CServiceObject<CShellNotice> g_shellNotice;  // the pipe front end attaches its server
extern CServiceObject<CShellUpdateThread> g_shellUpdateThread;  // "ShellNotifyThread"
extern CServiceObject<CDoItNowThread> g_doItNowThread;          // "DoItNowThread"
extern CServiceObject<CJobSourceThread> g_jobSourceThread;      // "JobSourceThread"
extern CServiceObject<CBkScanThread> g_bkScanThread;            // "FileSystemScanThread"
extern CServiceObject<CUIComm> g_uiComm;                        // the pipe front end

extern std::shared_mutex g_componentsGuard;

// Trace category indexes, registered by the start; category 0 until then.
extern std::atomic<int> g_catRuleMgr;    // "RuleMgr"
extern std::atomic<int> g_catScanner;    // "Scanner"
extern std::atomic<int> g_catJobSource;  // "JobSourceThread"
extern std::atomic<int> g_catComm;       // "COMM"

// Stops a worker thread, waiting at most timeoutMs, and deletes it. A thread that does not
// stop in time is traced at ERROR and left running, never deleted under itself: false then.
bool EndWorkerThread(CBaseWorkerThread* thread, uint32_t timeoutMs);

// Publishes a worker thread (not started yet) that End stops with its bounded wait.
template <class T>
void PublishWorkerThread(CServiceObject<T>& slot, T* thread) {
  slot.Publish(thread, [](T* t, uint32_t timeoutMs) { return EndWorkerThread(t, timeoutMs); });
}
