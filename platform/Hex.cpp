/*
 * Converts bytes and numbers to and from hexadecimal text. Both parsers go through HexDigitValue
 * and assign out only after the whole text has been accepted, so a failed parse leaves it as it
 * was.
 */
#include "platform/Hex.h"

namespace qb::platform {

namespace {
constexpr char kHexDigits[] = "0123456789abcdef";
}  // namespace

std::string ToHex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, because a negative char shifted right would index before the digit table.
  for (unsigned char c : bytes) {
    out += kHexDigits[c >> 4];
    out += kHexDigits[c & 15];
  }
  return out;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool FromHex(std::string_view hex, std::string& out) {
  if (hex.size() % 2 != 0) return false;
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = HexDigitValue(hex[i]), lo = HexDigitValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes += static_cast<char>(hi << 4 | lo);
  }
  out = std::move(bytes);
  return true;
}

// Each digit shifts the value by four bits: "1F" gives 1, then 1 * 16 + 15 = 31. More than 16
// digits would push the first ones out, so maxDigits should not exceed 16.
bool ParseHexNumber(std::string_view hex, size_t maxDigits, uint64_t& out) {
  if (hex.empty() || hex.size() > maxDigits) return false;
  uint64_t value = 0;
  for (char c : hex) {
    const int d = HexDigitValue(c);
    if (d < 0) return false;
    value = value << 4 | static_cast<uint64_t>(d);
  }
  out = value;
  return true;
}

}  // namespace qb::platform
