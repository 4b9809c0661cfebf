#include "platform/Process.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

std::string ProgramPath() { return ExePath(); }

pid_t SpawnProgram(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) {
    errno = EINVAL;
    return -1;
  }
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  return pid;
}

int RunProgram(const std::vector<std::string>& argv, int timeoutMs) {
  const pid_t pid = SpawnProgram(argv);
  if (pid < 0) return -1;
  // The child's pidfd turns readable when it ends.
  FileHandle exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  bool ended = false;
  if (exited.IsOpen()) {
    pollfd p{exited.Get(), POLLIN, 0};
    int rc;
    do {
      rc = ::poll(&p, 1, timeoutMs);
    } while (rc < 0 && errno == EINTR);
    ended = rc == 1;
  }
  if (!ended) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!ended || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

void TerminateProgram(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, WNOHANG);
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
