// The system log (the journal through syslog(3)), where a service's own events go.
// Thread-safe.
#pragma once

#include <string>

namespace qb::platform {

enum class SystemLogLevel { Info, Warning, Error };

// Names the program in every later entry; the daemon facility. The first ident holds for
// the whole process.
void OpenSystemLog(const std::string& ident);

// Writes one entry.
void WriteSystemLog(SystemLogLevel level, const std::string& text);

}  // namespace qb::platform
