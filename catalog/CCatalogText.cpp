/*
 * Turns numbers into decimal text and back, cuts a line into fields and checks paths. The
 * tokenizer keeps its position between calls and gives out one field at a time. Fields are views
 * into the caller's line, so that text must outlive them.
 */
#include "catalog/CCatalogText.h"

#include <charconv>
#include <limits>

void CCatalogText::AppendDecimal(std::string& out, int64_t value) {
  // The longest value, -9223372036854775808, has 20 characters, so the conversion always fits; no
  // zero byte is written and the length comes from result.ptr.
  char buf[24];
  auto result = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, result.ptr);
}

bool CCatalogText::ParseNumber(std::string_view field, int64_t low, int64_t high, int64_t& value) {
  size_t i = 0;
  while (i < field.size() && (field[i] == ' ' || field[i] == '\t')) ++i;
  bool negative = false;
  if (i < field.size() && (field[i] == '+' || field[i] == '-')) negative = field[i++] == '-';
  if (i == field.size()) return false;
  // Accumulated as a negative number, whose range reaches the lowest int64_t.
  int64_t magnitude = 0;
  for (; i < field.size(); ++i) {
    if (field[i] < '0' || field[i] > '9') return false;
    const int digit = field[i] - '0';
    // Tested before multiplying, as signed overflow is undefined: at -922337203685477580 a next
    // digit 8 still fits, while 9 moves the limit to -922337203685477579 and is refused.
    if (magnitude < (std::numeric_limits<int64_t>::min() + digit) / 10) return false;
    magnitude = magnitude * 10 - digit;
  }
  if (!negative && magnitude == std::numeric_limits<int64_t>::min()) return false;
  const int64_t number = negative ? magnitude : -magnitude;
  if (number < low || number > high) return false;
  value = number;
  return true;
}

CCatalogTokenizer::Result CCatalogTokenizer::Next(std::string_view& field) {
  while (m_pos < m_line.size() && m_line[m_pos] == '|') ++m_pos;
  if (m_pos >= m_line.size()) {
    field = std::string_view();
    if (m_endReported) return kPastEnd;
    m_endReported = true;
    return kEnd;
  }
  size_t end = m_line.find('|', m_pos);
  if (end == std::string_view::npos) end = m_line.size();
  field = m_line.substr(m_pos, end - m_pos);
  m_pos = end < m_line.size() ? end + 1 : end;
  return kField;
}

std::string_view CCatalogTokenizer::Rest() const { return m_line.substr(m_pos); }

bool CCatalogText::IsCleanAbsolutePath(std::string_view path) {
  if (path.size() < 2 || path[0] != '/' || path.find('\0') != std::string_view::npos) return false;
  size_t start = 1;
  // Running on while start equals the size catches a trailing slash: "/a/" ends with an empty part
  // and is refused.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}
