#include "service/CQBService.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "catalog/CFileList.h"
#include "catalog/CRuleMgr.h"
#include "common/CCrashDump.h"
#include "common/CLongPathFind.h"
#include "common/FileHelpers.h"
#include "common/WebRequests.h"
#include "platform/Clock.h"
#include "platform/Console.h"
#include "platform/File.h"
#include "platform/InstanceLock.h"
#include "platform/Process.h"
#include "platform/Roots.h"
#include "platform/UserAccounts.h"
#include "service/CBkScanThread.h"
#include "service/CDoItNowThread.h"
#include "service/CEvtLogHelper.h"
#include "service/CJobSourceThread.h"
#include "service/CRegSettings.h"
#include "service/CShellNotice.h"
#include "service/CShellUpdateThread.h"
#include "service/CTestOptions.h"
#include "service/CUIComm.h"
#include "service/QBMMgr.h"
#include "service/ServiceGlobals.h"
#include "service/SetPrivilege.h"
#include "shadowcopy/CVistaShadowCopyHelper.h"
#include "trace/Trace.h"

namespace {

constexpr int kInfo = TbCode(TB_INFO, 0);
constexpr int kWarn = TbCode(TB_WARN, 0);
constexpr int kError = TbCode(TB_ERROR, 0);
constexpr uint64_t kBytesPerMB = 1048576;
constexpr size_t kMaxConsoleAnswer = 128;
constexpr int kShellThreadIntervalMs = 1000;  // replaced by ShellUpdateInterval at its first run
constexpr int kScanThreadIntervalMs = 50;     // replaced by the scanner's own at its first run
constexpr int kJobSourceIntervalMs = 50;      // replaced by the job source's own at its first run
constexpr int kBelowNormalPriority = -1;
// A thread the service cannot do without is tried this often, this far apart (a thread limit
// may pass), before the start fails.
constexpr int kVitalStartTries = 3;
constexpr uint32_t kVitalRetryMs = 500;

// Runs start until it succeeds, kVitalStartTries times at most; false, with the reason
// traced, when it never did.
bool StartVital(const char* what, const std::function<bool()>& start) {
  for (int attempt = 1; attempt <= kVitalStartTries; ++attempt) {
    if (start()) return true;
    tbdprintf(kError, "CQBService::OnInitialize: %s did not start (attempt %d of %d)\n", what, attempt,
              kVitalStartTries);
    if (attempt < kVitalStartTries) qb::platform::SleepMs(kVitalRetryMs);
  }
  tbdprintf(kError, "CQBService::OnInitialize: %s could not be started; the service cannot work without it "
            "and stops\n", what);
  return false;
}

std::vector<std::string> SplitAtBlanks(const std::string& text) {
  std::vector<std::string> words;
  size_t at = 0;
  while (at < text.size()) {
    const size_t start = text.find_first_not_of(" \t", at);
    if (start == std::string::npos) break;
    const size_t end = text.find_first_of(" \t", start);
    words.push_back(text.substr(start, end - start));
    at = end == std::string::npos ? text.size() : end;
  }
  return words;
}

}  // namespace

CQBService::CQBService(bool managerOnly) : CNTService(kServiceName, kServiceDisplayName, kServiceDescription) {
  tbdprintf(kInfo, "%s started (ctor)\n", kServiceName);
  // In the console only the key x (or X) stops the service (OnConsoleKey).
  SetConsoleStopText("Service is running, press x to stop.");
  if (managerOnly) return;

  CRegItemBase::SetDefaultRoot(CRegItemBase::Hive::LocalMachine);
  CRegItemBase::SetBaseKey(kRegServiceBaseKey);
  // Values that cannot be read are reported once the log is open.
  CRegItemBase::HoldWarnings(true);
  auto* settings = new CRegSettings;
  g_regSettings.Publish(settings);
  SetWebCaFile(settings->m_CaFile.GetValue());
  const std::string appDataDir = settings->m_AppDataDir.GetValue();

  auto* crashDump = new CCrashDump;
  g_crashDump.Publish(crashDump);
  crashDump->SetDumpFile(appDataDir + settings->m_InstallGUID.GetValue() + ".dmp");
  crashDump->SetPostUrl(GetMinidumpUrl());

  std::string folder, stem, extension;
  SplitPath(qb::platform::ProgramPath(), folder, stem, extension);
  m_options.logFile = appDataDir + stem + ".log";

  // The settling thread runs from here until the destructor; the monitor waits for the start.
  m_qbmMgr = std::make_unique<QBMMgr>();

  CTestOptions::Instance().Set(kTestNoTrace, 1);
}

