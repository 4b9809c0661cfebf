// The chunked upload against the test peer's storage over TLS: chunking, the positions the
// server names (start offset, 31, 34), its time-outs, finishing, restarting a saved transfer
// and its job-file lines; and where the second-generation upload, whose chunks go out without
// waiting for their answers, behaves otherwise.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "PipelineTestSupport.h"
#include "StorageLinkFixture.h"
#include "client/jobs/CBackupJob.h"
#include "client/jobs/CFileUpload.h"
#include "client/jobs/CFileUpload2.h"
#include "client/jobs/CJobFile.h"
#include "client/jobs/CSampleRing.h"
#include "client/protocol/ResultCodes.h"
#include "support/TempDir.h"
#include "support/TraceCapture.h"

namespace {

using namespace QuilletBackup_Client;
using qb::peer::TestStorage;

class Upload : public qb::test::StorageLinkFixture {
 protected:
  // An upload of data written to a file; without client, so its ticket is "test ticket".
  template <class Kind = CFileUpload>
  std::unique_ptr<Kind> Make(const std::string& data, CBackupClient* client = nullptr) {
    m_path = m_dir.File("upload.bin");
    EXPECT_TRUE(qb::test::WriteTextFile(m_path, data));
    CFileUpload::Source source;
    source.originalPath = "/home/ann/notes.txt";
    source.path = m_path;
    source.type = jtFullBackup;
    source.lastWriteTime = 1700000000;
    source.version = 1700000100;
    source.owner = "ann";
    source.attributes = 0x20;
    source.originalSize = static_cast<int64_t>(data.size());
    source.compression = 0;
    source.isFull = true;
    GUID id{};
    MakeGuid(id, true);
    auto upload = std::make_unique<Kind>(client, source, m_messenger.get(), id, kUploadChunkSize);
    upload->SetRequestWaitMs(10000);
    return upload;
  }
  int32_t Start(CFileUpload& upload, bool& more) {
    return upload.Start(more, m_path, 0, qb::test::Crc(m_data), 0, qb::test::Crc(m_data));
  }
  // Sends chunks until the upload asks for no more; the last code.
  static int32_t SendAll(CFileUpload& upload) {
    bool more = true;
    int32_t code = 0;
    for (int calls = 0; more && calls < 1000; ++calls) code = upload.SendChunk(more);
    return code;
  }
  int32_t Finish(CFileUpload& upload, bool& more) {
    const uint32_t crc = qb::test::Crc(m_data);
    return upload.Finish(false, more, 0, &crc);
  }

