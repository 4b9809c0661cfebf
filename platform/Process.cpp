#include "platform/Process.h"

#include <linux/capability.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "platform/File.h"
#include "platform/Poll.h"
#include "platform/Retry.h"

namespace qb::platform {

void KeepFreedMemory(size_t keptBytes) {
  // Setting either threshold ends glibc's own moving of the mapping threshold, which would
  // otherwise have raised it past the blocks freed: both are set.
  constexpr int kMappedFrom = 4 << 20;
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(std::min<size_t>(keptBytes, INT32_MAX)));
  ::mallopt(M_MMAP_THRESHOLD, kMappedFrom);
  ::mallopt(M_TOP_PAD, 1 << 20);
  // Each heap keeps its own freed memory, and glibc gives threads heaps of their own up to
  // eight per core: a few threads that copy files side by side would each keep keptBytes,
  // and what one thread freed (the gaps a burst of work leaves between long-lived blocks)
  // could never hold what another takes. Threads share one heap (their small blocks come
  // from per-thread caches anyway).
  ::mallopt(M_ARENA_MAX, 1);
}

void UseSystemFutexTable() {
  // The request and its "set slots" operation; 0 slots selects the shared table.
  constexpr int kFutexHash = 78;
  constexpr unsigned long kSetSlots = 1;
  ::prctl(kFutexHash, kSetSlots, 0UL, 0UL, 0UL);
}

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

namespace {
// The text after "key:" on its line of /proc/<pid>/status (pid 0: this process), or "".
std::string StatusField(int32_t pid, std::string_view key) {
  std::string status;
  const std::string path = pid == 0 ? "/proc/self/status" : "/proc/" + std::to_string(pid) + "/status";
  if (!ReadFileToString(path, status)) return "";
  const size_t at = status.find("\n" + std::string(key) + ":");
  if (at == std::string::npos) return "";
  const size_t start = at + key.size() + 2;
  return status.substr(start, status.find('\n', start) - start);
}
}  // namespace

bool ReadProcessFsUid(int32_t pid, uint32_t& uid) {
  if (pid <= 0) return false;
  // The real, effective, saved and file-system uids.
  const std::string uids = StatusField(pid, "Uid");
  const char* p = uids.c_str();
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

namespace {
// Waits up to timeoutMs for the process of a pidfd to end (its pidfd turns readable).
bool WaitPidfd(int pidfd, uint32_t timeoutMs) {
  pollfd p{pidfd, POLLIN, 0};
  const Deadline deadline = timeoutMs == UINT32_MAX ? Deadline::Never() : Deadline::InMs(timeoutMs);
  return PollUntil(&p, 1, deadline) == 1;
}
}  // namespace

int RunProgram(const std::vector<std::string>& argv, int timeoutMs) {
  const pid_t pid = SpawnProgram(argv);
  if (pid < 0) return -1;
  ProcessHandle child;
  const bool ended = child.Open(pid) && child.WaitExit(static_cast<uint32_t>(timeoutMs));
  if (!ended) ::kill(pid, SIGKILL);
  int status = 0;
  RetryOnEintr([&] { return ::waitpid(pid, &status, 0); });
  if (!ended || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

void TerminateProgram(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, WNOHANG);
}

bool ReapChild(pid_t pid) {
  if (pid <= 0) return false;
  int status = 0;
  return RetryOnEintr([&] { return ::waitpid(pid, &status, WNOHANG); }) == pid;
}

bool ProcessHandle::Open(pid_t pid) {
  Close();
  if (pid <= 0) {
    errno = ESRCH;
    return false;
  }
  m_fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (m_fd < 0) return false;
  m_pid = pid;
  return true;
}

bool ProcessHandle::Signal(int signal) {
  return m_fd >= 0 && ::syscall(SYS_pidfd_send_signal, m_fd, signal, nullptr, 0) == 0;
}

bool ProcessHandle::WaitExit(uint32_t timeoutMs) { return m_fd >= 0 && WaitPidfd(m_fd, timeoutMs); }

void ProcessHandle::Close() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  m_pid = -1;
}

int32_t CurrentProcessId() { return static_cast<int32_t>(::getpid()); }

std::string HostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

bool IsDebuggerAttached() { return std::strtol(StatusField(0, "TracerPid").c_str(), nullptr, 10) != 0; }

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
