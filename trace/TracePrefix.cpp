/*
 * Builds the fixed-layout head of a trace line by moving one write pointer through the caller's
 * buffer. The size is checked once, before the first byte, so the helpers write without a bound of
 * their own and each returns the position after its text. They add no NUL; FormatTracePrefix ends
 * the string itself.
 */
#include "trace/TracePrefix.h"

#include <charconv>
#include <cstring>

namespace {

// The longest number printf makes of a 64-bit value, with its sign.
constexpr size_t kNumberChars = 21;

// value right-aligned in width: padded with blanks before its sign, or with zeros after it.
char* PutDecimal(char* p, int64_t value, size_t width, char pad) {
  char digits[kNumberChars];
  // Negating as unsigned also gives the right magnitude for the lowest int64_t, which has no
  // positive counterpart. With width 4, -5 becomes "-005" with zeros and "  -5" with blanks; a
  // longer number is written whole.
  const uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  const size_t count = static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, magnitude).ptr - digits);
  const size_t length = count + (value < 0 ? 1 : 0);
  const size_t fill = width > length ? width - length : 0;
  if (pad == '0') {
    if (value < 0) *p++ = '-';
    std::memset(p, '0', fill);
    p += fill;
  } else {
    std::memset(p, ' ', fill);
    p += fill;
    if (value < 0) *p++ = '-';
  }
  std::memcpy(p, digits, count);
  return p + count;
}

char* PutText(char* p, std::string_view text) {
  std::memcpy(p, text.data(), text.size());
  return p + text.size();
}

}  // namespace

int FormatTracePrefix(char* out, size_t capacity, const TracePrefixFields& f) {
  const std::string_view level = f.levelName ? f.levelName : "";
  // Every field at its widest, and the fixed text between them.
  const size_t most = f.logName.size() + level.size() + 9 * kNumberChars + 32;
  // The test uses the upper bound, not the real length, and equality fails too because the NUL
  // needs a byte. With both names empty the bound is 221, so capacity must be at least 222.
  if (most >= capacity) return -1;
  char* p = out;
  p = PutText(p, f.logName);
  *p++ = ' ';
  p = PutDecimal(p, f.time.month, 2, ' ');
  *p++ = '-';
  p = PutDecimal(p, f.time.day, 2, ' ');
  *p++ = '-';
  p = PutDecimal(p, f.time.year, 4, ' ');
  *p++ = ' ';
  p = PutDecimal(p, f.time.hour, 2, ' ');
  *p++ = ':';
  p = PutDecimal(p, f.time.minute, 2, '0');
  *p++ = ':';
  p = PutDecimal(p, f.time.second, 2, '0');
  *p++ = '.';
  p = PutDecimal(p, f.time.millisecond, 3, '0');
  *p++ = ' ';
  p = PutText(p, level);
  for (size_t n = level.size(); n < 5; ++n) *p++ = ' ';
  *p++ = '(';
  char hex[8];
  const size_t hexCount = static_cast<size_t>(std::to_chars(hex, hex + sizeof hex, f.threadId, 16).ptr - hex);
  // Thread 0x1a2 gives "01a2"; longer ids keep all their digits, up to eight.
  for (size_t n = hexCount; n < 4; ++n) *p++ = '0';
  p = PutText(p, std::string_view(hex, hexCount));
  *p++ = ')';
  *p++ = '(';
  p = PutDecimal(p, f.cpuSinceLastMs, 4, '0');
  p = PutText(p, "ms ");
  p = PutDecimal(p, f.cpuTotalMs, 6, '0');
  p = PutText(p, "ms ");
  p = PutDecimal(p, f.cpuPercent, 0, ' ');
  p = PutText(p, "%) - ");
  *p = '\0';
  return static_cast<int>(p - out);
}