  qb::test::TempDir m_dir;
  std::string m_path;
  std::string m_data;
};

TEST_F(Upload, AFileOfOneByteOverAChunkGoesOutAsTwoChunksAndIsStoredWhole) {
  m_data = qb::test::MakeData(kUploadChunkSize + 1);
  auto upload = Make(m_data);
  bool more = true;
  ASSERT_EQ(rcOk, Start(*upload, more));
  EXPECT_FALSE(more);
  EXPECT_FALSE(upload->GetXferId().empty());
  EXPECT_EQ(rcOk, SendAll(*upload));
  EXPECT_EQ(upload->GetNToSend(), upload->GetNSent());
  EXPECT_EQ(100, upload->GetPercent());
  EXPECT_EQ(1, upload->GetAckTimes().GetCount());
  EXPECT_EQ(rcOk, Finish(*upload, more));
  EXPECT_FALSE(more);
  EXPECT_EQ(jrCompletedOk, upload->GetResult());
  upload->Complete(more);
  ASSERT_TRUE(m_storage->WaitForCount(qb::peer::kTransferComplete, 1, 5000));

  const auto chunks = Received(qb::peer::kTransferChunk);
  ASSERT_EQ(2u, chunks.size());
  EXPECT_EQ(0, chunks[0].numbers.at(0));
  EXPECT_EQ(size_t{kUploadChunkSize}, chunks[0].item.size());
  EXPECT_EQ(kUploadChunkSize, chunks[1].numbers.at(0));
  EXPECT_EQ(1u, chunks[1].item.size());
  for (const auto& m : m_peer->Messages()) EXPECT_EQ("test ticket", m.strings.at(0)) << m.type;
  const auto versions = m_storage->Versions("/home/ann/notes.txt");
  ASSERT_EQ(1u, versions.size());
  EXPECT_EQ(m_data, versions[0].data);
  EXPECT_EQ("ann", versions[0].owner);
  EXPECT_EQ(1700000000, versions[0].lastWriteTime);
  EXPECT_EQ(0u, m_storage->OpenUploads());
}

// A paced upload takes one answer a step, and an answer that came while the job paused is
// taken at its next step: its chunk time leaves the pause out. Timed with the pause, each
// pause would set the next one at three times its length, up to the cap of 5 s a chunk.
TEST_F(Upload, APacedUploadsChunkTimesLeaveOutThePausesBetweenItsSteps) {
  std::atomic<uint64_t> now{0};
  // Each reading 100 us after the one before; a pause between steps is 1 s.
  CPerfTimerMgr clock(CPerfCounterSource{[] { return uint64_t{1000000}; }, [&] { return now += 100; }});
  m_data = qb::test::MakeData(16 * kUploadChunkSize, 41);
  auto upload = Make(m_data);
  upload->SetPerfClock(clock);
  upload->SetBatchAnswers(false);
  bool more = true;
  ASSERT_EQ(rcOk, Start(*upload, more));
  more = true;
  size_t mostInFlight = 0;
  for (int calls = 0; more && calls < 200; ++calls) {
    ASSERT_EQ(rcOk, upload->SendChunk(more));
    mostInFlight = std::max(mostInFlight, upload->GetChunksInFlight());
    now += 1000000;
  }
  EXPECT_FALSE(more);
  EXPECT_EQ(upload->GetNToSend(), upload->GetNSent());
  // Chunks were in flight across the pauses, and were timed.
  EXPECT_GT(mostInFlight, 1u);
  EXPECT_GT(upload->GetAckTimes().GetCount(), 4);
  EXPECT_LT(upload->GetAckTimes().Average(), 100000.0);
  EXPECT_LT(ChunkWaitMs(25, upload->GetAckTimes(), kTransferWaitCapMs, 1, "CFileUpload", "test"), 100);
  EXPECT_EQ(rcOk, Finish(*upload, more));
}

TEST_F(Upload, AnEmptyFileFailsStartWithoutAMessage) {
  auto upload = Make("");
  bool more = true;
  EXPECT_EQ(rcIOError, Start(*upload, more));
  EXPECT_FALSE(more);
  EXPECT_EQ(jrCouldNotStart, upload->GetResult());
  EXPECT_TRUE(m_peer->Messages().empty());
}

TEST_F(Upload, TheStartOffsetMovesTheFirstChunkAndOneBeyondTheFileFailsStart) {
  m_data = qb::test::MakeData(3 * kUploadChunkSize);
  const int64_t half = static_cast<int64_t>(m_data.size() / 2);
  m_storage->SetReplyResult(qb::peer::kStartTransfer, rcOk, half);
  auto upload = Make(m_data);
  bool more = true;
  ASSERT_EQ(rcOk, Start(*upload, more));
  EXPECT_EQ(half, upload->GetNSent());
  upload->SendChunk(more);
  const auto chunks = Received(qb::peer::kTransferChunk);
  ASSERT_EQ(1u, chunks.size());
  EXPECT_EQ(half, chunks[0].numbers.at(0));
  EXPECT_EQ(m_data.substr(static_cast<size_t>(half), kUploadChunkSize), chunks[0].item);

  m_storage->SetReplyResult(qb::peer::kStartTransfer, rcOk, static_cast<int64_t>(m_data.size()) + 1);
  auto beyond = Make(m_data);
  EXPECT_EQ(rcIOError, Start(*beyond, more));
  EXPECT_EQ(jrCouldNotStart, beyond->GetResult());
}

TEST_F(Upload, AChunkAnswer31MovesTheUploadAndOneBeyondTheFileEndsIt) {
  m_data = qb::test::MakeData(3 * kUploadChunkSize);
  auto upload = Make(m_data);
  bool more = true;
  ASSERT_EQ(rcOk, Start(*upload, more));
  m_storage->SetReplyResult(qb::peer::kTransferChunk, rcChunkOffsetWrong, 0, 1);
  EXPECT_EQ(rcOk, upload->SendChunk(more));
  EXPECT_EQ(rcOk, upload->SendChunk(more));  // answered 31: back to 0
  EXPECT_TRUE(more);
  EXPECT_EQ(0, upload->GetNSent());
  EXPECT_EQ(rcOk, upload->SendChunk(more));  // the peer holds one chunk: 31 moves it forward
  EXPECT_EQ(kUploadChunkSize, upload->GetNSent());
  EXPECT_EQ(rcOk, SendAll(*upload));
  EXPECT_EQ(rcOk, Finish(*upload, more));
  EXPECT_EQ(m_data, m_storage->Versions("/home/ann/notes.txt").at(0).data);

  auto beyond = Make(m_data);
  ASSERT_EQ(rcOk, Start(*beyond, more));
  m_storage->SetReplyResult(qb::peer::kTransferChunk, rcChunkOffsetWrong, static_cast<int64_t>(m_data.size()) + 1);
  EXPECT_EQ(rcIOError, beyond->SendChunk(more));
  EXPECT_FALSE(more);
}

// The chunks of a file go out ahead of their answers. A chunk the server refuses, or fails,
// while later chunks are on the way: a refusal sends the chunks again once, from where the
// last answer says the server is; a failure ends the chunks without sending any again. So
// whether a step takes one answer (paced) or every answer that has come.
TEST_F(Upload, AnAnswerToAChunkAmongSeveralInFlightIsTakenOnce) {
  constexpr int64_t kChunk = kUploadChunkSize;
  struct Case {
    const char* name;
    int32_t result;   // of the answer to the fourth chunk
    int64_t named;    // the offset a refusal names (-1: the peer's own position)
    int64_t resumed;  // where the chunks go out again from (-1: not at all)
  };
  const Case cases[] = {
      {"refused at the server's position", rcChunkOffsetWrong, -1, 3 * kChunk},
      {"refused naming an earlier offset", rcChunkOffsetWrong, kChunk, 3 * kChunk},
      {"failed", rcStorageServerNotAllowing, -1, -1},
  };
  for (const bool batch : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << (batch ? ", every answer a step" : ", one answer a step"));
      const size_t earlier = Received(qb::peer::kTransferChunk).size();
      m_data = qb::test::MakeData(8 * kChunk + 7, 21);
      auto upload = Make(m_data);
      upload->SetBatchAnswers(batch);
      bool more = true;
      ASSERT_EQ(rcOk, Start(*upload, more));
      m_storage->SetReplyResult(qb::peer::kTransferChunk, c.result, c.named, 3);
      int32_t code = rcOk;
      size_t mostInFlight = 0;
      more = true;
      for (int calls = 0; more && calls < 100; ++calls) {
        code = upload->SendChunk(more);
        mostInFlight = std::max(mostInFlight, upload->GetChunksInFlight());
      }
      // A step that takes every answer may find them all come; the chunk after the refused one
      // shows below that it went out before the refusal came.
      if (!batch) {
        EXPECT_GT(mostInFlight, 1u);
      }
      EXPECT_EQ(0u, upload->GetChunksInFlight());
      // The finish is answered after every chunk sent before it.
      const bool failed = c.resumed < 0;
      bool finishing = false;
      const int32_t finished = failed ? upload->Finish(true, finishing, 0, nullptr) : Finish(*upload, finishing);
      EXPECT_EQ(failed ? rcTransferCancelled : rcOk, finished);
      std::vector<int64_t> offsets;
      const auto chunks = Received(qb::peer::kTransferChunk);
      for (size_t i = earlier; i < chunks.size(); ++i) offsets.push_back(chunks[i].numbers.at(0));
      const auto refused = std::find(offsets.begin(), offsets.end(), 3 * kChunk);
      ASSERT_NE(offsets.end(), refused);
      // The chunk after the refused one went out before the refusal came.
      ASSERT_NE(offsets.end(), refused + 1);
      EXPECT_EQ(4 * kChunk, refused[1]);
      const auto back = std::adjacent_find(offsets.begin(), offsets.end(), std::greater_equal<int64_t>());
      if (failed) {
        EXPECT_EQ(c.result, code);
        EXPECT_FALSE(more);
        EXPECT_EQ(offsets.end(), back);
        continue;
      }
      EXPECT_EQ(rcOk, code);
      ASSERT_NE(offsets.end(), back);
      EXPECT_EQ(c.resumed, back[1]);
      // One restart: after it every chunk goes out in order, once.
      EXPECT_EQ(offsets.end(), std::adjacent_find(back + 1, offsets.end(), std::greater_equal<int64_t>()));
      EXPECT_EQ(m_data, m_storage->Versions("/home/ann/notes.txt").at(0).data);
    }
  }
}

