// A block of private anonymous memory, mapped at a huge-page boundary and offered to the
// kernel for huge pages, so that filling it takes a few page faults instead of one per 4 KiB.
// Move-only; not thread-safe while written, readable from many threads once filled.
#pragma once

#include <cstddef>

namespace qb::platform {

class AnonymousMemory {
 public:
  AnonymousMemory() = default;
  // At least bytes (rounded up to whole huge pages); empty (no Data) when it cannot be mapped.
  explicit AnonymousMemory(size_t bytes);
  ~AnonymousMemory();
  AnonymousMemory(AnonymousMemory&& other) noexcept;
  AnonymousMemory& operator=(AnonymousMemory&& other) noexcept;
  AnonymousMemory(const AnonymousMemory&) = delete;
  AnonymousMemory& operator=(const AnonymousMemory&) = delete;

  char* Data() const { return m_data; }
  size_t Size() const { return m_size; }

  static constexpr size_t kHugePage = size_t{2} << 20;

 private:
  void Unmap();

  char* m_data = nullptr;
  size_t m_size = 0;
};

}  // namespace qb::platform
