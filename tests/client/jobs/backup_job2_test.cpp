// The second-generation backup job end to end against the test peer over TLS: it copies
// first and asks GetFileStatus after, sends its chunks without waiting while the peer
// answers them late and out of order, goes back to a StartTransfer when a chunk is refused,
// reaches the server anew when an answer asks for it, resumes from its job file after a
// restart of the client, and loads "backup2 5" job files written elsewhere.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "BackupJobFixture.h"
#include "JobFileTestSupport.h"
#include "client/comm/CMessenger.h"
#include "client/comm/MessageTypes.h"
#include "client/jobs/CFileUpload2.h"
#include "client/jobs/CJobInfo.h"
#include "client/jobs/CJobStorage.h"
#include "client/jobs/CRemoteBackupJob2.h"
#include "client/protocol/CTransferChunk.h"
#include "support/LoopMount.h"
#include "support/TraceCapture.h"

namespace {

using namespace QuilletBackup_Client;
using qb::peer::TestStorage;
using qb::test::ClientEvents;
using qb::test::WaitUntil;

class BackupJob2 : public qb::test::BackupJobFixture {
 protected:
  ClientEvents::Job RunBackup2(const std::string& path, int compress, int forceShadow = 0) {
    return RunBackup(path, compress, forceShadow, 1);
  }
};

TEST_F(BackupJob2, FullBackupsArriveWholeWhileTheAnswersComeLateAndOutOfOrder) {
  m_storage->SetHeldChunkAnswers(3);
  ASSERT_TRUE(StartAndReachBackingUp());
  for (int compress : {1, 0}) {
    const std::string data = qb::test::MakeData(7 * kUploadChunkSize + 123, 40 + compress);
    const std::string path = WriteFile("full" + std::to_string(compress) + ".txt", data);
    const ClientEvents::Job job = RunBackup2(path, compress);
    EXPECT_EQ(jrCompletedOk, job.result) << compress;
    EXPECT_EQ(rcOk, job.code);
    EXPECT_EQ(jtFullBackup, job.type);
    const auto versions = m_storage->Versions(path);
    ASSERT_EQ(1u, versions.size());
    EXPECT_EQ(data, versions[0].data);
    EXPECT_EQ(compress, versions[0].compression);
    EXPECT_TRUE(versions[0].isFull);
    // No source CRC: the only hash is the upload's, in FinishTransfer.
    EXPECT_EQ(0u, versions[0].sourceCrc);
    EXPECT_TRUE(SigCache().HasSig(path));
  }
  // The server is asked with GetFileStatus after the copy, and, with nothing else answered
  // after the TransferComplete, to confirm the store; nothing reports progress to it.
  EXPECT_EQ(4u, Sent(qb::peer::kGetFileStatus).size());
  EXPECT_EQ(0u, Sent(qb::peer::kWillBackup).size());
  EXPECT_EQ(0u, Sent(qb::peer::kClientProgress).size());
  EXPECT_EQ(2u, Sent(qb::peer::kStartTransfer).size());
  EXPECT_TRUE(m_storage->WaitForCount(qb::peer::kTransferComplete, 2, 10000));
  EXPECT_EQ(1u, Sent(qb::peer::kEnterStorage).size());
  EXPECT_EQ(0u, m_storage->OpenUploads());
  EXPECT_TRUE(TempFolderEmpty());
}

TEST_F(BackupJob2, AChangedFileGoesAsADeltaAndAnUnchangedOneEndsWith39BeforeAnyTransfer) {
  ASSERT_TRUE(StartAndReachBackingUp());
  const std::string before = qb::test::MakeData(100000, 3);
  const std::string path = WriteFile("letter.txt", before);
  ASSERT_EQ(jrCompletedOk, RunBackup2(path, 1).result);

  const std::string after = "x" + before;
  ASSERT_TRUE(qb::test::WriteTextFile(path, after));
  ClientEvents::Job job = RunBackup2(path, 1);
  EXPECT_EQ(jrCompletedOk, job.result);
  EXPECT_EQ(jtDeltasBackup, job.type);
  auto versions = m_storage->Versions(path);
  ASSERT_EQ(2u, versions.size());
  EXPECT_FALSE(versions[0].isFull);
  EXPECT_EQ(after, versions[0].data);

  job = RunBackup2(path, 1);
  EXPECT_EQ(jrFailed, job.result);
  EXPECT_EQ(rcEmptyRsyncDelta, job.code);
  EXPECT_EQ(2u, Sent(qb::peer::kStartTransfer).size());
  EXPECT_EQ(2u, m_storage->Versions(path).size());
  EXPECT_TRUE(SigCache().HasSig(path));
  EXPECT_TRUE(TempFolderEmpty());
}

TEST_F(BackupJob2, ARefusedChunkSendsTheUploadBackToAStartTransferThatNamesTheServersOffset) {
  ASSERT_TRUE(StartAndReachBackingUp());
  m_storage->SetHeldChunkAnswers(2);
  int n = 0;
  for (int32_t refusal : {rcChunkOffsetWrong, rcBusy}) {
    const std::string data = qb::test::MakeData(8 * kUploadChunkSize, 50 + n);
    const std::string path = WriteFile("refused" + std::to_string(n++) + ".txt", data);
    const size_t starts = Sent(qb::peer::kStartTransfer).size();
    m_storage->SetReplyResult(qb::peer::kTransferChunk, refusal, -1, 2);
    const ClientEvents::Job job = RunBackup2(path, 0);
    EXPECT_EQ(jrCompletedOk, job.result) << refusal;
    EXPECT_EQ(data, m_storage->Versions(path).at(0).data) << refusal;
    // The later StartTransfers carry the transfer the first one opened.
    const auto started = Sent(qb::peer::kStartTransfer);
    ASSERT_EQ(started.size(), starts + 2) << refusal << ": one restart for the one refusal";
    EXPECT_TRUE(started[starts].strings.at(3).empty());
    EXPECT_FALSE(started[starts + 1].strings.at(3).empty());
  }
  // A refused chunk is no lost server.
  EXPECT_EQ(1u, Sent(qb::peer::kEnterStorage).size());
}

// Keeps the chunk answers from the job until its chunks-th chunk has gone out, as a slow
// network does, then hands over the first answers that arrived (once the tick count has moved
// on from that chunk's stamp); later answers reach the job at once.
class AnswersLateUntilChunk : public CRemoteBackupJob2 {
 public:
  AnswersLateUntilChunk(const std::string& path, int32_t priority, CJobStorage* storage, int chunks, size_t answers)
      : CRemoteBackupJob2(path, priority, 0, storage, 0), m_chunks(chunks), m_answers(answers) {}

