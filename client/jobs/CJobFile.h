// Writer and reader of job files: a first line with the type word and the format version,
// then one "key|value" line per field, CR LF on disk, read back by position.
// A value is everything after the first "|" of its line, in CLineText's form, so a path never
// breaks its line or another one; other bytes stand as they are (UTF-8 paths pass unchanged).
// Files of a job class's versions before that form hold "\\", "\r" and "\n" for backslash,
// CR and LF; the job reads them after SetLegacyEscapes. One instance per thread.
// The job queue ends every file with the boot line ("boot|" and the id of the machine's boot
// the file was written in), after the job's own lines; files written before it ended there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "client/jobs/JobGuid.h"

namespace QuilletBackup_Client {

// ReadKeyValue's result when no line is left.
constexpr int kJobFileNoLine = -3;

class CJobFileWriter {
 public:
  void WriteHeader(const std::string& typeWord, int32_t version);
  void WriteString(const char* key, const std::string& value);
  void WriteGuid(const char* key, const GUID& value);
  void WriteInt(const char* key, int32_t value);
  void WriteInt64(const char* key, int64_t value);
  // "0x" and upper-case hexadecimal digits.
  void WriteHex(const char* key, uint32_t value);
  // The boot line: this boot of the machine.
  void WriteBoot();

  // The whole file.
  const std::string& GetText() const { return m_text; }

 private:
  void WriteLine(const std::string& line);

  std::string m_text;
};

class CJobFileReader {
 public:
  explicit CJobFileReader(std::string text) : m_text(std::move(text)) {}

  // Values of a file written before CLineText's form, with the older escapes.
  void SetLegacyEscapes(bool legacy) { m_legacyEscapes = legacy; }
  // The next line without its line end; false when none is left.
  bool ReadLine(std::string& line);
  // The value of the next line (empty when the line has no "|"): 0, or kJobFileNoLine.
  int ReadKeyValue(std::string& value);

  // Typed reads of the next value; false when no line is left. Text that is not a number
  // reads as 0, a number out of range as the nearest limit; hexadecimal takes a "0x"
  // prefix; text that is not GUID text reads as the all-zero GUID.
  bool ReadString(std::string& value);
  bool ReadInt(int32_t& value);
  bool ReadInt64(int64_t& value);
  bool ReadHex(uint32_t& value);
  bool ReadGuid(GUID& value);
  // The boot the file was written in, from its boot line; "" when the file has none.
  std::string ReadBoot();

 private:
  std::string m_text;
  size_t m_pos = 0;
  bool m_legacyEscapes = false;
};

}  // namespace QuilletBackup_Client
