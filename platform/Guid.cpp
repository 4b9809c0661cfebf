/*
 * Hands out kernel randomness as GUIDs and converts GUIDs to and from text. NewGuid draws 16 bytes
 * from a per-thread pool that RandomBytes refills, then stamps the version and variant bits; the
 * text functions work on plain byte arrays and share no state. The braced forms wrap the plain
 * ones.
 */
#include "platform/Guid.h"

#include <pthread.h>
#include <sys/random.h>

#include <cstring>
#include <mutex>

#include "platform/Hex.h"
#include "platform/Retry.h"

namespace qb::platform {

bool RandomBytes(void* out, size_t size) {
  auto* p = static_cast<uint8_t*>(out);
  // getrandom may return fewer bytes than asked for, so the loop goes on from where the last call
  // stopped.
  for (size_t done = 0; done < size;) {
    const ssize_t n = RetryOnEintr([&] { return ::getrandom(p + done, size - done, 0); });
    if (n < 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

namespace {

// Random bytes for this thread's next GUIDs, asked of the kernel a batch at a time; a child of
// fork drops the forking thread's batch, so parent and child never share one.
struct GuidPool {
  uint8_t bytes[256];
  size_t left = 0;
};
thread_local GuidPool t_guidPool;
std::once_flag g_dropPoolOnFork;

// Needs size <= 256, the whole pool. A remainder too small for the request is dropped by the
// refill; 16-byte GUIDs use up a batch exactly, 16 to a kernel call.
bool TakeGuidBytes(uint8_t* out, size_t size) {
  std::call_once(g_dropPoolOnFork, [] { pthread_atfork(nullptr, nullptr, [] { t_guidPool.left = 0; }); });
  GuidPool& pool = t_guidPool;
  if (pool.left < size) {
    if (!RandomBytes(pool.bytes, sizeof pool.bytes)) return false;
    pool.left = sizeof pool.bytes;
  }
  // Bytes are taken front to back: left = 256 gives offset 0, left = 240 gives offset 16. Each
  // taken range is zeroed, so the pool keeps no copy of a GUID it gave out.
  uint8_t* taken = pool.bytes + sizeof pool.bytes - pool.left;
  std::memcpy(out, taken, size);
  std::memset(taken, 0, size);
  pool.left -= size;
  return true;
}

}  // namespace

GuidBytes NewGuid() {
  GuidBytes g{};
  if (!TakeGuidBytes(g.data(), g.size())) RandomBytes(g.data(), g.size());
  // The high half of byte 6 becomes 4 (version) and the top two bits of byte 8 become 10
  // (variant): 0xFF turns into 0x4F and 0xBF.
  g[6] = static_cast<uint8_t>((g[6] & 0x0F) | 0x40);
  g[8] = static_cast<uint8_t>((g[8] & 0x3F) | 0x80);
  return g;
}

std::string GuidToString(const GuidBytes& g) {
  // Upper-case digits in the groups 8-4-4-4-12; built by hand, as every job step names its job.
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text(36, '-');
  size_t at = 0;
  for (size_t i = 0; i < g.size(); ++i) {
    // The text starts as 36 hyphens, so stepping over a position leaves one there.
    if (i == 4 || i == 6 || i == 8 || i == 10) ++at;
    text[at++] = kDigits[g[i] >> 4];
    text[at++] = kDigits[g[i] & 15];
  }
  return text;
}

bool ParseGuid(const std::string& text, GuidBytes& out) {
  if (text.size() != 36) return false;
  size_t byte = 0;
  for (size_t i = 0; i < 36;) {
    // Each group has an even number of digits, so a pair read below never runs into a hyphen
    // position.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return false;
      ++i;
      continue;
    }
    int v = 0;
    for (int k = 0; k < 2; ++k, ++i) {
      const int d = HexDigitValue(text[i]);
      if (d < 0) return false;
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
