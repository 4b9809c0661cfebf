// The service's view of one change record for the length of one callback: the record's type
// renumbered (SMRType), its attribute and flag words translated, its names and the account
// name of the requesting user. It refers to the record buffer and to the converted names; it
// owns nothing and must not outlive the callback it was built for. Not thread-safe (it lives
// on the dispatch thread's stack).
#pragma once

#include <cstdint>
#include <string_view>

class QBUserCache;

// The event type: the monitor's record type plus one (0 for a type above 9).
enum SMRType : int {
  kSmrNull = 0,
  kSmrOpen = 1,
  kSmrCreate = 2,
  kSmrWrite = 3,
  kSmrRename = 4,
  kSmrDelete = 5,
  kSmrSetInfo = 6,
  kSmrHardLink = 7,
  kSmrSetSec = 8,
  kSmrSetEA = 9,
  kSmrClose = 10,
};

// The name of a type as the traces show it ("null", "Open", "Create", ...).
const char* SmrTypeName(int type);

// Attribute bits of a record translated: archive 0x01, offline 0x02, temporary 0x04, hidden
// 0x08, system 0x10, compressed 0x20, read-only 0x40; all others are dropped.
int TranslateAttributes(uint32_t attributes);

// The flag bits a SystemMod keeps: those of the open (0x01 to 0x40), the two loss marks and
// the mark of a change whose name no record could carry.
constexpr uint32_t kSystemModFlagMask = 0x0000007Fu | 0x08000000u | 0x20000000u | 0x40000000u;

// The converted names of a record (UTF-8) with their stream parts, which stay empty here.
struct SmrNames {
  std::string_view fileName;
  std::string_view fileStream;
  std::string_view destName;
  std::string_view destStream;
  std::string_view processName;
};

class SystemMod {
 public:
  // Builds the view of a record of 4872 bytes with its converted names; the user name is
  // looked up at once ("nullcache" without a cache).
  SystemMod(const uint8_t* record, const SmrNames& names, QBUserCache* users);

  int GetType() const { return m_type; }
  int GetAttributes() const { return m_attributes; }
  int GetNewAttributes() const { return m_newAttributes; }
  int GetBasicInfo() const { return m_basicInfo; }
  uint32_t GetFlags() const { return m_flags; }
  int IsDirectory() const { return m_directory; }
  std::string_view GetFileName() const { return m_names.fileName; }
  std::string_view GetFileStream() const { return m_names.fileStream; }
  std::string_view GetDestName() const { return m_names.destName; }
  std::string_view GetDestStream() const { return m_names.destStream; }
  std::string_view GetProcessName() const { return m_names.processName; }
  const char* GetUserName() const { return m_userName; }

  uint32_t GetSequenceNumber() const;
  uint32_t GetSmrId() const;
  uint32_t GetProcessId() const;
  uint32_t GetWriteLength() const;
  int64_t GetWriteOffset() const;
  // The event time in milliseconds since 1970-01-01 UTC.
  int64_t GetEventTimeMs() const;

  // One INFO line for the event.
  void Trace() const;

 private:
  const uint8_t* m_record;
  SmrNames m_names;
  int m_type;
  int m_attributes;
  int m_newAttributes;
  int m_basicInfo;
  uint32_t m_flags;
  int m_directory;
  const char* m_userName;
};
