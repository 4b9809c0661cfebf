// The index of CSigStore: path hashes to the places of their records, in 8 bytes a slot at
// most four fifths full. A slot holds a 24-bit tag of its key's hash and a place below 2^40;
// a key is known by 32 of its hash's bits (a shard and the tag), so keys of different paths
// may share them. Every look-up therefore asks the caller to judge each entry of the key's
// tag against the record it points at: the entry whose record is the path's answers, and an
// entry whose record is damaged leaves the index. The table is split into shards, each an
// open-addressing table (linear probing, each entry's first slot from its tag) that grows by
// half on its own, so a growing index never holds two copies of all its entries.
// Not thread-safe: CSigStore's lock guards it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace QuilletBackup_Client {

class CSigIndex {
 public:
  // Values are places below this (and not 0).
  static constexpr uint64_t kValueLimit = uint64_t{1} << 40;

  // What the caller says of an entry of the key's tag.
  enum class Verdict {
    kOther,    // another key's entry
    kMatch,    // the key's entry
    kDamaged,  // no one's: it leaves the index
  };

  CSigIndex() = default;
  CSigIndex(const CSigIndex&) = delete;
  CSigIndex& operator=(const CSigIndex&) = delete;

  // The value of key's entry (the one judge(value) calls a match), or 0 when there is none.
  template <class Judge>
  uint64_t Find(uint64_t key, Judge judge) {
    return Visit(key, judge, kKeep, 0);
  }
  // Gives key's entry the value (not 0, below kValueLimit), in place of the entry judge
  // calls a match; returns the value that entry had, or 0 when key had none.
  template <class Judge>
  uint64_t Set(uint64_t key, uint64_t value, Judge judge) {
    return Visit(key, judge, kPut, value);
  }
  // Removes key's entry; returns the value it had, or 0.
  template <class Judge>
  uint64_t Erase(uint64_t key, Judge judge) {
    return Visit(key, judge, kRemove, 0);
  }
  size_t Size() const { return m_count; }
  void Clear();

  // Calls visit(value) for every entry; visit must not change the index.
  template <class Visit>
  void ForEachValue(Visit visit) const {
    for (const Shard& shard : m_shards) {
      for (uint32_t i = 0; i < shard.size; ++i) {
        if (shard.slots[i] != 0) visit(ValueOf(shard.slots[i]));
      }
    }
  }

  // The 32 bits of key's hash that its slot keeps (shard and tag): keys that share them meet
  // in one run of slots. For tests.
  static uint32_t IdentityOf(uint64_t key) { return static_cast<uint32_t>(Mix(key) >> 32); }

 private:
  // A slot: the tag in the top 24 bits, the value in the low 40; 0 when empty.
  using Slot = uint64_t;
  struct Shard {
    std::unique_ptr<Slot[]> slots;  // null while the shard is empty
    uint32_t size = 0;
    uint32_t count = 0;
  };
  static constexpr unsigned kShardBits = 8;
  static constexpr unsigned kTagBits = 24;
  static constexpr unsigned kValueBits = 40;
  enum Action { kKeep, kPut, kRemove };

  // The key's bits mixed: the shard from the top ones, the tag from the next 24.
  static uint64_t Mix(uint64_t key);
  Shard& ShardOf(uint64_t mixed) { return m_shards[mixed >> (64 - kShardBits)]; }
  static uint32_t TagOf(uint64_t mixed) {
    return static_cast<uint32_t>(mixed >> (64 - kShardBits - kTagBits)) & ((uint32_t{1} << kTagBits) - 1);
  }
  static uint32_t SlotTag(Slot slot) { return static_cast<uint32_t>(slot >> kValueBits); }
  static uint64_t ValueOf(Slot slot) { return slot & (kValueLimit - 1); }
  static Slot MakeSlot(uint32_t tag, uint64_t value) { return Slot{tag} << kValueBits | value; }
  // The first slot a tag may lie in.
  static uint32_t Home(const Shard& shard, uint32_t tag) {
    return static_cast<uint32_t>((uint64_t{tag} * shard.size) >> kTagBits);
  }
  static uint32_t Next(const Shard& shard, uint32_t i) { return i + 1 == shard.size ? 0 : i + 1; }
  // Empties slot at, moving back each later entry of its run that the hole would cut off
  // from its first slot.
  void RemoveAt(Shard& shard, uint32_t at);
  static void Grow(Shard& shard);
  // Walks key's run: judges each entry of its tag (dropping damaged ones) and acts on the
  // match, or for kPut on the empty slot that ends the run.
  template <class Judge>
  uint64_t Visit(uint64_t key, Judge& judge, Action action, uint64_t value);

  std::array<Shard, size_t{1} << kShardBits> m_shards;
  size_t m_count = 0;
};

template <class Judge>
uint64_t CSigIndex::Visit(uint64_t key, Judge& judge, Action action, uint64_t value) {
  const uint64_t mixed = Mix(key);
  Shard& shard = ShardOf(mixed);
  // Grows past four fifths full, so a run always ends at an empty slot.
  if (action == kPut && uint64_t{shard.count + 1} * 5 > uint64_t{shard.size} * 4) Grow(shard);
  if (shard.size == 0) return 0;
  const uint32_t tag = TagOf(mixed);
  for (uint32_t i = Home(shard, tag);;) {
    const Slot slot = shard.slots[i];
    if (slot == 0) {
      if (action == kPut) {
        shard.slots[i] = MakeSlot(tag, value);
        ++shard.count;
        ++m_count;
      }
      return 0;
    }
    if (SlotTag(slot) == tag) {
      switch (judge(ValueOf(slot))) {
        case Verdict::kMatch:
          if (action == kPut) shard.slots[i] = MakeSlot(tag, value);
          if (action == kRemove) RemoveAt(shard, i);
          return ValueOf(slot);
        case Verdict::kDamaged:
          // A later entry of the run may now stand in slot i.
          RemoveAt(shard, i);
          continue;
        case Verdict::kOther:
          break;
      }
    }
    i = Next(shard, i);
  }
}

}  // namespace QuilletBackup_Client
