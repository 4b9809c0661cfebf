// What crosses the change monitor's port, shared by the monitor and the service: the
// 4872-byte change record, the 48-byte command block, the user id carried in a record's SID
// field and the port's place (the envelope and its statuses are platform/FilterPortEnvelope.h).
// Every layout is stated once here and written and read field by field, little-endian,
// whatever the host. Functions are thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qb::driver {

// The change record, _SMR_LOG_RECORD: 4872 bytes, zero-filled before it is built. A 4-byte
// value stands in an 8-byte slot whose upper 4 bytes stay zero (size "4+4").
//
//   offset  size  field              meaning
//   0x000   8     EventTime          when queued, 100 ns units since 1601-01-01 UTC
//   0x008   4+4   RecordType         SmrRecordType
//   0x010   4+4   SequenceNumber     1 for the first record appended, then +1 each
//   0x018   4+4   RecordsAllocated   records outstanding when this one was copied out
//   0x020   4+4   SmrId              id of the open (from 100001)
//   0x028   4+4   FileAttributes     attribute bits at open
//   0x030   8     CreationTime       birth time at open (0 when the file system keeps none)
//   0x038   4+4   ProcessId          requesting process
//   0x040   4+4   SetInfoClass       last information class set through the open
//   0x048   4+4   NewAttributes      attributes re-read after a basic-information set
//   0x050   4+4   Flags              kSmrFlag* bits
//   0x058   4+4   WriteLength        0xFFFFFFFF whole file, 0xFFFFFFFE mapped write at close
//   0x060   8     WriteOffset        -1 whole file, -2 mapped write at close
//   0x068   4+4   FileNameLength     bytes of FileName, at most 774
//   0x070   1552  FileName           UTF-16LE absolute path as opened, then zeros
//   0x680   4+4   DestNameLength     bytes of DestName, at most 774; 0 when none
//   0x688   1552  DestName           UTF-16LE path after a rename, or a hard link's name
//   0xC98   4+4   ProcessNameLength  always 0
//   0xCA0   1552  ProcessName        always zero
//   0x12B0  4     SidLength          bytes of Sid; 0 when none
//   0x12B4  72    Sid                the requester's user (MakeUnixUserSid)
//   0x12FC  12    Reserved           zero as sent; the receiver may use it
namespace smr {
constexpr size_t kEventTime = 0x000;
constexpr size_t kRecordType = 0x008;
constexpr size_t kSequenceNumber = 0x010;
constexpr size_t kRecordsAllocated = 0x018;
constexpr size_t kSmrId = 0x020;
constexpr size_t kFileAttributes = 0x028;
constexpr size_t kCreationTime = 0x030;
constexpr size_t kProcessId = 0x038;
constexpr size_t kSetInfoClass = 0x040;
constexpr size_t kNewAttributes = 0x048;
constexpr size_t kFlags = 0x050;
constexpr size_t kWriteLength = 0x058;
constexpr size_t kWriteOffset = 0x060;
constexpr size_t kFileNameLength = 0x068;
constexpr size_t kFileName = 0x070;
constexpr size_t kDestNameLength = 0x680;
constexpr size_t kDestName = 0x688;
constexpr size_t kProcessNameLength = 0xC98;
constexpr size_t kProcessName = 0xCA0;
constexpr size_t kSidLength = 0x12B0;
constexpr size_t kSid = 0x12B4;
constexpr size_t kReserved = 0x12FC;
}  // namespace smr

constexpr size_t kSmrRecordSize = 0x1308;
constexpr size_t kSmrSlotSize = 8;            // one "4+4" or 8-byte field
constexpr size_t kSmrNameFieldSize = 1552;
constexpr size_t kSmrMaxNameBytes = 774;      // the longest name a record carries
constexpr size_t kSmrSidFieldSize = 72;
constexpr size_t kSmrReservedSize = 12;