  void OnMessage(Brellix_CppComm::CMessage* message) override {
    if (message && message->GetType() == mtTransferChunkResponse) {
      std::lock_guard<std::mutex> hold(m_lock);
      if (!m_released) {
        message->AddRef();
        m_late.emplace_back(message);
        return;
      }
    }
    CRemoteBackupJob2::OnMessage(message);
  }

 protected:
  int32_t OnUploadingChunks(bool& more) override {
    const int32_t code = CRemoteBackupJob2::OnUploadingChunks(more);
    if (++m_steps != m_chunks) return code;
    const uint32_t sent = TickCount32();
    EXPECT_TRUE(WaitUntil([&] {
      std::lock_guard<std::mutex> hold(m_lock);
      return m_late.size() >= m_answers && TickCount32() != sent;
    }, 20000));
    std::vector<CRefPtr<Brellix_CppComm::CMessage>> late;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_released = true;
      late.swap(m_late);
    }
    for (const auto& message : late) CRemoteBackupJob2::OnMessage(message.get());
    return code;
  }

 private:
  int m_chunks;
  size_t m_answers;
  int m_steps = 0;
  std::mutex m_lock;
  bool m_released = false;                                 // guarded by m_lock
  std::vector<CRefPtr<Brellix_CppComm::CMessage>> m_late;  // guarded by m_lock
};

