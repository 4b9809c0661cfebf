// The job source on its own thread with the real backup client against the test peer: a
// provisioned installation starts its connection, hands a catalogued file over and records
// the backup the peer received.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <vector>
#include <string>

#include "JobSourceFixture.h"
#include "ServerPeers.h"
#include "ServiceComponents.h"
#include "TestBroker.h"
#include "TestCerts.h"
#include "TestPeer.h"
#include "TestStorage.h"
#include "catalog/ICatalogClock.h"
#include "client/jobs/CShadowCopyHelper.h"
#include "client/protocol/ResultCodes.h"
#include "common/FileHelpers.h"
#include "common/ipc/CBusMsg.h"
#include "platform/Clock.h"
#include "platform/File.h"
#include "platform/Roots.h"
#include "platform/StoppableThread.h"
#include "service/CBkScanThread.h"
#include "service/CDoItNowThread.h"
#include "service/CDrvEvtCache.h"
#include "service/CJobSourceThread.h"
#include "client/comm/MessageTypes.h"
#include "support/LoopMount.h"
#include "support/TempDir.h"
#include "support/TraceCapture.h"
#include "support/WaitUntil.h"

using namespace QuilletBackup_Client;

namespace {

constexpr char kClient[] = "Global\\ws_desk_QBTray_7";

// The machine's clock, moved on by the test; held still from the moment it is held.
class AheadClock : public ICatalogClock {
 public:
  int64_t NowSeconds() override {
    const int64_t held = m_heldAt.load();
    return (held != 0 ? held : System().NowSeconds()) + m_aheadSeconds.load();
  }
  uint32_t TickMs() override { return System().TickMs(); }
  void SleepMs(uint32_t ms) override { System().SleepMs(ms); }
  void Hold() { m_heldAt = System().NowSeconds(); }
  std::atomic<int64_t> m_aheadSeconds{0};
  std::atomic<int64_t> m_heldAt{0};
};

class JobSourcePeer : public qb::test::ServiceComponents {
 protected:
  void SetUp() override {
    ServiceComponents::SetUp();
    ASSERT_TRUE(m_peers.Start(StrictPeers()));
    m_peers.Provision(Settings());
  }
  // Whether the peers answer only what a server must (ServerPeers::Start).
  virtual bool StrictPeers() const { return false; }
  void TearDown() override {
    if (m_jobSource) EndWorkerThread(m_jobSource, 60000);
    qb::platform::StoppableThread::RefuseStarts("jobside", 0);
    g_doItNowThread.End(5000);
    ServiceComponents::TearDown();
  }

  // Whether the item is backed up and no longer in progress; its fields need the
  // catalogue's lock while the job source's threads change them.
  bool BackedUp(const std::string& path) {
    CTBCritSec hold(Catalogue().GetLock());
    CRefPtr<CFileItem> item = Catalogue().FindItem(path);
    return item && item->GetStatus() == kFileBackedUp && !item->IsInProgress();
  }

  // Sends a file (15) or folder (16) restore request as the given user.
  void RequestRestore(int id, const std::string& source, const std::string& target, const std::string& fallback,
                      uid_t uid) {
    CRefPtr<CBusMsg> message(new CBusMsg(id == CJobSourceThread::MSG_FILE ? 15 : 16));
    message->AddString(kClient);
    message->AddString(source);
    message->AddString(target);
    message->AddString(fallback);
    message->AddInt64(0);
    m_jobSource->PostRestoreRequest(id, message.get(), uid);
  }

  qb::test::ServerPeers m_peers;
  AheadClock m_aheadClock;  // for a job source that is given it
  CJobSourceThread* m_jobSource = nullptr;
};

// The scanner of the service, whose first reads of one file's status fail as a machine short
// of descriptors makes them fail.
class ScanThreadFailingReads : public CBkScanThread {
 public:
  ScanThreadFailingReads(std::string unreadable, int failures)
      : CBkScanThread("FileSystemScanThread", 50), m_unreadable(std::move(unreadable)), m_failures(failures) {}
  std::atomic<int> m_reads{0};  // of that file

 protected:
  bool ReadFileStatus(const std::string& path, CFileStatus& status, const CSystemScanner* walker) override {
    if (path == m_unreadable && m_reads.fetch_add(1) < m_failures) {
      errno = EMFILE;
      return false;
    }
    return CBkScanThread::ReadFileStatus(path, status, walker);
  }

 private:
  const std::string m_unreadable;
  const int m_failures;
};

}  // namespace

TEST_F(JobSourcePeer, AProvisionedJobSourceBacksACataloguedFileUpToThePeer) {
  const std::string text = "the quick brown fox jumps over the lazy dog\n";
  const std::string path = MakeFile("letters/fox.txt", text);
  ASSERT_TRUE(Catalogue().AddItem(path, 0));

  m_jobSource = new CJobSourceThread("JobSourceThread", 50);
  ASSERT_EQ(m_jobSource->StartThread(0), 0);
  ASSERT_TRUE(qb::test::WaitUntil([&] { return BackedUp(path); }, 60000)) << "status " << Catalogue().GetItemStatus(path);

  const std::vector<qb::peer::PeerStoredVersion> versions = m_peers.storage->Versions(path);
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_TRUE(versions[0].rebuilt);
  EXPECT_EQ(versions[0].data, text);
  const std::vector<std::string> refreshed = Refreshed();
  EXPECT_NE(std::find(refreshed.begin(), refreshed.end(), path), refreshed.end())
      << "the file manager hears of the backed-up file";
}

