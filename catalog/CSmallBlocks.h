// Small blocks of a few sizes, carved from larger pieces: a block costs its own bytes rounded
// up to the pool's grain, and no allocator header, for what every catalogue item holds (the
// item with its name, its earlier history entries). A block is taken from the free list of
// its size, or from the end of the current piece; a freed block joins its size's list and is
// reused by the next block of that size. The pieces are kept for the life of the pool.
// Thread-safe: one lock guards the lists and pieces (items are freed on any thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

class CSmallBlocks {
 public:
  // The pools of the catalogue: earlier history entries (2-byte grain, so a block's address
  // has its low bit clear) and items with their names (8-byte grain, aligned for an item).
  static CSmallBlocks& History();
  static CSmallBlocks& Items();
  // The largest block of Items().
  static constexpr size_t kMaxItemBytes = 504;

  // Blocks of 1 .. maxBytes bytes, sizes rounded up to grain (a power of two, at most 16).
  CSmallBlocks(size_t grain, size_t maxBytes);
  CSmallBlocks(const CSmallBlocks&) = delete;
  CSmallBlocks& operator=(const CSmallBlocks&) = delete;
  ~CSmallBlocks();

  size_t MaxBytes() const { return m_maxBytes; }
  // A block of bytes bytes (1 .. MaxBytes()); its contents are undefined.
  uint8_t* Take(size_t bytes);
  // Returns a block that Take(bytes) gave.
  void Give(uint8_t* block, size_t bytes);
  // Bytes held in pieces (used and free), for tests.
  size_t HeldBytes() const;

 private:
  // A free block holds the address of the next one of its size in its first bytes; blocks
  // shorter than that are made that long.
  static constexpr size_t kMinBlock = sizeof(uint8_t*);
  static constexpr size_t kPieceBytes = 64 * 1024;

  size_t BlockSize(size_t bytes) const;
  void Push(uint8_t* block, size_t size);

  const size_t m_grain;
  const size_t m_maxBytes;  // a multiple of the grain
  mutable std::mutex m_lock;
  std::vector<uint8_t*> m_free;  // by size / grain: the first free block, or null
  std::vector<uint8_t*> m_pieces;
  uint8_t* m_next = nullptr;  // the unused end of the newest piece
  uint8_t* m_end = nullptr;
};
