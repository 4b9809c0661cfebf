// Which stored version of a file a restore means: the number the server knows it by, and the
// size, last-write time and source CRC listed for it. A plain value; not thread-safe.
#pragma once

#include <cstdint>

#include "client/protocol/CFileVersion.h"

namespace QuilletBackup_Client {

struct CRestoreVersion {
  // 0 until the server's list has named the version.
  int64_t number = 0;
  int64_t size = 0;
  int64_t lastWriteTime = 0;
  // The CRC-32 of the version's own bytes; -1 when none is listed.
  int64_t sourceCrc = -1;

  // The version as the server's record lists it.
  static CRestoreVersion Of(const CFileVersion& record);
  // Whether a record of that size and last-write time lists this version.
  bool IsListedAs(int64_t recordSize, int64_t recordLastWriteTime) const {
    return size == recordSize && lastWriteTime == recordLastWriteTime;
  }
};

}  // namespace QuilletBackup_Client
