// The restore job end to end: the backup client queues it, the scheduler runs it against the
// test peer over TLS, and the restored file lands beside and then over its target. Full,
// compressed and delta-built versions, a server that lies about the CRC or sends too much,
// a lost connection, restarts of the whole client in each stage, links swapped in under the
// restore, cancelling, and the job file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "JobFixture.h"
#include "JobFileTestSupport.h"
#include "catalog/CFileList.h"
#include "platform/Clock.h"
#include "platform/File.h"
#include "support/FakeEnv.h"
#include "support/LoopMount.h"

namespace {

using namespace QuilletBackup_Client;
using qb::peer::TestStorage;
using qb::test::ClientEvents;
using qb::test::WaitUntil;

constexpr uid_t kOtherUid = 4321;
constexpr gid_t kOtherGid = 4322;

// Stored versions a restore takes by each of its roads: a small file's held in memory, a
// deflated one, and one larger than a small file's, through a file.
struct StoredForm {
  const char* name;
  size_t size;
  int32_t compression;
};
constexpr StoredForm kStoredForms[] = {{"small.txt", 5000, 0},
                                       {"packed.txt", 3 * kDownloadChunkSize + 7, 1},
                                       {"grown.bin", kSmallFileMaxBytes + 2 * kDownloadChunkSize, 0}};

// A restore job that, once it has run holdAfter steps of the state hold, stays there: each
// later step of that state does nothing and asks for another, until the test lets it go on.
class HeldRestoreJob : public CRemoteDownloadJob {
 public:
  HeldRestoreJob(const std::string& path, const std::string& target, int32_t priority, int64_t version,
                 CJobStorage* storage, int32_t hold, int holdAfter, std::atomic<bool>* held,
                 std::atomic<bool>* release, const CRestoreOwner& owner = {})
      : CRemoteDownloadJob(path, target, priority, version, storage, jtRestore, owner),
        m_hold(hold),
        m_holdAfter(holdAfter),
        m_held(held),
        m_release(release) {}

  int32_t GetChunkWaitMS() override { return m_held->load() ? 10 : CRemoteDownloadJob::GetChunkWaitMS(); }

 protected:
  int32_t OnPipeline(bool& more) override {
    return Holding(rjsPipeline, more) ? rcOk : CRemoteDownloadJob::OnPipeline(more);
  }
  int32_t OnFinishing(bool& more) override {
    return Holding(rjsFinishing, more) ? rcOk : CRemoteDownloadJob::OnFinishing(more);
  }

 private:
  bool Holding(int32_t state, bool& more) {
    if (state != m_hold || m_release->load() || m_steps++ < m_holdAfter) return false;
    *m_held = true;
    more = true;
    return true;
  }
  int32_t m_hold;
  int m_holdAfter;
  int m_steps = 0;
  std::atomic<bool>* m_held;
  std::atomic<bool>* m_release;
};

// A restore job that records the state of each step the scheduler asks its pause after.
class CountedRestoreJob : public CRemoteDownloadJob {
 public:
  CountedRestoreJob(const std::string& path, const std::string& target, int32_t priority, int64_t version,
                    CJobStorage* storage, std::vector<int32_t>* steps)
      : CRemoteDownloadJob(path, target, priority, version, storage, jtRestore, {}), m_steps(steps) {}
  int32_t GetChunkWaitMS() override {
    m_steps->push_back(GetState());
    return CRemoteDownloadJob::GetChunkWaitMS();
  }

 private:
  std::vector<int32_t>* m_steps;
};

class RestoreJob : public qb::test::JobFixture {
 protected:
  void SetUp() override {
    JobFixture::SetUp();
    m_target = m_files.File("restored");
    ASSERT_EQ(0, ::mkdir(m_target.c_str(), 0755));
  }

  // Restores of path are held in state hold after holdAfter of its steps; a new file they
  // make belongs to owner.
  void HoldRestoresIn(int32_t hold, int holdAfter, const CRestoreOwner& owner = {}) {
    m_kinds.SetRestoreMaker([this, hold, holdAfter, owner](const std::string& path, const std::string& target,
                                                            int32_t priority, int64_t version,
                                                            CRemoteStorage& storage) {
      return std::make_unique<HeldRestoreJob>(path, target, priority, version, &storage, hold, holdAfter, &m_held,
                                              &m_release, owner);
    });
  }
  GUID QueueRestore(const std::string& path, const std::string& target) {
    GUID id{};
    m_client.RestoreThisFile(id, path, target, 0, CRestoreVersion{});
    return id;
  }
  // Queues a restore of path over target, holds it in state (in the pipeline after two
  // steps) and restarts the client there; the job's file as the restart finds it.
  std::string RestartHeldIn(int32_t state, const std::string& path, const std::string& target) {
    m_held = false;
    m_release = false;
    HoldRestoresIn(state, state == rjsPipeline ? 2 : 0);
    if (!StartAndReachBackingUp()) {
      ADD_FAILURE() << "the client did not reach the server";
      return std::string();
    }
    QueueRestore(path, target);
    if (!WaitUntil([&] { return m_held.load(); })) {
      ADD_FAILURE() << "the restore was not held in state " << state;
      return std::string();
    }
    RestartClient();
    m_kinds.SetRestoreMaker(nullptr);
    return ActiveJobFile();
  }

