// A named thread that runs one body until it is asked to stop, and a stop with a bounded
// wait. A thread that does not end in time is left running detached and is never killed:
// its owner must then keep alive whatever the body uses. Start and Stop are called by the
// owner from one thread; IsRunning from any.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/Sync.h"

namespace qb::platform {

class StoppableThread {
 public:
  StoppableThread() = default;
  ~StoppableThread();
  StoppableThread(const StoppableThread&) = delete;
  StoppableThread& operator=(const StoppableThread&) = delete;

  // Runs body on a new thread named name. The body returns once stop is set. False when a
  // thread already runs or none can be made.
  bool Start(const std::string& name, std::function<void(Event& stop)> body);
  // Sets the stop event and waits up to timeoutMs for the body to return. True when it did
  // (or nothing ran); false when the thread was left running detached.
  bool Stop(uint32_t timeoutMs);
  bool IsRunning() const;

  // For tests: the next count starts of threads named name fail as when the system has no
  // thread to give (a thread limit); 0 ends the refusals.
  static void RefuseStarts(const std::string& name, int count);

 private:
  struct Shared {
    Event stop{true};
    Event done{true};
  };
  std::shared_ptr<Shared> m_shared;
  std::thread m_thread;
};

}  // namespace qb::platform
