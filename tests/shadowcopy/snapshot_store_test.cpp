// The checked copy, the last way to a snapshot: a copy counts only when the file did not
// change while it was made.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/Guid.h"
#include "shadowcopy/CSnapshotStore.h"
#include "support/LoopMount.h"
#include "support/TempDir.h"

namespace {

using qb::test::ReadTextFile;
using qb::test::WriteTextFile;

void Append(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

TEST(SnapshotStoreCopy, CopiesAgainWhileTheFileChangesAndGivesUpAfterTheLastTry) {
  qb::test::LoopMount mount;
  std::string reason = mount.Mount("ext4");  // no reflinks, so the copy is used
  if (!reason.empty()) GTEST_SKIP() << reason;
  const std::string volume = mount.Path() + "/";
  const std::string file = mount.Path() + "/log.txt";

  struct Case {
    const char* name;
    int changedAttempts;  // the file changes during this many copies
    int result;
    int copies;
    const char* content;
  };
  const Case cases[] = {
      {"changes once", 1, 0, 2, "line 1\nline 2\n"},
      {"keeps changing", 99, EBUSY, 3, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteTextFile(file, "line 1\n"));
    const auto set = qb::platform::NewGuid();
    ASSERT_EQ(0, CSnapshotStore::CreateSet(volume, set));
    int copies = 0;
    CSnapshotStore::Options options;
    options.copyTries = 3;
    options.copyPauseMs = 0;
    options.afterCopy = [&](int attempt) {
      ++copies;
      if (attempt <= c.changedAttempts) Append(file, "line " + std::to_string(attempt + 1) + "\n");
    };
    CSnapshotStore::Snapshot snapshot;
    EXPECT_EQ(c.result, CSnapshotStore::TakeSnapshot(volume, set, qb::platform::NewGuid(),
                                                     mount.Path(), "log.txt", options, snapshot));
    EXPECT_EQ(c.copies, copies);
    if (c.content) {
      EXPECT_EQ(CSnapshotStore::Method::kCopy, snapshot.method);
      EXPECT_EQ(c.content, ReadTextFile(snapshot.shadowPath));
    }
    EXPECT_EQ(0, CSnapshotStore::DeleteSet(volume, set));
  }
}

}  // namespace
