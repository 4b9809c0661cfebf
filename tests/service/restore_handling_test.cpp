// The job source's restore handling with a fake backup client: the listing and its two files,
// restore requests of one file and of a folder, the queue with its targets, the outcomes
// (three failures give a file up), the cancel in and out of restore mode, the end of restore
// mode, FixRestorePath's fallbacks and the requester's rights.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "JobSourceFixture.h"
#include "catalog/CFileList.h"
#include "client/jobs/CBackupJob.h"
#include "client/protocol/ResultCodes.h"
#include "common/FileHelpers.h"
#include "common/ipc/CBusMsg.h"
#include "platform/File.h"
#include "platform/FileAttributes.h"
#include "platform/Roots.h"
#include "platform/UserAccess.h"
#include "support/LoopMount.h"
#include "support/TempDir.h"

using namespace QuilletBackup_Client;

namespace qb::test {
namespace {

constexpr char kClient[] = "Global\\ws_desk_QBTray_42";
constexpr uid_t kNobody = 65534;

// The immutable flag of a file, set by Set and cleared again when this goes.
class ImmutableFile {
 public:
  explicit ImmutableFile(std::string path) : m_path(std::move(path)) {}
  ~ImmutableFile() {
    if (m_set) Change(false);
  }
  // False where the file system keeps no such flag.
  bool Set() { return m_set = Change(true); }