TEST_F(BackupJob2, ARefusalOfAChunkSentBeforeTheRestartArrivingAfterItRestartsNothingMore) {
  ASSERT_TRUE(StartAndReachBackingUp());
  // The peer answers chunks two at a time. The first chunk is refused, so the second and third,
  // sent before the job hears of it, are refused too (31). The first two answers reach the job
  // after the third chunk went out and restart the upload; the third chunk's answer, held by the
  // peer, goes out just before the reply to the new StartTransfer and so reaches the job in its
  // new chunks.
  m_storage->SetHeldChunkAnswers(2);
  m_storage->SetReplyResult(qb::peer::kTransferChunk, rcChunkOffsetWrong, -1, 0);
  m_kinds.SetMaker([&](const std::string& p, int32_t priority, int, CRemoteStorage& storage, int) {
    return std::make_unique<AnswersLateUntilChunk>(p, priority, &storage, 3, 2);
  });
  const std::string data = qb::test::MakeData(8 * kUploadChunkSize, 77);
  const std::string path = WriteFile("refused-late.txt", data);
  const ClientEvents::Job job = RunBackup2(path, 0);
  EXPECT_EQ(jrCompletedOk, job.result);
  EXPECT_EQ(data, m_storage->Versions(path).at(0).data);
  EXPECT_EQ(2u, Sent(qb::peer::kStartTransfer).size()) << "one restart for the one refusal";
  EXPECT_EQ(8u + 3u, Sent(qb::peer::kTransferChunk).size()) << "the three chunks before the restart go again";
}

// Holds the job in its chunks, after chunks chunk steps, until the client's connection to the
// storage has been closed (as a stop of the client does).
class StoppedInChunks : public CRemoteBackupJob2 {
 public:
  StoppedInChunks(const std::string& path, int32_t priority, CJobStorage* storage, int chunks,
                  std::atomic<bool>* reached)
      : CRemoteBackupJob2(path, priority, 0, storage, 0), m_chunks(chunks), m_reached(reached) {}

 protected:
  int32_t OnUploadingChunks(bool& more) override {
    const int32_t code = CRemoteBackupJob2::OnUploadingChunks(more);
    if (++m_steps == m_chunks) qb::test::HoldUntilStorageClosed(*GetStorage(), *m_reached);
    return code;
  }

 private:
  int m_chunks;
  int m_steps = 0;
  std::atomic<bool>* m_reached;
};

TEST_F(BackupJob2, AnUploadResumesAfterARestartFromTheOffsetTheServerNames) {
  ASSERT_TRUE(StartAndReachBackingUp());
  const std::string data = qb::test::MakeData(8 * kUploadChunkSize + 5, 13);
  const std::string path = WriteFile("restarted.txt", data);
  std::atomic<bool> reached{false};
  m_kinds.SetMaker([&](const std::string& p, int32_t priority, int, CRemoteStorage& storage, int) {
    return std::make_unique<StoppedInChunks>(p, priority, &storage, 3, &reached);
  });
  GUID id{};
  m_client.BackupThisFile(id, path, 0, 0, 0, 1);
  ASSERT_TRUE(WaitUntil([&] { return reached.load(); }, 20000));
  RestartClient();
  m_kinds.SetMaker(nullptr);
  const std::string saved = qb::test::ReadTextFile(m_host.GetCommDataPath() + "jobq/active.job");
  EXPECT_EQ(0u, saved.find("backup2 7\r\n")) << saved;
  EXPECT_NE(std::string::npos, saved.find("\r\nstate|6\r\n")) << saved;
  const std::string owner = "\r\nowneruid|" + std::to_string(::getuid());
  EXPECT_NE(std::string::npos, saved.find("\r\nstopresult|2" + owner + "\r\nhasupload|1\r\nserverid|")) << saved;
  const std::string copy = LineValue(saved, "copy");
  EXPECT_EQ(0u, copy.find(m_mgr->GetStorage().GetTempPath() + "/qbb")) << copy;

  ASSERT_TRUE(StartAndReachBackingUp());
  ASSERT_TRUE(m_events->WaitForCompleted(1, 30000));
  EXPECT_EQ(jrCompletedOk, m_events->Completed()[0].result);
  EXPECT_EQ(data, m_storage->Versions(path).at(0).data);
  // Back to StartTransfer with the saved transfer and position; the server's offset rules.
  const auto started = Sent(qb::peer::kStartTransfer);
  ASSERT_EQ(2u, started.size());
  EXPECT_EQ(LineValue(saved, "serverid"), started[1].strings.at(3));
  EXPECT_EQ(LineValue(saved, "cookie"), started[1].strings.at(2));
  EXPECT_EQ(3 * kUploadChunkSize, started[1].numbers.at(1));
  const auto chunks = Sent(qb::peer::kTransferChunk);
  ASSERT_EQ(9u, chunks.size());
  EXPECT_EQ(3 * kUploadChunkSize, chunks[3].numbers.at(0));
  EXPECT_TRUE(WaitUntil([&] { return ::access(copy.c_str(), F_OK) != 0; }));
}

