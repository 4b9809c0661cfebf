#include "service/QBMMgr.h"

#include <algorithm>
#include <shared_mutex>
#include <utility>

#include "catalog/CFileList.h"
#include "catalog/CRuleMgr.h"
#include "platform/Clock.h"
#include "platform/File.h"
#include "platform/FilterManager.h"
#include "service/CBkScanThread.h"
#include "service/CRegSettings.h"
#include "service/CTestOptions.h"
#include "service/ServiceGlobals.h"
#include "trace/Trace.h"

namespace {
constexpr int kInfo = TbCode(TB_INFO, 0);
constexpr int kWarn = TbCode(TB_WARN, 0);
constexpr int kError = TbCode(TB_ERROR, 0);
}  // namespace

QBMMgr::QBMMgr(QBMMgrOptions options) : m_options(std::move(options)) {
  if (!m_options.clock) m_options.clock = qb::platform::MonotonicMs;
  m_cache = std::make_unique<CDrvEvtCache>("DriverEvtCacheThread", m_options.settleIntervalMs, m_options.clock);
  m_cache->SetTurnHook([this] { OnSettlingTurn(); });
  m_cache->StartThread(0);
}

bool QBMMgr::EnsureSettling() { return m_cache->IsRunning() || m_cache->StartThread(0) == 0; }

QBMMgr::~QBMMgr() {
  // No restart may begin once the manager goes.
  m_cache->SetTurnHook(nullptr);
  Shutdown();
  const int rc = m_cache->StopThread(false, kSettleStopMs);
  if (rc == kWorkerStopTimedOut) {
    // Never freed under a turn that still runs.
    tbdprintf(kError, "QBMMgr::~QBMMgr: \"%s\" did not stop; it is left running\n", m_cache->GetName().c_str());
    static_cast<void>(m_cache.release());
  }
}

int QBMMgr::Shutdown() {
  Enable(0);
  return 0;
}

int QBMMgr::Enable(int enable) {
  std::lock_guard<std::recursive_mutex> serial(m_enableLock);
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_wanted = enable;
    m_restartDue = false;
  }
  const int result = EnableLocked(enable);
  if (enable && result == 0) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_restartDelayMs = kRestartFirstMs;
  } else if (enable && result != kStartPrivilegeRefused) {
    // A monitor that could not start is tried again as one that went away would be (a service
    // without the privilege to load it never gets one: its disk scanner finds the changes).
    std::lock_guard<std::mutex> hold(m_lock);
    OpenWatchGapLocked("the change monitor could not start");
    ScheduleRestartLocked(false);
  }
  return result;
}

int QBMMgr::EnableLocked(int enable) {
  tbdprintf(kInfo, "QBMMgr::Enable(%d): starting...\n", enable);
  tbdprintf(kInfo, "QBMMgr::Enable: got lock\n");
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_stopping) {
      tbdprintf(kInfo, "QBMMgr::Enable: already stopping!\n");
      return 0;
    }
  }
  if (enable == m_enabled.load()) {
    tbdprintf(kInfo, "QBMMgr::HandleEnable: enable is already: %d\n", enable);
    return 0;
  }
  int result;
  if (enable) {
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_expectedSequence = 0;
    }
    tbdprintf(kInfo, "QBMMgr::Enable: starting driver...\n");
    result = StartDriver();
    tbdprintf(kInfo, "QBMMgr::Enable: starting driver done.\n");
  } else {
    {
      // The dispatch thread, which the stop waits for, may wait for this lock: it finds the
      // stopping flag once it gets it and returns at once.
      std::lock_guard<std::mutex> hold(m_lock);
      tbdprintf(kInfo, "QBMMgr::Enable: stopping driver...\n");
      m_stopping = 1;
    }
    result = StopDriver();
    std::lock_guard<std::mutex> hold(m_lock);
    if (result == 0) OpenWatchGapLocked("the change monitor was stopped");
    m_stopping = 0;
    tbdprintf(kInfo, "QBMMgr::Enable: stopping driver done.\n");
    m_expectedSequence = 0;
  }
  if (result == 0) m_enabled.store(enable);
  tbdprintf(kInfo, "QBMMgr::Enable: done (m_Enable=%d).\n", m_enabled.load());
  return result;
}

