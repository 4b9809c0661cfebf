/*
 * Checks that reading a file's head returns the same leading bytes buffered or unbuffered, and
 * that a path naming anything but a regular file yields -1.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/DirectIo.h"
#include "platform/FileHead.h"
#include "support/TempDir.h"

using namespace qb::platform;

TEST(FileHead, ReadsRegularFilesOnlyWithAndWithoutThePageCache) {
  qb::test::TempDir dir;
  const std::string file = dir.File("data.bin");
  std::string content(10000, 'a');
  content.replace(0, 5, "HEAD!");
  ASSERT_TRUE(qb::test::WriteTextFile(file, content));

  constexpr size_t kSize = 4096;
  // Direct reads need an aligned buffer, which plain stack or heap memory does not promise.
  void* buf = AllocAligned(kSize, kSize);
  ASSERT_NE(buf, nullptr);
  for (bool unbuffered : {false, true}) {
    // Cleared each round, so the unbuffered read cannot pass on bytes left by the buffered one.
    std::memset(buf, 0, kSize);
    EXPECT_EQ(ReadFileHead(file, buf, kSize, unbuffered), static_cast<ssize_t>(kSize)) << unbuffered;
    EXPECT_EQ(std::memcmp(buf, "HEAD!", 5), 0);
  }
  // A size the device's block does not divide still reads, through the page cache.
  EXPECT_EQ(ReadFileHead(file, buf, 100, true), 100);

  const std::string link = dir.File("link");
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The link's target is readable, so -1 shows it was not followed; a plain blocking open of the
  // fifo would hang without a writer.
  for (const std::string& other : {link, fifo, dir.Path(), dir.File("missing")}) {
    EXPECT_EQ(ReadFileHead(other, buf, kSize, true), -1) << other;
  }
  FreeAligned(buf);
}
