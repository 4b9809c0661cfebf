#include "platform/Process.h"

#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <initializer_list>
#include <string_view>

#include "platform/File.h"

namespace qb::platform {

void IgnoreSigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}

namespace {
std::string ExePath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "/";
  return std::string(buf, static_cast<size_t>(n));
}
}  // namespace

std::string ProgramDir() {
  std::string exe = ExePath();
  return exe.substr(0, exe.find_last_of('/') + 1);
}

std::string ProgramName() {
  std::string exe = ExePath();
  return exe.substr(exe.find_last_of('/') + 1);
}

int32_t CurrentProcessId() { return static_cast<int32_t>(::getpid()); }

bool IsDebuggerAttached() {
  std::string status;
  if (!ReadFileToString("/proc/self/status", status)) return false;
  constexpr std::string_view kKey = "\nTracerPid:";
  const size_t at = status.find(kKey);
  if (at == std::string::npos) return false;
  const long pid = std::strtol(status.c_str() + at + kKey.size(), nullptr, 10);
  return pid != 0;
}

namespace {
std::string EnvOr(std::initializer_list<const char*> names, const char* fallback) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value && *value) return value;
  }
  return fallback;
}
}  // namespace

std::string LoginSessionName() { return EnvOr({"XDG_SESSION_ID"}, "console"); }

std::string DisplayName() { return EnvOr({"WAYLAND_DISPLAY", "DISPLAY"}, "default"); }

}  // namespace qb::platform
