/*
 * Recycles buffers through a small per-thread array, searched from the newest entry for an exact
 * size match.
 */
#include "client/jobs/SpareBuffer.h"

#include <utility>

namespace QuilletBackup_Client {

namespace {

// Larger buffers are not held between files.
constexpr size_t kMostSpareBytes = 65536;

struct Spare {
  std::unique_ptr<uint8_t[]> buffer;
  size_t size = 0;
};
struct Spares {
  Spare held[kMostSpareBuffers];
  size_t count = 0;  // held[0, count) hold buffers
};
// Buffers still held are freed when the thread ends.
thread_local Spares t_spares;

}  // namespace

std::unique_ptr<uint8_t[]> TakeSpareBuffer(size_t size) {
  Spares& spares = t_spares;
  for (size_t i = spares.count; i-- > 0;) {
    if (spares.held[i].size != size) continue;
    std::unique_ptr<uint8_t[]> buffer = std::move(spares.held[i].buffer);
    --spares.count;
    // The last spare fills the gap so that the held entries stay contiguous: with three held and
    // slot 0 taken, slot 2 moves to slot 0.
    if (i != spares.count) spares.held[i] = std::move(spares.held[spares.count]);
    return buffer;
  }
  return std::unique_ptr<uint8_t[]>(new uint8_t[size]);
}

void GiveBackSpareBuffer(std::unique_ptr<uint8_t[]> buffer, size_t size) {
  Spares& spares = t_spares;
  // A buffer turned away here is freed with the parameter.
  if (!buffer || size > kMostSpareBytes || spares.count == kMostSpareBuffers) return;
  spares.held[spares.count].buffer = std::move(buffer);
  spares.held[spares.count].size = size;
  ++spares.count;
}

}  // namespace QuilletBackup_Client