// The catalogue recorded a version of the file under a number an hour ahead, as before the
// wall clock was set back: the next version stored goes on above it, not under a number the
// server may already hold for another version.
TEST_F(JobSourcePeer, AVersionsNumberGoesOnAboveTheNumbersTheCatalogueRecordedForItsPath) {
  const std::string path = MakeFile("letters/again.txt", "the version stored now\n");
  CRefPtr<CFileItem> item = Catalogue().AddItem(path, 0);
  ASSERT_TRUE(item);
  const int64_t recorded = qb::platform::WallSeconds() + 3600;
  Catalogue().RecordBackedUpVersion(item.get(), CFileItemHistoryEntry{10, 1700000000, 0x20, 0, 0, 1, recorded});

  m_jobSource = new CJobSourceThread("JobSourceThread", 50);
  ASSERT_EQ(m_jobSource->StartThread(0), 0);
  ASSERT_TRUE(qb::test::WaitUntil([&] { return BackedUp(path); }, 60000)) << "status " << Catalogue().GetItemStatus(path);
  const std::vector<qb::peer::PeerStoredVersion> versions = m_peers.storage->Versions(path);
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0].version, recorded + 1);
}

// The catalogue recorded the file a moment before its last write, in the same second (the
// write's own record still settling): the job stores what the disk holds, which completes the
// file; no run of jobs follows that each finds nothing new to send.
TEST_F(JobSourcePeer, AVersionNewerThanTheOneRecordedEndsTheFilesJobs) {
  const std::string text = "written twice within a second\n";
  const std::string path = MakeFile("letters/twice.txt", text);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  Catalogue().SetRetryPolicy(2, 0, 0);
  CRefPtr<CFileItem> item = Catalogue().AddItem(path, 0);
  ASSERT_TRUE(item);
  Catalogue().UpdateBackupStatus(item.get(), kFilePending, static_cast<int64_t>(text.size()) - 5, st.st_mtim.tv_sec, 0);
  qb::test::TraceCapture trace;

  m_jobSource = new CJobSourceThread("JobSourceThread", 50);
  ASSERT_EQ(m_jobSource->StartThread(0), 0);
  EXPECT_TRUE(qb::test::WaitUntil([&] { return BackedUp(path); }, 30000)) << "status " << Catalogue().GetItemStatus(path);
  ASSERT_FALSE(m_peers.storage->Versions(path).empty());
  EXPECT_EQ(m_peers.storage->Versions(path)[0].data, text);
  EXPECT_EQ(item->GetSize(), static_cast<int64_t>(text.size()));
  EXPECT_LE(trace.Matching("EmptyRSyncDelta").size(), 1u);
}

// A file changed and due when the catalogue was saved; the wall clock is an hour earlier when
// the catalogue is read again at the next start: the file goes up within seconds, not an hour
// later.
TEST_F(JobSourcePeer, ADueFileGoesUpAtOnceAfterTheClockWentBackAnHourAcrossARestart) {
  const std::string text = "changed before the clock went back\n";
  const std::string path = MakeFile("letters/stepped.txt", text);
  Catalogue().SetRetryPolicy(2, 0, 0);
  CRefPtr<CFileItem> item = Catalogue().AddItem(path, 0);
  ASSERT_TRUE(item);
  Catalogue().UpdateBackupStatus(item.get(), kFileBackedUp, -1, 0, 0);
  m_clock.m_now += 30;
  Catalogue().UpdateBackupStatus(item.get(), kFilePending, static_cast<int64_t>(text.size()), m_clock.m_now, 0);
  ASSERT_EQ(Catalogue().Flush(nullptr, false, false), 0);
  m_clock.m_savedAt = m_clock.m_now;
  m_clock.m_now -= 3600;
  ASSERT_EQ(Catalogue().LoadFromFile(Catalogue().GetSavePath(), true), 0);

  m_jobSource = new CJobSourceThread("JobSourceThread", 50);
  ASSERT_EQ(m_jobSource->StartThread(0), 0);
  ASSERT_TRUE(qb::test::WaitUntil([&] { return !m_peers.storage->Versions(path).empty(); }, 30000))
      << "status " << Catalogue().GetItemStatus(path);
  EXPECT_EQ(m_peers.storage->Versions(path)[0].data, text);
}

TEST_F(JobSourcePeer, AnAccountSetUpWhileTheJobSourceWaitsStartsTheBackupWithoutWaitingForItsInterval) {
  const std::string text = "set up, then backed up\n";
  const std::string path = MakeFile("later/account.txt", text);
  ASSERT_TRUE(Catalogue().AddItem(path, 0));
  Settings().m_AccountProvisioned.SetValue(0);
  // A turn on its own would come only after ten minutes.
  Settings().m_JTWakeupMsNormal.SetValue(600000);

  m_jobSource = new CJobSourceThread("JobSourceThread", 600000);
  ASSERT_EQ(m_jobSource->StartThread(0), 0);
  ASSERT_TRUE(qb::test::WaitUntil([&] { return m_jobSource->GetBackupClient() != nullptr; }, 30000));
  Settings().m_AccountProvisioned.SetValue(1);
  m_jobSource->StartCommClient();
  ASSERT_TRUE(qb::test::WaitUntil([&] { return BackedUp(path); }, 60000)) << "status " << Catalogue().GetItemStatus(path);
  EXPECT_EQ(m_peers.storage->Versions(path).size(), 1u);
}

