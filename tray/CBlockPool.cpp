/*
 * Serves allocations by moving a pointer through the newest block, and starts another block when
 * the rest is too small, leaving that rest unused.
 */
#include "tray/CBlockPool.h"

#include <cstdint>

void* CBlockPool::Alloc(size_t n, size_t align) {
  // Address 13 with align 8 skips (8 - 5) % 8 = 3 bytes; an aligned address skips 0.
  const size_t skip = (align - reinterpret_cast<uintptr_t>(m_pNext) % align) % align;
  if (m_pNext == nullptr || skip + n > m_nBytesLeft) {
    const size_t size = n > m_nBlockSize ? n : m_nBlockSize;
    const size_t units = (size + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
    m_blocks.push_back(std::make_unique_for_overwrite<std::max_align_t[]>(units));
    m_pNext = reinterpret_cast<unsigned char*>(m_blocks.back().get());
    m_nBytesLeft = units * sizeof(std::max_align_t);
  } else {
    m_pNext += skip;
    m_nBytesLeft -= skip;
  }
  void* piece = m_pNext;
  m_pNext += n;
  m_nBytesLeft -= n;
  return piece;
}

void CBlockPool::Reset() {
  m_blocks.clear();
  m_nBytesLeft = 0;
  m_pNext = nullptr;
}