TEST_F(Upload, FinishingAnswers) {
  m_data = qb::test::MakeData(2 * kUploadChunkSize);
  auto notStarted = Make(m_data);
  bool more = true;
  EXPECT_EQ(rcTransferCancelled, notStarted->Finish(true, more, 0, nullptr));
  EXPECT_EQ(rcOk, notStarted->Finish(false, more, 0, nullptr));
  EXPECT_FALSE(more);
  EXPECT_TRUE(m_peer->Messages().empty());

  auto upload = Make(m_data);
  ASSERT_EQ(rcOk, Start(*upload, more));
  ASSERT_EQ(rcOk, SendAll(*upload));
  m_storage->SetReplyResult(qb::peer::kFinishTransfer, rcTransferStillFinishing);
  EXPECT_EQ(rcTransferStillFinishing, Finish(*upload, more));
  EXPECT_TRUE(more);
  m_storage->SetReplyResult(qb::peer::kFinishTransfer, rcFinishOffsetWrong, kUploadChunkSize);
  EXPECT_EQ(rcFinishOffsetWrong, Finish(*upload, more));
  EXPECT_TRUE(more);
  EXPECT_EQ(kUploadChunkSize, upload->GetNSent());
  EXPECT_EQ(rcOk, SendAll(*upload));  // the peer has it all: 31 moves the upload to the end
  EXPECT_EQ(rcOk, Finish(*upload, more));
  EXPECT_EQ(jrCompletedOk, upload->GetResult());
  EXPECT_EQ(3u, Received(qb::peer::kFinishTransfer).size());
  const auto finish = Received(qb::peer::kFinishTransfer).back();
  EXPECT_EQ(0, finish.numbers.at(0));
  EXPECT_EQ(qb::test::Crc(m_data), static_cast<uint32_t>(static_cast<uint8_t>(finish.item[0])) |
                                        static_cast<uint32_t>(static_cast<uint8_t>(finish.item[1])) << 8 |
                                        static_cast<uint32_t>(static_cast<uint8_t>(finish.item[2])) << 16 |
                                        static_cast<uint32_t>(static_cast<uint8_t>(finish.item[3])) << 24);

  auto beyond = Make(m_data);
  ASSERT_EQ(rcOk, Start(*beyond, more));
  ASSERT_EQ(rcOk, SendAll(*beyond));
  m_storage->SetReplyResult(qb::peer::kFinishTransfer, rcFinishOffsetWrong, static_cast<int64_t>(m_data.size()) + 1);
  EXPECT_EQ(rcUnknown, Finish(*beyond, more));
  EXPECT_FALSE(more);
  EXPECT_EQ(jrFailed, beyond->GetResult());
}

