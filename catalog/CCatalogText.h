// Text pieces of the catalogue file: escaping of names and restore targets, decimal numbers
// and the field tokenizer of a file line. Stateless helpers; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class CCatalogText {
 public:
  // Appends text with "%", "|", CR and LF written as "%25", "%7C", "%0D" and "%0A", so a
  // name can neither shift the fields of a line nor break the line. Other bytes pass.
  static void AppendEscaped(std::string& out, std::string_view text);
  // Undoes AppendEscaped (either case of hex digit); any other "%" stays as it is, so text
  // written before escaping existed reads the same.
  static std::string Unescape(std::string_view text);
  // True when the unescaped text equals plain.
  static bool EscapedEquals(std::string_view escaped, std::string_view plain);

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
