/*
 * Feeds generated data through the rsync signature and delta filters and compares the bytes
 * reaching the sink with those of the rdiff program or of another filter given the same data. The
 * delta tests first put a signature of the old data into a CRsyncSigCache, because a delta filter
 * looks it up by source path and is invalid without it. Write sizes vary to show that they leave
 * the output unchanged. Tests on the fixture are skipped without rdiff; the block sum test stands
 * outside it and needs a vector unit instead.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "PipelineTestSupport.h"
#include "client/jobs/CDeltaCommandReader.h"
#include "client/jobs/CFileSink.h"
#include "client/jobs/CParallelSigFilter.h"
#include "client/jobs/CRsyncFilter.h"
#include "client/jobs/CRsyncSigCache.h"
#include "client/jobs/FileOpenModes.h"
#include "client/jobs/RsyncBlockSums.h"
#include "support/TempDir.h"

using namespace QuilletBackup_Client;
using qb::test::CollectSink;
using qb::test::Feed;
using qb::test::RunShell;

namespace {

// The 2048 and 8 must equal the lengths the tests pass to CRsyncSigFilter, or no signature would
// compare equal. -f lets rdiff overwrite ref.sig from the round before.
const char* kRdiffSig = "rdiff -f -b 2048 -S 8 -H blake2 -R rabinkarp signature ";

class PipelineRsync : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qb::test::HaveRdiff()) GTEST_SKIP() << "rdiff is not installed";
  }

  // Our signature of data, written to a file.
  std::string Signature(const std::string& data, const std::string& name, size_t block = 8192) {
    std::string path = m_dir.File(name);
    CRsyncSigFilter sig(std::make_unique<CFileSink>(nullptr, path, modeCreate | modeWrite), 2048, 8,
                        8192);
    EXPECT_TRUE(sig.IsValid());
    EXPECT_TRUE(Feed(sig, data, block));
    sig.Close();
    return path;
  }

  // Puts a signature of data into the cache for source, as a finished job would.
  void CacheSignature(CRsyncSigCache& cache, const std::string& source, const std::string& data) {
    std::string body = qb::test::ReadTextFile(Signature(data, "tocache"));
    // The length is passed because the literal contains zero bytes; built from the pointer alone,
    // the string would stop after four characters instead of ten.
    std::string header("qb\x01\x01\0\0\0\0\0\0", 10);
    ASSERT_TRUE(qb::test::WriteTextFile(cache.GetSigPath(source), header + body));
  }

  qb::test::TempDir m_dir;
};

TEST_F(PipelineRsync, SignatureEqualsRdiffs) {
  // Empty, a single byte, exactly one block, one byte into a second block, and 97 full blocks with
  // 1344 bytes left over.
  for (size_t size : {0u, 1u, 2048u, 2049u, 200000u}) {
    std::string data = qb::test::MakeData(size, 5);
    ASSERT_TRUE(qb::test::WriteTextFile(m_dir.File("in"), data));
    ASSERT_TRUE(RunShell(std::string(kRdiffSig) + m_dir.File("in") + " " + m_dir.File("ref.sig")));
    // 777 does not divide 2048, so blocks straddle writes and partial ones have to be carried
    // over; 8192 brings four whole blocks at a time.
    for (size_t block : {777u, 8192u}) {
      std::string ours = Signature(data, "ours.sig", block);
      EXPECT_EQ(qb::test::ReadTextFile(ours), qb::test::ReadTextFile(m_dir.File("ref.sig")))
          << size << "/" << block;
    }
  }
}

TEST_F(PipelineRsync, DeltaEqualsRdiffsAndPatchesBack) {
  CRsyncSigCache cache(m_dir.File("cache"));
  const std::string source = "/home/ann/report.doc";
  std::string oldData = qb::test::MakeData(300000, 7);
  std::string newData = oldData;
  // A flipped bit spoils the first block only. The 45 inserted bytes are no multiple of 2048, so
  // later blocks match only at shifted offsets. The new file ends up with 300000 + 45 - 3000 =
  // 297045 bytes.
  newData[1000] ^= 0x40;
  newData.insert(150000, "inserted text that shifts everything after it");
  newData.erase(250000, 3000);
  CacheSignature(cache, source, oldData);

  ASSERT_TRUE(qb::test::WriteTextFile(m_dir.File("old"), oldData));
  ASSERT_TRUE(qb::test::WriteTextFile(m_dir.File("new"), newData));
  ASSERT_TRUE(RunShell(std::string(kRdiffSig) + m_dir.File("old") + " " + m_dir.File("old.sig")));
  ASSERT_TRUE(RunShell("rdiff -f delta " + m_dir.File("old.sig") + " " + m_dir.File("new") + " " +
                  m_dir.File("ref.delta")));

  for (size_t block : {1000u, 8192u, 65536u}) {
    std::string deltaPath = m_dir.File("ours.delta");
    CRsyncDeltaFilter delta(std::make_unique<CFileSink>(nullptr, deltaPath, modeCreate | modeWrite),
                            8192, source, &cache);
    ASSERT_TRUE(delta.IsValid());
    ASSERT_TRUE(Feed(delta, newData, block));
    EXPECT_FALSE(delta.IsWholeFileCopy());
    delta.Close();
    EXPECT_EQ(qb::test::ReadTextFile(deltaPath), qb::test::ReadTextFile(m_dir.File("ref.delta")))
        << block;
    ASSERT_TRUE(RunShell("rdiff -f patch " + m_dir.File("old") + " " + deltaPath + " " +
                    m_dir.File("patched")));
    EXPECT_EQ(qb::test::ReadTextFile(m_dir.File("patched")), newData);
  }

  // The command reader follows rdiff's delta: every copy brings the right bytes to the right
  // place, and copies and literals add up to the new file, however the stream is cut.
  const std::string ref = qb::test::ReadTextFile(m_dir.File("ref.delta"));
  // Single bytes split a command's longer fields over several Feed calls, so the reader must keep
  // its state between them; the last size passes everything at once.
  for (size_t piece : {size_t{1}, size_t{7}, ref.size()}) {
    uint64_t copied = 0;
    CDeltaCommandReader reader([&](uint64_t position, uint64_t length, uint64_t newOffset) {
      copied += length;
      EXPECT_EQ(oldData.substr(position, length), newData.substr(newOffset, length));
    });
    for (size_t at = 0; at < ref.size(); at += piece) {
      ASSERT_TRUE(reader.Feed(reinterpret_cast<const uint8_t*>(ref.data()) + at, std::min(piece, ref.size() - at)));
    }
    EXPECT_TRUE(reader.IsEnded());
    EXPECT_EQ(reader.NewLength(), newData.size());
    EXPECT_GT(reader.LiteralBytes(), 0u);
    EXPECT_EQ(copied + reader.LiteralBytes(), newData.size());
  }
  CDeltaCommandReader bad([](uint64_t, uint64_t, uint64_t) {});
  const uint8_t reserved[] = {0x72, 0x73, 0x02, 0x36, 0x55};
  EXPECT_FALSE(bad.Feed(reserved, sizeof reserved));
  EXPECT_TRUE(bad.IsMalformed());
}

TEST_F(PipelineRsync, UnchangedFileIsOneWholeCopy) {
  CRsyncSigCache cache(m_dir.File("cache"));
  // Each call replaces the signature cached for "/f", so every case has its own basis. The filter
  // is built after that, as its validity depends on the signature being there.
  auto wholeCopy = [&](const std::string& basis, const std::string& data) {
    CacheSignature(cache, "/f", basis);
    CRsyncDeltaFilter delta(std::make_unique<CollectSink>(), 8192, "/f", &cache);
    EXPECT_TRUE(delta.IsValid());
    EXPECT_TRUE(Feed(delta, data, 4096));
    const bool whole = delta.IsWholeFileCopy();
    delta.Close();
    EXPECT_EQ(delta.IsWholeFileCopy(), whole) << "still known once closed";
    return whole;
  };
  for (size_t size : {1u, 2048u, 100001u}) {
    std::string data = qb::test::MakeData(size, 11);
    EXPECT_TRUE(wholeCopy(data, data)) << size;
    std::string changed = data;
    // size / 2 hits byte 0, 1024 and 50000: the lone short block, the middle of the only full
    // block, and the 25th of 49 blocks.
    changed[size / 2] ^= 1;
    EXPECT_FALSE(wholeCopy(data, changed)) << size;
  }

  // Files of repeated blocks: every block is copied from the first of its kind.
  const std::string a(2048, 'a'), b(2048, 'b');
  // 1536 blocks with equal sums. Their copies all come from offset 0, so a whole copy cannot be
  // recognised by source offsets that simply run on.
  const std::string zeros(3 << 20, '\0');
  EXPECT_TRUE(wholeCopy(zeros, zeros));
  EXPECT_TRUE(wholeCopy(a + b + a + b + "tail", a + b + a + b + "tail"));
  EXPECT_TRUE(wholeCopy("", ""));
  // Blocks that moved, a file cut at a block boundary, one that grew by a block: all changed.
  EXPECT_FALSE(wholeCopy(a + b + a, a + a + b));
  // Each block of these two inputs occurs in the basis, so only the length tells: 1535 and 1537
  // blocks against 1536.
  EXPECT_FALSE(wholeCopy(zeros, zeros.substr(0, zeros.size() - 2048)));
  EXPECT_FALSE(wholeCopy(zeros, zeros + std::string(2048, '\0')));
  // Same length and same full blocks; the difference lies in the four bytes of the short last
  // block.
  EXPECT_FALSE(wholeCopy(a + b + "tail", a + b + "tall"));
  EXPECT_FALSE(wholeCopy("", "x"));
}

TEST_F(PipelineRsync, EndOfInputAndMissingSignature) {
  auto sink = std::make_unique<CollectSink>();
  CollectSink* out = sink.get();
  CRsyncSigFilter sig(std::move(sink), 2048, 8, 8192);
  std::string data = "abc";
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  EXPECT_TRUE(sig.Write(p, 0, 3));
  // A write of no bytes marks the end of input and returns false. Writes after it are refused, yet
  // Finish still succeeds and the signature comes out.
  EXPECT_FALSE(sig.Write(p, 0, 0));
  EXPECT_FALSE(sig.Write(p, 0, 3));
  EXPECT_FALSE(sig.Write(nullptr, 0, 3));
  EXPECT_TRUE(sig.Finish());
  EXPECT_FALSE(out->data.empty());

  CRsyncSigCache cache(m_dir.File("cache"));
  auto dsink = std::make_unique<CollectSink>();
  CollectSink* dout = dsink.get();
  CRsyncDeltaFilter missing(std::move(dsink), 8192, "/no/such/file", &cache);
  EXPECT_FALSE(missing.IsValid());
  EXPECT_FALSE(missing.Write(p, 0, 3));
  EXPECT_FALSE(missing.Finish());
  EXPECT_EQ(dout->writes, 0);

  // A signature with the header but nothing behind it fails to load.
  ASSERT_TRUE(qb::test::WriteTextFile(cache.GetSigPath("/short"), std::string("qb\x01\x01\0", 5)));
  CRsyncDeltaFilter shortSig(std::make_unique<CollectSink>(), 8192, "/short", &cache);
  EXPECT_FALSE(shortSig.IsValid());
  ASSERT_TRUE(qb::test::WriteTextFile(cache.GetSigPath("/garbage"),
                                      std::string("qb\x01\x01\0\0\0\0\0\0", 10) + "garbage!"));
  CRsyncDeltaFilter garbage(std::make_unique<CollectSink>(), 8192, "/garbage", &cache);
  EXPECT_FALSE(garbage.IsValid());
}

TEST_F(PipelineRsync, RefusedOutputFailsTheWrite) {
  // A refusal by the sink has to come back through the filter as a failed Feed, or a truncated
  // signature would pass for a good one.
  CRsyncSigFilter sig(std::make_unique<CollectSink>(1), 2048, 8, 64);
  std::string data = qb::test::MakeData(100000);
  EXPECT_FALSE(Feed(sig, data, 8192));
}

// The vector sums give librsync's bytes: whole groups of four blocks, the few blocks after
// them and a short last block, at block lengths that are and are not a multiple of BLAKE2b's.
TEST(RsyncBlockSums, SameBytesAsLibrsync) {
  if (!CanSignBlocks(2048, 8)) GTEST_SKIP() << "no vector unit for the sums";
  const std::string data = qb::test::MakeData(9 * 2048 + 77, 13);
  for (size_t block : {size_t{1}, size_t{100}, size_t{128}, size_t{129}, size_t{1000}, size_t{2048}}) {
    for (size_t strong : {size_t{1}, size_t{8}, size_t{32}}) {
      // 7 * block + 5 gives one group of four, three single blocks and, for blocks longer than 5,
      // a short one. The largest size, 7 * 2048 + 5 = 14341, fits the 18509 bytes of data, so the
      // check below matters only if longer blocks are added.
      for (size_t size : {size_t{0}, size_t{1}, block, 4 * block, 4 * block + 1, 7 * block + 5, data.size()}) {
        if (size > data.size()) continue;
        SCOPED_TRACE(testing::Message() << "block " << block << ", strong " << strong << ", " << size << " bytes");
        CRsyncSigFilter reference(std::make_unique<CollectSink>(), static_cast<int>(block), static_cast<int>(strong),
                                  8192);
        ASSERT_TRUE(Feed(reference, data.substr(0, size), 8192));
        std::vector<uint8_t> sums;
        ASSERT_TRUE(SignBlocks(reinterpret_cast<const uint8_t*>(data.data()), size, block, strong, sums));
        // The reference owns its sink, so it is reached through GetNext. EXPECT_TRUE on == keeps
        // binary bytes out of the failure message.
        EXPECT_TRUE(std::string(sums.begin(), sums.end()) == static_cast<CollectSink*>(reference.GetNext())->data);
      }
    }
  }
  // Lengths the sums do not give are left to librsync.
  std::vector<uint8_t> untouched{1, 2, 3};
  // 0 and 33 lie just outside the 1 to 32 bytes tried above. A refusal leaves the vector as it
  // was, so a caller can fall back without clearing it.
  EXPECT_FALSE(SignBlocks(nullptr, 0, 2048, 0, untouched));
  EXPECT_FALSE(SignBlocks(nullptr, 0, 2048, 33, untouched));
  EXPECT_EQ(3u, untouched.size());
}

TEST_F(PipelineRsync, ASignatureMadeOnWorkersIsTheSameSignature) {
  constexpr size_t kSegment = CParallelSigFilter::kSegmentBytes;
  // One segment exactly checks the boundary; five and a bit give more segments than the three
  // workers, and their sums must still come out in file order.
  for (size_t size : {size_t{0}, size_t{1}, size_t{2049}, kSegment, 5 * kSegment + 3000}) {
    const std::string data = qb::test::MakeData(size, 11);
    auto sink = std::make_unique<CollectSink>();
    CRsyncSigFilter single(std::move(sink), 2048, 8, 8192);
    ASSERT_TRUE(Feed(single, data, 8192));
    const std::string expected = static_cast<CollectSink*>(single.GetNext())->data;
    for (int workers : {0, 1, 3}) {
      SCOPED_TRACE(testing::Message() << size << " bytes, " << workers << " workers");
      auto collect = std::make_unique<CollectSink>();
      CollectSink* out = collect.get();
      CParallelSigFilter parallel(std::move(collect), 2048, 8, workers, "qbtestsig");
      ASSERT_TRUE(Feed(parallel, data, 100003));
      EXPECT_TRUE(out->data == expected);
      EXPECT_EQ(1, out->finishes);
    }
  }
  // A refused signature fails the stream.
  CParallelSigFilter refused(std::make_unique<CollectSink>(1), 2048, 8, 2, "qbtestsig");
  EXPECT_FALSE(Feed(refused, qb::test::MakeData(3 * kSegment, 12), 8192));
}

}  // namespace
