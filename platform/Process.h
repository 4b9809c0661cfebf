// Process-wide settings and facts. Thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace qb::platform {

// Ignores SIGPIPE in the whole process, so a write to a closed socket returns EPIPE.
void IgnoreSigpipe();

// The folder of the running program, ending with "/".
std::string ProgramDir();

// The running program's file name without folder.
std::string ProgramName();

// The id of this process.
int32_t CurrentProcessId();

// True when a debugger or tracer is attached to this process (TracerPid in /proc/self/status).
bool IsDebuggerAttached();

// The login session of this process ($XDG_SESSION_ID), or "console" outside one.
std::string LoginSessionName();
// The display this process draws on ($WAYLAND_DISPLAY, else $DISPLAY), or "default".
std::string DisplayName();

}  // namespace qb::platform
