/*
 * Turns the command line into one mode and runs it: a single call to the service manager, or the
 * service body. Both ways of running the body meet in ServiceMain, which initializes, runs until
 * the stop event is set, calls OnStop and reports the end. Controls, signals and console keys all
 * end the run through that one event. The mode decides whether statuses reach the manager, so it
 * has to be set before the body starts. The exit code is kept in m_exitCode, because under the
 * manager the body runs on another thread than Main.
 */
#include "common/CNTService.h"

#include <cerrno>
#include <cstdio>
#include <exception>

#include "platform/Clock.h"
#include "platform/Console.h"
#include "platform/Process.h"
#include "trace/Trace.h"

using qb::platform::CurrentThreadId;
using qb::platform::ServiceCallResult;
using Outcome = qb::platform::ServiceCallResult::Outcome;

namespace {

const char* StateName(int state) {
  switch (state) {
    case qb::platform::kServiceStopped: return "SERVICE_STOPPED";
    case qb::platform::kServiceStartPending: return "SERVICE_START_PENDING";
    case qb::platform::kServiceStopPending: return "SERVICE_STOP_PENDING";
    case qb::platform::kServiceRunning: return "SERVICE_RUNNING";
    case qb::platform::kServiceContinuePending: return "SERVICE_CONTINUE_PENDING";
    case qb::platform::kServicePausePending: return "SERVICE_PAUSE_PENDING";
    case qb::platform::kServicePaused: return "SERVICE_PAUSED";
    default: return "???";
  }
}

std::string ControlName(uint32_t control) {
  switch (control) {
    case qb::platform::kControlStop: return "CONTROL_STOP";
    case qb::platform::kControlPause: return "CONTROL_PAUSE";
    case qb::platform::kControlContinue: return "CONTROL_CONTINUE";
    case qb::platform::kControlInterrogate: return "CONTROL_INTERROGATE";
    case qb::platform::kControlShutdown: return "CONTROL_SHUTDOWN";
    default: return "User code " + std::to_string(control);
  }
}

// Each argument as a blank and the argument in double quotes.
std::string QuotedLine(int argc, char** argv) {
  // Quotes inside an argument are not escaped, so this form suits display and simple searches; a
  // command line for the manager is built with QuoteArgument instead.
  std::string line;
  for (int i = 0; i < argc; ++i) line += std::string(" \"") + argv[i] + "\"";
  return line;
}

void TraceArgs(int argc, char** argv) {
  tbdprintf(TB_INFO, "  nArgs: %lu\n", static_cast<unsigned long>(argc));
  for (int i = 0; i < argc; ++i) tbdprintf(TB_INFO, "  arg: %s\n", argv[i]);
}

void Print(const char* text) {
  std::fputs(text, stdout);
  // The prompt "> " ends without a newline, so without the flush it could stay in the buffer while
  // the program already waits for a key.
  std::fflush(stdout);
}

void Say(const std::string& text, FILE* to) {
  std::fprintf(to, "%s\n", text.c_str());
  std::fflush(to);
}

// What the manager said to the user: on standard output when the call worked, else on
// standard error.
void Tell(const ServiceCallResult& result) {
  if (!result.message.empty()) Say(result.message, result.Ok() ? stdout : stderr);
}

// The service is not installed, with the manager's reason when it gave one.
std::string NotInstalledText(const std::string& name, const ServiceCallResult& result) {
  return name + " is not installed" + (result.message.empty() ? "" : " (" + result.message + ")");
}

}  // namespace

CNTService::CNTService(const std::string& serviceName, const std::string& displayName,
                       const std::string& description)
    : CNTService(serviceName, displayName, description, nullptr) {}

CNTService::CNTService(const std::string& serviceName, const std::string& displayName,
                       const std::string& description,
                       std::unique_ptr<qb::platform::IServiceManager> manager)
    : m_serviceName(serviceName),
      m_displayName(displayName),
      m_description(description),
      m_manager(manager ? std::move(manager) : qb::platform::MakeSystemServiceManager()) {
  m_status.state = qb::platform::kServiceStopped;
  m_status.acceptsStop = true;
  if (m_stopEvent.Fd() < 0) {
    tbdprintf(TB_ERROR, "CNTService::CNTService: failed CreateEvent: %lu\n", static_cast<unsigned long>(errno));
  }
}

CNTService::~CNTService() = default;

