// The chunked download against the test peer's storage over TLS: fetching a stored version
// chunk by chunk, what the server may send wrong (chunks at other offsets, more than it
// announced, ticket errors), finishing, restarting a saved transfer and its job-file lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "PeerMessages.h"
#include "PipelineTestSupport.h"
#include "StorageLinkFixture.h"
#include "client/comm/CMessenger.h"
#include "client/comm/MessageTypes.h"
#include "client/jobs/CBackupJob.h"
#include "client/jobs/CFileDownload.h"
#include "client/jobs/CJobFile.h"
#include "client/protocol/ResultCodes.h"
#include "support/TempDir.h"

namespace {

using namespace QuilletBackup_Client;
using qb::peer::TestStorage;

constexpr char kSource[] = "/home/ann/letter.txt";

std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", value);
  return text;
}

// Hands the chunk items of the connection to the download under test, holding a reference
// as the storage connection does: answers to chunks asked for ahead may still come after the
// test let go of the download.
class ChunkRoute : public Brellix_CppComm::CReceiverCreator, public Brellix_CppComm::CItemReceiver {
 public:
  void Set(CFileDownload& download) {
    download.AddRef();
    std::lock_guard<std::mutex> hold(m_lock);
    m_download.reset(&download);
  }
  Brellix_CppComm::CItemReceiver* CreateReceiver(int32_t type, int32_t, const char*, int& owns,
                                                 Brellix_CppComm::CMessage*) override {
    owns = 0;
    return type == mtChunk ? this : nullptr;
  }
  int ReceiveItem(Brellix_CppComm::CStreamBase& stream, Brellix_CppComm::CMessage* message, int64_t& bytes) override {
    CRefPtr<CFileDownload> download;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      if (!m_download) return Brellix_CppComm::CMessenger::SkipItem(stream);
      m_download->AddRef();
      download.reset(m_download.get());
    }
    return download->ReceiveChunk(stream, message, bytes);
  }

 private:
  std::mutex m_lock;
  CRefPtr<CFileDownload> m_download;  // guarded by m_lock
};

class Download : public qb::test::StorageLinkFixture {
 protected:
  void SetUp() override {
    StorageLinkFixture::SetUp();
    m_factory.SetReceiverCreator(&m_route);
    m_path = m_dir.File("qbr0001.tmp");
    ASSERT_TRUE(qb::test::WriteTextFile(m_path, ""));
  }

  CRefPtr<CFileDownload> Make(int64_t version = 0) {
    GUID id{};
    MakeGuid(id, true);
    CRefPtr<CFileDownload> download(
        new CFileDownload(&m_client, kSource, m_path, jtRestore, version, m_messenger.get(), id, 0));
    Use(*download);
    return download;
  }
  void Use(CFileDownload& download) {
    download.SetRequestWaitMs(10000);
    m_route.Set(download);
  }
  // Fetches chunks until no more are asked for; the last code.
  static int32_t FetchAll(CFileDownload& download) {
    bool more = true;
    int32_t code = 0;
    for (int calls = 0; more && calls < 1000; ++calls) code = download.DoAChunk(more);
    return code;
  }
  std::vector<int64_t> ChunkOffsets() const {
    std::vector<int64_t> offsets;
    for (const auto& m : Received(qb::peer::kGetChunk)) offsets.push_back(m.numbers.at(1));
    return offsets;
  }

  ChunkRoute m_route;
  qb::test::TempDir m_dir;
  std::string m_path;
};