CQBService::~CQBService() {
  CRegItemBase::HoldWarnings(false);  // a mode that never opened the log
  g_crashDump.End();
  tbdCloseOutputFile(nullptr);
  tbdSetBuffering(0);
  if (m_dbgViewPid > 0) qb::platform::TerminateProgram(m_dbgViewPid);
  m_qbmMgr.reset();
  // Modes that never start the service ("-install", "-stop", ...) still hold the settings.
  if (!m_workerLeftRunning) g_regSettings.End();
  if (GetMode() == kModeConsole) tbdSetOutputCallback(nullptr);
}

bool CQBService::CheckSingleInstance(bool create) {
  static qb::platform::InstanceLock lock;  // held until the process ends
  return lock.TryLock(qb::platform::RunDir() + kServiceName + ".instance", create);
}

int CQBService::Run(int argc, char** argv) {
  const bool uninstalling = std::any_of(argv + 1, argv + argc, [](const char* arg) {
    return std::strcmp(arg, "-uninstall") == 0;
  });
  const bool wasInstalled = uninstalling && IsInstalled();
  const int rc = Main(argc, argv);
  if (GetMode() == kModeInstall && (rc == kExitOk || rc == kExitAlreadyInstalled)) {
    // Without its group only root could change the account and settings: the install failed,
    // and a unit written by this run goes again, so that the next -install is a whole one.
    if (!EnsureServiceGroup()) {
      if (rc == kExitOk && !UndoInstall()) {
        std::fprintf(stderr, "The unit of %s stays installed; \"%s -uninstall\" removes it.\n", kServiceName,
                     kServiceName);
      }
      return kExitNoGroup;
    }
  }
  if (GetMode() == kModeUninstall && rc == kExitOk && wasInstalled) TellWhatStays();
  return rc;
}

void CQBService::TellWhatStays() {
  // Every folder the runs of the program make, with what it holds: the machine's and the
  // settings folder of the user who ran it (root's, through sudo).
  const std::string data = qb::platform::ProductDataDir();
  const std::string run = qb::platform::RunDir();
  const std::string user = qb::platform::UserConfigDir() + "quilletbackup/";
  const std::pair<std::string, std::string> made[] = {
      {data, "the data folder " + data + " (the settings, the account and its key, the catalogue and the log)"},
      {run, run},
      {user, "the user settings folder " + user},
  };
  std::string named;
  std::string remove;
  for (const auto& [path, text] : made) {
    if (IsDirectoryLong(path) != 1) continue;
    named += text + ", ";
    remove += (remove.empty() ? "rm -r " : " ") + path;
  }
  if (!remove.empty()) remove += "; ";
  std::printf("Left in place: %sand the group \"%s\" with its members. To remove them too: %sgroupdel %s\n",
              named.c_str(), kServiceGroup, remove.c_str(), kServiceGroup);
  std::fflush(stdout);
}

bool CQBService::CheckInstallPlace() {
  // What the service starts or loads from its own folder: the monitor and the snapshot libraries.
  constexpr const char* kCompanions[] = {"QuilletBackupMonitor", "libSnapLib6.so", "libSnapLib5.so"};
  const std::string folder = qb::platform::ProgramDir();
  std::string missing;
  for (const char* name : kCompanions) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(std::filesystem::symlink_status(folder + name, ec))) continue;
    missing += std::string(missing.empty() ? "" : ", ") + name;
  }
  if (!missing.empty()) {
    std::fprintf(stderr,
                 "Not installed: %s%s needs beside it: %s. Install the programs with \"cmake --install\" and run "
                 "-install from the installed %s.\n",
                 folder.c_str(), kServiceName, missing.c_str(), kServiceName);
    return false;
  }
  std::string changeable = qb::platform::FirstChangeableByOthers(qb::platform::ProgramPath());
  for (const char* name : kCompanions) {
    if (!changeable.empty()) break;
    changeable = qb::platform::FirstChangeableByOthers(folder + name);
  }
  if (changeable.empty()) return true;
  std::fprintf(stderr,
               "Not installed: someone but root can change %s, so the service would run as root what they put "
               "there. Install the programs where only root can change them (\"cmake --install\" does) and run "
               "-install from there.\n",
               changeable.c_str());
  return false;
}