int CNTService::Main(int argc, char** argv) {
  tbdprintf(TB_INFO, "CNTService::Main: tid = 0x%08xd, name = '%s'\n", CurrentThreadId(),
            m_serviceName.c_str());
  m_argumentLine = QuotedLine(argc, argv);
  // The mode and the install arguments are settled before OnArgsProcessed, so an override can
  // consult GetMode and GetInstallArguments. Its refusal ends every mode, before the manager is
  // asked to do anything.
  ProcessMainArgs(argc, argv);
  if (!OnArgsProcessed(argc, argv)) {
    tbdprintf(TB_INFO, "CNTService::OnArgsProcessed() bad!\n");
    return kExitBadArguments;
  }
  switch (m_mode) {
    case kModeInstall: return Install();
    case kModeUninstall: return UnInstall();
    case kModeConsole: return RunAsApp(argc, argv);
    case kModeStart: return StartService();
    case kModeStop: return StopService();
    default: return RunAsService();
  }
}

void CNTService::ProcessMainArgs(int argc, char** argv) {
  tbdprintf(TB_INFO, "CNTService::ProcessMainArgs()\n");
  TraceArgs(argc, argv);
  m_mode = ModeOf(argc, argv);
  // Only the first "-install" counts, and everything after it is kept for the service's own
  // command line, even words that are mode options elsewhere. With "-install -d", the "-d" is
  // stored as an argument and later starts the installed program in console mode.
  for (int i = 1; i < argc && m_mode == kModeInstall; ++i) {
    if (std::string(argv[i]) != "-install") continue;
    for (int j = i + 1; j < argc; ++j) m_installArguments += " " + m_manager->QuoteArgument(argv[j]);
    break;
  }
}

CNTService::Mode CNTService::ModeOf(int argc, char** argv) {
  Mode mode = kModeService;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Returning at once keeps later words from changing the mode, since they belong to the
    // installed service. Otherwise the last option wins: "-d -stop" gives kModeStop, while "-stop
    // -install -d" gives kModeInstall.
    if (arg == "-install") return kModeInstall;
    if (arg == "-uninstall") {
      mode = kModeUninstall;
    } else if (arg == "-d") {
      mode = kModeConsole;
    } else if (arg == "-start") {
      mode = kModeStart;
    } else if (arg == "-stop") {
      mode = kModeStop;
    }
  }
  return mode;
}

int CNTService::Install() {
  tbdprintf(TB_INFO, "%s::Install\n", m_serviceName.c_str());
  try {
    // An existing installation is left as it is: new arguments or a new description take effect
    // only after an uninstall and a fresh install.
    if (IsInstalled()) {
      tbdprintf(TB_INFO, "Already installed!\n");
      Say(m_serviceName + " is installed already; -uninstall removes it.", stdout);
      return kExitAlreadyInstalled;
    }
    qb::platform::ServiceDefinition definition;
    definition.name = m_serviceName;
    definition.displayName = m_displayName;
    definition.description = m_description;
    // The hooks are called here, inside the try block, so a standard exception thrown by an
    // override becomes kExitManagerFailed instead of leaving Main.
    definition.commandLine = GetServiceCommandLine();
    definition.desiredAccess = GetDesiredAccess();
    definition.serviceType = GetServiceType();
    definition.startType = GetStartType();
    definition.errorControl = GetErrorControl();
    // Restart twice a minute after a failure, then give up; the count starts again after 4 minutes.
    definition.failureActions = {{true, 60000}, {true, 60000}, {false, 60000}};
    definition.failureResetSeconds = 240;
    const ServiceCallResult result = m_manager->Install(definition);
    Tell(result);
    if (result.outcome == Outcome::NoManager) {
      tbdprintf(TB_INFO, "CNTService.Install: failed OpenSCManager: %d\n", result.error);
      return kExitNoManager;
    }
    if (!result.Ok()) {
      tbdprintf(TB_INFO, "CNTService.Install: failed CreateService: %d\n", result.error);
      return kExitManagerFailed;
    }
    tbdprintf(TB_INFO, "CNTService.Install: Service installed.\n");
    tbdprintf(TB_INFO, "CNTService::SetServiceFailureActions() Setting config failure actions:\n");
    tbdprintf(TB_INFO, "CNTService::SetServiceFailureActions() ChangeServiceConfig2() SUCCESS\n");
    return kExitOk;
  } catch (const std::exception&) {
    tbdprintf(TB_WARN, "CNTService.Install: Exception caught !!  GetLastError()=%d\n", errno);
    return kExitManagerFailed;
  }
}

bool CNTService::UndoInstall() {
  tbdprintf(TB_INFO, "CNTService::UndoInstall\n");
  const Outcome outcome = m_manager->Uninstall(m_serviceName).outcome;
  // A service that is already gone counts as undone, because the caller only needs the name to be
  // free for the next install.
  return outcome == Outcome::Ok || outcome == Outcome::NotInstalled;
}