 private:
  bool Change(bool on) {
    const int fd = ::open(m_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    int flags = 0;
    bool changed = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (changed) {
      flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
      changed = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return changed;
  }
  const std::string m_path;
  bool m_set = false;
};

class RestoreHandling : public JobSourceFixture {
 protected:
  void SetUp() override {
    JobSourceFixture::SetUp();
    m_fileA = MakeFile("docs/a.txt", "alpha\n");
    m_fileB = MakeFile("docs/sub/b.txt", "bravo\n");
    m_restored = qb::platform::UnderRoot("/restored/");
    m_fallback = qb::platform::UnderRoot("/fallback/");
    ASSERT_TRUE(qb::platform::MakeDirs(m_restored, 0755));
    // The listed files lie where any user may pass, as those of a home do: a requester other
    // than root is told of them.
    ASSERT_TRUE(LetOthersPassThrough(m_data + "docs/sub"));
  }

  // The job source with a listing of the two files downloaded for the tray.
  TestJobSource& ListedJobSource() {
    TestJobSource& jobSource = RunningJobSource();
    m_client->SetListingWriter([this](const std::string& file) {
      CFileList listing(&m_clock);
      for (const std::string& path : {m_fileA, m_fileB}) listing.AddItem(path, 0);
      return listing.WriteFlushFile(file) == 0 ? 0 : rcInternal;
    });
    jobSource.DoGetFileList(0, kClient);
    return jobSource;
  }
  // The listed folder restored to its place by a client with room for one job that answers
  // status questions later: the first file is queued, the second's version asked ahead.
  void FolderRestoreWithRoomForOneAndAnswersLater() {
    ListedJobSource();
    Settings().m_MaxJobsQueued.SetValue(1);
    m_client->SetAnswersLater(true);
    Request(CJobSourceThread::MSG_PATH, m_data + "docs/", "");
    m_jobSource->DoRestoreQueueWork();
  }
  // A restore turn of a file asked for a moment ago, held inside the hand-over of its job with
  // the job source's lock taken, until ReleaseTurn.
  void HoldTheTurnInsideTheHandOver() {
    Request(CJobSourceThread::MSG_FILE, m_fileA, m_restored + "a.txt");
    std::shared_future<void> released = m_releaseTurn.get_future().share();
    m_client->SetRestoreHook([this, released] {
      m_turnEntered.set_value();
      released.wait_for(std::chrono::seconds(30));
    });
    m_turn = std::thread([this] { m_jobSource->DoRestoreQueueWork(); });
    ASSERT_EQ(m_turnEntered.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  }
  void ReleaseTurn() {
    m_releaseTurn.set_value();
    m_turn.join();
  }
  void TearDown() override {
    if (m_turn.joinable()) ReleaseTurn();
    JobSourceFixture::TearDown();
  }
  // A restore of file a, finishing its 6-byte download.
  FakeJob FinishingRestoreOfA() const {
    FakeJob job;
    job.path = m_fileA;
    job.type = jtRestore;
    job.state = 3;  // finishing the download
    job.bytesToTransfer = 6;
    job.progressDone = 100;
    job.progressTotal = 100;
    return job;
  }

  void Request(int id, const std::string& source, const std::string& target, int64_t version = 0,
               uid_t uid = getuid()) {
    CRefPtr<CBusMsg> message(new CBusMsg(id == CJobSourceThread::MSG_FILE ? 15 : 16));
    message->AddString(kClient);
    message->AddString(source);
    message->AddString(target);
    message->AddString(m_fallback);
    message->AddInt64(version);
    m_jobSource->DoRestoreCmdProcessing(id, *message, uid);
  }
  void Complete(const std::string& path, int32_t result, int32_t code = rcOk, int32_t osError = 0,
                const std::string& target = std::string()) {
    FakeJob job;
    job.path = path;
    job.targetPath = target;
    job.type = jtRestore;
    job.result = result;
    job.code = code;
    job.osError = osError;
    job.bytesTransferred = 6;
    m_client->FireComplete(job);
  }
  std::vector<std::string> RestoredPaths() {
    std::vector<std::string> paths;
    for (const FakeJobClient::Restore& restore : m_client->Restores()) paths.push_back(restore.path + ">" + restore.target);
    return paths;
  }
  // The files remaining as the tray of viewer (-1: an administrator) is shown them.
  int FilesRemaining(int32_t viewer = -1) {
    int remaining = 0, total = 0, percent = 0, phase = 0;
    int64_t size = 0, done = 0;
    std::string file;
    m_jobSource->GetRestoreStats(remaining, total, size, done, file, percent, phase, viewer);
    return remaining;
  }
  std::string Listing1() {
    std::string folder = Settings().m_AppDataDir.GetValue();
    AddTrailingBackslash(folder);
    return folder + "TmpRestoreListing.tmp";
  }
  std::string ListingCopy() { return CJobSourceThread::RestoreListingCopyFile(Listing1()); }
  // A backup of the file at path completed here: the catalogue records its owner, group and
  // mode, whether others could reach it, and the number the (fake) server gave the version.
  void RecordBackedUp(const std::string& path) {
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
    const qb::platform::FileHandle file = qb::platform::OpenFile(path, O_RDONLY | O_NOFOLLOW);
    ASSERT_TRUE(file.IsOpen()) << path;
    CRefPtr<CFileItem> item = Catalogue().AddItem(path, 0);
    ASSERT_TRUE(item) << path;
    const uint32_t bits = qb::platform::AttributesFromMode(st.st_mode, path.substr(path.find_last_of('/') + 1));
    Catalogue().RecordBackedUpVersion(
        item.get(), CFileItemHistoryEntry{st.st_size, st.st_mtim.tv_sec,
                                          static_cast<int32_t>(qb::platform::AttributesWithMode(bits, st.st_mode)),
                                          static_cast<int32_t>(st.st_uid), static_cast<int32_t>(st.st_gid),
                                          qb::platform::OthersMayReachOpened(file.Get(), path),
                                          st.st_mtim.tv_sec + FakeJobClient::kVersionAfterTime});
  }

  // Fills the mounted file system: a file until no block is left, then folders until no
  // entry can be made either. The file is named filler.
  static void FillUp(const LoopMount& disk) {
    {
      qb::platform::FileHandle file = qb::platform::OpenFile(disk.Path() + "/filler", O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ASSERT_TRUE(file.IsOpen());
      const std::string block(1 << 16, 'x');
      while (qb::platform::WriteAll(file.Get(), block.data(), block.size())) {
      }
      ASSERT_EQ(errno, ENOSPC);
    }
    for (int n = 0; mkdir((disk.Path() + "/d" + std::to_string(n)).c_str(), 0700) == 0; ++n) {
    }
    ASSERT_EQ(errno, ENOSPC);
  }

  // The job source, holding two waiting files of a listing at a time, with a listing of nine
  // files under many/ downloaded for the tray.
  std::vector<std::string> ListNineFilesTwoAtATime() { return ListFilesWindowed(2, {{"many/", 9}}).front(); }
  // The job source, holding window waiting files of a listing at a time, with a listing of
  // the files of each folder (folder relative, count) downloaded for the tray; the paths of
  // each folder's files ("f0.txt" on).
  std::vector<std::vector<std::string>> ListFilesWindowed(int32_t window,
                                                          const std::vector<std::pair<std::string, int>>& folders) {
    m_restoreWindowFiles = window;
    TestJobSource& jobSource = RunningJobSource();
    std::vector<std::vector<std::string>> made;
    std::vector<std::string> all;
    for (const auto& [folder, count] : folders) {
      made.emplace_back();
      for (int i = 0; i < count; ++i) made.back().push_back(MakeFile(folder + "f" + std::to_string(i) + ".txt", "file\n"));
      all.insert(all.end(), made.back().begin(), made.back().end());
    }
    m_client->SetListingWriter([this, all](const std::string& file) {
      CFileList listing(&m_clock);
      for (const std::string& path : all) listing.AddItem(path, 0);
      return listing.WriteFlushFile(file) == 0 ? 0 : rcInternal;
    });
    jobSource.DoGetFileList(0, kClient);
    return made;
  }
  // The restores the job source hands out, each completed at once, until `until` files are back.
  struct Restored {
    std::map<std::string, std::string> targets;  // path, target
    std::vector<std::string> twice;
  };
  // after, when set, is called after each file's completion with its path.
  void RestoreUntil(Restored& restored, size_t until, const std::function<void(const std::string&)>& after = nullptr) {
    for (size_t turn = 0; turn < 100 + until && restored.targets.size() < until; ++turn) {
      m_jobSource->DoRestoreQueueWork();
      const std::vector<FakeJobClient::Restore> queued = m_client->Restores();
      m_client->ClearRecords();
      for (const FakeJobClient::Restore& restore : queued) {
        if (!restored.targets.emplace(restore.path, restore.target).second) restored.twice.push_back(restore.path);
        Complete(restore.path, jrCompletedOk, rcOk, 0, restore.target);
        if (after) after(restore.path);
      }
    }
  }
  // What the tray of viewer (-1: an administrator) is shown: "remaining/total" and the uid of
  // each requester.
  std::string Shown(int32_t viewer) {
    int remaining = 0, total = 0, percent = 0, phase = 0;
    int64_t size = 0, done = 0;
    std::string file;
    std::vector<int32_t> requesters;
    m_jobSource->GetRestoreStats(remaining, total, size, done, file, percent, phase, viewer, &requesters);
    std::string whose;
    for (const int32_t uid : requesters) whose += " " + std::to_string(uid);
    return std::to_string(remaining) + "/" + std::to_string(total) + whose;
  }
  // Lets the user 65534 pass through the test's root to its home, where its files go.
  static void LetNobodyHome() {
    ASSERT_EQ(chmod(qb::platform::UnderRoot("/").c_str(), 0711), 0);
    ASSERT_EQ(chmod(qb::platform::UnderRoot("/home/").c_str(), 0711), 0);
  }
  // The listing of nine files, two waiting files at a time, its disk filled (fill) before a
  // restore of them all and given room again (makeRoom) past the first window: every file comes
  // back once, also across a restart, and the requester hears only that the request was not
  // recorded while the disk was full.
  void ListingOnADiskThatFillsLosesNoMark(const std::function<void()>& fill, const std::function<void()>& makeRoom);
  // Every one of the nine files came back once, to its own target.
  void ExpectEachOnceToItsTarget(const std::vector<std::string>& files, Restored& restored) {
    EXPECT_TRUE(restored.twice.empty()) << restored.twice.front();
    ASSERT_EQ(restored.targets.size(), files.size());
    for (size_t i = 0; i < files.size(); ++i) {
      EXPECT_EQ(restored.targets[files[i]], m_restored + "many/f" + std::to_string(i) + ".txt");
    }
  }

  // The home folder of uid 65534, made for it.
  static std::string NobodyHome() {
    const std::string home = qb::platform::UnderRoot("/home/nobody/");
    EXPECT_TRUE(qb::platform::MakeDirs(home, 0700));
    EXPECT_EQ(chown(home.c_str(), kNobody, kNobody), 0);
    return home;
  }
  // The notice of a request the full disk kept from being recorded.
  static std::string NotRecordedNotice(const std::string& source) {
    return source + "|" + std::to_string(rcIOError) +
           "|no room on the disk to record this restore: its files come back unless the backup service restarts "
           "first|" + std::to_string(ENOSPC);
  }

  std::string m_fileA, m_fileB, m_restored, m_fallback;
  std::promise<void> m_turnEntered;
  std::promise<void> m_releaseTurn;
  std::thread m_turn;
};

TEST_F(RestoreHandling, AListingWritesBothFilesAndAnswersTheClient) {
  ListedJobSource();
  const std::string file1 = Settings().m_RestoreListingPath.GetValue();
  EXPECT_EQ(file1.substr(file1.find_last_of('/') + 1), "TmpRestoreListing.tmp");
  EXPECT_EQ(m_client->ListingRequests(), std::vector<std::string>{"/|1,1,0,0"});
  EXPECT_TRUE(IsPlainFile(file1));
  ASSERT_TRUE(IsPlainFile(ListingCopy()));
  EXPECT_EQ(m_notices.Listings(), std::vector<std::string>{std::string(kClient) + "|" + ListingCopy()});
  CFileList copy(&m_clock);
  ASSERT_EQ(copy.LoadFromFile(ListingCopy(), true), 0);
  EXPECT_TRUE(copy.FindItem(m_fileB));
  // The listing's own copies, saved with the restore marks, never overwrite the tray's.
  Request(CJobSourceThread::MSG_FILE, m_fileA, m_restored + "a.txt");
  EXPECT_NE(ListingCopy(), file1 + "2");
  EXPECT_TRUE(IsPlainFile(file1 + "2"));
  struct stat st {};
  ASSERT_EQ(stat(ListingCopy().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, CJobSourceThread::kListingCopyMode);
  ASSERT_EQ(copy.LoadFromFile(ListingCopy(), true), 0);
  EXPECT_FALSE(copy.FindItem(m_fileA)->IsRestore());

  m_jobSource->DoGetFileList(1, kClient);
  EXPECT_EQ(m_client->ListingRequests().back(), "/|2,1,1,0");
}

TEST_F(RestoreHandling, AFailedListingAnswersAnEmptyPathAndWritesNoCopy) {
  RunningJobSource();
  m_client->SetListingResult(rcInternal);
  m_jobSource->DoGetFileList(0, kClient);
  EXPECT_EQ(m_notices.Listings(), std::vector<std::string>{std::string(kClient) + "|"});
  EXPECT_FALSE(IsPlainFile(ListingCopy()));
}

TEST_F(RestoreHandling, OneFileAndAFolderAreQueuedToTheirTargets) {
  ListedJobSource();
  // The version named by the time the listing shows is asked for by the number the server
  // gives it.
  struct stat st {};
  ASSERT_EQ(lstat(m_fileA.c_str(), &st), 0);
  Request(CJobSourceThread::MSG_FILE, m_fileA, m_restored + "a.txt", st.st_mtim.tv_sec);
  EXPECT_EQ(FilesRemaining(), 1);
  m_jobSource->DoRestoreQueueWork();
  ASSERT_EQ(m_client->Restores().size(), 1u);
  // The job is given the version decided on: its number, and the size and source CRC listed.
  const QuilletBackup_Client::CRestoreVersion queued = m_client->Restores()[0].version;
  EXPECT_EQ(queued.number, st.st_mtim.tv_sec + FakeJobClient::kVersionAfterTime);
  EXPECT_EQ(queued.size, st.st_size);
  EXPECT_EQ(queued.lastWriteTime, st.st_mtim.tv_sec);
  EXPECT_EQ(queued.sourceCrc, FakeJobClient::SourceCrcOf(st.st_mtim.tv_sec));
  EXPECT_EQ(m_client->Restores()[0].pathForm, 0);
  EXPECT_EQ(m_client->Restores()[0].priority, 1);
  // Root's own restore leaves new files to the folder's owner.
  if (getuid() == 0) {
    EXPECT_EQ(m_client->Restores()[0].owner.uid, -1);
  }
  EXPECT_EQ(RestoredPaths(), std::vector<std::string>{m_fileA + ">" + m_restored + "a.txt"});
  Complete(m_fileA, jrCompletedOk, rcOk, 0, m_restored + "a.txt");
  EXPECT_EQ(FilesRemaining(), 0);
  // The last file done outside restore mode: the listing and its files go.
  EXPECT_EQ(Settings().m_RestoreListingPath.GetValue(), "");
  EXPECT_FALSE(IsPlainFile(Listing1()));

  // A folder to its own place (a target shorter than 3), after a new listing.
  m_client->ClearRecords();
  m_jobSource->DoGetFileList(0, kClient);
  Request(CJobSourceThread::MSG_PATH, m_data + "docs/", "");
  EXPECT_EQ(FilesRemaining(), 2);
  m_jobSource->DoRestoreQueueWork();
  EXPECT_EQ(RestoredPaths(), (std::vector<std::string>{m_fileA + ">" + m_fileA, m_fileB + ">" + m_fileB}));
  // Already held by the client: not handed over again.
  m_client->ClearRecords();
  m_jobSource->DoRestoreQueueWork();
  EXPECT_TRUE(m_client->Restores().empty());
}

// A client that answers later is asked about the versions of the files after those it has
// room for; what is fetched still follows what is asked when each job is queued.
TEST_F(RestoreHandling, AVersionAskedAheadFollowsARequestMadeMeanwhile) {
  FolderRestoreWithRoomForOneAndAnswersLater();
  EXPECT_EQ(RestoredPaths(), std::vector<std::string>{m_fileA + ">" + m_fileA});
  EXPECT_EQ(m_client->AskedPaths(), (std::vector<std::string>{m_fileA, m_fileB}));
  // Asked for again, elsewhere: the answer asked ahead is given up and the file asked anew.
  Request(CJobSourceThread::MSG_FILE, m_fileB, m_restored + "b.txt");
  EXPECT_EQ(m_client->DroppedPaths(), std::vector<std::string>{m_fileB});
  Complete(m_fileA, jrCompletedOk, rcOk, 0, m_fileA);
  m_jobSource->DoRestoreQueueWork();
  struct stat st {};
  ASSERT_EQ(lstat(m_fileB.c_str(), &st), 0);
  ASSERT_EQ(m_client->Restores().size(), 2u);
  EXPECT_EQ(RestoredPaths()[1], m_fileB + ">" + m_restored + "b.txt");
  EXPECT_EQ(m_client->Restores()[1].version.number, st.st_mtim.tv_sec + FakeJobClient::kVersionAfterTime);
  EXPECT_EQ(m_client->AskedPaths().back(), m_fileB);
}

TEST_F(RestoreHandling, AFileWhoseRestoreIsCancelledWhileItsVersionIsAskedIsNotFetched) {
  FolderRestoreWithRoomForOneAndAnswersLater();
  ASSERT_EQ(m_client->Restores().size(), 1u);
  m_jobSource->DoCancelRestore(static_cast<int32_t>(getuid()));
  EXPECT_EQ(m_client->DroppedPaths(), std::vector<std::string>{m_fileB});
  Complete(m_fileA, jrCancelled);
  m_jobSource->DoRestoreQueueWork();
  EXPECT_EQ(m_client->Restores().size(), 1u);
}

TEST_F(RestoreHandling, ARestoresStartAndProgressShowWhileTheTurnQueuesTheNextJob) {
  ListedJobSource();
  ASSERT_NO_FATAL_FAILURE(HoldTheTurnInsideTheHandOver());
  const FakeJob job = FinishingRestoreOfA();
  auto events = std::async(std::launch::async, [&] {
    m_client->FireStarted(job);
    m_client->FireProgress(job);
  });
  EXPECT_EQ(events.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  ReleaseTurn();
  events.wait();
  int remaining = 0, total = 0, percent = 0, phase = 0;
  int64_t size = 0, done = 0;
  std::string file;
  m_jobSource->GetRestoreStats(remaining, total, size, done, file, percent, phase);
  EXPECT_EQ(phase, 7);
  EXPECT_EQ(file, m_fileA);
  EXPECT_EQ(size, 6);
  EXPECT_EQ(done, 6);
}

// The turn's version questions go out without the job source's lock: a send that waits for a
// server that stops reading holds back no job event that takes it.
TEST_F(RestoreHandling, JobEventsGoOnWhileTheTurnsVersionQuestionsWaitForAStalledServer) {
  ListedJobSource();
  m_client->SetAnswersLater(true);
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::once_flag first;
  m_client->SetAskHook([&] {
    std::call_once(first, [&] { entered.set_value(); });
    released.wait_for(std::chrono::seconds(60));
  });
  Request(CJobSourceThread::MSG_PATH, m_data + "docs/", "");
  std::thread turn([this] { m_jobSource->DoRestoreQueueWork(); });
  if (entered.get_future().wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    release.set_value();
    turn.join();
    FAIL() << "no version was asked";
  }
  // A backup's end is taken under the job source's lock.
  FakeJob backup;
  backup.path = m_fileB;
  backup.result = jrCompletedOk;
  auto events = std::async(std::launch::async, [&] { m_client->FireComplete(backup); });
  const std::future_status status = events.wait_for(std::chrono::seconds(30));
  release.set_value();
  turn.join();
  events.wait();
  m_client->SetAskHook(nullptr);
  EXPECT_EQ(status, std::future_status::ready) << "a job event waited behind the turn's send";
  EXPECT_EQ(m_client->AskedPaths(), (std::vector<std::string>{m_fileA, m_fileB}));
}

// A backup job beside the restore reports its progress while the turn holds the lock.
TEST_F(RestoreHandling, ABackupsProgressShowsWhileTheTurnQueuesARestore) {
  ListedJobSource();
  FakeJob backup;
  backup.path = m_fileB;
  backup.bytesToTransfer = 1000;
  m_client->FireStarted(backup);
  ASSERT_NO_FATAL_FAILURE(HoldTheTurnInsideTheHandOver());
  backup.state = 6;
  backup.stateName = "UploadingChunks";
  backup.bytesTransferred = 400;
  auto progress = std::async(std::launch::async, [&] { m_client->FireProgress(backup); });
  EXPECT_EQ(progress.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  ReleaseTurn();
  progress.wait();
  int percent = 0, phase = 0;
  std::string file;
  m_jobSource->GetBackupStats(percent, file, phase);
  EXPECT_EQ(file, m_fileB);
  EXPECT_EQ(phase, 3);
  EXPECT_EQ(percent, 40);
}

TEST_F(RestoreHandling, ProgressCountsTheMarkedFilesAndRestsAtTheEnd) {
  // The server's listing gives every file a last time.
  TestJobSource& jobSource = RunningJobSource();
  m_client->SetListingWriter([this](const std::string& file) {
    CFileList listing(&m_clock);
    for (const std::string& path : {m_fileA, m_fileB}) {
      CRefPtr<CFileItem> item = listing.AddItem(path, 0);
      item->SetLastTime(1700000000);
    }
    return listing.WriteFlushFile(file) == 0 ? 0 : rcInternal;
  });
  jobSource.DoGetFileList(0, kClient);
  Request(CJobSourceThread::MSG_FILE, m_fileA, m_restored + "a.txt");
  m_jobSource->DoRestoreQueueWork();
  struct Stats {
    int remaining = 0, total = 0, percent = 0, phase = 0;
  };
  auto stats = [&] {
    Stats out;
    int64_t size = 0, done = 0;
    std::string file;
    m_jobSource->GetRestoreStats(out.remaining, out.total, size, done, file, out.percent, out.phase);
    return out;
  };
  EXPECT_EQ(stats().remaining, 1);
  EXPECT_EQ(stats().total, 1);
  const FakeJob job = FinishingRestoreOfA();
  m_client->FireProgress(job);
  EXPECT_EQ(stats().phase, 7);
  Complete(m_fileA, jrCompletedOk, rcOk, 0, m_restored + "a.txt");
  const Stats end = stats();
  EXPECT_EQ(end.remaining, 0);
  EXPECT_EQ(end.total, 0);
  EXPECT_EQ(end.phase, 0);
  EXPECT_EQ(end.percent, 0);
}

TEST_F(RestoreHandling, AListingFetchedDuringARestoreWaitsUntilTheRestoreEnds) {
  ListedJobSource();
  Request(CJobSourceThread::MSG_FILE, m_fileA, m_restored + "a.txt");
  m_jobSource->DoRestoreQueueWork();
  std::string before;
  ASSERT_TRUE(qb::platform::ReadFileToString(Listing1(), before));
  // The server now holds a third file.
  const std::string fileC = MakeFile("docs/c.txt", "charlie\n");
  m_client->SetListingWriter([&](const std::string& file) {
    CFileList listing(&m_clock);
    for (const std::string& path : {m_fileA, m_fileB, fileC}) listing.AddItem(path, 0);
    return listing.WriteFlushFile(file) == 0 ? 0 : rcInternal;
  });
  m_jobSource->DoGetFileList(0, kClient);
  std::string during;
  ASSERT_TRUE(qb::platform::ReadFileToString(Listing1(), during));
  EXPECT_EQ(during, before) << "the listing being restored keeps its file";
  CFileList copy(&m_clock);
  ASSERT_EQ(copy.LoadFromFile(ListingCopy(), true), 0);
  EXPECT_TRUE(copy.FindItem(fileC)) << "the tray gets the new listing";

  Complete(m_fileA, jrCompletedOk, rcOk, 0, m_restored + "a.txt");
  EXPECT_EQ(Settings().m_RestoreListingPath.GetValue(), Listing1());
  Request(CJobSourceThread::MSG_FILE, fileC, m_restored + "c.txt");
  EXPECT_EQ(FilesRemaining(), 1);
  m_jobSource->DoRestoreQueueWork();
  EXPECT_EQ(m_client->Restores().back().path, fileC);
}

TEST_F(RestoreHandling, RequestsWithRelativeOrDotDotPathsAreRefused) {
  ListedJobSource();
  for (const auto& [source, target] : std::vector<std::pair<std::string, std::string>>{
           {"docs/a.txt", m_restored + "a.txt"},
           {m_fileA, m_restored + "../etc/a.txt"},
           {m_data + "docs/../docs/a.txt", m_restored + "a.txt"}}) {
    Request(CJobSourceThread::MSG_FILE, source, target);
    EXPECT_EQ(FilesRemaining(), 0) << source << " -> " << target;
  }
  m_jobSource->DoRestoreQueueWork();
  EXPECT_TRUE(m_client->Restores().empty());
}

TEST_F(RestoreHandling, ThreeFailuresGiveTheFileUpOnceAndLaterRestoresQueue) {
  ListedJobSource();
  Request(CJobSourceThread::MSG_FILE, m_fileA, m_restored + "a.txt");
  for (int attempt = 1; attempt <= 3; ++attempt) {
    m_jobSource->DoRestoreQueueWork();
    ASSERT_EQ(m_client->Restores().size(), static_cast<size_t>(attempt)) << "attempt " << attempt;
    Complete(m_fileA, jrFailed, rcInternal, 5, m_restored + "a.txt");
  }
  EXPECT_EQ(m_notices.JobNotices(), std::vector<std::string>{m_fileA + "|7|" + GetResultCodeName(rcInternal) + "|5"});
  EXPECT_EQ(FilesRemaining(), 0);
  EXPECT_EQ(m_jobSource->GetErrorList().size(), 3u);

  // A job whose listing has gone still ends, and a new restore queues at once.
  Complete(m_fileA, jrFailed, rcInternal, 5);
  m_client->ClearRecords();
  m_jobSource->DoGetFileList(0, kClient);
  Request(CJobSourceThread::MSG_FILE, m_fileB, m_restored + "b.txt");
  m_jobSource->DoRestoreQueueWork();
  EXPECT_EQ(RestoredPaths(), std::vector<std::string>{m_fileB + ">" + m_restored + "b.txt"});
}

TEST_F(RestoreHandling, CancelOutsideRestoreModeDeletesTheListing) {
  ListedJobSource();
  Request(CJobSourceThread::MSG_PATH, "/", "");
  m_jobSource->DoCancelRestore();
  EXPECT_EQ(m_client->RestoreCancels(), 1);
  EXPECT_EQ(FilesRemaining(), 0);
  EXPECT_FALSE(IsPlainFile(Listing1()));
  EXPECT_FALSE(IsPlainFile(Listing1() + "2"));
  EXPECT_FALSE(IsPlainFile(ListingCopy()));
  m_jobSource->DoRestoreQueueWork();
  EXPECT_TRUE(m_client->Restores().empty());
}

TEST_F(RestoreHandling, RestoreModeKeepsTheListingUntilItEnds) {
  Settings().m_InstallMode.SetValue(3);
  ListedJobSource();
  // The listing also became the backup catalogue.
  EXPECT_TRUE(Catalogue().FindItem(m_fileB));
  Request(CJobSourceThread::MSG_PATH, "/", "");
  EXPECT_EQ(FilesRemaining(), 2);
  m_jobSource->DoCancelRestore();
  EXPECT_EQ(FilesRemaining(), 0);
  EXPECT_TRUE(IsPlainFile(Listing1()));
  m_jobSource->DoRestoreQueueWork();
  EXPECT_TRUE(m_client->Restores().empty());
  // A new listing request reuses both files.
  m_jobSource->DoGetFileList(0, kClient);
  EXPECT_EQ(m_client->ListingRequests().size(), 1u);

  // Restored to its own place in restore mode: catalogued as backed up.
  Request(CJobSourceThread::MSG_FILE, m_fileA, m_fileA);
  m_jobSource->DoRestoreQueueWork();
  Complete(m_fileA, jrCompletedOk, rcOk, 0, m_fileA);
  CRefPtr<CFileItem> item = Catalogue().FindItem(m_fileA);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->GetStatus(), kFileBackedUp);
  EXPECT_TRUE(IsPlainFile(Listing1())) << "restore mode keeps the listing";

  m_jobSource->LeaveScanMode();
  EXPECT_EQ(Settings().m_InstallMode.GetValue(), 1);
  EXPECT_FALSE(IsPlainFile(Listing1()));
  EXPECT_EQ(Settings().m_RestoreListingPath.GetValue(), "");
}

TEST_F(RestoreHandling, FixRestorePathMovesTargetsItCannotUseUnderTheFallbackFolder) {
  ListedJobSource();
  ASSERT_TRUE(qb::platform::MakeDirs(m_fallback, 0755));
  ASSERT_TRUE(WriteTextFile(m_fallback + "long.txt", "taken\n"));
  const std::string blocker = m_restored + "file";
  ASSERT_TRUE(WriteTextFile(blocker, "a file, not a folder\n"));
  // A link a user planted (root's own links are followed).
  const std::string planted = m_restored + "planted";
  ASSERT_EQ(symlink(m_restored.c_str(), planted.c_str()), 0);
  if (geteuid() == 0) {
    ASSERT_EQ(lchown(planted.c_str(), 65534, 65534), 0);
  }
  // A target of n bytes ending in "/long.txt".
  auto sized = [&](size_t n) {
    const size_t body = n - 9;
    std::string path = m_restored;
    while (path.size() + 201 < body) path += std::string(200, 'd') + "/";
    path += std::string(body - path.size(), 'e');
    return path + "/long.txt";
  };

  struct Case {
    std::string target;
    bool changed;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {m_restored + "new/deeper/a.txt", false, m_restored + "new/deeper/a.txt"},
      {sized(CJobSourceThread::kMaxRestorePath - 1), false, sized(CJobSourceThread::kMaxRestorePath - 1)},
      {sized(CJobSourceThread::kMaxRestorePath), true, m_fallback + "long_1.txt"},
      {blocker + "/a.txt", true, m_fallback + blocker.substr(1) + "/a.txt"},
      {planted + "/a.txt", true, m_fallback + planted.substr(1) + "/a.txt"},
  };
  const CRestoreRequester requester{static_cast<int32_t>(getuid()), m_fallback};
  for (const Case& c : cases) {
    std::string target = c.target;
    int error = -1;
    EXPECT_EQ(m_jobSource->FixRestorePath(target, requester, error), c.changed) << c.target.substr(0, 80);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(target, c.expected);
    std::string folder, name;
    SplitPath(target, folder, name);
    EXPECT_TRUE(IsDirectoryLong(folder)) << folder.substr(0, 80);
  }
  EXPECT_FALSE(IsDirectoryLong(m_restored + "a.txt")) << "nothing was made through the planted link";
}

TEST_F(RestoreHandling, MakeUniqueRestorePathNumbersTheName) {
  const std::string taken = m_restored + "report.txt";
  std::string path = taken;
  CJobSourceThread::MakeUniqueRestorePath(path);
  EXPECT_EQ(path, taken) << "a free name stays";
  ASSERT_TRUE(WriteTextFile(taken, "1"));
  ASSERT_TRUE(WriteTextFile(m_restored + "report_1.txt", "2"));
  CJobSourceThread::MakeUniqueRestorePath(path);
  EXPECT_EQ(path, m_restored + "report_2.txt");
}

TEST_F(RestoreHandling, AnotherUsersFolderIsRefusedForTheRequester) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "checking as another user needs root";
  }
  ListedJobSource();
  const std::string closed = qb::platform::UnderRoot("/closed/");
  ASSERT_TRUE(qb::platform::MakeDirs(closed, 0700));
  ASSERT_EQ(chmod(closed.c_str(), 0700), 0);
  // The fallback folder is closed to the requester too.
  m_fallback = closed + "fallback/";
  Request(CJobSourceThread::MSG_FILE, m_fileA, closed + "a.txt", 0, kNobody);
  CFileList saved(&m_clock);
  ASSERT_EQ(saved.LoadFromFile(Listing1(), false), 0);
  ASSERT_TRUE(saved.FindItem(m_fileA));
  EXPECT_EQ(saved.FindItem(m_fileA)->GetRestoreRequester().uid, static_cast<int32_t>(kNobody));
  m_jobSource->DoRestoreQueueWork();
  EXPECT_TRUE(m_client->Restores().empty());
  EXPECT_EQ(m_notices.JobNotices(), std::vector<std::string>{m_fileA + "|8|a folder you may not write|13"});
  EXPECT_EQ(FilesRemaining(), 0);
  EXPECT_FALSE(IsDirectoryLong(m_fallback));
}

// A target that exists must be writable to the requester, and so must the deepest folder that
// exists on its way: its own folder when it exists.
TEST_F(RestoreHandling, TheRequesterMayWriteTheTargetAndItsDeepestExistingFolderOrNothingIsQueued) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "checking as another user needs root";
  }
  ListedJobSource();
  ASSERT_EQ(chmod(qb::platform::UnderRoot("/").c_str(), 0711), 0);
  RecordBackedUp(m_fileA);
  const std::string open = qb::platform::UnderRoot("/open/");
  const std::string closed = qb::platform::UnderRoot("/closed/");
  ASSERT_TRUE(qb::platform::MakeDirs(open, 0700));
  ASSERT_TRUE(qb::platform::MakeDirs(closed, 0700));
  ASSERT_EQ(chmod(open.c_str(), 01777), 0);
  ASSERT_EQ(chmod(closed.c_str(), 0755), 0);
  auto existing = [](const std::string& path, mode_t mode) {
    EXPECT_TRUE(WriteTextFile(path, "there\n"));
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    EXPECT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
  };
  existing(open + "mine.txt", 0600);
  existing(open + "read-only.txt", 0400);
  existing(closed + "mine.txt", 0600);
  struct Case {
    std::string target;
    bool queued;
  };
  const Case cases[] = {
      {open + "mine.txt", true},
      {open + "new/deeper/a.txt", true},
      {open + "read-only.txt", false},
      {closed + "mine.txt", false},
      {closed + "new.txt", false},
      {closed + "new/deeper/a.txt", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // Each request from a listing of its own: the end of a restore takes the listing away.
    m_client->ClearRecords();
    m_jobSource->DoGetFileList(0, kClient);
    Request(CJobSourceThread::MSG_FILE, m_fileA, c.target, 0, kNobody);
    m_jobSource->DoRestoreQueueWork();
    ASSERT_EQ(m_client->Restores().size(), c.queued ? 1u : 0u);
    if (c.queued) {
      EXPECT_EQ(m_client->Restores().back().target, c.target);
      Complete(m_fileA, jrCompletedOk, rcOk, 0, c.target);
    }
  }
}

// An immutable file of the requester's own where the file goes: root and a user alike hear
// that the system keeps the file there from being written (EPERM), not that a folder or the
// file is someone else's.
TEST_F(RestoreHandling, AnImmutableTargetIsRefusedWithItsOwnCauseToRootAndToAUser) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "the immutable flag and checking as another user need root";
  }
  ListedJobSource();
  ASSERT_EQ(chmod(qb::platform::UnderRoot("/").c_str(), 0711), 0);
  ASSERT_TRUE(LetOthersPassThrough(m_data + "docs"));
  RecordBackedUp(m_fileA);
  const struct {
    const char* label;
    uid_t requester;
    std::string target;
  } rows[] = {
      {"root", getuid(), m_restored + "a.txt"},
      {"a user", kNobody, NobodyHome() + "a.txt"},
  };
  ASSERT_TRUE(LetOthersPassThrough(NobodyHome()));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    ASSERT_TRUE(WriteTextFile(row.target, "kept as it is\n"));
    ASSERT_EQ(chown(row.target.c_str(), row.requester, row.requester), 0);
    ImmutableFile immutable(row.target);
    if (!immutable.Set()) GTEST_SKIP() << "the test's file system keeps no immutable flag";
    m_client->ClearRecords();
    const size_t heard = m_notices.JobNotices().size();
    m_jobSource->DoGetFileList(0, kClient);
    Request(CJobSourceThread::MSG_FILE, m_fileA, row.target, 0, row.requester);
    m_jobSource->DoRestoreQueueWork();
    EXPECT_TRUE(m_client->Restores().empty());
    const std::vector<std::string> notices = m_notices.JobNotices();
    EXPECT_EQ(std::vector<std::string>(notices.begin() + static_cast<std::ptrdiff_t>(std::min(heard, notices.size())),
                                       notices.end()),
              std::vector<std::string>{m_fileA + "|" + std::to_string(rcBadPath) +
                                       "|the file already there may not be written|" + std::to_string(EPERM)});
    EXPECT_EQ(ReadTextFile(row.target), "kept as it is\n");
  }
}

TEST_F(RestoreHandling, AUsersRestoreIntoASharedFolderOfRootsGivesTheJobThatUserAsOwner) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "checking as another user needs root";
  }
  ListedJobSource();
  // The test's root is passed through, as "/" is.
  ASSERT_EQ(chmod(qb::platform::UnderRoot("/").c_str(), 0711), 0);
  // Backed up here as a file all may read and reach.
  RecordBackedUp(m_fileA);
  const std::string shared = qb::platform::UnderRoot("/shared/");
  ASSERT_TRUE(qb::platform::MakeDirs(shared, 0700));
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  Request(CJobSourceThread::MSG_FILE, m_fileA, shared + "a.txt", 0, kNobody);
  m_jobSource->DoRestoreQueueWork();
  ASSERT_EQ(m_client->Restores().size(), 1u);
  EXPECT_EQ(m_client->Restores()[0].owner.uid, static_cast<int32_t>(kNobody));
  EXPECT_EQ(m_client->Restores()[0].owner.gid, static_cast<int32_t>(kNobody));
}

