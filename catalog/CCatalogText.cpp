#include "catalog/CCatalogText.h"

#include <charconv>
#include <limits>

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte an escape at text[i] stands for, or -1 when text[i] starts no escape we write.
int EscapedByte(std::string_view text, size_t i) {
  if (text[i] != '%' || i + 2 >= text.size()) return -1;
  int hi = HexValue(text[i + 1]);
  int lo = HexValue(text[i + 2]);
  if (hi < 0 || lo < 0) return -1;
  int byte = hi * 16 + lo;
  return byte == '%' || byte == '|' || byte == '\r' || byte == '\n' ? byte : -1;
}

}  // namespace

void CCatalogText::AppendEscaped(std::string& out, std::string_view text) {
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char* code = nullptr;
    switch (text[i]) {
      case '%': code = "%25"; break;
      case '|': code = "%7C"; break;
      case '\r': code = "%0D"; break;
      case '\n': code = "%0A"; break;
      default: continue;
    }
    out.append(text.substr(start, i - start));
    out.append(code, 3);
    start = i + 1;
  }
  out.append(text.substr(start));
}

std::string CCatalogText::Unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    int byte = EscapedByte(text, i);
    if (byte < 0) {
      out.push_back(text[i]);
    } else {
      out.push_back(static_cast<char>(byte));
      i += 2;
    }
  }
  return out;
}

bool CCatalogText::EscapedEquals(std::string_view escaped, std::string_view plain) {
  if (escaped.find('%') == std::string_view::npos) return escaped == plain;
  return Unescape(escaped) == plain;
}

void CCatalogText::AppendDecimal(std::string& out, int64_t value) {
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
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}