int QBMMgr::StartDriver() {
  std::lock_guard<std::recursive_mutex> serial(m_enableLock);
  tbdprintf(kInfo, "QBMMgr::StartDriver: starting...\n");
  DrvMgrOptions options = m_options.driver;
  {
    std::shared_lock guard(g_componentsGuard);
    if (CRegSettings* settings = g_regSettings.Get()) {
      const std::string extra = settings->m_ExtraAttachMounts.GetValue();
      if (!extra.empty()) options.extraMounts += (options.extraMounts.empty() ? "" : ";") + extra;
    }
  }
  DrvMgr* driver;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_drvMgr) {
      tbdprintf(kError, "   driver already started\n");
      return 1;
    }
    m_drvMgr = std::make_unique<DrvMgr>(options);
    driver = m_drvMgr.get();
  }
  auto fail = [&](int result) {
    driver->Stop();
    std::unique_ptr<DrvMgr> failed;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      failed = std::move(m_drvMgr);
    }
    return result;
  };
  const int started = driver->Start(this);
  if (started != 0) {
    tbdprintf(kError, "   driver start failed %d\n", started);
    switch (started) {
      case 2: return fail(kStartPrivilegeRefused);
      case 3: return fail(103);
      case 4: return fail(104);
      default: return fail(105);
    }
  }
  if (!driver->GetVersion()) {
    tbdprintf(kError, "   wrong driver version\n");
    return fail(101);
  }
  driver->ApplyTestOptions();
  SendStoredIgnorePids();
  {
    // A monitor started afresh holds no folders yet.
    std::lock_guard<std::mutex> hold(m_lock);
    m_sentScope.reset();
  }
  SendScope(true);
  driver->SendWriteReportInterval(kWriteReportIntervalMs);
  // The backup folders' file systems first: their changes are the ones that matter now.
  std::vector<std::string> folders;
  {
    std::shared_lock guard(g_componentsGuard);
    if (CRuleMgr* rules = g_ruleMgr.Get()) rules->GetScanRoots(folders);
  }
  driver->AttachVolumes(folders);
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_startedAtMs = m_options.clock();
  }
  CloseWatchGap();
  tbdprintf(kInfo, "QBMMgr::StartDriver: finished\n");
  return 0;
}

void QBMMgr::OpenWatchGapLocked(const char* why) {
  if (m_watchGap) return;
  m_watchGap = true;
  m_watchGapSinceMs = m_options.clock();
  m_watchGapWhy = why;
}

void QBMMgr::CloseWatchGap() {
  std::string why;
  uint64_t seconds;
  bool walked;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (!m_watchGap) return;
    m_watchGap = false;
    why = std::move(m_watchGapWhy);
    seconds = (m_options.clock() - m_watchGapSinceMs) / 1000;
    walked = std::exchange(m_unwatchedWalk, false);
  }
  tbdprintf(kWarn, "QBMMgr: %s and did not watch for %llu s; the backup folders are walked for what changed meanwhile\n",
            why.c_str(), static_cast<unsigned long long>(seconds));
  std::shared_lock guard(g_componentsGuard);
  if (CBkScanThread* scanner = g_bkScanThread.Get()) {
    if (walked) scanner->SetUnwatched(false);
    scanner->RequestLossRescan({}, "the change monitor did not watch for " + std::to_string(seconds) + " s");
  }
}

int QBMMgr::StopDriver() {
  std::lock_guard<std::recursive_mutex> serial(m_enableLock);
  tbdprintf(kInfo, "QBMMgr::StopDriver: starting...\n");
  DrvMgr* driver;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    driver = m_drvMgr.get();
  }
  if (!driver) {
    tbdprintf(kError, "   driver already stopped\n");
    return 1;
  }
  driver->GetVersion();
  // Deleted (which stops it) outside the manager's lock, which the dispatch thread may be
  // waiting for; until it has stopped, the stopping flag turns every event away.
  std::unique_ptr<DrvMgr> stopped;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    stopped = std::move(m_drvMgr);
  }
  stopped.reset();
  tbdprintf(kInfo, "QBMMgr::StopDriver: finished\n");
  return 0;
}

