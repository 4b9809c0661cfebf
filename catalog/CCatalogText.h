// Text pieces of the catalogue file: decimal numbers and the field tokenizer of a file line
// (names and restore targets are in CLineText's form). Stateless helpers; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class CCatalogText {
 public:
  static void AppendDecimal(std::string& out, int64_t value);
  // A whole field that is a decimal number (leading blanks, an optional sign, at least one
  // digit and nothing after them) between low and high; false for anything else.
  static bool ParseNumber(std::string_view field, int64_t low, int64_t high, int64_t& value);

  // An absolute path none of whose components is empty, "." or "..", without a zero byte.
  static bool IsCleanAbsolutePath(std::string_view path);
};

// Cuts a file line into fields on "|", skipping empty fields (two separators in a row count
// as one). The end of the line is reported once; asking again is an error.
class CCatalogTokenizer {
 public:
  enum Result { kField, kEnd, kPastEnd };

  explicit CCatalogTokenizer(std::string_view line) : m_line(line) {}

  Result Next(std::string_view& field);
  // What follows the separator after the last field returned ("" when nothing does).
  std::string_view Rest() const;

 private:
  std::string_view m_line;
  size_t m_pos = 0;
  bool m_endReported = false;
};