TEST_F(JobSourcePeer, TheConnectionStartDueWithinTheSecondComesWithoutWaitingForTheInterval) {
  // The start is due once the clock passes the second the job source began in; a turn in
  // that same second must not leave it to the end of a ten-minute interval.
  const std::string path = MakeFile("held/second.txt", "due a second later\n");
  ASSERT_TRUE(Catalogue().AddItem(path, 0));
  Settings().m_JTWakeupMsNormal.SetValue(600000);
  m_aheadClock.Hold();
  qb::test::TraceCapture trace;
  CJobSourceParts parts;
  parts.clock = &m_aheadClock;
  m_jobSource = new CJobSourceThread("JobSourceThread", 600000, std::move(parts));
  ASSERT_EQ(m_jobSource->StartThread(0), 0);
  // The client is connected, and the turn its state change asked for, which reports the
  // status after it checks the start, has found the start not yet due.
  ASSERT_TRUE(qb::test::WaitUntil([&] { return trace.Contains("RestoreFilesRemaining"); }, 30000));
  EXPECT_FALSE(trace.Contains("CheckCommStart() starting"));

  m_aheadClock.m_aheadSeconds = 1;
  ASSERT_TRUE(qb::test::WaitUntil([&] { return BackedUp(path); }, 30000)) << "status " << Catalogue().GetItemStatus(path);
}

// Against both answers of the peers: the strict broker's bounds say a day between backups of
// a file, and the change goes up all the same.
class JobSourcePeerAnswers : public JobSourcePeer, public ::testing::WithParamInterface<bool> {
 protected:
  bool StrictPeers() const override { return GetParam(); }
};

TEST_P(JobSourcePeerAnswers, AChangeThatSettlesStartsItsBackupWithoutWaitingForTheJobSourcesInterval) {
  Settings().m_FileDebounceTime.SetValue(0);
  const std::string path = MakeFile("settled/notes.txt", "first\n");
  ASSERT_TRUE(Catalogue().AddItem(path, 0));
  // A turn on its own would come only after ten minutes.
  Settings().m_JTWakeupMsNormal.SetValue(600000);
  m_jobSource = new CJobSourceThread("JobSourceThread", 600000);
  ASSERT_EQ(m_jobSource->StartThread(0), 0);
  g_jobSourceThread.Publish(m_jobSource, [](CJobSourceThread*, uint32_t) { return true; });
  ASSERT_TRUE(qb::test::WaitUntil([&] { return m_peers.storage->Versions(path).size() == 1; }, 60000));
  ASSERT_TRUE(qb::test::WaitUntil([&] { return BackedUp(path); }, 30000));

  ASSERT_TRUE(qb::test::WriteTextFile(path, "second, longer\n"));
  std::atomic<uint64_t> now{0};
  CDrvEvtCache cache{"DriverEvtCacheThread", 1000, [&] { return now.load(); }};
  cache.AddModified(path);
  now = 60000;
  cache.DoWork();
  const bool backedUpAgain = qb::test::WaitUntil([&] { return m_peers.storage->Versions(path).size() == 2; }, 60000);
  g_jobSourceThread.End();
  EXPECT_TRUE(backedUpAgain) << "status " << Catalogue().GetItemStatus(path);
}

INSTANTIATE_TEST_SUITE_P(Answers, JobSourcePeerAnswers, ::testing::Bool(), qb::test::PeerAnswerName);

TEST_F(JobSourcePeer, AFileTheFirstScanFindsStartsItsBackupWithoutWaitingForTheJobSourcesInterval) {
  const std::string why = qb::test::WhyRootIsNotOnALocalDisk();
  if (!why.empty()) GTEST_SKIP() << why;
  // A turn on its own would come only after ten minutes.
  Settings().m_JTWakeupMsNormal.SetValue(600000);
  qb::test::TraceCapture trace;
  m_jobSource = new CJobSourceThread("JobSourceThread", 600000);
  ASSERT_EQ(m_jobSource->StartThread(0), 0);
  g_jobSourceThread.Publish(m_jobSource, [](CJobSourceThread*, uint32_t) { return true; });
  // The turns of the start, and the one after the client's report went up, have found
  // nothing to back up.
  ASSERT_TRUE(qb::test::WaitUntil([&] { return trace.Contains("BACKUP JOB COMPLETE"); }, 30000));
  ASSERT_TRUE(qb::test::WaitUntil([&] { return m_jobSource->GetQueuedCount() == 0; }, 30000));

  const std::string path = MakeFile("found/first.txt", "found by the first walk\n");
  Settings().m_nScanThreadState.SetValue(CBkScanThread::kStateFirstScan);
  auto* scanner = new CBkScanThread("FileSystemScanThread", 50);
  PublishWorkerThread(g_bkScanThread, scanner);
  ASSERT_EQ(scanner->StartThread(), 0);
  scanner->SetPaused(0);
  EXPECT_TRUE(qb::test::WaitUntil([&] { return m_peers.storage->Versions(path).size() == 1; }, 30000));
  g_bkScanThread.End(5000);
}