TEST_F(Download, AStoredVersionArrivesChunkByChunk) {
  for (int32_t compression : {0, 1}) {
    const std::string data = qb::test::MakeData(2 * kDownloadChunkSize + 100 + static_cast<size_t>(compression) * 90000);
    m_storage->PutVersion(kSource, data, compression, 1700000000 + compression);
    ASSERT_TRUE(qb::test::WriteTextFile(m_path, ""));
    auto download = Make();
    bool more = true;
    ASSERT_EQ(rcOk, download->Start(more));
    EXPECT_FALSE(more);
    const std::string stored = compression ? qb::peer::Deflate(data) : data;
    EXPECT_EQ(static_cast<int64_t>(stored.size()), download->GetNToRecv());
    EXPECT_EQ(compression, download->GetCompression());
    EXPECT_EQ(qb::test::Crc(stored), download->GetHash());
    EXPECT_TRUE(download->IsLatest());
    EXPECT_FALSE(download->HasData());

    EXPECT_EQ(rcOk, FetchAll(*download));
    EXPECT_EQ(download->GetNToRecv(), download->GetNRecv());
    EXPECT_EQ(100, download->GetPercent());
    EXPECT_EQ(rcFinished, download->DoAChunk(more));
    EXPECT_FALSE(more);
    EXPECT_EQ(stored, qb::test::ReadTextFile(m_path));
    EXPECT_EQ(rcOk, download->Finish(more, 0));
    EXPECT_FALSE(more);
    EXPECT_EQ(0u, m_storage->OpenDownloads());
    // Without its file the download has nothing to fetch: an internal fault, not the end.
    EXPECT_EQ(rcInternal, download->DoAChunk(more));
  }
  const auto start = Received(qb::peer::kStartTransfer).at(0);
  EXPECT_EQ(jtRestore, start.numbers.at(0));
  EXPECT_EQ(kSource, start.strings.at(1));
  EXPECT_EQ(0, start.numbers.at(5));
  // Two chunks and a part of the first download, three of the second.
  std::vector<int64_t> offsets = ChunkOffsets();
  ASSERT_GE(offsets.size(), 3u);
  EXPECT_EQ((std::vector<int64_t>{0, kDownloadChunkSize, 2 * kDownloadChunkSize}),
            std::vector<int64_t>(offsets.begin(), offsets.begin() + 3));
  for (const auto& m : Received(qb::peer::kGetChunk)) EXPECT_EQ(kDownloadChunkSize, m.numbers.at(0));
}

TEST_F(Download, ChunksAreAskedForAheadOfTheirAnswersUnlessPaced) {
  // Answers come under their requests' ids: a windowed download has several asked for at
  // once, a paced one one at a time; both ask for each chunk once and in order.
  const std::string data = qb::test::MakeData(40 * kDownloadChunkSize + 7, 9);
  m_storage->PutVersion(kSource, data, 0);
  for (const bool windowed : {true, false}) {
    SCOPED_TRACE(windowed ? "windowed" : "paced");
    ASSERT_TRUE(qb::test::WriteTextFile(m_path, ""));
    const size_t asked = ChunkOffsets().size();
    auto download = Make();
    download->SetWindowed(windowed);
    bool more = true;
    ASSERT_EQ(rcOk, download->Start(more));
    more = true;
    size_t most = 0;
    int32_t code = rcOk;
    for (int calls = 0; more && calls < 1000; ++calls) {
      code = download->DoAChunk(more);
      most = std::max(most, download->GetChunksInFlight());
    }
    EXPECT_EQ(rcOk, code);
    EXPECT_EQ(data, qb::test::ReadTextFile(m_path));
    if (windowed) {
      EXPECT_GT(most, 4u);
    } else {
      EXPECT_EQ(0u, most);
    }
    const std::vector<int64_t> offsets = ChunkOffsets();
    ASSERT_EQ(asked + 41, offsets.size());
    for (size_t i = 0; i < 41; ++i) EXPECT_EQ(static_cast<int64_t>(i) * kDownloadChunkSize, offsets[asked + i]);
    EXPECT_EQ(rcOk, download->Finish(more, 0));
  }
}

