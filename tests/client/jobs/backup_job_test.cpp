// The first-generation backup job end to end: the backup client queues it, the scheduler runs
// it against the test peer over TLS, and the peer's store holds what arrived. Full and delta
// backups, unchanged files, the copy stage, the server moving the upload, a lost connection,
// a restart of the whole client from the job file, cancelling, pacing and snapshots.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BackupJobFixture.h"
#include "client/jobs/CVersionClock.h"
#include "JobFileTestSupport.h"
#include "platform/File.h"
#include "support/FakeEnv.h"
#include "support/LoopMount.h"

namespace {

using namespace QuilletBackup_Client;
using qb::peer::TestStorage;
using qb::test::ClientEvents;
using qb::test::WaitUntil;

constexpr time_t kOldAccessTime = 1000000000;

// Gives path an access time long before its last write, as a file not read since it was
// written has under relatime; the last write stays.
bool SetOldAccessTime(const std::string& path) {
  const timespec times[2] = {{kOldAccessTime, 0}, {0, UTIME_OMIT}};
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

class BackupJob : public qb::test::BackupJobFixture {
 protected:
  // Backs path up (forceShadowCopy as BackupThisFile takes it) and restarts the client while
  // its job stands frozen in its pipeline; saved is the job file the job left there.
  void SaveJobInItsPipeline(const std::string& path, int forceShadowCopy, std::string& saved);
  // Starts the client again: its one job completes, and traces line on the way.
  void ExpectTheResumedJobCompletesTracing(const std::string& line) {
    qb::test::TraceCapture trace;
    ASSERT_TRUE(StartAndReachBackingUp());
    ASSERT_TRUE(m_events->WaitForCompleted(1, 30000));
    EXPECT_EQ(jrCompletedOk, m_events->Completed()[0].result);
    EXPECT_TRUE(trace.Contains(line)) << line;
  }
};

TEST_F(BackupJob, FullBackupsCompressedAndNotArriveWhole) {
  ASSERT_TRUE(StartAndReachBackingUp());
  for (int compress : {1, 0}) {
    const std::string data = qb::test::MakeData(5 * kUploadChunkSize + 123, 7 + compress);
    const std::string path = WriteFile("full" + std::to_string(compress) + ".txt", data);
    // An access time before the file's last write, which reading it would move on.
    ASSERT_TRUE(SetOldAccessTime(path));
    const ClientEvents::Job job = RunBackup(path, compress);
    EXPECT_EQ(jrCompletedOk, job.result) << compress;
    EXPECT_EQ(rcOk, job.code);
    EXPECT_EQ(jtFullBackup, job.type);

    const auto versions = m_storage->Versions(path);
    ASSERT_EQ(1u, versions.size());
    EXPECT_TRUE(versions[0].rebuilt);
    EXPECT_EQ(data, versions[0].data);
    EXPECT_EQ(compress, versions[0].compression);
    EXPECT_TRUE(versions[0].isFull);
    EXPECT_EQ(static_cast<int64_t>(data.size()), versions[0].size);
    if (compress) {
      EXPECT_LT(versions[0].storedSize, static_cast<int64_t>(data.size()));
    }
    EXPECT_EQ(0, versions[0].sourceHashType);
    EXPECT_EQ(qb::test::Crc(data), versions[0].sourceCrc);
    struct stat st {};
    ASSERT_EQ(0, ::stat(path.c_str(), &st));
    EXPECT_EQ(st.st_mtim.tv_sec, versions[0].lastWriteTime);
    EXPECT_EQ(kOldAccessTime, st.st_atim.tv_sec) << "the backup's reads moved the access time";
    EXPECT_TRUE(SigCache().HasSig(path));
  }
  // TransferComplete has no reply: the job may end before the peer has read it.
  EXPECT_TRUE(WaitUntil([&] { return Sent(qb::peer::kTransferComplete).size() >= 2u; }));
  EXPECT_EQ(2u, Sent(qb::peer::kTransferComplete).size());
  EXPECT_EQ(0u, m_storage->OpenUploads());
  // No temporary file outlives its job.
  EXPECT_TRUE(TempFolderEmpty());
}

// A file that starts with noise still has what follows compressed on its way up.
TEST_F(BackupJob, AFileOfNoiseTextAndARunGoesUpAtAboutWhatZlibMakesOfIt) {
  ASSERT_TRUE(StartAndReachBackingUp());
  const std::string data = qb::test::MakeNoise(2500000, 11) + qb::test::MakeData(770000, 12) + std::string(300000, '=');
  uLongf zlibSize = compressBound(static_cast<uLong>(data.size()));
  std::string zlibOut(zlibSize, '\0');
  ASSERT_EQ(Z_OK, compress2(reinterpret_cast<Bytef*>(zlibOut.data()), &zlibSize,
                            reinterpret_cast<const Bytef*>(data.data()), data.size(), Z_DEFAULT_COMPRESSION));
  const std::string path = WriteFile("mixed.bin", data);
  const ClientEvents::Job job = RunBackup(path, 1);
  ASSERT_EQ(jrCompletedOk, job.result);
  const auto versions = m_storage->Versions(path);
  ASSERT_EQ(1u, versions.size());
  EXPECT_EQ(data, versions[0].data);
  EXPECT_LE(versions[0].storedSize, static_cast<int64_t>(zlibSize) + 64 * 1024)
      << "zlib makes " << zlibSize << " of " << data.size();
}

TEST_F(BackupJob, AOneByteInsertGoesAsTheDeltaRdiffMakes) {
  if (!qb::test::HaveRdiff()) GTEST_SKIP() << "rdiff is not installed";
  ASSERT_TRUE(StartAndReachBackingUp());
  const std::string before = qb::test::MakeData(100000, 3);
  const std::string path = WriteFile("letter.txt", before);
  ASSERT_EQ(jrCompletedOk, RunBackup(path, 0).result);

  const std::string after = "x" + before;
  ASSERT_TRUE(qb::test::WriteTextFile(path, after));
  const ClientEvents::Job job = RunBackup(path, 0);
  EXPECT_EQ(jrCompletedOk, job.result);
  EXPECT_EQ(jtDeltasBackup, job.type);

  const std::string old = WriteFile("old", before);
  const std::string now = WriteFile("new", after);
  ASSERT_TRUE(qb::test::RunShell("rdiff -f -b 2048 -S 8 -H blake2 -R rabinkarp signature " + old + " " + old + ".sig"));
  ASSERT_TRUE(qb::test::RunShell("rdiff -f delta " + old + ".sig " + now + " " + now + ".delta"));
  const auto versions = m_storage->Versions(path);
  ASSERT_EQ(2u, versions.size());
  EXPECT_FALSE(versions[0].isFull);
  EXPECT_EQ(13u, versions[0].stored.size());
  EXPECT_EQ(qb::test::ReadTextFile(now + ".delta"), versions[0].stored);
  EXPECT_TRUE(versions[0].rebuilt);
  EXPECT_EQ(after, versions[0].data);
}

TEST_F(BackupJob, AnUnchangedFileSendsNothing) {
  ASSERT_TRUE(StartAndReachBackingUp());
  const std::string path = WriteFile("same.txt", qb::test::MakeData(3 * kUploadChunkSize, 5));
  ASSERT_EQ(jrCompletedOk, RunBackup(path, 1).result);

  // With its signature cached: the delta is empty.
  ClientEvents::Job job = RunBackup(path, 1);
  EXPECT_EQ(jrCompletedOk, job.result);
  EXPECT_EQ(rcEmptyRsyncDelta, job.code);
  EXPECT_TRUE(SigCache().HasSig(path));

  // Without it: the full pipeline finds the server's version is this one.
  SigCache().Clear();
  job = RunBackup(path, 1);
  EXPECT_EQ(jrCompletedOk, job.result);
  EXPECT_EQ(rcOk, job.code);
  EXPECT_EQ(jtDeltasBackup, job.type);
  EXPECT_TRUE(SigCache().HasSig(path));

  EXPECT_EQ(1u, Sent(qb::peer::kStartTransfer).size());
  EXPECT_EQ(1u, m_storage->Versions(path).size());
  // The signature cached without an upload still describes the server's version.
  job = RunBackup(path, 1);
  EXPECT_EQ(rcEmptyRsyncDelta, job.code);
}

// Only its last-write time changed: the server's version would give a restore the old time.
TEST_F(BackupJob, AFileTouchedOnlyGoesUpAsANewVersionWithItsNewTime) {
  ASSERT_TRUE(StartAndReachBackingUp());
  const std::string data = qb::test::MakeData(2 * kUploadChunkSize, 6);
  const std::string path = WriteFile("touched.txt", data);
  ASSERT_EQ(jrCompletedOk, RunBackup(path, 1).result);
  struct stat st {};
  ASSERT_EQ(0, ::stat(path.c_str(), &st));
  const timespec times[2] = {{0, UTIME_OMIT}, {st.st_mtim.tv_sec - 3600, 0}};
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, 0));

