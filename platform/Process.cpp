#include "platform/Process.h"

#include <linux/capability.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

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

bool ReadProcessFsUid(int32_t pid, uint32_t& uid) {
  std::string status;
  if (pid <= 0 || !ReadFileToString("/proc/" + std::to_string(pid) + "/status", status)) return false;
  // "Uid:" then the real, effective, saved and file-system uids.
  const size_t at = status.find("\nUid:");
  if (at == std::string::npos) return false;
  const char* p = status.c_str() + at + 5;
  for (int field = 0; field < 4; ++field) {
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(p, &end, 10);
    if (end == p || errno) return false;
    if (field == 3) uid = static_cast<uint32_t>(value);
    p = end;
  }
  return true;
}

bool PidfdIsAlive(int pidfd) {
  return pidfd >= 0 && syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0;
}

bool HasEffectiveCapability(int capability) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (syscall(SYS_capget, &header, data) != 0 || capability < 0 || capability >= 64) return false;
  return (data[capability / 32].effective >> (capability % 32)) & 1u;
}

}  // namespace qb::platform
