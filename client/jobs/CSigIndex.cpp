/*
 * Mixes keys and keeps each shard's probe runs unbroken when it grows or loses an entry, since a
 * look-up stops at the first empty slot.
 */
#include "client/jobs/CSigIndex.h"

namespace QuilletBackup_Client {

namespace {

constexpr uint32_t kFirstSlots = 8;

}  // namespace

uint64_t CSigIndex::Mix(uint64_t key) {
  key ^= key >> 33;
  key *= 0xff51afd7ed558ccdULL;
  key ^= key >> 33;
  key *= 0xc4ceb9fe1a85ec53ULL;
  key ^= key >> 33;
  return key;
}

void CSigIndex::Grow(Shard& shard) {
  Shard grown;
  // Sizes run 8, 12, 18, 27; first slots scale with the size, so each entry is placed anew from
  // its tag.
  grown.size = shard.size == 0 ? kFirstSlots : shard.size + shard.size / 2;
  grown.slots = std::make_unique<Slot[]>(grown.size);
  grown.count = shard.count;
  for (uint32_t i = 0; i < shard.size; ++i) {
    const Slot slot = shard.slots[i];
    if (slot == 0) continue;
    uint32_t at = Home(grown, SlotTag(slot));
    while (grown.slots[at] != 0) at = Next(grown, at);
    grown.slots[at] = slot;
  }
  shard = std::move(grown);
}

void CSigIndex::RemoveAt(Shard& shard, uint32_t at) {
  for (uint32_t next = Next(shard, at); shard.slots[next] != 0; next = Next(shard, next)) {
    // With at 6 and next 1 in a shard of 8 slots, an entry whose first slot is 7 stays, while one
    // of 5 moves into 6.
    const uint32_t home = Home(shard, SlotTag(shard.slots[next]));
    // The entry may stay when its first slot lies cyclically in (at, next].
    const bool stays = at < next ? (home > at && home <= next) : (home > at || home <= next);
    if (stays) continue;
    shard.slots[at] = shard.slots[next];
    at = next;
  }
  shard.slots[at] = 0;
  --shard.count;
  --m_count;
}

void CSigIndex::Clear() {
  for (Shard& shard : m_shards) shard = Shard{};
  m_count = 0;
}

}  // namespace QuilletBackup_Client
