// Which vector instructions this processor has, asked once per process, for the checksum and
// signature code that picks its loops at run time. Thread-safe.
#pragma once

namespace QuilletBackup_Client {

#if defined(__x86_64__)

// AVX2, with the registers enabled by the system.
inline bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

// Carry-less multiply with SSE4.1.
inline bool HasCarrylessMultiply() {
  static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return has;
}

#endif

}  // namespace QuilletBackup_Client
