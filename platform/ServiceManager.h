// The machine's service manager behind one small interface: installing and removing a
// service, starting and stopping it, and, inside the service process, receiving the
// manager's controls and reporting status. SystemdServiceManager is the real one; the tests
// use a fake. Implementations are thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qb::platform {

// Service states, numbered as the service status record numbers them.
enum ServiceState : int {
  kServiceStopped = 1,
  kServiceStartPending = 2,
  kServiceStopPending = 3,
  kServiceRunning = 4,
  kServiceContinuePending = 5,
  kServicePausePending = 6,
  kServicePaused = 7,
};

// Controls a service receives; 128 to 255 are the service's own user codes.
enum ServiceControl : uint32_t {
  kControlStop = 1,
  kControlPause = 2,
  kControlContinue = 3,
  kControlInterrogate = 4,
  kControlShutdown = 5,
};

struct ServiceFailureAction {
  bool restart = false;  // false: nothing is done
  uint32_t delayMs = 0;
};

// What installing a service registers.
struct ServiceDefinition {
  std::string name;
  std::string displayName;
  std::string description;
  std::string commandLine;     // the program and its arguments, each quoted by QuoteArgument
  uint32_t startType = 2;      // 2 automatic, 3 on demand, 4 disabled
  uint32_t serviceType = 16;   // own process
  uint32_t errorControl = 1;
  uint32_t desiredAccess = 0xF01FF;
  std::vector<ServiceFailureAction> failureActions;  // in the order of successive failures
  uint32_t failureResetSeconds = 0;  // the failure count starts again after this long
};

// The status a running service reports.
struct ServiceStatus {
  int state = kServiceStopped;
  int exitCode = 0;
  int checkPoint = 0;
  int waitHintMs = 0;
  bool acceptsStop = false;  // stop and shutdown are accepted
};

struct ServiceCallResult {
  enum class Outcome {
    Ok,
    NoManager,     // the manager (or the place of its definitions) cannot be reached
    NotInstalled,  // no service of that name
    Failed,        // the manager refused or the definition could not be written
  };
  Outcome outcome = Outcome::Ok;
  int error = 0;        // errno value of a failure
  std::string message;  // what the user should be told, also when the call worked

  bool Ok() const { return outcome == Outcome::Ok; }
  static ServiceCallResult Fail(Outcome outcome, int error, std::string message = {}) {
    return {outcome, error, std::move(message)};
  }
};

class IServiceManager {
 public:
  virtual ~IServiceManager() = default;

  // One argument of a command line, quoted as the manager reads it back unchanged.
  virtual std::string QuoteArgument(const std::string& argument) const = 0;

  virtual bool IsInstalled(const std::string& name) = 0;
  virtual ServiceCallResult Install(const ServiceDefinition& definition) = 0;
  virtual ServiceCallResult Uninstall(const std::string& name) = 0;
  virtual ServiceCallResult Start(const std::string& name) = 0;
  virtual ServiceCallResult Stop(const std::string& name) = 0;

  // Inside the service process: runs serviceMain on a thread of its own and, on the calling
  // thread, hands the manager's controls to the registered handler until serviceMain has
  // returned. Fails when the process was not started by the manager.
  virtual ServiceCallResult RunDispatcher(const std::string& name,
                                          const std::function<void()>& serviceMain) = 0;
  // Called from serviceMain: controls go to handler from now on; false when refused.
  virtual bool RegisterControlHandler(const std::string& name,
                                      std::function<void(uint32_t control)> handler) = 0;
  virtual void ReportStatus(const ServiceStatus& status) = 0;
};

// The machine's own manager (systemd).
std::unique_ptr<IServiceManager> MakeSystemServiceManager();

}  // namespace qb::platform
