/*
 * Gives a typed view of one raw change record and writes it to the trace. The constructor decodes
 * the type, attributes, flags and user name once, while the getters read their little-endian
 * fields from the record at each call, so the record's bytes must stay in place as long as the
 * object is used. The user name points into the user cache, so it must be read before the next
 * FindUser call on that cache.
 */
#include "service/SystemMod.h"

#include "driver/ChangeRecord.h"
#include "platform/ByteOrder.h"
#include "service/QBUserCache.h"
#include "trace/Trace.h"

using qb::platform::LoadLe32;
using qb::platform::LoadLe64;
namespace smr = qb::driver::smr;

namespace {

constexpr int kInfo = TbCode(TB_INFO, 0);
constexpr uint32_t kBasicInformationClass = 4;
constexpr uint32_t kDirectoryAttribute = 0x10;
// 100 ns units from 1601-01-01 to 1970-01-01, in milliseconds.
constexpr int64_t kEpochDifferenceMs = 11644473600000LL;

// Indexed by the type value, so the order of the names must follow the kSmr constants.
constexpr const char* kTypeNames[] = {"null",    "Open",     "Create", "Write", "Rename", "Delete",
                                      "SetInfo", "HardLink", "SetSec", "SetEA", "Close"};

struct AttributeBit {
  uint32_t attribute;
  int translated;
};
// The directory attribute 0x10 has no entry here and is lost in translation, which is why the
// constructor tests it on the raw value.
constexpr AttributeBit kAttributeBits[] = {
    {0x20, 0x01},    // archive
    {0x1000, 0x02},  // offline
    {0x100, 0x04},   // temporary
    {0x2, 0x08},     // hidden
    {0x4, 0x10},     // system
    {0x800, 0x20},   // compressed
    {0x1, 0x40},     // read-only
};

// The first matching bit wins: flags 0x30 give "lazy", not "mmio".
const char* WriteKind(uint32_t flags) {
  if (flags & 0x10) return "lazy";
  if (flags & 0x20) return "mmio";
  if (flags & 0x40) return "owrt";
  return "norm";
}

int Len(std::string_view text) { return static_cast<int>(text.size()); }
// An empty view may hold a null pointer, which must not reach a %s. The views need not end in a
// zero byte either, so Trace passes Len as the precision with each text.
const char* Text(std::string_view text) { return text.empty() ? "" : text.data(); }

}  // namespace

const char* SmrTypeName(int type) {
  // A type outside the table is named "null" rather than read past its ends.
  return type >= kSmrNull && type <= kSmrClose ? kTypeNames[type] : kTypeNames[kSmrNull];
}

// For example 0x21 (archive and read-only) becomes 0x01 | 0x40 = 0x41; bits without an entry are
// dropped.
int TranslateAttributes(uint32_t attributes) {
  int translated = 0;
  for (const AttributeBit& bit : kAttributeBits) {
    if (attributes & bit.attribute) translated |= bit.translated;
  }
  return translated;
}

SystemMod::SystemMod(const uint8_t* record, const SmrNames& names, QBUserCache* users)
    : m_record(record), m_names(names) {
  const uint32_t recordType = LoadLe32(record + smr::kRecordType);
  // Types are the record's own numbers shifted by one to leave 0 for null: 0 becomes 1 ("Open"), 9
  // becomes 10 ("Close"), and 10 or more becomes kSmrNull.
  m_type = recordType <= 9 ? static_cast<int>(recordType) + 1 : kSmrNull;
  const uint32_t attributes = LoadLe32(record + smr::kFileAttributes);
  m_attributes = TranslateAttributes(attributes);
  m_newAttributes = TranslateAttributes(LoadLe32(record + smr::kNewAttributes));
  m_basicInfo = LoadLe32(record + smr::kSetInfoClass) == kBasicInformationClass ? 1 : 0;
  m_flags = LoadLe32(record + smr::kFlags) & kSystemModFlagMask;
  m_directory = (attributes & kDirectoryAttribute) ? 1 : 0;
  if (users) {
    // The length goes in as the record gives it, because FindUser refuses one larger than the SID
    // field. It returns null for length 0, which becomes an empty text so that Trace can print it.
    const char* name = users->FindUser(record + smr::kSid, LoadLe32(record + smr::kSidLength));
    m_userName = name ? name : "";
  } else {
    m_userName = "nullcache";
  }
}

