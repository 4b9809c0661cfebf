/*
 * Keeps the installed services, the scripted outcomes, the reports and the queued controls in one
 * shared state under one mutex. The dispatcher starts the service body on a second thread and
 * hands queued controls to the registered handler until the body returns. Reports, new controls,
 * deliveries and a new handler wake the shared condition variable, which the dispatcher and the
 * bounded waits of a test both sleep on.
 */
#include "support/FakeServiceManager.h"

#include <cerrno>
#include <chrono>
#include <thread>

namespace qb::test {

using qb::platform::ServiceCallResult;

std::vector<qb::platform::ServiceStatus> FakeServiceManager::State::Reports() {
  std::lock_guard<std::mutex> hold(lock);
  return reports;
}

void FakeServiceManager::State::SendControl(uint32_t control) {
  {
    std::lock_guard<std::mutex> hold(lock);
    controls.push_back(control);
  }
  changed.notify_all();
}

// The whole history of reports is searched, so a state reported before the call, even one left
// since, returns true at once.
bool FakeServiceManager::State::WaitForState(int state, int timeoutMs) {
  std::unique_lock<std::mutex> hold(lock);
  return changed.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] {
    for (const auto& report : reports) {
      if (report.state == state) return true;
    }
    return false;
  });
}

// A control leaves the queue after its handler has returned, so empty means handled, not merely
// picked up. With nothing sent it is true at once.
bool FakeServiceManager::State::WaitForDelivery(int timeoutMs) {
  std::unique_lock<std::mutex> hold(lock);
  return changed.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] { return controls.empty(); });
}

FakeServiceManager::FakeServiceManager() : m_state(std::make_shared<State>()) {}

std::string FakeServiceManager::QuoteArgument(const std::string& argument) const {
  return "\"" + argument + "\"";
}

bool FakeServiceManager::IsInstalled(const std::string& name) {
  std::lock_guard<std::mutex> hold(m_state->lock);
  return m_state->installed.count(name) != 0;
}

ServiceCallResult FakeServiceManager::Install(const qb::platform::ServiceDefinition& definition) {
  std::lock_guard<std::mutex> hold(m_state->lock);
  if (!m_state->available) return ServiceCallResult::Fail(Outcome::NoManager, ENOTCONN);
  m_state->installed[definition.name] = definition;
  return {};
}

ServiceCallResult FakeServiceManager::Uninstall(const std::string& name) {
  std::lock_guard<std::mutex> hold(m_state->lock);
  if (!m_state->available) return ServiceCallResult::Fail(Outcome::NoManager, ENOTCONN);
  if (m_state->installed.erase(name) == 0) return ServiceCallResult::Fail(Outcome::NotInstalled, ENOENT);
  return {};
}

// A missing manager wins over a missing service, and the scripted outcome counts last. Success
// runs no service body.
ServiceCallResult FakeServiceManager::Call(const std::string& name, Outcome outcome) {
  std::lock_guard<std::mutex> hold(m_state->lock);
  if (!m_state->available) return ServiceCallResult::Fail(Outcome::NoManager, ENOTCONN);
  if (m_state->installed.count(name) == 0) return ServiceCallResult::Fail(Outcome::NotInstalled, ENOENT);
  if (outcome != Outcome::Ok) return ServiceCallResult::Fail(outcome, EIO);
  return {};
}

ServiceCallResult FakeServiceManager::Start(const std::string& name) { return Call(name, m_state->startOutcome); }

ServiceCallResult FakeServiceManager::Stop(const std::string& name) { return Call(name, m_state->stopOutcome); }

ServiceCallResult FakeServiceManager::RunDispatcher(const std::string&, const std::function<void()>& serviceMain) {
  {
    std::lock_guard<std::mutex> hold(m_state->lock);
    if (!m_state->available || !m_state->underManager) {
      return ServiceCallResult::Fail(Outcome::Failed, ENOTCONN, "not started by the service manager");
    }
  }
  bool ended = false;
  // The body thread writes ended by reference; the join before the return keeps that local alive
  // long enough.
  std::thread body([&] {
    serviceMain();
    std::lock_guard<std::mutex> hold(m_state->lock);
    ended = true;
    m_state->changed.notify_all();
  });
  std::unique_lock<std::mutex> hold(m_state->lock);
  for (;;) {
    // Controls sent before a handler is registered stay queued. Once the body has ended, the loop
    // stops even if controls are left.
    m_state->changed.wait(hold, [&] { return ended || (m_handler && !m_state->controls.empty()); });
    if (ended) break;
    const uint32_t control = m_state->controls.front();
    std::function<void(uint32_t)> handler = m_handler;
    // The handler runs unlocked because reporting a status from it takes the same mutex. A control
    // sent meanwhile joins the back, so the pop below still removes the one just handled.
    hold.unlock();
    handler(control);
    hold.lock();
    m_state->controls.pop_front();
    m_state->changed.notify_all();
  }
  hold.unlock();
  body.join();
  return {};
}

bool FakeServiceManager::RegisterControlHandler(const std::string&, std::function<void(uint32_t control)> handler) {
  {
    std::lock_guard<std::mutex> hold(m_state->lock);
    m_handler = std::move(handler);
  }
  m_state->changed.notify_all();
  return true;
}

void FakeServiceManager::ReportStatus(const qb::platform::ServiceStatus& status) {
  {
    std::lock_guard<std::mutex> hold(m_state->lock);
    m_state->reports.push_back(status);
  }
  m_state->changed.notify_all();
}

}  // namespace qb::test