static_assert(smr::kRecordType == smr::kEventTime + kSmrSlotSize);
static_assert(smr::kSequenceNumber == smr::kRecordType + kSmrSlotSize);
static_assert(smr::kRecordsAllocated == smr::kSequenceNumber + kSmrSlotSize);
static_assert(smr::kSmrId == smr::kRecordsAllocated + kSmrSlotSize);
static_assert(smr::kFileAttributes == smr::kSmrId + kSmrSlotSize);
static_assert(smr::kCreationTime == smr::kFileAttributes + kSmrSlotSize);
static_assert(smr::kProcessId == smr::kCreationTime + kSmrSlotSize);
static_assert(smr::kSetInfoClass == smr::kProcessId + kSmrSlotSize);
static_assert(smr::kNewAttributes == smr::kSetInfoClass + kSmrSlotSize);
static_assert(smr::kFlags == smr::kNewAttributes + kSmrSlotSize);
static_assert(smr::kWriteLength == smr::kFlags + kSmrSlotSize);
static_assert(smr::kWriteOffset == smr::kWriteLength + kSmrSlotSize);
static_assert(smr::kFileNameLength == smr::kWriteOffset + kSmrSlotSize);
static_assert(smr::kFileName == smr::kFileNameLength + kSmrSlotSize);
static_assert(smr::kDestNameLength == smr::kFileName + kSmrNameFieldSize);
static_assert(smr::kDestName == smr::kDestNameLength + kSmrSlotSize);
static_assert(smr::kProcessNameLength == smr::kDestName + kSmrNameFieldSize);
static_assert(smr::kProcessName == smr::kProcessNameLength + kSmrSlotSize);
static_assert(smr::kSidLength == smr::kProcessName + kSmrNameFieldSize);
static_assert(smr::kSid == smr::kSidLength + 4);
static_assert(smr::kReserved == smr::kSid + kSmrSidFieldSize);
static_assert(kSmrRecordSize == smr::kReserved + kSmrReservedSize);
static_assert(kSmrRecordSize == 4872);

// SmrRecordType.
// No change: carries kSmrFlagQueueDumped to a reader when no record of a change is left to.
constexpr uint32_t kSmrLossOnly = 0;
constexpr uint32_t kSmrCreated = 1;
constexpr uint32_t kSmrModified = 2;
constexpr uint32_t kSmrRenamed = 3;
constexpr uint32_t kSmrDeleted = 4;
// Basic information set a file's last-write time (kSmrFlagLastWriteTimeChanged, SetInfoClass 4).
constexpr uint32_t kSmrAttributesChanged = 5;

// Bits of _SMR_LOG_RECORD::Flags.
constexpr uint32_t kSmrFlagCreationTimeChanged = 0x00000001;
constexpr uint32_t kSmrFlagLastWriteTimeChanged = 0x00000004;
constexpr uint32_t kSmrFlagLazyWrite = 0x00000010;
constexpr uint32_t kSmrFlagOverwritten = 0x00000040;
constexpr uint32_t kSmrFlagNameNotCarried = 0x08000000;  // a change's name was too long for a record
constexpr uint32_t kSmrFlagAllocationFailed = 0x10000000;
constexpr uint32_t kSmrFlagQueueDumped = 0x20000000;
constexpr uint32_t kSmrFlagServiceBacklog = 0x40000000;  // set by the service only
constexpr uint32_t kSmrFlagSpareRecord = 0x80000000;

// WriteLength and WriteOffset of a change to the whole file, and of a mapped write seen
// at close.
constexpr uint32_t kSmrWholeFileLength = 0xFFFFFFFF;
constexpr int64_t kSmrWholeFileOffset = -1;
constexpr uint32_t kSmrMappedWriteLength = 0xFFFFFFFE;
constexpr int64_t kSmrMappedWriteOffset = -2;

// The numeric fields of a record.
struct SmrRecordFields {
  int64_t EventTime = 0;
  uint32_t RecordType = 0;
  uint32_t SequenceNumber = 0;
  uint32_t RecordsAllocated = 0;
  uint32_t SmrId = 0;
  uint32_t FileAttributes = 0;
  int64_t CreationTime = 0;
  uint32_t ProcessId = 0;
  uint32_t SetInfoClass = 0;
  uint32_t NewAttributes = 0;
  uint32_t Flags = 0;
  uint32_t WriteLength = 0;
  int64_t WriteOffset = 0;
};

// A whole record. Names hold their UTF-16LE bytes (the length fields are their sizes).
struct _SMR_LOG_RECORD : SmrRecordFields {
  std::string FileName;
  std::string DestName;
  std::string ProcessName;
  std::string Sid;
  std::array<uint8_t, kSmrReservedSize> Reserved{};
};

enum class SmrNameField { kFileName, kDestName, kProcessName };

// The UTF-16LE bytes of a name field as its length says; empty when that length is odd or
// longer than the field.
std::string_view SmrNameBytes(const uint8_t* record, SmrNameField field);

// Writes the numeric fields into a record of kSmrRecordSize bytes (their slots' upper
// halves zero).
void WriteSmrFields(const SmrRecordFields& fields, uint8_t* record);
// Writes a path into a name field as UTF-16LE (Utf8ToUtf16Le) with its length. False, with
// the field left as it was, when it needs more than kSmrMaxNameBytes.
bool WriteSmrName(uint8_t* record, SmrNameField field, std::string_view utf8);
// Writes the SID field and its length; false (nothing written) above kSmrSidFieldSize.
bool WriteSmrSid(uint8_t* record, const uint8_t* sid, size_t size);