  ClientEvents::Job job = RunBackup(path, 1);
  EXPECT_EQ(jrCompletedOk, job.result);
  EXPECT_EQ(rcOk, job.code);
  const auto versions = m_storage->Versions(path);
  ASSERT_EQ(2u, versions.size());
  EXPECT_EQ(st.st_mtim.tv_sec - 3600, versions[0].lastWriteTime);
  EXPECT_EQ(data, versions[0].data);

  // The server now lists this time: the same file again sends nothing.
  job = RunBackup(path, 1);
  EXPECT_EQ(rcEmptyRsyncDelta, job.code);
  EXPECT_EQ(2u, m_storage->Versions(path).size());
}

TEST_F(BackupJob, AnUnchangedFileTheServerHoldsAsDeletedGoesWholeOnce) {
  ASSERT_TRUE(StartAndReachBackingUp());
  const std::function<int32_t(const std::string&)> deletions[] = {
      [this](const std::string& path) { return m_client.FileDeleted(path); },
      [this](const std::string& path) { return m_client.FileDeletedFromDisk(path); },
  };
  int n = 0;
  for (const auto& tell : deletions) {
    const std::string data = qb::test::MakeData(2 * kUploadChunkSize, 9);
    const std::string path = WriteFile("back" + std::to_string(n++) + ".txt", data);
    ASSERT_EQ(jrCompletedOk, RunBackup(path, 1).result);
    ASSERT_EQ(rcOk, tell(path));
    ASSERT_NE(0, m_storage->DeletedFlags(path));

    const size_t starts = Sent(qb::peer::kStartTransfer).size();
    ClientEvents::Job job = RunBackup(path, 1);
    EXPECT_EQ(jrCompletedOk, job.result) << path;
    EXPECT_EQ(rcOk, job.code);
    EXPECT_EQ(jtFullBackup, job.type);
    EXPECT_EQ(starts + 1, Sent(qb::peer::kStartTransfer).size());
    EXPECT_EQ(0, m_storage->DeletedFlags(path));
    const auto versions = m_storage->Versions(path);
    ASSERT_EQ(2u, versions.size());
    EXPECT_TRUE(versions[0].isFull);
    EXPECT_EQ(data, versions[0].data);
    EXPECT_FALSE(SigCache().IsDeletedAtServer(path));

    // Current again: the next backup of the same bytes sends nothing.
    job = RunBackup(path, 1);
    EXPECT_EQ(rcEmptyRsyncDelta, job.code);
    EXPECT_EQ(starts + 1, Sent(qb::peer::kStartTransfer).size());
  }
}

// A job read back from its file keeps the latest version the server listed when it asked. Asked
// again, the server lists none (the file was deleted there): what the job kept is no longer the
// server's, and the file goes up although it equals that version.
TEST_F(BackupJob, AVersionTheServerNoLongerListsIsNotTakenAsHeld) {
  const std::string data = qb::test::MakeData(3 * kUploadChunkSize, 31);
  const std::string path = WriteFile("stale.txt", data);
  struct stat st {};
  ASSERT_EQ(0, ::stat(path.c_str(), &st));
  CRemoteBackupJob saved(path, kPriorityBackup, 0, nullptr, 0);
  std::string text = qb::test::JobFileOf(saved);
  const uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()),
                                                   static_cast<uInt>(data.size())));
  char hash[16];
  std::snprintf(hash, sizeof hash, "0x%X", crc);
  for (const auto& [line, value] : {std::pair<std::string, std::string>{"serversize|0", std::to_string(data.size())},
                                    {"serverlwtime|0", std::to_string(st.st_mtim.tv_sec)},
                                    {"serverhash|0x0", hash}}) {
    const size_t at = text.find("\r\n" + line + "\r\n");
    ASSERT_NE(std::string::npos, at) << line << text;
    text.replace(at + 2, line.size(), line.substr(0, line.find('|') + 1) + value);
  }
  ASSERT_TRUE(StartAndReachBackingUp());
  RestartClient();
  ASSERT_TRUE(qb::test::WriteTextFile(m_host.GetCommDataPath() + "jobq/active.job", text));

  ASSERT_TRUE(StartAndReachBackingUp());
  ASSERT_TRUE(m_events->WaitForCompleted(1, 30000));
  EXPECT_EQ(jrCompletedOk, m_events->Completed()[0].result);
  EXPECT_EQ(rcOk, m_events->Completed()[0].code);
  EXPECT_EQ(1u, Sent(qb::peer::kStartTransfer).size());
  const auto versions = m_storage->Versions(path);
  ASSERT_EQ(1u, versions.size());
  EXPECT_EQ(data, versions[0].data);
}

TEST_F(BackupJob, FilesThatCannotBeCopiedEndBeforeAnyTransfer) {
  ASSERT_TRUE(StartAndReachBackingUp());
  const std::string target = WriteFile("target.txt", "secret");
  const std::string link = m_files.File("link.txt");
  ASSERT_EQ(0, ::symlink(target.c_str(), link.c_str()));
  const std::string fifo = m_files.File("pipe");
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  struct Case {
    std::string path;
    int32_t code;
  } cases[] = {
      {WriteFile("empty.txt", ""), rcZeroLengthFile},
      {link, rcCopyForBackupFailed},
      {fifo, rcCopyForBackupFailed},
      {m_files.File("gone.txt"), rcCopyForBackupFailed},
  };
  for (const Case& c : cases) {
    const ClientEvents::Job job = RunBackup(c.path, 1);
    EXPECT_EQ(jrCouldNotStart, job.result) << c.path;
    EXPECT_EQ(c.code, job.code) << c.path;
  }
  EXPECT_EQ(ENOENT, m_events->Completed().back().nativeError);
  EXPECT_EQ(4u, Sent(qb::peer::kWillBackup).size());
  EXPECT_EQ(0u, Sent(qb::peer::kStartTransfer).size());
  EXPECT_EQ(0u, Sent(qb::peer::kClientProgress).size());
}