bool CQBService::EnsureServiceGroup() {
  const char* sudoUser = std::getenv("SUDO_USER");
  const std::string user = sudoUser ? sudoUser : "";
  std::string message;
  bool groupReady = false;
  if (qb::platform::EnsureGroupMember(kServiceGroup, user, message, &groupReady)) {
    tbdprintf(kInfo, "CQBService: group %s ready%s%s\n", kServiceGroup,
              user.empty() ? "" : ", member ", user.c_str());
    if (user.empty()) {
      std::printf("The group \"%s\" is ready; its members may change the account and settings (add one with "
                  "\"usermod -a -G %s <user>\").\n",
                  kServiceGroup, kServiceGroup);
    } else {
      std::printf("Added %s to the group \"%s\", whose members may change the account and settings; it counts "
                  "from %s's next log-in.\n",
                  user.c_str(), kServiceGroup, user.c_str());
    }
    std::fflush(stdout);
    return true;
  }
  tbdprintf(kError, "CQBService: %s\n", message.c_str());
  if (groupReady) {
    // The group is there; only the installing user is not in it.
    std::fprintf(stderr,
                 "Could not add %s to the group \"%s\": %s. Without it only root may change the account and "
                 "settings. Add them with \"usermod -a -G %s %s\", or mend the cause and run -install again.\n",
                 user.c_str(), kServiceGroup, message.c_str(), kServiceGroup, user.c_str());
    return false;
  }
  std::fprintf(stderr,
               "Could not set up the group \"%s\": %s. Without it only root may change the account and settings. "
               "Create it with \"groupadd --system %s\" and add yourself with \"usermod -a -G %s <user>\", or "
               "mend the cause and run -install again.\n",
               kServiceGroup, message.c_str(), kServiceGroup, kServiceGroup);
  return false;
}

void CQBService::ExitNow(int code) {
  tbdprintf(kInfo, "CQBService::ExitNow(%d)\n", code);
  {
    std::shared_lock guard(g_componentsGuard);
    if (CFileList* list = g_fileList.Get()) list->Flush(nullptr, false, true);
  }
  tbdCloseOutputFile(nullptr);
  qb::platform::RestoreTerminal();
  std::fflush(stdout);
  ::_exit(code);
}

void CQBService::NotifyUIAndStop() {
  if (CUIComm* uiComm = g_uiComm.Get()) uiComm->SendServiceStopping();
  Stop();
}

void CQBService::ConsoleTrace(int level, const char* line) {
  if (level < kConsoleTraceMinLevel) return;
  std::fputs(line, stdout);
  std::fflush(stdout);
}

int CQBService::ProcessOptions(int argc, char** argv) {
  const bool debugOut =
      m_options.Process(argc, argv, [this](const std::string& command) { StartDbgView(command); });
  tbdSetOutputDebugStringLevel(debugOut ? 1 : 0);
  return 1;
}

void CQBService::StartDbgView(const std::string& command) {
  tbdprintf(kInfo, "StartDbgView: %s\n", command.c_str());
  const pid_t pid = qb::platform::SpawnProgram(SplitAtBlanks(command));
  if (pid < 0) {
    tbdprintf(kError, "CreateProces failed: %lu\n", static_cast<unsigned long>(errno));
    return;
  }
  m_dbgViewPid = pid;
  tbdprintf(kInfo, "dbgview launched!\n");
}

int CQBService::OnArgsProcessed(int argc, char** argv) { return ProcessOptions(argc, argv); }

int CQBService::OnServiceArgs(int argc, char** argv) { return ProcessOptions(argc, argv); }

void CQBService::OnUserControl(uint32_t) {}