TEST_F(Download, AnEmptyVersionTakesOneChunkAndAnUnknownOneDoesNotStart) {
  m_storage->PutVersion(kSource, "", 0, 5);
  auto download = Make();
  bool more = true;
  ASSERT_EQ(rcOk, download->Start(more));
  EXPECT_EQ(rcOk, download->DoAChunk(more));
  EXPECT_FALSE(more);
  EXPECT_EQ((std::vector<int64_t>{0}), ChunkOffsets());

  auto missing = Make(99);
  EXPECT_EQ(rcUnknownVersion, missing->Start(more));
  EXPECT_FALSE(more);
  EXPECT_EQ(jrCouldNotStart, missing->GetResult());
  EXPECT_EQ(rcInternal, missing->DoAChunk(more));
}

TEST_F(Download, AChunkAtAnotherOffsetIsDrainedAndAskedForAgain) {
  const std::string data = qb::test::MakeData(3 * kDownloadChunkSize, 4);
  m_storage->PutVersion(kSource, data, 0);
  m_storage->SetReplyResult(qb::peer::kGetChunk, rcOk, 1000, 1);
  auto download = Make();
  bool more = true;
  ASSERT_EQ(rcOk, download->Start(more));
  EXPECT_EQ(rcOk, FetchAll(*download));
  EXPECT_EQ(data, qb::test::ReadTextFile(m_path));
  // The window had grown to two: the chunk after the refused one is asked for again too.
  EXPECT_EQ((std::vector<int64_t>{0, kDownloadChunkSize, 2 * kDownloadChunkSize, kDownloadChunkSize,
                                  2 * kDownloadChunkSize}),
            ChunkOffsets());
}

TEST_F(Download, MoreThanTheServerAnnouncedFailsTheDownload) {
  const std::string data = qb::test::MakeData(kDownloadChunkSize + 10, 5);
  m_storage->PutVersion(kSource, data, 0);
  m_storage->SetOversizeChunk(7, 1);
  auto download = Make();
  bool more = true;
  ASSERT_EQ(rcOk, download->Start(more));
  EXPECT_EQ(rcIOError, FetchAll(*download));
  EXPECT_FALSE(more);
  // The first chunk was written; nothing beyond the announced size ever is.
  EXPECT_EQ(data.substr(0, kDownloadChunkSize), qb::test::ReadTextFile(m_path));
  // The connection stayed in step: the next request is answered.
  EXPECT_EQ(rcTransferCancelled, download->Finish(more, 1));
}

TEST_F(Download, ATicketErrorAsksForTheSameChunkAgain) {
  const std::string data = qb::test::MakeData(2 * kDownloadChunkSize, 6);
  m_storage->PutVersion(kSource, data, 0);
  m_storage->SetReplyResult(qb::peer::kGetChunk, rcTicketExpired, -1, 1);
  auto download = Make();
  bool more = true;
  ASSERT_EQ(rcOk, download->Start(more));
  EXPECT_EQ(rcOk, download->DoAChunk(more));
  EXPECT_EQ(rcTicketExpired, download->DoAChunk(more));
  EXPECT_TRUE(more);
  EXPECT_EQ(rcOk, FetchAll(*download));
  const std::vector<int64_t> offsets = ChunkOffsets();
  ASSERT_EQ(3u, offsets.size());
  EXPECT_EQ(offsets[1], offsets[2]);
  EXPECT_EQ(data, qb::test::ReadTextFile(m_path));
}

TEST_F(Download, FinishingAnswers) {
  m_storage->PutVersion(kSource, "abc", 0);
  bool more = true;
  auto unknown = Make();
  ASSERT_EQ(rcOk, unknown->Start(more));
  m_storage->SetReplyResult(qb::peer::kFinishTransfer, rcUnknownTransfer);
  EXPECT_EQ(rcOk, unknown->Finish(more, 0));
  EXPECT_FALSE(more);
  EXPECT_EQ(jrCompletedOk, unknown->GetResult());

  auto cancelled = Make();
  ASSERT_EQ(rcOk, cancelled->Start(more));
  EXPECT_EQ(rcTransferCancelled, cancelled->Finish(more, 1));
  EXPECT_EQ(jrCancelled, cancelled->GetResult());
  const auto finish = Received(qb::peer::kFinishTransfer).back();
  EXPECT_EQ(1, finish.numbers.at(0));
  EXPECT_TRUE(finish.item.empty());

  auto refused = Make();
  ASSERT_EQ(rcOk, refused->Start(more));
  m_storage->SetReplyResult(qb::peer::kFinishTransfer, rcTicketUnknown);
  EXPECT_EQ(rcTicketUnknown, refused->Finish(more, 0));
  EXPECT_TRUE(more);
  m_storage->SetReplyResult(qb::peer::kFinishTransfer, rcBusy);
  EXPECT_EQ(rcBusy, refused->Finish(more, 0));
  EXPECT_FALSE(more);
  EXPECT_EQ(jrFailed, refused->GetResult());
}