TEST_F(Upload, ChunksThatFailToGoOutAreSentAgainFromTheirStart) {
  m_data = qb::test::MakeData(40 * kJobBlockSize, 3);
  auto upload = Make(m_data);
  bool more = true;
  ASSERT_EQ(rcOk, Start(*upload, more));
  ASSERT_EQ(rcOk, upload->SendChunk(more));
  m_messenger->DisConnect();
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(rcCantConnect, upload->SendChunk(more));
    EXPECT_TRUE(more);
  }
  ASSERT_EQ(0, m_messenger->Connect());
  EXPECT_EQ(rcOk, SendAll(*upload));
  EXPECT_EQ(rcOk, Finish(*upload, more));
  EXPECT_EQ(m_data, m_storage->Versions("/home/ann/notes.txt").at(0).data);
}

TEST_F(Upload, ThreeTimeOutsOfAStartThatWentOutSendItAgain) {
  m_data = qb::test::MakeData(100);
  m_storage->SetFault(qb::peer::kStartTransfer, TestStorage::Fault::LateReply, 1500);
  auto upload = Make(m_data);
  upload->SetRequestWaitMs(0);
  bool more = false;
  EXPECT_EQ(rcTimedOut, Start(*upload, more));
  EXPECT_TRUE(more);
  EXPECT_EQ(rcTimedOut, Start(*upload, more));
  EXPECT_EQ(rcCantConnect, Start(*upload, more));
  upload->SetRequestWaitMs(10000);
  EXPECT_EQ(rcOk, Start(*upload, more));
  EXPECT_FALSE(more);
  EXPECT_EQ(2u, Received(qb::peer::kStartTransfer).size());
}

