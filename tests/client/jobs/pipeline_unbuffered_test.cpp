#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "PipelineTestSupport.h"
#include "client/jobs/CUnbufferedFile.h"
#include "client/jobs/FileOpenModes.h"
#include "platform/DirectIo.h"
#include "support/TempDir.h"

using namespace QuilletBackup_Client;

namespace {

// Reads the whole file through f in pieces of at most maximum bytes.
std::string ReadAll(CUnbufferedFile& f, uint64_t maximum) {
  std::string out;
  const uint8_t* data = nullptr;
  int64_t n;
  while ((n = f.Read(maximum, &data)) > 0) out.append(reinterpret_cast<const char*>(data), n);
  EXPECT_EQ(n, 0);
  return out;
}

TEST(PipelineUnbuffered, BufferSizeFollowsTheSector) {
  CNoBufferingBuffer buffer;
  struct Case {
    unsigned asked, sector, expected;
  };
  for (Case c : {Case{8192, 512, 8192}, Case{1000, 512, 512}, Case{100, 512, 512},
                 Case{8192, 4096, 8192}, Case{9000, 4096, 8192}}) {
    ASSERT_NE(buffer.AllocForSector(c.asked, c.sector, 512), nullptr);
    EXPECT_TRUE(buffer.m_aligned);
    EXPECT_EQ(buffer.m_size, c.expected) << c.asked << "/" << c.sector;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer.m_data) % static_cast<uintptr_t>(sysconf(_SC_PAGESIZE)), 0u);
  }
  ASSERT_NE(buffer.AllocForSector(1000, 0, 0), nullptr);
  EXPECT_FALSE(buffer.m_aligned);
  EXPECT_EQ(buffer.m_size, 1000u);
  buffer.Free();
  EXPECT_EQ(buffer.m_data, nullptr);
  EXPECT_EQ(buffer.m_size, 0u);
}

class PipelineUnbufferedFile : public ::testing::TestWithParam<const char*> {
 protected:
  // A folder on the file system under test: the test root (a disk file system) or tmpfs.
  std::string Base() {
    std::string which = GetParam();
    if (which == "disk") return std::string();
    struct stat st {};
    if (stat("/dev/shm", &st) != 0 || !S_ISDIR(st.st_mode) || access("/dev/shm", W_OK) != 0) {
      return "-";
    }
    return "/dev/shm";
  }
};

TEST_P(PipelineUnbufferedFile, ReadsWholeFileAndSeeks) {
  std::string base = Base();
  if (base == "-") GTEST_SKIP() << "no tmpfs at /dev/shm";
  qb::test::TempDir dir(base);
  std::string path = dir.File("big");
  std::string data = qb::test::MakeData(3 * 8192 + 1000, 4);
  ASSERT_TRUE(qb::test::WriteTextFile(path, data));

  uint32_t offsetAlign = 0, memAlign = 0;
  bool hasDirect = qb::platform::DirectIoAlignment(path, offsetAlign, memAlign);

  CUnbufferedFile f;
  int error = -1;
  ASSERT_TRUE(f.Open(path, path, modeRead | shareDenyNone | typeBinary, 8192, &error));
  EXPECT_EQ(error, 0);
  EXPECT_EQ(f.GetBuffer().m_aligned, hasDirect);
  if (hasDirect) {
    EXPECT_EQ(f.GetBuffer().m_sectorSize, offsetAlign);
    EXPECT_TRUE(f.IsDirect());
  }
  EXPECT_EQ(f.GetLength(), static_cast<int64_t>(data.size()));

  EXPECT_EQ(ReadAll(f, 8192), data);
  EXPECT_EQ(ReadAll(f, 8192), "");  // the next read after the end gives 0

  // A seek to an unaligned offset hands out data from exactly there.
  int64_t blockStart = f.Seek(1000);
  if (hasDirect) {
    EXPECT_EQ(blockStart, static_cast<int64_t>(1000 - 1000 % offsetAlign));
  } else {
    EXPECT_EQ(blockStart, 1000);
  }
  EXPECT_EQ(ReadAll(f, 3000), data.substr(1000));

  // A seek past the end gives nothing rather than bytes from outside the buffer.
  f.Seek(data.size() + 5000);
  const uint8_t* p = nullptr;
  EXPECT_EQ(f.Read(8192, &p), 0);
  f.Seek(data.size() - 10);
  EXPECT_EQ(ReadAll(f, 8192), data.substr(data.size() - 10));

  // Seeks while the next block is being read ahead: to it, away from it, back before it.
  for (uint64_t to : {uint64_t{8192}, uint64_t{20000}, uint64_t{0}}) {
    f.Seek(0);
    ASSERT_EQ(f.Read(100, &p), 100);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), 100), data.substr(0, 100));
    f.Seek(to);
    EXPECT_EQ(ReadAll(f, 5000), data.substr(to)) << to;
  }
}

