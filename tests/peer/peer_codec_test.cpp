// The peer's own codec against hand-written wire bytes.
#include <gtest/gtest.h>

#include "PeerCodec.h"

namespace {

using namespace qb::peer;

TEST(PeerCodec, WritesTheWireLayout) {
  PeerWriter w;
  // Integers go out high byte first; the Int64 holds 1 in its upper half and 2 in its lower, so
  // swapped halves would show. String's length takes two bytes, LengthItem's eight.
  w.Header(1010, 1, 7).Byte(0xFF).Int32(300).Int64((int64_t{1} << 32) | 2).String("").String("ab").LengthItem("xyz");
  EXPECT_EQ("000003f2" "00000001" "00000007" "ff" "0000012c" "0000000100000002" "0000" "00026162"
            "0000000000000003" "78797a",
            ToHex(w.Data()));
  // A block shorter than the block size ends the item: four bytes in twos need an empty third
  // block, three bytes end with their one-byte block.
  EXPECT_EQ("00000002" "6162" "00000002" "6364" "00000000", ToHex(PeerWriter().BlockItem("abcd", 2).Data()));
  EXPECT_EQ("00000002" "6162" "00000001" "63", ToHex(PeerWriter().BlockItem("abc", 2).Data()));
  EXPECT_EQ("00000000", ToHex(PeerWriter().BlockItem("", 2).Data()));
}

TEST(PeerCodec, ReadsWhatItWritesAndRefusesBadLengths) {
  const std::string bytes =
      PeerWriter().Int32(-2).Int64(INT64_MIN).String("\xC3\xA9").LengthItem("chunk").BlockItem("abcde", 2).Data();
  size_t at = 0;
  PeerReader reader = ReaderOver(bytes, at);
  int32_t i32 = 0;
  int64_t i64 = 0;
  std::string text, item, blocks;
  ASSERT_TRUE(reader.Int32(i32) && reader.Int64(i64) && reader.String(text) &&
              reader.LengthItem(item, 100) && reader.BlockItem(blocks, 2));
  EXPECT_EQ(-2, i32);
  EXPECT_EQ(INT64_MIN, i64);
  EXPECT_EQ("\xC3\xA9", text);
  EXPECT_EQ("chunk", item);
  EXPECT_EQ("abcde", blocks);
  // The reader advances at, so leftover bytes would show here.
  EXPECT_EQ(bytes.size(), at);

  // One length is negative, the other one over the limit of 100.
  for (const std::string& bad : {PeerWriter().Int64(-1).Data(), PeerWriter().Int64(101).Data()}) {
    size_t pos = 0;
    EXPECT_FALSE(ReaderOver(bad, pos).LengthItem(item, 100));
  }
  // Length 3 exceeds the block size 2, so it is refused although its three bytes follow.
  for (const std::string& bad : {PeerWriter().Int32(-1).Data(), PeerWriter().Int32(3).Bytes("abc").Data()}) {
    size_t pos = 0;
    EXPECT_FALSE(ReaderOver(bad, pos).BlockItem(blocks, 2));
  }
}

}  // namespace