TEST_F(JobSourcePeer, AFileWhoseStatusTheFirstWalkCannotReadIsTriedAgainInThatWalkAndBackedUp) {
  const std::string why = qb::test::WhyRootIsNotOnALocalDisk();
  if (!why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* name;
    int failures;  // of the reads of the file's status
    bool catalogued;
    const char* trace;
  };
  const Case kCases[] = {
      {"once", 1, true, "could not be read (errno 24); it is tried again"},
      {"twice", 2, false, "could not be read again (errno 24); the next walk tries it"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Folders of files written before the first walk, as a new installation finds them.
    std::vector<std::string> paths;
    for (int folder = 0; folder < 3; ++folder) {
      for (int file = 0; file < 20; ++file) {
        const std::string name = std::string(c.name) + "/d" + std::to_string(folder) + "/f" + std::to_string(file);
        paths.push_back(MakeFile(name + ".bin", std::string(4096, static_cast<char>('a' + file))));
      }
    }
    const std::string unreadable = paths[25];
    qb::test::TraceCapture trace;
    if (!m_jobSource) {
      m_jobSource = new CJobSourceThread("JobSourceThread", 50);
      ASSERT_EQ(m_jobSource->StartThread(0), 0);
      g_jobSourceThread.Publish(m_jobSource, [](CJobSourceThread*, uint32_t) { return true; });
    }
    Settings().m_nScanThreadState.SetValue(CBkScanThread::kStateFirstScan);
    auto* scanner = new ScanThreadFailingReads(unreadable, c.failures);
    PublishWorkerThread(g_bkScanThread, static_cast<CBkScanThread*>(scanner));
    ASSERT_EQ(scanner->StartThread(), 0);
    scanner->SetPaused(0);
    const bool walked = qb::test::WaitUntil(
        [&] { return scanner->GetState() == CBkScanThread::kStateRescan; }, 60000);
    const int reads = scanner->m_reads.load();
    g_bkScanThread.End(5000);
    ASSERT_TRUE(walked);
    EXPECT_EQ(reads, 2) << "read once more in the same walk";
    EXPECT_EQ(Catalogued(unreadable), c.catalogued);
    EXPECT_TRUE(trace.Contains("the status of " + unreadable + " " + c.trace)) << trace.Text();
    std::vector<std::string> missing;
    const bool stored = qb::test::WaitUntil(
        [&] {
          missing.clear();
          for (const std::string& path : paths) {
            if (path != unreadable || c.catalogued) {
              if (m_peers.storage->Versions(path).empty()) missing.push_back(path);
            }
          }
          return missing.empty();
        },
        120000);
    EXPECT_TRUE(stored) << missing.size() << " not stored, the first " << (missing.empty() ? "" : missing[0]);
  }
  g_jobSourceThread.End();
}

TEST_F(JobSourcePeer, AFileNeedingASnapshotBeforeSnapshotsAreAllowedWaitsAsDueAndIsBackedUpAfter) {
  qb::test::LoopMount disk;
  if (const std::string why = disk.Mount("ext4"); !why.empty()) GTEST_SKIP() << why;
  CShadowCopyHelper::SetLibraryFolder(QB_SNAPLIB_DIR);
  // One job at a time, and the first failure puts a file on the failed-files list.
  Settings().m_MaxJobsQueued.SetValue(1);
  Settings().m_MaxFailedBackupRetries.SetValue(0);
  Settings().m_MinForcedShadowCopySizeMB.SetValue(1);
  Settings().m_ShadowCopyLaunchDelayMins.SetValue(30);
  std::string bigData;
  for (uint32_t i = 0; i <= 1048576; ++i) bigData += static_cast<char>((i * 7919) >> 3);
  const std::string big = disk.Path() + "/a-big.bin";
  const std::string small = disk.Path() + "/b-small.txt";
  ASSERT_TRUE(qb::test::WriteTextFile(big, bigData));
  ASSERT_TRUE(qb::test::WriteTextFile(small, "small\n"));
  // Offered first, the big file would take the one place before the small one.
  ASSERT_TRUE(Catalogue().AddItem(big, 0));
  ASSERT_TRUE(Catalogue().AddItem(small, 0));

  CJobSourceParts parts;
  parts.clock = &m_aheadClock;
  m_jobSource = new CJobSourceThread("JobSourceThread", 50, std::move(parts));
  ASSERT_EQ(m_jobSource->StartThread(0), 0);
  ASSERT_TRUE(qb::test::WaitUntil([&] { return BackedUp(small); }, 60000))
      << "status " << Catalogue().GetItemStatus(small);
  {
    CTBCritSec hold(Catalogue().GetLock());
    CRefPtr<CFileItem> item = Catalogue().FindItem(big);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->GetStatus(), kFilePending);
    EXPECT_EQ(item->GetFailCount(), 0);
  }
  EXPECT_FALSE(std::filesystem::exists(Settings().m_BackupErrorLogPath.GetValue())) << "no failed-files list";
  for (const qb::peer::PeerMessage& message : m_peers.storagePeer->Messages()) {
    EXPECT_FALSE(message.type == qb::peer::kWillBackup && message.strings.at(1) == big) << "no job for the big file";
  }

  m_aheadClock.m_aheadSeconds = 31 * 60;
  ASSERT_TRUE(qb::test::WaitUntil([&] { return BackedUp(big); }, 60000))
      << "status " << Catalogue().GetItemStatus(big);
  EXPECT_EQ(m_peers.storage->Versions(big).at(0).data, bigData);
  CShadowCopyHelper::SetLibraryFolder("");
}

