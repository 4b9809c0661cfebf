#include "platform/Guid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>

namespace qb::platform {

GuidBytes NewGuid() {
  GuidBytes g{};
  size_t done = 0;
  while (done < g.size()) {
    ssize_t n = getrandom(g.data() + done, g.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += static_cast<size_t>(n);
  }
  g[6] = static_cast<uint8_t>((g[6] & 0x0F) | 0x40);
  g[8] = static_cast<uint8_t>((g[8] & 0x3F) | 0x80);
  return g;
}

std::string GuidToString(const GuidBytes& g) {
  char buf[37];
  std::snprintf(buf, sizeof buf,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", g[0], g[1],
                g[2], g[3], g[4], g[5], g[6], g[7], g[8], g[9], g[10], g[11], g[12], g[13], g[14],
                g[15]);
  return std::string(buf, 36);
}

bool ParseGuid(const std::string& text, GuidBytes& out) {
  if (text.size() != 36) return false;
  size_t byte = 0;
  for (size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return false;
      ++i;
      continue;
    }
    int v = 0;
    for (int k = 0; k < 2; ++k, ++i) {
      char c = text[i];
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else return false;
      v = v * 16 + d;
    }
    out[byte++] = static_cast<uint8_t>(v);
  }
  return true;
}

std::string NewGuidString() { return GuidToString(NewGuid()); }

std::string GuidToBracedString(const GuidBytes& guid) { return "{" + GuidToString(guid) + "}"; }

bool ParseBracedGuid(const std::string& text, GuidBytes& out) {
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
  return ParseGuid(text.substr(1, 36), out);
}

}  // namespace qb::platform
