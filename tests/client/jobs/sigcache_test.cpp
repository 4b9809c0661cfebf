#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "PipelineTestSupport.h"
#include "client/jobs/CRsyncSigCache.h"
#include "client/protocol/CFileVersion.h"
#include "common/CLongPathFind.h"
#include "common/FileHelpers.h"
#include "support/TempDir.h"

using namespace QuilletBackup_Client;

namespace {

const std::string kHeaderMark("qb\x01\x01", 4);

std::string Header(uint16_t type, uint32_t hash) {
  std::string h = kHeaderMark;
  h.push_back(static_cast<char>(type));
  h.push_back(static_cast<char>(type >> 8));
  for (int i = 0; i < 4; ++i) h.push_back(static_cast<char>(hash >> (8 * i)));
  return h;
}

// A server reply listing one version with the given data hash.
CFileVersionList Reply(int32_t hashType, uint32_t crc) {
  CFileVersionList list("/x", "", 1, 1, 1, 0, 0, 1, 1, 1);
  list.GetFirst()->m_dataHashType = hashType;
  list.GetFirst()->m_dataHash = CrcToHash(crc);
  return list;
}

class SigCache : public ::testing::Test {
 protected:
  SigCache() : m_cache(m_dir.File("store") + "/sigcache/") {}
  qb::test::TempDir m_dir;
  CRsyncSigCache m_cache;
};

TEST_F(SigCache, NamesMirrorTheSourceTreeAndStayInside) {
  EXPECT_EQ(m_cache.GetFolder(), m_dir.File("store") + "/sigcache");
  struct stat st {};
  ASSERT_EQ(stat(m_cache.GetFolder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Looking a path up creates its folder in the cache, even without a signature.
  std::string p = m_cache.GetSigPath("/home/ann/notes.txt");
  EXPECT_EQ(p, m_cache.GetFolder() + "/home/ann/notes.txt.sig");
  EXPECT_TRUE(IsDirectoryLong(m_cache.GetFolder() + "/home/ann"));
  EXPECT_FALSE(m_cache.HasSig("/home/ann/notes.txt"));

  // ":" is an ordinary character here, so these two never share a signature.
  EXPECT_NE(m_cache.GetSigPath("/d/a:b"), m_cache.GetSigPath("/d/a_b"));
  EXPECT_EQ(m_cache.GetSigPath("/d/a:b"), m_cache.GetFolder() + "/d/a:b.sig");

  for (const char* bad : {"", "relative/file", "/a/../../etc/passwd", "/a/./b", "/..", "/a/",
                          "/"}) {
    EXPECT_EQ(m_cache.GetSigPath(bad), "") << bad;
  }
  EXPECT_FALSE(IsDirectoryLong(m_dir.File("store") + "/etc"));
}

// Every path a file can have gets an entry: where the mirrored name would be too long for the
// file system (a last name of 252 bytes or more with ".sig", a path of PATH_MAX bytes or more),
// the entry takes a hashed name; every other path keeps its mirrored one, so entries written
// before are found.
TEST_F(SigCache, EveryPathAFileCanHaveGetsItsOwnEntries) {
  std::string deep;
  while (deep.size() + 201 < PATH_MAX - 20) deep += "/" + std::string(200, 'd');
  const std::string longest = deep + "/" + std::string(PATH_MAX - 2 - deep.size(), 'f');
  ASSERT_EQ(longest.size(), static_cast<size_t>(PATH_MAX - 1));
  struct Case {
    std::string path;
    bool mirrored;
  } cases[] = {
      {"/home/ann/" + std::string(251, 'n'), true},
      {"/home/ann/" + std::string(252, 'n'), false},
      {"/home/ann/" + std::string(NAME_MAX, 'n'), false},
      {longest, false},
      {longest.substr(0, longest.size() - 1), false},
  };
  std::vector<std::string> entries;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.size());
    const std::string sig = m_cache.GetSigPath(c.path);
    ASSERT_NE(sig, "");
    EXPECT_EQ(sig == m_cache.GetFolder() + c.path + ".sig", c.mirrored) << sig;
    EXPECT_LT(sig.size(), static_cast<size_t>(PATH_MAX));
    entries.push_back(sig);
    const std::string temp = m_dir.File("new.sig");
    ASSERT_TRUE(qb::test::WriteTextFile(temp, Header(0, 7) + c.path));
    ASSERT_EQ(m_cache.StoreSig(temp, c.path), 0);
    EXPECT_TRUE(m_cache.HasSig(c.path));
    std::unique_ptr<CSigFile> opened = m_cache.OpenSig(c.path);
    ASSERT_TRUE(opened);
    m_cache.MarkDeletedAtServer(c.path);
    EXPECT_TRUE(m_cache.IsDeletedAtServer(c.path));
  }
  // No two paths share an entry.
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(std::unique(entries.begin(), entries.end()), entries.end());
  for (const Case& c : cases) {
    CSigFile file;
    ASSERT_TRUE(file.Open(m_cache.GetSigPath(c.path)));
    std::string body(kSigHeaderSize + c.path.size(), '\0');
    EXPECT_EQ(file.Read(body.data(), body.size()), static_cast<int64_t>(body.size()));
    EXPECT_EQ(body.substr(kSigHeaderSize), c.path) << "each entry holds its own path's signature";
    m_cache.ForgetDeletedAtServer(c.path);
    EXPECT_FALSE(m_cache.IsDeletedAtServer(c.path));
    m_cache.DeleteSig(c.path);
    EXPECT_FALSE(m_cache.HasSig(c.path));
  }
}

TEST_F(SigCache, HeaderIsWrittenInPlace) {
  std::string path = m_cache.GetSigPath("/h");
  ASSERT_TRUE(qb::test::WriteTextFile(path, std::string(10, '\0') + "body"));
  int fd = open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(CRsyncSigCache::WriteHeader(fd, 0, 0xA1B2C3D4));
  close(fd);
  EXPECT_EQ(qb::test::ReadTextFile(path), Header(0, 0xA1B2C3D4) + "body");
  EXPECT_EQ(qb::test::ReadTextFile(path).substr(6, 4), "\xD4\xC3\xB2\xA1");
  EXPECT_FALSE(CRsyncSigCache::WriteHeader(-1, 0, 1));
}

TEST_F(SigCache, ValidationKeepsOnlyAMatchingCrc) {
  struct Case {
    const char* what;
    std::string content;
    int32_t serverType;
    uint32_t serverCrc;
    bool kept;
  };
  const uint32_t crc = 0x12345678;
  Case cases[] = {
      {"match", Header(0, crc) + "sig", 0, crc, true},
      {"one bit off", Header(0, crc) + "sig", 0, crc ^ 0x100, false},
      {"server without hash", Header(0, crc) + "sig", 2, crc, false},
      {"local hash type 1", Header(1, crc) + "sig", 0, crc, false},
      {"no header", "rs\x01\x47 bare signature", 0, crc, false},
      {"too short", "qb", 0, crc, false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(qb::test::WriteTextFile(m_cache.GetSigPath("/v"), c.content));
    CFileVersionList reply = Reply(c.serverType, c.serverCrc);
    m_cache.ValidateSignature("/v", &reply);
    EXPECT_EQ(m_cache.HasSig("/v"), c.kept) << c.what;
  }
  // Without a reply, or a reply without versions, nothing is judged.
  ASSERT_TRUE(qb::test::WriteTextFile(m_cache.GetSigPath("/v"), Header(0, 1)));
  m_cache.ValidateSignature("/v", nullptr);
  CFileVersionList empty;
  m_cache.ValidateSignature("/v", &empty);
  EXPECT_TRUE(m_cache.HasSig("/v"));
}

TEST_F(SigCache, OpenSigSkipsTheHeaderAndRefusesHeaderlessFiles) {
  ASSERT_TRUE(qb::test::WriteTextFile(m_cache.GetSigPath("/a"), Header(0, 5) + "BODY"));
  auto file = m_cache.OpenSig("/a");
  ASSERT_TRUE(file);
  char buf[8] = {};
  EXPECT_EQ(file->Read(buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "BODY");

  ASSERT_TRUE(qb::test::WriteTextFile(m_cache.GetSigPath("/bare"), "rs\x01\x47 bare"));
  EXPECT_FALSE(m_cache.OpenSig("/bare"));
  ASSERT_TRUE(qb::test::WriteTextFile(m_cache.GetSigPath("/tiny"), "qb"));
  EXPECT_FALSE(m_cache.OpenSig("/tiny"));
  EXPECT_FALSE(m_cache.OpenSig("/missing"));
  EXPECT_FALSE(m_cache.OpenSig("/../escape"));

  // A link in the cache is not followed.
  ASSERT_TRUE(qb::test::WriteTextFile(m_dir.File("outside"), Header(0, 5) + "BODY"));
  ASSERT_EQ(symlink(m_dir.File("outside").c_str(), m_cache.GetSigPath("/linked").c_str()), 0);
  EXPECT_FALSE(m_cache.OpenSig("/linked"));
}

TEST_F(SigCache, StoreDeleteAndClear) {
  ASSERT_TRUE(qb::test::WriteTextFile(m_dir.File("new.qbs"), Header(0, 9) + "S"));
  EXPECT_EQ(m_cache.StoreSig(m_dir.File("new.qbs"), "/home/b/f"), 0);
  EXPECT_EQ(qb::test::ReadTextFile(m_cache.GetSigPath("/home/b/f")), Header(0, 9) + "S");
  EXPECT_NE(access(m_dir.File("new.qbs").c_str(), F_OK), 0);

  // A failed move leaves no stale signature behind.
  EXPECT_NE(m_cache.StoreSig(m_dir.File("gone.qbs"), "/home/b/f"), 0);
  EXPECT_FALSE(m_cache.HasSig("/home/b/f"));

  ASSERT_TRUE(qb::test::WriteTextFile(m_cache.GetSigPath("/home/b/g"), "x"));
  m_cache.DeleteSig("/home/b/g");
  EXPECT_FALSE(m_cache.HasSig("/home/b/g"));

  ASSERT_TRUE(qb::test::WriteTextFile(m_cache.GetSigPath("/home/c/deep/er/h"), "x"));
  ASSERT_TRUE(qb::test::WriteTextFile(m_cache.GetSigPath("/top"), "x"));
  ASSERT_TRUE(qb::test::WriteTextFile(m_dir.File("keep"), "x"));
  ASSERT_EQ(symlink(m_dir.Path().c_str(), (m_cache.GetFolder() + "/home/c/out").c_str()), 0);
  m_cache.Clear();
  EXPECT_TRUE(IsDirectoryLong(m_cache.GetFolder()));
  CLongPathFind find;
  int left = 0;
  for (bool more = find.FindFile(m_cache.GetFolder() + "/*.*"); more; more = find.FindNextFile()) {
    if (!find.IsDots()) ++left;
  }
  EXPECT_EQ(left, 0);
  EXPECT_EQ(qb::test::ReadTextFile(m_dir.File("keep")), "x");
}

TEST_F(SigCache, AServerDeletionMarkOutlivesTheCacheObjectAndTheSignature) {
  ASSERT_TRUE(qb::test::WriteTextFile(m_cache.GetSigPath("/home/d/f"), Header(0, 3) + "S"));
  m_cache.MarkDeletedAtServer("/home/d/f");
  m_cache.DeleteSig("/home/d/f");
  CRsyncSigCache reopened(m_cache.GetFolder());
  EXPECT_TRUE(reopened.IsDeletedAtServer("/home/d/f"));
  EXPECT_FALSE(reopened.HasSig("/home/d/f"));
  EXPECT_FALSE(reopened.IsDeletedAtServer("/home/d/g"));

  m_cache.MarkDeletedAtServer("/a/../../outside");
  EXPECT_FALSE(m_cache.IsDeletedAtServer("/a/../../outside"));
  EXPECT_NE(access(m_dir.File("outside.del").c_str(), F_OK), 0);

  reopened.ForgetDeletedAtServer("/home/d/f");
  EXPECT_FALSE(m_cache.IsDeletedAtServer("/home/d/f"));
  m_cache.MarkDeletedAtServer("/home/d/f");
  m_cache.Clear();
  EXPECT_FALSE(m_cache.IsDeletedAtServer("/home/d/f"));
}

}  // namespace
