// The copies the service makes of a user's file on a small loop-mounted disk, through the job
// source with the real backup client, snapshot library and the test peer: a sparse file far
// larger than the disk is copied by its data only, and a copy that would leave less than the
// free-space reserve fails with that reason instead of being written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "JobSourceFixture.h"
#include "ServerPeers.h"
#include "ServiceComponents.h"
#include "catalog/ICatalogClock.h"
#include "client/jobs/CShadowCopyHelper.h"
#include "client/protocol/ResultCodes.h"
#include "common/ipc/CBusMsg.h"
#include "platform/File.h"
#include "platform/FreeSpace.h"
#include "platform/Roots.h"
#include "service/CJobSourceThread.h"
#include "support/LoopMount.h"
#include "support/TraceCapture.h"
#include "support/WaitUntil.h"

using namespace QuilletBackup_Client;

namespace {

constexpr char kClient[] = "Global\\ws_desk_QBTray_7";
constexpr uint64_t kMiB = uint64_t{1} << 20;
// The disk, and the logical size of the sparse files, twice the disk.
constexpr uint64_t kDiskBytes = 32 * kMiB;
constexpr uint64_t kSparseBytes = 64 * kMiB;

// The machine's clock, an hour ahead once the test says so: snapshots are then allowed.
class AheadClock : public ICatalogClock {
 public:
  int64_t NowSeconds() override { return System().NowSeconds() + m_aheadSeconds.load(); }
  uint32_t TickMs() override { return System().TickMs(); }
  void SleepMs(uint32_t ms) override { System().SleepMs(ms); }
  std::atomic<int64_t> m_aheadSeconds{0};
};

// A file of logical bytes holding pseudo-random data in the stretches (offset, length) and a
// hole everywhere else; returns its content.
std::string MakeSparseFile(const std::string& path, uint64_t logical,
                           const std::vector<std::pair<uint64_t, uint64_t>>& stretches) {
  std::string content(logical, '\0');
  uint32_t seed = 2463534242u;
  for (const auto& [offset, length] : stretches) {
    for (uint64_t i = offset; i < offset + length; ++i) {
      seed ^= seed << 13;
      seed ^= seed >> 17;
      seed ^= seed << 5;
      content[i] = static_cast<char>(seed);
    }
  }
  qb::platform::FileHandle file = qb::platform::OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_TRUE(file.IsOpen()) << path;
  EXPECT_EQ(ftruncate(file.Get(), static_cast<off_t>(logical)), 0);
  for (const auto& [offset, length] : stretches) {
    EXPECT_EQ(pwrite(file.Get(), content.data() + offset, length, static_cast<off_t>(offset)),
              static_cast<ssize_t>(length));
  }
  EXPECT_TRUE(qb::platform::SyncFile(file.Get()));
  return content;
}

// The room on the disk once what was deleted is freed (at the journal's commit).
uint64_t Available(const std::string& path) {
  qb::platform::FileHandle disk = qb::platform::OpenFile(path, O_RDONLY | O_DIRECTORY);
  EXPECT_TRUE(disk.IsOpen() && syncfs(disk.Get()) == 0) << path;
  qb::platform::FreeSpace room;
  EXPECT_EQ(qb::platform::GetFreeSpace(path, room), 0) << path;
  return room.available;
}

uint64_t AllocatedBytes(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
}

// Takes the disk's room down to about available bytes with a file of allocated blocks.
void FillDiskTo(const std::string& filler, uint64_t available) {
  const uint64_t now = Available(filler.substr(0, filler.find_last_of('/')));
  ASSERT_GT(now, available);
  qb::platform::FileHandle file = qb::platform::OpenFile(filler, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_TRUE(file.IsOpen());
  ASSERT_EQ(posix_fallocate(file.Get(), 0, static_cast<off_t>(now - available)), 0);
}

class SparseCopies : public qb::test::ServiceComponents {
 protected:
  void SetUp() override {
    ServiceComponents::SetUp();
    if (HasFatalFailure()) return;
    if (const std::string why = m_disk.Mount("ext4", kDiskBytes); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(m_peers.Start());
    m_peers.Provision(Settings());
    CShadowCopyHelper::SetLibraryFolder(QB_SNAPLIB_DIR);
    // One job at a time, and the first failure puts a file on the failed-files list.
    Settings().m_MaxJobsQueued.SetValue(1);
    Settings().m_MaxFailedBackupRetries.SetValue(0);
    Settings().m_ShadowCopyLaunchDelayMins.SetValue(0);
  }
  void TearDown() override {
    if (m_jobSource) EndWorkerThread(m_jobSource, 60000);
    CShadowCopyHelper::SetLibraryFolder("");
    ServiceComponents::TearDown();
  }

  // Starts the job source; snapshots are allowed from then on.
  void StartJobSource() {
    CJobSourceParts parts;
    parts.clock = &m_clockAhead;
    m_jobSource = new CJobSourceThread("JobSourceThread", 50, std::move(parts));
    m_jobSource->SetNotices(&m_notices);
    ASSERT_EQ(m_jobSource->StartThread(0), 0);
    m_clockAhead.m_aheadSeconds = 61 * 60;
  }

  bool BackedUp(const std::string& path) {
    CTBCritSec hold(Catalogue().GetLock());
    CRefPtr<CFileItem> item = Catalogue().FindItem(path);
    return item && item->GetStatus() == kFileBackedUp && !item->IsInProgress();
  }

  // The failed-files list's line of the path, "" when it has none.
  std::string FailedLine(const std::string& path) {
    std::string text;
    qb::platform::ReadFileToString(Settings().m_BackupErrorLogPath.GetValue(), text);
    const size_t at = text.find("|" + path + "|");
    if (at == std::string::npos) return std::string();
    const size_t begin = text.rfind('\n', at);
    return text.substr(begin == std::string::npos ? 0 : begin + 1,
                       text.find_first_of("\r\n", at) - (begin == std::string::npos ? 0 : begin + 1));
  }

  void SetReserve(int32_t percent, int32_t megabytes) {
    Settings().m_FreeSpaceReservePct.SetValue(percent);
    Settings().m_FreeSpaceReserveMB.SetValue(megabytes);
  }

  qb::test::LoopMount m_disk;  // declared first: unmounted after everything else is gone
  qb::test::ServerPeers m_peers;
  AheadClock m_clockAhead;
  qb::test::RecordingNotices m_notices;
  CJobSourceThread* m_jobSource = nullptr;
};

}  // namespace

TEST_F(SparseCopies, ASparseFileTakesOnlyItsDataAndACopyBelowTheReserveFailsWithThatReason) {
  // The service's temporary folder, which holds the work copies, lies on the disk too.
  Settings().m_AppDataDir.SetValue(m_disk.Path() + "/app/");
  StartJobSource();
  struct Row {
    const char* name;
    const char* file;
    bool snapshot;       // backed up from a snapshot (held open for writing, so not read in place), else
                         // from a work copy
    uint64_t dataBytes;  // 0: 64 MiB with 2 MiB of data; else all data
    int32_t reserveMB;   // 0: the default; else 12 MiB are left free
    int32_t failure;     // 0: backed up
  };
  const Row kRows[] = {
      {"a sparse file twice the disk's size, from a snapshot", "snap.bin", true, 0, 0, 0},
      {"a sparse file twice the disk's size, from a work copy", "copy.zip", false, 0, 0, 0},
      // 12 MiB free and 8 MiB kept: 6 MiB would fit the disk, not above the reserve.
      {"a file whose copy would leave less than the reserve", "tight.bin", true, 6 * kMiB, 8, rcCopyForBackupFailed},
      // 3 MiB of noise fit once, not twice (the work copy, then its deflated upload file).
      {"a file whose upload file would cross the reserve", "noise.bin", false, 3 * kMiB, 8, rcBackupPipelineFailed},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    Settings().m_MinForcedShadowCopySizeMB.SetValue(row.snapshot ? 1 : 100000);
    const std::string path = m_disk.Path() + "/docs/" + row.file;
    ASSERT_TRUE(qb::platform::MakeDirs(m_disk.Path() + "/docs", 0755));
    const std::string content = row.dataBytes == 0
                                    ? MakeSparseFile(path, kSparseBytes, {{0, kMiB}, {40 * kMiB, kMiB}})
                                    : MakeSparseFile(path, row.dataBytes, {{0, row.dataBytes}});
    if (row.reserveMB != 0) {
      SetReserve(50, row.reserveMB);
      FillDiskTo(m_disk.Path() + "/filler", 12 * kMiB);
    } else {
      SetReserve(5, 2048);
    }
    const uint64_t availableBefore = Available(m_disk.Path());
    qb::platform::FileHandle writer;
    if (row.snapshot) writer = qb::platform::OpenFile(path, O_WRONLY);
    qb::test::TraceCapture trace;
    ASSERT_TRUE(Catalogue().AddItem(path, 0));
    ASSERT_TRUE(qb::test::WaitUntil([&] { return BackedUp(path) || !FailedLine(path).empty(); }, 120000))
        << "status " << Catalogue().GetItemStatus(path);
    if (row.failure == 0) {
      EXPECT_TRUE(BackedUp(path)) << FailedLine(path);
      const std::vector<qb::peer::PeerStoredVersion> versions = m_peers.storage->Versions(path);
      EXPECT_EQ(versions.size(), 1u);
      EXPECT_TRUE(!versions.empty() && versions[0].data == content) << "the peer holds the file byte for byte";
    } else {
      EXPECT_NE(FailedLine(path).find("|" + std::to_string(row.failure) + "|" + GetResultCodeName(row.failure) +
                                      "|" + std::to_string(ENOSPC)),
                std::string::npos)
          << FailedLine(path);
      EXPECT_TRUE(m_peers.storage->Versions(path).empty());
      EXPECT_TRUE(trace.Contains("would leave less than the reserve of 8 MiB")) << "the trace says why";
      if (row.failure == rcCopyForBackupFailed) {
        // Nothing was written: the room is what it was, bar the job's own small files.
        EXPECT_GE(Available(m_disk.Path()) + 256 * 1024, availableBefore) << Available(m_disk.Path());
      } else {
        // Written only up to the reserve, the job's files go with the job.
        EXPECT_TRUE(qb::test::WaitUntil(
            [&] { return Available(m_disk.Path()) + 256 * 1024 >= availableBefore; }, 30000))
            << Available(m_disk.Path()) << " of " << availableBefore;
      }
    }
    EXPECT_EQ(row.snapshot, trace.Contains("CShadowCopyHelper::CreateShadowCopy()"));
    writer.Close();
    qb::platform::RemoveFile(m_disk.Path() + "/filler");
    qb::platform::RemoveFile(path);
  }
}

TEST_F(SparseCopies, ARestoredSparseFileTakesOnlyItsDataAndARestoreBelowTheReserveFailsWithThatReason) {
  // Backed up from the roomy test root; restored onto the small disk.
  const std::string sparse = m_data + "images/huge.bin";
  const std::string dense = m_data + "images/dense.bin";
  ASSERT_TRUE(qb::platform::MakeDirs(m_data + "images", 0755));
  const std::string sparseContent = MakeSparseFile(sparse, kSparseBytes, {{0, kMiB}, {40 * kMiB, kMiB}});
  const std::string denseContent = MakeSparseFile(dense, 4 * kMiB, {{0, 4 * kMiB}});
  ASSERT_TRUE(Catalogue().AddItem(sparse, 0));
  ASSERT_TRUE(Catalogue().AddItem(dense, 0));
  StartJobSource();
  ASSERT_TRUE(qb::test::WaitUntil([&] { return BackedUp(sparse) && BackedUp(dense); }, 120000));

  struct Row {
    const char* name;
    std::string source;
    const std::string* content;
    int32_t reserveMB;  // 0: the default
    bool restored;
  };
  const Row kRows[] = {
      {"a sparse file twice the disk's size", sparse, &sparseContent, 0, true},
      // 12 MiB free and 11 MiB kept: the 4 MiB would fit the disk, not above the reserve.
      {"a file that would leave less than the reserve", dense, &denseContent, 11, false},
  };
  const std::string fallback = qb::platform::UnderRoot("/fallback/");
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    if (row.reserveMB != 0) {
      SetReserve(50, row.reserveMB);
      FillDiskTo(m_disk.Path() + "/filler", 12 * kMiB);
    } else {
      SetReserve(5, 2048);
    }
    // A listing for each restore: the last file restored ends the one before.
    const size_t listings = m_notices.Listings().size();
    m_jobSource->PostGetFileList(0, kClient);
    ASSERT_TRUE(qb::test::WaitUntil([&] { return m_notices.Listings().size() > listings; }, 30000));
    const std::string target = m_disk.Path() + "/restored/" + row.source.substr(row.source.find_last_of('/') + 1);
    const uint64_t availableBefore = Available(m_disk.Path());
    qb::test::TraceCapture trace;
    CRefPtr<CBusMsg> message(new CBusMsg(15));
    message->AddString(kClient);
    message->AddString(row.source);
    message->AddString(target);
    message->AddString(fallback);
    message->AddInt64(0);
    m_jobSource->PostRestoreRequest(CJobSourceThread::MSG_FILE, message.get(), 0);
    auto holds = [&] {
      std::string data;
      return qb::platform::ReadFileToString(target, data) && data == *row.content;
    };
    ASSERT_TRUE(qb::test::WaitUntil([&] { return holds() || !m_notices.JobNotices().empty(); }, 120000));
    if (row.restored) {
      EXPECT_TRUE(holds());
      EXPECT_LT(AllocatedBytes(target), 4 * kMiB) << "the holes stay holes";
      EXPECT_TRUE(m_notices.JobNotices().empty());
    } else {
      // The user is told why, and where.
      EXPECT_EQ(m_notices.JobNotices(),
                std::vector<std::string>{row.source + "|" + std::to_string(rcIOError) + "|" +
                                         "would leave less than the reserve of 11 MiB free on " + m_disk.Path() + "|" +
                                         std::to_string(ENOSPC)});
      struct stat st {};
      EXPECT_NE(lstat(target.c_str(), &st), 0) << "no file is put in place";
      EXPECT_TRUE(trace.Contains("would leave less than the reserve of 11 MiB")) << "the trace says why";
      // Written only up to the reserve, the restored part goes with the job, after its notice.
      EXPECT_TRUE(qb::test::WaitUntil([&] { return Available(m_disk.Path()) + 256 * 1024 >= availableBefore; }, 30000))
          << Available(m_disk.Path()) << " of " << availableBefore;
    }
    qb::platform::RemoveFile(m_disk.Path() + "/filler");
  }
}