// Calls a hook after each copy, pipeline and chunk step and before caching the signature, with
// the state and the step's number in it. A frozen job's pipeline and caching steps do nothing, so it
// stays in that state until it is stopped.
class HookedJob : public CRemoteBackupJob {
 public:
  using Hook = std::function<void(CRemoteBackupJob& job, int32_t state, int step)>;
  HookedJob(const std::string& path, int32_t priority, int compress, CJobStorage* storage, int force, Hook hook)
      : CRemoteBackupJob(path, priority, compress, storage, force), m_hook(std::move(hook)) {}

  void Freeze() { m_frozen = true; }

 protected:
  int32_t OnMakingCopy(bool& more) override { return After(bjsCopy, CRemoteBackupJob::OnMakingCopy(more)); }
  int32_t OnPipeline(bool& more) override {
    if (m_frozen) {
      more = true;
      return rcOk;
    }
    return After(bjsPipeline, CRemoteBackupJob::OnPipeline(more));
  }
  int32_t OnUploadingChunks(bool& more) override {
    return After(bjsUploadingChunks, CRemoteBackupJob::OnUploadingChunks(more));
  }
  int32_t OnCacheingRsyncSig(bool& more) override {
    m_hook(*this, bjsCacheingRsyncSig, 1);
    if (!m_frozen) return CRemoteBackupJob::OnCacheingRsyncSig(more);
    more = true;
    return rcOk;
  }

 private:
  int32_t After(int32_t state, int32_t code) {
    m_hook(*this, state, ++m_steps[state]);
    return code;
  }
  Hook m_hook;
  int m_steps[bjsFinished + 1] = {};
  bool m_frozen = false;  // the job's own thread only
};

// Makes hooked jobs for the one path given.
void HookJobsOf(qb::test::BackupKinds& kinds, const std::string& hooked, HookedJob::Hook hook) {
  kinds.SetMaker([hooked, hook](const std::string& path, int32_t priority, int compress, CRemoteStorage& storage,
                                int force) -> std::unique_ptr<CRemoteBackupJob> {
    if (path != hooked) return std::make_unique<CRemoteBackupJob>(path, priority, compress, &storage, force);
    return std::make_unique<HookedJob>(path, priority, compress, &storage, force, hook);
  });
}

void BackupJob::SaveJobInItsPipeline(const std::string& path, int forceShadowCopy, std::string& saved) {
  std::atomic<bool> reached{false};
  CRemoteStorage* storage = &m_mgr->GetStorage();
  HookJobsOf(m_kinds, path, [&](CRemoteBackupJob& job, int32_t state, int step) {
    if (state != bjsPipeline || step != 2) return;
    // Until the stop reaches it, the job would otherwise run its pipeline to the end.
    static_cast<HookedJob&>(job).Freeze();
    qb::test::HoldUntilStorageClosed(*storage, reached);
  });
  ASSERT_TRUE(StartAndReachBackingUp());
  GUID id{};
  m_client.BackupThisFile(id, path, 0, 1, forceShadowCopy, 0);
  ASSERT_TRUE(WaitUntil([&] { return reached.load(); }));
  RestartClient();
  saved = ActiveJobFile();
  EXPECT_NE(std::string::npos, saved.find("\r\nstate|4\r\n")) << saved;
}

TEST_F(BackupJob, AFileChangedDuringTheCopyIsCopiedAgain) {
  const std::string first = qb::test::MakeData(4 * kJobBlockSize, 1);
  const std::string second = qb::test::MakeData(4 * kJobBlockSize, 2);
  const std::string path = WriteFile("moving.txt", first);
  HookJobsOf(m_kinds, path, [&](CRemoteBackupJob& job, int32_t state, int step) {
    if (state == bjsCopy && step == 2) qb::test::WriteTextFile(job.GetPath(), second);
  });
  ASSERT_TRUE(StartAndReachBackingUp());
  EXPECT_EQ(jrCompletedOk, RunBackup(path, 1).result);
  EXPECT_EQ(second, m_storage->Versions(path).at(0).data);
}

TEST_F(BackupJob, AnImmediateBackupPreemptsACopyThatThenResumesWhereItStopped) {
  // Larger than a file whose copy is held in memory.
  const std::string data = qb::test::MakeData(40 * kJobBlockSize, 4);
  const std::string path = WriteFile("long.txt", data);
  const std::string urgent = WriteFile("urgent.txt", "now");
  HookJobsOf(m_kinds, path, [&](CRemoteBackupJob&, int32_t state, int step) {
    if (state == bjsCopy && step == 3) {
      GUID id{};
      m_client.BackupThisFile(id, urgent, 1, 1, 0, 0);
    }
  });
  qb::test::TraceCapture trace;
  ASSERT_TRUE(StartAndReachBackingUp());
  GUID id{};
  m_client.BackupThisFile(id, path, 0, 1, 0, 0);
  ASSERT_TRUE(m_events->WaitForCompleted(2, 30000));
  const auto done = m_events->Completed();
  EXPECT_EQ(urgent, done[0].path);
  EXPECT_EQ(path, done[1].path);
  EXPECT_EQ(jrCompletedOk, done[1].result);
  EXPECT_TRUE(trace.Contains("resuming copy at: 24576."));
  EXPECT_EQ(data, m_storage->Versions(path).at(0).data);
  EXPECT_EQ("now", m_storage->Versions(urgent).at(0).data);
}

TEST_F(BackupJob, TheServerMovesTheUploadWith31And34) {
  ASSERT_TRUE(StartAndReachBackingUp());
  const std::string data = qb::test::MakeData(4 * kUploadChunkSize, 9);
  const std::string path = WriteFile("moved.txt", data);
  // The third chunk is refused with the offset the server holds, whether or not the job has
  // sent the fourth by then.
  m_storage->SetReplyResult(qb::peer::kTransferChunk, rcChunkOffsetWrong, -1, 2);
  m_storage->SetReplyResult(qb::peer::kFinishTransfer, rcFinishOffsetWrong, kUploadChunkSize);
  m_storage->SetReplyResult(qb::peer::kFinishTransfer, rcTransferStillFinishing, -1, 1);
  const ClientEvents::Job job = RunBackup(path, 0);
  EXPECT_EQ(jrCompletedOk, job.result);
  EXPECT_EQ(data, m_storage->Versions(path).at(0).data);
  EXPECT_EQ(3u, Sent(qb::peer::kFinishTransfer).size());
  // After the 31 the chunks went back to where the server is: to the refused chunk.
  const auto chunks = Sent(qb::peer::kTransferChunk);
  std::vector<int64_t> offsets;
  for (const auto& chunk : chunks) offsets.push_back(chunk.numbers.at(0));
  const auto back = std::adjacent_find(offsets.begin(), offsets.end(), std::greater_equal<int64_t>());
  ASSERT_NE(offsets.end(), back) << ::testing::PrintToString(offsets);
  EXPECT_EQ(2 * kUploadChunkSize, back[1]);
  // Neither answer counts as a lost server.
  EXPECT_EQ(1u, Sent(qb::peer::kEnterStorage).size());
}