TEST_F(RestoreHandling, EachRequesterKeepsItsOwnItemsAndFallbackAcrossARestart) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "judging a second requester's items needs root";
  }
  ListedJobSource();
  const std::string rootFallback = m_fallback;
  // A file planted where root's target folder would be made: root's file falls back.
  const std::string blocker = m_restored + "file";
  ASSERT_TRUE(WriteTextFile(blocker, "a file, not a folder\n"));
  Request(CJobSourceThread::MSG_FILE, m_fileA, blocker + "/a.txt");
  // Right after, another user asks for everything to its own place, with its own fallback.
  const std::string home = NobodyHome();
  m_fallback = home + "fallback/";
  Request(CJobSourceThread::MSG_PATH, "/", "", 0, kNobody);
  EXPECT_EQ(FilesRemaining(), 2);

  // The requests were saved with the listing: a restart keeps each requester's.
  StartJobSource();
  m_jobSource->DoRestoreQueueWork();
  EXPECT_EQ(RestoredPaths(), std::vector<std::string>{m_fileA + ">" + rootFallback + blocker.substr(1) + "/a.txt"});
  // The other user may not write the second file's own place, where root's file is: refused
  // to it alone. It hears of the file kept for root, and of its own refused by the file there.
  EXPECT_EQ(m_notices.JobNotices(),
            (std::vector<std::string>{"/|" + std::to_string(rcBusy) + "|already being restored for another request|" +
                                          std::to_string(EBUSY),
                                      m_fileB + "|8|the file already there may not be written|13"}));
  EXPECT_FALSE(IsDirectoryLong(m_fallback)) << "nothing of root's went to the other user's fallback";
}

