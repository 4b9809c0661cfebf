/*
 * Checks the pipelines that turn file data into an upload and a signature, a download back into a
 * file, and compressed items into listings and rules. Data goes in blocks into a pipeline's head
 * and ends in file sinks, whose content is compared with results made separately by zlib, a lone
 * signature filter or the rdiff tool. CRCs come back through pointers given to the builders and
 * are complete once the data is finished. The signature header needs that CRC, so a backup goes
 * feed, finish, header, close. Sinks belong to their pipeline, so raw pointers to them last only
 * as long as its head.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <memory>
#include <utility>
#include <string>

#include "PipelineTestSupport.h"
#include "client/jobs/CDeflateFilter.h"
#include "client/jobs/CPipelineThread.h"
#include "client/jobs/CRsyncSigCache.h"
#include "client/jobs/PipelineBuilders.h"
#include "client/protocol/CFileVersion.h"
#include "common/CLongPathFind.h"
#include "support/TempDir.h"

using namespace QuilletBackup_Client;
using qb::test::Feed;
using qb::test::ReadTextFile;

namespace {

// Calls zlib directly with start value 0, so the expected CRC does not depend on the pipeline code
// under test.
uint32_t Crc(const std::string& s) {
  return static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(s.data()), s.size()));
}

std::string Inflate(const std::string& packed) {
  auto sink = std::make_unique<qb::test::CollectSink>();
  // The plain pointer is taken before the sink moves into the filter, which then owns it. The
  // collected data is copied into the return value before the filter and its sink are destroyed.
  qb::test::CollectSink* out = sink.get();
  CInflateFilter inflate(std::move(sink), 8192);
  EXPECT_TRUE(Feed(inflate, packed, 8192));
  return out->data;
}

std::string Deflate(const std::string& data) {
  auto sink = std::make_unique<qb::test::CollectSink>();
  qb::test::CollectSink* out = sink.get();
  CDeflateFilter deflate(std::move(sink), 8192, -1);
  EXPECT_TRUE(Feed(deflate, data, 8192));
  return out->data;
}

class PipelineBuilders : public ::testing::Test {
 protected:
  void SetUp() override {
    m_temp = m_dir.File("temp");
    ASSERT_EQ(mkdir(m_temp.c_str(), 0700), 0);
    m_cache = std::make_unique<CRsyncSigCache>(m_dir.File("sigcache"));
  }

  CBackupPipelineConfig Config(int generation, bool compress) {
    CBackupPipelineConfig c;
    c.generation = generation;
    c.compress = compress;
    c.tempFolder = m_temp;
    c.jobId = "6F9619FF-8B86-D011-B42D-00CF4FC964FF";
    // Only generation 1 asks for a CRC of the source; with generation 2 the fixture's value has to
    // stay as it was.
    c.sourceCrc = generation == 1 ? &m_sourceCrc : nullptr;
    // Both CRCs land in fixture members, so the next pipeline overwrites them; they have to be
    // checked before another one runs.
    c.uploadCrc = &m_uploadCrc;
    return c;
  }

  // Runs a backup pipeline as a job does: blocks, finish, header, close. Returns the
  // signature file's content.
  std::string Run(CBackupPipeline& p, const std::string& data) {
    // Feed also finishes the pipeline. Only then does m_uploadCrc cover the whole upload, so the
    // header cannot be written sooner, and it must be written before Close, while the sink's file
    // is still open.
    EXPECT_TRUE(Feed(*p.head, data, 8192));
    EXPECT_TRUE(CRsyncSigCache::WriteHeader(p.sigSink->GetFile(), kSigHashCrc32, m_uploadCrc));
    p.head->Close();
    return ReadTextFile(p.sigSink->GetPath());
  }

  // The bare signature of data, as the signature filter makes it.
  std::string BareSignature(const std::string& data) {
    auto sink = std::make_unique<qb::test::CollectSink>();
    qb::test::CollectSink* out = sink.get();
    // The numbers have to agree with those the builders use, since the tests compare the
    // signatures byte for byte.
    CRsyncSigFilter sig(std::move(sink), 2048, 8, 8192);
    EXPECT_TRUE(Feed(sig, data, 8192));
    return out->data;
  }

  int TempFiles() {
    CLongPathFind find;
    int n = 0;
    // The entries "." and ".." match the pattern too and are not counted.
    for (bool more = find.FindFile(m_temp + "/*"); more; more = find.FindNextFile()) n += !find.IsDots();
    return n;
  }

  qb::test::TempDir m_dir;
  std::string m_temp;
  std::unique_ptr<CRsyncSigCache> m_cache;
  // Starting at 1 lets a test tell a CRC that was left alone from one that was computed.
  uint32_t m_sourceCrc = 1;
  uint32_t m_uploadCrc = 1;
};

TEST_F(PipelineBuilders, FullBackupBothGenerations) {
  const std::string small = qb::test::MakeData(100000, 21);
  const std::string big = qb::test::MakeData(4 * 1024 * 1024, 22) + qb::test::MakeNoise(1024 * 1024, 23);
  // An unknown size runs the signature on a thread of its own, a small one inline, a big one
  // deflates and signs on workers: the same data and signature every way.
  const std::pair<const std::string*, int64_t> cases[] = {
      {&small, -1}, {&small, static_cast<int64_t>(small.size())}, {&big, static_cast<int64_t>(big.size())}};
  for (const auto& [source, sourceSize] : cases) {
    const std::string& data = *source;
    const std::string sigBody = BareSignature(data);
    for (int generation : {1, 2}) {
      for (bool compress : {false, true}) {
        // Reset in each round, as a generation 1 run leaves its CRC behind and would spoil the
        // check that generation 2 writes none.
        m_sourceCrc = 1;
        CBackupPipeline p;
        CBackupPipelineConfig config = Config(generation, compress);
        config.sourceSize = sourceSize;
        BuildFullBackupPipeline(config, p);
        ASSERT_TRUE(p.head && p.sigSink);
        if (!compress) {
          // Uncompressed data makes the threading visible at the head: it is a thread element for
          // an unknown or big size and a plain one for the small known size.
          EXPECT_EQ(dynamic_cast<CPipelineThread*>(p.head.get()) != nullptr, sourceSize < 0 || source == &big);
        }
        EXPECT_TRUE(p.isFull);
        EXPECT_EQ(p.deltaFilter, nullptr);
        std::string sig = Run(p, data);
        // The length is given because the header contains null bytes, at which a plain literal
        // would end. The signature proper starts at offset 10; bytes 6 to 9 follow the CRC and are
        // not compared here.
        std::string expectedHeader("qb\x01\x01\0\0", 6);
        EXPECT_EQ(sig.substr(0, 6), expectedHeader);
        EXPECT_EQ(sig.substr(10), sigBody) << generation << compress;
        if (compress) {
          ASSERT_NE(p.uploadSink, nullptr);
          std::string upload = ReadTextFile(p.uploadSink->GetPath());
          EXPECT_EQ(Inflate(upload), data);
          // The upload CRC covers the bytes as they travel, here the compressed ones, while the
          // source CRC covers the plain data. Uncompressed, the upload CRC is that of the source
          // itself.
          EXPECT_EQ(m_uploadCrc, Crc(upload));
          EXPECT_EQ(m_sourceCrc, generation == 1 ? Crc(data) : 1u);
        } else {
          EXPECT_EQ(p.uploadSink, nullptr);  // the source itself is uploaded
          EXPECT_EQ(m_uploadCrc, Crc(data));
        }
      }
    }
  }
  EXPECT_EQ(TempFiles(), 0);  // deleting the pipelines deleted their temp files
}

TEST_F(PipelineBuilders, DeltaBackupAgainstTheCachedVersion) {
  if (!qb::test::HaveRdiff()) GTEST_SKIP() << "rdiff is not installed";
  const std::string source = "/home/ann/book.txt";
  std::string oldData = qb::test::MakeData(200000, 3);
  std::string newData = oldData;
  // Twenty bytes replace twenty, so the length stays 200000 and the data after the change keeps
  // its offset.
  newData.replace(50000, 20, "twenty changed bytes");

  // The last backup cached its signature under the upload CRC the server now lists.
  CBackupPipeline first;
  BuildFullBackupPipeline(Config(1, false), first);
  Run(first, oldData);
  // Detaching takes the file away from the sink, so that the pipeline does not delete it when it
  // goes.
  ASSERT_EQ(m_cache->StoreSig(DetachTempFile(*first.sigSink), source), 0);
  CFileVersionList reply("", "", 1, 1, 1, 0, 0, 1, 1, 1);
  reply.GetFirst()->m_dataHashType = kHashTypeCrc32;
  // The first backup was uncompressed, so the upload CRC in its signature header equals the CRC of
  // the plain old data. A compressed one would need the CRC of the packed bytes here.
  reply.GetFirst()->m_dataHash = CrcToHash(Crc(oldData));
  m_cache->ValidateSignature(source, &reply);
  ASSERT_TRUE(m_cache->HasSig(source));
  ASSERT_TRUE(qb::test::WriteTextFile(m_dir.File("old"), oldData));

  for (int generation : {1, 2}) {
    for (bool compress : {false, true}) {
      CBackupPipeline p;
      BuildDeltaBackupPipeline(Config(generation, compress), source, *m_cache, p);
      ASSERT_FALSE(p.isFull);
      ASSERT_NE(p.deltaFilter, nullptr);
      std::string sig = Run(p, newData);
      // The new signature describes the whole new file, not the delta, so that it can serve as the
      // base of the next backup.
      EXPECT_EQ(sig.substr(10), BareSignature(newData));
      EXPECT_FALSE(p.deltaFilter->IsWholeFileCopy());
      std::string upload = ReadTextFile(p.uploadSink->GetPath());
      EXPECT_EQ(m_uploadCrc, Crc(upload));
      if (generation == 1) {
        EXPECT_EQ(m_sourceCrc, Crc(newData));
      }
      std::string delta = compress ? Inflate(upload) : upload;
      // The limit shows that the unchanged data was matched: a delta carrying the file as literal
      // data would be about 200000 bytes.
      EXPECT_LT(delta.size(), 10000u);
      ASSERT_TRUE(qb::test::WriteTextFile(m_dir.File("delta"), delta));
      // An independent tool rebuilds the new file from the old one and the delta. The -f lets it
      // overwrite "patched", which is left from the previous round.
      ASSERT_TRUE(qb::test::RunShell("rdiff -f patch " + m_dir.File("old") + " " +
                                     m_dir.File("delta") + " " + m_dir.File("patched")));
      EXPECT_EQ(ReadTextFile(m_dir.File("patched")), newData) << generation << compress;
    }
  }

  // The same file again is one whole copy: nothing changed since the cached version.
  CBackupPipeline same;
  BuildDeltaBackupPipeline(Config(1, true), source, *m_cache, same);
  // Whether the delta is one whole copy is known only after all data has passed, so the flag is
  // read after the run.
  Run(same, oldData);
  EXPECT_TRUE(same.deltaFilter->IsWholeFileCopy());
}

TEST_F(PipelineBuilders, DeltaWithoutUsableSignatureFallsBackToFull) {
  const std::string source = "/home/ann/new.txt";
  std::string data = qb::test::MakeData(30000);
  // The empty string stands for no cached file at all; the other is a file without the header that
  // WriteHeader puts in front.
  for (std::string cached : {std::string(), std::string("rs\x01\x47 headerless", 15)}) {
    if (!cached.empty()) {
      ASSERT_TRUE(qb::test::WriteTextFile(m_cache->GetSigPath(source), cached));
    }
    CBackupPipeline p;
    BuildDeltaBackupPipeline(Config(1, true), source, *m_cache, p);
    // The delta builder can thus deliver a full backup. Callers must go by isFull and check
    // deltaFilter for null instead of relying on which builder they called.
    EXPECT_TRUE(p.isFull);
    EXPECT_EQ(p.deltaFilter, nullptr);
    EXPECT_FALSE(m_cache->HasSig(source));
    Run(p, data);
    EXPECT_EQ(Inflate(ReadTextFile(p.uploadSink->GetPath())), data);
  }
}

TEST_F(PipelineBuilders, RestoreSignsTheFilesOwnBytes) {
  ASSERT_EQ(mkdir(m_dir.File("target").c_str(), 0700), 0);
  const std::string target = m_dir.File("target") + "/letter.txt";
  std::string data = qb::test::MakeData(600000, 8);
  std::string stored = Deflate(data);

  // A download said to be large has its file written on a thread of its own.
  constexpr uint64_t kLarge = uint64_t{4} << 20;
  struct Case {
    bool compressed, latest, cached;
    uint64_t inputBytes;
  };
  // The last member only tells the builder what size to expect. The data stays 600000 bytes before
  // compression even where 4 MiB is stated, and the restore still succeeds.
  for (Case c : {Case{true, true, false, 0}, Case{false, true, false, 0}, Case{true, false, false, 0},
                 Case{true, true, true, 0}, Case{true, true, false, kLarge}, Case{false, false, false, kLarge}}) {
    SCOPED_TRACE(c.inputBytes);
    if (c.cached) {
      ASSERT_TRUE(qb::test::WriteTextFile(m_cache->GetSigPath(target), "old"));
    } else {
      // Removes what an earlier round with a cached signature left behind, which would otherwise
      // keep this round from signing.
      m_cache->DeleteSig(target);
    }
    const std::string& download = c.compressed ? stored : data;
    uint32_t crc = 1;
    CRestorePipeline p;
    BuildRestorePipeline(&crc, c.compressed, kNoOutputCap, target, m_temp, m_cache.get(), c.latest, p, {},
                         c.inputBytes);
    ASSERT_NE(p.outputSink, nullptr);
    // Where the file system allows it the restored file has no name until it is in place.
    const bool unnamed = p.outputSink->IsUnnamed();
    std::string out = p.outputSink->GetPath();
    // Searching backwards from position 0 tests for a prefix. A named output file lies in the
    // target's own folder, not in the temp folder.
    EXPECT_EQ(out.rfind(unnamed ? "" : m_dir.File("target") + "/.qr", 0), 0u) << out;
    EXPECT_EQ(unnamed, out.empty()) << out;
    ASSERT_TRUE(Feed(*p.head, download, 4096));
    // The CRC is taken over the download as received, before inflating, so it can be compared with
    // the one of the upload.
    EXPECT_EQ(crc, Crc(download));
    // A signature is made only for the latest version and only if none is cached. In the other
    // cases the sink pointer stays null and must not be used.
    bool signs = c.latest && !c.cached;
    ASSERT_EQ(p.sigSink != nullptr, signs);
    if (signs) {
      ASSERT_TRUE(CRsyncSigCache::WriteHeader(p.sigSink->GetFile(), kSigHashCrc32, crc));
      EXPECT_EQ(ReadTextFile(p.sigSink->GetPath()).substr(10), BareSignature(data));
    }
    p.head->Close();
    qb::platform::UserFolder folder;
    // An unnamed file exists only as long as a handle to it is open, so the handle is taken over
    // before the pipeline is destroyed.
    qb::platform::FileHandle kept = unnamed ? p.outputSink->DetachUnnamed(folder) : qb::platform::FileHandle();
    // The entry under /proc/self/fd gives the nameless file a path by which the reading helper can
    // open it.
    EXPECT_EQ(ReadTextFile(unnamed ? "/proc/self/fd/" + std::to_string(kept.Get()) : out), data);
    // Destroying the pipeline deletes a named output file, and closing the handle frees an unnamed
    // one. Both have to happen before the folder can be expected empty.
    p.head.reset();
    kept.Close();
    EXPECT_TRUE(std::filesystem::is_empty(m_dir.File("target")));
  }

  // A cut-off compressed download fails at the finish instead of leaving a short file.
  uint32_t crc = 0;
  CRestorePipeline cut;
  BuildRestorePipeline(&crc, true, kNoOutputCap, target, m_temp, nullptr, true, cut);
  // The last argument keeps Feed from finishing. Half a compressed stream is valid as far as it
  // goes, so the blocks are accepted and only Finish can notice that the end is absent.
  ASSERT_TRUE(Feed(*cut.head, stored.substr(0, stored.size() / 2), 4096, false));
  EXPECT_FALSE(cut.head->Finish());

  // A download that inflates past the cap fails instead of filling the disk, also where the
  // file is written on its own thread.
  for (const uint64_t inputBytes : {uint64_t{0}, kLarge}) {
    CRestorePipeline capped;
    // The cap is one byte below the real size, 599999 for 600000, which tests the exact limit.
    // Feed finishes as well, so a failure on the writing thread counts even if it shows up only at
    // the end.
    BuildRestorePipeline(&crc, true, data.size() - 1, target, m_temp, nullptr, true, capped, {}, inputBytes);
    EXPECT_FALSE(Feed(*capped.head, stored, 4096)) << inputBytes;
  }
}

TEST_F(PipelineBuilders, ARestoreTakesTheFolderItsCheckReachedAndNoOther) {
  ASSERT_EQ(mkdir(m_dir.File("target").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(m_dir.File("other").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(m_dir.File("elsewhere").c_str(), 0700), 0);
  const std::string data = qb::test::MakeData(5000, 3);
  const std::string stored = Deflate(data);
  // A failed ASSERT leaves only the lambda, not the test, and requires it to return void. The
  // folder used therefore comes back through placedIn.
  auto restore = [&](const std::string& target, qb::platform::UserFolder& reached, std::string& placedIn) {
    uint32_t crc = 0;
    CRestorePipeline p;
    BuildRestorePipeline(&crc, true, kNoOutputCap, target, m_temp, nullptr, true, p, {}, stored.size(),
                         std::make_shared<std::string>(), &reached);
    ASSERT_NE(p.outputSink, nullptr);
    ASSERT_TRUE(Feed(*p.head, stored, 4096));
    qb::platform::UserFolder folder;
    qb::platform::FileHandle file = p.outputSink->DetachUnnamed(folder);
    // An open handle means the file has no name yet and must be linked into place; otherwise a
    // named temp file is detached and moved. Either way the folder comes from the sink, and the
    // target path is not looked up afresh.
    if (file.IsOpen()) {
      ASSERT_EQ(CRestoreFileSink::LinkIntoPlace(folder, file.Get(), target), 0);
    } else {
      ASSERT_EQ(CRestoreFileSink::MoveIntoPlace(folder, p.outputSink->Detach(folder), target), 0);
    }
    placedIn = folder.GetPath();
  };

  // The folder reached by the check is the one the file goes into, even when a link has taken
  // its path since: the file is never sent where the link points.
  const std::string target = m_dir.File("target") + "/letter.txt";
  qb::platform::UserFolder reached;
  // The check leaves the target's folder open in reached, and the later restore depends on that
  // open folder, not on its path.
  ASSERT_EQ(CRestoreFileSink::CheckTarget(target, &reached), 0);
  ASSERT_TRUE(reached.IsOpen());
  // The open folder follows the rename, so it now is "moved", while the old path becomes a link to
  // "elsewhere". Looking the path up again would put the file into the wrong folder.
  ASSERT_EQ(rename(m_dir.File("target").c_str(), m_dir.File("moved").c_str()), 0);
  ASSERT_EQ(symlink(m_dir.File("elsewhere").c_str(), m_dir.File("target").c_str()), 0);
  std::string placedIn;
  restore(target, reached, placedIn);
  EXPECT_FALSE(reached.IsOpen()) << "the sink took the folder";
  EXPECT_EQ(ReadTextFile(m_dir.File("moved") + "/letter.txt"), data);
  EXPECT_NE(access((m_dir.File("elsewhere") + "/letter.txt").c_str(), F_OK), 0);

  // A folder reached for another path is left alone: the target's own folder is reached.
  const std::string second = m_dir.File("other") + "/second.txt";
  qb::platform::UserFolder wrong;
  ASSERT_EQ(CRestoreFileSink::CheckTarget(m_dir.File("moved") + "/x.txt", &wrong), 0);
  restore(second, wrong, placedIn);
  // A folder that does not fit the target is not taken over: it stays open and remains the
  // caller's.
  EXPECT_TRUE(wrong.IsOpen());
  EXPECT_EQ(placedIn, m_dir.File("other"));
  EXPECT_EQ(ReadTextFile(second), data);
  EXPECT_NE(access((m_dir.File("moved") + "/second.txt").c_str(), F_OK), 0);
}

TEST_F(PipelineBuilders, ClientInfoListingAndRules) {
  std::string report = qb::test::MakeData(5000, 2);
  std::unique_ptr<CPipelineElement> head;
  // Set by the builder to a sink inside the chain that head owns, so it must not be used after
  // head is gone.
  CTempFileSink* upload = nullptr;
  uint32_t uploadCrc = 1;
  BuildClientInfoPipeline(m_temp, &uploadCrc, head, upload);
  ASSERT_TRUE(Feed(*head, report, 8192));
  head->Close();
  EXPECT_EQ(upload->GetPath().rfind(m_temp + "/qbc", 0), 0u);
  EXPECT_EQ(Inflate(ReadTextFile(upload->GetPath())), report);
  EXPECT_EQ(Crc(ReadTextFile(upload->GetPath())), uploadCrc);

  std::string listing = qb::test::MakeData(70000, 6);
  // The file exists beforehand to show that a listing replaces old content and is not appended to
  // it.
  ASSERT_TRUE(qb::test::WriteTextFile(m_dir.File("listing.dat"), "stale content to be replaced"));
  auto receiver = CreateListingReceiver(m_dir.File("listing.dat"));
  qb::test::MemoryStream item(qb::test::BlockFramed(Deflate(listing), 8192));
  int64_t read = 0;
  EXPECT_EQ(receiver->ReceiveItem(item, nullptr, read), 1);
  EXPECT_EQ(receiver->GetBlockSize(), 8192);
  // The receiver and its pipeline are let go before the file is read, so that nothing is still
  // being written to it.
  receiver.reset();
  EXPECT_EQ(ReadTextFile(m_dir.File("listing.dat")), listing);

  // A listing that inflates past its cap fails the item, however small it travelled.
  EXPECT_GE(kMaxListingFileBytes, uint64_t{1} << 30);
  // 4 MiB of zeros shrink to a few kilobytes when compressed and exceed the 1 MiB cap only while
  // inflating, so the size received cannot give the excess away.
  const std::string bomb(4 << 20, '\0');
  auto capped = CreateListingReceiver(m_dir.File("bomb.dat"), 1 << 20);
  qb::test::MemoryStream bombItem(qb::test::BlockFramed(Deflate(bomb), 8192));
  EXPECT_EQ(capped->ReceiveItem(bombItem, nullptr, read), 0);
  EXPECT_EQ(bombItem.Left(), 0u) << "the rest of the item is read, so the connection stays in step";
  // The failure persists: after the refused item, finishing the pipeline fails too, so the
  // shortened listing cannot pass as complete.
  EXPECT_FALSE(capped->GetPipeline()->Finish());
  capped.reset();
  EXPECT_LE(ReadTextFile(m_dir.File("bomb.dat")).size(), size_t{1} << 20);

  CTempFileSink* rulesSink = nullptr;
  auto rules = CreateRulesReceiver(m_temp, rulesSink);
  // Rules travel in blocks of 4096, not the 8192 of listings, and the item below is framed to
  // match.
  EXPECT_EQ(rules->GetBlockSize(), 4096);
  qb::test::MemoryStream rulesItem(qb::test::BlockFramed(Deflate("rules text"), 4096));
  EXPECT_EQ(rules->ReceiveItem(rulesItem, nullptr, read), 1);
  ASSERT_TRUE(rules->GetPipeline()->Finish());
  // The path has to be detached before the receiver is reset; otherwise the temp file would be
  // deleted along with its sink. After that the caller owns the file.
  std::string rulesPath = DetachTempFile(*rulesSink);
  rules.reset();
  EXPECT_EQ(rulesPath.rfind(m_temp + "/qtr", 0), 0u);
  EXPECT_EQ(ReadTextFile(rulesPath), "rules text");
}

}  // namespace