// A job file of the second generation as an earlier release left it: the copy was made and the
// server was about to be asked. The file names no boot, so nothing vouches for the copy: the
// job takes it again, and the version describes the file as it is now.
TEST_F(BackupJob2, ASavedBackup2JobFileLoadsAndRunsToTheEnd) {
  const std::string data = qb::test::MakeData(3 * kUploadChunkSize + 7, 71);
  const std::string path = WriteFile("saved.txt", data);
  ASSERT_TRUE(StartAndReachBackingUp());
  const std::string temp = m_mgr->GetStorage().GetTempPath();
  RestartClient();
  const std::string copy = temp + "/qbb-saved.tmp";
  ASSERT_TRUE(qb::test::WriteTextFile(copy, data));
  struct stat st {};
  ASSERT_EQ(0, ::stat(path.c_str(), &st));
  const std::string lines[] = {
      "backup2 5", "id|6B1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", "type|0", "path|" + path, "priority|3", "result|3",
      "code|0", "compress|1", "isfull|1", "copy|" + copy, "upload|", "tempsig|", "state|1", "hashtype|0",
      "hash|0x0", "owner|ann", "origatts|32", "origsize|" + std::to_string(data.size()), "version|1700000100",
      "lwtime|" + std::to_string(st.st_mtim.tv_sec), "forceshadow|0", "isshadow|0", "stopresult|2", "hasupload|0"};
  const std::string text = qb::test::JobFileText(lines);
  ASSERT_TRUE(qb::test::WriteTextFile(m_host.GetCommDataPath() + "jobq/active.job", text));

  ASSERT_TRUE(StartAndReachBackingUp());
  ASSERT_TRUE(m_events->WaitForCompleted(1, 30000));
  const ClientEvents::Job job = m_events->Completed()[0];
  EXPECT_EQ(path, job.path);
  EXPECT_EQ(jrCompletedOk, job.result);
  EXPECT_EQ(data, m_storage->Versions(path).at(0).data);
  const passwd* owner = ::getpwuid(st.st_uid);
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->pw_name, m_storage->Versions(path).at(0).owner);
  // Once after the copy, once to confirm the store.
  EXPECT_EQ(2u, Sent(qb::peer::kGetFileStatus).size());
  EXPECT_TRUE(WaitUntil([&] { return ::access(copy.c_str(), F_OK) != 0; }));
}

// Asks for its own cancel after its second chunk step, as the client's caller would: the
// chunks go out without waiting, so only the job itself knows it is still in them.
class CancelledInChunks : public CRemoteBackupJob2 {
 public:
  CancelledInChunks(const std::string& path, int32_t priority, CJobStorage* storage, CBackupClient& client)
      : CRemoteBackupJob2(path, priority, 0, storage, 0), m_client(client) {}

 protected:
  int32_t OnUploadingChunks(bool& more) override {
    const int32_t code = CRemoteBackupJob2::OnUploadingChunks(more);
    if (++m_steps == 2) m_client.CancelJob(GetId());
    return code;
  }

 private:
  CBackupClient& m_client;
  int m_steps = 0;
};

TEST_F(BackupJob2, ACancelDuringTheChunksTellsTheServerAndEndsWithItsAnswer) {
  ASSERT_TRUE(StartAndReachBackingUp());
  const std::string path = WriteFile("cancelled.txt", qb::test::MakeData(10 * kUploadChunkSize, 17));
  m_kinds.SetMaker([&](const std::string& p, int32_t priority, int, CRemoteStorage& storage, int) {
    return std::make_unique<CancelledInChunks>(p, priority, &storage, m_client);
  });
  GUID id{};
  m_client.BackupThisFile(id, path, 0, 0, 0, 1);
  ASSERT_TRUE(m_events->WaitForCompleted(1, 30000));
  EXPECT_EQ(jrCancelled, m_events->Completed()[0].result);
  EXPECT_EQ(rcTransferCancelled, m_events->Completed()[0].code);
  const auto finish = Sent(qb::peer::kFinishTransfer);
  ASSERT_EQ(1u, finish.size());
  EXPECT_EQ(1, finish[0].numbers.at(0));
  EXPECT_EQ(2u, Sent(qb::peer::kTransferChunk).size());
  EXPECT_EQ(0u, Sent(qb::peer::kTransferComplete).size());
  EXPECT_TRUE(m_storage->Versions(path).empty());
}