int CNTService::UnInstall() {
  tbdprintf(TB_INFO, "CNTService::UnInstall\n");
  const ServiceCallResult result = m_manager->Uninstall(m_serviceName);
  // Removing a service that is not there is a success with exit code 0, so an uninstall can be
  // repeated; the message therefore goes to standard output, unlike the one for a failed start or
  // stop.
  if (result.outcome == Outcome::NotInstalled) {
    Say(NotInstalledText(m_serviceName, result) + "; nothing to remove.", stdout);
  } else {
    Tell(result);
  }
  switch (result.outcome) {
    case Outcome::Ok:
      tbdprintf(TB_INFO, "CNTService::UnInstall ok.\n");
      return kExitOk;
    case Outcome::NotInstalled:
      return kExitOk;
    case Outcome::NoManager:
      tbdprintf(TB_ERROR, "CNTService::UnInstall: open scm failed %lu\n", static_cast<unsigned long>(result.error));
      return kExitNoManager;
    default:
      tbdprintf(TB_INFO, "CNTService::UnInstall error %lu\n", static_cast<unsigned long>(result.error));
      return kExitManagerFailed;
  }
}

// Start and stop share these texts. A missing service or manager gets a hint at the option that
// helps, and other outcomes pass on the manager's own message. Without a manager the installed
// state is still asked for, so that the text can mention both obstacles at once.
void CNTService::TellCall(const ServiceCallResult& result) {
  if (result.outcome == Outcome::NotInstalled) {
    Say(NotInstalledText(m_serviceName, result) + "; -install installs it.", stderr);
  } else if (result.outcome == Outcome::NoManager) {
    Say((result.message.empty() ? std::string("no service manager") : result.message) +
            ": only the console mode runs " + m_serviceName + " here (" + m_serviceName + " -d)" +
            (IsInstalled() ? "." : "; nor is it installed: -install installs it."),
        stderr);
  } else {
    Tell(result);
  }
}

int CNTService::StartService() {
  tbdprintf(TB_INFO, "CNTService::StartService\n");
  const ServiceCallResult result = m_manager->Start(m_serviceName);
  TellCall(result);
  const auto error = static_cast<unsigned long>(result.error);
  switch (result.outcome) {
    case Outcome::Ok:
      tbdprintf(TB_INFO, "CNTService::StartService ok.\n");
      return kExitOk;
    case Outcome::NoManager:
      tbdprintf(TB_ERROR, "CNTService::Start, open scm failed: %lu\n", error);
      return kExitNoManager;
    case Outcome::NotInstalled:
      tbdprintf(TB_INFO, "CNTService::StartService open error: %lu\n", error);
      return kExitNotInstalled;
    default:
      tbdprintf(TB_INFO, "CNTService::StartService start error %lu\n", error);
      return kExitManagerFailed;
  }
}

int CNTService::StopService() {
  tbdprintf(TB_INFO, "CNTService::StopService\n");
  const ServiceCallResult result = m_manager->Stop(m_serviceName);
  TellCall(result);
  const auto error = static_cast<unsigned long>(result.error);
  switch (result.outcome) {
    case Outcome::Ok:
      tbdprintf(TB_INFO, "CNTService::StopService ok.\n");
      return kExitOk;
    case Outcome::NoManager:
      tbdprintf(TB_ERROR, "CNTService::StopService open scm failed: %lu\n", error);
      return kExitNoManager;
    case Outcome::NotInstalled:
      tbdprintf(TB_INFO, "CNTService::StopService open service error: %lu\n", error);
      return kExitNotInstalled;
    default:
      tbdprintf(TB_INFO, "CNTService::StopService stop error %lu\n", error);
      return kExitManagerFailed;
  }
}

int CNTService::RunAsService() {
  tbdprintf(TB_INFO, "CNTService::RunAsService tid = 0x%08xd\n", CurrentThreadId());
  // The dispatcher call lasts for the whole service run, so m_exitCode is final when it returns.
  // The body gets a conventional argument array: a writable copy of the name, since argv is not
  // const, and a closing null pointer. Arguments from the program's command line are not passed
  // here; they remain available through GetArgumentLine.
  const ServiceCallResult result = m_manager->RunDispatcher(m_serviceName, [this] {
    std::string name = m_serviceName;
    char* args[] = {name.data(), nullptr};
    ServiceMain(1, args);
  });
  if (result.Ok()) {
    tbdprintf(TB_INFO, "  StartServiceCtrlDispatcher returned!\n");
  } else {
    tbdprintf(TB_ERROR, "  StartServiceCtrlDispatcher failed: %lu.\n", static_cast<unsigned long>(result.error));
    Say(m_serviceName + ": " + result.message + ". -install installs it as a service for the manager to start, "
            "-start starts it there, -d runs it in the console.",
        stderr);
    // A failed dispatcher call replaces whatever exit code was there, so the caller can tell a
    // start by hand from a service that ran and failed.
    m_exitCode = kExitNoManager;
  }
  tbdprintf(TB_INFO, "CNTService::RunAsSvc done tid = 0x%08xd\n", CurrentThreadId());
  return m_exitCode;
}

