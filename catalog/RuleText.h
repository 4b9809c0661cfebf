// Text helpers of the rules engine. File types and rule words compare without regard to
// (ASCII) case; paths compare exactly, as Linux file systems do. All functions are pure.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qb::rules {

// The trace code of the "RuleMgr" category at level INFO.
int RuleMgrInfo();

std::string Trim(std::string_view text);
// The text without its leading blanks.
std::string TrimLeft(std::string_view text);
std::string ToUpperAscii(std::string_view text);
bool EqualsNoCase(std::string_view a, std::string_view b);
bool StartsWith(std::string_view text, std::string_view prefix);
bool StartsWithNoCase(std::string_view text, std::string_view prefix);
bool HasLineBreak(std::string_view text);

// The parts of a path as SplitPath gives them: the folder with its trailing "/", the name
// with its extension, and the extension with its dot.
std::string FolderOf(const std::string& path);
std::string FileNameOf(const std::string& path);
std::string ExtensionOf(const std::string& path);

// A type-list entry against a file: an entry that begins with "." is compared with the
// extension without regard to case; any other entry is a wildcard pattern for the whole
// file name, compared exactly.
bool TypeEntryMatches(const std::string& entry, const std::string& extension,
                      const std::string& fileName);

}  // namespace qb::rules

// The lines of a text, read one at a time and trimmed (so "\r" line ends go too). Reads
// from a text it does not own; one reader belongs to one thread.
class CRuleTextReader {
 public:
  explicit CRuleTextReader(std::string_view text) : m_text(text) {}
  // The next line; false at the end of the text.
  bool ReadLine(std::string& line);
  // The next line with only its line end removed; false at the end of the text.
  bool ReadRawLine(std::string& line);
  // The number of the line read last (1 for the first).
  size_t LineNumber() const { return m_line; }

 private:
  std::string_view m_text;
  size_t m_pos = 0;
  size_t m_line = 0;
};
