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

}  // namespace
