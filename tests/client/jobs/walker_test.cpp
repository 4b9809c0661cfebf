/*
 * Walks a small folder tree on disk with CDirWalker and checks the order of the calls its visitor
 * gets and what is left on disk afterwards. The fixture builds a fresh tree per test, with a
 * symbolic link that leads out of it. Recorder turns the calls into strings that can be compared,
 * while CDeleteVisitor is run for its effect on the files. The deletion tests depend on file
 * modes, so the last one is skipped for root.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "PipelineTestSupport.h"
#include "client/jobs/CDirWalker.h"
#include "common/FileHelpers.h"
#include "support/TempDir.h"

using namespace QuilletBackup_Client;

namespace {

// Records the walk as a list of events, relative to the root.
class Recorder : public CStorageVisitor {
 public:
  Recorder(std::string root, std::string skip = "") : m_root(std::move(root)), m_skip(std::move(skip)) {}
  int EnterDirectory(const std::string& folder) override {
    events.push_back("enter " + Rel(folder));
    // Nonzero asks the walker to pass over the folder's contents; LeaveDirectory is still expected
    // for it, as the partial walk below checks.
    return Rel(folder) == m_skip ? 1 : 0;
  }
  void LeaveDirectory(const std::string& folder) override { events.push_back("leave " + Rel(folder)); }
  void VisitFile(const std::string& folder, const std::string& name) override {
    events.push_back("file " + Rel(folder) + "/" + name);
  }
  std::vector<std::string> events;

 private:
  // Cuts the root and the slash after it: with root "/t/root", "/t/root/sub/b" gives "sub/b". The
  // root itself is no longer than m_root and gives ".".
  std::string Rel(const std::string& p) const { return p.size() > m_root.size() ? p.substr(m_root.size() + 1) : "."; }
  std::string m_root, m_skip;
};

class Walker : public ::testing::Test {
 protected:
  void SetUp() override {
    m_root = m_dir.File("root");
    ASSERT_EQ(mkdir(m_root.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((m_root + "/sub").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((m_root + "/sub/deeper").c_str(), 0700), 0);
    ASSERT_TRUE(qb::test::WriteTextFile(m_root + "/a", "a"));
    ASSERT_TRUE(qb::test::WriteTextFile(m_root + "/sub/b", "b"));
    ASSERT_TRUE(qb::test::WriteTextFile(m_root + "/sub/deeper/c", "c"));
    // Read-only, so the deletion test also covers a file its owner may not write.
    ASSERT_EQ(chmod((m_root + "/sub/b").c_str(), 0400), 0);
    // A link to a folder outside the tree, with a file that must survive.
    ASSERT_EQ(mkdir(m_dir.File("outside").c_str(), 0700), 0);
    ASSERT_TRUE(qb::test::WriteTextFile(m_dir.File("outside/precious"), "p"));
    ASSERT_EQ(symlink(m_dir.File("outside").c_str(), (m_root + "/sub/out").c_str()), 0);
  }
  qb::test::TempDir m_dir;
  std::string m_root;
};

TEST_F(Walker, VisitsDepthFirstWithoutFollowingLinks) {
  Recorder rec(m_root);
  // The slash at the end must not show in the reported paths, or the root would not come out as
  // ".".
  CDirWalker walker(m_root + "/", &rec);
  ASSERT_TRUE(walker.Walk());
  // Every file before its folder is left, every folder left before its parent.
  auto pos = [&](const std::string& e) {
    for (size_t i = 0; i < rec.events.size(); ++i) if (rec.events[i] == e) return static_cast<int>(i);
    ADD_FAILURE() << "missing " << e;
    return -1;
  };
  // Three folders entered and left make six events; a, b, c and the link make four.
  EXPECT_EQ(rec.events.size(), 10u);
  EXPECT_EQ(pos("enter ."), 0);
  EXPECT_EQ(pos("leave ."), 9);
  EXPECT_LT(pos("file sub/deeper/c"), pos("leave sub/deeper"));
  EXPECT_LT(pos("leave sub/deeper"), pos("leave sub"));
  EXPECT_LT(pos("file sub/out"), pos("leave sub"));  // the link is shown as a file
  EXPECT_LT(pos("enter sub"), pos("file sub/b"));
  // Called only for its failure when the event is missing.
  pos("file ./a");

  Recorder skipping(m_root, "sub");
  CDirWalker partial(m_root, &skipping);
  ASSERT_TRUE(partial.Walk());
  // Drops the root's own enter and leave. The rest is sorted because the order of siblings in a
  // folder is not fixed.
  std::vector<std::string> inner(skipping.events.begin() + 1, skipping.events.end() - 1);
  std::sort(inner.begin(), inner.end());
  EXPECT_EQ(inner, (std::vector<std::string>{"enter sub", "file ./a", "leave sub"}));
  EXPECT_EQ(skipping.events.front(), "enter .");
  EXPECT_EQ(skipping.events.back(), "leave .");
}

TEST_F(Walker, RefusesWhatIsNotAFolder) {
  for (std::string bad : {m_dir.File("missing"), m_root + "/a", m_root + "/sub/out", std::string()}) {
    Recorder rec(m_root);
    CDirWalker walker(bad, &rec);
    EXPECT_FALSE(walker.Walk()) << bad;
    EXPECT_TRUE(rec.events.empty()) << bad;
  }
  CDirWalker noVisitor(m_root, nullptr);
  EXPECT_TRUE(noVisitor.Walk());
}

TEST_F(Walker, DeleteVisitorRemovesTreeButNothingOutside) {
  // With 0 the files go and the folders stay; with 1 the folders go too, the root included.
  CDeleteVisitor filesOnly(0);
  ASSERT_TRUE(CDirWalker(m_root, &filesOnly).Walk());
  EXPECT_TRUE(IsDirectoryLong(m_root + "/sub/deeper"));
  EXPECT_NE(access((m_root + "/sub/b").c_str(), F_OK), 0);
  EXPECT_NE(access((m_root + "/sub/deeper/c").c_str(), F_OK), 0);

  ASSERT_TRUE(qb::test::WriteTextFile(m_root + "/sub/again", "x"));
  ASSERT_EQ(chmod((m_root + "/sub/again").c_str(), 0400), 0);
  CDeleteVisitor everything(1);
  ASSERT_TRUE(CDirWalker(m_root, &everything).Walk());
  EXPECT_NE(access(m_root.c_str(), F_OK), 0);
  EXPECT_EQ(qb::test::ReadTextFile(m_dir.File("outside/precious")), "p");
}

TEST_F(Walker, UndeletableEntriesAreReportedAndTheWalkGoesOn) {
  if (geteuid() == 0) GTEST_SKIP() << "root may delete anything";
  // Without write permission on deeper, c cannot be removed, so deeper, sub and the root stay
  // non-empty and fail in turn.
  ASSERT_EQ(chmod((m_root + "/sub/deeper").c_str(), 0500), 0);
  testing::internal::CaptureStdout();
  CDeleteVisitor everything(1);
  EXPECT_TRUE(CDirWalker(m_root, &everything).Walk());
  std::string out = testing::internal::GetCapturedStdout();
  // Gives the permission back before the checks, so the tree can be removed whatever they find.
  chmod((m_root + "/sub/deeper").c_str(), 0700);
  EXPECT_NE(out.find("could not delete file " + m_root + "/sub/deeper/c err: "), std::string::npos) << out;
  EXPECT_NE(out.find("could not delete directory " + m_root + "/sub/deeper err: "), std::string::npos);
  EXPECT_NE(out.find("could not delete directory " + m_root + " err: "), std::string::npos);
}

}  // namespace
