// The tray program QuilletBackupClient: one instance per desktop user. The first instance
// holds an exclusive lock on "QBClientTray.instance.lock" in the user's runtime folder and
// listens there as the local server "QBClientTray.instance"; a second instance prints and
// traces "QuilletBackupClient already running... exiting.", sends "STARTMENU_LAUNCH" to the
// first (which opens its Control Center) and ends. "ShutdownClientApplication" sent to that
// server ends the first instance.
//
// The first instance sets up its log ($XDG_STATE_HOME/quilletbackup/QuilletBackupClient.log,
// folder 0700, file 0600, rolled at 20971520 bytes) and the crash handler (reports posted to
// GetMinidumpUrl; a report a crash left is posted off the GUI thread once the service named
// this installation), then runs the main window until the program is told to end; closing
// the last window does not end it; SIGTERM, SIGINT or SIGHUP end it as Exit does. Not thread-safe: one object, built by main.
#pragma once

#include <QByteArray>
#include <memory>
#include <string>
#include <vector>

#include "platform/Console.h"
#include "platform/InstanceLock.h"
#include "platform/StoppableThread.h"

class CCrashDump;
class CQuilletBackupClientDlg;
class QApplication;
class QLocalServer;
class QLocalSocket;
class QSocketNotifier;

class CQuilletBackupClientApp {
 public:
  static constexpr char kInstanceName[] = "QBClientTray.instance";
  static constexpr char kStartMenuLaunch[] = "STARTMENU_LAUNCH";
  static constexpr char kShutdown[] = "ShutdownClientApplication";
  static constexpr char kAlreadyRunning[] = "QuilletBackupClient already running... exiting.";
  static constexpr char kLogName[] = "QuilletBackupClient.log";
  static constexpr uint64_t kLogLimitBytes = 20971520;

  CQuilletBackupClientApp(int& argc, char** argv);
  ~CQuilletBackupClientApp();
  CQuilletBackupClientApp(const CQuilletBackupClientApp&) = delete;
  CQuilletBackupClientApp& operator=(const CQuilletBackupClientApp&) = delete;

  // The whole run: the program's exit code.
  int Run();

  // Whether one of the arguments after the program's name is "-show", "-Show", "/show" or
  // "/Show" (whole arguments only).
  static bool HasShowArgument(const std::vector<std::string>& arguments);
  // "-h", "--help" or "-help" anywhere: Run prints the options and ends, starting nothing.
  static bool HasHelpArgument(const std::vector<std::string>& arguments);
  // $XDG_STATE_HOME/quilletbackup/ (ends with "/").
  static std::string LogFolder();
  // The local server's path and the lock file's, in the user's runtime folder.
  static std::string InstanceServerPath();
  static std::string InstanceLockPath();

 private:
  bool CreateSingleInstanceMutex();
  // A second instance: hands over to the first; the exit code.
  int HandOverToRunningInstance();
  void InitInstance();
  int ExitInstance();
  void ListenForInstances();
  // SIGTERM, SIGINT and SIGHUP (the end of the desktop session) end the run in order.
  void WatchStopSignals();
  void OnInstanceData(QLocalSocket& socket);
  // The crash report's file becomes LogFolder() + name; a report left waiting is posted.
  void SetDumpName(const std::string& name);

  int& m_argc;
  char** m_argv;
  qb::platform::InstanceLock m_instanceLock;
  std::unique_ptr<QApplication> m_app;
  std::unique_ptr<CCrashDump> m_crashDump;
  qb::platform::StoppableThread m_dumpPost;
  bool m_dumpPostStarted = false;
  std::unique_ptr<QLocalServer> m_server;
  qb::platform::Event m_stopEvent{true};  // set by a stop signal
  std::unique_ptr<qb::platform::StopSignals> m_stopSignals;
  std::unique_ptr<QSocketNotifier> m_stopNotifier;
  std::unique_ptr<CQuilletBackupClientDlg> m_mainWindow;
};
