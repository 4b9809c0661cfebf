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

int64_t CCatalogText::ParseDecimal(std::string_view field) {
  size_t i = 0;
  while (i < field.size() && (field[i] == ' ' || (field[i] >= '\t' && field[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < field.size() && (field[i] == '+' || field[i] == '-')) negative = field[i++] == '-';
  uint64_t value = 0;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  bool saturated = false;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '9'; ++i) {
    const auto digit = static_cast<uint64_t>(field[i] - '0');
    if (saturated || value > (limit - digit) / 10) {
      saturated = true;
      continue;
    }
    value = value * 10 + digit;
  }
  if (saturated) {
    return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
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
  if (path.size() < 2 || path[0] != '/') return false;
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
