/*
 * Reads the calling thread's capability sets with the raw capget system call, flips one effective
 * bit and writes all the sets back with capset. The permitted and inheritable sets go back as they
 * were read, so a dropped capability can be raised again later.
 */
#include "platform/Capabilities.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace qb::platform {

namespace {

int CapNumber(Capability capability) {
  switch (capability) {
    case Capability::DacReadSearch:
      return CAP_DAC_READ_SEARCH;
    case Capability::SysAdmin:
      return CAP_SYS_ADMIN;
  }
  return -1;
}

// The thread's three sets, as the version-3 interface (two 32-bit words each) holds them.
struct CapSets {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
};

bool ReadSets(CapSets& sets) { return ::syscall(SYS_capget, &sets.header, sets.data) == 0; }

}  // namespace

CapabilityResult SetThreadCapability(Capability capability, bool enable) {
  const int cap = CapNumber(capability);
  CapSets sets;
  if (cap < 0) {
    errno = EINVAL;
    return CapabilityResult::kQueryFailed;
  }
  // The sets must be read first, because capset replaces them all at once.
  if (!ReadSets(sets)) return CapabilityResult::kQueryFailed;
  // The number picks a word and a bit in it: CAP_SYS_ADMIN, 21, is bit 21 of word 0, and 40 would
  // be bit 8 of word 1.
  const uint32_t bit = 1u << (cap % 32);
  __user_cap_data_struct& word = sets.data[cap / 32];
  if (enable) {
    if ((word.permitted & bit) == 0) return CapabilityResult::kNotPermitted;
    word.effective |= bit;
  } else {
    word.effective &= ~bit;
  }
  sets.header.pid = 0;
  if (::syscall(SYS_capset, &sets.header, sets.data) != 0) return CapabilityResult::kSetFailed;
  return CapabilityResult::kOk;
}

bool HasEffectiveCapability(Capability capability) {
  const int cap = CapNumber(capability);
  CapSets sets;
  if (cap < 0 || !ReadSets(sets)) return false;
  return (sets.data[cap / 32].effective & (1u << (cap % 32))) != 0;
}

}  // namespace qb::platform
