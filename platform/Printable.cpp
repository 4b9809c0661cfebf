#include "platform/Printable.h"

#include <cstring>

namespace qb::platform {

namespace {

// The escaped form of byte i of text: its own byte (n = 1) or up to 4 characters in form.
size_t EscapeAt(std::string_view text, size_t i, char form[4]) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto c = static_cast<unsigned char>(text[i]);
  // A C1 control in UTF-8 is C2 80..9F; both its bytes are escaped.
  const bool c1Lead = c == 0xC2 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0x80;
  const bool c1Tail = (c & 0xE0) == 0x80 && i > 0 && static_cast<unsigned char>(text[i - 1]) == 0xC2;
  if (c == '\r' || c == '\n') {
    form[0] = '\\';
    form[1] = c == '\r' ? 'r' : 'n';
    return 2;
  }
  if (c < 0x20 || c == 0x7F || c1Lead || c1Tail) {
    form[0] = '\\';
    form[1] = 'x';
    form[2] = kHex[c >> 4];
    form[3] = kHex[c & 0x0F];
    return 4;
  }
  form[0] = static_cast<char>(c);
  return 1;
}

// Whether byte c is written as it is wherever it stands: not a control, and not a C2 (which
// may start a C1 control, whose second byte is escaped with it).
bool StandsAlone(unsigned char c) { return c >= 0x20 && c != 0x7F && c != 0xC2; }

}  // namespace

std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char form[4];
  for (size_t i = 0; i < text.size(); ++i) out.append(form, EscapeAt(text, i, form));
  return out;
}

size_t AppendPrintable(char* out, size_t at, size_t capacity, std::string_view text) {
  const size_t start = at;
  auto overflow = [&] {
    if (start < capacity) out[start] = '\0';
    return std::string_view::npos;
  };
  char form[4];
  size_t i = 0;
  while (i < text.size()) {
    // A run of bytes that stand for themselves whatever is around them goes at once; the
    // others (and the byte after a C2, which may end a C1 control) are looked at one by one.
    size_t run = i;
    while (run < text.size() && StandsAlone(static_cast<unsigned char>(text[run]))) ++run;
    if (run > i) {
      const size_t n = run - i;
      if (at + n >= capacity) return overflow();
      std::memcpy(out + at, text.data() + i, n);
      at += n;
      i = run;
      continue;
    }
    do {
      const size_t n = EscapeAt(text, i, form);
      if (at + n >= capacity) return overflow();
      for (size_t k = 0; k < n; ++k) out[at++] = form[k];
      ++i;
    } while (i < text.size() && static_cast<unsigned char>(text[i - 1]) == 0xC2);
  }
  if (at < capacity) out[at] = '\0';
  return at;
}

}  // namespace qb::platform
