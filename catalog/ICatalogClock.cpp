/*
 * Looks up a file's last-write time through the clock's Env, and builds the shared system clock on
 * first use.
 */
#include "catalog/ICatalogClock.h"

#include "common/FileHelpers.h"

int64_t CEnvCatalogClock::ModifiedSeconds(const std::string& path) {
  CFileStatus status;
  return GetFileStatusLong(m_env, path, status) ? static_cast<int64_t>(status.m_mtime) : 0;
}

ICatalogClock& ICatalogClock::System() {
  static CEnvCatalogClock clock(qb::platform::Env::Default());
  return clock;
}
