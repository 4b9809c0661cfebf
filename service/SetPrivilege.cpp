/*
 * Maps a privilege name to a capability, has the platform change it for the calling thread, and
 * turns each outcome into a bool and, on failure, an error trace.
 */
#include "service/SetPrivilege.h"

#include <cerrno>
#include <optional>

#include "platform/Capabilities.h"
#include "trace/Trace.h"

using qb::platform::Capability;
using qb::platform::CapabilityResult;

namespace {
// The match is exact and case-sensitive; a name without a mapping gives an empty optional, which
// SetPrivilege reports as a failure before it touches any capability.
std::optional<Capability> CapabilityOf(const std::string& name) {
  if (name == kSeBackupPrivilege) return Capability::DacReadSearch;
  if (name == kSeLoadDriverPrivilege) return Capability::SysAdmin;
  return std::nullopt;
}
}  // namespace

bool SetPrivilege(const std::string& name, bool enable) {
  std::optional<Capability> capability = CapabilityOf(name);
  if (!capability) {
    // No system call has run yet, so errno would mean nothing here and the code is a fixed EINVAL.
    tbdprintf(TbCode(TB_ERROR, 0), "SetPrivilege:LookupPrivilegeValue error: %u\n",
              static_cast<unsigned>(EINVAL));
    return false;
  }
  switch (qb::platform::SetThreadCapability(*capability, enable)) {
    case CapabilityResult::kOk:
      return true;
    case CapabilityResult::kQueryFailed:
      tbdprintf(TbCode(TB_ERROR, 0), "SetPrivilege:OpenProcessToken error: %u\n",
                static_cast<unsigned>(errno));
      return false;
    case CapabilityResult::kSetFailed:
      tbdprintf(TbCode(TB_ERROR, 0), "SetPrivilege:AdjustTokenPrivileges error: %u\n",
                static_cast<unsigned>(errno));
      return false;
    case CapabilityResult::kNotPermitted:
      // Unlike the two failures above, this one is traced without an errno value.
      tbdprintf(TbCode(TB_ERROR, 0),
                "SetPrivilege:AdjustTokenPrivileges The token does not have the specified "
                "privilege.\n");
      return false;
  }
  // Reached only for a value outside the four enumerators, which then counts as a failure.
  return false;
}
