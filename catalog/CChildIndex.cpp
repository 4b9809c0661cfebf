/*
 * Keeps the probe table consistent as positions come and go. A search ends at an empty slot, so
 * Insert grows the table before it fills, and Erase closes the gap it leaves.
 */
#include "catalog/CChildIndex.h"

namespace {
constexpr size_t kFirstSize = 32;
}

uint32_t CChildIndex::Hash(std::string_view name) {
  uint32_t hash = kHashStart;
  for (char c : name) hash = HashByte(hash, static_cast<unsigned char>(c));
  return hash;
}

void CChildIndex::Place(uint32_t position, uint32_t hash) {
  const size_t mask = m_slots.size() - 1;
  size_t i = hash & mask;
  while (m_slots[i] != 0) i = (i + 1) & mask;
  m_slots[i] = position + 1;
}

void CChildIndex::Grow(const HashAt& hashAt) {
  std::vector<uint32_t> old;
  old.swap(m_slots);
  // Doubling keeps the size a power of two, which the mask needs. Slots hold no hashes, so hashAt
  // supplies them again.
  m_slots.assign(old.empty() ? kFirstSize : old.size() * 2, 0);
  for (uint32_t entry : old) {
    if (entry != 0) Place(entry - 1, hashAt(entry - 1));
  }
}

void CChildIndex::Insert(uint32_t position, uint32_t hash, const HashAt& hashAt) {
  // With 32 slots the 24th entry fits (96 > 96 fails); the 25th doubles the table first.
  if ((static_cast<size_t>(m_count) + 1) * 4 > m_slots.size() * 3) Grow(hashAt);
  Place(position, hash);
  ++m_count;
}

void CChildIndex::Erase(uint32_t position, uint32_t hash, const HashAt& hashAt) {
  if (m_slots.empty()) return;
  const size_t mask = m_slots.size() - 1;
  size_t hole = hash & mask;
  while (m_slots[hole] != position + 1) {
    if (m_slots[hole] == 0) return;
    hole = (hole + 1) & mask;
  }
  // Backward-shift deletion: an entry after the hole moves into it unless its home slot lies
  // cyclically between the hole and itself.
  for (size_t next = (hole + 1) & mask; m_slots[next] != 0; next = (next + 1) & mask) {
    const size_t home = hashAt(m_slots[next] - 1) & mask;
    const bool stays = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
    if (stays) continue;
    m_slots[hole] = m_slots[next];
    hole = next;
  }
  m_slots[hole] = 0;
  --m_count;
  // Renumbering comes last: hashAt still takes the old positions above. Erasing position 2 turns
  // entry 5 (position 4) into 4.
  for (uint32_t& entry : m_slots) {
    if (entry > position + 1) --entry;
  }
}