TEST_F(BackupJob, ARefusedStartFailsTheJobWithTheServersCode) {
  ASSERT_TRUE(StartAndReachBackingUp());
  const std::string path = WriteFile("refused.txt", qb::test::MakeData(1000));
  m_storage->SetReplyResult(qb::peer::kStartTransfer, rcStorageServerNotAllowing);
  const ClientEvents::Job job = RunBackup(path, 1);
  EXPECT_EQ(jrFailed, job.result);
  EXPECT_EQ(rcStorageServerNotAllowing, job.code);
  EXPECT_EQ(0u, Sent(qb::peer::kTransferChunk).size());
  EXPECT_EQ(0u, Sent(qb::peer::kTransferComplete).size());
}

TEST_F(BackupJob, AnUploadGoesOnAfterTheConnectionDrops) {
  ASSERT_TRUE(StartAndReachBackingUp());
  const std::string data = qb::test::MakeData(6 * kUploadChunkSize, 11);
  const std::string path = WriteFile("dropped.txt", data);
  m_storage->SetFault(qb::peer::kTransferChunk, TestStorage::Fault::Close, 0, 2);
  const ClientEvents::Job job = RunBackup(path, 0);
  EXPECT_EQ(jrCompletedOk, job.result);
  EXPECT_EQ(data, m_storage->Versions(path).at(0).data);
  EXPECT_EQ(1u, Sent(qb::peer::kStartTransfer).size());
  EXPECT_GE(Sent(qb::peer::kEnterStorage).size(), 2u);
}

// A request whose connection ends under it is told so, not that the server was slow, and goes
// again on the next connection.
TEST_F(BackupJob, AStartWhoseConnectionEndsIsSentAgainAndNotTakenForATimeOut) {
  ASSERT_TRUE(StartAndReachBackingUp());
  const std::string data = qb::test::MakeData(2 * kUploadChunkSize, 12);
  const std::string path = WriteFile("start-dropped.txt", data);
  m_storage->SetFault(qb::peer::kStartTransfer, TestStorage::Fault::Close);
  qb::test::TraceCapture trace;
  const ClientEvents::Job job = RunBackup(path, 0);
  EXPECT_EQ(jrCompletedOk, job.result);
  EXPECT_EQ(data, m_storage->Versions(path).at(0).data);
  EXPECT_EQ(2u, Sent(qb::peer::kStartTransfer).size());
  EXPECT_GE(Sent(qb::peer::kEnterStorage).size(), 2u);
  EXPECT_TRUE(trace.Contains("connection lost before the reply to type")) << trace.Text();
  EXPECT_TRUE(trace.Contains("failed upload Start: SendFailed")) << trace.Text();
  EXPECT_FALSE(trace.Contains("failed upload Start: TimedOut")) << trace.Text();
}

TEST_F(BackupJob, AnUploadResumesAfterARestartFromItsJobFile) {
  ASSERT_TRUE(StartAndReachBackingUp());
  const std::string data = qb::test::MakeData(8 * kUploadChunkSize + 5, 13);
  const std::string path = WriteFile("restarted.txt", data);
  ASSERT_EQ(0, ::chown(path.c_str(), 4321, 4321));
  ASSERT_EQ(0, ::chmod(path.c_str(), 0640));
  const std::string saved = StopMidUpload(path, 4);
  EXPECT_EQ(0u, saved.find("backup 10\r\n")) << saved;
  EXPECT_EQ("4321", LineValue(saved, "owneruid")) << saved;
  EXPECT_NE(std::string::npos, saved.find("\r\nstate|6\r\n")) << saved;
  EXPECT_NE(std::string::npos, saved.find("\r\nnsent|98304\r\n")) << saved;
  // The work copy is the job's own file: in the storage temp folder, readable by no one else.
  const std::string copy = LineValue(saved, "copy");
  EXPECT_EQ(0u, copy.find(m_mgr->GetStorage().GetTempPath() + "/qbb")) << copy;
  struct stat st {};
  ASSERT_EQ(0, ::stat(copy.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);

  ASSERT_TRUE(StartAndReachBackingUp());
  ASSERT_TRUE(m_events->WaitForCompleted(1, 30000));
  EXPECT_EQ(jrCompletedOk, m_events->Completed()[0].result);
  // The version's owner and mode are those of the file copied before the restart, so a
  // restore for that user is decided by them.
  const CStoredVersion stored = m_events->Completed()[0].stored;
  EXPECT_TRUE(stored.known);
  EXPECT_EQ(4321, stored.ownerUid);
  EXPECT_EQ(0640u, (static_cast<uint32_t>(stored.attributes) >> 17) & 07777) << stored.attributes;
  EXPECT_EQ(data, m_storage->Versions(path).at(0).data);
  EXPECT_EQ(1u, Sent(qb::peer::kStartTransfer).size());
  // After the restart the chunks went on from the saved position, not from the start.
  const auto chunks = Sent(qb::peer::kTransferChunk);
  ASSERT_GT(chunks.size(), 4u);
  EXPECT_EQ(3 * kUploadChunkSize, chunks[4].numbers.at(0));
  EXPECT_TRUE(WaitUntil([&] { return ::access(copy.c_str(), F_OK) != 0; }));
}

TEST_F(BackupJob, AnUploadFileThatChangedWhileStoppedEndsTheTransferFailed) {
  ASSERT_TRUE(StartAndReachBackingUp());
  const std::string path = WriteFile("tampered.txt", qb::test::MakeData(9 * kUploadChunkSize, 15));
  const std::string copy = LineValue(StopMidUpload(path, 2), "copy");
  ASSERT_TRUE(qb::test::WriteTextFile(copy, qb::test::ReadTextFile(copy) + "x"));

  ASSERT_TRUE(StartAndReachBackingUp());
  ASSERT_TRUE(m_events->WaitForCompleted(1, 30000));
  EXPECT_EQ(jrFailed, m_events->Completed()[0].result);
  EXPECT_EQ(rcUnknown, m_events->Completed()[0].code);
  const auto finish = Sent(qb::peer::kFinishTransfer);
  ASSERT_EQ(1u, finish.size());
  EXPECT_EQ(1, finish[0].numbers.at(0));
  EXPECT_TRUE(m_storage->Versions(path).empty());
}

// A small file's work lives in memory only: read back from its file in the middle of its
// transfer, the job asks the server again, which tells whether the transfer ended there.
TEST_F(BackupJob, ASmallFilesJobReadBackMidTransferAsksTheServerAgainAndStoresItOnce) {
  struct Case {
    int32_t stalledRequest;
    size_t transfers;
  };
  const Case cases[] = {
      {qb::peer::kStartTransfer, 2},   // the server never had it: a new transfer
      {qb::peer::kFinishTransfer, 1},  // the server has it: no second transfer
  };
  ASSERT_TRUE(StartAndReachBackingUp());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stalledRequest);
    const std::string data = qb::test::MakeData(3 * kUploadChunkSize + 7, 21 + c.stalledRequest);
    const std::string path = WriteFile("small" + std::to_string(c.stalledRequest) + ".bin", data);
    const size_t transfers = Sent(qb::peer::kStartTransfer).size();
    const size_t stalled = Sent(c.stalledRequest).size();
    m_storage->SetFault(c.stalledRequest, qb::peer::TestStorage::Fault::Stall, 0, 0);
    GUID id{};
    m_client.BackupThisFile(id, path, 0, 0, 0, 0);
    ASSERT_TRUE(m_storage->WaitForCount(c.stalledRequest, stalled + 1, 20000));
    RestartClient();
    // Nothing of the file was written beside the job's own file.
    EXPECT_EQ("", LineValue(ActiveJobFile(), "copy"));
    EXPECT_TRUE(TempFolderEmpty());

    ASSERT_NO_FATAL_FAILURE(ExpectTheResumedJobCompletesTracing("its work was held in memory"));
    const auto versions = m_storage->Versions(path);
    ASSERT_EQ(1u, versions.size());
    EXPECT_EQ(data, versions[0].data);
    EXPECT_EQ(transfers + c.transfers, Sent(qb::peer::kStartTransfer).size());
  }
}