TEST_F(JobSourcePeer, AFileAndAFolderComeBackFromThePeerByteForByte) {
  // Large enough for several chunks, with every byte value.
  std::string binary;
  for (int i = 0; i < 200000; ++i) binary += static_cast<char>((i * 7919) >> 3);
  const std::string text = "the second file\n";
  const std::string pathA = MakeFile("letters/a.bin", binary);
  const std::string pathB = MakeFile("letters/sub/b.txt", text);
  ASSERT_TRUE(Catalogue().AddItem(pathA, 0));
  ASSERT_TRUE(Catalogue().AddItem(pathB, 0));

  qb::test::RecordingNotices notices;
  qb::test::TraceCapture trace;
  m_jobSource = new CJobSourceThread("JobSourceThread", 50);
  m_jobSource->SetNotices(&notices);
  ASSERT_EQ(m_jobSource->StartThread(0), 0);
  ASSERT_TRUE(qb::test::WaitUntil([&] { return BackedUp(pathA) && BackedUp(pathB); }, 60000));

  m_jobSource->PostGetFileList(0, kClient);
  ASSERT_TRUE(qb::test::WaitUntil([&] { return !notices.Listings().empty(); }, 30000));
  const std::string listing = CJobSourceThread::RestoreListingCopyFile(Settings().m_RestoreListingPath.GetValue());
  ASSERT_EQ(notices.Listings()[0], std::string(kClient) + "|" + listing);

  const std::string restored = qb::platform::UnderRoot("/restored/");
  const std::string fallback = qb::platform::UnderRoot("/fallback/");
  auto request = [&](int id, const std::string& source, const std::string& target) {
    RequestRestore(id, source, target, fallback, getuid());
  };
  auto holds = [](const std::string& path, const std::string& expected) {
    std::string data;
    return qb::platform::ReadFileToString(path, data) && data == expected;
  };

  request(CJobSourceThread::MSG_FILE, pathA, restored + "one/a.bin");
  ASSERT_TRUE(qb::test::WaitUntil([&] { return holds(restored + "one/a.bin", binary); }, 60000));

  m_jobSource->PostGetFileList(0, kClient);
  ASSERT_TRUE(qb::test::WaitUntil([&] { return notices.Listings().size() == 2; }, 30000));
  request(CJobSourceThread::MSG_PATH, m_data + "letters/", restored + "all/");
  ASSERT_TRUE(qb::test::WaitUntil(
      [&] {
        return holds(restored + "all/letters/a.bin", binary) && holds(restored + "all/letters/sub/b.txt", text);
      },
      60000)) << trace.Text().substr(trace.Text().size() > 30000 ? trace.Text().size() - 30000 : 0);
  EXPECT_TRUE(notices.JobNotices().empty());
  EndWorkerThread(m_jobSource, 60000);
  m_jobSource = nullptr;
}

TEST_F(JobSourcePeer, ARestoreRequestStartsItsJobWithoutWaitingForTheJobSourcesInterval) {
  const std::string text = "asked back at once\n";
  const std::string path = MakeFile("asked/now.txt", text);
  ASSERT_TRUE(Catalogue().AddItem(path, 0));
  // With a listing loaded a turn on its own comes every tenth of this: a minute.
  Settings().m_JTWakeupMsNormal.SetValue(600000);
  qb::test::RecordingNotices notices;
  m_jobSource = new CJobSourceThread("JobSourceThread", 600000);
  m_jobSource->SetNotices(&notices);
  ASSERT_EQ(m_jobSource->StartThread(0), 0);
  ASSERT_TRUE(qb::test::WaitUntil([&] { return BackedUp(path); }, 60000));
  m_jobSource->PostGetFileList(0, kClient);
  ASSERT_TRUE(qb::test::WaitUntil([&] { return !notices.Listings().empty(); }, 30000));

  const std::string target = qb::platform::UnderRoot("/restored/now.txt");
  RequestRestore(CJobSourceThread::MSG_FILE, path, target, qb::platform::UnderRoot("/fallback/"), getuid());
  std::string data;
  EXPECT_TRUE(qb::test::WaitUntil([&] { return qb::platform::ReadFileToString(target, data) && data == text; },
                                  30000));
}

