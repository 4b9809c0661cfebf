/*
 * Manages services as systemd unit files and calls on the system bus, and runs a service's main
 * function while turning signals into control codes. In the dispatcher, the signal handler writes
 * records to a pipe, the dispatching thread decodes them into a queue, and the queue is emptied
 * into the registered handler once there is one. The service's body has its own thread, and its
 * return ends the dispatcher. m_lock guards the handler and the queue but is not held while the
 * handler runs.
 */
#include "platform/SystemdServiceManager.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <thread>

#include "platform/File.h"
#include "platform/Roots.h"
#include "platform/Thread.h"

namespace qb::platform {

namespace {

using Outcome = ServiceCallResult::Outcome;

// The write end of the dispatcher's pipe, for the signal handler.
std::atomic<int> g_controlPipe{-1};

// Unit names as systemd accepts them; nothing that could leave the unit folder.
bool IsUnitName(const std::string& name) {
  // The name becomes a file name: 200 characters and ".service" make 208, within the usual limit
  // of 255. The loop below also refuses "/".
  if (name.empty() || name.size() > 200 || name == "." || name == "..") return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == ':' || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string UnitName(const std::string& name) { return name + ".service"; }

// A unit under a moved root belongs to no running manager.
bool SystemdRuns() { return Root().empty() && sd_booted() > 0; }

// Free text on one unit line: no line breaks, and "%" is not a specifier.
std::string UnitValue(const std::string& text) {
  // A line break would begin a new directive in the unit file. "50% done" becomes "50%% done",
  // which systemd reads back as one "%".
  std::string out;
  for (char c : text) {
    if (c == '\r' || c == '\n') {
      out += ' ';
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  return out;
}

struct BusFree {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};

// Calls a method of systemd's manager object; a negative errno on failure with message set.
int CallManager(const char* method, std::string& message, const char* types, ...) {
  sd_bus* raw = nullptr;
  int r = sd_bus_open_system(&raw);
  std::unique_ptr<sd_bus, BusFree> bus(raw);
  if (r < 0) {
    message = std::string("cannot reach the system bus: ") + std::strerror(-r);
    return r;
  }
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  va_list args;
  va_start(args, types);
  // The variadic arguments must follow types exactly: "s" takes a C string, "as" a count and then
  // that many strings, "b" an int.
  r = sd_bus_call_methodv(bus.get(), "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                          "org.freedesktop.systemd1.Manager", method, &error, &reply, types, args);
  va_end(args);
  // The message belongs to error, so it is copied before error is freed.
  if (r < 0) message = error.message ? error.message : std::strerror(-r);
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  return r;
}

void OnControlSignal(int signal, siginfo_t* info, void*) {
  // The signal may interrupt code that is about to read errno, and write can change it. Only
  // async-signal-safe calls may stand in this handler.
  const int savedErrno = errno;
  const int fd = g_controlPipe.load();
  if (fd >= 0) {
    // Only SIGRTMIN carries a value. A record this small is written to a pipe in one piece, so
    // signals on different threads do not mix their records.
    const int record[2] = {signal, signal == SIGRTMIN && info ? info->si_value.sival_int : 0};
    (void)!::write(fd, record, sizeof record);
  }
  errno = savedErrno;
}

uint32_t ControlOf(int signal, int value) {
  if (signal == SIGTERM || signal == SIGINT) return kControlStop;
  if (signal == SIGHUP) return kControlInterrogate;
  // SIGRTMIN with 130 gives control 130; with 50 it gives 0, which the dispatcher skips.
  if (signal == SIGRTMIN && value >= 128 && value <= 255) return static_cast<uint32_t>(value);
  return 0;
}

}  // namespace

bool SystemdServiceManager::StartedByManager() {
  // systemd starts a system service as a child of process 1 with its notify socket set.
  return ::getppid() == 1 && std::getenv("NOTIFY_SOCKET") != nullptr;
}

std::string SystemdServiceManager::UnitPath(const std::string& name) {
  return EtcDir() + "systemd/system/" + UnitName(name);
}

std::string SystemdServiceManager::UnitText(const ServiceDefinition& definition) {
  size_t restarts = 0;
  // Only the leading restarts count: restart, restart, none, restart gives 2.
  while (restarts < definition.failureActions.size() && definition.failureActions[restarts].restart) {
    ++restarts;
  }
  std::string text = "# " + UnitValue(definition.displayName) + "\n";
  text += "[Unit]\n";
  text += "Description=" + UnitValue(definition.description) + "\n";
  if (restarts > 0) {
    // The failures after the restart actions find the start limit reached.
    text += "StartLimitIntervalSec=" + std::to_string(definition.failureResetSeconds) + "\n";
    // With 2 restarts the limit is 3 starts: the first one and two more. A third failure within
    // the interval is not restarted.
    text += "StartLimitBurst=" + std::to_string(restarts + 1) + "\n";
  }
  text += "\n[Service]\n";
  // systemd holds the start as pending until READY=1 arrives, which ReportStatus sends for the
  // running state.
  text += "Type=notify\n";
  // The command line goes in unchanged, so its arguments must already be quoted for systemd (see
  // QuoteArgument).
  text += "ExecStart=" + definition.commandLine + "\n";
  if (restarts > 0) {
    text += "Restart=on-failure\n";
    // The unit has one RestartSec for all restarts, so the first action's delay stands for the
    // others.
    const uint32_t delayMs = definition.failureActions[0].delayMs;
    // Adding 1000 keeps the leading zeros of the fraction: 1050 ms gives "1" and ".050", 2000 ms
    // just "2".
    text += "RestartSec=" + std::to_string(delayMs / 1000) +
            (delayMs % 1000 ? "." + std::to_string(1000 + delayMs % 1000).substr(1) : "") + "\n";
  } else {
    text += "Restart=no\n";
  }
  text += "\n[Install]\n";
  text += "WantedBy=multi-user.target\n";
  return text;
}

std::string SystemdServiceManager::QuoteArgument(const std::string& argument) const {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : argument) {
    // Unsigned, so that bytes from 0x80 up, as in UTF-8 text, are not negative and taken for
    // control characters.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '%') {
      // systemd expands "%" specifiers and "$" variables on a command line, even within quotes;
      // doubled, each stands for itself.
      out += "%%";
    } else if (c == '$') {
      out += "$$";
    } else if (byte < 0x20 || byte == 0x7F) {
      // A line feed becomes \x0a, so a quoted argument stays on one line.
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

bool SystemdServiceManager::IsInstalled(const std::string& name) {
  struct stat st {};
  // The name is checked before a path is built from it. lstat does not follow links, so a unit
  // masked by a link to /dev/null does not count as installed.
  return IsUnitName(name) && ::lstat(UnitPath(name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

ServiceCallResult SystemdServiceManager::Install(const ServiceDefinition& definition) {
  if (!IsUnitName(definition.name)) {
    return ServiceCallResult::Fail(Outcome::Failed, EINVAL, "not a valid service name");
  }
  // The command line is copied as it is, so a line break in it would add lines of its own to the
  // unit.
  if (definition.commandLine.find_first_of("\r\n") != std::string::npos) {
    return ServiceCallResult::Fail(Outcome::Failed, EINVAL, "the command line holds a line break");
  }
  const std::string path = UnitPath(definition.name);
  if (!MakeDirs(path.substr(0, path.find_last_of('/')), 0755)) {
    // errno is saved first, since building the message may change it.
    const int error = errno;
    return ServiceCallResult::Fail(Outcome::NoManager, error, "cannot make the unit folder");
  }
  if (!WriteFileAtomic(path, UnitText(definition), 0644)) {
    const int error = errno;
    return ServiceCallResult::Fail(Outcome::Failed, error, "cannot write " + path);
  }
  if (!SystemdRuns()) {
    return {Outcome::Ok, 0,
            "Wrote " + path + "; systemd is not running here, so it was not enabled. Once it runs: "
            "systemctl daemon-reload && systemctl enable " + UnitName(definition.name)};
  }
  std::string message;
  // The manager must read the new unit file before it can work with the unit.
  int r = CallManager("Reload", message, "");
  if (r >= 0 && definition.startType == 2) {
    // One unit name, then runtime 0 (the links outlast a reboot) and force 1 (links in the way are
    // replaced).
    r = CallManager("EnableUnitFiles", message, "asbb", 1, UnitName(definition.name).c_str(), 0, 1);
  }
  if (r < 0) return ServiceCallResult::Fail(Outcome::Failed, -r, message);
  return {Outcome::Ok, 0, "Installed " + path};
}

ServiceCallResult SystemdServiceManager::NotInstalled(const std::string& name) {
  return ServiceCallResult::Fail(Outcome::NotInstalled, ENOENT, UnitPath(name) + " does not exist");
}

ServiceCallResult SystemdServiceManager::Uninstall(const std::string& name) {
  if (!IsInstalled(name)) return NotInstalled(name);
  std::string message;
  const bool systemd = SystemdRuns();
  if (systemd) {
    // Disabling comes before the unlink: when it fails, the unit file is still there and the call
    // can be repeated.
    const int r = CallManager("DisableUnitFiles", message, "asb", 1, UnitName(name).c_str(), 0);
    if (r < 0) return ServiceCallResult::Fail(Outcome::Failed, -r, message);
  }
  if (::unlink(UnitPath(name).c_str()) != 0) {
    const int error = errno;
    return ServiceCallResult::Fail(Outcome::Failed, error, std::strerror(error));
  }
  // The file is already gone, so the outcome of the reload does not change the result.
  if (systemd) CallManager("Reload", message, "");
  return {Outcome::Ok, 0, "Removed " + UnitPath(name)};
}

ServiceCallResult SystemdServiceManager::Start(const std::string& name) {
  if (!SystemdRuns()) return ServiceCallResult::Fail(Outcome::NoManager, ENOTCONN, "systemd is not running");
  if (!IsInstalled(name)) return NotInstalled(name);
  std::string message;
  // "replace" displaces a conflicting job that is queued. The call returns once the job is queued,
  // so success does not mean that the service is up.
  const int r = CallManager("StartUnit", message, "ss", UnitName(name).c_str(), "replace");
  if (r < 0) return ServiceCallResult::Fail(Outcome::Failed, -r, message);
  return {};
}

ServiceCallResult SystemdServiceManager::Stop(const std::string& name) {
  if (!SystemdRuns()) return ServiceCallResult::Fail(Outcome::NoManager, ENOTCONN, "systemd is not running");
  if (!IsInstalled(name)) return NotInstalled(name);
  std::string message;
  // As in Start, success means a queued job; the service may still be running.
  const int r = CallManager("StopUnit", message, "ss", UnitName(name).c_str(), "replace");
  if (r < 0) return ServiceCallResult::Fail(Outcome::Failed, -r, message);
  return {};
}

ServiceCallResult SystemdServiceManager::RunDispatcher(const std::string&,
                                                       const std::function<void()>& serviceMain) {
  if (!StartedByManager()) {
    return ServiceCallResult::Fail(Outcome::Failed, ENOTCONN, "not started by the service manager");
  }
  int fds[2];
  // Non-blocking at both ends: the signal handler must not wait on a full pipe, and the reading
  // loop must end when the pipe is empty.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    const int error = errno;
    return ServiceCallResult::Fail(Outcome::Failed, error, std::strerror(error));
  }
  FileHandle readEnd(fds[0]);
  FileHandle writeEnd(fds[1]);
  int expected = -1;
  // The signal handler finds the pipe through one global, so a second dispatcher in the process is
  // refused here.
  if (!g_controlPipe.compare_exchange_strong(expected, writeEnd.Get())) {
    return ServiceCallResult::Fail(Outcome::Failed, EBUSY, "a dispatcher already runs");
  }
  const int signals[] = {SIGTERM, SIGINT, SIGHUP, SIGRTMIN};
  struct sigaction previous[4] = {};
  struct sigaction action {};
  action.sa_sigaction = OnControlSignal;
  // SA_SIGINFO hands over the value sent with SIGRTMIN; SA_RESTART lets many interrupted system
  // calls go on by themselves.
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < std::size(signals); ++i) ::sigaction(signals[i], &action, &previous[i]);

  Event done(true);
  std::thread body;
  // The body uses locals by reference, which holds because the thread is joined before this
  // function returns.
  if (!StartNamedThread(body, "ServiceMain", [&] {
        serviceMain();
        done.Set();
      })) {
    const int error = errno;
    for (size_t i = 0; i < std::size(signals); ++i) ::sigaction(signals[i], &previous[i], nullptr);
    g_controlPipe = -1;
    return ServiceCallResult::Fail(Outcome::Failed, error, std::string("no thread for the service: ") + std::strerror(error));
  }
  ReadableFd controls(readEnd.Get());
  for (;;) {
    // The index tells what woke the loop, and the lowest wins: a finished body ends it even when
    // controls are waiting.
    const int ready = WaitAny({&done, &m_registered, &controls}, kInfinite);
    if (ready == 0 || ready == kWaitFailed) break;
    if (ready == 2) {
      int record[2];
      // Reads until no whole record is left, so signals that came close together are queued in one
      // pass.
      while (ReadSome(readEnd.Get(), record, sizeof record) == static_cast<ssize_t>(sizeof record)) {
        const uint32_t control = ControlOf(record[0], record[1]);
        if (control == 0) continue;
        std::lock_guard<std::mutex> hold(m_lock);
        m_pending.push_back(control);
      }
    }
    // Runs after a registration too, so controls that came before the handler existed are
    // delivered then.
    DeliverPending();
  }
  body.join();
  // The old signal actions return first, then the global is cleared, and both happen before
  // writeEnd goes out of scope; otherwise a late signal could write to a closed or reused
  // descriptor.
  for (size_t i = 0; i < std::size(signals); ++i) ::sigaction(signals[i], &previous[i], nullptr);
  g_controlPipe = -1;
  return {};
}

void SystemdServiceManager::DeliverPending() {
  for (;;) {
    std::function<void(uint32_t)> handler;
    uint32_t control = 0;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      if (!m_handler || m_pending.empty()) return;
      // Copied so that the call happens without the lock: a handler that registers another one
      // would otherwise deadlock. Controls go out one at a time, in order of arrival.
      handler = m_handler;
      control = m_pending.front();
      m_pending.pop_front();
    }
    handler(control);
  }
}

bool SystemdServiceManager::RegisterControlHandler(const std::string&,
                                                   std::function<void(uint32_t control)> handler) {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_handler = std::move(handler);
  }
  // Set after the handler is stored, so the woken dispatcher finds it and empties the queue.
  m_registered.Set();
  return true;
}

void SystemdServiceManager::ReportStatus(const ServiceStatus& status) {
  std::string text;
  switch (status.state) {
    case kServiceStartPending: text = "STATUS=Starting"; break;
    case kServiceRunning: text = "READY=1\nSTATUS=Running"; break;
    case kServiceStopPending: text = "STOPPING=1\nSTATUS=Stopping"; break;
    case kServiceStopped: text = "STATUS=Stopped"; break;
    case kServicePaused: text = "STATUS=Paused"; break;
    default: text = "STATUS=Changing"; break;
  }
  // Only a pending start or stop has a time-out to extend. The hint goes from milliseconds to
  // microseconds, 3000 to 3000000, in 64 bits so that a long one does not overflow.
  if (status.waitHintMs > 0 && (status.state == kServiceStartPending || status.state == kServiceStopPending)) {
    text += "\nEXTEND_TIMEOUT_USEC=" + std::to_string(static_cast<uint64_t>(status.waitHintMs) * 1000);
  }
  // The 0 keeps NOTIFY_SOCKET in the environment for later reports. Without that variable the call
  // does nothing.
  sd_notify(0, text.c_str());
}

std::unique_ptr<IServiceManager> MakeSystemServiceManager() {
  return std::make_unique<SystemdServiceManager>();
}

}  // namespace qb::platform
