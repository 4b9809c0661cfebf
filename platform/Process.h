// Process-wide settings and facts. Thread-safe.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qb::platform {

// Ignores SIGPIPE in the whole process, so a write to a closed socket returns EPIPE.
void IgnoreSigpipe();

// Lets the process's futexes (every lock and wait of its threads) hash into the system's
// large shared table instead of a table of its own, which the kernel sizes by the number of
// processors, not threads (16 slots on 8 processors for dozens of threads), and counts
// references to on every futex call. Best effort: a kernel without per-process tables keeps
// what it has. Called at the start, before the threads.
void UseSystemFutexTable();

// Memory the process frees stays with it, up to keptBytes (in the one heap that its threads
// share, so that what one thread frees another can take), the heap grows a megabyte at a
// time, and blocks of up to a few megabytes come from the heap rather than mappings of their
// own: a program that frees and takes the same memory many times a second (a compressor's
// state per small file, a burst of events) then pays neither the handing back nor the page
// faults of taking it again.
void KeepFreedMemory(size_t keptBytes);

// The folder of the running program, ending with "/".
std::string ProgramDir();

// The running program's file name without folder.
std::string ProgramName();

// The file-system uid of a process from /proc/<pid>/status; false when it cannot be read.
bool ReadProcessFsUid(int32_t pid, uint32_t& uid);

// True while the process a pidfd refers to has not ended (so its pid is still its own).
bool PidfdIsAlive(int pidfd);

// True when the calling thread has the capability (a CAP_* number) in its effective set.
bool HasEffectiveCapability(int capability);

// The running program's full path.
std::string ProgramPath();

// Starts argv[0], looked up in PATH when it has no "/", with argv and this environment; no
// shell is involved. The child's pid, or -1 (errno set).
pid_t SpawnProgram(const std::vector<std::string>& argv);

// Sends SIGTERM to a child started by SpawnProgram and reaps it if it has already ended.
void TerminateProgram(pid_t pid);

// Collects the exit status of a child of this process that has ended; false while it runs
// (or when pid is no child).
bool ReapChild(pid_t pid);

// One process held through a pidfd: its signals reach that process only, never a later one
// that got its pid. Owns the descriptor; used by one thread at a time.
class ProcessHandle {
 public:
  ProcessHandle() = default;
  ~ProcessHandle() { Close(); }
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;

  // Holds the process pid; false (errno set) when there is none.
  bool Open(pid_t pid);
  bool IsOpen() const { return m_fd >= 0; }
  pid_t Pid() const { return m_pid; }
  // Sends the signal; false when the process has ended or the kernel refused.
  bool Signal(int signal);
  // Waits up to timeoutMs; true once the process has ended (a zombie counts as ended).
  bool WaitExit(uint32_t timeoutMs);
  void Close();

 private:
  int m_fd = -1;
  pid_t m_pid = -1;
};

// Runs a program as SpawnProgram does and waits up to timeoutMs for it: its exit code, or -1
// when it could not start, was ended by a signal or did not end in time (it is killed then).
int RunProgram(const std::vector<std::string>& argv, int timeoutMs);

// The id of this process.
int32_t CurrentProcessId();

// The name of this machine (gethostname), or "localhost" when it has none.
std::string HostName();

// True when a debugger or tracer is attached to this process (TracerPid in /proc/self/status).
bool IsDebuggerAttached();

// The login session of this process ($XDG_SESSION_ID), or "console" outside one.
std::string LoginSessionName();
// The display this process draws on ($WAYLAND_DISPLAY, else $DISPLAY), or "default".
std::string DisplayName();

}  // namespace qb::platform
