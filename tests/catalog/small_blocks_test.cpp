#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "catalog/CSmallBlocks.h"

namespace {

struct Block {
  uint8_t* at;
  size_t bytes;
  uint8_t fill;
};

void Fill(const Block& block) {
  for (size_t i = 0; i < block.bytes; ++i) block.at[i] = block.fill;
}

bool Holds(const Block& block) {
  for (size_t i = 0; i < block.bytes; ++i) {
    if (block.at[i] != block.fill) return false;
  }
  return true;
}

}  // namespace

// Blocks of every size never overlap, keep what was written into them, are aligned to the
// grain (the catalogue tags a history block's address with the low bit; an item needs 8), and
// a freed block is what the next one of its size gets, so the pool does not grow while sizes
// come and go.
TEST(SmallBlocks, BlocksOfEverySizeAreApartAlignedAndReused) {
  struct Case {
    size_t grain;
    size_t maxBytes;
    int rounds;
  };
  // The catalogue's two pools: history bytes and items.
  for (const Case& c : {Case{2, 48, 400}, Case{8, 504, 40}}) {
    SCOPED_TRACE("grain " + std::to_string(c.grain));
    CSmallBlocks pool(c.grain, c.maxBytes);
    ASSERT_EQ(pool.MaxBytes(), c.maxBytes);
    std::vector<Block> blocks;
    for (int round = 0; round < c.rounds; ++round) {
      for (size_t bytes = 1; bytes <= c.maxBytes; ++bytes) {
        Block block{pool.Take(bytes), bytes, static_cast<uint8_t>(blocks.size() * 7 + 1)};
        ASSERT_EQ(reinterpret_cast<uintptr_t>(block.at) % c.grain, 0u) << bytes;
        Fill(block);
        blocks.push_back(block);
      }
    }
    for (const Block& block : blocks) ASSERT_TRUE(Holds(block)) << block.bytes;
    const size_t held = pool.HeldBytes();
    size_t used = 0;
    for (const Block& block : blocks) used += block.bytes;
    EXPECT_GE(held, used);
    // Pieces are used up but for rounding and the ends that fit no block: far less than a
    // malloc'd block's header and rounding would add.
    EXPECT_LT(held, used + used / 4);

    // Every other block back, then as many of the same sizes again: the pool stays as it is.
    std::map<size_t, int> given;
    std::vector<Block> kept;
    for (size_t i = 0; i < blocks.size(); ++i) {
      if (i % 2 == 0) {
        pool.Give(blocks[i].at, blocks[i].bytes);
        ++given[blocks[i].bytes];
      } else {
        kept.push_back(blocks[i]);
      }
    }
    for (auto& [bytes, count] : given) {
      for (int i = 0; i < count; ++i) {
        Block block{pool.Take(bytes), bytes, static_cast<uint8_t>(0xA5 ^ bytes)};
        Fill(block);
        kept.push_back(block);
      }
    }
    EXPECT_EQ(pool.HeldBytes(), held);
    for (const Block& block : kept) ASSERT_TRUE(Holds(block)) << block.bytes;
  }
}

// Items are freed on whatever thread drops them last: blocks taken and given on several
// threads at once stay whole.
TEST(SmallBlocks, ThreadsTakeAndGiveAtOnce) {
  CSmallBlocks pool(8, 504);
  std::vector<std::thread> threads;
  std::vector<int> damaged(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&pool, &damaged, t] {
      std::vector<Block> mine;
      for (int i = 0; i < 20000; ++i) {
        const size_t bytes = 1 + static_cast<size_t>((i * 13 + t) % pool.MaxBytes());
        Block block{pool.Take(bytes), bytes, static_cast<uint8_t>(t * 50 + i % 50)};
        Fill(block);
        mine.push_back(block);
        if (i % 3 == 2) {
          const Block old = mine[mine.size() / 2];
          if (!Holds(old)) ++damaged[t];
          pool.Give(old.at, old.bytes);
          mine[mine.size() / 2] = mine.back();
          mine.pop_back();
        }
      }
      for (const Block& block : mine) {
        if (!Holds(block)) ++damaged[t];
        pool.Give(block.at, block.bytes);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(damaged, std::vector<int>(4, 0));
}
