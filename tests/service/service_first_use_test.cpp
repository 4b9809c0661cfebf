// The built QBService against the test peer as a new user meets it: a backup root where a
// user might put one, the first walk of the disk as the user programs see it, and a file whose
// immediate backup fails.
#include <gtest/gtest.h>

#include <string>

#include "ServicePeerProgram.h"
#include "platform/File.h"
#include "support/WaitUntil.h"

using qb::test::WaitUntil;

namespace {

class ServiceFirstUse : public qb::test::ServicePeerProgram {};

TEST_F(ServiceFirstUse, ABackupRootInATempFolderIsBackedUpWithItsSubfolders) {
  const std::string root = Root() + "/tmp/drop/";
  ASSERT_TRUE(qb::platform::MakeDirs(root + "sub", 0755));
  ASSERT_TRUE(qb::test::WriteTextFile(root + "top.txt", "at the top\n"));
  ASSERT_TRUE(qb::test::WriteTextFile(root + "sub/inner.txt", "in a subfolder\n"));
  StoreValue("Settings", "BackupRoot", "sz:" + root);
  ASSERT_TRUE(StartService()) << m_service.Output() << m_service.Errors();
  EXPECT_TRUE(WaitForVersions(root + "top.txt", 1)) << "the file at the top was not backed up";
  EXPECT_TRUE(WaitForVersions(root + "sub/inner.txt", 1)) << "the file in the subfolder was not backed up";
}

// Reply 19 from its printed line: item n of the message (after the sender) at index n + 1.
struct StatsReply {
  int files = -1;
  int scanState = -1;
  int scanFiles = -1;
  std::string scanFolder;
};

TEST_F(ServiceFirstUse, TheFirstWalkShowsInTheStatisticsWithHowFarItIsUntilItEnds) {
  constexpr int kFiles = 40;
  for (int i = 0; i < kFiles; ++i) {
    ASSERT_TRUE(qb::platform::MakeDirs(Sample() + "/part" + std::to_string(i % 4), 0755));
    ASSERT_TRUE(qb::test::WriteTextFile(Sample() + "/part" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".txt",
                                        "file " + std::to_string(i) + "\n"));
  }
  // A walk slow enough to be seen under way: one file every 100 ms.
  StoreValue("State", "STNumFilesGet", "dword:00000001");
  StoreValue("State", "STWakeupMsFast", "dword:00000064");
  ASSERT_TRUE(StartService()) << m_service.Output() << m_service.Errors();

  auto stats = [&] {
    StatsReply reply;
    const qb::test::PipeItems items = Ask({"18"}).First();
    if (items.size() < 18 || items[0] != "19") return reply;
    reply.files = std::stoi(items[2]);
    reply.scanState = std::stoi(items[15]);
    reply.scanFiles = std::stoi(items[16]);
    reply.scanFolder = items[17];
    return reply;
  };
  StatsReply during;
  ASSERT_TRUE(WaitUntil([&] {
    during = stats();
    return during.scanState == 101 && during.scanFiles > 0;
  }, 60000)) << "the first walk was not reported under way";
  EXPECT_LT(during.scanFiles, kFiles);
  EXPECT_EQ(during.scanFolder.rfind(Sample() + "/part", 0), 0u) << during.scanFolder;

  StatsReply after;
  ASSERT_TRUE(WaitUntil([&] {
    after = stats();
    return after.scanState != 101 && after.scanState != -1;
  }, 120000)) << "the first walk did not end";
  EXPECT_EQ(after.files, kFiles);
  EXPECT_EQ(after.scanFiles, kFiles) << "the files the walk examined";
}

}  // namespace
