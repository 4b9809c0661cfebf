// The start of the updater that the service downloaded. It is started only from the service's
// update folder (the product folder + "Updates/"), as a regular file reached without any link,
// owned by the service's user (the owner of the product folder; root outside a test root)
// and writable by nobody else, in folders only that user may write to; the service checked
// its signature before it put it there. It is started directly, without a shell.
// Thread-safe.
#pragma once

#include <cstdint>
#include <string>

// The product folder + "Updates/".
std::string UpdaterFolder();

// Whether path may be started as the updater; when not, reason says why.
bool IsTrustedUpdater(const std::string& path, std::string& reason);

// Starts path detached with "/servicepid", servicePid, "/clientpid", clientPid: the updater's
// process id, or -1 when it could not be started.
int64_t StartUpdater(const std::string& path, int32_t servicePid, int32_t clientPid);
