// Memory handed out in pieces from large blocks and freed all at once: the sorter's keys and
// nodes. Not thread-safe; one pool per kind of allocation of one owner.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

class CBlockPool {
 public:
  explicit CBlockPool(size_t blockSize) : m_nBlockSize(blockSize) {}
  CBlockPool(const CBlockPool&) = delete;
  CBlockPool& operator=(const CBlockPool&) = delete;

  // n bytes at a multiple of align (a power of two, at most alignof(std::max_align_t)); a
  // request larger than the block size gets a block of its own size.
  void* Alloc(size_t n, size_t align = alignof(std::max_align_t));
  // Frees every block.
  void Reset();
  size_t GetBlockCount() const { return m_blocks.size(); }

 private:
  const size_t m_nBlockSize;
  std::vector<std::unique_ptr<std::max_align_t[]>> m_blocks;
  size_t m_nBytesLeft = 0;     // in the current block
  unsigned char* m_pNext = nullptr;  // next free byte of the current block
};