  // True once folder holds no hidden temporary file of a restore (a finished job is deleted
  // just after it is reported).
  static bool NoRestoreTemps(const std::string& folder) {
    return WaitUntil([&] {
      for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().filename().string().rfind(".qr", 0) == 0) return false;
      }
      return true;
    });
  }
  // Whether folder's file system makes files with no name (else a restored file has one).
  static bool MakesUnnamedFiles(const std::string& folder) {
    qb::platform::FileHandle file(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    return file.IsOpen();
  }
  // The restored file this process is making in folder, of at least leastBytes: its path, or
  // for one with no name what the kernel shows for it ("folder/#inode (deleted)"); else "".
  static std::string RestoredFileBeingMade(const std::string& folder, int64_t leastBytes) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
      std::error_code linkError;
      const std::string shown = std::filesystem::read_symlink(entry.path(), linkError).string();
      const bool named = shown.starts_with(folder + "/.qr");
      if (linkError || !(named || (shown.starts_with(folder + "/#") && shown.ends_with(" (deleted)")))) continue;
      struct stat st {};
      if (::stat(entry.path().c_str(), &st) == 0 && st.st_size >= leastBytes) return shown;
    }
    return std::string();
  }
  // Restores into folder, on a disk with no room for them, of a small file, which fails in its
  // pipeline, and a large one, which fails while its chunks still arrive and so ends the
  // transfer at the server too: each fails with the disk's own error and leaves nothing there.
  // beforeEach runs ahead of each restore.
  void ExpectRestoresFailForWantOfRoom(const std::string& folder, const std::function<void()>& beforeEach = {}) {
    for (const size_t size : {size_t{2 * kDownloadChunkSize + 9}, size_t{3 * 1024 * 1024}}) {
      SCOPED_TRACE(size);
      if (beforeEach) beforeEach();
      const size_t finishes = Sent(qb::peer::kFinishTransfer).size();
      m_storage->PutVersion("/home/ann/big.bin", qb::test::MakeNoise(size, 7), 0);
      const std::string target = folder + "/big.bin";
      const ClientEvents::Job job = RunRestore("/home/ann/big.bin", target);
      EXPECT_EQ(jrFailed, job.result);
      EXPECT_EQ(rcIOError, job.code);
      EXPECT_EQ(ENOSPC, job.nativeError);
      EXPECT_TRUE(NoRestoreTemps(folder));
      EXPECT_FALSE(std::filesystem::exists(target));
      EXPECT_EQ(finishes + 1, Sent(qb::peer::kFinishTransfer).size());
      EXPECT_EQ(0u, m_storage->OpenDownloads());
    }
  }
  std::vector<qb::peer::PeerMessage> RestoreStarts() {
    std::vector<qb::peer::PeerMessage> starts = Sent(qb::peer::kStartTransfer);
    starts.erase(std::remove_if(starts.begin(), starts.end(), [](const auto& m) { return m.numbers.at(0) != jtRestore; }),
                 starts.end());
    return starts;
  }
  std::vector<int64_t> ChunkOffsets() {
    std::vector<int64_t> offsets;
    for (const auto& m : Sent(qb::peer::kGetChunk)) offsets.push_back(m.numbers.at(1));
    return offsets;
  }

  std::string m_target;
  std::atomic<bool> m_held{false};
  std::atomic<bool> m_release{false};
};

TEST_F(RestoreJob, FullCompressedAndDeltaBuiltVersionsComeBackByteForByte) {
  ASSERT_TRUE(StartAndReachBackingUp());
  const std::string first = qb::test::MakeData(3 * kDownloadChunkSize + 17, 1);
  const std::string path = WriteFile("report.txt", first);
  ASSERT_EQ(jrCompletedOk, RunBackup(path, 1).result);
  // The next version gets a later version number and a later last-write second. File times
  // come from a coarser clock than the wall clock, so the file's own time is waited for.
  const int64_t firstSecond = qb::platform::WallSeconds();
  ASSERT_TRUE(WaitUntil([&] { return qb::platform::WallSeconds() > firstSecond; }, 5000));
  const auto mtimeSeconds = [&] {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtim.tv_sec) : -1;
  };
  const int64_t firstMtime = mtimeSeconds();
  const std::string second = "x" + first.substr(0, 50000) + "y" + first.substr(50000);
  ASSERT_TRUE(WaitUntil([&] { return qb::test::WriteTextFile(path, second) && mtimeSeconds() > firstMtime; }, 5000));
  ASSERT_EQ(jtDeltasBackup, RunBackup(path, 1).type);
  const std::string plainData = qb::test::MakeData(2 * kDownloadChunkSize + 5, 2);
  const std::string plain = WriteFile("plain.bin", plainData);
  ASSERT_EQ(jrCompletedOk, RunBackup(plain, 0).result);
  const auto versions = m_storage->Versions(path);
  ASSERT_EQ(2u, versions.size());
  ASSERT_FALSE(versions[0].isFull);
  ASSERT_NE(versions[0].version, versions[1].version);
  // A restore job names a version by its number, which need not be its last-write second.
  ASSERT_NE(versions[0].lastWriteTime, versions[1].lastWriteTime);

  struct Case {
    std::string path;
    int64_t version;
    std::string data;
    bool latest;
  } cases[] = {
      {path, 0, second, true},                    // rebuilt from the delta, deflated again
      {path, versions[1].version, first, false},  // the older version, as stored
      {plain, 0, plainData, true},                // stored without compression
  };
  for (const Case& c : cases) {
    const std::string target = m_target + "/" + std::to_string(c.version) + std::filesystem::path(c.path).filename().string();
    const ClientEvents::Job job = RunRestore(c.path, target, c.version);
    EXPECT_EQ(jrCompletedOk, job.result) << target;
    EXPECT_EQ(rcOk, job.code) << target;
    EXPECT_EQ(jtRestore, job.type);
    EXPECT_EQ(c.data, qb::test::ReadTextFile(target)) << target;
    // Only the newest version's signature describes what the server holds.
    EXPECT_EQ(c.latest, SigCache().HasSig(target)) << target;
  }
  EXPECT_TRUE(NoRestoreTemps(m_target));
  EXPECT_TRUE(TempFolderEmpty());
  EXPECT_EQ(0u, m_storage->OpenDownloads());
  const auto starts = RestoreStarts();
  ASSERT_EQ(3u, starts.size());
  EXPECT_EQ(versions[1].version, starts[1].numbers.at(5));
}