// A user's tray is shown a restore only while every file in it is one that user asked for,
// after a restart too; an administrator's is shown every restore, and no user is shown root's.
TEST_F(RestoreHandling, AUserIsShownOnlyARestoreOfItsOwnFiles) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "judging a second requester's items needs root";
  }
  ListedJobSource();
  const std::string home = NobodyHome();
  m_fallback = home + "fallback/";
  Request(CJobSourceThread::MSG_PATH, "/", "", 0, kNobody);
  for (const bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "after a restart" : "as asked");
    if (restarted) StartJobSource();
    EXPECT_EQ(FilesRemaining(), 2);
    EXPECT_EQ(FilesRemaining(static_cast<int32_t>(kNobody)), 2);
    EXPECT_EQ(FilesRemaining(static_cast<int32_t>(kNobody) - 1), 0);
  }
}

// A folder closed to the user: its files are left out of the user's restore of everything,
// and one asked for by name reads as a file the listing does not hold.
TEST_F(RestoreHandling, AUserIsToldNothingOfFilesBehindAFolderClosedToIt) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "judging a second requester's folders needs root";
  }
  ListedJobSource();
  ASSERT_EQ(chmod((m_data + "docs/sub").c_str(), 0700), 0);
  m_fallback = NobodyHome() + "fallback/";
  Request(CJobSourceThread::MSG_PATH, "/", "", 0, kNobody);
  EXPECT_EQ(FilesRemaining(static_cast<int32_t>(kNobody)), 1);
  m_jobSource->DoCancelRestore(kNobody);
  for (const std::string& path : {m_fileB, m_data + "docs/sub/not-there.txt"}) {
    Request(CJobSourceThread::MSG_FILE, path, NobodyHome() + "b.txt", 0, kNobody);
  }
  EXPECT_EQ(m_notices.JobNotices(),
            (std::vector<std::string>{m_fileB + "|" + std::to_string(rcFileNotFound) + "|FileNotFound|2",
                                      m_data + "docs/sub/not-there.txt|" + std::to_string(rcFileNotFound) +
                                          "|FileNotFound|2"}));
  EXPECT_EQ(FilesRemaining(static_cast<int32_t>(kNobody)), 0);
  m_jobSource->DoRestoreQueueWork();
  EXPECT_TRUE(m_client->Restores().empty());
}

