// The time source of the connection state machine: the wall time its ticket and log-in
// deadlines are measured against, read from an Env (the real one unless given), and the thread
// interval that stands for a wait. Tests give it an Env of their own, or derive a clock that
// records the waits and shortens them. Implementations are thread-safe.
#pragma once

#include <cstdint>

#include "platform/Env.h"

namespace QuilletBackup_Client {

class CStateClock {
 public:
  // env outlives the clock.
  explicit CStateClock(qb::platform::Env& env = qb::platform::Env::Default()) : m_env(env) {}
  virtual ~CStateClock() = default;
  CStateClock(const CStateClock&) = delete;
  CStateClock& operator=(const CStateClock&) = delete;

  // Seconds since the epoch, UTC.
  virtual int64_t Now() { return m_env.WallSeconds(); }
  // The thread interval in milliseconds that makes the state machine wait waitMs.
  virtual int ToInterval(int waitMs) { return waitMs; }

 private:
  qb::platform::Env& m_env;
};

}  // namespace QuilletBackup_Client