TEST_F(Upload, ASavedTransferRestartsAtItsBytesSentUnlessTheFileChanged) {
  m_data = qb::test::MakeData(3 * kUploadChunkSize);
  auto upload = Make(m_data, &m_client);
  bool more = true;
  ASSERT_EQ(rcOk, Start(*upload, more));
  ASSERT_EQ(rcOk, upload->SendChunk(more));
  CJobFileWriter writer;
  upload->Serialize(writer);
  const std::string saved = writer.GetText();

  const std::string lines[] = {"serverid|" + upload->GetXferId(), "type|0", "chunksize|32768",
                               "version|1700000100", "compression|0", "isfull|1", "verscheme|2",
                               "origpath|/home/ann/notes.txt", "path|" + m_path, "sentstart|1",
                               "nsent|32768", "ntosend|98304", "cookie|COOKIE-1", "result|2"};
  std::string expected;
  for (const std::string& line : lines) expected += line + "\r\n";
  EXPECT_EQ(expected, saved);

  GUID id{};
  CFileUpload loaded;
  CJobFileReader reader(saved);
  ASSERT_TRUE(loaded.Deserialize(reader));
  loaded.Reattach(&m_client, m_messenger.get(), id, 1700000000);
  loaded.SetRequestWaitMs(10000);
  ASSERT_EQ(rcOk, loaded.ReStart(m_path));
  EXPECT_EQ(kUploadChunkSize, loaded.GetNSent());
  EXPECT_EQ(rcOk, SendAll(loaded));
  EXPECT_EQ(rcOk, Finish(loaded, more));
  EXPECT_EQ(m_data, m_storage->Versions("/home/ann/notes.txt").at(0).data);

  CFileUpload changed;
  CJobFileReader again(saved);
  ASSERT_TRUE(changed.Deserialize(again));
  changed.Reattach(&m_client, m_messenger.get(), id, 1700000000);
  ASSERT_TRUE(qb::test::WriteTextFile(m_path, m_data + "x"));
  EXPECT_EQ(rcUnknown, changed.ReStart(m_path));

  CFileUpload cut;
  CJobFileReader shortFile(saved.substr(0, saved.find("cookie|")));
  EXPECT_FALSE(cut.Deserialize(shortFile));
}

