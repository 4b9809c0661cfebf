/*
 * Converts change records, names, user SIDs and port command blocks to and from fixed
 * little-endian byte layouts. A record can be written whole, or piece by piece; the piecewise
 * writers touch only their own fields, so the caller must have zeroed the rest of the buffer. The
 * readers check a name's stored length before using it, since it decides how many bytes are taken
 * from the record. Names are carried as UTF-16LE in a form that also keeps bytes that are not
 * UTF-8, so a name converted there and back is unchanged. Nothing is kept between calls.
 */
#include "driver/ChangeRecord.h"

#include <algorithm>
#include <cstring>

#include "platform/ByteOrder.h"
#include "platform/Roots.h"

namespace qb::driver {

using qb::platform::LoadLe32;
using qb::platform::LoadLe64;
using qb::platform::StoreLe32;
using qb::platform::StoreLe64;

namespace {

// Both members are byte offsets into a record, not values: where the length is stored and where
// the name's bytes begin.
struct NameSlots {
  size_t length;
  size_t field;
};

NameSlots SlotsOf(SmrNameField field) {
  switch (field) {
    case SmrNameField::kFileName: return {smr::kFileNameLength, smr::kFileName};
    case SmrNameField::kDestName: return {smr::kDestNameLength, smr::kDestName};
    case SmrNameField::kProcessName: break;
  }
  return {smr::kProcessNameLength, smr::kProcessName};
}

// Low byte first whatever the host: 0x20AC is appended as AC 20. The unit must fit 16 bits, so
// callers split larger code points first.
void PutUnit(std::string& out, uint32_t unit) {
  out.push_back(static_cast<char>(unit & 0xFF));
  out.push_back(static_cast<char>(unit >> 8));
}

// The bound is the whole field (1552 bytes), wider than the kSmrMaxNameBytes that WriteSmrName
// allows.
bool ValidNameSize(size_t size) { return size % 2 == 0 && size <= kSmrNameFieldSize; }

// Does not check the size: bytes must already fit the field, or the copy runs into the fields
// behind it. Clearing first keeps the tail of a longer earlier name from staying behind a shorter
// one.
void PutRawName(uint8_t* record, SmrNameField field, std::string_view bytes) {
  const NameSlots slots = SlotsOf(field);
  StoreLe32(record + slots.length, static_cast<uint32_t>(bytes.size()));
  std::memset(record + slots.field, 0, kSmrNameFieldSize);
  std::memcpy(record + slots.field, bytes.data(), bytes.size());
}

bool ReadRawName(const uint8_t* record, SmrNameField field, std::string& out) {
  const NameSlots slots = SlotsOf(field);
  const uint32_t size = LoadLe32(record + slots.length);
  if (!ValidNameSize(size)) return false;
  out.assign(reinterpret_cast<const char*>(record + slots.field), size);
  return true;
}

}  // namespace

// The result points into the record, so it is usable only while that buffer lives unchanged. An
// empty result may mean a zero length or a bad one.
std::string_view SmrNameBytes(const uint8_t* record, SmrNameField field) {
  const NameSlots slots = SlotsOf(field);
  const uint32_t size = LoadLe32(record + slots.length);
  if (!ValidNameSize(size)) return {};
  return {reinterpret_cast<const char*>(record + slots.field), size};
}

// Widening each 32-bit value to a 64-bit store is what zeroes the upper half of its slot.
void WriteSmrFields(const SmrRecordFields& f, uint8_t* r) {
  StoreLe64(r + smr::kEventTime, static_cast<uint64_t>(f.EventTime));
  StoreLe64(r + smr::kRecordType, f.RecordType);
  StoreLe64(r + smr::kSequenceNumber, f.SequenceNumber);
  StoreLe64(r + smr::kRecordsAllocated, f.RecordsAllocated);
  StoreLe64(r + smr::kSmrId, f.SmrId);
  StoreLe64(r + smr::kFileAttributes, f.FileAttributes);
  StoreLe64(r + smr::kCreationTime, static_cast<uint64_t>(f.CreationTime));
  StoreLe64(r + smr::kProcessId, f.ProcessId);
  StoreLe64(r + smr::kSetInfoClass, f.SetInfoClass);
  StoreLe64(r + smr::kNewAttributes, f.NewAttributes);
  StoreLe64(r + smr::kFlags, f.Flags);
  StoreLe64(r + smr::kWriteLength, f.WriteLength);
  StoreLe64(r + smr::kWriteOffset, static_cast<uint64_t>(f.WriteOffset));
}

// Converting into a temporary first is what leaves the field untouched on failure. 387 ASCII
// characters take 774 bytes and fit; 388 take 776 and are refused.
bool WriteSmrName(uint8_t* record, SmrNameField field, std::string_view utf8) {
  std::string utf16;
  if (!Utf8ToUtf16Le(utf8, utf16, kSmrMaxNameBytes)) return false;
  PutRawName(record, field, utf16);
  return true;
}

bool WriteSmrSid(uint8_t* record, const uint8_t* sid, size_t size) {
  if (size > kSmrSidFieldSize) return false;
  StoreLe32(record + smr::kSidLength, static_cast<uint32_t>(size));
  std::memset(record + smr::kSid, 0, kSmrSidFieldSize);
  // With size 0 sid may be null, which memcpy must not be given.
  if (size) std::memcpy(record + smr::kSid, sid, size);
  return true;
}

// Takes names already in UTF-16LE. All sizes are checked before the first byte is written, so the
// unchecked PutRawName calls stay within their fields and WriteSmrSid cannot fail.
bool WriteSmrRecord(const _SMR_LOG_RECORD& record, uint8_t* out) {
  if (!ValidNameSize(record.FileName.size()) || !ValidNameSize(record.DestName.size()) ||
      !ValidNameSize(record.ProcessName.size()) || record.Sid.size() > kSmrSidFieldSize) {
    return false;
  }
  std::memset(out, 0, kSmrRecordSize);
  WriteSmrFields(record, out);
  PutRawName(out, SmrNameField::kFileName, record.FileName);
  PutRawName(out, SmrNameField::kDestName, record.DestName);
  PutRawName(out, SmrNameField::kProcessName, record.ProcessName);
  WriteSmrSid(out, reinterpret_cast<const uint8_t*>(record.Sid.data()), record.Sid.size());
  std::memcpy(out + smr::kReserved, record.Reserved.data(), kSmrReservedSize);
  return true;
}

bool ReadSmrRecord(const uint8_t* in, _SMR_LOG_RECORD& out) {
  // Filled aside and moved out at the end, so a refused record leaves out as it was.
  _SMR_LOG_RECORD r;
  r.EventTime = static_cast<int64_t>(LoadLe64(in + smr::kEventTime));
  r.RecordType = LoadLe32(in + smr::kRecordType);
  r.SequenceNumber = LoadLe32(in + smr::kSequenceNumber);
  r.RecordsAllocated = LoadLe32(in + smr::kRecordsAllocated);
  r.SmrId = LoadLe32(in + smr::kSmrId);
  r.FileAttributes = LoadLe32(in + smr::kFileAttributes);
  r.CreationTime = static_cast<int64_t>(LoadLe64(in + smr::kCreationTime));
  r.ProcessId = LoadLe32(in + smr::kProcessId);
  r.SetInfoClass = LoadLe32(in + smr::kSetInfoClass);
  r.NewAttributes = LoadLe32(in + smr::kNewAttributes);
  r.Flags = LoadLe32(in + smr::kFlags);
  r.WriteLength = LoadLe32(in + smr::kWriteLength);
  r.WriteOffset = static_cast<int64_t>(LoadLe64(in + smr::kWriteOffset));
  if (!ReadRawName(in, SmrNameField::kFileName, r.FileName) ||
      !ReadRawName(in, SmrNameField::kDestName, r.DestName) ||
      !ReadRawName(in, SmrNameField::kProcessName, r.ProcessName)) {
    return false;
  }
  const uint32_t sidSize = LoadLe32(in + smr::kSidLength);
  if (sidSize > kSmrSidFieldSize) return false;
  r.Sid.assign(reinterpret_cast<const char*>(in + smr::kSid), sidSize);
  std::memcpy(r.Reserved.data(), in + smr::kReserved, kSmrReservedSize);
  out = std::move(r);
  return true;
}

bool Utf8ToUtf16Le(std::string_view utf8, std::string& out, size_t maxBytes) {
  out.clear();
  out.reserve(std::min(utf8.size() * 2, maxBytes));
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  const size_t n = utf8.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = s[i];
    uint32_t cp = 0;
    size_t len = 0;  // 0: the byte starts no well-formed sequence
    // C0, C1 and F5 to FF match no branch: they could only begin overlong forms or values above
    // 0x10FFFF.
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      cp = c & 0x1F;
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      cp = c & 0x0F;
      len = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      cp = c & 0x07;
      len = 4;
    }
    if (len > 1) {
      // The length test comes first so that a sequence cut off by the end of the name is never
      // read past it.
      bool formed = i + len <= n;
      for (size_t k = 1; formed && k < len; ++k) {
        formed = (s[i + k] & 0xC0) == 0x80;
        cp = cp << 6 | (s[i + k] & 0x3F);
      }
      // Refuses what has the right shape but is not UTF-8: E0 80 80 is an overlong 0, and ED A0 80
      // is the surrogate 0xD800.
      if (!formed || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
          (cp >= 0xD800 && cp <= 0xDFFF)) {
        len = 0;
      }
    }
    if (len == 0) {
      // A byte that is no UTF-8 stands for itself as a lone low surrogate, which no UTF-8 text
      // can give.
      PutUnit(out, kSmrByteUnit | c);
      // Only the lead byte is used up; the bytes after it are judged afresh. A name ending in E2
      // 82 gives 0xDCE2, then 0xDC82.
      len = 1;
    } else if (cp >= 0x10000) {
      // For F0 9F 98 80, cp is 0x1F600; less 0x10000 it is 0xF600, giving the pair 0xD83D, 0xDE00.
      cp -= 0x10000;
      PutUnit(out, 0xD800 | (cp >> 10));
      PutUnit(out, 0xDC00 | (cp & 0x3FF));
    } else {
      PutUnit(out, cp);
    }
    // Exactly maxBytes is accepted. On failure out holds the part converted so far.
    if (out.size() > maxBytes) return false;
    i += len;
  }
  return true;
}