TEST_F(RestoreHandling, NoUserIsShownRootsRestore) {
  ListedJobSource();
  Request(CJobSourceThread::MSG_FILE, m_fileA, m_restored + "a.txt");
  EXPECT_EQ(FilesRemaining(), 1);
  EXPECT_EQ(FilesRemaining(static_cast<int32_t>(getuid())), 1);
  EXPECT_EQ(FilesRemaining(static_cast<int32_t>(kNobody)), 0);
}

TEST_F(RestoreHandling, ASecondRequesterHearsOfFilesKeptForTheFirstAndCancelsOnlyItsOwn) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "judging a second requester's items needs root";
  }
  ListedJobSource();
  Request(CJobSourceThread::MSG_FILE, m_fileA, m_restored + "a.txt");
  const std::string home = NobodyHome();
  m_fallback = home + "fallback/";
  Request(CJobSourceThread::MSG_PATH, "/", "", 0, kNobody);
  EXPECT_EQ(m_notices.JobNotices(), std::vector<std::string>{"/|" + std::to_string(rcBusy) +
                                                             "|already being restored for another request|" +
                                                             std::to_string(EBUSY)});
  EXPECT_EQ(FilesRemaining(), 2);
  // The second requester's cancel ends its own request alone.
  m_jobSource->DoCancelRestore(kNobody);
  EXPECT_EQ(FilesRemaining(), 1);
  EXPECT_EQ(m_client->RestoreCancels(), 0);
  m_jobSource->DoRestoreQueueWork();
  EXPECT_EQ(RestoredPaths(), std::vector<std::string>{m_fileA + ">" + m_restored + "a.txt"});
}