int CQBService::OnInitialize() {
  CRegSettings* settings = g_regSettings.Get();

  // 1-3. Trace threshold, log file with its flush thread, the console sink.
  tbdSetCategoryState(0, m_options.EffectiveLogLevel());
  if (m_options.logOff == 0) {
    const uint64_t limit =
        m_options.logLimitMB > 0 ? static_cast<uint64_t>(m_options.logLimitMB) * kBytesPerMB : 0;
    tbdSetOutputFile(m_options.logFile.c_str(), 0, limit);
    tbdSetBuffering(1);
  }
  if (GetMode() == kModeConsole) {
    tbdSetOutputCallback(ConsoleTrace);
    qb::platform::GuardTerminal();
  }

  // 4-6. Start-up lines, identity, the user settings.
  tbdprintf(kInfo,
            "======================================== CQBService  startup "
            "========================================== \n");
  const int logResult = tbdprintf(kInfo, "CQBService::OnInitialize(): logging initialized\n");
  tbdprintf(kInfo, "\n");
  tbdprintf(kInfo, "CQBService::OnInitialize():        Client GUID = %s\n",
            settings->m_InstallGUID.GetValue().c_str());
  tbdprintf(kInfo, "   Software Version = %s\n", kServiceVersion);
  tbdprintf(kInfo, "            Account = %s\n", settings->m_UAcct.GetValue().c_str());
  CRegItemBase::HoldWarnings(false);
  settings->Dump();

  // 7-8. The start-up event; a log that cannot be written is only reported.
  {
    CEvtLogHelper events;
    events.LogInfo(kEventServiceStarted);
  }
  if (logResult == -1) tbdprintf(kError, "CQBService::OnInitialize: cannot write to logfile!\n");
  PostCrashReport();

  // 10. Trace categories of the components.
  struct Category {
    std::atomic<int>& index;
    const char* name;
    int state;
  };
  const Category categories[] = {
      {g_catRuleMgr, "RuleMgr", settings->m_DbgOutRuleMgr.GetValue()},
      {g_catScanner, "Scanner", settings->m_DbgOutScanner.GetValue()},
      {g_catJobSource, "JobSourceThread", settings->m_DbgOutJobSource.GetValue()},
      {g_catComm, "COMM", settings->m_DbgOutComm.GetValue()},
  };
  for (const Category& category : categories) {
    category.index = tbdRegisterCategory(category.name);
    tbdSetCategoryState(category.index, category.state);
  }
  tbdSetCategoryState(tbdVerboseCategory(), settings->m_DbgOutVerbose.GetValue());

  // 11. Reading every file for the backup.
  SetPrivilege(kSeBackupPrivilege, true);

  // Snapshots a crash left behind go before any job can hold one.
  CVistaShadowCopyHelper().CleanUpOrphans();
  // So do the temporary files of saves a kill interrupted (the catalogue's and the restore
  // listing's copies, signature cache entries, settings): nothing writes them yet.
  for (const std::string& left : qb::platform::RemoveLeftTemporaries(settings->m_AppDataDir.GetValue(), true)) {
    tbdprintf(kInfo, "CQBService::OnInitialize() removed %s, left by a save that did not end\n", left.c_str());
  }

  // 12. The catalogue.
  const uint64_t loadStart = qb::platform::MonotonicMs();
  auto* fileList = new CFileList;
  fileList->LoadFromFile(settings->m_FileListSavePath.GetValue(), false);
  tbdprintf(kInfo, "FileListLoadTime = %dms\n",
            static_cast<int>(qb::platform::MonotonicMs() - loadStart));
  g_fileList.Publish(fileList);

  // 13-14. "ShellNotifyThread" with the sink of its notices, and "DoItNowThread" (messages
  // only), both at normal priority.
  g_shellNotice.Publish(new CShellNotice);
  auto* shellThread = new CShellUpdateThread("ShellNotifyThread", kShellThreadIntervalMs);
  g_shellUpdateThread.Publish(shellThread, EndShellUpdateThread);
  if (!StartVital("ShellNotifyThread", [&] { return shellThread->StartThread(0) == 0; })) return 0;
  auto* doItNow = new CDoItNowThread("DoItNowThread", 0);
  PublishWorkerThread(g_doItNowThread, doItNow);
  if (!StartVital("DoItNowThread", [&] { return doItNow->StartThread(0) == 0; })) return 0;

  // 15. The rule manager.
  auto* ruleMgr = new CRuleMgr(settings->GetRuleSettings());
  ruleMgr->Init();
  g_ruleMgr.Publish(ruleMgr);

  // 16. "JobSourceThread" (normal priority, interval 50 ms until its first run).
  auto* jobSource = new CJobSourceThread("JobSourceThread", kJobSourceIntervalMs);
  g_jobSourceThread.Publish(jobSource, [](CJobSourceThread* thread, uint32_t timeoutMs) {
    if (!thread->StopBeforeDelete(timeoutMs)) return false;
    // Threads of a client that did not stop still call it as their host.
    if (thread->KeptClient()) return false;
    delete thread;
    return true;
  });
  if (!StartVital("JobSourceThread", [&] { return jobSource->StartThread(0) == 0; })) return 0;

  // 17. "FileSystemScanThread", one step below normal; its thread starts once the change
  // intake is on (20), so that a change its walk has passed reaches the catalogue through the
  // monitor instead of waiting for the next round. After a stop that was not clean (killed,
  // crashed, ended at once) nothing watched the disks for a while: what changed then is looked
  // for by a walk at full speed rather than the slow background one.
  auto* scanThread = new CBkScanThread("FileSystemScanThread", kScanThreadIntervalMs);
  PublishWorkerThread(g_bkScanThread, scanThread);
  if (settings->m_ServiceRunning.GetValue() != 0) {
    tbdprintf(kWarn, "CQBService::OnInitialize: the service did not shut down cleanly; its folders are walked for "
                     "what changed meanwhile\n");
    scanThread->RequestLossRescan({}, "the service did not shut down cleanly");
  }
  settings->m_ServiceRunning.SetValue(1);

  // 18. The pipe front end starts.
  auto* uiComm = new CUIComm;
  g_uiComm.Publish(uiComm, [](CUIComm* comm, uint32_t) {
    comm->Stop();
    delete comm;
    return true;
  });
  if (!StartVital("the pipe front end", [&] { return uiComm->Start() == 1; })) return 0;

  // 19. Every entry directly on a user's Desktop gets its overlay refreshed.
  for (const std::string& entry : DesktopEntries()) {
    tbdprintf(kInfo, "CQBService::OnInitialize() Shell Notifying for %s\n", entry.c_str());
    ShellRefreshPath(entry);
  }

  // 20. The change intake starts; the service's own writes are ignored. Then the scanner.
  if (m_qbmMgr) {
    if (!StartVital("DriverEvtCacheThread", [&] { return m_qbmMgr->EnsureSettling(); })) return 0;
    m_qbmMgr->Enable(1);
    const uint32_t self = static_cast<uint32_t>(qb::platform::CurrentProcessId());
    m_qbmMgr->SendIgnorePids(&self, 1);
  }
  if (!StartVital("FileSystemScanThread", [&] { return scanThread->StartThread(kBelowNormalPriority) == 0; })) {
    return 0;
  }
  return 1;
}