bool Utf16LeToUtf8(std::string_view utf16le, std::string& out) {
  out.clear();
  if (utf16le.size() % 2) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(utf16le.data());
  const size_t units = utf16le.size() / 2;
  for (size_t i = 0; i < units; ++i) {
    uint32_t cp = qb::platform::LoadLe16(p + 2 * i);
    // Must come before the refusal of low surrogates below. The low half of a pair never gets
    // here, because the pair branch skips over it. Units 0xDC00 to 0xDC7F are left to be refused,
    // as ASCII bytes are never written in this form.
    if (cp >= (kSmrByteUnit | 0x80) && cp <= (kSmrByteUnit | 0xFF)) {
      out.push_back(static_cast<char>(cp & 0xFF));
      continue;
    }
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 >= units) return false;
      const uint32_t low = qb::platform::LoadLe16(p + 2 * (i + 1));
      if (low < 0xDC00 || low > 0xDFFF) return false;
      // The reverse of the split: 0xD83D, 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      // The shift binds tighter than the or: 0xE9 gives C3 A9.
      out.push_back(static_cast<char>(0xC0 | cp >> 6));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | cp >> 12));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | cp >> 18));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return true;
}

namespace {
constexpr uint8_t kUnixUserSidPrefix[12] = {0x01, 0x02, 0x00, 0x00, 0x00, 0x00,
                                            0x00, 0x16, 0x01, 0x00, 0x00, 0x00};
}  // namespace

