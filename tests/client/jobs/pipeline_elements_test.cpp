/*
 * Builds short pipelines by hand, with collecting sinks or real files at the end, and checks what
 * their elements pass on, when they report failure and what they leave on disk. Each pipeline owns
 * its elements through unique_ptr, so a test takes a raw pointer to a sink before moving it in and
 * may read it only while the pipeline lives. Data goes in by Write or in cut pieces by Feed, then
 * Finish runs down the chain and Close ends it. The receiver is driven from framed memory streams
 * instead, and the spare buffers are tested on a thread of their own.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "PipelineTestSupport.h"
#include "client/jobs/CFileSink.h"
#include "client/jobs/CPipelineElement.h"
#include "client/jobs/CPipelineReceiver.h"
#include "client/jobs/CPipelineThread.h"
#include "client/jobs/FileOpenModes.h"
#include "client/jobs/SpareBuffer.h"
#include "support/TempDir.h"

using namespace QuilletBackup_Client;
using qb::test::CollectSink;

namespace {

// The pointer is good only while the string lives unchanged. In calls such as Bytes("x") the
// temporary string lasts to the end of the full expression, which covers the Write it is passed
// to.
const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

TEST(PipelineElements, TeeGivesBothBranchesOnlyWhatTheFirstTook) {
  // The 2 makes this sink refuse its second write. The first write below succeeds in both
  // branches; the second is refused here, and the other branch must then not see it, or the two
  // would hold different streams.
  auto first = std::make_unique<CollectSink>(2);
  auto second = std::make_unique<CollectSink>();
  CollectSink* a = first.get();
  CollectSink* b = second.get();
  CPipelineTee tee(std::move(first), std::move(second));
  std::string block = "abcd";
  // The arguments after the pointer are an offset and a count: from "abcd", offset 1 and count 2
  // select "bc".
  EXPECT_TRUE(tee.Write(Bytes(block), 1, 2));
  EXPECT_FALSE(tee.Write(Bytes(block), 0, 4));
  EXPECT_EQ(a->data, "bc");
  EXPECT_EQ(b->data, "bc");
  EXPECT_EQ(b->writes, 1);

  tee.Close();
  EXPECT_EQ(a->closes, 1);
  EXPECT_EQ(b->closes, 1);
}

TEST(PipelineElements, FinishStopsAtFirstFailure) {
  // CRC -> failing sink -> last sink; a tee whose first branch fails skips its second.
  auto last = std::make_unique<CollectSink>();
  CollectSink* lastPtr = last.get();
  // This sink refuses no write; the true makes its Finish fail.
  auto failing = std::make_unique<CollectSink>(0, true);
  CollectSink* failingPtr = failing.get();
  // The rest of the chain is hung on before the sink is moved into the CRC element, while this
  // test still owns it.
  failing->SetNext(std::move(last));
  uint32_t crc = 7;
  auto crcElement = std::make_unique<CCRCPipelineElement>(&crc, std::move(failing));
  // The constructor already clears the caller's variable, 7 before, so a stream without data ends
  // with a CRC of 0.
  EXPECT_EQ(crc, 0u);
  auto second = std::make_unique<CollectSink>();
  CollectSink* secondPtr = second.get();
  CPipelineTee tee(std::move(crcElement), std::move(second));
  EXPECT_FALSE(tee.Finish());
  EXPECT_EQ(failingPtr->finishes, 1);
  EXPECT_EQ(lastPtr->finishes, 0);
  EXPECT_EQ(secondPtr->finishes, 0);
}

TEST(PipelineElements, ThreadedBranchGetsEveryByteInOrderAndFinishesAfterThem) {
  // More than three times what all the chunks hold together, so they have to be reused while the
  // writer goes on. The extra 777 bytes leave a last chunk that is not full, which must reach the
  // sink too.
  const std::string data = qb::test::MakeData(CPipelineThread::kChunkSize * CPipelineThread::kChunks * 3 + 777, 9);
  auto sink = std::make_unique<CollectSink>();
  CollectSink* out = sink.get();
  CPipelineThread branch(std::move(sink), "qbtestbranch");
  // The false keeps Feed from finishing the branch, so that the Finish below is the only one and
  // the sink counts exactly one.
  EXPECT_TRUE(qb::test::Feed(branch, data, 5000, false));
  ASSERT_TRUE(branch.Finish());
  // Finish returned: the branch has everything and was finished after it, on this thread.
  EXPECT_EQ(out->data, data);
  EXPECT_EQ(out->finishes, 1);
  branch.Close();
  EXPECT_EQ(out->closes, 1);
}

TEST(PipelineElements, ThreadedBranchReportsItsFailureAndStopsWithoutFinish) {
  for (bool finish : {false, true}) {
    auto sink = std::make_unique<CollectSink>(2);
    CPipelineThread branch(std::move(sink), "qbtestbranch");
    // Each write brings a full chunk, so the sink soon meets its second write, the one it refuses.
    // The loop's 2 * kChunks + 2 writes are more than the chunks can hold, so the writer cannot
    // get through them all without learning of the refusal.
    const std::string data(CPipelineThread::kChunkSize, 'x');
    bool refused = false;
    // The refusal comes back at a later write, or at the latest at the finish.
    for (int i = 0; i < 2 * CPipelineThread::kChunks + 2 && !refused; ++i) {
      refused = !branch.Write(reinterpret_cast<const uint8_t*>(data.data()), 0, data.size());
    }
    if (finish) {
      // Finish must report the failure whether or not a write has already done so; a caller that
      // looks only at Finish still learns that the branch is incomplete.
      EXPECT_FALSE(branch.Finish());
    } else {
      EXPECT_TRUE(refused);
    }
  }
  // Closed or destroyed in the middle of the stream, the thread stops.
  auto sink = std::make_unique<CollectSink>();
  CPipelineThread branch(std::move(sink), "qbtestbranch");
  const std::string data(3 * CPipelineThread::kChunkSize + 5, 'y');
  // Success here only means that the branch accepted the bytes. The sink may not have them yet, so
  // nothing is checked about its contents.
  EXPECT_TRUE(branch.Write(reinterpret_cast<const uint8_t*>(data.data()), 0, data.size()));
  branch.Close();
}

TEST(PipelineElements, AppendFindsTheEndOfTheChain) {
  auto head = std::make_unique<CollectSink>();
  head->Append(std::make_unique<CollectSink>());
  auto tail = std::make_unique<CollectSink>();
  CollectSink* tailPtr = tail.get();
  // Called on the head, but the new element goes behind the one appended before it: head, middle,
  // tail. Replacing the head's next element instead would destroy the middle one.
  head->Append(std::move(tail));
  std::string s = "xyz";
  EXPECT_TRUE(head->Write(Bytes(s), 0, 3));
  EXPECT_EQ(head->GetNext()->GetNext(), tailPtr);
  EXPECT_EQ(tailPtr->data, "xyz");
}

TEST(PipelineElements, CrcIsTheSameHoweverTheStreamIsCut) {
  std::string data = qb::test::MakeData(100000, 3);
  // The reference is zlib's CRC-32 over the whole data in one call, started from 0.
  uint32_t expected = static_cast<uint32_t>(crc32(0, Bytes(data), static_cast<uInt>(data.size())));
  for (size_t block : {1u, 7u, 4096u, 8192u, 100000u}) {
    // A start value other than 0 shows that the element does not carry on from what the variable
    // held.
    uint32_t crc = 1;
    CCRCPipelineElement element(&crc);
    ASSERT_TRUE(qb::test::Feed(element, data, block));
    EXPECT_EQ(crc, expected) << block;
  }
  uint32_t empty = 5;
  CCRCPipelineElement none(&empty);
  EXPECT_TRUE(none.Finish());
  EXPECT_EQ(empty, 0u);
}

TEST(PipelineElements, HeaderCreatorReservesItsBytesOnce) {
  qb::test::TempDir dir;
  std::string path = dir.File("sig");
  {
    CHeaderCreator header(10, std::make_unique<CFileSink>(nullptr, path, modeCreate | modeWrite));
    // Pieces of 3 cut the payload into "pay", "loa" and "d". The 10 reserved zero bytes must come
    // before the first write only, giving 17 bytes in all.
    ASSERT_TRUE(qb::test::Feed(header, "payload", 3));
    header.Close();
  }
  EXPECT_EQ(qb::test::ReadTextFile(path), std::string(10, '\0') + "payload");

  {
    // The same path still holds those 17 bytes. Opening without modeNoTruncate empties the file,
    // and as the header is written only ahead of data, a Finish alone leaves it empty.
    CHeaderCreator header(10, std::make_unique<CFileSink>(nullptr, path, modeCreate | modeWrite));
    EXPECT_TRUE(header.Finish());
  }
  EXPECT_EQ(qb::test::ReadTextFile(path), "");

  // With no next element there is nowhere to put the header or the data, so the write fails.
  CHeaderCreator alone(10, nullptr);
  EXPECT_FALSE(alone.Write(Bytes("x"), 0, 1));
}

TEST(PipelineElements, FileSinkWritesPassesOnAndFailsWithoutFile) {
  qb::test::TempDir dir;
  auto next = std::make_unique<CollectSink>();
  CollectSink* nextPtr = next.get();
  CFileSink sink(std::move(next), dir.File("out"), modeCreate | modeWrite | typeBinary);
  ASSERT_TRUE(qb::test::Feed(sink, "hello world", 4));
  EXPECT_EQ(sink.GetPosition(), 11);
  EXPECT_EQ(nextPtr->data, "hello world");
  EXPECT_NE(sink.GetFile(), -1);
  sink.Close();
  EXPECT_EQ(sink.GetFile(), -1);
  EXPECT_EQ(qb::test::ReadTextFile(dir.File("out")), "hello world");
  struct stat st {};
  ASSERT_EQ(stat(dir.File("out").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Opening without create fails for a missing file; a link is never followed.
  CFileSink missing(nullptr, dir.File("nope"), modeWrite);
  EXPECT_EQ(missing.GetLastError(), ENOENT);
  EXPECT_FALSE(missing.Write(Bytes("x"), 0, 1));
  ASSERT_EQ(symlink(dir.File("out").c_str(), dir.File("link").c_str()), 0);
  CFileSink viaLink(nullptr, dir.File("link"), modeCreate | modeWrite);
  EXPECT_NE(viaLink.GetLastError(), 0);
  EXPECT_FALSE(viaLink.Write(Bytes("x"), 0, 1));
  // Had the link been followed, opening with modeCreate and without modeNoTruncate would have
  // emptied this file.
  EXPECT_EQ(qb::test::ReadTextFile(dir.File("out")), "hello world");
}

TEST(PipelineElements, TempFileSinkNamesDeletesDetachesAndAppends) {
  qb::test::TempDir dir;
  std::string kept;
  std::string dropped;
  {
    CTempFileSink sink(nullptr, "qbcextra", dir.Path(), false);
    dropped = sink.GetPath();
    // Only the first three characters of the prefix are checked: "qbcextra" has to show up as
    // "qbc", and ".qrt" below as ".qr".
    EXPECT_EQ(dropped.rfind(dir.Path() + "/qbc", 0), 0u) << dropped;
    EXPECT_EQ(dropped.substr(dropped.size() - 4), ".tmp");
    struct stat st {};
    ASSERT_EQ(stat(dropped.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The folder is given with a slash at its end here, and the path must still have just one
    // slash before the name.
    CTempFileSink hidden(nullptr, ".qrt", dir.Path() + "/", true);
    EXPECT_EQ(hidden.GetPath().rfind(dir.Path() + "/.qr", 0), 0u) << hidden.GetPath();
    ASSERT_TRUE(qb::test::Feed(hidden, "first", 5));
    hidden.Close();
    // Detaching returns the path and takes the file away from the sink, so it outlives this block,
    // while the sink that was not detached deletes its own file there.
    kept = DetachTempFile(hidden);
  }
  EXPECT_NE(access(dropped.c_str(), F_OK), 0);
  ASSERT_EQ(qb::test::ReadTextFile(kept), "first");

  {
    // Given a path alone, the sink opens that existing file and starts at its end: position 5
    // after "first".
    CTempFileSink again(nullptr, kept);
    EXPECT_EQ(again.GetPosition(), 5);
    ASSERT_TRUE(qb::test::Feed(again, " second", 3));
    again.Close();
    EXPECT_EQ(qb::test::ReadTextFile(kept), "first second");
  }
  EXPECT_NE(access(kept.c_str(), F_OK), 0);  // owned again, so deleted with the sink
}

TEST(PipelineElements, FileSinkLeavesZeroBlocksPastTheFilesEndAsHolesAndOverwritesWhatItHeld) {
  qb::test::TempDir dir;
  const std::string zeros1(1 << 20, '\0');
  const std::string zeros3(3 << 20, '\0');
  std::string data(5000, 'd');
  data[17] = '\0';
  const std::string sparse = zeros1 + data + zeros3 + "tail" + zeros1;
  // Room really taken on disk, as st_blocks counts units of 512 bytes. A failed stat gives the
  // largest value, so the comparison below fails rather than passes.
  auto allocated = [](const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : UINT64_MAX;
  };
  // The file's length and offset are set at Finish and again at Close, which finds them set,
  // unless more was written between the two.
  const std::string zeroEnd = sparse + "end" + std::string(100, '\0');
  struct Case {
    const char* name;
    size_t piece;       // bytes per write
    bool existing;      // the sink writes over a file that already holds data
    bool temp;          // a new temporary file (taken as empty without asking)
    bool finishFirst;   // Finish, then Close
    const std::string* data;
  };
  // Pieces of 1000 do not line up with the zeros: after 1048 pieces of zeros the next holds 576
  // zeros and 424 bytes of data. With zeroEnd the last piece is 987 bytes: 884 zeros, "end" and
  // 100 zeros, so it is not all zero and its trailing zeros must survive.
  const Case cases[] = {
      {"aligned pieces", 8192, false, false, false, &sparse},
      {"odd pieces", 1000, false, false, false, &sparse},
      {"one write", sparse.size(), false, false, false, &sparse},
      {"over a file that held data", 8192, true, false, false, &sparse},
      {"finished, then closed", 8192, false, false, true, &sparse},
      {"temporary file, zeros at its end", 8192, false, true, true, &sparse},
      {"temporary file, a written block that ends in zeros", 1000, false, true, true, &zeroEnd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& bytes = *c.data;
    std::unique_ptr<CFileSink> sink;
    std::string path = dir.File(std::string("out-") + c.name);
    if (c.temp) {
      auto temp = std::make_unique<CTempFileSink>(nullptr, "qbctest", dir.Path(), false);
      path = temp->GetPath();
      sink = std::move(temp);
    } else {
      if (c.existing) {
        // Filled with 'x' over the full length, so a zero block that was merely skipped would show
        // up as old bytes.
        ASSERT_TRUE(qb::test::WriteTextFile(path, std::string(bytes.size(), 'x')));
      }
      sink = std::make_unique<CFileSink>(nullptr, path, modeCreate | modeNoTruncate | modeWrite | typeBinary);
    }
    ASSERT_TRUE(qb::test::Feed(*sink, bytes, c.piece));
    EXPECT_EQ(sink->GetPosition(), static_cast<int64_t>(bytes.size()));
    if (c.finishFirst) {
      ASSERT_TRUE(sink->Finish());
      EXPECT_EQ(lseek(sink->GetFile(), 0, SEEK_CUR), static_cast<off_t>(bytes.size())) << "the offset at the end";
      EXPECT_TRUE(qb::test::ReadTextFile(path) == bytes) << "the whole length once finished";
    }
    sink->Close();
    EXPECT_TRUE(qb::test::ReadTextFile(path) == bytes) << "the file reads back byte for byte, trailing zeros too";
    // A file that held data had its blocks allocated before the sink opened it, so its size on
    // disk says nothing about holes.
    if (!c.existing) {
      EXPECT_LT(allocated(path), 256u * 1024) << "zero blocks take no room";
    }
  }

  // A hole asked for by length, then data after it.
  const std::string holed = dir.File("holed");
  {
    CFileSink sink(nullptr, holed, modeCreate | modeWrite | typeBinary);
    ASSERT_TRUE(sink.AppendHole(2 << 20));
    ASSERT_TRUE(qb::test::Feed(sink, "after", 5));
    ASSERT_TRUE(sink.Finish());
  }
  EXPECT_TRUE(qb::test::ReadTextFile(holed) == std::string(2 << 20, '\0') + "after");
  CFileSink passing(std::make_unique<CollectSink>(), dir.File("passing"), modeCreate | modeWrite | typeBinary);
  EXPECT_FALSE(passing.AppendHole(10)) << "the next element would miss the zeros";
}

TEST(PipelineElements, TempFilesStayInTheirFolder) {
  qb::test::TempDir dir;
  CTempFileSink noFolder(nullptr, "qbc", "", false);
  EXPECT_TRUE(noFolder.GetPath().empty());
  EXPECT_FALSE(noFolder.Write(Bytes("x"), 0, 1));

  CTempFileSink missing(nullptr, "qbc", dir.File("missing"), false);
  EXPECT_NE(missing.GetLastError(), 0);

  // A folder reached through a link is refused.
  ASSERT_EQ(mkdir(dir.File("real").c_str(), 0700), 0);
  ASSERT_EQ(symlink(dir.File("real").c_str(), dir.File("alias").c_str()), 0);
  CTempFileSink viaLink(nullptr, "qbc", dir.File("alias"), false);
  EXPECT_NE(viaLink.GetLastError(), 0);
  EXPECT_TRUE(viaLink.GetPath().empty());
}

TEST(PipelineElements, ReceiverReadsWholeItemsOnly) {
  std::string data = qb::test::MakeData(10000);
  auto sink = std::make_unique<CollectSink>();
  CollectSink* out = sink.get();
  CPipelineReceiver receiver(std::move(sink), 4096);
  // The 10000 bytes are framed as 4096, 4096 and 1808. The block shorter than 4096 ends the item,
  // so the text behind it must stay unread for whoever reads the stream next.
  qb::test::MemoryStream clean(qb::test::BlockFramed(data, 4096) + "next message");
  int64_t read = -1;
  EXPECT_EQ(receiver.ReceiveItem(clean, nullptr, read), 1);
  EXPECT_EQ(read, 10000);
  EXPECT_EQ(out->data, data);
  EXPECT_EQ(clean.Left(), 12u);  // the item ended after its short last block

  // A refused write drops the rest but still reads the item to its end.
  CPipelineReceiver refusing(std::make_unique<CollectSink>(2), 8192);
  qb::test::MemoryStream all(qb::test::BlockFramed(data, 8192));
  EXPECT_EQ(refusing.ReceiveItem(all, nullptr, read), 0);
  EXPECT_EQ(read, 10000);
  EXPECT_EQ(all.Left(), 0u);

  // Data that breaks off inside a block.
  CPipelineReceiver broken(std::make_unique<CollectSink>(), 8192);
  qb::test::MemoryStream cut(qb::test::BlockFramed(data, 8192).substr(0, 5000));
  EXPECT_EQ(broken.ReceiveItem(cut, nullptr, read), 0);
  EXPECT_EQ(read, 4096);  // the read that broke off counts nothing

  // A block size of 0 is raised to 1, and without a pipeline to write to, receiving fails.
  CPipelineReceiver none(nullptr, false, 0);
  EXPECT_EQ(none.GetBlockSize(), 1);
  qb::test::MemoryStream any(qb::test::BlockFramed("x", 8192));
  EXPECT_EQ(none.ReceiveItem(any, nullptr, read), 0);
}

}  // namespace

// The filters of one pipeline hold their buffers at once: each must get its own, and the next
// pipeline on the thread takes the ones given back, of its own size only.
TEST(PipelineElements, SpareBuffersAreHandedOutOnceAndOnlyAtTheirSize) {
  // A new thread starts with no spares of its own, so buffers given back by earlier tests cannot
  // upset the counts.
  std::thread([] {
    std::vector<std::unique_ptr<uint8_t[]>> held;
    std::set<const uint8_t*> first;
    for (size_t i = 0; i < kMostSpareBuffers; ++i) {
      held.push_back(TakeSpareBuffer(8192));
      EXPECT_TRUE(first.insert(held.back().get()).second) << "a buffer handed out twice";
    }
    // Taken while the others are still out, so that it can be given back after they have filled
    // the spares.
    std::unique_ptr<uint8_t[]> other = TakeSpareBuffer(4096);
    for (auto& buffer : held) GiveBackSpareBuffer(std::move(buffer), 8192);
    held.clear();
    // The spares are full: this one is freed, not kept in place of one.
    GiveBackSpareBuffer(std::move(other), 4096);
    std::set<const uint8_t*> again;
    for (size_t i = 0; i < kMostSpareBuffers; ++i) {
      held.push_back(TakeSpareBuffer(8192));
      EXPECT_TRUE(again.insert(held.back().get()).second) << "a buffer handed out twice";
    }
    EXPECT_EQ(first, again) << "each pipeline's buffers were taken from the spares";
    for (auto& buffer : held) std::fill(buffer.get(), buffer.get() + 8192, uint8_t{0x5a});
    // Of another size, none of them.
    GiveBackSpareBuffer(std::move(held.back()), 8192);
    held.pop_back();
    // One buffer of 8192 bytes is spare now and must not serve this request. The others are still
    // held, so their addresses cannot turn up again by chance.
    std::unique_ptr<uint8_t[]> small = TakeSpareBuffer(4096);
    EXPECT_EQ(again.count(small.get()), 0u);
  }).join();
}
