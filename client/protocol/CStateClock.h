// The time source of the connection state machine: the wall time its ticket and log-in
// deadlines are measured against, and the thread interval that stands for a wait. The
// default is the real clock with waits as they are; tests put a clock of their own in its
// place to record the waits and shorten them. Implementations are thread-safe.
#pragma once

#include <cstdint>

namespace QuilletBackup_Client {

class CStateClock {
 public:
  virtual ~CStateClock() = default;
  // Seconds since the epoch, UTC.
  virtual int64_t Now();
  // The thread interval in milliseconds that makes the state machine wait waitMs.
  virtual int ToInterval(int waitMs) { return waitMs; }

  // The clock of the process.
  static CStateClock& Real();
};

}  // namespace QuilletBackup_Client
