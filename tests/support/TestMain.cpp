// Test programs run under a fresh $QB_ROOT with their own home folder, so no test touches
// the machine's real state.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "platform/File.h"
#include "platform/Process.h"
#include "support/TempDir.h"

int main(int argc, char** argv) {
  qb::platform::IgnoreSigpipe();
  std::string templ = "/tmp/qbroot.XXXXXX";
  if (!mkdtemp(templ.data())) return 2;
  const std::string root = templ;
  setenv("QB_ROOT", root.c_str(), 1);
  setenv("HOME", (root + "/home/tester").c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("XDG_STATE_HOME");
  setenv("XDG_RUNTIME_DIR", (root + "/run/user").c_str(), 1);
  qb::platform::MakeDirs(root + "/home/tester", 0700);
  qb::platform::MakeDirs(root + "/run/user", 0700);
  qb::platform::MakeDirs(root + "/tmp", 0755);

  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  if (!getenv("QB_KEEP_ROOT")) qb::test::RemoveTree(root);
  return rc;
}