TEST_F(RestoreJob, APipelineStepWithoutAPauseReadsALargerBlock) {
  std::vector<int32_t> steps;
  m_kinds.SetRestoreMaker([&](const std::string& path, const std::string& target, int32_t priority, int64_t version,
                              CRemoteStorage& storage) {
    return std::make_unique<CountedRestoreJob>(path, target, priority, version, &storage, &steps);
  });
  ASSERT_TRUE(StartAndReachBackingUp());
  const std::string data = qb::test::MakeData(2 * kUnpacedJobBlockSize + 1, 26);
  struct Case {
    int32_t share;
    int immediate;
    size_t steps;
  };
  const Case cases[] = {{100, 0, 4}, {25, 1, 4}, {90, 0, 2 * kUnpacedJobBlockSize / kJobBlockSize + 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "share " << c.share << " immediate " << c.immediate);
    const std::string source = "/home/ann/steps" + std::to_string(c.share) + ".bin";
    m_storage->PutVersion(source, data, 0);
    steps.clear();
    m_host.SetUsagePct(c.share, 100);
    const size_t done = m_events->Completed().size();
    const std::string target = m_target + "/steps" + std::to_string(c.share) + ".bin";
    GUID id{};
    m_client.RestoreThisFile(id, source, target, c.immediate, CRestoreVersion{});
    ASSERT_TRUE(m_events->WaitForCompleted(done + 1, 30000));
    EXPECT_EQ(jrCompletedOk, m_events->Completed().back().result);
    EXPECT_EQ(c.steps, static_cast<size_t>(std::count(steps.begin(), steps.end(), rjsPipeline)));
    EXPECT_EQ(data, qb::test::ReadTextFile(target));
    EXPECT_TRUE(SigCache().HasSig(target));
  }
}

TEST_F(RestoreJob, ARestoreOfTheNewestVersionCachesASignatureTheNextBackupUses) {
  ASSERT_TRUE(StartAndReachBackingUp());
  const std::string data = qb::test::MakeData(70000, 3);
  const std::string path = WriteFile("notes.txt", data);
  ASSERT_EQ(jrCompletedOk, RunBackup(path, 1).result);
  struct stat stored {};
  ASSERT_EQ(0, ::stat(path.c_str(), &stored));
  SigCache().Clear();
  ASSERT_EQ(0, ::unlink(path.c_str()));
  m_storage->SetStartProgress(50, 100);

  const ClientEvents::Job job = RunRestore(path, path);
  EXPECT_EQ(jrCompletedOk, job.result);
  EXPECT_EQ(data, qb::test::ReadTextFile(path));
  EXPECT_TRUE(SigCache().HasSig(path));
  // The service gives a restored file its version's time once the job is done; the job
  // alone leaves the time of the restore, which a second's tick would tell apart.
  const struct timespec times[2] = {stored.st_atim, stored.st_mtim};
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, 0));
  // The server's progress while it prepared the version reached the listeners.
  bool seen = false;
  for (const ClientEvents::Job& p : m_events->Progress()) {
    seen = seen || (p.stateName == "StartingDownload" && p.progressDone == 50 && p.progressTotal == 100);
  }
  EXPECT_TRUE(seen);
  // The file is the server's newest version: nothing to send.
  EXPECT_EQ(rcEmptyRsyncDelta, RunBackup(path, 1).code);
  EXPECT_EQ(1u, m_storage->Versions(path).size());
}

TEST_F(RestoreJob, ALyingServerCrcLeavesTheTargetAsItWasAndAnHonestOneReplacesItKeepingOwnerAndMode) {
  ASSERT_TRUE(StartAndReachBackingUp());
  const std::string data = qb::test::MakeData(2 * kDownloadChunkSize + 1, 4);
  const std::string source = "/home/ann/letter.txt";
  m_storage->PutVersion(source, data, 1);
  const std::string target = m_target + "/letter.txt";
  ASSERT_TRUE(qb::test::WriteTextFile(target, "old"));
  ASSERT_EQ(0, ::chmod(target.c_str(), 0640));
  if (::geteuid() == 0) {
    ASSERT_EQ(0, ::chown(target.c_str(), kOtherUid, kOtherGid));
  }
  struct stat before {};
  ASSERT_EQ(0, ::stat(target.c_str(), &before));

  m_storage->SetDownloadCrc(qb::test::Crc(qb::peer::Deflate(data)) ^ 1);
  ClientEvents::Job job = RunRestore(source, target);
  EXPECT_EQ(jrFailed, job.result);
  EXPECT_EQ(rcFinishBitsInvalid, job.code);
  EXPECT_EQ("old", qb::test::ReadTextFile(target));
  EXPECT_TRUE(NoRestoreTemps(m_target));
  EXPECT_TRUE(TempFolderEmpty());
  EXPECT_FALSE(SigCache().HasSig(target));

  job = RunRestore(source, target);
  EXPECT_EQ(jrCompletedOk, job.result);
  EXPECT_EQ(data, qb::test::ReadTextFile(target));
  struct stat after {};
  ASSERT_EQ(0, ::stat(target.c_str(), &after));
  EXPECT_EQ(before.st_uid, after.st_uid);
  EXPECT_EQ(before.st_gid, after.st_gid);
  EXPECT_EQ(0640u, after.st_mode & 07777);
  EXPECT_TRUE(NoRestoreTemps(m_target));
}

TEST_F(RestoreJob, ANewFileInASharedFolderOfRootsBelongsToTheUserWhoAskedAlsoAfterARestart) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  const CRestoreOwner nobody{65534, 65534};
  const std::string shared = m_target + "/shared";
  ASSERT_EQ(0, ::mkdir(shared.c_str(), 0700));
  ASSERT_EQ(0, ::chmod(shared.c_str(), 01777));
  const std::string data = qb::test::MakeData(3 * kUnpacedJobBlockSize, 9);
  m_storage->PutVersion("/home/ann/shared.txt", data, 0);
  const auto expectNobodys = [&](const std::string& target) {
    EXPECT_EQ(data, qb::test::ReadTextFile(target)) << target;
    struct stat st {};
    ASSERT_EQ(0, ::stat(target.c_str(), &st)) << target;
    EXPECT_EQ(65534u, st.st_uid) << target;
    EXPECT_EQ(65534u, st.st_gid) << target;
    EXPECT_EQ(0600u, st.st_mode & 07777) << target;
  };

  ASSERT_TRUE(StartAndReachBackingUp());
  const size_t done = m_events->Completed().size();
  GUID id{};
  m_client.RestoreThisFile(id, "/home/ann/shared.txt", shared + "/asked.txt", 0, CRestoreVersion{}, nobody);
  EXPECT_EQ(jrCompletedOk, WaitForJob(done, "/home/ann/shared.txt").result);
  expectNobodys(shared + "/asked.txt");
  // A version whose mode was recorded comes back with it, never with its set-id bits.
  m_client.RestoreThisFile(id, "/home/ann/shared.txt", shared + "/moded.txt", 0, CRestoreVersion{},
                           CRestoreOwner{65534, 65534, 06644});
  EXPECT_EQ(jrCompletedOk, WaitForJob(done + 1, "/home/ann/shared.txt").result);
  struct stat moded {};
  ASSERT_EQ(0, ::stat((shared + "/moded.txt").c_str(), &moded));
  EXPECT_EQ(65534u, moded.st_uid);
  EXPECT_EQ(0644u, moded.st_mode & 07777);
  RestartClient();

  // Saved in its pipeline, the job makes the file again after the restart for the same user.
  HoldRestoresIn(rjsPipeline, 2, nobody);
  ASSERT_TRUE(StartAndReachBackingUp());
  QueueRestore("/home/ann/shared.txt", shared + "/restarted.txt");
  ASSERT_TRUE(WaitUntil([&] { return m_held.load(); }));
  RestartClient();
  m_kinds.SetRestoreMaker(nullptr);
  EXPECT_EQ("65534", LineValue(ActiveJobFile(), "owneruid"));
  ASSERT_TRUE(StartAndReachBackingUp());
  ASSERT_TRUE(m_events->WaitForCompleted(1, 30000));
  EXPECT_EQ(jrCompletedOk, m_events->Completed()[0].result);
  expectNobodys(shared + "/restarted.txt");
  EXPECT_TRUE(NoRestoreTemps(shared));
}

