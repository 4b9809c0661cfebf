// The watch over a file read in place, on each local file system it watches (loop-mounted):
// every way another process can change a file's data while it is read is reported, and a file
// nothing touched is reported unchanged.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/FileWriteWatch.h"
#include "support/LoopMount.h"
#include "support/TempDir.h"

namespace {

using qb::platform::FileHandle;
using qb::platform::FileWriteWatch;
using Change = FileWriteWatch::Change;

constexpr size_t kFileBytes = 64 * 1024;

// What a case keeps of the file until the check: a descriptor, a mapping.
struct Held {
  Held() = default;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() {
    if (map != nullptr) ::munmap(map, kFileBytes);
  }
  FileHandle file;
  void* map = nullptr;
};

using Action = void (*)(const std::string& path, Held& held);

struct Case {
  const char* name;
  Action before;  // before Begin
  Action during;  // between Begin and Check
  int begin;      // Begin's result
  Change change;  // Check's result after a Begin of 0
};

void HoldForWriting(const std::string& path, Held& held) {
  held.file = qb::platform::OpenFile(path, O_WRONLY);
  ASSERT_TRUE(held.file.IsOpen());
}

const Case kCases[] = {
    {"nothing touches it", nullptr, nullptr, 0, Change::kNone},
    {"held open for writing before", HoldForWriting, nullptr, EBUSY, Change::kNone},
    {"opened for writing during, still open", nullptr, HoldForWriting, 0, Change::kOpenForWriting},
    {"opened for writing and closed during, nothing written", nullptr,
     [](const std::string& path, Held&) { ASSERT_TRUE(qb::platform::OpenFile(path, O_WRONLY).IsOpen()); }, 0,
     Change::kWritten},
    {"truncated by name to its own size", nullptr,
     [](const std::string& path, Held&) { ASSERT_EQ(0, ::truncate(path.c_str(), kFileBytes)); }, 0, Change::kWritten},
    {"written through a shared mapping that outlives its descriptor", nullptr,
     [](const std::string& path, Held& held) {
       FileHandle file = qb::platform::OpenFile(path, O_RDWR);
       ASSERT_TRUE(file.IsOpen());
       void* map = ::mmap(nullptr, kFileBytes, PROT_READ | PROT_WRITE, MAP_SHARED, file.Get(), 0);
       ASSERT_NE(MAP_FAILED, map);
       held.map = map;
       static_cast<char*>(map)[100] = 'x';
     },
     0, Change::kOpenForWriting},
    {"its mode changed", nullptr, [](const std::string& path, Held&) { ASSERT_EQ(0, ::chmod(path.c_str(), 0600)); },
     0, Change::kStatusChanged},
};

TEST(FileWriteWatch, EveryWriterIsSeenAndAnUntouchedFileIsUnchanged) {
  std::string skipped;
  int mounted = 0;
  for (const char* fsType : {"ext4", "xfs", "btrfs"}) {
    SCOPED_TRACE(fsType);
    qb::test::LoopMount mount;
    if (const std::string why = mount.Mount(fsType); !why.empty()) {
      skipped += std::string(fsType) + ": " + why + "; ";
      continue;
    }
    ++mounted;
    int n = 0;
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.name);
      const std::string path = mount.Path() + "/file" + std::to_string(n++);
      ASSERT_TRUE(qb::test::WriteTextFile(path, std::string(kFileBytes, 'a')));
      ::chmod(path.c_str(), 0644);
      Held held;
      if (c.before) c.before(path, held);
      FileHandle reader = qb::platform::OpenFile(path, O_RDONLY);
      ASSERT_TRUE(reader.IsOpen());
      FileWriteWatch watch;
      ASSERT_EQ(c.begin, watch.Begin(reader.Get()));
      if (c.begin != 0) continue;
      if (c.during) c.during(path, held);
      EXPECT_EQ(c.change, watch.Check()) << FileWriteWatch::Describe(watch.Check());
    }
  }
  if (mounted == 0) GTEST_SKIP() << skipped;
}

// A file system whose writers it cannot see is never watched, and neither is a file that is
// not regular.
TEST(FileWriteWatch, OnlyRegularFilesOfWatchedFileSystemsAreWatched) {
  FileHandle proc = qb::platform::OpenFile("/proc/self/status", O_RDONLY);
  ASSERT_TRUE(proc.IsOpen());
  FileWriteWatch watch;
  EXPECT_EQ(ENOTSUP, watch.Begin(proc.Get()));
  EXPECT_EQ(Change::kUnknown, watch.Check());
  qb::test::TempDir dir;
  FileHandle folder = qb::platform::OpenFile(dir.Path(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(folder.IsOpen());
  EXPECT_EQ(EINVAL, watch.Begin(folder.Get()));
}

}  // namespace
