// The monitor's side of its port: the connect and disconnect notices and the commands of
// the 48-byte block (records out, debug flags, operating mode, ignored processes, write
// report interval, version). Commands change monitor-wide words at once and for good; a
// disconnect changes nothing but the client. Runs on the port thread; thread-safe with the
// callbacks through the atomics and locks of what it touches.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "driver/CDbgOut.h"
#include "driver/CSmrContexts.h"
#include "driver/CSmrQueue.h"
#include "driver/MonitorSettings.h"

namespace qb::driver {

class CPortCommands {
 public:
  CPortCommands(MonitorSettings& settings, CSmrContexts& contexts, CSmrQueue& queue, CDbgOut& dbg);
  CPortCommands(const CPortCommands&) = delete;
  CPortCommands& operator=(const CPortCommands&) = delete;

  void R3Connect();
  void R3Disconnect();
  // True when a client was connected and none has been since at least ms (monotonic).
  bool ClientGoneFor(uint64_t ms) const;
  // Runs one command: its status; bytes is set by GetSmrLog and GetKVVersion only. output
  // holds outputLength bytes; outputAlignment is the caller's buffer address modulo 4.
  int32_t R3Message(std::string_view input, uint8_t* output, uint32_t outputLength,
                    uint32_t outputAlignment, uint32_t& bytes);
  // How much longer a waiting command may wait for its answer (only GetSmrLog waits, for
  // records); 0: answer now.
  uint32_t HoldMs(std::string_view input, uint32_t waitedMs);

 private:
  MonitorSettings& m_settings;
  CSmrContexts& m_contexts;
  CSmrQueue& m_queue;
  CDbgOut& m_dbg;
  std::atomic<bool> m_clientPort{false};
  std::atomic<uint64_t> m_goneAtMs{0};  // when the last client went; 0 while one is connected or before any
};

}  // namespace qb::driver
