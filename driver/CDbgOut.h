// The monitor's debug output: each line is printed only when its class bit is set in the
// flag word (kDbgErrors, kDbgWarnings, kDbgVerbose; kDbgAlways prints in any case) and goes
// whole, with a line end, to standard error (the journal) or to the sink a test sets. The
// texts carry their own "###QBMonitor: " prefix. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace qb::driver {

constexpr uint32_t kDbgAlways = 0;
constexpr uint32_t kDbgErrors = 0x01;
constexpr uint32_t kDbgWarnings = 0x02;
constexpr uint32_t kDbgVerbose = 0x10;

class CDbgOut {
 public:
  uint32_t Flags() const { return m_flags.load(std::memory_order_relaxed); }
  void SetFlags(uint32_t flags) { m_flags.store(flags, std::memory_order_relaxed); }
  bool IsOn(uint32_t lineClass) const { return lineClass == kDbgAlways || (Flags() & lineClass) != 0; }

  void Print(uint32_t lineClass, const char* format, ...) __attribute__((format(printf, 3, 4)));

  // Lines go to sink instead of standard error (nullptr: back to standard error).
  void SetSink(std::function<void(const std::string& line)> sink);

 private:
  std::atomic<uint32_t> m_flags{0xFF};
  std::mutex m_sinkLock;
  std::function<void(const std::string&)> m_sink;  // guarded by m_sinkLock
};

// A path as it may appear in a line: control bytes become \xNN, so a name cannot forge lines.
std::string Printable(const std::string* path);

}  // namespace qb::driver
