#include "client/protocol/CStateClock.h"

#include "platform/Clock.h"

namespace QuilletBackup_Client {

int64_t CStateClock::Now() { return qb::platform::WallSeconds(); }

CStateClock& CStateClock::Real() {
  static CStateClock clock;
  return clock;
}

}  // namespace QuilletBackup_Client
