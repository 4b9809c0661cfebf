/*
 * Supplies the one real clock, created on first use and shared by all callers.
 */
#include "client/protocol/CStateClock.h"

namespace QuilletBackup_Client {

CStateClock& CStateClock::Real() {
  static CStateClock clock;
  return clock;
}

}  // namespace QuilletBackup_Client