TEST_F(BackupJob, AJobSavedInItsPipelineRunsThePipelineAgainAfterARestart) {
  const std::string data = qb::test::MakeData(4 * kUnpacedJobBlockSize, 19);
  const std::string path = WriteFile("piped.txt", data);
  std::string saved;
  ASSERT_NO_FATAL_FAILURE(SaveJobInItsPipeline(path, 0, saved));

  ASSERT_NO_FATAL_FAILURE(ExpectTheResumedJobCompletesTracing("just deSerialized, pipeline re-setup code: Ok"));
  EXPECT_EQ(data, m_storage->Versions(path).at(0).data);
  for (const char* key : {"upload", "tempsig"}) {
    const std::string file = LineValue(saved, key);
    EXPECT_FALSE(file.empty()) << key;
    EXPECT_NE(0, ::access(file.c_str(), F_OK)) << file;
  }
}

TEST_F(BackupJob, AJobReadBackAfterTheServerEndedItsTransferStoresNoSecondVersion) {
  // As after a kill between the server's end of the transfer and the write of the job's end:
  // read back, the job finds its transfer gone and this version stored.
  const std::string data = qb::test::MakeData(3000, 23);
  const std::string path = WriteFile("ended.txt", data);
  std::atomic<bool> reached{false};
  std::atomic<bool> once{false};
  std::string killedWith;
  CRemoteStorage* storage = &m_mgr->GetStorage();
  HookJobsOf(m_kinds, path, [&](CRemoteBackupJob& job, int32_t state, int) {
    if (state != bjsCacheingRsyncSig || once.exchange(true)) return;
    // The job's file as a kill would leave it; the stop below writes it again.
    killedWith = ActiveJobFile();
    static_cast<HookedJob&>(job).Freeze();
    qb::test::HoldUntilStorageClosed(*storage, reached);
  });
  ASSERT_TRUE(StartAndReachBackingUp());
  GUID id{};
  m_client.BackupThisFile(id, path, 0, 0, 0, 0);
  ASSERT_TRUE(WaitUntil([&] { return reached.load(); }));
  ASSERT_TRUE(m_storage->WaitForCount(qb::peer::kTransferComplete, 1, 20000));
  RestartClient();
  ASSERT_TRUE(qb::test::WriteTextFile(m_host.GetCommDataPath() + "jobq/active.job", killedWith));

  ASSERT_TRUE(StartAndReachBackingUp());
  ASSERT_TRUE(m_events->WaitForCompleted(1, 30000));
  EXPECT_EQ(jrCompletedOk, m_events->Completed()[0].result);
  const auto versions = m_storage->Versions(path);
  ASSERT_EQ(1u, versions.size());
  EXPECT_EQ(data, versions[0].data);
  EXPECT_EQ(1u, Sent(qb::peer::kStartTransfer).size());
  EXPECT_TRUE(TempFolderEmpty());
}

TEST_F(BackupJob, ACancelDuringTheUploadTellsTheServerAndCompletesNothing) {
  ASSERT_TRUE(StartAndReachBackingUp());
  const std::string path = WriteFile("cancelled.txt", qb::test::MakeData(10 * kUploadChunkSize, 17));
  m_storage->SetFault(qb::peer::kTransferChunk, TestStorage::Fault::LateReply, 1000, 1);
  GUID id{};
  m_client.BackupThisFile(id, path, 0, 0, 0, 0);
  ASSERT_TRUE(m_storage->WaitForCount(qb::peer::kTransferChunk, 2, 20000));
  m_client.CancelJob(id);
  ASSERT_TRUE(m_events->WaitForCompleted(1, 30000));
  EXPECT_EQ(jrCancelled, m_events->Completed()[0].result);
  const auto finish = Sent(qb::peer::kFinishTransfer);
  ASSERT_EQ(1u, finish.size());
  EXPECT_EQ(1, finish[0].numbers.at(0));
  EXPECT_TRUE(finish[0].item.empty());
  EXPECT_EQ(0u, Sent(qb::peer::kTransferComplete).size());
  EXPECT_TRUE(m_storage->Versions(path).empty());
}

TEST_F(BackupJob, ACancelDuringTheCopyReportsTheEndAndStartsNoTransfer) {
  const std::string data = qb::test::MakeData(6 * kJobBlockSize, 23);
  const std::string path = WriteFile("stopped.txt", data);
  HookJobsOf(m_kinds, path, [&](CRemoteBackupJob& job, int32_t state, int step) {
    if (state == bjsCopy && step == 2) m_client.CancelJob(job.GetId());
  });
  ASSERT_TRUE(StartAndReachBackingUp());
  const ClientEvents::Job job = RunBackup(path, 1);
  EXPECT_EQ(jrCancelled, job.result);
  EXPECT_EQ(0u, Sent(qb::peer::kStartTransfer).size());
  EXPECT_EQ(0u, Sent(qb::peer::kFinishTransfer).size());
  ASSERT_TRUE(m_storage->WaitForCount(qb::peer::kClientProgress, 1, 10000));
  const auto progress = Sent(qb::peer::kClientProgress);
  ASSERT_EQ(1u, progress.size());
  // ticket, path, transfer id, text; kind, done, total
  EXPECT_EQ(path, progress[0].strings.at(1));
  EXPECT_EQ("ulPipeline", progress[0].strings.at(3));
  EXPECT_EQ(0, progress[0].numbers.at(0));
  EXPECT_EQ(static_cast<int64_t>(data.size()), progress[0].numbers.at(1));
  EXPECT_EQ(static_cast<int64_t>(data.size()), progress[0].numbers.at(2));
  EXPECT_TRUE(TempFolderEmpty());
}

TEST_F(BackupJob, ServerProgressWhileFinishingReachesTheListeners) {
  ASSERT_TRUE(StartAndReachBackingUp());
  const std::string path = WriteFile("finishing.txt", qb::test::MakeData(2000));
  m_storage->SetFinishProgress(50, 100);
  EXPECT_EQ(jrCompletedOk, RunBackup(path, 1).result);
  bool seen = false;
  for (const ClientEvents::Job& p : m_events->Progress()) {
    seen = seen || (p.stateName == "FinishingUpload" && p.progressDone == 50 && p.progressTotal == 100);
  }
  EXPECT_TRUE(seen);
}

