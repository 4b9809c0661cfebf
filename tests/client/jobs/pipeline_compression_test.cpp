#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <memory>
#include <string>

#include "PipelineTestSupport.h"
#include "client/jobs/CDeflateFilter.h"
#include "client/jobs/CParallelDeflateFilter.h"
#include "support/TempDir.h"

using namespace QuilletBackup_Client;
using qb::test::CollectSink;
using qb::test::Feed;

namespace {

// What zlib makes of packed, which must be one whole zlib stream; empty when it is not.
std::string Unpack(const std::string& packed, size_t size) {
  std::string check(size, '\0');
  uLongf checkSize = static_cast<uLongf>(check.size());
  const int rc = uncompress(reinterpret_cast<Bytef*>(check.data()), &checkSize,
                            reinterpret_cast<const Bytef*>(packed.data()), packed.size());
  if (rc != Z_OK || checkSize != size) return std::string();
  return check;
}

size_t ZlibSize(const std::string& data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  EXPECT_EQ(Z_OK, compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                            reinterpret_cast<const Bytef*>(data.data()), data.size(), Z_DEFAULT_COMPRESSION));
  return size;
}

std::string Deflate(const std::string& data, size_t block, int bufferSize = 8192) {
  auto sink = std::make_unique<CollectSink>();
  CollectSink* out = sink.get();
  CDeflateFilter deflate(std::move(sink), bufferSize, -1);
  EXPECT_TRUE(Feed(deflate, data, block));
  std::string result = out->data;
  deflate.Close();
  return result;
}

TEST(PipelineCompression, RoundTripsHoweverTheStreamIsCut) {
  std::string data = qb::test::MakeData(300000, 9);
  std::string packed = Deflate(data, 8192);
  ASSERT_GE(packed.size(), 2u);
  EXPECT_EQ(static_cast<uint8_t>(packed[0]), 0x78);
  EXPECT_EQ(static_cast<uint8_t>(packed[1]), 0x9C);
  EXPECT_LT(packed.size(), data.size());

  // zlib itself reads what the filter writes.
  std::string check(data.size(), '\0');
  uLongf checkSize = static_cast<uLongf>(check.size());
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(check.data()), &checkSize,
                       reinterpret_cast<const Bytef*>(packed.data()), packed.size()),
            Z_OK);
  EXPECT_EQ(check, data);

  for (size_t inBlock : {1u, 333u, 8192u, 300000u}) {
    std::string cut = Deflate(data, inBlock);
    for (size_t outBlock : {1u, 100u, 8192u}) {
      auto sink = std::make_unique<CollectSink>();
      CollectSink* out = sink.get();
      CInflateFilter inflate(std::move(sink), 4096);
      ASSERT_TRUE(Feed(inflate, cut, outBlock)) << inBlock << "/" << outBlock;
      EXPECT_EQ(out->data, data) << inBlock << "/" << outBlock;
    }
  }
}