int QBMMgr::SendIgnorePids(const uint32_t* pids, size_t count) {
  std::lock_guard<std::recursive_mutex> serial(m_enableLock);
  if (!pids) count = 0;
  DrvMgr* driver;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_ignorePids.assign(pids, pids + std::min(count, qb::driver::kDrvCommandPids));
    driver = m_drvMgr.get();
  }
  if (driver && pids) driver->SendIgnorePids(pids, count);
  return 0;
}

int QBMMgr::SendStoredIgnorePids() {
  std::lock_guard<std::recursive_mutex> serial(m_enableLock);
  uint32_t pids[qb::driver::kDrvCommandPids] = {};
  size_t count = 0;
  DrvMgr* driver;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    driver = m_drvMgr.get();
    auto add = [&](uint32_t pid) {
      if (pid == 0 || count == qb::driver::kDrvCommandPids || std::find(pids, pids + count, pid) != pids + count) return;
      pids[count++] = pid;
    };
    for (uint32_t pid : m_ignorePids) add(pid);
    for (const CDisabledProcessList::Entry& entry : m_disabled.Entries()) add(entry.pid);
  }
  if (!driver) return 0;
  return driver->SendIgnorePids(pids, count);
}

void QBMMgr::ApplyDebugOutput() {
  std::lock_guard<std::recursive_mutex> serial(m_enableLock);
  DrvMgr* driver;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    driver = m_drvMgr.get();
  }
  if (driver) driver->ApplyTestOptions();
}

void QBMMgr::SendScope(bool always) {
  std::vector<std::string> scope;
  {
    std::shared_lock guard(g_componentsGuard);
    CRuleMgr* rules = g_ruleMgr.Get();
    if (!rules) return;
    rules->GetIncludePrefixes(scope);
    // Inside them, the folders whose files are never backed up are left out too.
    std::vector<std::string> excluded;
    if (!scope.empty()) rules->GetExcludedFolders(excluded);
    for (const std::string& folder : excluded) scope.push_back(qb::platform::kScopeExcludedMark + folder);
  }
  std::lock_guard<std::recursive_mutex> serial(m_enableLock);
  DrvMgr* driver;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    driver = m_drvMgr.get();
    if (!driver || (!always && m_sentScope && *m_sentScope == scope)) return;
  }
  if (driver->SendScope(scope) == 0) {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_scopeFailures != 0) {
      tbdprintf(kInfo, "QBMMgr::SendScope: the monitor took the %zu folders after %d failed sends\n", scope.size(),
                m_scopeFailures);
    }
    m_scopeFailures = 0;
    m_sentScope = std::move(scope);
    return;
  }
  // Not taken, the monitor keeps its earlier folders, which may leave out new ones: until it
  // takes these it is asked to report every change (the rules sort them here), and they are
  // sent again at every settling turn.
  bool everything;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    everything = m_sentScope && m_sentScope->empty();
  }
  if (!everything && !scope.empty()) everything = driver->SendScope({}) == 0;
  std::lock_guard<std::mutex> hold(m_lock);
  if (everything) {
    m_sentScope.emplace();
  } else {
    m_sentScope.reset();
  }
  const uint64_t now = m_options.clock();
  if (m_scopeFailures++ == 0 || now - m_scopeTracedAtMs >= kScopeTraceIntervalMs) {
    m_scopeTracedAtMs = now;
    tbdprintf(kWarn, "QBMMgr::SendScope: the monitor did not take the %zu folders (%d tries); %s until it does\n",
              scope.size(), m_scopeFailures,
              everything ? "it reports every change" : "it may keep narrower folders");
  }
}

void QBMMgr::ScheduleRestartLocked(bool wentAway) {
  const uint64_t now = m_options.clock();
  // A monitor that ran for the longest pause before it went away has earned a fresh start of
  // the back-off; one that could not start has not.
  if (wentAway && now - m_startedAtMs >= kRestartMostMs) m_restartDelayMs = kRestartFirstMs;
  m_restartAtMs = now + m_restartDelayMs;
  m_restartDue = true;
  tbdprintf(kWarn, "QBMMgr: the monitor is started again in %llu s\n",
            static_cast<unsigned long long>(m_restartDelayMs / 1000));
  m_restartDelayMs = std::min(m_restartDelayMs * 2, kRestartMostMs);
}

