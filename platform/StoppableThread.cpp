#include "platform/StoppableThread.h"

#include <map>
#include <mutex>

#include "platform/Thread.h"

namespace qb::platform {

namespace {

std::mutex g_refusalLock;
std::map<std::string, int> g_refusals;  // guarded by g_refusalLock

// Whether a start of a thread named name is to fail; counts the refusal.
bool Refused(const std::string& name) {
  std::lock_guard<std::mutex> hold(g_refusalLock);
  const auto it = g_refusals.find(name);
  if (it == g_refusals.end()) return false;
  if (--it->second <= 0) g_refusals.erase(it);
  return true;
}

}  // namespace

void StoppableThread::RefuseStarts(const std::string& name, int count) {
  std::lock_guard<std::mutex> hold(g_refusalLock);
  if (count > 0) {
    g_refusals[name] = count;
  } else {
    g_refusals.erase(name);
  }
}

StoppableThread::~StoppableThread() { Stop(5000); }

bool StoppableThread::Start(const std::string& name, std::function<void(Event& stop)> body) {
  if (m_thread.joinable() || Refused(name)) return false;
  auto shared = std::make_shared<Shared>();
  try {
    m_thread = std::thread([shared, name, body = std::move(body)] {
      SetCurrentThreadName(name);
      body(shared->stop);
      shared->done.Set();
    });
  } catch (const std::system_error&) {
    return false;
  }
  m_shared = std::move(shared);
  return true;
}

bool StoppableThread::Stop(uint32_t timeoutMs) {
  if (!m_thread.joinable()) return true;
  m_shared->stop.Set();
  if (!m_shared->done.Wait(timeoutMs)) {
    m_thread.detach();
    m_shared.reset();
    return false;
  }
  m_thread.join();
  m_shared.reset();
  return true;
}

bool StoppableThread::IsRunning() const { return m_thread.joinable() && !m_shared->done.IsSet(); }

}  // namespace qb::platform
