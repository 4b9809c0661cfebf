// Machine paths of the product, all moved under $QB_ROOT when it is set.
// Functions read the environment at each call and are thread-safe.
#pragma once

#include <string>

namespace qb::platform {

// $QB_ROOT without a trailing "/", or "" for the real machine.
std::string Root();

// $QB_ROOT + path (path is absolute).
std::string UnderRoot(const std::string& absolutePath);

// The common application-data folder: $QB_ROOT/var/lib/ (ends with "/").
std::string CommonAppDataDir();
// The product folder: $QB_ROOT/var/lib/quilletbackup/ (ends with "/").
std::string ProductDataDir();
// Sockets and locks: $QB_ROOT/run/quilletbackup/ (ends with "/").
std::string RunDir();
// $QB_ROOT/etc/ (ends with "/").
std::string EtcDir();
// The machine registry hive folder: $QB_ROOT/var/lib/quilletbackup/registry/ (ends with "/").
std::string MachineRegistryDir();
// The user's configuration folder: $XDG_CONFIG_HOME or ~/.config, under $QB_ROOT when set
// (ends with "/").
std::string UserConfigDir();
// The temporary-files folder: $TMPDIR or /tmp, under $QB_ROOT when set (ends with "/").
std::string TempFolder();
// The user's state folder: $XDG_STATE_HOME or ~/.local/state, under $QB_ROOT when set.
std::string UserStateDir();

}  // namespace qb::platform