void CQBService::PostCrashReport() {
  CCrashDump* crashDump = g_crashDump.Get();
  if (!crashDump || !IsPlainFile(crashDump->GetPendingFile())) return;
  // The post may wait for the network: the manager gives the start that much longer.
  SetTheServiceStatus(qb::platform::kServiceStartPending, 0, 0, kCrashPostWaitHintMs);
  crashDump->PostPendingDump();
}

std::vector<std::string> CQBService::DesktopEntries() {
  std::vector<std::string> entries;
  CRuleMgr* ruleMgr = g_ruleMgr.Get();
  if (!ruleMgr) return entries;
  std::vector<std::string> desktops;
  ruleMgr->GetUserDesktopPaths(desktops);
  for (const std::string& desktop : desktops) {
    CLongPathFind find;
    for (bool found = find.FindFile(MakePath(desktop, "*")); found; found = find.FindNextFile()) {
      if (!find.IsDots()) entries.push_back(find.GetFilePath());
    }
  }
  return entries;
}

void CQBService::ReportStopWait(uint32_t waitMs) {
  SetTheServiceStatus(qb::platform::kServiceStopPending, 0, 0, static_cast<int>(waitMs));
}

void CQBService::OnStop() {
  tbdprintf(kInfo, "CQBService::OnStop\n");
  if (CFileList* fileList = g_fileList.Get()) fileList->Flush(nullptr, false, true);
  if (m_qbmMgr) m_qbmMgr->Enable(0);
  tbdCloseOutputFile(nullptr);

  // No server reply holds the job source up: its requests end now, whatever the server does.
  if (CJobSourceThread* jobSource = g_jobSourceThread.Get()) jobSource->CancelForStop();

  g_uiComm.End();

  // The workers, each given its bounded wait; the manager hears of each wait first.
  bool allEnded = true;
  if (g_bkScanThread) ReportStopWait(kScanThreadStopMs);
  allEnded &= g_bkScanThread.End(kScanThreadStopMs);
  if (g_jobSourceThread) ReportStopWait(kJobSourceStopMs);
  allEnded &= g_jobSourceThread.End(kJobSourceStopMs);
  if (g_shellUpdateThread) ReportStopWait(kShellThreadStopMs);
  allEnded &= g_shellUpdateThread.End(kShellThreadStopMs);
  if (g_doItNowThread) ReportStopWait(kDoItNowStopMs);
  allEnded &= g_doItNowThread.End(kDoItNowStopMs);
  g_shellNotice.End();

  {
    // The settling thread outlives these three; its turns hold the guard.
    std::unique_lock guard(g_componentsGuard);
    if (CFileList* fileList = g_fileList.Get()) fileList->Flush(nullptr, false, true);
    if (CRegSettings* settings = g_regSettings.Get()) settings->m_ServiceRunning.SetValue(0);
    if (allEnded) {
      g_fileList.End();
      g_ruleMgr.End();
      if (CRegSettings* settings = g_regSettings.Get()) settings->Save();
      g_regSettings.End();
    } else {
      // A worker still runs and may use them: they stay until the process ends.
      m_workerLeftRunning = true;
      tbdprintf(kError, "CQBService::OnStop: a worker did not stop; the catalogue, rules and settings are kept\n");
      if (CRegSettings* settings = g_regSettings.Get()) settings->Save();
    }
  }

  SetTheServiceStatus(qb::platform::kServiceStopPending, 0, 0, kFinalStopWaitHintMs);
  {
    CEvtLogHelper events;
    events.LogInfo(kEventServiceStopped);
  }
  tbdprintf(kInfo, "CQBService::OnStop finished\n");
  tbdCloseOutputFile(nullptr);
}