TEST_F(JobSourcePeer, TwoRequestersRestoringAtOnce) {
  constexpr uid_t kNobody = 65534;
  if (geteuid() != 0) {
    GTEST_SKIP() << "restoring for a second local user needs root";
  }
  if (!getpwuid(kNobody)) {
    GTEST_SKIP() << "no account with uid 65534 here";
  }
  // The other user passes through the test's root to its home.
  ASSERT_EQ(chmod(qb::platform::UnderRoot("/").c_str(), 0711), 0);
  const std::string secret = "root's own, mode 0600\n";
  const std::string pathA = MakeFile("letters/a.txt", secret);
  const std::string pathB = MakeFile("letters/sub/b.txt", secret);
  const std::string pathC = MakeFile("others/c.txt", "the other user's\n");
  for (const std::string& path : {pathA, pathB, pathC}) {
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    ASSERT_TRUE(Catalogue().AddItem(path, 0));
  }
  // c.txt is the other user's own: only a version it owned is handed to it.
  ASSERT_EQ(chown(pathC.c_str(), kNobody, kNobody), 0);
  // One job at a time: root's files are still waiting when the second request comes.
  Settings().m_MaxJobsQueued.SetValue(1);
  qb::test::RecordingNotices notices;
  m_jobSource = new CJobSourceThread("JobSourceThread", 50);
  m_jobSource->SetNotices(&notices);
  ASSERT_EQ(m_jobSource->StartThread(0), 0);
  ASSERT_TRUE(qb::test::WaitUntil([&] { return BackedUp(pathA) && BackedUp(pathB) && BackedUp(pathC); }, 60000));
  m_jobSource->PostGetFileList(0, kClient);
  ASSERT_TRUE(qb::test::WaitUntil([&] { return !notices.Listings().empty(); }, 30000));

  // Root's target folder is closed to the other user; a file planted in it sends b.txt to
  // root's fallback folder.
  const std::string restored = qb::platform::UnderRoot("/restored/");
  ASSERT_TRUE(qb::platform::MakeDirs(restored + "all/letters", 0700));
  ASSERT_EQ(chmod(restored.c_str(), 0700), 0);
  ASSERT_TRUE(qb::test::WriteTextFile(restored + "all/letters/sub", "planted\n"));
  const std::string rootFallback = qb::platform::UnderRoot("/fallback/");
  const std::string home = qb::platform::UnderRoot("/home/nobody/");
  ASSERT_TRUE(qb::platform::MakeDirs(home, 0700));
  ASSERT_EQ(chmod(qb::platform::UnderRoot("/home").c_str(), 0755), 0);
  ASSERT_EQ(chown(home.c_str(), kNobody, kNobody), 0);
  RequestRestore(CJobSourceThread::MSG_PATH, m_data + "letters/", restored + "all/", rootFallback, 0);
  // The other user restores into a new folder of a shared 1777 folder root owns.
  const std::string shared = qb::platform::UnderRoot("/shared/");
  ASSERT_TRUE(qb::platform::MakeDirs(shared, 0755));
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  RequestRestore(CJobSourceThread::MSG_FILE, pathC, shared + "new/c.txt", home + "fallback/", kNobody);

  const std::string rootB = rootFallback + (restored + "all/letters/sub/b.txt").substr(1);
  auto holds = [](const std::string& path, const std::string& expected, uid_t owner) {
    std::string data;
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && st.st_uid == owner && qb::platform::ReadFileToString(path, data) &&
           data == expected;
  };
  qb::test::TraceCapture trace;
  ASSERT_TRUE(qb::test::WaitUntil(
      [&] {
        return holds(restored + "all/letters/a.txt", secret, 0) && holds(rootB, secret, 0) &&
               holds(shared + "new/c.txt", "the other user's\n", kNobody);
      },
      60000)) << trace.Text().substr(trace.Text().size() > 30000 ? trace.Text().size() - 30000 : 0);
  // Only the file put under the fallback folder is told, with where it went.
  ASSERT_TRUE(qb::test::WaitUntil([&] { return !notices.JobNotices().empty(); }, 30000));
  EXPECT_EQ(notices.JobNotices(), std::vector<std::string>{pathB + "|0|" + rootB + "|0"});
  // Root's files never reached the other user's fallback folder, and c.txt went only to its
  // own target, in a folder made for that user with the usual 0755 (it stands for no folder
  // of the file's own path).
  EXPECT_TRUE(std::filesystem::is_empty(home));
  EXPECT_FALSE(IsPlainFile(restored + "all/others/c.txt"));
  struct stat made {};
  ASSERT_EQ(lstat((shared + "new").c_str(), &made), 0);
  EXPECT_EQ(made.st_uid, kNobody);
  EXPECT_EQ(made.st_mode & 07777, 0755u);
  // Root's 0600 version, which the other user never owned nor could read, is refused to it
  // (against a listing of its own: the restore just done took the first one away).
  ASSERT_TRUE(qb::test::WaitUntil([&] { return Settings().m_RestoreListingPath.GetValue().empty(); }, 30000));
  const size_t listings = notices.Listings().size();
  m_jobSource->PostGetFileList(0, kClient);
  ASSERT_TRUE(qb::test::WaitUntil([&] { return notices.Listings().size() > listings; }, 30000));
  RequestRestore(CJobSourceThread::MSG_FILE, pathA, home + "a.txt", home + "fallback/", kNobody);
  ASSERT_TRUE(qb::test::WaitUntil([&] { return notices.JobNotices().size() > 1; }, 30000));
  EXPECT_EQ(notices.JobNotices().back(), pathA + "|8|not your file|13");
  EXPECT_EQ(notices.JobNotices().size(), 2u);
  EXPECT_TRUE(std::filesystem::is_empty(home));
  EndWorkerThread(m_jobSource, 60000);
  m_jobSource = nullptr;
}