TEST_F(RestoreJob, MoreThanTheServerAnnouncedFailsTheRestoreAndLeavesNothing) {
  ASSERT_TRUE(StartAndReachBackingUp());
  m_storage->PutVersion("/home/ann/big.bin", qb::test::MakeData(2 * kDownloadChunkSize + 9, 5), 0);
  m_storage->SetOversizeChunk(4096, 2);
  const std::string target = m_target + "/big.bin";
  const ClientEvents::Job job = RunRestore("/home/ann/big.bin", target);
  EXPECT_EQ(jrFailed, job.result);
  EXPECT_EQ(rcIOError, job.code);
  EXPECT_NE(0, ::access(target.c_str(), F_OK));
  const auto finish = Sent(qb::peer::kFinishTransfer);
  ASSERT_EQ(1u, finish.size());
  EXPECT_EQ(1, finish[0].numbers.at(0));
  EXPECT_TRUE(TempFolderEmpty());
}

TEST_F(RestoreJob, TargetsThatCannotBeWrittenFailBeforeAnyTransfer) {
  ASSERT_TRUE(StartAndReachBackingUp());
  m_storage->PutVersion("/home/ann/a.txt", "abc", 0);
  const std::string elsewhere = m_files.File("elsewhere");
  ASSERT_EQ(0, ::mkdir(elsewhere.c_str(), 0755));
  const std::string link = m_files.File("link");
  ASSERT_EQ(0, ::symlink(elsewhere.c_str(), link.c_str()));
  if (::geteuid() == 0) {
    ASSERT_EQ(0, ::lchown(link.c_str(), kOtherUid, kOtherGid));
  }
  for (const std::string& target :
       {std::string("relative/a.txt"), m_files.File("missing") + "/a.txt", link + "/a.txt", m_target + "/../a.txt"}) {
    const ClientEvents::Job job = RunRestore("/home/ann/a.txt", target);
    EXPECT_EQ(jrFailed, job.result) << target;
    EXPECT_EQ(rcBadPath, job.code) << target;
  }
  EXPECT_TRUE(RestoreStarts().empty());
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

TEST_F(RestoreJob, ARestoreToAFullDiskFailsWithTheDisksOwnError) {
  qb::test::LoopMount disk;
  if (const std::string why = disk.Mount("ext4"); !why.empty()) {
    GTEST_SKIP() << why;
  }
  {
    qb::platform::FileHandle filler = qb::platform::OpenFile(disk.Path() + "/filler", O_WRONLY | O_CREAT, 0600);
    ASSERT_TRUE(filler.IsOpen());
    const std::string block(1 << 16, 'x');
    while (qb::platform::WriteAll(filler.Get(), block.data(), block.size())) {
    }
    ASSERT_EQ(ENOSPC, errno);
  }
  ASSERT_TRUE(StartAndReachBackingUp());
  ExpectRestoresFailForWantOfRoom(disk.Path());
}

// The same on a disk that fills while the restored file is written.
TEST_F(RestoreJob, ARestoreToADiskThatFillsFailsWithTheDisksOwnError) {
  qb::test::FakeEnv disk;
  m_mgr->GetStorage().SetEnv(disk);
  ASSERT_TRUE(StartAndReachBackingUp());
  ExpectRestoresFailForWantOfRoom(m_files.Path(), [&disk] { disk.SetRoom(kDownloadChunkSize); });
  EXPECT_GT(disk.Refusals(), 0u);
  // The job queues write through disk too: the client ends while disk lives.
  m_client.Stop();
}

// A power cut once the restore's pipeline has ended, before the restored file is in place: the
// disk holds no restored file that a restart could trust or that would stay beside the target.
// What the disk holds is what a copy of its image taken at that moment holds.
TEST_F(RestoreJob, APowerCutBeforeTheRestoredFileIsInPlaceLeavesNothingBesideTheTarget) {
  qb::test::LoopMount disk;
  if (const std::string why = disk.Mount("ext4"); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const std::string data = qb::test::MakeData(3 * kUnpacedJobBlockSize + 5, 9);
  m_storage->PutVersion("/home/ann/cut.bin", data, 0);
  HoldRestoresIn(rjsFinishing, 0);
  ASSERT_TRUE(StartAndReachBackingUp());
  QueueRestore("/home/ann/cut.bin", disk.Path() + "/cut.bin");
  ASSERT_TRUE(WaitUntil([&] { return m_held.load(); }));

  qb::test::LoopMount afterTheCut;
  ASSERT_EQ(disk.MountImageCopy(afterTheCut), "");
  std::vector<std::string> restored;
  for (const auto& entry : std::filesystem::directory_iterator(afterTheCut.Path())) {
    if (entry.path().filename().string().rfind(".qr", 0) == 0) restored.push_back(entry.path().string());
  }
  // The restored file has no name until it is in place: a restart makes it again from the
  // download, and the cut leaves nothing beside the target.
  EXPECT_EQ(restored, std::vector<std::string>{});

  m_release = true;
  ASSERT_TRUE(m_events->WaitForCompleted(1, 30000));
  EXPECT_EQ(jrCompletedOk, m_events->Completed()[0].result);
  EXPECT_EQ(data, qb::test::ReadTextFile(disk.Path() + "/cut.bin"));
}

TEST_F(RestoreJob, ADownloadGoesOnAfterTheConnectionDropsAndAfterARestart) {
  ASSERT_TRUE(StartAndReachBackingUp());
  const std::string data = qb::test::MakeData(6 * kDownloadChunkSize + 11, 6);
  m_storage->PutVersion("/home/ann/dropped.bin", data, 0);
  m_storage->SetFault(qb::peer::kGetChunk, TestStorage::Fault::Close, 0, 2);
  const std::string dropped = m_target + "/dropped.bin";
  EXPECT_EQ(jrCompletedOk, RunRestore("/home/ann/dropped.bin", dropped).result);
  EXPECT_EQ(data, qb::test::ReadTextFile(dropped));
  EXPECT_EQ(1u, RestoreStarts().size());
  EXPECT_GE(Sent(qb::peer::kEnterStorage).size(), 2u);

  // Three chunks arrive, the fourth never does; the service restarts.
  const std::string restarted = m_target + "/restarted.bin";
  m_storage->PutVersion("/home/ann/restarted.bin", data, 0);
  const size_t chunksBefore = Sent(qb::peer::kGetChunk).size();
  m_storage->SetFault(qb::peer::kGetChunk, TestStorage::Fault::Stall, 0, 3);
  QueueRestore("/home/ann/restarted.bin", restarted);
  ASSERT_TRUE(m_storage->WaitForCount(qb::peer::kGetChunk, chunksBefore + 4, 20000));
  // The fourth request goes out ahead of the third answer: the restart comes once the third
  // chunk is in the downloaded file.
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& entry : std::filesystem::directory_iterator(m_mgr->GetStorage().GetTempPath())) {
      std::error_code ec;
      if (entry.path().filename().string().rfind("qbr", 0) == 0 &&
          entry.file_size(ec) == 3 * kDownloadChunkSize) {
        return true;
      }
    }
    return false;
  }, 20000));
  RestartClient();
  const std::string saved = ActiveJobFile();
  EXPECT_EQ(0u, saved.find("restore 8\r\n")) << saved;
  EXPECT_EQ("2", LineValue(saved, "state")) << saved;
  EXPECT_EQ(restarted, LineValue(saved, "copy"));
  const std::string downloaded = LineValue(saved, "temp");
  EXPECT_EQ(0u, downloaded.find(m_mgr->GetStorage().GetTempPath() + "/qbr")) << downloaded;
  struct stat st {};
  ASSERT_EQ(0, ::stat(downloaded.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_EQ(3 * kDownloadChunkSize, st.st_size);

  ASSERT_TRUE(StartAndReachBackingUp());
  ASSERT_TRUE(m_events->WaitForCompleted(1, 30000));
  EXPECT_EQ(jrCompletedOk, m_events->Completed()[0].result);
  EXPECT_EQ(data, qb::test::ReadTextFile(restarted));
  EXPECT_EQ(2u, RestoreStarts().size());
  // The chunks went on from the downloaded file's length.
  EXPECT_EQ(3 * kDownloadChunkSize, ChunkOffsets().at(chunksBefore + 4));
  EXPECT_TRUE(TempFolderEmpty());
}

TEST_F(RestoreJob, ALargeDownloadWritesTheRestoredFileAsItsChunksArriveAndGoesOnAfterARestart) {
  ASSERT_TRUE(StartAndReachBackingUp());
  // Stored compressed and hardly smaller for it: many windows of chunks.
  const std::string data = qb::test::MakeNoise(3 * 1024 * 1024 + 5, 30);
  m_storage->PutVersion("/home/ann/large.bin", data, 1);
  const std::string target = m_target + "/large.bin";
  const size_t chunksBefore = Sent(qb::peer::kGetChunk).size();
  m_storage->SetFault(qb::peer::kGetChunk, TestStorage::Fault::Stall, 0, 40);
  QueueRestore("/home/ann/large.bin", target);
  ASSERT_TRUE(m_storage->WaitForCount(qb::peer::kGetChunk, chunksBefore + 41, 20000));
  // The chunks before the one never answered are already in the restored file beside the
  // target, which has no name where the file system allows it.
  std::string output;
  ASSERT_TRUE(WaitUntil([&] {
    output = RestoredFileBeingMade(m_target, 30 * kDownloadChunkSize);
    return !output.empty();
  }));
  EXPECT_EQ(MakesUnnamedFiles(m_target), output.ends_with(" (deleted)")) << output;
  RestartClient();
  const std::string saved = ActiveJobFile();
  EXPECT_EQ("2", LineValue(saved, "state")) << saved;
  EXPECT_EQ(MakesUnnamedFiles(m_target) ? std::string() : output, LineValue(saved, "tpath")) << saved;

  ASSERT_TRUE(StartAndReachBackingUp());
  ASSERT_TRUE(m_events->WaitForCompleted(1, 30000));
  EXPECT_EQ(jrCompletedOk, m_events->Completed()[0].result);
  EXPECT_TRUE(data == qb::test::ReadTextFile(target));
  EXPECT_TRUE(SigCache().HasSig(target));
  EXPECT_TRUE(NoRestoreTemps(m_target));
  EXPECT_TRUE(TempFolderEmpty());
}

TEST_F(RestoreJob, AJobSavedInItsPipelineOrBeforeItsCheckGoesOnAfterARestart) {
  const std::string data = qb::test::MakeData(3 * kUnpacedJobBlockSize, 7);
  m_storage->PutVersion("/home/ann/piped.txt", data, 0);
  for (int32_t state : {rjsPipeline, rjsFinishing}) {
    const std::string target = m_target + "/piped" + std::to_string(state) + ".txt";
    const std::string saved = RestartHeldIn(state, "/home/ann/piped.txt", target);
    const size_t chunks = Sent(qb::peer::kGetChunk).size();
    EXPECT_EQ(std::to_string(state), LineValue(saved, "state")) << saved;
    const std::string output = LineValue(saved, "tpath");
    if (MakesUnnamedFiles(m_target)) {
      // The restored file had no name and went with the client: it is made again.
      EXPECT_EQ(output, "") << saved;
    } else {
      EXPECT_EQ(0u, output.find(m_target + "/.qr")) << output;
      // The restored file waits for its check only once it is whole; before, it is made again.
      EXPECT_EQ(state == rjsFinishing, ::access(output.c_str(), F_OK) == 0) << state;
    }

    ASSERT_TRUE(StartAndReachBackingUp());
    ASSERT_TRUE(m_events->WaitForCompleted(1, 30000));
    EXPECT_EQ(jrCompletedOk, m_events->Completed()[0].result) << state;
    EXPECT_EQ(data, qb::test::ReadTextFile(target)) << state;
    EXPECT_EQ(chunks, Sent(qb::peer::kGetChunk).size()) << state;
    EXPECT_TRUE(NoRestoreTemps(m_target)) << state;
    RestartClient();
  }
}

// After a restart of the machine the download and the restored file may hold zeros where
// bytes were not yet on the disk: a job whose file is from the boot before downloads again,
// whichever stage it was saved in.
TEST_F(RestoreJob, AJobFromAnEarlierBootDownloadsAgain) {
  const std::string data = qb::test::MakeData(3 * kUnpacedJobBlockSize, 11);
  m_storage->PutVersion("/home/ann/again.txt", data, 0);
  for (int32_t state : {rjsPipeline, rjsFinishing}) {
    SCOPED_TRACE(state);
    const std::string target = m_target + "/again" + std::to_string(state) + ".txt";
    const std::string saved = RestartHeldIn(state, "/home/ann/again.txt", target);
    const size_t starts = RestoreStarts().size();
    const std::string file = m_host.GetCommDataPath() + "jobq/active.job";
    const size_t boot = saved.rfind("boot|");
    ASSERT_NE(boot, std::string::npos) << saved;
    ASSERT_TRUE(qb::test::WriteTextFile(file, saved.substr(0, boot) + "boot|an-earlier-boot\r\n"));
    for (const char* key : {"temp", "tpath"}) {
      const std::string path = LineValue(saved, key);
      if (::access(path.c_str(), F_OK) == 0) {
        ASSERT_TRUE(qb::test::WriteTextFile(path, std::string(qb::test::ReadTextFile(path).size(), '\0')));
      }
    }

    ASSERT_TRUE(StartAndReachBackingUp());
    ASSERT_TRUE(m_events->WaitForCompleted(1, 30000));
    EXPECT_EQ(jrCompletedOk, m_events->Completed()[0].result);
    EXPECT_EQ(data, qb::test::ReadTextFile(target));
    EXPECT_EQ(starts + 1, RestoreStarts().size());
    EXPECT_TRUE(NoRestoreTemps(m_target));
    RestartClient();
  }
}

// A small file's restore holds its download in memory; one whose stored data turns out larger
// than a small file's (the listing it was asked from is older than the version) goes through a
// file again. Each comes back whole and leaves no file in the temporary folder.
TEST_F(RestoreJob, ASmallFilesRestoreComesBackWholeFromMemoryOrAFileWhenLarger) {
  ASSERT_TRUE(StartAndReachBackingUp());
  const auto& cases = kStoredForms;
  std::vector<std::string> data;
  for (const StoredForm& c : cases) {
    data.push_back(qb::test::MakeData(c.size, 20 + static_cast<unsigned>(data.size())));
    m_storage->PutVersion(std::string("/home/ann/") + c.name, data.back(), c.compression);
    GUID id{};
    m_client.RestoreThisFile(id, std::string("/home/ann/") + c.name, m_target + "/" + c.name, 0,
                             CRestoreVersion{0, 4096});
  }
  ASSERT_TRUE(m_events->WaitForCompleted(std::size(cases), 30000));
  for (const auto& completed : m_events->Completed()) EXPECT_EQ(jrCompletedOk, completed.result);
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(data[i], qb::test::ReadTextFile(m_target + "/" + cases[i].name)) << cases[i].name;
  }
  EXPECT_TRUE(TempFolderEmpty());
}

