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

uint32_t CSigIndex::Probe(const Shard& shard, uint32_t tag) {
  for (uint32_t i = Home(shard, tag);;) {
    const Slot& slot = shard.slots[i];
    if (slot.IsEmpty() || slot.tag == tag) return i;
    if (++i == shard.size) i = 0;
  }
}

uint64_t CSigIndex::Find(uint64_t key) const {
  const uint64_t mixed = Mix(key);
  const Shard& shard = ShardOf(mixed);
  if (shard.size == 0) return 0;
  return shard.slots[Probe(shard, TagOf(mixed))].Value();
}

void CSigIndex::Grow(Shard& shard) {
  Shard grown;
  grown.size = shard.size == 0 ? kFirstSlots : shard.size + shard.size / 2;
  grown.slots = std::make_unique<Slot[]>(grown.size);
  grown.count = shard.count;
  for (uint32_t i = 0; i < shard.size; ++i) {
    const Slot& slot = shard.slots[i];
    if (!slot.IsEmpty()) grown.slots[Probe(grown, slot.tag)] = slot;
  }
  shard = std::move(grown);
}

uint64_t CSigIndex::Set(uint64_t key, uint64_t value) {
  const uint64_t mixed = Mix(key);
  Shard& shard = ShardOf(mixed);
  // Grows past four fifths full, so a probe always ends at an empty slot.
  if (uint64_t{shard.count + 1} * 5 > uint64_t{shard.size} * 4) Grow(shard);
  const uint32_t tag = TagOf(mixed);
  Slot& slot = shard.slots[Probe(shard, tag)];
  const uint64_t old = slot.Value();
  if (old == 0) {
    ++shard.count;
    ++m_count;
  }
  slot.tag = tag;
  slot.low = static_cast<uint32_t>(value);
  slot.high = static_cast<uint32_t>(value >> 32);
  return old;
}

uint64_t CSigIndex::Erase(uint64_t key) {
  const uint64_t mixed = Mix(key);
  Shard& shard = ShardOf(mixed);
  if (shard.size == 0) return 0;
  uint32_t at = Probe(shard, TagOf(mixed));
  const uint64_t old = shard.slots[at].Value();
  if (old == 0) return 0;
  // Moves back each later entry of the run that the hole would cut off from its first slot.
  for (uint32_t next = at + 1 == shard.size ? 0 : at + 1; !shard.slots[next].IsEmpty();
       next = next + 1 == shard.size ? 0 : next + 1) {
    const uint32_t home = Home(shard, shard.slots[next].tag);
    // The entry may stay when its first slot lies cyclically in (at, next].
    const bool stays = at < next ? (home > at && home <= next) : (home > at || home <= next);
    if (stays) continue;
    shard.slots[at] = shard.slots[next];
    at = next;
  }
  shard.slots[at] = Slot{};
  --shard.count;
  --m_count;
  return old;
}

void CSigIndex::Clear() {
  for (Shard& shard : m_shards) shard = Shard{};
  m_count = 0;
}

}  // namespace QuilletBackup_Client