TEST_F(JobSourcePeer, TheStoragePeerRecordsTheClientStateReport) {
  Settings().m_InstallGUID.SetValue("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
  ASSERT_TRUE(Catalogue().AddItem(MakeFile("letters/report.txt", "report\n"), 0));
  m_jobSource = new CJobSourceThread("JobSourceThread", 50);
  ASSERT_EQ(m_jobSource->StartThread(0), 0);
  // Entering BackingUp asks for a report.
  // The client library sends bags of its own too (its pause state): the report is the one
  // with the installation's GUID.
  qb::peer::PeerBag bag;
  auto reported = [&] {
    for (const qb::peer::PeerBag& sent : m_peers.storage->Bags()) {
      if (sent.count("GUID")) {
        bag = sent;
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(qb::test::WaitUntil(reported, 60000));
  // The report's 32 properties (the client library adds its own beside them).
  for (const char* name :
       {"GUID", "Client OS", "ClientRulesVersion", "MemPctInUse", "MemTotalPhysicalK", "MemFreePhysicalK",
        "MemTotalPagingFileK", "MemFreePagingFileK", "MemTotalVirtualK", "MemFreeVirtualK", "ComputerName",
        "UpdateTime", "TimeZone", "TotalFiles", "FilesAwaiting", "FilesSoftPending", "FilesEverBackedUp",
        "FilesNeverBackedUp", "TotalBytes", "BackedUpBytes", "SoftPendingBytes", "RestoreFilesRemaining",
        "SuspendState", "ThrottleInetPct", "ThrottleCPUPct", "InstallMode", "bScanEverything", "FileErrorCount",
        "FileErrorList", "RecentErrorCount", "RecentErrorList", "VolumeInformationList"}) {
    EXPECT_TRUE(bag.count(name)) << name;
  }
  ASSERT_TRUE(bag.count("GUID"));
  EXPECT_EQ(bag.at("GUID").text, "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
  ASSERT_TRUE(bag.count("TotalFiles"));
  EXPECT_EQ(bag.at("TotalFiles").tag, 1);
  EXPECT_EQ(bag.at("TotalFiles").number, 1);
  ASSERT_TRUE(bag.count("TotalBytes"));
  EXPECT_EQ(bag.at("TotalBytes").tag, 3);
  ASSERT_TRUE(bag.count("VolumeInformationList"));
  EXPECT_EQ(bag.at("VolumeInformationList").tag, 4);
  EXPECT_FALSE(bag.at("VolumeInformationList").list.empty());
  ASSERT_TRUE(bag.count("FileErrorList"));
  EXPECT_TRUE(bag.at("FileErrorList").list.empty());
}

TEST_F(JobSourcePeer, EveryFileOfALargeExcludedFolderIsReportedToThePeer) {
  constexpr int kFiles = 10000;
  const std::string folder = m_data + "bulk/";
  std::set<std::string> catalogued;
  for (int i = 0; i < kFiles; ++i) {
    const std::string path = folder + "d" + std::to_string(i % 50) + "/f" + std::to_string(i) + ".txt";
    CRefPtr<CFileItem> item = Catalogue().AddItem(path, 0);
    ASSERT_TRUE(item);
    Catalogue().UpdateBackupStatus(item.get(), kFileBackedUp, 10, 1000, 0);
    catalogued.insert(path);
  }
  auto* doItNow = new CDoItNowThread("DoItNowThread", 0);
  PublishWorkerThread(g_doItNowThread, doItNow);
  ASSERT_EQ(doItNow->StartThread(0), 0);
  m_jobSource = new CJobSourceThread("JobSourceThread", 50);
  ASSERT_EQ(m_jobSource->StartThread(0), 0);

  m_jobSource->PostMessageToThread(CJobSourceThread::JSM_DONT_BACK_THIS_UP, 0,
                                   reinterpret_cast<intptr_t>(new CRefStr(folder)));
  auto told = [&] {
    std::set<std::string> paths;
    for (const qb::peer::PeerMessage& message : m_peers.storagePeer->Messages()) {
      if (message.type == mtFileHasBeenDeleted && message.strings.size() > 1) paths.insert(message.strings[1]);
    }
    return paths;
  };
  // Counting copies every message the peer holds: count again only after a batch more came
  // in, so the count never starves the peer of its own lock.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(4);
  while (told().size() < catalogued.size() && std::chrono::steady_clock::now() < deadline) {
    m_peers.storagePeer->WaitForMessages(m_peers.storagePeer->Messages().size() + 500, 1000);
  }
  ASSERT_EQ(told().size(), catalogued.size());
  EXPECT_EQ(told(), catalogued);
  ASSERT_TRUE(qb::test::WaitUntil([&] { return Catalogue().GetAllFilePaths()->empty(); }, 30000))
      << "each acknowledged file leaves the catalogue";
}

TEST_F(JobSourcePeer, AFileBackInTheBackupAfterARulesDeletionIsListedByThePeerAgain) {
  Settings().m_FileDebounceTime.SetValue(0);
  const std::string folder = m_data + "notes/";
  const std::string path = MakeFile("notes/plan.txt", "the plan, unchanged throughout\n");
  ASSERT_TRUE(Catalogue().AddItem(path, 0));
  auto* doItNow = new CDoItNowThread("DoItNowThread", 0);
  PublishWorkerThread(g_doItNowThread, doItNow);
  ASSERT_EQ(doItNow->StartThread(0), 0);
  qb::test::RecordingNotices notices;
  m_jobSource = new CJobSourceThread("JobSourceThread", 50);
  m_jobSource->SetNotices(&notices);
  ASSERT_EQ(m_jobSource->StartThread(0), 0);
  ASSERT_TRUE(qb::test::WaitUntil([&] { return BackedUp(path); }, 60000));

  // Whether the listing of current files the service fetches for a restore holds the path.
  auto listed = [&] {
    const size_t before = notices.Listings().size();
    m_jobSource->PostGetFileList(0, kClient);
    EXPECT_TRUE(qb::test::WaitUntil([&] { return notices.Listings().size() > before; }, 30000));
    const std::vector<std::string> listings = notices.Listings();
    if (listings.size() <= before) return false;
    CFileList listing;
    EXPECT_EQ(listing.LoadFromFile(listings.back().substr(listings.back().find('|') + 1), true), 0);
    return listing.FindItem(path) != nullptr;
  };

  m_jobSource->PostMessageToThread(CJobSourceThread::JSM_DONT_BACK_THIS_UP, 0,
                                   reinterpret_cast<intptr_t>(new CRefStr(folder)));
  ASSERT_TRUE(
      qb::test::WaitUntil([&] { return m_peers.storage->DeletedFlags(path) != 0 && !Catalogued(path); }, 60000));
  EXPECT_FALSE(listed()) << "the peer leaves a deleted file out of its current files";

  // The user asks for the file again; it is unchanged since its first backup.
  m_jobSource->PostMessageToThread(CJobSourceThread::JSM_BACK_THIS_UP, 0,
                                   reinterpret_cast<intptr_t>(new CRefStr(path)));
  ASSERT_TRUE(qb::test::WaitUntil([&] { return BackedUp(path); }, 60000));
  EXPECT_EQ(m_peers.storage->DeletedFlags(path), 0);
  EXPECT_EQ(m_peers.storage->Versions(path).size(), 2u) << "the file went to the peer again";
  EXPECT_TRUE(listed());
}

// Files deleted before their upload are unknown to the server, which answers 25: each notice
// of them ends there, and the deletions behind them still reach the server.
TEST_F(JobSourcePeer, DeletionsOfFilesThePeerNeverHeldEndAndHoldUpNoOthers) {
  std::vector<std::string> unknown, held;
  for (int i = 0; i < 7; ++i) unknown.push_back(m_data + "a-never-sent/" + std::to_string(i) + ".txt");
  for (int i = 0; i < 20; ++i) held.push_back(m_data + "b-held/" + std::to_string(i) + ".txt");
  for (const std::string& path : held) m_peers.storage->PutVersion(path, "held\n", 0);
  for (const auto* list : {&unknown, &held}) {
    for (const std::string& path : *list) {
      CRefPtr<CFileItem> item = Catalogue().AddItem(path, 0);
      ASSERT_TRUE(item);
      Catalogue().SetItemDeleted(item.get(), false);
    }
  }
  m_jobSource = new CJobSourceThread("JobSourceThread", 50);
  ASSERT_EQ(m_jobSource->StartThread(0), 0);

  auto allTold = [&] {
    for (const std::string& path : held) {
      if (m_peers.storage->DeletedFlags(path) == 0) return false;
    }
    return true;
  };
  ASSERT_TRUE(qb::test::WaitUntil(allTold, 60000)) << "the deletions behind the unknown ones reach the peer";
  ASSERT_TRUE(qb::test::WaitUntil([&] { return Catalogue().GetAllFilePaths()->empty(); }, 30000))
      << "every notice, answered 0 or 25, ends its item";
  std::map<std::string, int> notices;
  for (const qb::peer::PeerMessage& message : m_peers.storagePeer->Messages()) {
    if (message.type == mtFileHasBeenDeleted) ++notices[message.strings.at(1)];
  }
  for (const std::string& path : unknown) EXPECT_EQ(notices[path], 1) << path;
}

// Six thousand files the rules left out reach the server as fast as it answers, not seven a
// wake interval, while a due file is backed up beside them.
TEST_F(JobSourcePeer, ManyDeletionNoticesGoAsFastAsThePeerAnswersWhileBackupsGoOn) {
  constexpr int kFiles = 6000;
  Settings().m_JTWakeupMsNormal.SetValue(10000);
  std::vector<std::string> excluded;
  for (int i = 0; i < kFiles; ++i) {
    const std::string path = m_data + "excluded/d" + std::to_string(i % 60) + "/f" + std::to_string(i) + ".tmp";
    m_peers.storage->PutVersion(path, "x", 0);
    CRefPtr<CFileItem> item = Catalogue().AddItem(path, 0);
    ASSERT_TRUE(item);
    Catalogue().UpdateBackupStatus(item.get(), kFileBackedUp, 1, 1000, 0);
    Catalogue().SetItemDeleted(item.get(), true);
    excluded.push_back(path);
  }
  const std::string due = MakeFile("kept/notes.txt", "still backed up\n");
  ASSERT_TRUE(Catalogue().AddItem(due, 0));
  m_jobSource = new CJobSourceThread("JobSourceThread", 50);
  ASSERT_EQ(m_jobSource->StartThread(0), 0);

  // Counting copies every message the peer holds: count again only after a batch more came in.
  auto told = [&] {
    size_t n = 0;
    for (const qb::peer::PeerMessage& message : m_peers.storagePeer->Messages()) n += message.type == mtFileHasBeenDeleted;
    return n;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  while (told() < excluded.size() && std::chrono::steady_clock::now() < deadline) {
    m_peers.storagePeer->WaitForMessages(m_peers.storagePeer->Messages().size() + 500, 1000);
  }
  ASSERT_EQ(told(), excluded.size()) << "each notice once, all within minutes";
  for (const std::string& path : {excluded.front(), excluded.back()}) {
    EXPECT_EQ(m_peers.storage->DeletedFlags(path), 3) << path;
  }
  ASSERT_TRUE(qb::test::WaitUntil([&] { return BackedUp(due); }, 60000));
  EXPECT_TRUE(qb::test::WaitUntil([&] { return Catalogue().GetAllFilePaths()->size() == 1; }, 30000));
}

// Small files go to the scheduler's side threads; when the first of them cannot be made at
// the start, or none can, every file is still backed up, also once more small files are
// due than the client's queue may hold.
TEST_F(JobSourcePeer, SmallFilesAreBackedUpWhenTheSideThreadsCannotBeMade) {
  constexpr int kFiles = 12;  // more than MaxJobsQueued
  for (const int refused : {1, 1000000}) {
    SCOPED_TRACE(refused);
    qb::platform::StoppableThread::RefuseStarts("jobside", refused);
    std::vector<std::string> paths;
    for (int i = 0; i < kFiles; ++i) {
      paths.push_back(MakeFile("small" + std::to_string(refused) + "/f" + std::to_string(i) + ".bin",
                               std::string(4096, static_cast<char>('a' + i))));
      ASSERT_TRUE(Catalogue().AddItem(paths.back(), 0));
    }
    Settings().m_bSkipRestartDelay.SetValue(1);  // each start connects at once
    m_jobSource = new CJobSourceThread("JobSourceThread", 50);
    ASSERT_EQ(m_jobSource->StartThread(0), 0);
    for (const std::string& path : paths) {
      ASSERT_TRUE(qb::test::WaitUntil([&] { return BackedUp(path); }, 120000)) << path;
      EXPECT_EQ(m_peers.storage->Versions(path).size(), 1u) << path;
    }
    EndWorkerThread(m_jobSource, 60000);
    m_jobSource = nullptr;
    qb::platform::StoppableThread::RefuseStarts("jobside", 0);
  }
}