TEST_F(BackupJob2, AForcedShadowCopyThatCannotBeMadeFallsBackToTheWorkCopy) {
  CShadowCopyHelper::SetLibraryFolder(m_files.File("no-snapshot-library") + "/");
  ASSERT_TRUE(StartAndReachBackingUp());
  const std::string data = qb::test::MakeData(2 * kUploadChunkSize, 80);
  const std::string path = WriteFile("forced.txt", data);
  qb::test::TraceCapture trace;
  const ClientEvents::Job job = RunBackup2(path, 1, 1);
  EXPECT_EQ(jrCompletedOk, job.result);
  EXPECT_EQ(data, m_storage->Versions(path).at(0).data);
  EXPECT_TRUE(trace.Contains("CRemoteBackupJob2::OnMakingCopy jobid: "));
  // An empty file still ends with its own code.
  const ClientEvents::Job empty = RunBackup2(WriteFile("empty.txt", ""), 1, 1);
  EXPECT_EQ(jrCouldNotStart, empty.result);
  EXPECT_EQ(rcZeroLengthFile, empty.code);
}

TEST_F(BackupJob2, AForcedSnapshotNeedsNoDelayAndIsTakenAgainAfterARestartBeforeThePipeline) {
  qb::test::LoopMount mount;
  const std::string reason = mount.Mount("ext4");
  if (!reason.empty()) GTEST_SKIP() << reason;
  m_host.SetShadowCopyDelayOver(0);
  ASSERT_TRUE(StartAndReachBackingUp());
  const std::string data = qb::test::MakeData(3 * kUploadChunkSize, 90);
  const std::string path = mount.Path() + "/big.bin";
  ASSERT_TRUE(qb::test::WriteTextFile(path, data));
  m_storage->SetFault(qb::peer::kGetFileStatus, TestStorage::Fault::Stall);
  GUID id{};
  m_client.BackupThisFile(id, path, 0, 0, 1, 1);
  ASSERT_TRUE(m_storage->WaitForCount(qb::peer::kGetFileStatus, 1, 20000));
  RestartClient();
  const std::string saved = qb::test::ReadTextFile(m_host.GetCommDataPath() + "jobq/active.job");
  EXPECT_NE(std::string::npos, saved.find("\r\nstate|1\r\n")) << saved;
  EXPECT_NE(std::string::npos, saved.find("\r\nisshadow|1\r\n")) << saved;
  EXPECT_TRUE(WaitUntil([] { return !CShadowCopyHelper::IsBusy(); }));

  ASSERT_TRUE(StartAndReachBackingUp());
  ASSERT_TRUE(m_events->WaitForCompleted(1, 30000));
  EXPECT_EQ(jrCompletedOk, m_events->Completed()[0].result);
  EXPECT_EQ(data, m_storage->Versions(path).at(0).data);
  EXPECT_TRUE(WaitUntil([] { return !CShadowCopyHelper::IsBusy(); }));
}

// Every reading of the job's clock is 40 ms after the one before.
TEST_F(BackupJob2, ThePipelineIsPacedByTheSchedulerAndTheChunksByTheUploadItself) {
  std::atomic<uint64_t> ticks{0};
  CPerfTimerMgr clock(CPerfCounterSource{[] { return uint64_t{1000000}; }, [&] { return ticks += 40000; }});
  std::vector<qb::test::StepPause> pauses;
  m_kinds.SetMaker([&](const std::string& p, int32_t priority, int compress, CRemoteStorage& storage, int) {
    return std::make_unique<qb::test::PacedJob<CRemoteBackupJob2>>(p, priority, compress, &storage, &pauses, clock);
  });
  m_host.SetUsagePct(25, 25);
  ASSERT_TRUE(StartAndReachBackingUp());
  const std::string path = WriteFile("paced.txt", qb::test::MakeData(kUploadChunkSize + 1, 21));
  EXPECT_EQ(jrCompletedOk, RunBackup2(path, 0).result);
  std::vector<int32_t> pipeline;
  for (const qb::test::StepPause& pause : pauses) {
    if (pause.state == bj2Pipeline) {
      pipeline.push_back(pause.ms);
    } else {
      EXPECT_EQ(0, pause.ms) << GetBackupJob2StateName(pause.state);
    }
  }
  // Without a sample no pause; then eight full blocks of 4096 bytes and the last byte.
  EXPECT_EQ((std::vector<int32_t>{0, 120, 120, 120, 120, 120, 120, 120, 120, 120}), pipeline);
  for (const auto& chunk : Sent(qb::peer::kTransferChunk)) {
    EXPECT_LE(chunk.numbers.at(2), kTransferWaitCapMs);
  }
}

