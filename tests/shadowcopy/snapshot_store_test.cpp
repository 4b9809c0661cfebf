// The checked copy, the last way to a snapshot: a copy counts only when the file did not
// change while it was made.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/File.h"
#include "platform/FreeSpace.h"
#include "platform/Guid.h"
#include "shadowcopy/CSnapshotStore.h"
#include "support/LoopMount.h"
#include "support/TempDir.h"

namespace {

using qb::test::ReadTextFile;
using qb::test::WriteTextFile;

// The temporary stream is closed at the end of the statement, so the added text is in the file
// before Append returns and a check made right after it sees the longer file.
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
    // Null where no snapshot is expected; the method and content checks are then left out.
    const char* content;
  };
  const Case cases[] = {
      {"changes once", 1, 0, 2, "line 1\nline 2\n"},
      {"keeps changing", 99, EBUSY, 3, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases share this file, and the hook of the case before has added lines to it.
    ASSERT_TRUE(WriteTextFile(file, "line 1\n"));
    const auto set = qb::platform::NewGuid();
    ASSERT_EQ(0, CSnapshotStore::CreateSet(volume, set));
    int copies = 0;
    CSnapshotStore::Options options;
    options.copyTries = 3;
    options.copyPauseMs = 0;
    // Runs once for each copy. A line added here must still count as a change during that copy,
    // which is what forces the next try.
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
    // Also runs after a failed TakeSnapshot: a set without a finished copy must be deletable too.
    EXPECT_EQ(0, CSnapshotStore::DeleteSet(volume, set));
  }
}

TEST(SnapshotStoreCopy, KeepsTheFilesHolesAndIsNotMadeWhereItWouldBreakTheReserve) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  qb::test::LoopMount mount;
  std::string reason = mount.Mount("ext4", 32 * kMiB);
  if (!reason.empty()) GTEST_SKIP() << reason;
  const std::string volume = mount.Path() + "/";
  // Flushes the file system first, so that pending writes and deletions are settled before the
  // free space is read. EXPECT is used because the ASSERT macros cannot return from a lambda that
  // yields a value.
  auto available = [&] {
    qb::platform::FileHandle top = qb::platform::OpenFile(mount.Path(), O_RDONLY | O_DIRECTORY);
    EXPECT_EQ(syncfs(top.Get()), 0);
    qb::platform::FreeSpace room;
    EXPECT_EQ(qb::platform::GetFreeSpace(mount.Path(), room), 0);
    return room.available;
  };
  struct Case {
    const char* name;
    uint64_t logical;
    // Must not exceed half the logical size, or the second block would run past the end. The first
    // case has 1 MiB at 0 and at 32 MiB with holes between; the second fills its 4 MiB completely.
    uint64_t data;  // at the start and again at half the length
    bool reserveAboveTheRest;  // a reserve the copy cannot leave free
    int result;
  };
  const Case cases[] = {
      {"a sparse file twice the disk's size", 64 * kMiB, kMiB, false, 0},
      {"a copy that would leave less than the reserve", 4 * kMiB, 2 * kMiB, true, ENOSPC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = mount.Path() + "/image.bin";
    std::string content(c.logical, '\0');
    for (uint64_t i = 0; i < c.data; ++i) {
      content[i] = content[c.logical / 2 + i] = static_cast<char>('a' + i % 26);
    }
    {
      qb::platform::FileHandle out = qb::platform::OpenFile(file, O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // Sets the length without allocating blocks, so only the two ranges written below hold data.
      ASSERT_EQ(ftruncate(out.Get(), static_cast<off_t>(c.logical)), 0);
      for (uint64_t at : {uint64_t{0}, c.logical / 2}) {
        ASSERT_EQ(pwrite(out.Get(), content.data() + at, c.data, static_cast<off_t>(at)), static_cast<ssize_t>(c.data));
      }
    }
    const uint64_t before = available();
    CSnapshotStore::Options options;
    if (c.reserveAboveTheRest) {
      // Rounds to a reserve just above what one block of data would leave. With 20 MiB free and 2
      // MiB blocks this gives 19, while the 4 MiB copy would leave only 16.
      options.reserve = {100, static_cast<int32_t>((before - c.data) / kMiB + 1)};
    }
    const auto set = qb::platform::NewGuid();
    ASSERT_EQ(0, CSnapshotStore::CreateSet(volume, set));
    CSnapshotStore::Snapshot snapshot;
    EXPECT_EQ(c.result, CSnapshotStore::TakeSnapshot(volume, set, qb::platform::NewGuid(), mount.Path(),
                                                     "image.bin", options, snapshot));
    if (c.result == 0) {
      EXPECT_EQ(CSnapshotStore::Method::kCopy, snapshot.method);
      // Compared inside EXPECT_TRUE so that a mismatch does not print 64 MiB of content.
      EXPECT_TRUE(ReadTextFile(snapshot.shadowPath) == content);
      struct stat st {};
      ASSERT_EQ(stat(snapshot.shadowPath.c_str(), &st), 0);
      // st_blocks counts units of 512 bytes. The data takes 2 MiB, so 4 MiB leaves room for
      // overhead but not for filled holes.
      EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, 4 * kMiB) << "the holes stay holes";
    } else {
      // The size needed is reported even when the copy is refused: two blocks of 2 MiB, 4 MiB in
      // all.
      EXPECT_EQ(2 * c.data, snapshot.copyBytes);
      // Allows 64 KiB for bookkeeping, far less than the 4 MiB a copy would take.
      EXPECT_GE(available() + 64 * 1024, before) << "nothing was written";
    }
    EXPECT_EQ(0, CSnapshotStore::DeleteSet(volume, set));
  }
}

}  // namespace