// Once root's file is restored only the user's remain: the user's tray is shown them, counted
// as the user's own. An administrator's cancel then tells the user how many were not restored.
TEST_F(RestoreHandling, AUserSeesItsOwnFilesOnceAnothersAreDoneAndHearsOfAnAdministratorsCancel) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "judging a second requester's items needs root";
  }
  ListedJobSource();
  LetNobodyHome();
  // The user's file was backed up here as one all may read and reach.
  RecordBackedUp(m_fileB);
  Request(CJobSourceThread::MSG_FILE, m_fileA, m_restored + "a.txt");
  m_fallback = NobodyHome() + "fallback/";
  Request(CJobSourceThread::MSG_PATH, "/", NobodyHome(), 0, kNobody);
  auto shown = [&](int32_t viewer) { return Shown(viewer); };
  const int32_t user = static_cast<int32_t>(kNobody);
  EXPECT_EQ(shown(user), "0/0");
  EXPECT_EQ(shown(-1), "2/2 0 " + std::to_string(user));
  m_jobSource->DoRestoreQueueWork();
  Complete(m_fileA, jrCompletedOk, rcOk, 0, m_restored + "a.txt");
  EXPECT_EQ(shown(user), "1/1 " + std::to_string(user));
  EXPECT_EQ(shown(-1), "1/2 " + std::to_string(user));
  m_jobSource->DoCancelRestore();
  EXPECT_EQ(m_notices.Cancels(), std::vector<std::string>{std::to_string(user) + "|1"});
  EXPECT_EQ(shown(user), "0/0");
}