// A version asked for with its CRC-32: restored bytes of another CRC (another version of the
// same size, which the server's own check of what it sent passes) never reach the target,
// held in memory, from a file or inflated; bytes of that CRC do.
TEST_F(RestoreJob, RestoredBytesOfAnotherCrcThanTheVersionAskedForFail) {
  ASSERT_TRUE(StartAndReachBackingUp());
  unsigned seed = 40;
  for (const StoredForm& c : kStoredForms) {
    const std::string source = std::string("/home/ann/") + c.name;
    const std::string data = qb::test::MakeData(c.size, seed++);
    m_storage->PutVersion(source, data, c.compression);
    const uint32_t crc = qb::test::Crc(data);
    for (const bool same : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (same ? " its crc" : " another crc"));
      const std::string target = m_target + "/" + (same ? "" : "not-") + c.name;
      const size_t done = m_events->Completed().size();
      GUID id{};
      const CRestoreVersion version{0, static_cast<int64_t>(c.size), 0, static_cast<int64_t>(same ? crc : crc ^ 1)};
      m_client.RestoreThisFile(id, source, target, 0, version, {}, 0);
      const ClientEvents::Job job = WaitForJob(done, source);
      EXPECT_EQ(same ? jrCompletedOk : jrFailed, job.result);
      EXPECT_EQ(same ? rcOk : rcFinishBitsInvalid, job.code);
      if (same) {
        EXPECT_EQ(data, qb::test::ReadTextFile(target));
      } else {
        EXPECT_NE(0, ::access(target.c_str(), F_OK));
      }
      EXPECT_TRUE(NoRestoreTemps(m_target));
    }
  }
}