void QBMMgr::OnSettlingTurn() {
  SendScope(false);
  WalkWhileUnwatched();
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (!m_restartDue || m_options.clock() < m_restartAtMs) return;
  }
  std::lock_guard<std::recursive_mutex> serial(m_enableLock);
  {
    std::lock_guard<std::mutex> hold(m_lock);
    // An Enable call since cancelled the restart.
    if (!m_restartDue || m_wanted != 1) return;
    m_restartDue = false;
  }
  EnableLocked(0);
  if (EnableLocked(1) != 0) {
    std::lock_guard<std::mutex> hold(m_lock);
    ScheduleRestartLocked(false);
  }
}

void QBMMgr::WalkWhileUnwatched() {
  std::string why;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (!m_watchGap || m_unwatchedWalk || m_options.clock() - m_watchGapSinceMs < kUnwatchedWalkAfterMs) return;
    m_unwatchedWalk = true;
    why = m_watchGapWhy;
  }
  tbdprintf(kWarn, "QBMMgr: %s and has not watched for a minute; the backup folders are walked until one watches\n",
            why.c_str());
  std::shared_lock guard(g_componentsGuard);
  if (CBkScanThread* scanner = g_bkScanThread.Get()) scanner->SetUnwatched(true);
}

void QBMMgr::OnDrvEvent(SystemMod* mod) {
  std::lock_guard<std::mutex> hold(m_lock);
  if (m_stopping) return;
  if (mod == kDrvEventDriverDied) {
    tbdprintf(kError, "QBMMgr::OnDrvEvent:  driver died...\n");
    OpenWatchGapLocked("the change monitor went away");
    ScheduleRestartLocked(true);
    return;
  }
  // The catalogue, the rules and the settings stay while the guard is held.
  std::shared_lock guard(g_componentsGuard);
  CRegSettings* settings = g_regSettings.Get();
  if (settings && settings->m_InstallMode.GetValue() == kInstallModeRestore) return;
  if (!mod) {
    tbdprintf(kError, "QBMMgr::OnDrvEvent:  pMod is NULL\n");
    return;
  }
  if (!m_drvMgr) {
    tbdprintf(kError, "QBMMgr::OnDrvEvent:  m_DrvMgr is NULL\n");
    return;
  }
  const bool noTrace = CTestOptions::NoTrace() != 0;
  if (!noTrace) mod->Trace();

  // A monitor loaded afresh counts from 1 again; other gaps the read thread has traced.
  const uint32_t sequence = mod->GetSequenceNumber();
  if (sequence == m_expectedSequence) {
    ++m_expectedSequence;
  } else {
    const bool afresh = m_expectedSequence != 0 && sequence == 1;
    if (afresh) tbdprintf(kWarn, "QBMMgr::OnDrvEvent: agent reconnect - missed events\n");
    m_expectedSequence = sequence + 1;
    // A monitor that started afresh did not watch for a while before.
    if (afresh) {
      if (CBkScanThread* scanner = g_bkScanThread.Get()) {
        scanner->RequestLossRescan({}, "the change monitor started afresh");
      }
    }
  }
  const uint32_t flags = mod->GetFlags();
  if (flags & qb::driver::kSmrFlagQueueDumped) tbdprintf(kError, "QBMMgr::OnDrvEvent driver queue overflow\n");
  if (flags & qb::driver::kSmrFlagServiceBacklog) tbdprintf(kError, "QBMMgr::OnDrvEvent service backlog overflow\n");
  if (flags & qb::driver::kSmrFlagNameNotCarried) {
    tbdprintf(kError, "QBMMgr::OnDrvEvent a change to a path longer than a change record carries was not reported\n");
  }
  // Changes were lost on the way: the disk scanner finds them on the watched file systems.
  if (flags & (qb::driver::kSmrFlagQueueDumped | qb::driver::kSmrFlagServiceBacklog |
               qb::driver::kSmrFlagNameNotCarried)) {
    if (CBkScanThread* scanner = g_bkScanThread.Get()) scanner->RequestLossRescan(m_drvMgr->AttachedVolumes());
  }

  const int type = mod->GetType();
  // A last-write time set is a change unless the catalogue holds the file as it is now.
  const bool timeSet = type == kSmrSetInfo && mod->GetBasicInfo() != 0 &&
                       (mod->GetFlags() & qb::driver::kSmrFlagLastWriteTimeChanged) != 0;
  if ((type < kSmrCreate || type > kSmrDelete) && !timeSet) return;
  // Of folders only moves and removals matter: the files they carry along.
  const bool folderMoved = mod->IsDirectory() && type == kSmrRename;
  const bool folderRemoved = mod->IsDirectory() && type == kSmrDelete;
  if (mod->IsDirectory() && !folderMoved && !folderRemoved) return;
  if (m_disabled.IsDisabled(mod->GetProcessName(), mod->GetProcessId())) {
    if (!noTrace) {
      tbdprintf(kInfo, "QBMMgr::OnDrvEvent skipping, disabled proc '%.*s'\n",
                static_cast<int>(mod->GetProcessName().size()), mod->GetProcessName().data());
    }
    return;
  }
  const std::string_view file = mod->GetFileName();
  if (file.empty() || file[0] != '/') return;
  CRuleMgr* rules = g_ruleMgr.Get();
  if (!rules) return;
  const std::string_view dest = mod->GetDestName();
  if (folderMoved) {
    OnFolderMoved(*rules, file, dest);
    return;
  }
  // The files under a folder removed with them are named by no record of their own once it
  // is gone: they leave the backup as those of a folder moved away do.
  if (folderRemoved) {
    OnFolderMoved(*rules, file, {});
    return;
  }
  m_path.assign(file);
  bool included = rules->IsUnderIncludePath(m_path) != 0;
  // A file moved in from elsewhere is a change under the include path too.
  if (!included && type == kSmrRename && !dest.empty()) {
    m_destPath.assign(dest);
    included = rules->IsUnderIncludePath(m_destPath) != 0;
  }
  if (!included) {
    // Written under a name outside the folders, a file with other names may be backed up
    // under one of them.
    qb::platform::FileIdentity written;
    if (type == kSmrWrite && qb::platform::GetFileIdentity(m_path, written) && written.regular && written.links > 1) {
      if (CBkScanThread* scanner = g_bkScanThread.Get()) scanner->RequestLinkedChange(m_path);
    }
    return;
  }

  // A new name in the folders may be one of a file written under another name elsewhere.
  if (type == kSmrCreate || type == kSmrRename) {
    if (CBkScanThread* scanner = g_bkScanThread.Get()) scanner->NoteChangeInFolders(dest.empty() ? m_path : std::string(dest));
  }
  CDrvEvtCache& cache = *m_cache;
  switch (type) {
    case kSmrCreate:
      if (rules->PassesRules(m_path)) cache.AddCreate(file, true);
      break;
    case kSmrDelete: {
      // Only a file the catalogue knows can be deleted from the backup; any other still
      // cancels its creation if that settles yet.
      CFileList* list = g_fileList.Get();
      cache.AddDelete(file, list && list->FindItem(m_path));
      break;
    }
    case kSmrWrite:
      cache.AddModified(file);
      break;
    case kSmrRename:
      if (!dest.empty()) {
        cache.AddRename(file, dest);
      } else {
        // Moved where no name reaches any more (into a folder removed since): the old name is
        // gone as if deleted.
        CFileList* list = g_fileList.Get();
        cache.AddDelete(file, list && list->FindItem(m_path));
      }
      break;
    case kSmrSetInfo:
      cache.AddTimeSet(file);
      break;
    default:
      break;
  }
}

void QBMMgr::OnFolderMoved(CRuleMgr& rules, std::string_view from, std::string_view to) {
  // The folders' paths end with "/", as the include paths do; a folder removed has no new one.
  m_path.assign(from);
  if (m_path.back() != '/') m_path.push_back('/');
  m_destPath.assign(to);
  if (!m_destPath.empty() && m_destPath.back() != '/') m_destPath.push_back('/');
  // The files under the old name leave the backup as their deletions would. A folder a new
  // mount shows comes as one moved onto its own name: it only comes in.
  if (m_path != m_destPath && rules.IsUnderIncludePath(m_path)) m_cache->AddFolderDelete(m_path);
  // Those under the new name enter it now, not when the background walk comes by (no name:
  // removed, or moved into a folder removed since).
  if (!m_destPath.empty() && rules.IsUnderIncludePath(m_destPath) && !rules.IsDirExcluded(m_destPath)) {
    if (CBkScanThread* scanner = g_bkScanThread.Get()) scanner->RequestFolderWalk(m_destPath);
  }
}
