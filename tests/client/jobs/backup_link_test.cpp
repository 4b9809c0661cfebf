// Links planted over a backup's path, run end to end against the test peer: a link a user owns,
// anywhere in the path and also swapped in after the job was queued, ends the job before any
// read, and the peer stores nothing; a link root owns in a folder of the path is followed.
// A folder of the path exchanged once the data is held leaves the version out of others' reach.
// Each route (either generation, and a forced snapshot) runs the same table.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "BackupJobFixture.h"
#include "client/jobs/CRemoteBackupJob2.h"
#include "platform/FileAttributes.h"
#include "support/LoopMount.h"
#include "support/TempDir.h"

namespace {

using namespace QuilletBackup_Client;
using qb::test::ClientEvents;

constexpr uid_t kUser = 65534;

struct Route {
  const char* name;
  int second;  // the second-generation job
  int force;   // a forced snapshot (made on a loop-mounted file system of its own)
};

enum class Plant { kLastComponent, kMiddleFolder, kSwappedBeforeCopy, kRootLinkFollowed };

// A link owned by the user.
void UserLink(const std::string& target, const std::string& link) {
  ASSERT_EQ(0, ::symlink(target.c_str(), link.c_str())) << link;
  ASSERT_EQ(0, ::lchown(link.c_str(), kUser, kUser)) << link;
}

// When a job runs the test's step: just before its copy stage begins, or once the file's data
// is held and before the status of what was copied is read.
enum class SwapAt { kBeforeCopy, kDataHeld };

// A job that runs a step of the test's once, at the given moment.
template <class Job>
class SwappingJob : public Job {
 public:
  SwappingJob(const std::string& path, int32_t priority, int compress, CJobStorage* storage, int force, SwapAt at,
              std::function<void()> swap)
      : Job(path, priority, compress, storage, force), m_at(at), m_swap(std::move(swap)) {}

 protected:
  int32_t OnMakingCopy(bool& more) override {
    if (m_at == SwapAt::kBeforeCopy) Swap();
    return Job::OnMakingCopy(more);
  }
  void OnDataHeld() override {
    if (m_at == SwapAt::kDataHeld) Swap();
  }

 private:
  void Swap() {
    if (m_swap) std::exchange(m_swap, nullptr)();
  }

  const SwapAt m_at;
  std::function<void()> m_swap;
};

class BackupLinks : public qb::test::BackupJobFixture, public testing::WithParamInterface<Route> {
 protected:
  template <class Job>
  static std::unique_ptr<CRemoteBackupJob> Make(const std::string& path, int32_t priority, int compress,
                                                CRemoteStorage& storage, int force, SwapAt at, std::function<void()> swap) {
    if (swap) return std::make_unique<SwappingJob<Job>>(path, priority, compress, &storage, force, at, swap);
    return std::make_unique<Job>(path, priority, compress, &storage, force);
  }

  // Jobs of the route's generation; the job of swapPath runs swap at the given moment.
  void MakeJobs(const std::string& swapPath, std::function<void()> swap, SwapAt at = SwapAt::kBeforeCopy) {
    const int second = GetParam().second;
    m_kinds.SetMaker([=](const std::string& path, int32_t priority, int compress, CRemoteStorage& storage,
                         int force) {
      auto step = path == swapPath ? swap : std::function<void()>();
      return second ? Make<CRemoteBackupJob2>(path, priority, compress, storage, force, at, step)
                    : Make<CRemoteBackupJob>(path, priority, compress, storage, force, at, step);
    });
  }