TEST_F(RestoreHandling, TheFallbackIsAppliedOnceFromTheTargetAsAsked) {
  ListedJobSource();
  const std::string blocker = m_restored + "file";
  ASSERT_TRUE(WriteTextFile(blocker, "a file, not a folder\n"));
  const std::string target = blocker + "/a.txt";
  const std::string placed = m_fallback + target.substr(1);
  Request(CJobSourceThread::MSG_FILE, m_fileA, target);
  // Every retry places the file from its own target, never below the last placing.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    m_jobSource->DoRestoreQueueWork();
    ASSERT_EQ(m_client->Restores().size(), static_cast<size_t>(attempt));
    EXPECT_EQ(m_client->Restores().back().target, placed) << "attempt " << attempt;
    Complete(m_fileA, jrFailed, rcIOError, ENOSPC, placed);
  }
  // Once the target's folder can be made, the file goes there.
  ASSERT_EQ(unlink(blocker.c_str()), 0);
  m_jobSource->DoRestoreQueueWork();
  ASSERT_EQ(m_client->Restores().size(), 3u);
  EXPECT_EQ(m_client->Restores().back().target, target);
  Complete(m_fileA, jrCompletedOk, rcOk, 0, target);
  EXPECT_EQ(FilesRemaining(), 0);
  EXPECT_TRUE(m_notices.JobNotices().empty());
}

TEST_F(RestoreHandling, AFullDiskIsReportedAsSuchAndQueuesNoJob) {
  LoopMount disk;
  if (const std::string why = disk.Mount("ext4"); !why.empty()) {
    GTEST_SKIP() << why;
  }
  FillUp(disk);
  ListedJobSource();
  m_fallback = disk.Path() + "/fallback/";
  Request(CJobSourceThread::MSG_FILE, m_fileA, disk.Path() + "/new/a.txt");
  m_jobSource->DoRestoreQueueWork();
  EXPECT_TRUE(m_client->Restores().empty()) << "neither folder could be made";
  EXPECT_EQ(m_notices.JobNotices(),
            std::vector<std::string>{m_fileA + "|" + std::to_string(rcIOError) + "|" + GetResultCodeName(rcIOError) +
                                     "|" + std::to_string(ENOSPC)});
  EXPECT_EQ(FilesRemaining(), 0);
}

TEST_F(RestoreHandling, RequestsThatRestoreNothingAreAnswered) {
  RunningJobSource();
  // No listing loaded yet.
  Request(CJobSourceThread::MSG_FILE, m_fileA, m_restored + "a.txt");
  ListedJobSource();
  Request(CJobSourceThread::MSG_PATH, m_data + "nowhere/", m_restored);
  // An empty fallback folder.
  m_fallback.clear();
  Request(CJobSourceThread::MSG_FILE, m_fileB, m_restored + "b.txt");
  const std::string notFound = std::string("|") + std::to_string(rcFileNotFound) + "|" + GetResultCodeName(rcFileNotFound) +
                               "|" + std::to_string(ENOENT);
  // Without a listing the request is told that its listing is gone, not that its file is.
  const std::string listingGone = std::string("|") + std::to_string(rcFileNotFound) +
                                  "|the list of backed-up files it was chosen from is no longer held by the backup "
                                  "service|" + std::to_string(ESTALE);
  EXPECT_EQ(m_notices.JobNotices(),
            (std::vector<std::string>{m_fileA + listingGone, m_data + "nowhere/" + notFound,
                                      m_fileB + "|8|" + GetResultCodeName(rcBadPath) + "|" + std::to_string(EINVAL)}));
  m_jobSource->DoRestoreQueueWork();
  EXPECT_TRUE(m_client->Restores().empty());
}


// Both listing files cut short inside a line: the restores before the longer cut go on, and the
// requester hears of the one whose line was cut and of the folder whose later restores are lost.
TEST_F(RestoreHandling, ARestoreListingCutShortKeepsTheRestoresBeforeTheCutAndTellsOfTheRest) {
  std::vector<std::string> files;
  for (int i = 0; i < 10; ++i) files.push_back(MakeFile("many/f" + std::to_string(i) + ".txt", "many\n"));
  Settings().m_MaxJobsQueued.SetValue(50);
  TestJobSource& jobSource = RunningJobSource();
  m_client->SetListingWriter([&](const std::string& file) {
    CFileList listing(&m_clock);
    for (const std::string& path : files) listing.AddItem(path, 0);
    return listing.WriteFlushFile(file) == 0 ? 0 : rcInternal;
  });
  jobSource.DoGetFileList(0, kClient);
  const std::string folder = m_data + "many/";
  Request(CJobSourceThread::MSG_PATH, folder, m_restored);
  EXPECT_EQ(FilesRemaining(), 10);

  // The service stops (saving the listing); then each copy is cut inside the restore target
  // of one file's line: the first in f3's, the second in f6's. The server still lists the
  // versions.
  const std::string served = m_client->ServedListing();
  m_jobSource->OnStop();
  m_jobSource.reset();
  std::string saved;
  ASSERT_TRUE(qb::platform::ReadFileToString(Listing1(), saved));
  auto cutInside = [&](int file) {
    const size_t line = saved.find("\nf" + std::to_string(file) + ".txt|");
    EXPECT_NE(line, std::string::npos) << file;
    return saved.substr(0, saved.find("\r\n", line + 1) - 3);
  };
  ASSERT_TRUE(WriteTextFile(Listing1(), cutInside(3)));
  ASSERT_TRUE(WriteTextFile(Listing1() + "2", cutInside(6)));

  StartJobSource();
  m_client->SetServedListing(served);
  m_jobSource->DoRestoreQueueWork();
  std::vector<std::string> queued;
  for (int i = 0; i < 6; ++i) queued.push_back(files[i] + ">" + m_restored + "many/f" + std::to_string(i) + ".txt");
  EXPECT_EQ(RestoredPaths(), queued);
  EXPECT_EQ(m_notices.JobNotices(),
            (std::vector<std::string>{
                files[6] + "|" + std::to_string(rcIOError) + "|its line in the restore listing could not be read|" +
                    std::to_string(EIO),
                folder + "|" + std::to_string(rcIOError) +
                    "|the restore listing was cut short here: the restores asked for from here on are lost|" +
                    std::to_string(EIO)}));
  // The listing's files hold what was kept, whole.
  for (const std::string& copy : {Listing1(), Listing1() + "2"}) {
    CFileList listing(&m_clock);
    ASSERT_EQ(listing.LoadFromFile(copy, true), 0) << copy;
    EXPECT_EQ(listing.GetUnreadableCount(), 0) << copy;
    EXPECT_TRUE(listing.TakeDroppedRestores().empty()) << copy;
  }
}

// A restore of more files than a listing holds in memory at once restores every file once, to
// its target, also when the service restarts between the listing's windows.
TEST_F(RestoreHandling, ARestoreOfMoreFilesThanOneWindowRestoresEveryFileOnceAcrossARestart) {
  const std::vector<std::string> files = ListNineFilesTwoAtATime();
  Request(CJobSourceThread::MSG_PATH, m_data + "many/", m_restored);
  EXPECT_EQ(FilesRemaining(), 9);
  Restored restored;
  RestoreUntil(restored, 4);
  ASSERT_GE(restored.targets.size(), 4u);
  EXPECT_EQ(FilesRemaining(), static_cast<int>(files.size() - restored.targets.size()));
  StartJobSource();
  m_client->SetState(QuilletBackup_Client::csBackingUp);
  EXPECT_EQ(FilesRemaining(), static_cast<int>(files.size() - restored.targets.size()));
  RestoreUntil(restored, files.size());
  ExpectEachOnceToItsTarget(files, restored);
  EXPECT_EQ(FilesRemaining(), 0);
  EXPECT_FALSE(IsPlainFile(Listing1())) << "the listing goes when every file is back";
}

