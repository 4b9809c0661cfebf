#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "platform/File.h"
#include "platform/FileSnapshot.h"
#include "support/TempDir.h"

namespace {

using qb::platform::AtomicFileWriter;
using qb::platform::AtomicWriteStep;

// The names in a folder, "." and ".." left out.
std::set<std::string> Entries(const std::string& folder) {
  std::set<std::string> names;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.insert(name);
    }
    ::closedir(d);
  }
  return names;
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
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  {
    AtomicFileWriter writer;
    ASSERT_TRUE(writer.Open(path));
    ASSERT_TRUE(writer.Write("half"));
    EXPECT_EQ(Entries(dir.Path()).size(), 2u) << "the temporary file lies beside its target";
  }
  EXPECT_EQ(qb::test::ReadTextFile(path), "one two");
  EXPECT_EQ(Entries(dir.Path()), std::set<std::string>{"f"});
}

// A copy made piece by piece is the source byte for byte, replaces its target whole with the
// mode asked for, and a source that cannot be read leaves the target as it was.
TEST(AtomicFileWriter, CopiesAFileWholeInPieces) {
  qb::test::TempDir dir;
  std::string data;
  for (int i = 0; data.size() < 300000; ++i) data += "line " + std::to_string(i) + "\r\n";
  qb::test::WriteTextFile(dir.File("from"), data);
  qb::test::WriteTextFile(dir.File("to"), "old");
  ASSERT_TRUE(qb::platform::CopyFileAtomic(dir.File("from"), dir.File("to"), 0640));
  EXPECT_EQ(qb::test::ReadTextFile(dir.File("to")), data);
  struct stat st {};
  ASSERT_EQ(::stat(dir.File("to").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(::symlink(dir.File("from").c_str(), dir.File("link").c_str()), 0);
  for (const char* source : {"missing", "link"}) {
    SCOPED_TRACE(source);
    EXPECT_FALSE(qb::platform::CopyFileAtomic(dir.File(source), dir.File("to")));
    EXPECT_EQ(qb::test::ReadTextFile(dir.File("to")), data);
  }
  EXPECT_EQ(Entries(dir.Path()), (std::set<std::string>{"from", "to", "link"}));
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
  EXPECT_EQ(Entries(dir.Path()), std::set<std::string>{"folder"});
}

TEST(AtomicFileWriter, TwoWritersOfOnePathNeverMix) {
  qb::test::TempDir dir;
  const std::string path = dir.File("shared");
  AtomicFileWriter first, second;
  ASSERT_TRUE(first.Open(path));
  ASSERT_TRUE(second.Open(path));
  ASSERT_TRUE(first.Write(std::string(1000, 'a')));
  ASSERT_TRUE(second.Write("bb"));
  ASSERT_TRUE(first.Commit());
  EXPECT_EQ(qb::test::ReadTextFile(path), std::string(1000, 'a'));
  ASSERT_TRUE(second.Commit());
  EXPECT_EQ(qb::test::ReadTextFile(path), "bb");
  EXPECT_EQ(Entries(dir.Path()), std::set<std::string>{"shared"});
}

TEST(AtomicFileWriter, NothingPlantedBesideTheTargetIsWaitedOnOrFollowed) {
  qb::test::TempDir dir;
  const std::string path = dir.File("target");
  const std::string victim = dir.File("victim");
  ASSERT_TRUE(qb::test::WriteTextFile(victim, "keep"));
  // The names a fixed temporary scheme would use: a fifo would block the open for ever.
  ASSERT_EQ(::mkfifo((path + ".~tmp").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(victim.c_str(), (path + ".~tmp.00000000").c_str()), 0);
  ASSERT_TRUE(qb::platform::WriteFileAtomic(path, "new", 0640));
  EXPECT_EQ(qb::test::ReadTextFile(path), "new");
  EXPECT_EQ(qb::test::ReadTextFile(victim), "keep");
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(Entries(dir.Path()).size(), 4u);
}

TEST(AtomicFileWriter, CommitWithoutReplaceKeepsAFileMadeFirst) {
  qb::test::TempDir dir;
  const std::string path = dir.File("once");
  AtomicFileWriter late;
  ASSERT_TRUE(late.Open(path));
  ASSERT_TRUE(late.Write("late"));
  ASSERT_TRUE(qb::platform::WriteFileAtomic(path, "first"));
  EXPECT_FALSE(late.Commit(false));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(late.FailedStep(), AtomicWriteStep::kRename);
  EXPECT_EQ(qb::test::ReadTextFile(path), "first");
  EXPECT_EQ(Entries(dir.Path()), std::set<std::string>{"once"});
}

// What a writer killed before its commit leaves (its temporary file) is removed by the start of
// the program that owns the folder; nothing else is: no other name, no link or what it leads
// to, no folder, and below the folder only when asked.
TEST(AtomicFileWriter, TheTemporariesOfWritersKilledBeforeTheirCommitAreRemovedAndNothingElse) {
  qb::test::TempDir dir;
  const std::string top = dir.Path() + "/data";
  const std::string away = dir.Path() + "/away";
  ASSERT_TRUE(qb::platform::MakeDirs(top + "/cache/deep", 0700));
  ASSERT_TRUE(qb::platform::MakeDirs(away, 0700));
  // Writers killed while they write, in the folder and below it.
  for (const std::string& target : {top + "/listing", top + "/cache/deep/entry.sig"}) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      AtomicFileWriter writer;
      const bool wrote = writer.Open(target) && writer.Write("half of it");
      ::_exit(wrote ? 9 : 1);  // as a kill: no destructor runs
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9);
  }
  std::vector<std::string> left;
  for (const std::string& folder : {top, top + "/cache/deep"}) {
    for (const std::string& name : Entries(folder)) {
      if (qb::platform::IsAtomicTempName(name)) left.push_back(folder + "/" + name);
    }
  }
  ASSERT_EQ(left.size(), 2u);
  // Names alike that are none of the writer's, a link and a folder of its form, a link to a
  // folder that holds one.
  const std::vector<std::string> kept = {"listing.~tmp", "listing.~tmp.0123456", "listing.~tmp.0123456G",
                                         "listing.~tmp.0123456789", ".~tmp.01234567", "listing~tmp.01234567"};
  for (const std::string& name : kept) ASSERT_TRUE(qb::test::WriteTextFile(top + "/" + name, "keep"));
  ASSERT_TRUE(qb::test::WriteTextFile(away + "/x.~tmp.89abcdef", "keep"));
  ASSERT_EQ(::symlink((away + "/x.~tmp.89abcdef").c_str(), (top + "/l.~tmp.01234567").c_str()), 0);
  ASSERT_EQ(::symlink(away.c_str(), (top + "/cache/link").c_str()), 0);
  ASSERT_TRUE(qb::platform::MakeDirs(top + "/d.~tmp.01234567", 0700));

  EXPECT_EQ(qb::platform::RemoveLeftTemporaries(top, false), std::vector<std::string>{left[0]});
  EXPECT_EQ(qb::platform::RemoveLeftTemporaries(top + "/", true), std::vector<std::string>{left[1]});
  EXPECT_TRUE(qb::platform::RemoveLeftTemporaries(top, true).empty());
  std::set<std::string> expected(kept.begin(), kept.end());
  expected.insert({"cache", "d.~tmp.01234567", "l.~tmp.01234567"});
  EXPECT_EQ(Entries(top), expected);
  EXPECT_TRUE(Entries(top + "/cache/deep").empty());
  EXPECT_EQ(qb::test::ReadTextFile(away + "/x.~tmp.89abcdef"), "keep");
}

// Synced or only kept whole, a commit replaces the target with the whole new text and leaves
// no temporary file behind.
class AtomicFileWriterDurability : public ::testing::TestWithParam<qb::platform::Durability> {};

TEST_P(AtomicFileWriterDurability, ReplacesTheTargetWholeAndLeavesNoTemporaryFile) {
  qb::test::TempDir dir;
  const std::string path = dir.File("job");
  ASSERT_TRUE(qb::platform::WriteFileAtomic(path, "old text", 0600, nullptr, GetParam()));
  const std::string text(100000, 'n');
  ASSERT_TRUE(qb::platform::WriteFileAtomic(path, text, 0600, nullptr, GetParam()));
  EXPECT_EQ(qb::test::ReadTextFile(path), text);
  EXPECT_EQ(Entries(dir.Path()), std::set<std::string>{"job"});
}

INSTANTIATE_TEST_SUITE_P(Both, AtomicFileWriterDurability,
                         ::testing::Values(qb::platform::Durability::kSynced, qb::platform::Durability::kWhole));

}  // namespace