TEST_F(Download, ASavedTransferGoesOnFromItsFilesLength) {
  const std::string data = qb::test::MakeData(100000, 7);
  m_storage->PutVersion(kSource, data, 0, 3);
  auto download = Make();
  // One chunk at a time, so that the saved position is the one after the step.
  download->SetWindowed(false);
  bool more = true;
  ASSERT_EQ(rcOk, download->Start(more));
  ASSERT_EQ(rcOk, download->DoAChunk(more));
  CJobFileWriter writer;
  download->Serialize(writer);
  const std::string saved = writer.GetText();
  const std::string lines[] = {"serverid|" + download->GetXferId(), "type|2", "chunksize|32768", "version|0",
                               "compression|0", std::string("origpath|") + kSource, "path|" + m_path, "sentstart|1",
                               "nrecv|32768", "ntorecv|100000", "result|2", "hashtype|0",
                               "hash|" + Hex(qb::test::Crc(data)), "orighash|" + Hex(qb::test::Crc(data)),
                               "islatest|1"};
  std::string expected;
  for (const std::string& line : lines) expected += line + "\r\n";
  EXPECT_EQ(expected, saved);
  download.reset();

  // The file holds two chunks by the time the service stopped.
  ASSERT_TRUE(qb::test::WriteTextFile(m_path, data.substr(0, 65536)));
  CRefPtr<CFileDownload> loaded(new CFileDownload());
  CJobFileReader reader(saved);
  ASSERT_TRUE(loaded->Deserialize(reader, 4));
  GUID id{};
  EXPECT_EQ(rcInternal, loaded->ReStart());
  loaded->Reattach(&m_client, m_messenger.get(), id);
  Use(*loaded);
  ASSERT_EQ(rcOk, loaded->ReStart());
  EXPECT_EQ(65536, loaded->GetNRecv());
  const size_t before = ChunkOffsets().size();
  EXPECT_EQ(rcOk, FetchAll(*loaded));
  EXPECT_EQ(65536, ChunkOffsets().at(before));
  EXPECT_EQ(data, qb::test::ReadTextFile(m_path));

  // A file longer than announced cannot be resumed.
  CRefPtr<CFileDownload> hosed(new CFileDownload());
  CJobFileReader again(saved);
  ASSERT_TRUE(hosed->Deserialize(again, 4));
  hosed->Reattach(&m_client, m_messenger.get(), id);
  ASSERT_TRUE(qb::test::WriteTextFile(m_path, data + "x"));
  EXPECT_EQ(rcUnknown, hosed->ReStart());

  // Older job files lack the hashes (version 0) or the original hash and latest flag (1).
  for (int32_t version : {0, 1}) {
    const size_t cut = saved.find(version == 0 ? "hashtype|" : "orighash|");
    CRefPtr<CFileDownload> old(new CFileDownload());
    CJobFileReader oldReader(saved.substr(0, cut));
    EXPECT_TRUE(old->Deserialize(oldReader, version)) << version;
    CRefPtr<CFileDownload> cutShort(new CFileDownload());
    CJobFileReader shortReader(saved.substr(0, cut));
    EXPECT_FALSE(cutShort->Deserialize(shortReader, version + 1)) << version;
  }
}

}  // namespace
