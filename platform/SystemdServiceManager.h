// The service manager on systemd. A service is a unit file $QB_ROOT/etc/systemd/system/
// <name>.service (Type=notify; the failure actions become Restart=on-failure, RestartSec and a
// start limit); installing writes it and, where systemd runs, reloads and enables it over
// D-Bus; starting and stopping go over D-Bus; a running service reports through sd_notify
// and receives its controls as signals (SIGTERM and SIGINT stop, SIGHUP interrogates, a
// SIGRTMIN queued with a value of 128 to 255 carries that user code).
//
// A unit under a moved $QB_ROOT is not the machine's, so the machine's systemd is never asked
// about it: the unit file is written and start or stop find no manager. The service type,
// error control and access rights have no systemd counterpart and are not written.
// Thread-safe; one dispatcher runs at a time in a process.
#pragma once

#include <deque>
#include <mutex>

#include "platform/ServiceManager.h"
#include "platform/Sync.h"

namespace qb::platform {

class SystemdServiceManager : public IServiceManager {
 public:
  SystemdServiceManager() = default;
  ~SystemdServiceManager() override = default;
  SystemdServiceManager(const SystemdServiceManager&) = delete;
  SystemdServiceManager& operator=(const SystemdServiceManager&) = delete;

  // Whether this process was started by systemd as a service.
  static bool StartedByManager();
  // The unit file of a service.
  static std::string UnitPath(const std::string& name);
  // The unit file's text for a definition.
  static std::string UnitText(const ServiceDefinition& definition);

  std::string QuoteArgument(const std::string& argument) const override;
  bool IsInstalled(const std::string& name) override;
  ServiceCallResult Install(const ServiceDefinition& definition) override;
  ServiceCallResult Uninstall(const std::string& name) override;
  ServiceCallResult Start(const std::string& name) override;
  ServiceCallResult Stop(const std::string& name) override;
  ServiceCallResult RunDispatcher(const std::string& name,
                                  const std::function<void()>& serviceMain) override;
  bool RegisterControlHandler(const std::string& name,
                              std::function<void(uint32_t control)> handler) override;
  void ReportStatus(const ServiceStatus& status) override;

 private:
  // The answer for a service without a unit file, naming the file.
  static ServiceCallResult NotInstalled(const std::string& name);
  // Hands queued controls to the handler once there is one.
  void DeliverPending();

  std::mutex m_lock;
  std::function<void(uint32_t)> m_handler;  // guarded by m_lock
  std::deque<uint32_t> m_pending;           // guarded by m_lock
  Event m_registered{false};                // wakes the dispatcher when a handler arrives
};

}  // namespace qb::platform
