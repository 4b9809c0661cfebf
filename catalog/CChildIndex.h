// An index of a directory's children by name: an open-addressing table (linear probing) of
// positions in the directory's child list, so that a folder of any size finds a child in
// constant time on average. The table holds positions only (four bytes a slot); the names
// and their hashes stay with the children, reached through a callback when the table grows
// or an entry is removed.
// Not thread-safe: the catalogue's lock guards it together with the tree.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

class CChildIndex {
 public:
  // The name hash of the child at a position of the list.
  using HashAt = std::function<uint32_t(uint32_t position)>;

  // Name hashes, fed byte by byte (FNV-1a), so an escaped name can be hashed as it is
  // decoded.
  static constexpr uint32_t kHashStart = 2166136261u;
  static uint32_t HashByte(uint32_t hash, unsigned char byte) { return (hash ^ byte) * 16777619u; }
  static uint32_t Hash(std::string_view name);

  // The first position, among those whose hash leads to the same slots, for which
  // matches(position) holds; -1 when none does.
  template <class Matches>
  int64_t Find(uint32_t hash, Matches matches) const {
    if (m_slots.empty()) return -1;
    const size_t mask = m_slots.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      const uint32_t entry = m_slots[i];
      if (entry == 0) return -1;
      if (matches(entry - 1)) return entry - 1;
    }
  }

  // Adds position (whose name has hash); the table grows when it is three quarters full.
  void Insert(uint32_t position, uint32_t hash, const HashAt& hashAt);
  // Removes position (whose name has hash) and moves every later position down by one, as
  // erasing it from the child list does. Call before the list is changed.
  void Erase(uint32_t position, uint32_t hash, const HashAt& hashAt);
  uint32_t Count() const { return m_count; }

 private:
  void Place(uint32_t position, uint32_t hash);
  void Grow(const HashAt& hashAt);

  std::vector<uint32_t> m_slots;  // position + 1; 0 marks an empty slot; size a power of two
  uint32_t m_count = 0;
};
