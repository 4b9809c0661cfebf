// What the monitor learns about one open: its stream-handle context, reference counted by
// the filter manager. Written only by the operation callbacks (one thread); a context that
// sits in the lazy-write cache may be released from the port thread.
#pragma once

#include <array>
#include <cstdint>

#include "driver/ChangeRecord.h"
#include "platform/FilterManager.h"

namespace qb::driver {

struct SmrContext : qb::platform::FilterContext {
  uint32_t SmrId = 0;
  uint32_t FileObject = 0;  // the open's serial number
  uint64_t FsContext = 0;   // the stream, shared by its opens
  bool WriteSeen = false;   // a write, an overwrite or an end-of-file change was counted
  int64_t LastReportTime = 0;
  bool Created = false;       // this open created the file
  bool DeletePending = false;
  uint32_t SetInfoClass = 0;
  uint32_t ProcessId = 0;
  uint32_t FileAttributes = 0;
  uint32_t NewAttributes = 0;
  int64_t CreationTime = 0;
  int64_t LastAccessTime = 0;
  int64_t LastWriteTime = 0;
  int64_t ChangeTime = 0;
  uint32_t Flags = 0;  // kSmrFlag* context bits, never cleared
  uint32_t WriteLength = 0;
  int64_t WriteOffset = 0;
  uint32_t SidLength = 0;
  std::array<uint8_t, kSmrSidFieldSize> Sid{};
  qb::platform::FilterFileName NameInfo;      // as opened
  qb::platform::FilterFileName DestNameInfo;  // after a rename, or a hard link's name
};

}  // namespace qb::driver