// Read directly, a file the cache still holds would be written out and read back from disk.
TEST(PipelineUnbuffered, AFileThatFitsOneBufferOrWasJustWrittenIsReadThroughTheCache) {
  qb::test::TempDir dir;
  const std::string path = dir.File("small");
  const std::string data = qb::test::MakeData(5000, 5);
  ASSERT_TRUE(qb::test::WriteTextFile(path, data));
  uint32_t offsetAlign = 0, memAlign = 0;
  if (!qb::platform::DirectIoAlignment(path, offsetAlign, memAlign)) {
    GTEST_SKIP() << "the test folder's file system has no direct I/O";
  }

  CUnbufferedFile f;
  int error = -1;
  ASSERT_TRUE(f.Open(path, path, modeRead | shareDenyNone | typeBinary, 8192, &error));
  EXPECT_TRUE(f.GetBuffer().m_aligned);
  EXPECT_FALSE(f.IsDirect());
  EXPECT_EQ(ReadAll(f, 8192), data);
  f.Seek(1000);
  EXPECT_EQ(ReadAll(f, 3000), data.substr(1000));

  // So is a large one the job has just written, when asked.
  const std::string copy = dir.File("copy");
  const std::string large = qb::test::MakeData(4 * 8192 + 100, 8);
  ASSERT_TRUE(qb::test::WriteTextFile(copy, large));
  CUnbufferedFile cached;
  cached.ReadThroughCache();
  ASSERT_TRUE(cached.Open(copy, copy, modeRead | shareDenyNone | typeBinary, 8192, &error));
  EXPECT_FALSE(cached.IsDirect());
  EXPECT_EQ(ReadAll(cached, 8192), large);
}

// A small file gets a buffer of about its own size, not the large one of a sequential read;
// bytes added after the open are still read.
TEST(PipelineUnbuffered, ASmallFilesBufferFitsTheFileAndWhatGrowsAfterTheOpenIsStillRead) {
  qb::test::TempDir dir;
  const std::string path = dir.File("small");
  const std::string data = qb::test::MakeData(4096, 6);
  ASSERT_TRUE(qb::test::WriteTextFile(path, data));
  uint32_t offsetAlign = 0, memAlign = 0;
  const bool hasDirect = qb::platform::DirectIoAlignment(path, offsetAlign, memAlign);

  CUnbufferedFile f;
  int error = -1;
  ASSERT_TRUE(f.Open(path, path, modeRead | shareDenyNone | typeBinary, kSequentialReadBuffer, &error));
  EXPECT_GT(f.GetBuffer().m_size, data.size());
  EXPECT_LE(f.GetBuffer().m_size, data.size() + (hasDirect ? offsetAlign : 1u));
  EXPECT_EQ(f.GetBuffer().m_aligned, hasDirect);
  EXPECT_FALSE(f.IsDirect());
  const std::string more = qb::test::MakeData(3 * 8192 + 7, 7);
  {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << more;
    ASSERT_TRUE(out.good());
  }
  EXPECT_EQ(ReadAll(f, 8192), data + more);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, PipelineUnbufferedFile, ::testing::Values("disk", "tmpfs"));

TEST(PipelineUnbuffered, OnlyRegularFilesOpen) {
  qb::test::TempDir dir;
  ASSERT_TRUE(qb::test::WriteTextFile(dir.File("f"), "content"));
  ASSERT_EQ(symlink(dir.File("f").c_str(), dir.File("link").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0600), 0);
  for (const char* name : {"link", "fifo", "missing"}) {
    CUnbufferedFile f;
    int error = 0;
    EXPECT_FALSE(f.Open(dir.File(name), dir.Path(), modeRead, 8192, &error)) << name;
    EXPECT_NE(error, 0) << name;
  }
  CUnbufferedFile folder;
  int error = 0;
  EXPECT_FALSE(folder.Open(dir.Path(), dir.Path(), modeRead, 8192, &error));
}

}  // namespace
