#include "client/jobs/SpareBuffer.h"

#include <utility>

namespace QuilletBackup_Client {

namespace {

// Larger buffers are not held between files.
constexpr size_t kMostSpareBuffer = 65536;

struct Spare {
  std::unique_ptr<uint8_t[]> buffer;
  size_t size = 0;
};
thread_local Spare t_spare;

}  // namespace

std::unique_ptr<uint8_t[]> TakeSpareBuffer(size_t size) {
  if (t_spare.buffer && t_spare.size == size) return std::move(t_spare.buffer);
  return std::unique_ptr<uint8_t[]>(new uint8_t[size]);
}

void GiveBackSpareBuffer(std::unique_ptr<uint8_t[]> buffer, size_t size) {
  if (!buffer || size > kMostSpareBuffer) return;
  t_spare.buffer = std::move(buffer);
  t_spare.size = size;
}

}  // namespace QuilletBackup_Client
