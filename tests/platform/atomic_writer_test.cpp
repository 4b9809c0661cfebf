#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/File.h"
#include "support/TempDir.h"

namespace {

using qb::platform::AtomicFileWriter;
using qb::platform::AtomicWriteStep;

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(AtomicFileWriter, WritesInPiecesAndLeavesNothingBehindUncommitted) {
  qb::test::TempDir dir;
  const std::string path = dir.File("f");
  {
    AtomicFileWriter writer;
    ASSERT_TRUE(writer.Open(path));
    ASSERT_TRUE(writer.Write("one "));
    ASSERT_TRUE(writer.Write("two"));
    ASSERT_TRUE(writer.Commit());
  }
  EXPECT_EQ(qb::test::ReadTextFile(path), "one two");
  {
    AtomicFileWriter writer;
    ASSERT_TRUE(writer.Open(path));
    ASSERT_TRUE(writer.Write("half"));
  }
  EXPECT_EQ(qb::test::ReadTextFile(path), "one two");
  EXPECT_FALSE(Exists(path + ".~tmp"));
}

TEST(AtomicFileWriter, NamesTheFailedStep) {
  qb::test::TempDir dir;
  AtomicWriteStep step = AtomicWriteStep::kNone;
  EXPECT_FALSE(qb::platform::WriteFileAtomic(dir.File("no/such/x"), "x", 0600, &step));
  EXPECT_EQ(step, AtomicWriteStep::kOpen);
  const std::string folder = dir.File("folder");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  EXPECT_FALSE(qb::platform::WriteFileAtomic(folder, "x", 0600, &step));
  EXPECT_EQ(step, AtomicWriteStep::kRename);
  EXPECT_FALSE(Exists(folder + ".~tmp"));
}

}  // namespace
