#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>

#include "PipelineTestSupport.h"
#include "client/jobs/Checksums.h"

using namespace QuilletBackup_Client;

namespace {

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Our checksums against zlib's, on random bytes and on bytes of 0xFF (the largest sums, which
// must not overflow before they are reduced), at lengths around the vector steps, zlib's block
// of 5552 bytes and beyond, from unaligned starts and from carried-in values.
TEST(Checksums, EqualZlibsAtEveryLengthStartAndCarriedValue) {
  const std::string random = qb::test::MakeData(300000, 17);
  const std::string full(300000, '\xff');
  const size_t lengths[] = {0,    1,    15,   16,    17,    31,    32,    33,    63,     64,    65,
                            127,  128,  129,  1000,  5535,  5536,  5552,  5553,  11104,  11105, 65536,
                            65537, 262144, 299990};
  const uint32_t carried[] = {0, 1, 0xffffffffu, 0x12345678u, 0xfff0fff0u};
  for (const std::string* data : {&random, &full}) {
    for (size_t start = 0; start < 4; ++start) {
      for (size_t length : lengths) {
        for (uint32_t value : carried) {
          const uint8_t* p = Bytes(*data) + start;
          EXPECT_EQ(Crc32(value, p, length), static_cast<uint32_t>(crc32_z(value, p, length)))
              << "crc length " << length << " start " << start << " from " << value;
          // An Adler-32 value holds two sums below 65521.
          const uint32_t adler = (value >> 16) % 65521 << 16 | (value & 0xffff) % 65521;
          EXPECT_EQ(Adler32(adler, p, length), static_cast<uint32_t>(adler32_z(adler, p, length)))
              << "adler length " << length << " start " << start << " from " << adler;
        }
      }
    }
  }
}

TEST(Checksums, PiecesCarryIntoTheWhole) {
  const std::string data = qb::test::MakeData(200000, 5);
  for (size_t piece : {size_t{1}, size_t{100}, size_t{4096}, size_t{65537}}) {
    uint32_t crc = 0;
    uint32_t adler = 1;
    for (size_t at = 0; at < data.size(); at += piece) {
      const size_t n = std::min(piece, data.size() - at);
      crc = Crc32(crc, Bytes(data) + at, n);
      adler = Adler32(adler, Bytes(data) + at, n);
    }
    EXPECT_EQ(crc, static_cast<uint32_t>(crc32_z(0, Bytes(data), data.size()))) << "piece " << piece;
    EXPECT_EQ(adler, static_cast<uint32_t>(adler32_z(1, Bytes(data), data.size()))) << "piece " << piece;
  }
}

}  // namespace