// A small file's download is held in memory and names no file: a job file written while it
// was under way reads back and takes the download again from its start.
TEST_F(RestoreJob, AJobFileNamingNoDownloadFileDownloadsAgain) {
  ASSERT_TRUE(StartAndReachBackingUp());
  const std::string data = qb::test::MakeData(4 * kDownloadChunkSize + 5, 12);
  m_storage->PutVersion("/home/ann/held.bin", data, 0);
  const std::string target = m_target + "/held.bin";
  m_storage->SetFault(qb::peer::kGetChunk, TestStorage::Fault::Stall, 0, 2);
  QueueRestore("/home/ann/held.bin", target);
  ASSERT_TRUE(m_storage->WaitForCount(qb::peer::kGetChunk, 3, 20000));
  RestartClient();
  std::string saved = ActiveJobFile();
  ASSERT_EQ("2", LineValue(saved, "state")) << saved;
  const std::string downloaded = LineValue(saved, "temp");
  ASSERT_FALSE(downloaded.empty()) << saved;
  ASSERT_EQ(0, ::unlink(downloaded.c_str()));
  for (size_t at; (at = saved.find(downloaded)) != std::string::npos;) saved.erase(at, downloaded.size());
  ASSERT_TRUE(qb::test::WriteTextFile(m_host.GetCommDataPath() + "jobq/active.job", saved));
  const size_t starts = RestoreStarts().size();
  const size_t chunks = Sent(qb::peer::kGetChunk).size();

  ASSERT_TRUE(StartAndReachBackingUp());
  ASSERT_TRUE(m_events->WaitForCompleted(1, 30000));
  EXPECT_EQ(jrCompletedOk, m_events->Completed()[0].result);
  EXPECT_EQ(data, qb::test::ReadTextFile(target));
  EXPECT_EQ(starts + 1, RestoreStarts().size());
  EXPECT_EQ(0, ChunkOffsets().at(chunks));
  EXPECT_TRUE(TempFolderEmpty());
}