// Every reading of the job's clock is 40 ms after the one before.
TEST_F(BackupJob, AQuarterShareWaitsThreeTimesEachStep) {
  std::atomic<uint64_t> ticks{0};
  CPerfTimerMgr clock(CPerfCounterSource{[] { return uint64_t{1000000}; }, [&] { return ticks += 40000; }});
  std::vector<qb::test::StepPause> pauses;
  m_kinds.SetMaker([&](const std::string& p, int32_t priority, int compress, CRemoteStorage& storage, int) {
    return std::make_unique<qb::test::PacedJob<CRemoteBackupJob>>(p, priority, compress, &storage, &pauses, clock);
  });
  m_host.SetUsagePct(25, 25);
  ASSERT_TRUE(StartAndReachBackingUp());
  const std::string data = qb::test::MakeData(kUploadChunkSize + 1, 21);
  const std::string path = WriteFile("paced.txt", data);
  EXPECT_EQ(jrCompletedOk, RunBackup(path, 0).result);

  std::vector<int32_t> pipeline;
  std::vector<int32_t> upload;
  for (const qb::test::StepPause& pause : pauses) {
    if (pause.state == bjsPipeline) {
      pipeline.push_back(pause.ms);
    } else if (pause.state == bjsUploadingChunks) {
      upload.push_back(pause.ms);
    } else {
      EXPECT_EQ(0, pause.ms) << GetBackupJobStateName(pause.state);
    }
  }
  // Each stage begins without a sample (1 ms); then four full blocks of 40 ms and the last
  // byte; the full chunk (the last chunk ends the chunks).
  EXPECT_EQ((std::vector<int32_t>{1, 120, 120, 120, 120, 120}), pipeline);
  EXPECT_EQ((std::vector<int32_t>{1, 120}), upload);
  const auto chunks = Sent(qb::peer::kTransferChunk);
  ASSERT_EQ(2u, chunks.size());
  EXPECT_EQ(size_t{kUploadChunkSize}, chunks[0].item.size());
  EXPECT_EQ(1u, chunks[1].item.size());

  // An immediate backup is never paused.
  pauses.clear();
  GUID id{};
  m_client.BackupThisFile(id, WriteFile("now.txt", data), 1, 0, 0, 0);
  ASSERT_TRUE(m_events->WaitForCompleted(2, 30000));
  for (const qb::test::StepPause& pause : pauses) EXPECT_EQ(0, pause.ms);
}

// A pipeline step that no pause follows reads a larger block: the steps of a file of two such
// blocks and a byte are the two blocks, the byte and the end; with a pause, 8 KiB a step.
TEST_F(BackupJob, APipelineStepWithoutAPauseReadsALargerBlock) {
  std::vector<qb::test::StepPause> pauses;
  CPerfTimerMgr clock;
  m_kinds.SetMaker([&](const std::string& p, int32_t priority, int compress, CRemoteStorage& storage, int) {
    return std::make_unique<qb::test::PacedJob<CRemoteBackupJob>>(p, priority, compress, &storage, &pauses, clock);
  });
  ASSERT_TRUE(StartAndReachBackingUp());
  const std::string data = qb::test::MakeData(2 * kUnpacedJobBlockSize + 1, 25);
  struct Case {
    int32_t share;
    int immediate;
    size_t steps;
  };
  const Case cases[] = {{100, 0, 4}, {25, 1, 4}, {90, 0, 2 * kUnpacedJobBlockSize / kJobBlockSize + 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "share " << c.share << " immediate " << c.immediate);
    pauses.clear();
    m_host.SetUsagePct(c.share, 100);
    const size_t done = m_events->Completed().size();
    GUID id{};
    const std::string path = WriteFile("steps" + std::to_string(c.share) + ".bin", data);
    m_client.BackupThisFile(id, path, c.immediate, 1, 0, 0);
    ASSERT_TRUE(m_events->WaitForCompleted(done + 1, 30000));
    EXPECT_EQ(jrCompletedOk, m_events->Completed().back().result);
    EXPECT_EQ(c.steps, static_cast<size_t>(std::count_if(pauses.begin(), pauses.end(), [](const qb::test::StepPause& p) {
                return p.state == bjsPipeline;
              })));
    EXPECT_EQ(data, m_storage->Versions(path).at(0).data);
  }
}

// A file held open for writing, deflated or sent as it is, is read from a snapshot, on ext4 a
// checked copy.
TEST_F(BackupJob, AForcedShadowCopyIsBackedUpFromTheSnapshot) {
  qb::test::LoopMount mount;
  const std::string reason = mount.Mount("ext4");
  if (!reason.empty()) GTEST_SKIP() << reason;
  ASSERT_TRUE(StartAndReachBackingUp());
  for (int compress : {1, 0}) {
    const std::string data = qb::test::MakeData(3 * kUploadChunkSize, 30 + compress);
    const std::string path = mount.Path() + "/big" + std::to_string(compress) + ".bin";
    ASSERT_TRUE(qb::test::WriteTextFile(path, data));
    qb::platform::FileHandle writer = qb::platform::OpenFile(path, O_WRONLY);
    ASSERT_TRUE(writer.IsOpen());
    qb::test::TraceCapture trace;
    const ClientEvents::Job job = RunBackup(path, compress, 1);
    EXPECT_EQ(jrCompletedOk, job.result) << compress;
    EXPECT_EQ(data, m_storage->Versions(path).at(0).data) << compress;
    EXPECT_TRUE(trace.Contains("snapshot made by checked copy")) << compress;
    EXPECT_TRUE(trace.Contains("not read in place: it is open for writing; from a snapshot")) << compress;
    EXPECT_FALSE(trace.Contains("read in place size: ")) << compress;
    EXPECT_TRUE(WaitUntil([] { return !CShadowCopyHelper::IsBusy(); }));
  }
  m_host.SetShadowCopyDelayOver(0);
  const ClientEvents::Job job = RunBackup(mount.Path() + "/big1.bin", 1, 1);
  EXPECT_EQ(jrCouldNotStart, job.result);
  EXPECT_EQ(rcShadowCopyNotAllowed, job.code);
}

// A file that nothing holds open for writing is read where it lies, first whole and then as a
// delta, deflated or sent as it is (the upload then reads it again under the same watch): no
// snapshot, no copy of it anywhere. It waits for snapshots to be allowed as a snapshot would.
TEST_F(BackupJob, AForcedSnapshotOfAFileNothingWritesIsReadInPlace) {
  qb::test::LoopMount mount;
  const std::string reason = mount.Mount("ext4");
  if (!reason.empty()) GTEST_SKIP() << reason;
  ASSERT_TRUE(StartAndReachBackingUp());
  for (int compress : {1, 0}) {
    const std::string path = mount.Path() + "/big" + std::to_string(compress) + ".bin";
    std::string data = qb::test::MakeData(6 * kUnpacedJobBlockSize + 5, 33 + compress);
    for (int backup = 0; backup < 2; ++backup) {
      SCOPED_TRACE(testing::Message() << "compress " << compress << " backup " << backup);
      if (backup == 1) data.replace(kUnpacedJobBlockSize, 9, "new words");
      ASSERT_TRUE(qb::test::WriteTextFile(path, data));
      ASSERT_TRUE(SetOldAccessTime(path));
      qb::test::TraceCapture trace;
      const ClientEvents::Job job = RunBackup(path, compress, 1);
      EXPECT_EQ(jrCompletedOk, job.result);
      EXPECT_EQ(backup == 0 ? jtFullBackup : jtDeltasBackup, job.type);
      const auto versions = m_storage->Versions(path);
      ASSERT_EQ(static_cast<size_t>(backup + 1), versions.size());
      EXPECT_EQ(data, versions[0].data);
      EXPECT_EQ(backup == 1, !versions[0].isFull);
      EXPECT_EQ(compress, versions[0].compression);
      EXPECT_EQ(qb::test::Crc(data), versions[0].sourceCrc);
      EXPECT_TRUE(trace.Contains("nothing holds it open for writing: read in place size: " +
                                 std::to_string(data.size())));
      EXPECT_FALSE(trace.Contains("CShadowCopyHelper::CreateShadowCopy"));
      EXPECT_FALSE(trace.Contains("read from a snapshot instead"));
      EXPECT_FALSE(CShadowCopyHelper::IsBusy());
      struct stat st {};
      ASSERT_EQ(0, ::stat(path.c_str(), &st));
      EXPECT_EQ(kOldAccessTime, st.st_atim.tv_sec) << "reading in place moved the access time";
    }
  }
  EXPECT_TRUE(TempFolderEmpty());
  m_host.SetShadowCopyDelayOver(0);
  const ClientEvents::Job job = RunBackup(mount.Path() + "/big0.bin", 0, 1);
  EXPECT_EQ(jrCouldNotStart, job.result);
  EXPECT_EQ(rcShadowCopyNotAllowed, job.code);
}

