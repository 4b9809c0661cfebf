/*
 * Supplies the built-in tuning values through one switch; CJobHost::GetTuningValue returns them
 * unless a host overrides it.
 */
#include "client/jobs/CJobHost.h"

namespace QuilletBackup_Client {

int32_t DefaultTuningValue(TuningValue which) {
  switch (which) {
    case tvSlot14:
    case tvSlot17: return 200;
    case tvSlot15:
    case tvSlot18: return 0x8000;
    case tvSlot19: return 2048;
    case tvSlot20: return 8;
    case tvSlot21:
    case tvSlot22:
    case tvSlot23: return 4096;
    case tvSocketBufferSize: return 0x40000;
    case tvProgressReportSeconds: return 300;
  }
  return 0;
}

}  // namespace QuilletBackup_Client