// A storage connection that is never connected and counts the problems reported to it.
class CountingStorage : public CJobStorage {
 public:
  explicit CountingStorage(const std::string& temp) : m_temp(temp), m_cache(temp + "/sigcache") {}
  CBackupClient* GetClient() override { return nullptr; }
  Brellix_CppComm::CMessenger& GetMessenger() override { return *m_messenger; }
  const std::string& GetTempPath() const override { return m_temp; }
  CRsyncSigCache& GetSigCache() override { return m_cache; }
  std::string GetBrokerTicket() override { return "test ticket"; }
  void OnBadTicket() override {}
  void OnStorageUnavailable() override { ++m_unavailable; }
  int GetRequestWaitMs() override { return 0; }

  int m_unavailable = 0;

 private:
  std::string m_temp;
  CRsyncSigCache m_cache;
  Brellix_CppComm::CMessengerPtr m_messenger{new Brellix_CppComm::CMessenger(nullptr, nullptr, "storage")};
};

// A job that tells how many chunk round trips its upload took.
class AnsweredJob : public CRemoteBackupJob2 {
 public:
  using CRemoteBackupJob2::CRemoteBackupJob2;
  int RoundTrips() const { return GetUpload()->GetAckTimes().GetCount(); }
};

// A chunk answer as the connection's read thread hands it over, arriving now.
CRefPtr<CTransferChunkResponse> Answer(int32_t result, uint8_t unavailable) {
  qb::peer::PeerTransferChunkResponse wire;
  wire.result = result;
  wire.storageUnavailable = unavailable;
  wire.echoedStamp = TickCount32();
  wire.transferId = "XFER-7";
  qb::test::MemoryStream stream(wire.Encode(1).substr(12));  // without the header
  CRefPtr<CTransferChunkResponse> answer(new CTransferChunkResponse());
  EXPECT_EQ(0, answer->Read(stream));
  return answer;
}

// Answers are taken in their order before each step: a refusal sends the job back to a
// StartTransfer (whose step then runs), one that asks to reach the server anew ends the batch
// and the step; outside the chunks they change nothing.
TEST(BackupJob2Answers, AreTakenBeforeEachStepInTheirOrder) {
  qb::test::TempDir temp;
  const std::string upload = temp.File("qbc-upload.tmp");
  ASSERT_TRUE(qb::test::WriteTextFile(upload, qb::test::MakeData(70000)));
  struct Case {
    int32_t state;
    std::vector<std::pair<int32_t, uint8_t>> answers;  // result, storage unavailable
    int32_t stateAfter;
    int samples;      // round trips the upload took
    int unavailable;  // problems reported to the storage
  } cases[] = {
      {bj2UploadingChunks, {{rcOk, 1}, {rcOk, 0}}, bj2UploadingChunks, 1, 1},
      {bj2UploadingChunks, {{rcOk, 0}, {rcChunkOffsetWrong, 0}, {rcOk, 0}}, bj2StartingUpload, 1, 1},
      {bj2FinishingUpload, {{rcChunkOffsetWrong, 0}, {rcOk, 1}}, bj2FinishingUpload, 0, 1},
  };
  for (const Case& c : cases) {
    const std::string lines[] = {
        "backup2 5", "id|0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", "type|0", "path|/home/ann/a.txt", "priority|3",
        "result|2", "code|0", "compress|0", "isfull|1", "copy|" + upload, "upload|" + upload, "tempsig|",
        "state|" + std::to_string(c.state), "hashtype|0", "hash|0x0", "owner|ann", "origatts|32", "origsize|70000",
        "version|1700000100", "lwtime|1700000000", "forceshadow|0", "isshadow|0", "stopresult|0", "hasupload|1",
        "serverid|XFER-7", "type|0", "chunksize|32768", "version|1700000100", "compression|0", "isfull|1",
        "verscheme|2", "origpath|/home/ann/a.txt", "path|" + upload, "sentstart|1", "nsent|32768", "ntosend|70000",
        "cookie|C", "result|2"};
    const std::string text = qb::test::JobFileText(lines);
    CountingStorage storage(temp.Path());
    AnsweredJob job("/home/ann/a.txt", kPriorityBackup, 0, &storage, 0);
    ASSERT_TRUE(qb::test::LoadJobFile(job, text, 5));
    for (const auto& [result, unavailable] : c.answers) job.OnMessage(Answer(result, unavailable).get());
    bool more = false;
    job.DoWork(more);
    EXPECT_TRUE(more) << c.state;
    EXPECT_EQ(c.stateAfter, job.GetState()) << c.state;
    EXPECT_EQ(c.samples, job.RoundTrips()) << c.state;
    // Besides a flagged answer, the step's own failure to reach the unconnected server.
    EXPECT_EQ(c.unavailable, storage.m_unavailable) << c.state;
  }
}

