// Capabilities of the calling thread: raising one into the effective set when the permitted
// set holds it, or dropping it. Linux keeps capabilities per thread; threads started
// afterwards inherit the change. Thread-safe.
#pragma once

namespace qb::platform {

enum class Capability {
  DacReadSearch,  // read any file and search any folder
  SysAdmin,       // administration, as loading the change monitor needs
};

enum class CapabilityResult {
  kOk,
  kQueryFailed,   // the thread's sets could not be read (errno set)
  kSetFailed,     // the kernel refused the change (errno set)
  kNotPermitted,  // enabling a capability that the permitted set lacks
};

// Adds the capability to the effective set (enable) or removes it from there.
CapabilityResult SetThreadCapability(Capability capability, bool enable);

// Whether the effective set of the calling thread holds the capability.
bool HasEffectiveCapability(Capability capability);

}  // namespace qb::platform