// Another program changes the file read in place after the pipeline's first step, when the
// pipeline holds its first part and not its last, or, for a file sent as it is, after the
// first chunk step, when the server holds its first chunks: what is stored is the new content
// whole, read again from a snapshot, never the old start with the new end. A transfer begun
// is cancelled.
TEST_F(BackupJob, AFileWrittenWhileItIsReadInPlaceIsStoredWholeFromASnapshot) {
  qb::test::LoopMount mount;
  const std::string reason = mount.Mount("ext4", 64 << 20);
  if (!reason.empty()) GTEST_SKIP() << reason;
  // Larger than the reader's buffer and what it reads ahead.
  const size_t size = 4 * kSequentialReadBuffer;
  const std::string before = qb::test::MakeData(size, 50);
  const std::string after = qb::test::MakeData(size, 51);
  struct Writer {
    const char* name;
    // Writes after over the file; what it leaves open is closed once the job ended.
    std::function<void(const std::string& path, const std::string& after, qb::platform::FileHandle& left)> write;
  };
  const Writer writers[] = {
      {"rewritten through a descriptor of its own, its size and last-write time kept",
       [](const std::string& path, const std::string& after, qb::platform::FileHandle&) {
         struct stat st {};
         ASSERT_EQ(0, ::stat(path.c_str(), &st));
         qb::platform::FileHandle file = qb::platform::OpenFile(path, O_WRONLY);
         ASSERT_TRUE(file.IsOpen());
         ASSERT_TRUE(qb::platform::WriteAll(file.Get(), after.data(), after.size()));
         const struct timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(0, ::futimens(file.Get(), times));
       }},
      {"written through a shared mapping, the file left open for writing",
       [](const std::string& path, const std::string& after, qb::platform::FileHandle& left) {
         left = qb::platform::OpenFile(path, O_RDWR);
         ASSERT_TRUE(left.IsOpen());
         void* map = ::mmap(nullptr, after.size(), PROT_READ | PROT_WRITE, MAP_SHARED, left.Get(), 0);
         ASSERT_NE(MAP_FAILED, map);
         std::memcpy(map, after.data(), after.size());
         ASSERT_EQ(0, ::munmap(map, after.size()));
       }},
  };
  struct When {
    int compress;
    int32_t state;  // written after the first step of this state
  };
  const When whens[] = {{1, bjsPipeline}, {0, bjsPipeline}, {0, bjsUploadingChunks}};
  ASSERT_TRUE(StartAndReachBackingUp());
  int n = 0;
  for (const When& when : whens) {
    for (const Writer& writer : writers) {
      SCOPED_TRACE(testing::Message() << writer.name << "; compress " << when.compress << " state " << when.state);
      const std::string path = mount.Path() + "/moving" + std::to_string(n++) + ".bin";
      ASSERT_TRUE(qb::test::WriteTextFile(path, before));
      qb::platform::FileHandle left;
      HookJobsOf(m_kinds, path, [&](CRemoteBackupJob& job, int32_t state, int step) {
        if (state == when.state && step == 1) writer.write(job.GetPath(), after, left);
      });
      const size_t transfers = Sent(qb::peer::kStartTransfer).size();
      qb::test::TraceCapture trace;
      const ClientEvents::Job job = RunBackup(path, when.compress, 1);
      EXPECT_EQ(jrCompletedOk, job.result);
      const auto versions = m_storage->Versions(path);
      ASSERT_EQ(1u, versions.size());
      EXPECT_TRUE(versions[0].data == after) << "the version stored is the new content whole";
      EXPECT_EQ(qb::test::Crc(after), versions[0].sourceCrc);
      EXPECT_TRUE(trace.Contains("while it was read in place")) << trace.Text();
      EXPECT_TRUE(trace.Contains("snapshot made by checked copy"));
      const bool sent = when.state == bjsUploadingChunks;
      EXPECT_EQ(sent, trace.Contains("its transfer is cancelled"));
      EXPECT_EQ(transfers + (sent ? 2 : 1), Sent(qb::peer::kStartTransfer).size());
      EXPECT_TRUE(WaitUntil([&] { return m_storage->OpenUploads() == 0; })) << "the transfer given up is cancelled";
      EXPECT_TRUE(WaitUntil([] { return !CShadowCopyHelper::IsBusy(); }));
    }
  }
  EXPECT_TRUE(TempFolderEmpty());
}

// Saved in its pipeline while reading in place, the job read back takes the file again (the
// watch that would check the read did not survive) and stores what the file holds then.
TEST_F(BackupJob, AJobSavedWhileReadingInPlaceTakesItsFileAgainAfterARestart) {
  qb::test::LoopMount mount;
  const std::string reason = mount.Mount("ext4");
  if (!reason.empty()) GTEST_SKIP() << reason;
  const std::string path = mount.Path() + "/piped.bin";
  ASSERT_TRUE(qb::test::WriteTextFile(path, qb::test::MakeData(4 * kUnpacedJobBlockSize, 60)));
  std::string saved;
  ASSERT_NO_FATAL_FAILURE(SaveJobInItsPipeline(path, 1, saved));
  EXPECT_EQ(path, LineValue(saved, "copy"));
  // Changed while the service was away, as a kill leaves it.
  const std::string now = qb::test::MakeData(3 * kUnpacedJobBlockSize + 3, 61);
  ASSERT_TRUE(qb::test::WriteTextFile(path, now));

  ASSERT_NO_FATAL_FAILURE(ExpectTheResumedJobCompletesTracing("its file was read in place: it is taken again"));
  const auto versions = m_storage->Versions(path);
  ASSERT_EQ(1u, versions.size());
  EXPECT_EQ(now, versions[0].data);
  EXPECT_EQ(static_cast<int64_t>(now.size()), versions[0].size);
  EXPECT_EQ(now, qb::test::ReadTextFile(path)) << "the file read in place is never a work file of the job";
  EXPECT_TRUE(TempFolderEmpty());
}