// Filters made one after another on a thread share zlib's state, reset between them: each
// stream is byte for byte what a new zlib stream makes of its input, whatever the filter
// before it did (stored stretches, another level, a close before the end), and zlib reads it
// back with its trailer checked.
TEST(PipelineCompression, ReusedStateGivesTheBytesOfANewStream) {
  const std::string hex = qb::test::MakeData(4096, 1);
  const std::string text = qb::test::MakeData(200000, 2);
  const std::string mixed = qb::test::MakeData(1 << 20, 3) + qb::test::MakeNoise(3 << 20, 4) + text;
  struct Case {
    const char* name;
    const std::string& data;
    int level;
    bool finish;  // a filter closed unfinished leaves no stream to check
    int buffer = 8192;
  };
  const Case cases[] = {
      {"small", hex, -1, true},       {"small again", hex, -1, true},    {"after small", text, -1, true},
      {"stored stretches", mixed, -1, true}, {"after stored", hex, -1, true}, {"level 1", text, 1, true},
      {"default after level 1", text, -1, true}, {"closed unfinished", text, -1, false},
      {"after unfinished", hex, -1, true}, {"smaller buffer", text, -1, true, 512},
      {"larger buffer", text, -1, true, 1 << 20}, {"back to the usual buffer", hex, -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_unique<CollectSink>();
    CollectSink* out = sink.get();
    auto deflate = std::make_unique<CDeflateFilter>(std::move(sink), c.buffer, c.level);
    ASSERT_TRUE(deflate->Write(reinterpret_cast<const uint8_t*>(c.data.data()), 0, c.data.size() / 2));
    if (!c.finish) {
      deflate->Close();
      continue;
    }
    const size_t rest = c.data.size() - c.data.size() / 2;
    ASSERT_TRUE(deflate->Write(reinterpret_cast<const uint8_t*>(c.data.data()), c.data.size() / 2, rest));
    ASSERT_TRUE(deflate->Finish());
    const bool stored = deflate->GetStoredTotal() > 0;
    const std::string packed = out->data;
    deflate.reset();
    EXPECT_EQ(Unpack(packed, c.data.size()), c.data);
    if (stored) continue;
    uLongf size = compressBound(static_cast<uLong>(c.data.size()));
    std::string fresh(size, '\0');
    ASSERT_EQ(Z_OK, compress2(reinterpret_cast<Bytef*>(fresh.data()), &size,
                              reinterpret_cast<const Bytef*>(c.data.data()), c.data.size(), c.level));
    fresh.resize(size);
    EXPECT_TRUE(packed == fresh) << packed.size() << " bytes, zlib " << fresh.size();
  }
}

// Input that does not compress at the default level goes out in stored blocks until the next
// probe; compressible input never does, and either way zlib reads the stream back whole.
TEST(PipelineCompression, StretchesThatDoNotCompressAreStored) {
  const std::string text = qb::test::MakeData(3 << 20, 4);
  const std::string random = qb::test::MakeNoise(12 << 20, 0);
  struct Case {
    const char* name;
    std::string data;
    bool stores;
  };
  const Case cases[] = {{"text", text, false}, {"random", random, true}, {"random between text", text + random + text, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_unique<CollectSink>();
    CollectSink* out = sink.get();
    CDeflateFilter deflate(std::move(sink), 8192, -1);
    ASSERT_TRUE(Feed(deflate, c.data, 256 * 1024));
    EXPECT_EQ(c.stores, deflate.GetStoredTotal() > 0) << deflate.GetStoredTotal();
    EXPECT_LE(out->data.size(), c.data.size() + c.data.size() / 100);
    if (!c.stores) {
      EXPECT_LT(out->data.size(), c.data.size() / 2);
    }
    std::string check(c.data.size(), '\0');
    uLongf checkSize = static_cast<uLongf>(check.size());
    ASSERT_EQ(Z_OK, uncompress(reinterpret_cast<Bytef*>(check.data()), &checkSize,
                               reinterpret_cast<const Bytef*>(out->data.data()), out->data.size()));
    EXPECT_EQ(c.data, check);
  }
}

// Stretches of noise are stored, yet whatever compresses after them is found again within a
// short stretch: the output stays near what zlib makes of the whole, in one zlib stream.
TEST(PipelineCompression, WhatCompressesAfterNoiseIsCompressedAgain) {
  const std::string noise = qb::test::MakeNoise(2500000, 3);
  const std::string text = qb::test::MakeData(770000, 5);
  const std::string run(300000, 'q');
  struct Case {
    const char* name;
    std::string data;
    int turns;  // changes from stored to compressed data
  };
  const Case cases[] = {
      {"noise, text, a run", noise + text + run, 1},
      {"text, noise, text", text + noise + text, 1},
      {"noise, a run, noise, text", noise + run + noise + text, 2},
      {"a run between two short noises", noise.substr(0, 1500000) + run + noise.substr(0, 1500000), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uLongf zlibSize = compressBound(static_cast<uLong>(c.data.size()));
    std::string zlibOut(zlibSize, '\0');
    ASSERT_EQ(Z_OK, compress2(reinterpret_cast<Bytef*>(zlibOut.data()), &zlibSize,
                              reinterpret_cast<const Bytef*>(c.data.data()), c.data.size(), Z_DEFAULT_COMPRESSION));
    const std::string packed = Deflate(c.data, 8192);
    EXPECT_LE(packed.size(), zlibSize + static_cast<size_t>(c.turns) * 64 * 1024) << "zlib: " << zlibSize;
    std::string check(c.data.size(), '\0');
    uLongf checkSize = static_cast<uLongf>(check.size());
    ASSERT_EQ(Z_OK, uncompress(reinterpret_cast<Bytef*>(check.data()), &checkSize,
                               reinterpret_cast<const Bytef*>(packed.data()), packed.size()));
    EXPECT_EQ(c.data, check);
  }
}

// Deflated on workers a segment at a time, the data is still one zlib stream that zlib reads
// back whole (its trailer checks every byte), each segment primed with the one before: what
// repeats across a segment's edge costs no more than within one.
TEST(PipelineCompression, DeflateOnWorkersMakesOneStream) {
  constexpr size_t kSegment = CParallelDeflateFilter::kSegmentBytes;
  const std::string text = qb::test::MakeData(2 * kSegment + 5000, 4);
  const std::string noise = qb::test::MakeNoise(kSegment, 0);
  const std::string repeat = noise.substr(kSegment - 20000) + text.substr(0, 100000);
  struct Case {
    const char* name;
    std::string data;
    bool stores;       // some of it goes out stored
    size_t mostBytes;  // the output's bound
  };
  const Case cases[] = {
      {"one byte", "x", true, 16},
      {"a whole segment of text", text.substr(0, kSegment), false, ZlibSize(text.substr(0, kSegment)) + 64},
      {"text, noise, text", text + noise + text.substr(0, 70000), true, ZlibSize(text) + kSegment + 64 * 1024},
      {"a run over three segments", std::string(3 * kSegment, 'q'), false, 16 * 1024},
      {"noise, then its last bytes again", noise + repeat, true, kSegment + kSegment / 100 + ZlibSize(repeat) - 15000},
  };
  for (const Case& c : cases) {
    for (int workers : {0, 1, 3}) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << workers << " workers");
      auto sink = std::make_unique<CollectSink>();
      CollectSink* out = sink.get();
      CParallelDeflateFilter deflate(std::move(sink), Z_DEFAULT_COMPRESSION, workers, "qbtestdeflate");
      ASSERT_TRUE(Feed(deflate, c.data, 100003));
      EXPECT_EQ(1, out->finishes);
      ASSERT_GE(out->data.size(), 2u);
      EXPECT_EQ(0x78, static_cast<uint8_t>(out->data[0]));
      EXPECT_EQ(0x9C, static_cast<uint8_t>(out->data[1]));
      EXPECT_TRUE(Unpack(out->data, c.data.size()) == c.data);
      EXPECT_EQ(c.data.size(), deflate.GetInputTotal());
      EXPECT_EQ(c.stores, deflate.GetStoredTotal() > 0) << deflate.GetStoredTotal();
      EXPECT_LE(out->data.size(), c.mostBytes);
    }
  }
  // No input, no output; a refused block fails the stream.
  auto sink = std::make_unique<CollectSink>();
  CollectSink* out = sink.get();
  CParallelDeflateFilter empty(std::move(sink), Z_DEFAULT_COMPRESSION, 2, "qbtestdeflate");
  EXPECT_TRUE(empty.Finish());
  EXPECT_EQ(0, out->writes);
  CParallelDeflateFilter refused(std::make_unique<CollectSink>(2), Z_DEFAULT_COMPRESSION, 2, "qbtestdeflate");
  EXPECT_FALSE(Feed(refused, text + text, 8192));
}

TEST(PipelineCompression, EmptyInputGivesNothingBothWays) {
  auto sink = std::make_unique<CollectSink>();
  CollectSink* out = sink.get();
  CDeflateFilter deflate(std::move(sink), 8192, -1);
  EXPECT_TRUE(deflate.Finish());
  EXPECT_EQ(out->writes, 0);
  // A first block of no bytes is refused.
  EXPECT_FALSE(deflate.Write(reinterpret_cast<const uint8_t*>(""), 0, 0));

  auto isink = std::make_unique<CollectSink>();
  CollectSink* iout = isink.get();
  CInflateFilter inflate(std::move(isink), 8192);
  EXPECT_TRUE(inflate.Write(reinterpret_cast<const uint8_t*>(""), 0, 0));
  EXPECT_TRUE(inflate.Finish());
  EXPECT_EQ(iout->writes, 0);
}

TEST(PipelineCompression, OutputComesInWholeBuffers) {
  // Random bytes do not shrink, so the output is larger than the 1000-byte buffer.
  std::string data;
  uint32_t x = 12345;
  for (int i = 0; i < 20000; ++i) {
    x = x * 1103515245u + 12345u;
    data.push_back(static_cast<char>(x >> 16));
  }
  auto sink = std::make_unique<CollectSink>();
  CollectSink* out = sink.get();
  CDeflateFilter deflate(std::move(sink), 1000, -1);
  ASSERT_TRUE(Feed(deflate, data, data.size()));
  ASSERT_GE(out->sizes.size(), 20u);
  for (size_t size : out->sizes) EXPECT_LE(size, 1000u);
  EXPECT_EQ(out->sizes[0], 1000u);

  auto isink = std::make_unique<CollectSink>();
  CollectSink* iout = isink.get();
  CInflateFilter inflate(std::move(isink), 1000);
  ASSERT_TRUE(Feed(inflate, out->data, out->data.size()));
  // One write of all the input: whole buffers and a last shorter one.
  ASSERT_EQ(iout->sizes.size(), 20u);
  for (size_t i = 0; i < iout->sizes.size(); ++i) EXPECT_EQ(iout->sizes[i], 1000u);
  EXPECT_EQ(iout->data, data);
}

TEST(PipelineCompression, BadStreamsFail) {
  std::string packed = Deflate(qb::test::MakeData(50000), 4096);
  struct Case {
    const char* what;
    std::string input;
    bool writeFails;  // else only the finish fails
  };
  std::string corrupted = packed;
  corrupted[packed.size() / 2] ^= 0x55;
  corrupted[packed.size() / 2 + 1] ^= 0x0F;
  // The trailer (Adler-32 of the data, most significant byte first) wrong in each byte.
  std::string badTrailer[4] = {packed, packed, packed, packed};
  for (size_t i = 0; i < 4; ++i) badTrailer[i][packed.size() - 4 + i] ^= 1;
  Case cases[] = {
      {"not zlib", "this is not a zlib stream", true},
      {"truncated", packed.substr(0, packed.size() / 2), false},
      {"trailer missing", packed.substr(0, packed.size() - 4), false},
      {"corrupted", corrupted, true},
      {"wrong checksum, first byte", badTrailer[0], true},
      {"wrong checksum, second byte", badTrailer[1], true},
      {"wrong checksum, third byte", badTrailer[2], true},
      {"wrong checksum, last byte", badTrailer[3], true},
  };
  // Blocks of one and three bytes split the trailer over several writes.
  for (size_t block : {size_t{1}, size_t{3}, size_t{1000}}) {
    for (const Case& c : cases) {
      CInflateFilter inflate(std::make_unique<CollectSink>(), 8192);
      bool wrote = Feed(inflate, c.input, block, false);
      if (c.writeFails) {
        EXPECT_FALSE(wrote) << c.what << ", block " << block;
      } else {
        EXPECT_TRUE(wrote) << c.what << ", block " << block;
        EXPECT_FALSE(inflate.Finish()) << c.what << ", block " << block;
      }
    }
    // The whole stream, with bytes after it, passes however it is cut.
    auto sink = std::make_unique<CollectSink>();
    CollectSink* out = sink.get();
    CInflateFilter inflate(std::move(sink), 8192);
    EXPECT_TRUE(Feed(inflate, packed + "tail", block)) << "block " << block;
    EXPECT_EQ(out->data, qb::test::MakeData(50000)) << "block " << block;
  }
}

TEST(PipelineCompression, RefusedWritesAndClosedFiltersFail) {
  CDeflateFilter deflate(std::make_unique<CollectSink>(1), 100, -1);
  std::string data = qb::test::MakeData(5000);
  EXPECT_FALSE(Feed(deflate, data, data.size()));

  CDeflateFilter closed(std::make_unique<CollectSink>(), 100, -1);
  closed.Close();
  closed.Close();
  EXPECT_FALSE(closed.Write(reinterpret_cast<const uint8_t*>(data.data()), 0, 10));
  EXPECT_FALSE(closed.Finish());

  CInflateFilter inflate(std::make_unique<CollectSink>(), 8192);
  inflate.Close();
  EXPECT_FALSE(inflate.Write(reinterpret_cast<const uint8_t*>(data.data()), 0, 10));
}

}  // namespace
