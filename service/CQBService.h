// The service object of QBService, one per process, built by the entry point on its stack.
// It owns the life cycle of every process-wide component (ServiceGlobals.h): the constructor
// builds the settings and the crash handler, OnInitialize builds and starts the rest in a
// fixed order, OnStop stops and deletes them in the reverse order with bounded waits, and the
// destructor ends what the constructor began. It adds the logging options of the command
// line and the console's test keys to the frame.
//
// Threads: construction, OnInitialize, OnStop and destruction run on the service main thread;
// OnConsoleKey on the console thread; NotifyUIAndStop and ExitNow may be called from any
// thread.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "common/CNTService.h"
#include "platform/UserGroups.h"
#include "service/CServiceOptions.h"
#include "service/ConsoleTestKeys.h"

namespace QuilletBackup_Client {
class CBackupClient;
}
class QBMMgr;

inline constexpr char kServiceName[] = "QBService";
inline constexpr char kServiceDisplayName[] = "Quillet Backup Service Component";
inline constexpr char kServiceDescription[] = "Provides automatic data backup for Quillet Backup";
inline constexpr char kServiceVersion[] = "1.00.00.077";
inline constexpr char kAlreadyRunningText[] = "QB service already running... exiting.";
// The group of the users who may ask the service for everything.
inline constexpr const char* kServiceGroup = qb::platform::kServiceAdminGroup;

class CQBService : public CNTService {
 public:
  // The console trace shows warnings and errors.
  static constexpr int kConsoleTraceMinLevel = 2;
  // The bounded waits of the stop, per worker thread.
  static constexpr uint32_t kScanThreadStopMs = 5000;
  static constexpr uint32_t kJobSourceStopMs = 60000;
  static constexpr uint32_t kShellThreadStopMs = 5000;
  static constexpr uint32_t kDoItNowStopMs = 5000;
  static constexpr int kFinalStopWaitHintMs = 20000;
  // How long posting a crash report left by an earlier run may hold up the start.
  static constexpr int kCrashPostWaitHintMs = 100000;

  // Builds the settings, the crash handler and the driver-event manager; for a mode that only
  // asks the service manager (remove, start, stop) or cannot run, none of them, so that it
  // makes nothing on the machine.
  explicit CQBService(bool managerOnly = false);
  ~CQBService() override;

  // Takes the single-instance lock of the machine (the file "QBService.instance" in the run
  // folder), held until the process ends; false when another process holds it. Without
  // create nothing is made, and a lock file that is not there counts as free.
  static bool CheckSingleInstance(bool create = true);

  // -install that could not make the group "quilletbackup" (or add its user) ends with this.
  static constexpr int kExitNoGroup = 4;
  // -install refused for the program's folder (CheckInstallPlace) ends with this.
  static constexpr int kExitNotInstallable = 5;

  // Whether a unit may start the running program as root: the programs and libraries the
  // service loads from its folder are there, and no one but root can change them, the folder
  // or a folder above it. When not, says why on standard error.
  static bool CheckInstallPlace();

  // Main, and on "-install" the group "quilletbackup" with the user who ran the install
  // through sudo (kExitNoGroup when that fails); after "-uninstall" removed the unit, what
  // stays and how to remove it. The exit code of Main otherwise.
  int Run(int argc, char** argv);

  // Ends the process at once with code, for the server's instructions to end now: writes the
  // catalogue's three copies, closes the log and puts the terminal back; nothing else stops.
  [[noreturn]] static void ExitNow(int code);

  // The stop for an upgrade: tells the user programs the service stops, then stops it.
  void NotifyUIAndStop();

  // The console's trace sink (levels above INFO to standard output).
  static void ConsoleTrace(int level, const char* line);

  // Walks the logging options; always 1.
  int ProcessOptions(int argc, char** argv);
  // Starts a debug viewer: the command split at blanks, run without a shell.
  void StartDbgView(const std::string& command);

  int OnArgsProcessed(int argc, char** argv) override;
  int OnInitialize() override;
  int OnServiceArgs(int argc, char** argv) override;
  int OnConsoleKey(int key) override;
  void OnUserControl(uint32_t code) override;
  void OnStop() override;

  const CServiceOptions& GetOptions() const { return m_options; }
  // The driver-event manager, from the constructor to the destructor (the pipe front end
  // passes it the tray program's process id).
  QBMMgr* GetQBMMgr() const { return m_qbmMgr.get(); }

 private:
  // Posts the crash report an earlier run left waiting, when there is one.
  void PostCrashReport();
  // Reports stop pending with the wait before one step of the stop.
  void ReportStopWait(uint32_t waitMs);
  // The Desktop entries of every user (one level), whose overlays are refreshed at start.
  std::vector<std::string> DesktopEntries();
  // The backup client the console's test keys use: the job source's, when there is one.
  QuilletBackup_Client::CBackupClient* ConsoleBackupClient();
  // Asks a console question and reads the answer line.
  bool AskConsole(const char* question, std::string& answer);
  // Makes the service's group and adds the installing user ($SUDO_USER) to it, saying so on
  // standard output; false, with the reason and the way out on standard error, when it cannot.
  bool EnsureServiceGroup();
  // Says on standard output what -uninstall leaves (each of the data folder, the run folder
  // and the user's settings folder that is there, and the group) and how to remove it.
  static void TellWhatStays();

  CServiceOptions m_options;  // log-off flag, log file, limit and level
  pid_t m_dbgViewPid = 0;     // the last debug viewer started, 0 when none
  std::unique_ptr<QBMMgr> m_qbmMgr;
  bool m_consoleMonitorOn = false;  // the console key "e"
  bool m_workerLeftRunning = false;  // the stop kept the components for a worker that still runs
};
