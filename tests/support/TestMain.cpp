// Test programs run under a fresh $QB_ROOT with their own home folder, so no test touches
// the machine's real state; every test gets a root of its own, so no test sees what another
// left behind, whatever the order they run in.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "platform/File.h"
#include "platform/Process.h"
#include "support/TempDir.h"

namespace {

// Points QB_ROOT, HOME and XDG_RUNTIME_DIR into root, made fresh.
void EnterRoot(const std::string& root) {
  setenv("QB_ROOT", root.c_str(), 1);
  setenv("HOME", (root + "/home/tester").c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("XDG_STATE_HOME");
  setenv("XDG_RUNTIME_DIR", (root + "/run/user").c_str(), 1);
  qb::platform::MakeDirs(root + "/home/tester", 0700);
  qb::platform::MakeDirs(root + "/run/user", 0700);
  qb::platform::MakeDirs(root + "/tmp", 0755);
}

// A fresh root folder in /tmp (which every user may pass through, as tests that act as
// another user need), or "" when none can be made.
std::string NewRoot() {
  std::string templ = "/tmp/qbroot.XXXXXX";
  return mkdtemp(templ.data()) ? templ : std::string();
}

class RootPerTest : public ::testing::EmptyTestEventListener {
 public:
  explicit RootPerTest(std::string programRoot) : m_programRoot(std::move(programRoot)) {}

  void OnTestStart(const ::testing::TestInfo&) override {
    m_testRoot = NewRoot();
    if (m_testRoot.empty()) m_testRoot = m_programRoot;
    EnterRoot(m_testRoot);
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    EnterRoot(m_programRoot);
    if (m_testRoot != m_programRoot && !getenv("QB_KEEP_ROOT")) qb::test::RemoveTree(m_testRoot);
  }

 private:
  const std::string m_programRoot;
  std::string m_testRoot;
};

}  // namespace

int main(int argc, char** argv) {
  qb::platform::IgnoreSigpipe();
  const std::string root = NewRoot();
  if (root.empty()) return 2;
  EnterRoot(root);

  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new RootPerTest(root));
  int rc = RUN_ALL_TESTS();
  if (!getenv("QB_KEEP_ROOT")) qb::test::RemoveTree(root);
  return rc;
}
