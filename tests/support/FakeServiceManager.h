// A service manager kept in memory for tests of the service frame: what is installed, the
// answers to start and stop, every status report, and controls sent by the test. Its
// dispatcher runs the service body on a thread of its own and delivers the controls on the
// dispatching thread, as the real one does. Thread-safe.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "platform/ServiceManager.h"

namespace qb::test {

class FakeServiceManager : public qb::platform::IServiceManager {
 public:
  using Outcome = qb::platform::ServiceCallResult::Outcome;

  // What the fake shares with the test after the frame took ownership of it.
  struct State {
    std::mutex lock;
    std::condition_variable changed;
    bool available = true;           // a manager runs
    bool underManager = true;        // the process counts as started by the manager
    Outcome startOutcome = Outcome::Ok;
    Outcome stopOutcome = Outcome::Ok;
    std::map<std::string, qb::platform::ServiceDefinition> installed;
    std::vector<qb::platform::ServiceStatus> reports;
    std::deque<uint32_t> controls;   // sent, not yet delivered

    std::vector<qb::platform::ServiceStatus> Reports();
    // Queues a control for the dispatcher.
    void SendControl(uint32_t control);
    // Waits until a status of this state was reported, or timeoutMs pass.
    bool WaitForState(int state, int timeoutMs);
    // Waits until every sent control was delivered, or timeoutMs pass.
    bool WaitForDelivery(int timeoutMs);
  };

  FakeServiceManager();
  std::shared_ptr<State> Shared() const { return m_state; }

  std::string QuoteArgument(const std::string& argument) const override;
  bool IsInstalled(const std::string& name) override;
  qb::platform::ServiceCallResult Install(const qb::platform::ServiceDefinition& definition) override;
  qb::platform::ServiceCallResult Uninstall(const std::string& name) override;
  qb::platform::ServiceCallResult Start(const std::string& name) override;
  qb::platform::ServiceCallResult Stop(const std::string& name) override;
  qb::platform::ServiceCallResult RunDispatcher(const std::string& name,
                                                const std::function<void()>& serviceMain) override;
  bool RegisterControlHandler(const std::string& name, std::function<void(uint32_t control)> handler) override;
  void ReportStatus(const qb::platform::ServiceStatus& status) override;

 private:
  qb::platform::ServiceCallResult Call(const std::string& name, Outcome outcome);

  std::shared_ptr<State> m_state;
  std::function<void(uint32_t)> m_handler;  // guarded by m_state->lock
};

}  // namespace qb::test