  // The folder of the route's files: a loop-mounted ext4 of its own for a forced snapshot;
  // "" with why set when it cannot be had.
  std::string RouteFolder(qb::test::LoopMount& mount, std::string& why) {
    if (!GetParam().force) return m_files.Path();
    why = mount.Mount("ext4");
    return why.empty() ? mount.Path() : std::string();
  }
};

TEST_P(BackupLinks, OnlyTheFileThePathNamesWithoutAUsersLinkIsStored) {
  const Route route = GetParam();
  qb::test::LoopMount mount;
  std::string why;
  const std::string base = RouteFolder(mount, why);
  if (base.empty()) GTEST_SKIP() << why;
  ASSERT_TRUE(StartAndReachBackingUp());
  const struct {
    Plant plant;
    bool stored;
  } cases[] = {
      {Plant::kLastComponent, false},
      {Plant::kMiddleFolder, false},
      {Plant::kSwappedBeforeCopy, false},
      {Plant::kRootLinkFollowed, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A root-only file in a root-only folder, beside a folder the user owns.
    const std::string dir = base + "/case" + std::to_string(n++);
    const std::string root = dir + "/root";
    const std::string home = dir + "/home";
    const std::string secret = qb::test::MakeData(3 * kUploadChunkSize, 40 + n);
    ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(root.c_str(), 0700));
    ASSERT_TRUE(qb::test::WriteTextFile(root + "/secret.bin", secret));
    ASSERT_EQ(0, ::chmod((root + "/secret.bin").c_str(), 0600));
    ASSERT_EQ(0, ::mkdir(home.c_str(), 0755));
    ASSERT_EQ(0, ::chown(home.c_str(), kUser, kUser));
    std::string path;
    std::function<void()> swap;
    switch (c.plant) {
      case Plant::kLastComponent:
        path = home + "/secret.bin";
        UserLink(root + "/secret.bin", path);
        break;
      case Plant::kMiddleFolder:
        path = home + "/folder/secret.bin";
        UserLink(root, home + "/folder");
        break;
      case Plant::kSwappedBeforeCopy:
        // A folder of the user's with a file of its own when the job is queued.
        path = home + "/folder/secret.bin";
        ASSERT_EQ(0, ::mkdir((home + "/folder").c_str(), 0755));
        ASSERT_TRUE(qb::test::WriteTextFile(path, "the user's own"));
        swap = [home, root] {
          ASSERT_EQ(0, std::rename((home + "/folder").c_str(), (home + "/moved").c_str()));
          UserLink(root, home + "/folder");
        };
        break;
      case Plant::kRootLinkFollowed:
        path = dir + "/admin/secret.bin";
        ASSERT_EQ(0, ::symlink(root.c_str(), (dir + "/admin").c_str()));
        break;
    }
    MakeJobs(path, swap);
    const ClientEvents::Job job = RunBackup(path, 1, route.force, route.second);
    const auto stored = m_storage->Versions(path);
    if (c.stored) {
      EXPECT_EQ(jrCompletedOk, job.result) << path;
      ASSERT_EQ(1u, stored.size()) << path;
      EXPECT_EQ(secret, stored[0].data) << path;
    } else {
      EXPECT_EQ(jrCouldNotStart, job.result) << path;
      EXPECT_EQ(rcCopyForBackupFailed, job.code) << path;
      EXPECT_TRUE(stored.empty()) << path;
    }
    EXPECT_TRUE(qb::test::WaitUntil([] { return !CShadowCopyHelper::IsBusy(); }));
  }
}

// A root-only file in a user's folder is swapped for a decoy of the user's (same size and
// time, 0644) once its data is held: the owner and mode stored are those of the file whose
// data was stored, on every route. A snapshot holds the root-only file; a direct copy sees
// the file change under it and copies what the path names then, the decoy.
TEST_P(BackupLinks, TheOwnerAndModeStoredAreThoseOfTheFileCopied) {
  const Route route = GetParam();
  qb::test::LoopMount mount;
  std::string why;
  const std::string base = RouteFolder(mount, why);
  if (base.empty()) GTEST_SKIP() << why;
  ASSERT_TRUE(StartAndReachBackingUp());
  const std::string home = base + "/home";
  const std::string path = home + "/report.bin";
  const std::string secret = qb::test::MakeData(3 * kUploadChunkSize, 77);
  ASSERT_EQ(0, ::mkdir(home.c_str(), 0755));
  ASSERT_EQ(0, ::chown(home.c_str(), kUser, kUser));
  ASSERT_TRUE(qb::test::WriteTextFile(path, secret));
  ASSERT_EQ(0, ::chmod(path.c_str(), 0600));
  MakeJobs(path, [path, home] {
    struct stat held {};
    ASSERT_EQ(0, ::stat(path.c_str(), &held));
    ASSERT_EQ(0, std::rename(path.c_str(), (home + "/moved.bin").c_str()));
    ASSERT_TRUE(qb::test::WriteTextFile(path, std::string(static_cast<size_t>(held.st_size), 'd')));
    ASSERT_EQ(0, ::chown(path.c_str(), kUser, kUser));
    ASSERT_EQ(0, ::chmod(path.c_str(), 0644));
    const struct timespec times[2] = {held.st_atim, held.st_mtim};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, 0));
  }, SwapAt::kDataHeld);
  const ClientEvents::Job job = RunBackup(path, 1, route.force, route.second);
  EXPECT_EQ(jrCompletedOk, job.result);
  const auto stored = m_storage->Versions(path);
  ASSERT_EQ(1u, stored.size());
  const bool rootsData = route.force != 0;
  EXPECT_TRUE(stored[0].data == (rootsData ? secret : std::string(secret.size(), 'd')));
  EXPECT_EQ(rootsData ? "root" : "nobody", stored[0].owner);
  uint32_t mode = 0;
  ASSERT_TRUE(qb::platform::ModeOfAttributes(static_cast<uint32_t>(stored[0].attributes), mode));
  EXPECT_EQ(rootsData ? 0600u : 0644u, mode);
  EXPECT_TRUE(qb::test::WaitUntil([] { return !CShadowCopyHelper::IsBusy(); }));
}

