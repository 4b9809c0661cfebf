// Process-wide settings and facts. Thread-safe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qb::platform {

// Ignores SIGPIPE in the whole process, so a write to a closed socket returns EPIPE.
void IgnoreSigpipe();

// From now on SIGTERM, SIGINT and SIGHUP no longer end the process: each makes the descriptor
// returned readable (one byte a signal), so an event loop can end in order. The descriptor
// is close-on-exec and non-blocking; -1 when it cannot be set up. Call once, from main.
int WatchStopSignals();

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

// Runs a program as SpawnProgram does and waits up to timeoutMs for it: its exit code, or -1
// when it could not start, was ended by a signal or did not end in time (it is killed then).
int RunProgram(const std::vector<std::string>& argv, int timeoutMs);

// The id of this process.
int32_t CurrentProcessId();

// True when a debugger or tracer is attached to this process (TracerPid in /proc/self/status).
bool IsDebuggerAttached();

// The login session of this process ($XDG_SESSION_ID), or "console" outside one.
std::string LoginSessionName();
// The display this process draws on ($WAYLAND_DISPLAY, else $DISPLAY), or "default".
std::string DisplayName();

}  // namespace qb::platform
