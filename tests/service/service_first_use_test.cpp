// The built QBService against the test peer as a new user meets it: a backup root where a
// user might put one, the first walk of the disk as the user programs see it, and a file whose
// immediate backup fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "ServiceProgram.h"
#include "platform/File.h"
#include "support/WaitUntil.h"

using qb::test::WaitUntil;

namespace {

// Reply 19 as qb_pipe_client prints it: item n of the message (after the sender) at index n + 1.
struct StatsReply {
  int files = -1;
  int scanState = -1;
  int scanFiles = -1;
  std::string scanFolder;
};

class ServiceFirstUse : public qb::test::ServiceProgramTest {
 protected:
  StatsReply Stats() {
    StatsReply reply;
    const qb::test::PipeItems items = Ask({"18"}).First();
    if (items.size() < 17 || items[0] != "19") return reply;
    reply.files = std::stoi(items[2]);
    reply.scanState = std::stoi(items[15]);
    reply.scanFiles = std::stoi(items[16]);
    if (items.size() > 17) reply.scanFolder = items[17];  // an empty last item prints as none
    return reply;
  }

  // Files in four folders of the sample, walked slowly enough to be seen under way: one file
  // every 100 ms.
  void MakeSlowWalk(int files) {
    for (int i = 0; i < files; ++i) {
      const std::string folder = Sample() + "/part" + std::to_string(i % 4);
      ASSERT_TRUE(qb::platform::MakeDirs(folder, 0755));
      const std::string name = "f" + std::to_string(i) + ".txt";
      ASSERT_TRUE(qb::test::WriteTextFile(folder + "/" + name, "file " + std::to_string(i) + "\n"));
    }
    StoreValue("State", "STNumFilesGet", "dword:00000001");
    StoreValue("State", "STWakeupMsFast", "dword:00000064");
  }
};

TEST_F(ServiceFirstUse, ABackupRootInATempFolderIsBackedUpWithItsSubfolders) {
  const std::string root = Root() + "/tmp/drop/";
  ASSERT_TRUE(qb::platform::MakeDirs(root + "sub", 0755));
  ASSERT_TRUE(qb::test::WriteTextFile(root + "top.txt", "at the top\n"));
  ASSERT_TRUE(qb::test::WriteTextFile(root + "sub/inner.txt", "in a subfolder\n"));
  StoreValue("Settings", "BackupRoot", "sz:" + root);
  ASSERT_TRUE(StartService()) << m_program.Output();
  EXPECT_TRUE(WaitForVersions(root + "top.txt", 1)) << "the file at the top was not backed up";
  EXPECT_TRUE(WaitForVersions(root + "sub/inner.txt", 1)) << "the file in the subfolder was not backed up";
}

TEST_F(ServiceFirstUse, TheFirstWalkShowsInTheStatisticsWithHowFarItIsUntilItEnds) {
  constexpr int kFiles = 40;
  MakeSlowWalk(kFiles);
  ASSERT_TRUE(StartService()) << m_program.Output();

  StatsReply during;
  ASSERT_TRUE(WaitUntil([&] {
    during = Stats();
    return during.scanState == 101 && during.scanFiles > 0;
  }, 60000)) << "the first walk was not reported under way";
  EXPECT_LT(during.scanFiles, kFiles);
  EXPECT_EQ(during.scanFolder.rfind(Sample() + "/part", 0), 0u) << during.scanFolder;

  StatsReply after;
  ASSERT_TRUE(WaitUntil([&] {
    after = Stats();
    return after.scanState != 101 && after.scanState != -1;
  }, 120000)) << "the first walk did not end";
  EXPECT_EQ(after.files, kFiles);
  EXPECT_EQ(after.scanFiles, kFiles) << "the files the walk examined";
}

// A service stopped before it was set up, and started again: once set up, its walk is shown as
// the first walk until it ends.
TEST_F(ServiceFirstUse, ARestartBeforeTheSetUpLeavesTheFirstWalkToCome) {
  MakeSlowWalk(40);
  ASSERT_TRUE(m_program.Start(false)) << m_program.Output();
  EXPECT_EQ(Stats().scanState, 101) << "the first walk is still to come";
  ASSERT_EQ(m_program.Stop(), 0);

  ASSERT_TRUE(StartService()) << m_program.Output();
  StatsReply walking;
  ASSERT_TRUE(WaitUntil([&] {
    walking = Stats();
    return walking.scanFiles > 0 || walking.scanState == 103;
  }, 60000)) << "no walk began";
  EXPECT_EQ(walking.scanState, 101) << "the walk after the set-up is the first walk";
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A file that changes while every copy of it is made cannot be backed up; when the user asked
// for it at once, its first failure shows: the status query answers failed, the statistics
// flag failed files and the list of failed files names it.
TEST_F(ServiceFirstUse, AFileWhoseImmediateBackupFailsShowsAsFailedAtOnce) {
  // Only the request makes it due.
  StoreValue("UserSetings", "FileDebounceTime", "dword:0000003c");
  const std::string path = Root() + "/elsewhere/busy.log";
  constexpr size_t kSize = 16 << 20;
  ASSERT_TRUE(qb::platform::MakeDirs(Root() + "/elsewhere", 0755));
  ASSERT_TRUE(qb::test::WriteTextFile(path, std::string(kSize, 'a')));
  ASSERT_TRUE(StartService()) << m_program.Output();
  auto status = [&] {
    const qb::test::PipeItems items = Ask({"6", "i:1", "s:" + path}).First();
    return items.size() > 3 && items[0] == "7" ? std::stoi(items[3]) : -1;
  };
  ASSERT_EQ(Ask({"8", "s:" + path}).exitCode, 0);
  ASSERT_TRUE(WaitUntil([&] { return status() == 1; }, 60000)) << "the file was not taken into the backup";
  // The job source's first turn retries every failed file; the failure comes after it.
  ASSERT_TRUE(WaitUntil([&] {
    return qb::test::ReadTextFile(DataDir() + "QBService.log").find("DoRetryFailed() Resetting failed counts") !=
           std::string::npos;
  }, 60000));

  std::atomic<bool> stop{false};
  std::thread writer([&] {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    for (size_t n = 0; fd >= 0 && !stop.load(); ++n) {
      if (::pwrite(fd, "b", 1, static_cast<off_t>(n * 4099 % kSize)) != 1) break;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    if (fd >= 0) ::close(fd);
  });
  ASSERT_EQ(Ask({"12", "s:" + path}).exitCode, 0);
  const bool failed = WaitUntil([&] { return status() == 3; }, qb::test::ServiceProgram::kTransferWaitMs);
  const std::string log = qb::test::ReadTextFile(DataDir() + "QBService.log");
  stop = true;
  writer.join();
  ASSERT_TRUE(failed) << "the failed backup did not show";
  EXPECT_EQ(Count(log, "file changed during every copy: " + path), 1u) << "failed at the first failure";

  EXPECT_TRUE(WaitUntil([&] {
    const qb::test::PipeItems items = Ask({"18"}).First();
    return items.size() > 14 && items[14] == "1";
  }, 30000)) << "the statistics do not flag failed files";
  EXPECT_NE(qb::test::ReadTextFile(DataDir() + "BackupErrors.log").find("|" + path + "|32|"), std::string::npos);
  EXPECT_EQ(status(), 3) << "still failed once the file stopped changing";
}

}  // namespace
