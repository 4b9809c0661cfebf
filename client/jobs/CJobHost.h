// What the jobs ask of the program that embeds the backup-client library: how much of the
// processor and the line they may use, the tuning values, the room to leave free on a disk,
// and whether a snapshot may be made yet. The host interface, CJobHost, is one; its rules
// hold: answers come from any thread at any time.
#pragma once

#include <cstdint>

#include "platform/FreeSpace.h"

namespace QuilletBackup_Client {

// The tuning values a host may change. Only the socket buffer size and the progress interval
// are read by the library; the others keep their defaults.
enum TuningValue : int32_t {
  tvSlot14 = 14,
  tvSlot15 = 15,
  tvSlot17 = 17,
  tvSlot18 = 18,
  tvSlot19 = 19,
  tvSlot20 = 20,
  tvSlot21 = 21,
  tvSlot22 = 22,
  tvSlot23 = 23,
  tvSocketBufferSize = 24,      // bytes, send and receive buffers of every storage stream
  tvProgressReportSeconds = 25,  // seconds between two ClientProgress messages of a job
};

// The interface's default of each tuning value; 0 for any other number.
int32_t DefaultTuningValue(TuningValue which);

class CJobHost {
 public:
  virtual ~CJobHost() = default;

  // Percentages 1-100.
  virtual int32_t GetCpuUsagePct() = 0;
  virtual int32_t GetInetUsagePct() = 0;
  virtual int32_t IsShadowCopyDelayOver() = 0;
  virtual int32_t GetTuningValue(TuningValue which) { return DefaultTuningValue(which); }
  // The room the jobs leave free on every file system they write copies of files to.
  virtual qb::platform::FreeSpaceReserve GetFreeSpaceReserve() { return {}; }
};

}  // namespace QuilletBackup_Client