// The listing's disk fills up before a restore of more files than one window is asked for:
// the marks no save could write stay with the listing, the restore goes on from them while
// the disk is full, and they are written once it has room again. Every file comes back once,
// also across a restart after that.
TEST_F(RestoreHandling, AListingThatCannotBeSavedLosesNoMarkAndRestoresNoFileTwice) {
  LoopMount disk;
  if (const std::string why = disk.Mount("ext4"); !why.empty()) {
    GTEST_SKIP() << why;
  }
  Settings().m_AppDataDir.SetValue(disk.Path());
  ListingOnADiskThatFillsLosesNoMark([&] { FillUp(disk); },
                                     [&] { ASSERT_EQ(unlink((disk.Path() + "/filler").c_str()), 0); });
}

// The same on the job source's own disk, which the test fills (its clock's Env): the listing
// and its saves go through it.
TEST_F(RestoreHandling, AListingOnAFakeDiskThatFillsLosesNoMarkAndRestoresNoFileTwice) {
  ListingOnADiskThatFillsLosesNoMark([&] { m_clock.m_disk.SetRoom(0); },
                                     [&] { m_clock.m_disk.SetRoom(UINT64_MAX); });
  EXPECT_GT(m_clock.m_disk.Refusals(), 0u);
}

void RestoreHandling::ListingOnADiskThatFillsLosesNoMark(const std::function<void()>& fill,
                                                         const std::function<void()>& makeRoom) {
  const std::vector<std::string> files = ListNineFilesTwoAtATime();
  ASSERT_TRUE(IsPlainFile(Listing1()));
  fill();
  Request(CJobSourceThread::MSG_PATH, m_data + "many/", m_restored);
  EXPECT_EQ(FilesRemaining(), 9);
  Restored restored;
  // Past the first window with the disk still full.
  RestoreUntil(restored, 5);
  ASSERT_GE(restored.targets.size(), 5u);
  EXPECT_EQ(FilesRemaining(), static_cast<int>(files.size() - restored.targets.size()));
  makeRoom();
  RestoreUntil(restored, 7);
  StartJobSource();
  m_client->SetState(QuilletBackup_Client::csBackingUp);
  EXPECT_EQ(FilesRemaining(), static_cast<int>(files.size() - restored.targets.size()));
  RestoreUntil(restored, files.size());
  ExpectEachOnceToItsTarget(files, restored);
  EXPECT_EQ(FilesRemaining(), 0);
  // The requester only heard that the request was not recorded while the disk was full.
  EXPECT_EQ(m_notices.JobNotices(), std::vector<std::string>{NotRecordedNotice(m_data + "many/")});
  EXPECT_FALSE(IsPlainFile(Listing1())) << "the listing goes when every file is back";
}

// The disk is full when a folder's restore is asked, and the service is killed before there is
// room to record it: after the restart every file comes back, or its requester was told that
// the request that names it was not recorded.
TEST_F(RestoreHandling, ARestoreThatCannotBeRecordedBeforeARestartIsToldToItsRequester) {
  LoopMount disk;
  if (const std::string why = disk.Mount("ext4"); !why.empty()) {
    GTEST_SKIP() << why;
  }
  Settings().m_AppDataDir.SetValue(disk.Path());
  const std::vector<std::string> files = ListNineFilesTwoAtATime();
  FillUp(disk);
  Request(CJobSourceThread::MSG_PATH, m_data + "many/", m_restored);
  Restored restored;
  RestoreUntil(restored, 5);
  StartJobSource();
  ASSERT_EQ(unlink((disk.Path() + "/filler").c_str()), 0);
  m_client->SetState(QuilletBackup_Client::csBackingUp);
  RestoreUntil(restored, files.size());
  const std::vector<std::string> notices = m_notices.JobNotices();
  const bool told = std::find(notices.begin(), notices.end(), NotRecordedNotice(m_data + "many/")) != notices.end();
  EXPECT_TRUE(restored.targets.size() == files.size() || told)
      << restored.targets.size() << " of " << files.size() << " files back, and nothing said";
  EXPECT_TRUE(restored.twice.empty()) << restored.twice.front();
}

// The same with a listing of more waiting files than it holds in memory at once: the small
// window of the parameter and the service's own.
class RestoreHandlingPastTheWindow : public RestoreHandling, public ::testing::WithParamInterface<int32_t> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "judging a second requester's items needs root";
    }
    RestoreHandling::SetUp();
  }
};

INSTANTIATE_TEST_SUITE_P(Windows, RestoreHandlingPastTheWindow, ::testing::Values(2, 2048),
                         [](const ::testing::TestParamInfo<int32_t>& info) {
                           return "Of" + std::to_string(info.param);
                         });

// A user's restore: the user's tray, and root's, are shown the user's own count from the
// first file to the last, across a restart too, and never a requester that is nobody.
TEST_P(RestoreHandlingPastTheWindow, AUsersRestoreIsShownAsItsOwnToItsLastFile) {
  const std::vector<std::string> files = ListFilesWindowed(GetParam(), {{"mine/", GetParam() + 7}}).front();
  LetNobodyHome();
  for (const std::string& file : files) RecordBackedUp(file);
  m_fallback = NobodyHome() + "fallback/";
  Request(CJobSourceThread::MSG_PATH, m_data + "mine/", NobodyHome() + "back/", 0, kNobody);
  const int all = static_cast<int>(files.size());
  // The total counts the files restored since the listing was loaded.
  int total = all;
  Restored restored;
  std::vector<std::string> wrong;
  auto check = [&](const std::string& when) {
    const int left = all - static_cast<int>(restored.targets.size());
    const std::string expected =
        left == 0 ? "0/0" : std::to_string(left) + "/" + std::to_string(total) + " " + std::to_string(kNobody);
    for (const int32_t viewer : {static_cast<int32_t>(kNobody), -1}) {
      if (const std::string shown = Shown(viewer); shown != expected && wrong.size() < 6) {
        wrong.push_back(when + " to " + std::to_string(viewer) + ": " + shown + ", not " + expected);
      }
    }
  };
  check("as asked");
  RestoreUntil(restored, files.size() / 2, check);
  StartJobSource();
  m_client->SetState(QuilletBackup_Client::csBackingUp);
  total = all - static_cast<int>(restored.targets.size());
  check("after the restart");
  RestoreUntil(restored, files.size(), check);
  EXPECT_EQ(restored.targets.size(), files.size());
  EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
}

// Root's cancel of a restore that two requesters asked for: each is told the exact count of
// its own files not restored, also the user whose files all wait past root's in the listing,
// and root's page names no requester that is nobody.
TEST_P(RestoreHandlingPastTheWindow, RootsCancelTellsEachRequesterItsFilesNotRestored) {
  const std::vector<std::vector<std::string>> made =
      ListFilesWindowed(GetParam(), {{"first/", GetParam() + 3}, {"later/", GetParam() + 5}});
  const std::vector<std::string>& roots = made[0];
  const std::vector<std::string>& users = made[1];
  LetNobodyHome();
  for (const std::string& file : users) RecordBackedUp(file);
  Request(CJobSourceThread::MSG_PATH, m_data + "first/", m_restored);
  m_fallback = NobodyHome() + "fallback/";
  Request(CJobSourceThread::MSG_PATH, m_data + "later/", NobodyHome() + "back/", 0, kNobody);
  Restored restored;
  RestoreUntil(restored, 3);
  int rootsLeft = static_cast<int>(roots.size());
  int usersLeft = static_cast<int>(users.size());
  for (const auto& [path, target] : restored.targets) --(path.starts_with(m_data + "later/") ? usersLeft : rootsLeft);
  EXPECT_EQ(Shown(-1), std::to_string(usersLeft + rootsLeft) + "/" + std::to_string(roots.size() + users.size()) +
                           " 0 " + std::to_string(kNobody));
  m_jobSource->DoCancelRestore();
  EXPECT_EQ(m_notices.Cancels(), (std::vector<std::string>{"0|" + std::to_string(rootsLeft),
                                                           std::to_string(kNobody) + "|" + std::to_string(usersLeft)}));
}

}  // namespace
}  // namespace qb::test