TEST_F(RestoreJob, ALinkSwappedInDuringTheRestoreRedirectsNothing) {
  const std::string data = qb::test::MakeData(4 * kJobBlockSize, 8);
  m_storage->PutVersion("/home/ann/swap.txt", data, 0);
  const std::string docs = m_files.File("docs");
  const std::string victim = m_files.File("victim");
  ASSERT_EQ(0, ::mkdir(docs.c_str(), 0755));
  ASSERT_EQ(0, ::mkdir(victim.c_str(), 0755));
  HoldRestoresIn(rjsPipeline, 1);
  ASSERT_TRUE(StartAndReachBackingUp());
  QueueRestore("/home/ann/swap.txt", docs + "/swap.txt");
  ASSERT_TRUE(WaitUntil([&] { return m_held.load(); }));

  // The user moves the folder away and puts a link to another in its place.
  ASSERT_EQ(0, ::rename(docs.c_str(), (docs + ".moved").c_str()));
  ASSERT_EQ(0, ::symlink(victim.c_str(), docs.c_str()));
  if (::geteuid() == 0) {
    ASSERT_EQ(0, ::lchown(docs.c_str(), kOtherUid, kOtherGid));
  }
  m_release = true;
  ASSERT_TRUE(m_events->WaitForCompleted(1, 30000));
  EXPECT_EQ(jrCompletedOk, m_events->Completed()[0].result);
  // The restore stayed in the folder it had reached.
  EXPECT_TRUE(std::filesystem::is_empty(victim));
  EXPECT_EQ(data, qb::test::ReadTextFile(docs + ".moved/swap.txt"));
  EXPECT_TRUE(NoRestoreTemps(docs + ".moved"));
}

TEST_F(RestoreJob, ACancelInThePipelineReportsTheEndOnceAndLeavesNothing) {
  m_storage->PutVersion("/home/ann/cancelled.txt", qb::test::MakeData(4 * kJobBlockSize, 9), 0);
  const std::string target = m_target + "/cancelled.txt";
  HoldRestoresIn(rjsPipeline, 1);
  ASSERT_TRUE(StartAndReachBackingUp());
  const GUID id = QueueRestore("/home/ann/cancelled.txt", target);
  ASSERT_TRUE(WaitUntil([&] { return m_held.load(); }));
  m_client.CancelJob(id);
  ASSERT_TRUE(m_events->WaitForCompleted(1, 30000));
  EXPECT_EQ(jrCancelled, m_events->Completed()[0].result);
  EXPECT_NE(0, ::access(target.c_str(), F_OK));
  EXPECT_TRUE(NoRestoreTemps(m_target));
  EXPECT_TRUE(TempFolderEmpty());
  ASSERT_TRUE(m_storage->WaitForCount(qb::peer::kClientProgress, 1, 10000));
  const auto progress = Sent(qb::peer::kClientProgress);
  ASSERT_EQ(1u, progress.size());
  // ticket, path, transfer id, text; kind, done, total
  EXPECT_EQ("dlPipeline", progress[0].strings.at(3));
  EXPECT_EQ(2, progress[0].numbers.at(0));
  EXPECT_EQ(progress[0].numbers.at(1), progress[0].numbers.at(2));
}

TEST_F(RestoreJob, TheListingOfTheStoreNamesEveryFileWithItsVersions) {
  ASSERT_TRUE(StartAndReachBackingUp());
  m_storage->PutVersion("/home/ann/docs/a.txt", "one", 0, 1, 1700000000);
  m_storage->PutVersion("/home/ann/docs/a.txt", "second", 1, 2, 1700000100);
  m_storage->PutVersion("/home/ann/b.txt", "b", 0, 3, 1700000200);
  m_storage->PutVersion("/srv/c.txt", "c", 0, 4, 1700000300);
  const std::string local = m_files.File("listing.dat");
  ASSERT_EQ(rcOk, m_client.GetListing("/home/", local, 1, 1, 0, 0));
  CFileList list;
  ASSERT_EQ(0, list.LoadFromFile(local, true));
  auto paths = list.GetAllFilePaths();
  ASSERT_TRUE(paths);
  std::sort(paths->begin(), paths->end());
  EXPECT_EQ((std::vector<std::string>{"/home/ann/b.txt", "/home/ann/docs/a.txt"}), *paths);
  CRefPtr<CFileItem> item = list.FindItem("/home/ann/docs/a.txt");
  ASSERT_TRUE(item);
  ASSERT_EQ(2, item->GetHistoryCount());
  EXPECT_EQ(6, item->GetHistory(0).m_nSize);
  EXPECT_EQ(1700000100, item->GetHistory(0).m_nModTime);
  EXPECT_EQ(3, item->GetHistory(1).m_nSize);
}

