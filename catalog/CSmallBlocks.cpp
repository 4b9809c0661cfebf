/*
 * Keeps free blocks in one stack per block size, linked through the blocks themselves. Take and
 * Give find the stack by rounding the byte count with BlockSize and dividing by the grain. Nothing
 * in a block records its size, so Give must get the same count that Take got.
 */
#include "catalog/CSmallBlocks.h"

#include <cassert>
#include <cstring>
#include <new>

CSmallBlocks& CSmallBlocks::History() {
  // Never destroyed: items may be freed by threads that outlive static destruction.
  static CSmallBlocks* const pool = new CSmallBlocks(2, 48);
  return *pool;
}

CSmallBlocks& CSmallBlocks::Items() {
  static CSmallBlocks* const pool = new CSmallBlocks(8, kMaxItemBytes);
  return *pool;
}

CSmallBlocks::CSmallBlocks(size_t grain, size_t maxBytes)
    : m_grain(grain),
      m_maxBytes((maxBytes + grain - 1) & ~(grain - 1)),
      m_free(m_maxBytes / grain + 1, nullptr) {
  assert(grain != 0 && (grain & (grain - 1)) == 0 && grain <= 16 && m_maxBytes <= kPieceBytes);
}

CSmallBlocks::~CSmallBlocks() {
  for (uint8_t* piece : m_pieces) ::operator delete(piece);
}

size_t CSmallBlocks::BlockSize(size_t bytes) const {
  // With a grain of 2, a request for 13 bytes takes 14 and one for 3 takes 8, the room a link
  // needs.
  return bytes < kMinBlock ? kMinBlock : (bytes + m_grain - 1) & ~(m_grain - 1);
}

void CSmallBlocks::Push(uint8_t* block, size_t size) {
  // Copied bytewise because a block of a 2-byte grain need not be aligned for a pointer.
  std::memcpy(block, &m_free[size / m_grain], sizeof(uint8_t*));
  m_free[size / m_grain] = block;
}

uint8_t* CSmallBlocks::Take(size_t bytes) {
  assert(bytes >= 1 && bytes <= m_maxBytes);
  const size_t size = BlockSize(bytes);
  std::lock_guard hold(m_lock);
  if (uint8_t* block = m_free[size / m_grain]) {
    std::memcpy(&m_free[size / m_grain], block, sizeof(uint8_t*));
    return block;
  }
  if (static_cast<size_t>(m_end - m_next) < size) {
    // What is left of the piece goes to the free lists it fits, so no byte is lost.
    while (static_cast<size_t>(m_end - m_next) >= kMinBlock) {
      const size_t rest = static_cast<size_t>(m_end - m_next);
      const size_t piece = rest > m_maxBytes ? m_maxBytes : rest;
      Push(m_next, piece);
      m_next += piece;
    }
    // Room is reserved before the piece is allocated, so the push_back below cannot throw and leak
    // it.
    m_pieces.reserve(m_pieces.size() + 1);
    m_next = static_cast<uint8_t*>(::operator new(kPieceBytes));
    m_end = m_next + kPieceBytes;
    m_pieces.push_back(m_next);
  }
  uint8_t* block = m_next;
  m_next += size;
  return block;
}

void CSmallBlocks::Give(uint8_t* block, size_t bytes) {
  if (!block) return;
  assert(bytes >= 1 && bytes <= m_maxBytes);
  const size_t size = BlockSize(bytes);
  std::lock_guard hold(m_lock);
  Push(block, size);
}

size_t CSmallBlocks::HeldBytes() const {
  std::lock_guard hold(m_lock);
  return m_pieces.size() * kPieceBytes;
}