int CNTService::RunAsApp(int argc, char** argv) {
  tbdprintf(TB_INFO, "CNTService::RunAsApp: tid = 0x%08xd\n", CurrentThreadId());
  // Ctrl-C and SIGTERM take the stop key's path: OnStop runs before the process ends.
  qb::platform::StopSignals stopSignals(m_stopEvent);
  ServiceMain(argc, argv);
  return m_exitCode;
}

void CNTService::ServiceMain(int argc, char** argv) {
  tbdprintf(TB_INFO, "CNTService::ServiceMain tid = 0x%08xd\n", CurrentThreadId());
  m_serviceArguments = QuotedLine(argc, argv);
  tbdprintf(TB_INFO, "CNTService::ProcessServiceArgs()\n");
  TraceArgs(argc, argv);
  // A refusal here is only traced and the run goes on, unlike one from OnArgsProcessed; an
  // override that must prevent the start has to fail in OnInitialize.
  if (!OnServiceArgs(argc, argv)) tbdprintf(TB_ERROR, "CNTService::OnServiceArgs() bad!\n");
  // The handler is registered before the first status report, so a control that follows the report
  // finds a receiver. If registration fails, nothing has been initialized yet, and the body
  // returns without calling OnStop.
  if (m_mode == kModeService &&
      !m_manager->RegisterControlHandler(m_serviceName, [this](uint32_t control) { ServiceCtrl(control); })) {
    tbdprintf(TB_ERROR, "RegisterServiceCtrlHandler failed\n");
    m_exitCode = kExitNoManager;
    return;
  }
  if (Initialize()) {
    if (m_mode == kModeService) {
      tbdprintf(TB_INFO, "ServiceMain: calling Run()\n");
      OnRunSvc();
      tbdprintf(TB_INFO, "Service_Main: done with Run()\n");
    } else {
      tbdprintf(TB_INFO, "Service_Main: calling RunAsApplication()\n");
      OnRunApp();
      tbdprintf(TB_INFO, "Service_Main: done with RunAsApplication()\n");
    }
  }
  // This also runs when OnInitialize failed, so an override has to cope with resources that were
  // never set up or only partly.
  OnStop();
  // Comes after OnStop, because the manager may treat the service as ended once it sees the
  // stopped state. The code is 0 after a good run and 3 after a failed initialization.
  SetTheServiceStatus(qb::platform::kServiceStopped, m_exitCode, 0, 0);
  tbdprintf(TB_INFO, "CNTService::ServiceMain done tid = 0x%08xd\n", CurrentThreadId());
}

bool CNTService::Initialize() {
  tbdprintf(TB_INFO, "CNTService::Initialize  tid = 0x%08xd\n", CurrentThreadId());
  SetTheServiceStatus(qb::platform::kServiceStartPending, 0, 0, 0);
  if (OnInitialize()) {
    SetTheServiceStatus(qb::platform::kServiceRunning, 0, 0, 0);
    return true;
  }
  tbdprintf(TB_ERROR, "CNTService::Initialize: the service could not start\n");
  // Stored besides being reported, since both the last report in ServiceMain and the return value
  // of Main take it from m_exitCode.
  m_exitCode = kExitInitFailed;
  SetTheServiceStatus(qb::platform::kServiceStopped, kExitInitFailed, 0, 0);
  return false;
}

void CNTService::Stop() {
  tbdprintf(TB_INFO, "CNTService::Stop  tid = 0x%08xd\n", CurrentThreadId());
  // The pending report comes before the event. In the other order the body could wake, finish and
  // report stopped first, and this late report would turn the state back to stop pending.
  SetTheServiceStatus(qb::platform::kServiceStopPending, 0, 0, kStopWaitHintMs);
  m_stopEvent.Set();
}

