// The service's named test switches: one process-wide map from a name to a value kept as
// decimal text. The switch "test.notrace" is also mirrored into a flag that the change path
// reads on every record without a lock. Thread-safe.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>

inline constexpr char kTestNoTrace[] = "test.notrace";

class CTestOptions {
 public:
  // The process-wide map.
  static CTestOptions& Instance();

  // The stored value read as a decimal (text that is no number reads as 0), or defaultValue
  // when the name was never set.
  int Get(const std::string& name, int defaultValue) const;
  // Stores the value as decimal text, replacing an earlier one.
  void Set(const std::string& name, int value);

  // The value of "test.notrace": non-zero keeps the per-record traces of the change path off.
  static int NoTrace() { return s_noTrace.load(std::memory_order_relaxed); }

 private:
  CTestOptions() = default;

  mutable std::mutex m_lock;
  std::map<std::string, std::string> m_values;  // guarded by m_lock
  static std::atomic<int> s_noTrace;
};
