/*
 * Folds, trims, compares and splits rule text byte by byte, with only ASCII letters and blanks
 * treated specially. CRuleTextReader walks its text by position: ReadRawLine cuts the next line
 * and moves on, and ReadLine trims what it cut.
 */
#include "catalog/RuleText.h"

#include "catalog/WildcardMatch.h"
#include "common/FileHelpers.h"
#include "trace/Trace.h"

namespace qb::rules {

namespace {
// Bytes outside a to z, such as those of a multi-byte UTF-8 character, pass unchanged, so folding
// never alters a length.
char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }
}  // namespace

int RuleMgrInfo() {
  static const int code = TbCode(TB_INFO, tbdRegisterCategory("RuleMgr"));
  return code;
}

std::string Trim(std::string_view text) {
  size_t begin = 0;
  // For an all-blank text begin runs up to this end, and the result is empty.
  size_t end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

std::string TrimLeft(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size() && IsBlank(text[begin])) ++begin;
  return std::string(text.substr(begin));
}

std::string ToUpperAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = UpperAscii(c);
  return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (UpperAscii(a[i]) != UpperAscii(b[i])) return false;
  }
  return true;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

bool HasLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

std::string FolderOf(const std::string& path) {
  std::string folder, name;
  SplitPath(path, folder, name);
  return folder;
}

std::string FileNameOf(const std::string& path) {
  std::string folder, name;
  SplitPath(path, folder, name);
  return name;
}

std::string ExtensionOf(const std::string& path) {
  std::string folder, name, ext;
  SplitPath(path, folder, name, ext);
  return ext;
}

bool TypeEntryMatches(const std::string& entry, const std::string& extension,
                      const std::string& fileName) {
  // Entry ".TXT" matches extension ".txt"; an empty entry goes on to WildcardMatch, which gives
  // -1.
  if (!entry.empty() && entry[0] == '.') return EqualsNoCase(entry, extension);
  // The test against 1 matters: -1 also means no match, yet would count as true.
  return WildcardMatch(entry.c_str(), fileName.c_str()) == 1;
}

}  // namespace qb::rules

bool CRuleTextReader::ReadLine(std::string& line) {
  if (!ReadRawLine(line)) return false;
  line = qb::rules::Trim(line);
  return true;
}

bool CRuleTextReader::ReadRawLine(std::string& line) {
  if (m_pos >= m_text.size()) return false;
  size_t eol = m_text.find('\n', m_pos);
  if (eol == std::string_view::npos) eol = m_text.size();
  line.assign(m_text.substr(m_pos, eol - m_pos));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // Steps past the newline, so "a\n" holds one line and "a\n\nb" three. Without a newline this
  // lands beyond the text's end, which the check at the top takes as finished.
  m_pos = eol + 1;
  ++m_line;
  return true;
}
