/*
 * Writes text with the bytes that would break a line escaped, and reads it back. Both directions
 * rest on EscapeOf and EscapedByte, so a sequence is protected on writing exactly when it would be
 * decoded on reading. For example "a|b%7C" becomes "a%7Cb%257C", and decoding that gives "a|b%7C"
 * again.
 */
#include "common/CLineText.h"

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The escape of a byte that is written escaped, or nullptr.
const char* EscapeOf(char c) {
  switch (c) {
    case '%': return "%25";
    case '|': return "%7C";
    case '\r': return "%0D";
    case '\n': return "%0A";
    default: return nullptr;
  }
}

// The byte an escape at text[i] stands for, or -1 when text[i] starts none that is written.
int EscapedByte(std::string_view text, size_t i) {
  if (text[i] != '%' || i + 2 >= text.size()) return -1;
  const int hi = HexValue(text[i + 1]);
  const int lo = HexValue(text[i + 2]);
  if (hi < 0 || lo < 0) return -1;
  const char byte = static_cast<char>(hi * 16 + lo);
  // Valid hex is not enough: "%41" would be "A", which is not written escaped, so it stays three
  // plain characters.
  return EscapeOf(byte) ? static_cast<unsigned char>(byte) : -1;
}

}  // namespace

void CLineText::AppendEncoded(std::string& out, std::string_view text) {
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char* escape = EscapeOf(text[i]);
    // A "%" that no escape follows reads back as itself.
    if (!escape || (text[i] == '%' && EscapedByte(text, i) < 0)) continue;
    // Copies the run of unescaped bytes since the last escape in one go; the append after the loop
    // adds the tail.
    out.append(text.substr(start, i - start));
    out.append(escape, 3);
    start = i + 1;
  }
  out.append(text.substr(start));
}

std::string CLineText::Encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEncoded(out, text);
  return out;
}

std::string CLineText::Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const int byte = EscapedByte(text, i);
    if (byte < 0) {
      out.push_back(text[i]);
    } else {
      out.push_back(static_cast<char>(byte));
      // Skips the two hex digits, so a decoded "%" is not read again: "%257C" gives "%7C", not
      // "|".
      i += 2;
    }
  }
  return out;
}

bool CLineText::EncodedEquals(std::string_view encoded, std::string_view plain) {
  if (encoded.find('%') == std::string_view::npos) return encoded == plain;
  return Decode(encoded) == plain;
}

std::string CLineText::EncodeEarlierForm(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (const char* escape = EscapeOf(c)) {
      out.append(escape, 3);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool CLineText::HasEarlierForm(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    // Only a "%" that starts no escape is written differently: "50%" stays "50%" now but was
    // "50%25" earlier.
    if (text[i] == '%' && EscapedByte(text, i) < 0) return true;
  }
  return false;
}