// The whole record into kSmrRecordSize bytes, zero-filled first. False, with nothing
// written, when a name is odd-sized or longer than its field or the SID longer than its.
bool WriteSmrRecord(const _SMR_LOG_RECORD& record, uint8_t* out);
// Reads one record of kSmrRecordSize bytes; false when a name length is odd or longer than
// its field, or the SID length longer than its.
bool ReadSmrRecord(const uint8_t* in, _SMR_LOG_RECORD& out);

// A name's bytes to UTF-16LE: UTF-8 as its characters, and each byte that starts no
// well-formed UTF-8 sequence (Linux allows any byte in a name) as the lone low surrogate
// kSmrByteUnit + the byte, which no UTF-8 text can give. False when the form exceeds maxBytes.
bool Utf8ToUtf16Le(std::string_view utf8, std::string& out, size_t maxBytes);
// UTF-16LE back to the name's bytes: false for an odd byte count or an unpaired surrogate
// that stands for no byte.
bool Utf16LeToUtf8(std::string_view utf16le, std::string& out);
constexpr uint32_t kSmrByteUnit = 0xDC00;

// The SID of a Unix user, S-1-22-1-uid: 01 02 00 00 00 00 00 16 01 00 00 00 and the uid
// in 4 little-endian bytes.
constexpr size_t kUnixUserSidSize = 16;
std::array<uint8_t, kUnixUserSidSize> MakeUnixUserSid(uint32_t uid);
// The uid of such a SID; false for any other SID.
bool ParseUnixUserSid(std::string_view sid, uint32_t& uid);

// The command block, DrvCommand: 48 bytes, every unused byte 0.
//
//   offset  size  field       meaning
//   0       4     Command     0 to 8 (kCmd*)
//   4       4     Reserved    0
//   8       4     Value       the value of commands 1 and 7 (and 1 with the mode commands)
//   8       40    ProcessIds  command 6 only: ten process ids, a 0 ends the list
constexpr size_t kDrvCommandSize = 48;
constexpr size_t kDrvCommandPids = 10;
namespace drvcmd {
constexpr size_t kCommand = 0;
constexpr size_t kReserved = 4;
constexpr size_t kValue = 8;
constexpr size_t kProcessIds = 8;
}  // namespace drvcmd
static_assert(drvcmd::kProcessIds + 4 * kDrvCommandPids == kDrvCommandSize);

constexpr uint32_t kCmdGetSmrLog = 0;
constexpr uint32_t kCmdSetDbgOutFlags = 1;
constexpr uint32_t kCmdSetOpModeBypass = 2;
constexpr uint32_t kCmdSetOpModeNoLog = 3;
constexpr uint32_t kCmdSetOpModeDropLog = 4;
constexpr uint32_t kCmdSetOpModeNormal = 5;
constexpr uint32_t kCmdSetProcessIgnoreList = 6;
constexpr uint32_t kCmdSetWriteReportInterval = 7;
constexpr uint32_t kCmdGetKVVersion = 8;

struct DrvCommand {
  uint32_t Command = 0;
  uint32_t Reserved = 0;
  uint32_t Value = 0;  // the same bytes as ProcessIds[0]
  std::array<uint32_t, kDrvCommandPids> ProcessIds{};
};

using DrvCommandBytes = std::array<uint8_t, kDrvCommandSize>;
// A block with a command and its value.
DrvCommandBytes MakeDrvCommand(uint32_t command, uint32_t value);
// A SetProcessIgnoreList block with the first min(count, 10) ids.
DrvCommandBytes MakeIgnoreListCommand(const uint32_t* pids, size_t count);
// Reads a block of kDrvCommandSize bytes.
DrvCommand ReadDrvCommand(const uint8_t* in);

// The version GetKVVersion answers: a 16-bit major then a 16-bit minor, little-endian.
constexpr uint16_t kMonitorVersionMajor = 1;
constexpr uint16_t kMonitorVersionMinor = 3;
constexpr size_t kMonitorVersionSize = 4;

// The port "QBMonitorPort" in its root-only folder: $QB_ROOT/run/quilletbackup/monitor/.
constexpr const char* kMonitorPortName = "QBMonitorPort";
std::string MonitorRunDir();  // ends with "/"
std::string MonitorPortPath();

// At most this many records go in one reply (one socket message holds no more).
constexpr size_t kMaxRecordsPerReply = 40;

}  // namespace qb::driver
