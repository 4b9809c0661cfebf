// Privileges of the service by their classic names, held as capabilities of the calling
// thread (threads it starts later inherit them): "SeBackupPrivilege" is CAP_DAC_READ_SEARCH,
// "SeLoadDriverPrivilege" CAP_SYS_ADMIN. Thread-safe.
#pragma once

#include <string>

inline constexpr char kSeBackupPrivilege[] = "SeBackupPrivilege";
inline constexpr char kSeLoadDriverPrivilege[] = "SeLoadDriverPrivilege";

// Raises the privilege into the effective set (enable) or drops it from there. True on
// success; false, traced at ERROR, for an unknown name, a refused change, or a privilege the
// process was not given.
bool SetPrivilege(const std::string& name, bool enable);
