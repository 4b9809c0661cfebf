// The file open modes the jobs pass around (the classic open-mode bits) and their mapping onto
// open(2) flags. Share modes have no meaning here and are ignored. Thread-safe.
#pragma once

#include <cstdint>

namespace QuilletBackup_Client {

constexpr uint32_t modeRead = 0x0000;
constexpr uint32_t modeWrite = 0x0001;
constexpr uint32_t modeReadWrite = 0x0002;
constexpr uint32_t shareCompat = 0x0000;
constexpr uint32_t shareExclusive = 0x0010;
constexpr uint32_t shareDenyWrite = 0x0020;
constexpr uint32_t shareDenyRead = 0x0030;
constexpr uint32_t shareDenyNone = 0x0040;
constexpr uint32_t modeCreate = 0x1000;
constexpr uint32_t modeNoTruncate = 0x2000;
constexpr uint32_t typeBinary = 0x8000;
constexpr uint32_t osNoBuffering = 0x10000;
constexpr uint32_t osWriteThrough = 0x20000;
constexpr uint32_t osRandomAccess = 0x40000;
constexpr uint32_t osSequentialScan = 0x80000;
constexpr uint32_t osNoAccessTime = 0x100000;

// Access and creation flags for open(2): write or read-write modes open O_RDWR, otherwise
// O_RDONLY; modeCreate adds O_CREAT, and O_TRUNC unless modeNoTruncate is set;
// osWriteThrough adds O_DSYNC; osNoAccessTime adds O_NOATIME (reading leaves the access
// time). Direct I/O is asked for by the unbuffered reader alone.
int OpenModeToFlags(uint32_t mode);

}  // namespace QuilletBackup_Client
