// The index of CSigStore: path hashes to the non-zero places of their records, in 12 bytes a
// slot at most four fifths full. A key is known by 40 of its hash's bits (a shard and a tag),
// so two paths may share an entry; the store confirms every place against the record's own
// path. The table is split into shards, each an open-addressing table (linear probing) that
// grows by half on its own, so a growing index never holds two copies of all its entries.
// Not thread-safe: CSigStore's lock guards it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace QuilletBackup_Client {

class CSigIndex {
 public:
  CSigIndex() = default;
  CSigIndex(const CSigIndex&) = delete;
  CSigIndex& operator=(const CSigIndex&) = delete;

  // The value of key's entry, or 0 when the index holds none.
  uint64_t Find(uint64_t key) const;
  // Gives key's entry the value (not 0); returns the value it had, or 0.
  uint64_t Set(uint64_t key, uint64_t value);
  // Removes key's entry; returns the value it had, or 0.
  uint64_t Erase(uint64_t key);
  size_t Size() const { return m_count; }
  void Clear();

  // Calls visit(value) for every entry; visit must not change the index.
  template <class Visit>
  void ForEachValue(Visit visit) const {
    for (const Shard& shard : m_shards) {
      for (uint32_t i = 0; i < shard.size; ++i) {
        if (!shard.slots[i].IsEmpty()) visit(shard.slots[i].Value());
      }
    }
  }

 private:
  // Three words, so that a slot takes 12 bytes.
  struct Slot {
    uint32_t tag = 0;
    uint32_t low = 0;
    uint32_t high = 0;  // low and high both 0 mark an empty slot

    bool IsEmpty() const { return low == 0 && high == 0; }
    uint64_t Value() const { return uint64_t{high} << 32 | low; }
  };
  struct Shard {
    std::unique_ptr<Slot[]> slots;  // null while the shard is empty
    uint32_t size = 0;
    uint32_t count = 0;
  };
  static constexpr unsigned kShardBits = 8;

  // The key's bits mixed: the shard from the top ones, the tag from the next 32.
  static uint64_t Mix(uint64_t key);
  Shard& ShardOf(uint64_t mixed) { return m_shards[mixed >> (64 - kShardBits)]; }
  const Shard& ShardOf(uint64_t mixed) const { return m_shards[mixed >> (64 - kShardBits)]; }
  static uint32_t TagOf(uint64_t mixed) { return static_cast<uint32_t>(mixed >> (32 - kShardBits)); }
  // The first slot a tag may lie in.
  static uint32_t Home(const Shard& shard, uint32_t tag) {
    return static_cast<uint32_t>((uint64_t{tag} * shard.size) >> 32);
  }
  // The index of the slot that holds tag in shard, or of the empty slot where it would go.
  static uint32_t Probe(const Shard& shard, uint32_t tag);
  static void Grow(Shard& shard);

  std::array<Shard, size_t{1} << kShardBits> m_shards;
  size_t m_count = 0;
};

}  // namespace QuilletBackup_Client
