// Process-wide settings and facts. Thread-safe.
#pragma once

#include <string>

namespace qb::platform {

// Ignores SIGPIPE in the whole process, so a write to a closed socket returns EPIPE.
void IgnoreSigpipe();

// The folder of the running program, ending with "/".
std::string ProgramDir();

// The running program's file name without folder.
std::string ProgramName();

}  // namespace qb::platform