// Saved in its chunks while sending a file read in place as it is, the job read back does not
// go on with that transfer: the watch that would check the upload's read did not survive. It
// asks whether the server holds the version, cancels the transfer and takes the file again.
TEST_F(BackupJob, AJobSavedWhileSendingItsFileReadInPlaceTakesItAgainAfterARestart) {
  qb::test::LoopMount mount;
  const std::string reason = mount.Mount("ext4");
  if (!reason.empty()) GTEST_SKIP() << reason;
  ASSERT_TRUE(StartAndReachBackingUp());
  const std::string path = mount.Path() + "/sent.zip";
  ASSERT_TRUE(qb::test::WriteTextFile(path, qb::test::MakeData(9 * kUploadChunkSize, 62)));
  const std::string saved = StopMidUpload(path, 3, 0, 1);
  EXPECT_NE(std::string::npos, saved.find("\r\nstate|6\r\n")) << saved;
  EXPECT_EQ(path, LineValue(saved, "copy"));
  EXPECT_EQ(path, LineValue(saved, "upload"));
  // Changed while the service was away, as a kill leaves it.
  const std::string now = qb::test::MakeData(7 * kUploadChunkSize + 3, 63);
  ASSERT_TRUE(qb::test::WriteTextFile(path, now));

  ASSERT_NO_FATAL_FAILURE(ExpectTheResumedJobCompletesTracing("its file was read in place and sent as it is"));
  const auto versions = m_storage->Versions(path);
  ASSERT_EQ(1u, versions.size());
  EXPECT_EQ(now, versions[0].data);
  EXPECT_EQ(qb::test::Crc(now), versions[0].sourceCrc);
  // Once before the transfer begins again, once after it to confirm it.
  EXPECT_EQ(2u, Sent(qb::peer::kGetFileStatus).size());
  const auto finish = Sent(qb::peer::kFinishTransfer);
  ASSERT_EQ(2u, finish.size());
  EXPECT_EQ(1, finish[0].numbers.at(0)) << "the transfer begun is cancelled";
  EXPECT_EQ(2u, Sent(qb::peer::kStartTransfer).size());
  EXPECT_TRUE(WaitUntil([&] { return m_storage->OpenUploads() == 0; }));
  EXPECT_EQ(now, qb::test::ReadTextFile(path)) << "the file read in place is never a work file of the job";
  EXPECT_TRUE(TempFolderEmpty());
}

TEST(BackupJobFile, LinesReadBackAsWrittenAndOlderFinishValuesStillRead) {
  const std::string lines[] = {
      "backup 10", "id|0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", "type|1", "path|/home/ann/notes.txt",
      "priority|3", "result|3", "code|0", "compress|1", "isfull|0", "copy|/var/tmp/qbb00000001.tmp",
      "upload|/var/tmp/qbc00000002.tmp", "tempsig|/var/tmp/qbs00000003.tmp", "state|6", "hashtype|0",
      "hash|0xDEADBEEF", "owner|ann", "origatts|32", "origsize|123456", "version|1700000100", "lwtime|1700000000",
      "forceshadow|0", "isshadow|0", "stopresult|2", "owneruid|1000", "serversize|120000", "serverlwtime|1690000000",
      "serverhashtype|0", "serverhash|0x1234ABCD", "serverfinishn|3000000000", "serverfinishm|4000000000",
      "orighashtype|0", "orighash|0xCAFEF00D", "hasupload|1", "serverid|XFER-7", "type|1", "chunksize|32768",
      "version|1700000100", "compression|1", "isfull|0", "verscheme|2", "origpath|/home/ann/notes.txt",
      "path|/var/tmp/qbc00000002.tmp", "sentstart|1", "nsent|65536", "ntosend|70000", "cookie|COOKIE-7",
      "result|2"};
  const std::string text = qb::test::JobFileText(lines);

  CRemoteBackupJob job;
  ASSERT_TRUE(qb::test::LoadJobFile(job, text, 10));
  EXPECT_EQ(bjsUploadingChunks, job.GetState());
  EXPECT_TRUE(job.GetStoredVersion().known);
  EXPECT_EQ(1000, job.GetStoredVersion().ownerUid);
  EXPECT_EQ("XFER-7", job.GetXferId());
  EXPECT_EQ(65536, job.GetBytesTransferred());
  EXPECT_EQ(text, qb::test::JobFileOf(job));

  // A version-7 file held the finish values as signed 32-bit numbers and no original hash.
  // Nor the uid of the file copied: the version it stores records no owner.
  std::string older =
      qb::test::OlderJobFile(text, "backup 7", {"owneruid|1000", "orighashtype|0", "orighash|0xCAFEF00D"});
  older.replace(older.find("serverfinishn|3000000000"), 24, "serverfinishn|-1294967296");
  CRemoteBackupJob oldJob;
  ASSERT_TRUE(qb::test::LoadJobFile(oldJob, older, 7));
  EXPECT_EQ("XFER-7", oldJob.GetXferId());
  EXPECT_FALSE(oldJob.GetStoredVersion().known);

  // A file cut anywhere does not load.
  qb::test::ExpectCutFilesDoNotLoad<CRemoteBackupJob>(text, "compress", 10);
}

}  // namespace

// Versions of one file backed up within a second get numbers of their own, so that a restore
// that asks for a version by its number gets that version; another path keeps the clock's.
TEST(VersionClock, EachVersionOfAPathWithinASecondHasANumberOfItsOwn) {
  CVersionClock clock;
  EXPECT_EQ(clock.Next("/a", 100), 100);
  EXPECT_EQ(clock.Next("/a", 100), 101);
  EXPECT_EQ(clock.Next("/b", 100), 100);
  EXPECT_EQ(clock.Next("/a", 101), 102);
  EXPECT_EQ(clock.Next("/a", 110), 110);
  EXPECT_EQ(clock.Next("/b", 110), 110);
}

// After a restart, or with the wall clock set back, a path's numbers go on above the largest
// its stored versions were recorded under; a path with none recorded keeps the clock's.
TEST(VersionClock, NumbersGoOnAboveThoseRecordedForAPath) {
  CVersionClock clock;
  clock.SetRecordedNumbers([](const std::string& path) -> int64_t { return path == "/a" ? 150 : 0; });
  struct Case {
    const char* path;
    int64_t now;
    int64_t number;
  } cases[] = {{"/a", 100, 151}, {"/a", 100, 152}, {"/a", 150, 153}, {"/a", 200, 200}, {"/b", 100, 100}};
  for (const Case& c : cases) EXPECT_EQ(clock.Next(c.path, c.now), c.number) << c.path << " at " << c.now;
}

// The same as the backup job asks, without a time: the wall clock set back leaves a path's
// numbers rising, and one that passes them is taken again as it stands.
TEST(VersionClock, AWallClockSetBackLeavesAPathsNumbersRising) {
  qb::test::FakeEnv env;
  CVersionClock clock(env);
  struct Case {
    const char* path;
    int64_t now;
    int64_t number;
  } cases[] = {{"/a", 1000, 1000}, {"/a", 990, 1001}, {"/b", 990, 990}, {"/a", 995, 1002}, {"/a", 1010, 1010}};
  for (const Case& c : cases) {
    env.SetWallSeconds(c.now);
    EXPECT_EQ(clock.Next(c.path), c.number) << c.path << " at " << c.now;
  }
}

TEST_F(BackupJob, TwoVersionsBackedUpWithinASecondAreStoredUnderNumbersOfTheirOwn) {
  ASSERT_TRUE(StartAndReachBackingUp());
  const std::string path = WriteFile("twice.txt", qb::test::MakeData(3000, 81));
  ASSERT_EQ(jrCompletedOk, RunBackup(path, 1).result);
  qb::test::WriteTextFile(path, qb::test::MakeData(5000, 82));
  ASSERT_EQ(jrCompletedOk, RunBackup(path, 1).result);
  const auto versions = m_storage->Versions(path);
  ASSERT_EQ(2u, versions.size());
  EXPECT_NE(versions[0].version, versions[1].version);
}