TEST_F(Upload, SecondGenerationChunksGoOutUnansweredSpreadingTheirWait) {
  m_data = qb::test::MakeData(2 * kUploadChunkSize + 100, 5);
  auto upload = Make<CFileUpload2>(m_data);
  bool more = true;
  ASSERT_EQ(rcOk, upload->Start(more, m_path));
  // No hashes at the start: the data's CRC goes with FinishTransfer alone.
  const auto start = Received(qb::peer::kStartTransfer);
  ASSERT_EQ(1u, start.size());
  EXPECT_EQ(std::string(4, '\0'), start[0].strings.at(5));
  EXPECT_EQ(std::string(4, '\0'), start[0].strings.at(6));

  qb::test::TraceCapture trace;
  EXPECT_EQ(rcOk, upload->SendChunk(more, 70));  // seven gaps of 10 ms
  EXPECT_TRUE(more);
  EXPECT_EQ(kUploadChunkSize, upload->GetNSent());
  EXPECT_TRUE(trace.Contains("waitMS: 70 sleeptime: 10"));
  EXPECT_EQ(rcOk, upload->SendChunk(more, 0));
  EXPECT_EQ(rcOk, upload->SendChunk(more, 5));  // 100 bytes: one read, nothing to sleep between
  EXPECT_FALSE(more);
  ASSERT_TRUE(m_storage->WaitForCount(qb::peer::kTransferChunk, 3, 5000));
  const auto chunks = Received(qb::peer::kTransferChunk);
  // offset, stamp, wait
  EXPECT_EQ(70, chunks[0].numbers.at(2));
  EXPECT_EQ(0, chunks[1].numbers.at(2));
  EXPECT_EQ(2 * kUploadChunkSize, chunks[2].numbers.at(0));
  EXPECT_EQ(100u, chunks[2].item.size());

  // Answer times above 5 s are no sample; 5 s is.
  upload->OnChunkAck(5001);
  upload->OnChunkAck(UINT32_MAX);
  EXPECT_EQ(0, upload->GetAckTimes().GetCount());
  upload->OnChunkAck(5000);
  EXPECT_EQ(5000000.0, upload->GetAckTimes().Average());

  // "Still finishing" is a failure here.
  m_storage->SetReplyResult(qb::peer::kFinishTransfer, rcTransferStillFinishing);
  EXPECT_EQ(rcTransferStillFinishing, Finish(*upload, more));
  EXPECT_FALSE(more);
  EXPECT_EQ(jrFailed, upload->GetResult());
}

TEST_F(Upload, ASecondGenerationChunkThatCannotGoOutIsSentAgainFromItsStart) {
  m_data = qb::test::MakeData(3 * kUploadChunkSize, 8);
  auto upload = Make<CFileUpload2>(m_data);
  bool more = true;
  ASSERT_EQ(rcOk, upload->Start(more, m_path));
  ASSERT_EQ(rcOk, upload->SendChunk(more, 0));
  m_messenger->DisConnect();
  EXPECT_EQ(rcNetworkError, upload->SendChunk(more, 0));
  EXPECT_TRUE(more);
  EXPECT_EQ(kUploadChunkSize, upload->GetNSent());
  ASSERT_EQ(0, m_messenger->Connect());
  while (more) ASSERT_EQ(rcOk, upload->SendChunk(more, 0));
  EXPECT_EQ(rcOk, Finish(*upload, more));
  EXPECT_EQ(m_data, m_storage->Versions("/home/ann/notes.txt").at(0).data);
}

TEST_F(Upload, ASecondGenerationRestartRefusesAPositionBeyondTheFile) {
  m_data = qb::test::MakeData(2 * kUploadChunkSize);
  auto upload = Make<CFileUpload2>(m_data, &m_client);
  bool more = true;
  ASSERT_EQ(rcOk, upload->Start(more, m_path));
  CJobFileWriter writer;
  upload->Serialize(writer);
  std::string saved = writer.GetText();
  saved.replace(saved.find("nsent|0"), 7, "nsent|70000");
  CFileUpload2 loaded;
  CJobFileReader reader(saved);
  ASSERT_TRUE(loaded.Deserialize(reader));
  loaded.Reattach(&m_client, m_messenger.get(), GUID{}, 1700000000);
  EXPECT_EQ(rcUnknown, loaded.ReStart(m_path));
}

}  // namespace
