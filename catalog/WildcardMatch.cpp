#include "catalog/WildcardMatch.h"

#include <cstring>
#include <vector>

namespace {

// A text as characters with the byte offset of each; offsets has one more entry, the end.
struct Chars {
  std::vector<char32_t> units;
  std::vector<size_t> offsets;
};

// Decodes UTF-8; a byte that starts no valid sequence stands for itself.
Chars Decode(const char* s) {
  Chars out;
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  size_t n = std::strlen(s);
  size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    char32_t cp = 0x110000 + c;  // a stray byte: outside the code point range
    if (len == 1) {
      cp = c;
    } else if (len > 1 && i + len <= n) {
      char32_t v = c & (0x7F >> len);
      size_t k = 1;
      for (; k < len && (p[i + k] & 0xC0) == 0x80; ++k) v = (v << 6) | (p[i + k] & 0x3F);
      if (k == len) cp = v;
      else len = 1;
    } else {
      len = 1;
    }
    out.units.push_back(cp);
    out.offsets.push_back(i);
    i += len;
  }
  out.offsets.push_back(n);
  return out;
}

// The match over units (code points, or bytes when both texts are ASCII, where each byte is
// its own code point): the result, and in p and t the units where matching stopped.
template <typename Unit>
int MatchUnits(const Unit* pat, size_t pEnd, const Unit* txt, size_t tEnd, size_t& p, size_t& t) {
  p = 0;
  t = 0;
  auto same = [&](size_t pi, size_t ti) {
    return pi < pEnd && (pat[pi] == txt[ti] || (pat[pi] == Unit('?') && txt[ti] != Unit('/')));
  };

  // Up to the first star every character must match.
  while (t < tEnd && !(p < pEnd && pat[p] == Unit('*'))) {
    if (!same(p, t)) return p == pEnd ? -1 : 0;
    ++p;
    ++t;
  }

  size_t pRestart = p;
  size_t tRestart = t;
  bool overrun = false;
  while (t < tEnd) {
    if (p < pEnd && pat[p] == Unit('*')) {
      ++p;
      pRestart = p;
      tRestart = t + 1;
    } else if (same(p, t)) {
      ++p;
      ++t;
    } else {
      if (p == pEnd) overrun = true;
      // The star does not take a separator as its next character.
      if (t + 1 == tRestart && txt[t] == Unit('/')) break;
      p = pRestart;
      t = tRestart;
      ++tRestart;
    }
  }
  while (p < pEnd && pat[p] == Unit('*')) ++p;
  if (p < pEnd) return overrun ? -1 : 0;
  return t == tEnd ? 1 : -1;
}

// The length of s when every byte of it is ASCII, else npos.
size_t AsciiLength(const char* s) {
  size_t n = 0;
  for (; s[n] != '\0'; ++n) {
    if (static_cast<unsigned char>(s[n]) >= 0x80) return static_cast<size_t>(-1);
  }
  return n;
}

}  // namespace

int WildcardMatch(const char* pattern, const char* text, size_t* patternStop, size_t* textStop) {
  if (!pattern || !*pattern) return -1;
  if (!text) text = "";
  size_t p = 0;
  size_t t = 0;
  const size_t patternLength = AsciiLength(pattern);
  const size_t textLength = patternLength == static_cast<size_t>(-1) ? patternLength : AsciiLength(text);
  if (textLength != static_cast<size_t>(-1)) {
    // ASCII on both sides: a byte is a character and its own offset, and nothing is decoded.
    const int result = MatchUnits(pattern, patternLength, text, textLength, p, t);
    if (patternStop) *patternStop = p;
    if (textStop) *textStop = t;
    return result;
  }
  const Chars pc = Decode(pattern);
  const Chars tc = Decode(text);
  const int result = MatchUnits(pc.units.data(), pc.units.size(), tc.units.data(), tc.units.size(), p, t);
  if (patternStop) *patternStop = pc.offsets[p];
  if (textStop) *textStop = tc.offsets[t];
  return result;
}
