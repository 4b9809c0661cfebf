/*
 * Opens the system log once per process and passes entries to syslog under a priority chosen from
 * their level.
 */
#include "platform/SystemLog.h"

#include <syslog.h>

#include <mutex>

namespace qb::platform {

namespace {
std::mutex g_identLock;
std::string& Ident() {
  static std::string ident;  // guarded by g_identLock; set once, syslog keeps a pointer
  return ident;
}
}  // namespace

void OpenSystemLog(const std::string& ident) {
  std::lock_guard lock(g_identLock);
  // Assigning a new ident could move the text syslog still points to, so later calls change
  // nothing.
  if (!Ident().empty()) return;
  Ident() = ident;
  ::openlog(Ident().c_str(), LOG_PID, LOG_DAEMON);
}

void WriteSystemLog(SystemLogLevel level, const std::string& text) {
  int priority = LOG_INFO;
  if (level == SystemLogLevel::Warning) priority = LOG_WARNING;
  if (level == SystemLogLevel::Error) priority = LOG_ERR;
  ::syslog(priority, "%s", text.c_str());
}

}  // namespace qb::platform
