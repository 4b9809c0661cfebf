// The driver-event manager: owns the change monitor's manager (DrvMgr) while the monitor is
// enabled and the change-settling thread (CDrvEvtCache) for its whole life. For every change
// record it decides whether the change matters to the backup (a create, write, rename or
// delete of a file under the backup root or a user include path, or a last-write time set on
// one) and hands it to the settling cache. A folder renamed or moved carries its files along: those under the old path leave
// the backup as deletions (the settling cache), a new path in the backup folders is walked at
// once (the disk scanner's folder walks). It also keeps the monitor's list of processes to
// ignore, so that the service's own writes and those of a connected tray program never come
// back as changes.
//
// The monitor is told which folders the rules include and, inside them, which they exclude
// whatever the files (SendScope: at its start and whenever they change, checked at every
// settling turn), so that it drops changes elsewhere before it makes a record of them;
// folders that do not fit one port request go in parts. They count as
// sent only once the monitor took them: until then it is asked to report every change and
// they are sent again at every turn. A write it still reports under a name outside them is
// one to a file with another name: the disk scanner finds that name by the file's identity.
//
// The service object creates it in its constructor, enables it at the end of its start and
// disables it at the start of its stop. When the monitor goes away while enabled, or could not
// start (for any reason but a service without the privilege to load it), the manager starts
// it again from the settling thread, after 30 s, then doubling up to 10 min between tries.
// A time without a monitor (it went away, could not start, was disabled, or a new one started
// under the service's feet) is a loss like an overflow: once one watches again, the backup
// folders are walked for what changed meanwhile, and the log says so. Once none has watched
// for a minute, the disk scanner walks them meanwhile too, at its normal pace, until one
// does.
//
// The pipe front end passes the ignore list with SendIgnorePids (pipe message 27):
//   uint32_t pids[] = {service pid, tray program pid};
//   service->GetQBMMgr()->SendIgnorePids(pids, 2);
// The list is kept and sent again at every start of the monitor.
//
// Thread-safety: every public operation may be called from any thread. Enable, the restart
// and SendIgnorePids are serialised among themselves; OnDrvEvent runs on the dispatch thread
// under the manager's lock, which comes before the settling cache's lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/CDisabledProcessList.h"
#include "service/CDrvEvtCache.h"
#include "service/DrvMgr.h"

struct QBMMgrOptions {
  DrvMgrOptions driver;             // the monitor (the extra mounts come from the settings)
  CDrvEvtCache::Clock clock;        // monotonic milliseconds; default the system's
  int settleIntervalMs = 1000;      // 0: the settling thread turns only when DoWork is called
};

class CRuleMgr;

class QBMMgr : public DrvMgrCB {
 public:
  static constexpr int kWriteReportIntervalMs = 30000;
  static constexpr uint64_t kRestartFirstMs = 30000;
  static constexpr uint64_t kRestartMostMs = 600000;
  static constexpr uint32_t kSettleStopMs = 5000;
  static constexpr uint64_t kScopeTraceIntervalMs = 60000;
  // A time without a monitor longer than this is walked while it lasts.
  static constexpr uint64_t kUnwatchedWalkAfterMs = 60000;
  // StartDriver's result when the service may not load the monitor.
  static constexpr int kStartPrivilegeRefused = 102;

  // Creates and starts the settling thread; the monitor is not touched.
  explicit QBMMgr(QBMMgrOptions options = {});
  // Disables the monitor, then stops the settling thread (bounded wait).
  ~QBMMgr() override;
  QBMMgr(const QBMMgr&) = delete;
  QBMMgr& operator=(const QBMMgr&) = delete;

  // 1 enables, 0 disables: 0, or the result of StartDriver or StopDriver.
  int Enable(int enable);
  // Starts the settling thread again when its start in the constructor failed; true once it
  // runs.
  bool EnsureSettling();
  // Enable(0); 0.
  int Shutdown();
  // 0 started; 1 already started; 101 wrong monitor version; 102 the load privilege was
  // refused; 103 the monitor failed to load; 104 its port failed to open; 105 other.
  int StartDriver();
  // 0 stopped; 1 already stopped.
  int StopDriver();
  // Replaces the monitor's ignore list (ten ids at most) and keeps it for every later start;
  // sent at once while the monitor is enabled. 0.
  int SendIgnorePids(const uint32_t* pids, size_t count);
  // Sends the kept list and the disabled processes' ids (ten at most; none clears the list).
  int SendStoredIgnorePids();
  // Sends the monitor's debug output flags again (after the console key "t").
  void ApplyDebugOutput();
  // Sends the monitor the folders the rules include, when always or when they differ from
  // what it last took. Not taken, the monitor is asked to report every change until a later
  // call succeeds; each failure is traced (at most once a minute while they go on).
  void SendScope(bool always);

  // The callback of the dispatch thread.
  void OnDrvEvent(SystemMod* mod) override;

  // The last state Enable reached.
  int IsEnabled() const { return m_enabled.load(); }
  CDrvEvtCache& GetCache() { return *m_cache; }
  // Filled, if ever, before the monitor is enabled.
  CDisabledProcessList& GetDisabledProcessList() { return m_disabled; }

 private:
  int EnableLocked(int enable);
  // A folder was renamed or moved from one path to another (to empty: removed, or moved
  // where no name reaches): the files it held leave the backup under the old path and are
  // walked under the new one. m_lock held.
  void OnFolderMoved(CRuleMgr& rules, std::string_view from, std::string_view to);
  // Schedules the next start of a monitor that went away (wentAway) or could not start;
  // m_lock held.
  void ScheduleRestartLocked(bool wentAway);
  // The settling thread's turn: restarts the monitor when one is due.
  void OnSettlingTurn();
  // Has the disk scanner walk the backup folders once no monitor has watched for a minute.
  void WalkWhileUnwatched();
  // The monitor stopped watching (why, for the trace); m_lock held.
  void OpenWatchGapLocked(const char* why);
  // A monitor watches again: a gap before it is walked for.
  void CloseWatchGap();

  QBMMgrOptions m_options;
  std::unique_ptr<CDrvEvtCache> m_cache;
  CDisabledProcessList m_disabled;

  std::recursive_mutex m_enableLock;  // serialises enabling, disabling, restarts and ignore lists
  std::atomic<int> m_enabled{0};      // written under m_enableLock
  int m_wanted = 0;               // guarded by m_lock: what the last Enable call asked for

  std::mutex m_lock;  // the manager's lock
  // Guarded by m_lock:
  int m_stopping = 0;
  std::unique_ptr<DrvMgr> m_drvMgr;
  uint32_t m_expectedSequence = 0;
  std::vector<uint32_t> m_ignorePids;
  // What the monitor took last: none while unknown (nothing sent yet, or a send failed
  // and so did the fall back to every change); empty for every change.
  std::optional<std::vector<std::string>> m_sentScope;
  int m_scopeFailures = 0;  // sends not taken since the last one that was
  uint64_t m_scopeTracedAtMs = 0;
  std::string m_path;  // the event's path as the rules take it
  std::string m_destPath;
  bool m_restartDue = false;
  uint64_t m_restartAtMs = 0;
  uint64_t m_restartDelayMs = kRestartFirstMs;
  uint64_t m_startedAtMs = 0;
  // A gap in the watch, from when and why, until a monitor watches again.
  bool m_watchGap = false;
  uint64_t m_watchGapSinceMs = 0;
  std::string m_watchGapWhy;
  bool m_unwatchedWalk = false;  // the disk scanner was asked to walk while it lasts
};