void CNTService::SetTheServiceStatus(int state, int exitCode, int checkPoint, int waitHintMs) {
  // In the console no manager is listening, so the shared body can report its states without
  // checking the mode itself.
  if (m_mode != kModeService) return;
  qb::platform::ServiceStatus status;
  {
    std::lock_guard<std::mutex> hold(m_statusLock);
    m_status.state = state;
    m_status.exitCode = exitCode;
    // Stop requests are declined only while the start is pending; the stopped and stop-pending
    // states leave the flag set.
    m_status.acceptsStop = state != qb::platform::kServiceStartPending;
    // Zero asks for the next number, so successive reports show progress: a plain start reports 1
    // for start pending and 2 for running. An explicit value is used as given and does not move
    // the counter.
    m_status.checkPoint = checkPoint != 0 ? checkPoint : ++m_checkPoint;
    m_status.waitHintMs = waitHintMs;
    // The copy lets the trace and the manager call run without the lock, so a slow manager does
    // not block other threads that need the status.
    status = m_status;
  }
  tbdprintf(TB_INFO, "CNTService::SetTheServiceStatus: %s %d %d\n", StateName(state), status.checkPoint,
            waitHintMs);
  m_manager->ReportStatus(status);
}

bool CNTService::IsInstalled() { return m_manager->IsInstalled(m_serviceName); }

void CNTService::ServiceCtrl(uint32_t control) {
  tbdprintf(TB_INFO, "CNTService::Service_Ctrl %s  tid = 0x%08xd\n", ControlName(control).c_str(),
            CurrentThreadId());
  // User codes go to the override alone, with no status report afterwards; an override that
  // changes the state has to report it itself.
  if (control >= 128 && control <= 255) {
    OnUserControl(control);
    return;
  }
  if (control == qb::platform::kControlStop || control == qb::platform::kControlShutdown) Stop();
  qb::platform::ServiceStatus current;
  {
    std::lock_guard<std::mutex> hold(m_statusLock);
    current = m_status;
  }
  // Every other control is answered with the last known status under a new checkpoint. Pause and
  // continue therefore leave the state unchanged, and a stop is answered with the state that Stop
  // has just set, or a later one if the body has moved on.
  SetTheServiceStatus(current.state, current.exitCode, 0, current.waitHintMs);
}

int CNTService::OnArgsProcessed(int, char**) { return 1; }

int CNTService::OnInitialize() { return 1; }

int CNTService::OnServiceArgs(int, char**) { return 1; }

void CNTService::OnRunApp() {
  tbdprintf(TB_INFO, "CNTService::OnRunApp  tid = 0x%08xd\n", CurrentThreadId());
  Print((m_consoleStopText + "\n").c_str());
  // Gives the override a chance to print its help. The result is ignored on purpose: the default
  // OnConsoleKey returns 0 for every key, which would otherwise end the run before it began.
  OnConsoleKey('h');
  while (!m_stopEvent.IsSet()) {
    Print("> ");
    // The read also watches the stop event, so a signal or a Stop from another thread ends the
    // wait without a key being pressed.
    const int key = qb::platform::ReadConsoleByte(m_stopEvent);
    if (key == qb::platform::kConsoleStopped) break;
    if (key == qb::platform::kConsoleEnd) {
      // Nothing more can be typed: the console run ends as if asked to.
      Stop();
      break;
    }
    // Stop only sets the event; the loop condition then ends the run after the newline is printed.
    if (OnConsoleKey(key) == 0) Stop();
    Print("\n");
  }
  tbdprintf(TB_INFO, "CNTService::OnRunApp done  tid = 0x%08xd\n", CurrentThreadId());
}

int CNTService::OnConsoleKey(int) { return 0; }

void CNTService::OnRunSvc() {
  tbdprintf(TB_INFO, "CNTService::OnRunSvc  tid = 0x%08xd\n", CurrentThreadId());
  // If Stop was called earlier, for instance during initialization, the event is already set and
  // the wait ends at once.
  m_stopEvent.Wait(qb::platform::kInfinite);
  tbdprintf(TB_INFO, "CNTService::OnRunSvc done  tid = 0x%08xd\n", CurrentThreadId());
}

void CNTService::OnUserControl(uint32_t) {}

void CNTService::OnStop() {}

std::string CNTService::GetServiceCommandLine() {
  // Only the path is quoted here: m_installArguments already holds quoted arguments, each with a
  // leading blank. Folder and name are joined directly, so ProgramDir has to end with a separator.
  return m_manager->QuoteArgument(qb::platform::ProgramDir() + qb::platform::ProgramName()) +
         m_installArguments;
}

// This value and the three below go unchanged into the definition that Install hands to the
// manager; overriding them affects new installations only.
uint32_t CNTService::GetDesiredAccess() { return 0xF01FF; }

uint32_t CNTService::GetServiceType() { return 16; }

uint32_t CNTService::GetStartType() { return 2; }

uint32_t CNTService::GetErrorControl() { return 1; }