TEST(RestoreJobFile, LinesReadBackAsWrittenAndOlderFilesStillRead) {
  const std::string lines[] = {
      "restore 8", "id|0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", "type|2", "path|/home/ann/notes.txt", "priority|4",
      "result|3", "code|0", "copy|/home/ann/restored/notes.txt", "temp|/var/tmp/qbr00000001.tmp",
      "version|1700000100", "state|2", "tpath|", "stopresult|2", "tsigpath|", "hash|0xDEADBEEF",
      "serverstartn|5000000000", "serverstartm|6000000000", "hasdownload|1", "serverid|XFER-7", "type|2",
      "chunksize|32768", "version|1700000100", "compression|1", "origpath|/home/ann/notes.txt",
      "path|/var/tmp/qbr00000001.tmp", "sentstart|1", "nrecv|65536", "ntorecv|70000", "result|2", "hashtype|0",
      "hash|0x1234ABCD", "orighash|0xCAFEF00D", "islatest|1", "owneruid|1001", "ownergid|1002", "ownermode|416",
      "expectsize|70000", "pathform|1", "modtime|1700000100", "sourcecrc|3405705229"};
  const std::string text = qb::test::JobFileText(lines);

  CRemoteDownloadJob job;
  ASSERT_TRUE(qb::test::LoadJobFile(job, text, 8));
  EXPECT_EQ(rjsDownloadingChunks, job.GetState());
  EXPECT_EQ("DownloadingChunks", job.GetStateName());
  EXPECT_EQ("XFER-7", job.GetXferId());
  EXPECT_EQ(65536, job.GetBytesTransferred());
  EXPECT_EQ(70000, job.GetBytesToTransfer());
  EXPECT_EQ("/home/ann/restored/notes.txt", job.GetTargetPath());
  EXPECT_TRUE(job.UsesFile("/var/tmp/qbr00000001.tmp"));
  EXPECT_EQ(text, qb::test::JobFileOf(job));

  // Version 7 named no CRC of the version asked for, version 6 no size nor form asked for nor
  // time of the version, version 5 no mode of new files, version 4 no owner; version 2 neither
  // stop result, signature path, hash nor server progress.
  const std::string noCrc = qb::test::OlderJobFile(text, "restore 7", {"sourcecrc|3405705229"});
  CRemoteDownloadJob noCrcJob;
  ASSERT_TRUE(qb::test::LoadJobFile(noCrcJob, noCrc, 7));
  EXPECT_NE(std::string::npos, qb::test::JobFileOf(noCrcJob).find("\r\nmodtime|1700000100\r\nsourcecrc|-1\r\n"));
  const std::string noAsked =
      qb::test::OlderJobFile(noCrc, "restore 6", {"expectsize|70000", "pathform|1", "modtime|1700000100"});
  CRemoteDownloadJob noAskedJob;
  ASSERT_TRUE(qb::test::LoadJobFile(noAskedJob, noAsked, 6));
  EXPECT_NE(std::string::npos,
            qb::test::JobFileOf(noAskedJob).find("\r\nexpectsize|-1\r\npathform|-1\r\nmodtime|0\r\n"));
  const std::string noMode = qb::test::OlderJobFile(noAsked, "restore 5", {"ownermode|416"});
  CRemoteDownloadJob noModeJob;
  ASSERT_TRUE(qb::test::LoadJobFile(noModeJob, noMode, 5));
  EXPECT_NE(std::string::npos, qb::test::JobFileOf(noModeJob).find("\r\nownergid|1002\r\nownermode|-1\r\n"));

  // Paths: "|", CR and LF escaped in CLineText's form since version 6; a version 5 file
  // holds the older escapes, and is read with them.
  const std::string awkward = "/home/ann/line\nbreak|100%\\n.txt";
  std::string legacy = noMode;
  legacy.replace(legacy.find("path|/home/ann/notes.txt"), 24, "path|/home/ann/line\\nbreak|100%\\\\n.txt");
  CRemoteDownloadJob legacyJob;
  ASSERT_TRUE(qb::test::LoadJobFile(legacyJob, legacy, 5));
  EXPECT_EQ(legacyJob.GetPath(), awkward);
  const std::string rewritten = qb::test::JobFileOf(legacyJob);
  EXPECT_NE(std::string::npos, rewritten.find("\r\npath|/home/ann/line%0Abreak%7C100%\\n.txt\r\n")) << rewritten;
  CRemoteDownloadJob again;
  ASSERT_TRUE(qb::test::LoadJobFile(again, rewritten, 7));
  EXPECT_EQ(again.GetPath(), awkward);

  const std::string noOwner = qb::test::OlderJobFile(noMode, "restore 4", {"owneruid|1001", "ownergid|1002"});
  CRemoteDownloadJob noOwnerJob;
  ASSERT_TRUE(qb::test::LoadJobFile(noOwnerJob, noOwner, 4));
  EXPECT_NE(std::string::npos,
            qb::test::JobFileOf(noOwnerJob).find("\r\nislatest|1\r\nowneruid|-1\r\nownergid|-1\r\nownermode|-1\r\n"));
  const std::string older = qb::test::OlderJobFile(
      noOwner, "restore 2",
      {"stopresult|2", "tsigpath|", "hash|0xDEADBEEF", "serverstartn|5000000000", "serverstartm|6000000000"});
  CRemoteDownloadJob oldJob;
  ASSERT_TRUE(qb::test::LoadJobFile(oldJob, older, 2));
  EXPECT_EQ("XFER-7", oldJob.GetXferId());
  EXPECT_NE(std::string::npos,
            qb::test::JobFileOf(oldJob).find("\r\nhash|0x0\r\nserverstartn|0\r\nserverstartm|0\r\n"));

  // A file cut anywhere does not load.
  qb::test::ExpectCutFilesDoNotLoad<CRemoteDownloadJob>(text, "copy", 8);
  EXPECT_STREQ("???", GetRestoreJobStateName(6));
}

}  // namespace