std::array<uint8_t, kUnixUserSidSize> MakeUnixUserSid(uint32_t uid) {
  std::array<uint8_t, kUnixUserSidSize> sid{};
  std::memcpy(sid.data(), kUnixUserSidPrefix, sizeof kUnixUserSidPrefix);
  // The uid fills the last 4 of the 16 bytes: 1000 is stored as E8 03 00 00.
  StoreLe32(sid.data() + sizeof kUnixUserSidPrefix, uid);
  return sid;
}

bool ParseUnixUserSid(std::string_view sid, uint32_t& uid) {
  // The size test must come first, as it keeps the comparison and the load of the uid inside sid.
  if (sid.size() != kUnixUserSidSize ||
      std::memcmp(sid.data(), kUnixUserSidPrefix, sizeof kUnixUserSidPrefix) != 0) {
    return false;
  }
  uid = LoadLe32(reinterpret_cast<const uint8_t*>(sid.data()) + sizeof kUnixUserSidPrefix);
  return true;
}

DrvCommandBytes MakeDrvCommand(uint32_t command, uint32_t value) {
  DrvCommandBytes block{};
  StoreLe32(block.data() + drvcmd::kCommand, command);
  StoreLe32(block.data() + drvcmd::kValue, value);
  return block;
}

DrvCommandBytes MakeIgnoreListCommand(const uint32_t* pids, size_t count) {
  DrvCommandBytes block = MakeDrvCommand(kCmdSetProcessIgnoreList, 0);
  for (size_t i = 0; i < count && i < kDrvCommandPids; ++i) {
    // The first id lands on the bytes of Value, which share its offset. Three ids fill bytes 8 to
    // 19 and the zeros after them end the list; ten leave no room for an ending 0.
    StoreLe32(block.data() + drvcmd::kProcessIds + 4 * i, pids[i]);
  }
  return block;
}

// Reads both views of the shared bytes without looking at the command, so the caller must pick
// Value or ProcessIds by Command.
DrvCommand ReadDrvCommand(const uint8_t* in) {
  DrvCommand c;
  c.Command = LoadLe32(in + drvcmd::kCommand);
  c.Reserved = LoadLe32(in + drvcmd::kReserved);
  c.Value = LoadLe32(in + drvcmd::kValue);
  for (size_t i = 0; i < kDrvCommandPids; ++i) {
    c.ProcessIds[i] = LoadLe32(in + drvcmd::kProcessIds + 4 * i);
  }
  return c;
}

// Joined without a separator, so RunDir must end with a slash.
std::string MonitorRunDir() { return qb::platform::RunDir() + "monitor/"; }

std::string MonitorPortPath() { return MonitorRunDir() + kMonitorPortName; }

}  // namespace qb::driver