int CQBService::OnConsoleKey(int key) {
  if (key < 'X' || key > 'x') return 1;
  switch (key) {
    case 'x':
    case 'X':
      return 0;
    case 'h':
      CServiceOptions::PrintUsage();
      break;
    case 'e':
      m_consoleMonitorOn = !m_consoleMonitorOn;
      if (m_qbmMgr) m_qbmMgr->Enable(m_consoleMonitorOn ? 1 : 0);
      break;
    case 't': {
      CTestOptions& options = CTestOptions::Instance();
      const int noTrace = options.Get(kTestNoTrace, 1) != 0 ? 0 : 1;
      options.Set(kTestNoTrace, noTrace);
      if (m_qbmMgr) m_qbmMgr->ApplyDebugOutput();
      std::printf("smr tracing now %s ", noTrace ? "disabled" : "enabled");
      std::fflush(stdout);
      break;
    }
    default:
      if (!IsClientTestKey(key)) break;
      if (QuilletBackup_Client::CBackupClient* client = ConsoleBackupClient()) {
        CRegSettings* settings = g_regSettings.Get();
        RunClientTestKey(*client, key, ConsoleTestFiles::In(settings->m_AppDataDir.GetValue()),
                         [this](const char* question, std::string& answer) {
                           return AskConsole(question, answer);
                         });
      }
      break;
  }
  return 1;
}

QuilletBackup_Client::CBackupClient* CQBService::ConsoleBackupClient() {
  CJobSourceThread* jobSource = g_jobSourceThread.Get();
  return jobSource ? jobSource->GetBackupClient() : nullptr;
}

bool CQBService::AskConsole(const char* question, std::string& answer) {
  std::fputs(question, stdout);
  std::fflush(stdout);
  return qb::platform::ReadConsoleLine(GetStopEvent(), kMaxConsoleAnswer, answer);
}
