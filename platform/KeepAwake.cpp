#include "platform/KeepAwake.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/Thread.h"

namespace qb::platform {

struct LogindKeepAwake::Control {
  std::mutex lock;
  std::condition_variable changed;
  FailureReport report;
  // Guarded by lock:
  bool wanted = false;    // Hold is in force
  bool failed = false;    // the hold failed since the last Release; not tried again
  bool stopping = false;
  bool ended = false;     // the thread has left its loop
  int inhibitor = -1;     // the descriptor logind handed out; closing it lets go
  std::thread thread;
};

namespace {

struct BusFree {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};

// Asks logind for a "sleep" inhibitor: its descriptor (ours to close), or -1 with why set.
int TakeInhibitor(std::string& why) {
  sd_bus* raw = nullptr;
  int r = sd_bus_open_system(&raw);
  std::unique_ptr<sd_bus, BusFree> bus(raw);
  if (r < 0) {
    why = std::string("cannot reach the system bus: ") + std::strerror(-r);
    return -1;
  }
  sd_bus_set_method_call_timeout(bus.get(), static_cast<uint64_t>(LogindKeepAwake::kBusCallTimeoutMs) * 1000);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  r = sd_bus_call_method(bus.get(), "org.freedesktop.login1", "/org/freedesktop/login1",
                         "org.freedesktop.login1.Manager", "Inhibit", &error, &reply, "ssss", "sleep",
                         "Quillet Backup", "Backup in progress", "block");
  int fd = -1;
  if (r < 0) {
    why = std::string("logind refused the sleep inhibitor: ") + (error.message ? error.message : std::strerror(-r));
  } else {
    int lent = -1;
    r = sd_bus_message_read(reply, "h", &lent);
    // The reply owns the descriptor it carries; keep a copy of our own.
    fd = r < 0 ? -1 : ::fcntl(lent, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) why = std::string("no inhibitor in logind's reply: ") + std::strerror(r < 0 ? -r : errno);
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  return fd;
}

}  // namespace

void LogindKeepAwake::Run(const std::shared_ptr<Control>& ctl) {
  std::unique_lock<std::mutex> hold(ctl->lock);
  for (;;) {
    ctl->changed.wait(hold, [&] {
      return ctl->stopping || (ctl->wanted && ctl->inhibitor < 0 && !ctl->failed) ||
             (!ctl->wanted && ctl->inhibitor >= 0);
    });
    if (ctl->stopping) break;
    if (!ctl->wanted) {
      ::close(ctl->inhibitor);
      ctl->inhibitor = -1;
      continue;
    }
    hold.unlock();
    std::string why;
    const int fd = TakeInhibitor(why);
    if (fd < 0 && ctl->report) ctl->report(why);
    hold.lock();
    if (fd < 0) {
      ctl->failed = true;
    } else if (ctl->wanted && !ctl->stopping) {
      ctl->inhibitor = fd;
    } else {
      ::close(fd);  // released while the call ran
    }
  }
  if (ctl->inhibitor >= 0) ::close(ctl->inhibitor);
  ctl->inhibitor = -1;
  ctl->ended = true;
  ctl->changed.notify_all();
}

LogindKeepAwake::LogindKeepAwake(FailureReport report) : m_ctl(std::make_shared<Control>()) {
  m_ctl->report = std::move(report);
  std::shared_ptr<Control> ctl = m_ctl;
  if (!StartNamedThread(m_ctl->thread, "KeepAwake", [ctl] { Run(ctl); })) {
    // Without its thread no hold is ever taken: the system may sleep as it would anyway.
    const std::string why = std::string("no thread for the keep-awake requests: ") + std::strerror(errno);
    m_ctl->ended = true;
    m_ctl->failed = true;
    if (m_ctl->report) m_ctl->report(why);
  }
}

LogindKeepAwake::~LogindKeepAwake() {
  std::unique_lock<std::mutex> hold(m_ctl->lock);
  m_ctl->stopping = true;
  m_ctl->changed.notify_all();
  const bool ended = m_ctl->changed.wait_for(hold, std::chrono::milliseconds(2 * kBusCallTimeoutMs),
                                             [&] { return m_ctl->ended; });
  std::thread thread = std::move(m_ctl->thread);
  hold.unlock();
  // A thread still inside a bus call keeps its own reference to the control block.
  if (!thread.joinable()) return;
  if (ended) {
    thread.join();
  } else {
    thread.detach();
  }
}

void LogindKeepAwake::Hold() {
  std::lock_guard<std::mutex> hold(m_ctl->lock);
  if (m_ctl->wanted) return;
  m_ctl->wanted = true;
  m_ctl->changed.notify_all();
}

void LogindKeepAwake::Release() {
  std::lock_guard<std::mutex> hold(m_ctl->lock);
  m_ctl->failed = false;
  if (!m_ctl->wanted) return;
  m_ctl->wanted = false;
  m_ctl->changed.notify_all();
}

bool LogindKeepAwake::IsHeld() const {
  std::lock_guard<std::mutex> hold(m_ctl->lock);
  return m_ctl->inhibitor >= 0;
}

}  // namespace qb::platform
