/*
 * Builds and parses the text of job files in memory; the caller does the disk access. Each typed
 * write formats its value and appends one line to the writer's string. Each typed read takes the
 * next line through ReadKeyValue and converts what follows the bar. The key is not compared, so a
 * job must read its fields in exactly the order it wrote them.
 */
#include "client/jobs/CJobFile.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "common/CLineText.h"
#include "platform/SystemInfo.h"

namespace QuilletBackup_Client {

namespace {

constexpr char kBootKey[] = "boot";

// The escapes of job files written before CLineText's form: "\\", "\r" and "\n"; any other
// backslash sequence stays as it stands.
std::string UnescapeLegacy(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '\\' && i + 1 < value.size()) {
      char n = value[i + 1];
      if (n == '\\' || n == 'r' || n == 'n') {
        out += n == '\\' ? '\\' : (n == 'r' ? '\r' : '\n');
        // Steps over the second character too, so a doubled backslash followed by n gives a
        // backslash and an n, not a line feed.
        ++i;
        continue;
      }
    }
    out += c;
  }
  return out;
}

}  // namespace

void CJobFileWriter::WriteLine(const std::string& line) {
  m_text += line;
  m_text += "\r\n";
}

// CJobQueue::LoadJob splits this line at white space, so a type word containing a space would lose
// its version.
void CJobFileWriter::WriteHeader(const std::string& typeWord, int32_t version) {
  WriteLine(typeWord + " " + std::to_string(version));
}

void CJobFileWriter::WriteString(const char* key, const std::string& value) {
  WriteLine(std::string(key) + "|" + CLineText::Encode(value));
}

void CJobFileWriter::WriteGuid(const char* key, const GUID& value) {
  WriteLine(std::string(key) + "|" + GuidToString(value));
}

void CJobFileWriter::WriteInt(const char* key, int32_t value) {
  WriteLine(std::string(key) + "|" + std::to_string(value));
}

void CJobFileWriter::WriteInt64(const char* key, int64_t value) {
  WriteLine(std::string(key) + "|" + std::to_string(value));
}

void CJobFileWriter::WriteHex(const char* key, uint32_t value) {
  // The prefix, at most eight digits and the terminator take 11 bytes, so the text is never cut.
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%" PRIX32, value);
  WriteLine(std::string(key) + "|" + buf);
}

void CJobFileWriter::WriteBoot() { WriteString(kBootKey, qb::platform::BootId()); }

bool CJobFileReader::ReadLine(std::string& line) {
  if (m_pos >= m_text.size()) return false;
  size_t end = m_text.find('\n', m_pos);
  // A last line without a line end still counts as a line.
  if (end == std::string::npos) end = m_text.size();
  line.assign(m_text, m_pos, end - m_pos);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // May end up one past the size, which the >= test at the top takes as the end.
  m_pos = end + 1;
  return true;
}

int CJobFileReader::ReadKeyValue(std::string& value) {
  std::string line;
  if (!ReadLine(line)) return kJobFileNoLine;
  size_t bar = line.find('|');
  if (bar == std::string::npos) {
    // A line without a bar is still used up and counts as read, which keeps the later fields in
    // step.
    value.clear();
  } else {
    const std::string raw = line.substr(bar + 1);
    value = m_legacyEscapes ? UnescapeLegacy(raw) : CLineText::Decode(raw);
  }
  return 0;
}

bool CJobFileReader::ReadString(std::string& value) { return ReadKeyValue(value) == 0; }

bool CJobFileReader::ReadInt(int32_t& value) {
  int64_t wide = 0;
  if (!ReadInt64(wide)) return false;
  // Limits before narrowing, as a bare cast would keep just the low 32 bits: 4294967297 gives
  // 2147483647 here, not 1.
  if (wide > std::numeric_limits<int32_t>::max()) wide = std::numeric_limits<int32_t>::max();
  if (wide < std::numeric_limits<int32_t>::min()) wide = std::numeric_limits<int32_t>::min();
  value = static_cast<int32_t>(wide);
  return true;
}

bool CJobFileReader::ReadInt64(int64_t& value) {
  std::string text;
  if (ReadKeyValue(text) != 0) return false;
  value = std::strtoll(text.c_str(), nullptr, 10);
  return true;
}

bool CJobFileReader::ReadHex(uint32_t& value) {
  std::string text;
  if (ReadKeyValue(text) != 0) return false;
  unsigned long long wide = std::strtoull(text.c_str(), nullptr, 16);
  // A larger number is limited as well: 0x1FFFFFFFF reads as 0xFFFFFFFF.
  value = wide > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                      : static_cast<uint32_t>(wide);
  return true;
}

bool CJobFileReader::ReadGuid(GUID& value) {
  std::string text;
  if (ReadKeyValue(text) != 0) return false;
  value = GuidFromString(text);
  return true;
}

std::string CJobFileReader::ReadBoot() {
  const std::string key = std::string(kBootKey) + "|";
  std::string line;
  // Unlike the field reads this one checks the key, so it works only once the job has read all its
  // own lines; a mismatch uses up the line.
  if (!ReadLine(line) || !line.starts_with(key)) return std::string();
  return line.substr(key.size());
}

}  // namespace QuilletBackup_Client
