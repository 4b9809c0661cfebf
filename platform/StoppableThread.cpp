/*
 * Runs a body on its own thread and ends it by an event, a bounded wait and a join or detach. The
 * thread's closure shares ownership of both events, so a detached body can still use them after
 * the owner is gone.
 */
#include "platform/StoppableThread.h"

#include "platform/Thread.h"

namespace qb::platform {

void StoppableThread::RefuseStarts(const std::string& name, int count) { RefuseThreadStarts(name, count); }

StoppableThread::~StoppableThread() { Stop(5000); }

bool StoppableThread::Start(const std::string& name, std::function<void(Event& stop)> body) {
  if (m_thread.joinable()) return false;
  auto shared = std::make_shared<Shared>();
  if (!StartNamedThread(m_thread, name, [shared, body = std::move(body)] {
        body(shared->stop);
        shared->done.Set();
      })) {
    return false;
  }
  // Kept only after a successful start, so m_shared is set whenever m_thread is joinable.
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