// Whether others may reach a version is judged on the folders the file held lies in, not on
// what its path names a moment later: a root-only folder exchanged for a user's open folder once
// the data is held leaves root's bytes stored as a version no one else may restore. Without the
// exchange the same file in an open folder is reachable, so the row tells the two apart.
TEST_P(BackupLinks, AFolderExchangedOnceTheDataIsHeldLeavesTheVersionOutOfOthersReach) {
  const Route route = GetParam();
  qb::test::LoopMount mount;
  std::string why;
  const std::string base = RouteFolder(mount, why);
  if (base.empty()) GTEST_SKIP() << why;
  // The folders above it open to others, as a home folder's are.
  ASSERT_TRUE(qb::test::LetOthersPassThrough(base)) << base;
  ASSERT_TRUE(StartAndReachBackingUp());
  int n = 0;
  for (const bool exchanged : {false, true}) {
    SCOPED_TRACE(exchanged ? "exchanged" : "open folder");
    const std::string dir = base + "/reach" + std::to_string(n++);
    const std::string locked = dir + "/locked";
    const std::string open = dir + "/open";
    const std::string secret = qb::test::MakeData(3 * kUploadChunkSize, 90 + n);
    ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(locked.c_str(), exchanged ? 0700 : 0755));
    ASSERT_EQ(0, ::mkdir(open.c_str(), 0755));
    ASSERT_EQ(0, ::chown(open.c_str(), kUser, kUser));
    const std::string path = locked + "/secret.bin";
    ASSERT_TRUE(qb::test::WriteTextFile(path, secret));
    ASSERT_EQ(0, ::chmod(path.c_str(), 0644));
    bool swapped = false;
    MakeJobs(path, exchanged ? std::function<void()>([&] {
      swapped = ::renameat2(AT_FDCWD, locked.c_str(), AT_FDCWD, open.c_str(), RENAME_EXCHANGE) == 0;
    }) : std::function<void()>(), SwapAt::kDataHeld);
    const size_t done = m_events->Completed().size();
    const ClientEvents::Job job = RunBackup(path, 1, route.force, route.second);
    if (exchanged && !swapped) GTEST_SKIP() << "this file system cannot exchange two folders";
    ASSERT_EQ(jrCompletedOk, job.result);
    ASSERT_GT(m_events->Completed().size(), done);
    const CStoredVersion stored = m_events->Completed()[done].stored;
    EXPECT_TRUE(stored.known);
    // Unknown after the exchange, which a restore for another user refuses.
    EXPECT_EQ(exchanged ? -1 : 1, stored.othersReach);
    const auto versions = m_storage->Versions(path);
    ASSERT_EQ(1u, versions.size());
    EXPECT_EQ(secret, versions[0].data);
    EXPECT_TRUE(qb::test::WaitUntil([] { return !CShadowCopyHelper::IsBusy(); }));
  }
}

INSTANTIATE_TEST_SUITE_P(Routes, BackupLinks,
                         testing::Values(Route{"FirstGeneration", 0, 0}, Route{"SecondGeneration", 1, 0},
                                         Route{"ForcedSnapshot", 0, 1}, Route{"ForcedSnapshotSecond", 1, 1}),
                         [](const testing::TestParamInfo<Route>& info) { return std::string(info.param.name); });

}  // namespace