TEST(BackupJob2File, LinesReadBackAsWrittenAndOlderVersionsStillRead) {
  const std::string lines[] = {
      "backup2 7", "id|0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", "type|1", "path|/home/ann/notes.txt",
      "priority|3", "result|3", "code|0", "compress|1", "isfull|0", "copy|/var/tmp/qbb00000001.tmp",
      "upload|/var/tmp/qbc00000002.tmp", "tempsig|/var/tmp/qbs00000003.tmp", "state|1", "hashtype|0",
      "hash|0xDEADBEEF", "owner|ann", "origatts|32", "origsize|123456", "version|1700000100", "lwtime|1700000000",
      "forceshadow|1", "isshadow|1", "stopresult|2", "owneruid|1000", "hasupload|1", "serverid|XFER-7", "type|1",
      "chunksize|32768", "version|1700000100", "compression|1", "isfull|0", "verscheme|2",
      "origpath|/home/ann/notes.txt", "path|/var/tmp/qbc00000002.tmp", "sentstart|1", "nsent|65536",
      "ntosend|70000", "cookie|COOKIE-7", "result|2"};
  const std::string text = qb::test::JobFileText(lines);

  CRemoteBackupJob2 job;
  ASSERT_TRUE(qb::test::LoadJobFile(job, text, 7));
  EXPECT_EQ("backup2", job.GetTypeName());
  EXPECT_EQ(bj2GettingStatus, job.GetState());
  // The service reads the state by its name: state 1 asks the server here, it copies in the
  // first generation.
  EXPECT_EQ("GettingStatus", CJobInfo(job).GetStateName());
  EXPECT_EQ(BackupStage::Other, GetBackupStage(CJobInfo(job).GetStateName()));
  EXPECT_EQ(BackupStage::Copy, GetBackupStage(GetBackupJobStateName(bjsCopy)));
  const std::pair<int32_t, BackupStage> stages[] = {
      {bj2MakingCopy, BackupStage::Copy},
      {bj2Pipeline, BackupStage::Pipeline},
      {bj2UploadingChunks, BackupStage::UploadingChunks},
      {bj2FinishingUpload, BackupStage::FinishingUpload},
      {bj2StartingUpload, BackupStage::Other},
  };
  for (const auto& [state, stage] : stages) {
    EXPECT_EQ(stage, GetBackupStage(GetBackupJob2StateName(state))) << state;
    EXPECT_EQ(stage, GetBackupStage(GetBackupJobStateName(state == bj2MakingCopy ? bjsCopy : state))) << state;
  }
  EXPECT_EQ("XFER-7", job.GetXferId());
  EXPECT_EQ(65536, job.GetBytesTransferred());
  EXPECT_TRUE(job.UsesFile("/var/tmp/qbb00000001.tmp"));
  EXPECT_EQ(text, qb::test::JobFileOf(job));

  // Version 2 had no last-write time, shadow flags or stop result.
  const std::string older = qb::test::OlderJobFile(
      text, "backup2 2", {"lwtime|1700000000", "forceshadow|1", "isshadow|1", "stopresult|2", "owneruid|1000"});
  CRemoteBackupJob2 oldJob;
  ASSERT_TRUE(qb::test::LoadJobFile(oldJob, older, 2));
  EXPECT_NE(std::string::npos,
            qb::test::JobFileOf(oldJob).find("\r\nlwtime|1700000100\r\nforceshadow|0\r\nisshadow|0\r\n"));

  // A file cut anywhere does not load.
  qb::test::ExpectCutFilesDoNotLoad<CRemoteBackupJob2>(text, "compress", 7);
}

}  // namespace
