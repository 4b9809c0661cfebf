/*
 * Checks that a change notice from the service reaches the file manager's own objects. The fake
 * service sends notices by path, the extension invalidates the matching file, folder or root, and
 * a later emblem query shows the new state.
 */
#include <gtest/gtest.h>

#include "ShellExtHost.h"

using namespace qb::test;

namespace {

class RefreshTest : public ShellExtTest {
 protected:
  void SetUp() override {
    SetUpConnected();
  }
};

TEST_F(RefreshTest, AShellNoticeInvalidatesTheFileOrFolderNautilusHolds) {
  NautilusFileInfo* file = File("/home/tester/docs/a.txt");
  NautilusFileInfo* folder = File("/home/tester/docs", true);
  NautilusFileInfo* root = File("/", true);
  NautilusFileInfo* other = File("/home/tester/docs/b.txt");

  // The result counts the clients reached, not the files matched, so a path nobody shows also
  // gives 1.
  EXPECT_EQ(fake.ShellNotice("/home/tester/docs/a.txt"), 1);
  EXPECT_EQ(fake.ShellNotice("/home/tester/docs/"), 1);
  EXPECT_EQ(fake.ShellNotice("/"), 1);
  EXPECT_EQ(fake.ShellNotice("/home/tester/not-shown.txt"), 1);
  ASSERT_TRUE(PumpUntil(
      [&] { return InvalidationsOf(file) == 1 && InvalidationsOf(folder) == 1 && InvalidationsOf(root) == 1; }));
  // Read only after the three expected invalidations arrived, so the notices had time to reach the
  // extension.
  EXPECT_EQ(InvalidationsOf(other), 0);

  // Once invalidated, the file manager asks again and the emblem follows the new state.
  fake.SetStatus("/home/tester/docs/a.txt", StatusScript{3, 0, 0, true});
  EmblemUpdate update(ext->infoProvider, file);
  ASSERT_TRUE(PumpUntil([&] { return update.Completed(); }));
  EXPECT_EQ(EmblemsOf(file), std::vector<std::string>{"quilletbackup-failed"});
}

}  // namespace
