// The frame of the service program, one object per process. Main reads the command line and
// installs, uninstalls, starts or stops the service through the machine's service manager
// (systemd), runs under the manager, or runs the same service body in the console ("-d").
// The program derives from it and overrides the virtual steps below.
//
// Threads: Main runs on the program's main thread. Under the manager the service body runs on
// a thread of its own ("ServiceMain") and the manager's controls arrive on the main thread;
// in the console the body runs on the main thread. Stop and SetTheServiceStatus may be called
// from any thread; the rest is for the frame's own threads.
//
// Exit codes of Main:
//    0  done (for the console and the service: stopped after a good start)
//    1  "-install" of a service that is installed already
//    2  OnArgsProcessed refused the arguments
//    3  OnInitialize failed
//   -1  no service manager (for the service run: not started by the manager)
//   -2  the manager refused (install, uninstall, start, stop)
//   -3  start or stop of a service that is not installed
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/ServiceManager.h"
#include "platform/Sync.h"

class CNTService {
 public:
  enum Mode : int {
    kModeInstall = 0,
    kModeUninstall = 1,
    kModeConsole = 2,
    kModeService = 3,
    kModeStart = 4,
    kModeStop = 5,
  };
  static constexpr int kExitOk = 0;
  static constexpr int kExitAlreadyInstalled = 1;
  static constexpr int kExitBadArguments = 2;
  static constexpr int kExitInitFailed = 3;
  static constexpr int kExitNoManager = -1;
  static constexpr int kExitManagerFailed = -2;
  static constexpr int kExitNotInstalled = -3;
  static constexpr int kStopWaitHintMs = 10000;

  // Uses the machine's service manager.
  CNTService(const std::string& serviceName, const std::string& displayName,
             const std::string& description);
  // Uses the given manager (a fake in tests); takes ownership of it.
  CNTService(const std::string& serviceName, const std::string& displayName,
             const std::string& description, std::unique_ptr<qb::platform::IServiceManager> manager);
  virtual ~CNTService();
  CNTService(const CNTService&) = delete;
  CNTService& operator=(const CNTService&) = delete;

  // Runs the mode the command line names and returns the exit code (above).
  int Main(int argc, char** argv);
  // The mode the command line names: the last mode option, or "-install" with what follows it.
  static Mode ModeOf(int argc, char** argv);

  // Reports stop pending with a wait hint of 10000 ms and sets the stop event.
  void Stop();
  // Reports a status to the manager; only when running under it. checkPoint 0 takes the next
  // value of the frame's counter.
  void SetTheServiceStatus(int state, int exitCode, int checkPoint, int waitHintMs);
  // Whether the manager knows the service.
  bool IsInstalled();

  // The virtual steps, in slot order after the destructor.
  // 1: after the frame read its own arguments; 0 makes Main return 2.
  virtual int OnArgsProcessed(int argc, char** argv);
  // 2: non-zero when the service may run.
  virtual int OnInitialize();
  // 3: the arguments of the service main function (in the console, the command line again).
  virtual int OnServiceArgs(int argc, char** argv);
  // 4: the console run: prompts and hands each key to OnConsoleKey until the stop event.
  virtual void OnRunApp();
  // 5: one console key (the first call gets 'h'); 0 stops the service.
  virtual int OnConsoleKey(int key);
  // 6: the run under the manager: waits for the stop event.
  virtual void OnRunSvc();
  // 7: the user control codes 128 to 255.
  virtual void OnUserControl(uint32_t code);
  // 8: after the run, before the stopped report.
  virtual void OnStop();
  // 9: the program's path and the install arguments, each quoted for the manager.
  virtual std::string GetServiceCommandLine();
  // 10-13: what the service is installed with.
  virtual uint32_t GetDesiredAccess();
  virtual uint32_t GetServiceType();
  virtual uint32_t GetStartType();
  virtual uint32_t GetErrorControl();

 protected:
  int GetMode() const { return m_mode; }
  const std::string& GetServiceName() const { return m_serviceName; }
  // Every argument of Main, each as a blank and the argument in double quotes.
  const std::string& GetArgumentLine() const { return m_argumentLine; }
  // The arguments of the service main function, the same way.
  const std::string& GetServiceArguments() const { return m_serviceArguments; }
  // The arguments after "-install", each as a blank and the argument quoted for the manager.
  const std::string& GetInstallArguments() const { return m_installArguments; }
  qb::platform::Event& GetStopEvent() { return m_stopEvent; }
  // Takes back an install of this run whose later steps failed, so that the next "-install"
  // is a fresh one; true when the manager no longer knows the service.
  bool UndoInstall();
  // The line the console run prints first: how to stop it ("hit Enter" fits the frame's own
  // key handling, which stops at any key).
  void SetConsoleStopText(const std::string& text) { m_consoleStopText = text; }

 private:
  void ProcessMainArgs(int argc, char** argv);
  int Install();
  int UnInstall();
  // Tells the user what a start or stop call came to.
  void TellCall(const qb::platform::ServiceCallResult& result);
  int StartService();
  int StopService();
  int RunAsService();
  int RunAsApp(int argc, char** argv);
  void ServiceMain(int argc, char** argv);
  bool Initialize();
  void ServiceCtrl(uint32_t control);

  const std::string m_serviceName;
  const std::string m_displayName;
  const std::string m_description;
  std::unique_ptr<qb::platform::IServiceManager> m_manager;
  int m_mode = kModeService;
  std::string m_argumentLine;
  std::string m_serviceArguments;
  std::string m_installArguments;
  std::string m_consoleStopText = "Service is running, hit Enter to stop.";
  qb::platform::Event m_stopEvent{true};
  std::atomic<int> m_exitCode{kExitOk};

  std::mutex m_statusLock;
  qb::platform::ServiceStatus m_status;  // guarded by m_statusLock
  int m_checkPoint = 0;                  // guarded by m_statusLock
};
