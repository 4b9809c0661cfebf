#include "platform/Process.h"

#include <signal.h>
#include <unistd.h>

#include <climits>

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

}  // namespace qb::platform