uint32_t SystemMod::GetSequenceNumber() const { return LoadLe32(m_record + smr::kSequenceNumber); }
uint32_t SystemMod::GetSmrId() const { return LoadLe32(m_record + smr::kSmrId); }
uint32_t SystemMod::GetProcessId() const { return LoadLe32(m_record + smr::kProcessId); }
uint32_t SystemMod::GetWriteLength() const { return LoadLe32(m_record + smr::kWriteLength); }
int64_t SystemMod::GetWriteOffset() const { return static_cast<int64_t>(LoadLe64(m_record + smr::kWriteOffset)); }

int64_t SystemMod::GetEventTimeMs() const {
  // Dividing by 10000 turns 100 ns units into milliseconds and drops the remainder;
  // 116444736010000000 gives 11644473601000, less the epoch difference 1000, one second after the
  // start of 1970.
  return static_cast<int64_t>(LoadLe64(m_record + smr::kEventTime)) / 10000 - kEpochDifferenceMs;
}

void SystemMod::Trace() const {
  const char* name = SmrTypeName(m_type);
  const int id = static_cast<int>(GetSmrId());
  const long long time = GetEventTimeMs();
  const unsigned long pid = GetProcessId();
  const SmrNames& n = m_names;
  switch (m_type) {
    case kSmrWrite:
      tbdprintf(kInfo, "%s(%s,%lld,%d): (%d,%lld) '%.*s:%.*s' (user '%s', pid %lu, '%.*s')\n", name,
                WriteKind(m_flags), static_cast<long long>(GetWriteOffset()), static_cast<int>(GetWriteLength()), id,
                time, Len(n.fileName), Text(n.fileName), Len(n.fileStream), Text(n.fileStream), m_userName, pid,
                Len(n.processName), Text(n.processName));
      break;
    case kSmrRename:
    case kSmrHardLink:
      tbdprintf(kInfo, "%s: (%d,%lld) '%.*s:%.*s' to '%.*s:%.*s' (user '%s', pid %lu, '%.*s')\n", name, id, time,
                Len(n.fileName), Text(n.fileName), Len(n.fileStream), Text(n.fileStream), Len(n.destName),
                Text(n.destName), Len(n.destStream), Text(n.destStream), m_userName, pid, Len(n.processName),
                Text(n.processName));
      break;
    case kSmrSetInfo:
    case kSmrSetSec:
    case kSmrSetEA:
      // The value after "New=" is the exclusive or of the translated old and new attributes, so it
      // shows the bits that differ: 0x01 to 0x41 prints 0040.
      tbdprintf(kInfo, "%s: (%d,%lld) New=%04X Extra=%04X (%d) '%.*s:%.*s' (user '%s', pid %lu, '%.*s')\n", name, id,
                time, static_cast<unsigned>(m_attributes ^ m_newAttributes), m_flags, m_basicInfo, Len(n.fileName),
                Text(n.fileName), Len(n.fileStream), Text(n.fileStream), m_userName, pid, Len(n.processName),
                Text(n.processName));
      break;
    // A record of unknown type also ends here, and none of its fields are printed.
    case kSmrNull:
      tbdprintf(kInfo, " ********* \n");
      break;
    default:
      tbdprintf(kInfo, "%s: (%d,%lld) '%.*s:%.*s' (user '%s', pid %lu, '%.*s')\n", name, id, time, Len(n.fileName),
                Text(n.fileName), Len(n.fileStream), Text(n.fileStream), m_userName, pid, Len(n.processName),
                Text(n.processName));
      break;
  }
}
