#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "PipelineTestSupport.h"
#include "client/jobs/CRsyncSigCache.h"
#include "client/jobs/CSigIndex.h"
#include "client/jobs/CSigStore.h"
#include "client/protocol/CFileVersion.h"
#include "common/CLongPathFind.h"
#include "common/FileHelpers.h"
#include "platform/ByteOrder.h"
#include "platform/File.h"
#include "support/FakeEnv.h"
#include "support/LoopMount.h"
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

// What OpenSig gives for path behind the header; "-" when it gives nothing.
std::string SigBody(const CRsyncSigCache& cache, const std::string& path) {
  std::unique_ptr<CSigFile> file = cache.OpenSig(path);
  if (!file) return "-";
  std::string body;
  char buffer[4096];
  for (int64_t n; (n = file->Read(buffer, sizeof buffer)) > 0;) body.append(buffer, static_cast<size_t>(n));
  return body;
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
// before are found, whether the signature is moved in or written whole.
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
    // A signature held in memory is written whole into the same entry.
    EXPECT_EQ(m_cache.StoreSigBytes(Header(0, 7) + c.path, c.path), 0);
    EXPECT_EQ(m_cache.GetSigPath(c.path), sig);
    std::unique_ptr<CSigFile> opened = m_cache.OpenSig(c.path);
    ASSERT_TRUE(opened);
    m_cache.MarkDeletedAtServer(c.path);
    EXPECT_TRUE(m_cache.IsDeletedAtServer(c.path));
  }
  // No two paths share an entry.
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(std::unique(entries.begin(), entries.end()), entries.end());
  for (const Case& c : cases) {
    EXPECT_EQ(SigBody(m_cache, c.path), c.path) << "each entry holds its own path's signature";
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
  EXPECT_EQ(SigBody(m_cache, "/home/b/f"), "S");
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

// The store's file as a test makes it in a folder of its own, and a cache reading it.
std::string StoreFile(const std::string& folder) { return folder + "/" + CSigStore::kFileName; }

// Three signatures and a mark in the store, and the store's bytes after each signature.
struct ThreeRecords {
  std::string a = Header(0, 1) + "signature of a";
  std::string b = Header(0, 2) + "signature of b";
  std::string c = Header(0, 3) + "signature of c";
  std::string afterA, afterB, whole;
};

ThreeRecords WriteThree(CRsyncSigCache& cache) {
  ThreeRecords r;
  EXPECT_EQ(cache.StoreSigBytes(r.a, "/home/a"), 0);
  cache.MarkDeletedAtServer("/home/m");
  r.afterA = qb::test::ReadTextFile(StoreFile(cache.GetFolder()));
  EXPECT_EQ(cache.StoreSigBytes(r.b, "/home/b"), 0);
  r.afterB = qb::test::ReadTextFile(StoreFile(cache.GetFolder()));
  EXPECT_EQ(cache.StoreSigBytes(r.c, "/home/c"), 0);
  r.whole = qb::test::ReadTextFile(StoreFile(cache.GetFolder()));
  EXPECT_LT(r.afterA.size(), r.afterB.size());
  EXPECT_LT(r.afterB.size(), r.whole.size());
  return r;
}

// A signature held in memory goes into the one store file, not a file of its own.
TEST_F(SigCache, SmallSignaturesLiveInTheStoreFile) {
  ASSERT_EQ(m_cache.StoreSigBytes(Header(0, 4) + "S", "/home/s/f"), 0);
  EXPECT_EQ(SigBody(m_cache, "/home/s/f"), "S");
  EXPECT_FALSE(IsDirectoryLong(m_cache.GetFolder() + "/home"));
  EXPECT_EQ(IsPlainFile(StoreFile(m_cache.GetFolder())), 1);
  struct stat st {};
  ASSERT_EQ(stat(StoreFile(m_cache.GetFolder()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The store's file cut at each byte of its last record, as a kill in the middle of that write
// leaves it: the record is dropped, every earlier one is read, and records written after the
// cut follow the last whole one.
TEST_F(SigCache, ATornLastRecordIsDroppedAndTheEarlierOnesKept) {
  const ThreeRecords r = WriteThree(m_cache);
  for (size_t cut = r.afterB.size(); cut < r.whole.size(); ++cut) {
    SCOPED_TRACE(cut);
    const std::string folder = m_dir.File("cut" + std::to_string(cut));
    ASSERT_TRUE(qb::platform::MakeDirs(folder, 0700));
    ASSERT_TRUE(qb::test::WriteTextFile(StoreFile(folder), r.whole.substr(0, cut)));
    {
      CRsyncSigCache cache(folder);
      EXPECT_EQ(SigBody(cache, "/home/a"), r.a.substr(kSigHeaderSize));
      EXPECT_EQ(SigBody(cache, "/home/b"), r.b.substr(kSigHeaderSize));
      EXPECT_TRUE(cache.IsDeletedAtServer("/home/m"));
      EXPECT_FALSE(cache.HasSig("/home/c"));
      EXPECT_EQ(SigBody(cache, "/home/c"), "-");
      EXPECT_EQ(qb::test::ReadTextFile(StoreFile(folder)), r.afterB) << "the cut record is gone from the file";
      ASSERT_EQ(cache.StoreSigBytes(r.c, "/home/d"), 0);
    }
    CRsyncSigCache reopened(folder);
    EXPECT_EQ(SigBody(reopened, "/home/d"), r.c.substr(kSigHeaderSize));
    EXPECT_EQ(SigBody(reopened, "/home/b"), r.b.substr(kSigHeaderSize));
  }
}

// A byte of a record changed anywhere (length, kind, path, signature, checksum): the record is
// never used, whether the file is read so or damaged while open; the records around it are.
TEST_F(SigCache, ARecordWithABadChecksumIsNeverUsed) {
  const ThreeRecords r = WriteThree(m_cache);
  CFileVersionList reply = Reply(0, 2);
  for (size_t at = r.afterA.size(); at < r.afterB.size(); ++at) {
    SCOPED_TRACE(at);
    std::string damaged = r.whole;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x10);
    const std::string folder = m_dir.File("bad" + std::to_string(at));
    ASSERT_TRUE(qb::platform::MakeDirs(folder, 0700));
    ASSERT_TRUE(qb::test::WriteTextFile(StoreFile(folder), damaged));
    CRsyncSigCache cache(folder);
    EXPECT_EQ(SigBody(cache, "/home/a"), r.a.substr(kSigHeaderSize));
    cache.ValidateSignature("/home/b", &reply);
    EXPECT_FALSE(cache.HasSig("/home/b"));
    EXPECT_EQ(SigBody(cache, "/home/b"), "-");
    EXPECT_TRUE(cache.IsDeletedAtServer("/home/m"));
    EXPECT_EQ(SigBody(cache, "/home/c"), r.c.substr(kSigHeaderSize));
  }

  // Damaged under an open store: each read checks the record again.
  const std::string folder = m_dir.File("open");
  ASSERT_TRUE(qb::platform::MakeDirs(folder, 0700));
  ASSERT_TRUE(qb::test::WriteTextFile(StoreFile(folder), r.whole));
  CRsyncSigCache cache(folder);
  ASSERT_EQ(SigBody(cache, "/home/b"), r.b.substr(kSigHeaderSize));
  const int fd = open(StoreFile(folder).c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, "X", 1, static_cast<off_t>(r.afterB.size() - 6)), 1);
  close(fd);
  EXPECT_EQ(SigBody(cache, "/home/b"), "-");
  EXPECT_FALSE(cache.HasSig("/home/b"));
  EXPECT_EQ(SigBody(cache, "/home/a"), r.a.substr(kSigHeaderSize));
  EXPECT_EQ(SigBody(cache, "/home/c"), r.c.substr(kSigHeaderSize));
}

// An older cache kept every entry as a file of its own: such entries are read, and an entry
// written to the store replaces the file of its path. A signature too large for the store is
// a file of its own, and replaces the store's entry.
TEST_F(SigCache, EntriesOfAnOlderCacheAreReadAndReplaced) {
  ASSERT_TRUE(qb::test::WriteTextFile(m_cache.GetSigPath("/old/a"), Header(0, 1) + "file"));
  ASSERT_TRUE(qb::test::WriteTextFile(m_cache.GetFolder() + "/old/m.del", ""));
  CRsyncSigCache cache(m_cache.GetFolder());
  EXPECT_EQ(SigBody(cache, "/old/a"), "file");
  EXPECT_TRUE(cache.IsDeletedAtServer("/old/m"));

  ASSERT_EQ(cache.StoreSigBytes(Header(0, 2) + "store", "/old/a"), 0);
  EXPECT_EQ(SigBody(cache, "/old/a"), "store");
  EXPECT_NE(access((m_cache.GetFolder() + "/old/a.sig").c_str(), F_OK), 0);
  cache.ForgetDeletedAtServer("/old/m");
  EXPECT_FALSE(cache.IsDeletedAtServer("/old/m"));
  EXPECT_NE(access((m_cache.GetFolder() + "/old/m.del").c_str(), F_OK), 0);

  const std::string large = std::string(CSigStore::kMaxSigBytes, 'L');
  ASSERT_EQ(cache.StoreSigBytes(Header(0, 3) + large, "/old/a"), 0);
  EXPECT_EQ(qb::test::ReadTextFile(m_cache.GetFolder() + "/old/a.sig"), Header(0, 3) + large);
  EXPECT_EQ(SigBody(cache, "/old/a"), large);
  cache.DeleteSig("/old/a");
  EXPECT_FALSE(cache.HasSig("/old/a"));
  EXPECT_EQ(SigBody(m_cache, "/old/a"), "-");
}

// A cache folder as a cache written before the store left it: signatures and marks each a
// file of its own, beside a store that already holds a newer signature of one path.
struct OlderCache {
  std::string large = Header(0, 4) + std::string(CSigStore::kMaxSigBytes, 'L');
  std::string longPath = "/old/" + std::string(NAME_MAX, 'n');

  void Make(const std::string& folder, const std::string& scratch) {
    {
      CRsyncSigCache cache(folder);
      ASSERT_EQ(cache.StoreSigBytes(Header(0, 3) + "newer", "/old/c"), 0);
    }
    const auto write = [&](const std::string& rel, const std::string& bytes) {
      ASSERT_TRUE(qb::platform::MakeDirs((folder + rel).substr(0, (folder + rel).rfind('/')), 0700));
      ASSERT_TRUE(qb::test::WriteTextFile(folder + rel, bytes));
    };
    write("/old/a.sig", Header(0, 1) + "a");
    write("/old/deep/b.sig", Header(0, 2) + "b");
    write("/old/c.sig", Header(0, 3) + "older");
    write("/old/m.del", "");
    write("/old/big.sig", large);
    // An entry under a hashed name: its name does not tell its path.
    CRsyncSigCache names(scratch);
    std::string hashed = names.GetSigPath(longPath).substr(scratch.size());
    hashed.replace(hashed.size() - 4, 4, ".del");
    write(hashed, "");
  }

  void ExpectAnswers(const CRsyncSigCache& cache) const {
    EXPECT_EQ(SigBody(cache, "/old/a"), "a");
    EXPECT_EQ(SigBody(cache, "/old/deep/b"), "b");
    EXPECT_EQ(SigBody(cache, "/old/c"), "newer") << "a path's record in the store comes before its file";
    EXPECT_EQ(SigBody(cache, "/old/big"), large.substr(kSigHeaderSize));
    EXPECT_TRUE(cache.IsDeletedAtServer("/old/m"));
    EXPECT_TRUE(cache.IsDeletedAtServer(longPath));
    EXPECT_FALSE(cache.IsDeletedAtServer("/old/a"));
    EXPECT_FALSE(cache.HasSig("/old/m"));
    EXPECT_FALSE(cache.HasSig("/old/none"));
  }

  // The older files the store took are gone; the ones that stay files are there.
  void ExpectMoved(const std::string& folder) const {
    for (const char* gone : {"/old/a.sig", "/old/deep/b.sig", "/old/c.sig", "/old/m.del"}) {
      EXPECT_NE(access((folder + gone).c_str(), F_OK), 0) << gone;
    }
    EXPECT_FALSE(IsDirectoryLong(folder + "/old/deep")) << "a folder left empty goes";
    EXPECT_EQ(qb::test::ReadTextFile(folder + "/old/big.sig"), large);
  }
};

// At start the entries of an older cache move into the store, and every query answers as
// before; a kill at any step of the move loses nothing, and the next start finishes it.
TEST_F(SigCache, EntriesOfAnOlderCacheMoveIntoTheStoreAtStart) {
  OlderCache older;
  int steps = 0;
  {
    const std::string folder = m_dir.File("whole");
    older.Make(folder, m_dir.File("names"));
    CRsyncSigCache::s_moveStepHook = [&steps] { ++steps; };
    CRsyncSigCache cache(folder);
    CRsyncSigCache::s_moveStepHook = nullptr;
    older.ExpectMoved(folder);
    older.ExpectAnswers(cache);
    const auto store = CSigStore::ForFolder(cache.GetFolder());
    ASSERT_TRUE(store);
    EXPECT_EQ(store->SigCount(), 3u);
    EXPECT_EQ(store->MarkCount(), 1u);
  }
  ASSERT_GT(steps, 4);
  for (int kill = 1; kill <= steps; ++kill) {
    SCOPED_TRACE(kill);
    const std::string folder = m_dir.File("kill" + std::to_string(kill));
    older.Make(folder, m_dir.File("names"));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int step = 0;
      CRsyncSigCache::s_moveStepHook = [&step, kill] {
        if (++step == kill) _exit(0);
      };
      CRsyncSigCache cache(folder);
      _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child was not killed in the move";
    CRsyncSigCache cache(folder);
    older.ExpectAnswers(cache);
    older.ExpectMoved(folder);
  }
}

// Job threads and the storage connection's handlers use the cache at once.
TEST_F(SigCache, ThreadsStoreReadAndDropAtOnce) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string path = "/t" + std::to_string(t) + "/f" + std::to_string(i % 7);
        const std::string body = path + " round " + std::to_string(i);
        if (m_cache.StoreSigBytes(Header(0, static_cast<uint32_t>(i)) + body, path) != 0) ++wrong;
        if (SigBody(m_cache, path) != body) ++wrong;
        if (i % 5 == 0) {
          m_cache.MarkDeletedAtServer(path);
          if (!m_cache.IsDeletedAtServer(path)) ++wrong;
          m_cache.ForgetDeletedAtServer(path);
          m_cache.DeleteSig(path);
          if (m_cache.HasSig(path)) ++wrong;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  CRsyncSigCache reopened(m_dir.File("store") + "/sigcache");
  for (int t = 0; t < kThreads; ++t) {
    const int last = kRounds - 1 - (kRounds - 1) % 7;  // the last round of f0
    EXPECT_EQ(SigBody(reopened, "/t" + std::to_string(t) + "/f0"),
              last % 5 == 0 ? "-" : "/t" + std::to_string(t) + "/f0 round " + std::to_string(last));
  }
}

// Two keys whose index slots know them by the same bits (found by search).
std::pair<uint64_t, uint64_t> KeysOfOneIdentity() {
  std::map<uint32_t, uint64_t> seen;
  for (uint64_t i = 1;; ++i) {
    const auto [it, added] = seen.emplace(CSigIndex::IdentityOf(i), i);
    if (!added) return {it->second, i};
  }
}

// The index answers as a plain map does through growth and removals of every kind: runs that
// wrap around a shard's end, entries moved back when one before them goes, keys that share
// their slot's bits, and entries judged damaged, which leave it.
TEST(SigIndex, AnswersAsAMapThroughGrowthAndRemovals) {
  CSigIndex index;
  std::map<uint64_t, uint64_t> expected;
  std::map<uint64_t, uint64_t> keyOfValue;  // as a store knows each entry's key from its record
  std::set<uint64_t> damaged;
  std::mt19937_64 random(67);
  // Few keys, so sets and erases meet the same ones, and pairs of keys of one identity.
  std::vector<uint64_t> keys;
  for (int i = 0; i < 20000; ++i) keys.push_back(i);
  const auto [twinA, twinB] = KeysOfOneIdentity();
  keys.push_back(twinA);
  keys.push_back(twinB);
  auto judgeFor = [&](uint64_t k) {
    return [&, k](uint64_t value) {
      if (damaged.count(value) != 0) return CSigIndex::Verdict::kDamaged;
      return keyOfValue.at(value) == k ? CSigIndex::Verdict::kMatch : CSigIndex::Verdict::kOther;
    };
  };
  uint64_t nextValue = 1;
  for (int step = 0; step < 200000; ++step) {
    const uint64_t k = step % 5 == 0 ? (step % 2 ? twinA : twinB) : keys[random() % keys.size()];
    switch (random() % 5) {
      case 0:
      case 1: {
        const uint64_t value = nextValue++;
        keyOfValue[value] = k;
        const auto it = expected.find(k);
        ASSERT_EQ(index.Set(k, value, judgeFor(k)), it == expected.end() ? 0 : it->second) << step;
        expected[k] = value;
        break;
      }
      case 2: {
        const auto it = expected.find(k);
        ASSERT_EQ(index.Erase(k, judgeFor(k)), it == expected.end() ? 0 : it->second) << step;
        if (it != expected.end()) expected.erase(it);
        break;
      }
      case 3: {
        // The key's record goes bad: the next look-up of any key of its run drops it.
        const auto it = expected.find(k);
        if (it == expected.end()) break;
        damaged.insert(it->second);
        ASSERT_EQ(index.Find(k, judgeFor(k)), 0u) << step;
        expected.erase(it);
        break;
      }
      default: {
        const auto it = expected.find(k);
        ASSERT_EQ(index.Find(k, judgeFor(k)), it == expected.end() ? 0 : it->second) << step;
      }
    }
  }
  ASSERT_EQ(index.Size(), expected.size());
  for (const auto& [k, value] : expected) ASSERT_EQ(index.Find(k, judgeFor(k)), value) << k;
  std::multiset<uint64_t> values;
  index.ForEachValue([&values](uint64_t value) { values.insert(value); });
  std::multiset<uint64_t> wanted;
  for (const auto& [k, value] : expected) wanted.insert(value);
  EXPECT_EQ(values, wanted);
  for (const auto& [k, value] : expected) ASSERT_EQ(index.Erase(k, judgeFor(k)), value) << k;
  EXPECT_EQ(index.Size(), 0u);
  keyOfValue[nextValue] = 1;
  index.Set(1, nextValue, judgeFor(1));
  index.Clear();
  EXPECT_EQ(index.Find(1, judgeFor(1)), 0u);
  EXPECT_EQ(index.Size(), 0u);
}

// Two paths that the index knows by the same bits each keep their own signature, through a
// reload, a drop of one and a rewrite of the file; neither is ever served the other's.
TEST(SigStore, PathsOfOneIndexIdentityKeepTheirOwnSignatures) {
  qb::test::TempDir dir;
  const std::string file = dir.File(CSigStore::kFileName);
  std::map<uint32_t, std::string> seen;
  std::string a;
  std::string b;
  for (int i = 0; a.empty(); ++i) {
    const std::string path = "/home/u/f" + std::to_string(i);
    const auto [it, added] = seen.emplace(CSigIndex::IdentityOf(CSigStore::KeyOf(path)), path);
    if (!added) {
      a = it->second;
      b = path;
    }
  }
  auto sigOf = [](CSigStore& store, const std::string& path) {
    std::string bytes;
    return store.GetSig(path, bytes) ? bytes : std::string("-");
  };
  {
    CSigStore store(file, 4096);
    ASSERT_TRUE(store.PutSig(a, "sig of a"));
    ASSERT_TRUE(store.PutSig(b, "sig of b"));
    EXPECT_EQ(sigOf(store, a), "sig of a");
    EXPECT_EQ(sigOf(store, b), "sig of b");
    EXPECT_FALSE(store.HasMark(a));
    ASSERT_TRUE(store.PutSig(a, "sig of a, 2"));
    EXPECT_EQ(store.SigCount(), 2u);
  }
  {
    CSigStore store(file, 4096);
    EXPECT_EQ(sigOf(store, a), "sig of a, 2");
    EXPECT_EQ(sigOf(store, b), "sig of b");
    ASSERT_TRUE(store.DropSig(b));
    EXPECT_FALSE(store.DropSig(b));
    EXPECT_EQ(sigOf(store, a), "sig of a, 2");
    EXPECT_EQ(sigOf(store, b), "-");
    // Enough dead records that the file is rewritten.
    for (int round = 0; round < 60; ++round) ASSERT_TRUE(store.PutSig(b, "b " + std::string(100, 'x')));
    ASSERT_TRUE(store.PutSig(b, "sig of b, 3"));
    EXPECT_LT(store.FileBytes(), 4096u);
    EXPECT_EQ(sigOf(store, a), "sig of a, 2");
    EXPECT_EQ(sigOf(store, b), "sig of b, 3");
  }
  CSigStore store(file, 4096);
  EXPECT_EQ(sigOf(store, a), "sig of a, 2");
  EXPECT_EQ(sigOf(store, b), "sig of b, 3");
  EXPECT_EQ(store.SigCount(), 2u);
}

// The file is rewritten with its live records once most of it is dead; what it holds stays.
TEST(SigStore, IsRewrittenWithItsLiveRecordsWhenMostlyDead) {
  qb::test::TempDir dir;
  const std::string path = dir.File(CSigStore::kFileName);
  constexpr uint64_t kFrom = 4096;
  auto check = [](CSigStore& store) {
    for (int f = 0; f < 10; ++f) {
      std::string bytes;
      ASSERT_TRUE(store.GetSig("/f" + std::to_string(f), bytes)) << f;
      EXPECT_EQ(bytes, "round 49 of " + std::to_string(f) + std::string(100, '.'));
    }
    EXPECT_TRUE(store.HasMark("/m"));
    EXPECT_FALSE(store.HasSig("/gone"));
    EXPECT_EQ(store.SigCount(), 10u);
    EXPECT_EQ(store.MarkCount(), 1u);
  };
  {
    CSigStore store(path, kFrom);
    ASSERT_TRUE(store.Usable());
    ASSERT_TRUE(store.PutMark("/m"));
    ASSERT_TRUE(store.PutSig("/gone", "x"));
    EXPECT_TRUE(store.DropSig("/gone"));
    EXPECT_FALSE(store.DropSig("/gone"));
    for (int round = 0; round < 50; ++round) {
      for (int f = 0; f < 10; ++f) {
        ASSERT_TRUE(store.PutSig("/f" + std::to_string(f),
                                 "round " + std::to_string(round) + " of " + std::to_string(f) + std::string(100, '.')));
      }
    }
    EXPECT_LT(store.FileBytes(), 2 * kFrom) << "never rewritten";
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), store.FileBytes());
    check(store);
  }
  CSigStore reopened(path, kFrom);
  check(reopened);
  EXPECT_FALSE(reopened.PutSig("/too/large", std::string(CSigStore::kMaxSigBytes + 1, 'x')));
  EXPECT_FALSE(reopened.HasSig("/too/large"));
}

// A store of signatures, drops and marks with one byte flipped in one record: reading skips
// that record and goes on, every other record is kept, and nothing a later record dropped comes
// back. The damaged record's own path has no signature; a mark it held stays.
TEST(SigStore, ADamagedRecordIsSkippedAndTheRestKept) {
  auto name = [](int i) {
    char text[16];
    std::snprintf(text, sizeof text, "/f%03d", i);
    return std::string(text);
  };
  auto sig = [](int i) { return "signature " + std::to_string(i) + std::string(300, static_cast<char>('a' + i % 26)); };
  qb::test::TempDir dir;
  const std::string clean = dir.File("clean");
  {
    CSigStore store(clean, 1ull << 40);
    ASSERT_TRUE(store.Usable());
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(store.PutSig(name(i), sig(i)));
    for (int i = 0; i < 100; i += 2) ASSERT_TRUE(store.DropSig(name(i)));
    ASSERT_TRUE(store.PutMark("/m1"));
    ASSERT_TRUE(store.PutMark("/m2"));
    ASSERT_TRUE(store.DropMark("/m2"));
    for (int i = 100; i < 200; ++i) ASSERT_TRUE(store.PutSig(name(i), sig(i)));
  }
  const std::string bytes = qb::test::ReadTextFile(clean);
  // The start of the n-th record (from 0) that holds path.
  auto recordOf = [&](const std::string& path, int nth) {
    size_t at = 0;
    for (int n = 0; n <= nth; ++n) at = bytes.find(path, n == 0 ? 0 : at + 1);
    return at - 8;
  };
  struct Row {
    const char* what;
    std::string path;
    int nth;
    size_t byte;        // within the record; SIZE_MAX: its last
    int damagedSig;     // the path that loses its signature, -1 none
    bool m2Marked = false;  // a damaged drop of a mark leaves the mark: the safe side, a whole upload
  };
  const Row rows[] = {
      {"a signature's data, a tenth in", name(10 + 1), 0, 100, 11},
      {"a signature's data, in the middle", name(150), 0, 200, 150},
      {"a signature's length", name(151), 0, 1, 151},
      {"a signature's checksum", name(152), 0, SIZE_MAX, 152},
      {"a drop's checksum", name(20), 1, SIZE_MAX, 20},
      {"a drop's kind", name(22), 1, 4, 22},
      {"a mark's checksum", "/m1", 0, SIZE_MAX, -1},
      {"a mark's drop", "/m2", 1, SIZE_MAX, -1, true},
      {"a mark a later record dropped", "/m2", 0, SIZE_MAX, -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const size_t start = recordOf(row.path, row.nth);
    const size_t length = qb::platform::LoadLe32(reinterpret_cast<const uint8_t*>(bytes.data() + start));
    std::string damaged = bytes;
    const size_t at = start + (row.byte == SIZE_MAX ? length - 1 : row.byte);
    damaged[at] = static_cast<char>(damaged[at] ^ 0x10);
    const std::string path = dir.File("damaged");
    ASSERT_TRUE(qb::test::WriteTextFile(path, damaged));
    uint64_t bytesRead = 0;
    for (int open = 0; open < 2; ++open) {
      SCOPED_TRACE(open == 0 ? "first read" : "read again");
      CSigStore store(path, 1ull << 40);
      ASSERT_TRUE(store.Usable());
      for (int i = 0; i < 200; ++i) {
        std::string got;
        const bool live = (i >= 100 || i % 2 == 1) && i != row.damagedSig;
        EXPECT_EQ(store.GetSig(name(i), got), live) << name(i);
        if (live) {
          EXPECT_EQ(got, sig(i)) << name(i);
        }
      }
      EXPECT_TRUE(store.HasMark("/m1"));
      EXPECT_EQ(store.HasMark("/m2"), row.m2Marked);
      // A start writes nothing when nothing changed since the one before.
      if (open == 1) {
        EXPECT_EQ(store.FileBytes(), bytesRead);
      }
      bytesRead = store.FileBytes();
    }
  }
}

// The same in a store of several read windows: the damage lies in the first, the reading goes
// on through the others.
TEST(SigStore, ADamagedRecordEarlyInALargeStoreLeavesTheRestRead) {
  qb::test::TempDir dir;
  const std::string path = dir.File(CSigStore::kFileName);
  auto sig = [](int i) { return std::string(60000, static_cast<char>('a' + i % 26)) + std::to_string(i); };
  {
    CSigStore store(path, 1ull << 40);
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(store.PutSig("/big/" + std::to_string(i), sig(i)));
  }
  std::string bytes = qb::test::ReadTextFile(path);
  ASSERT_GT(bytes.size(), 3u << 20);
  const size_t at = bytes.find("/big/5") + 3000;
  bytes[at] = static_cast<char>(bytes[at] ^ 0x10);
  ASSERT_TRUE(qb::test::WriteTextFile(path, bytes));
  CSigStore store(path, 1ull << 40);
  for (int i = 0; i < 60; ++i) {
    std::string got;
    EXPECT_EQ(store.GetSig("/big/" + std::to_string(i), got), i != 5) << i;
    if (i != 5) {
      EXPECT_EQ(got, sig(i)) << i;
    }
  }
}

// A disk too full for the rewrite: the store is not rewritten at every write while it stays
// full, and is once room was freed.
TEST(SigStore, ARewriteThatFailsOnAFullDiskIsNotTriedAtEveryWrite) {
  qb::test::LoopMount mount;
  const std::string why = mount.Mount("ext4", 16 << 20, {"-m", "0"});
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string path = mount.Path() + "/" + CSigStore::kFileName;
  constexpr uint64_t kFrom = 64 * 1024;
  CSigStore store(path, kFrom);
  ASSERT_TRUE(store.Usable());
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(store.PutSig("/f" + std::to_string(i), std::string(4000, 'a' + i % 26)));
  // The disk is filled to about 32 KiB short of full: less than the 60 KB of live records.
  const std::string filler = mount.Path() + "/filler";
  {
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'z');
    while (::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size())) {
    }
    ASSERT_EQ(::fsync(fd), 0);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    ASSERT_EQ(::ftruncate(fd, st.st_size - 32 * 1024), 0);
    ASSERT_EQ(::fsync(fd), 0);
    ::close(fd);
  }
  // Each rewrite begins with a temporary file beside the store.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, mount.Path().c_str(), IN_CREATE), 0);
  auto rewritesBegun = [watch] {
    size_t count = 0;
    alignas(inotify_event) char events[8192];
    for (ssize_t got; (got = ::read(watch, events, sizeof events)) > 0;) {
      for (char* at = events; at < events + got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        if (event->len > 0 && std::string(event->name).find("~tmp") != std::string::npos) ++count;
        at += sizeof(inotify_event) + event->len;
      }
    }
    return count;
  };
  for (int i = 0; i < 25; ++i) EXPECT_TRUE(store.DropSig("/f" + std::to_string(i)));
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(store.PutSig("/small", "round " + std::to_string(i)));
  EXPECT_EQ(rewritesBegun(), 1u) << "rewrites tried on the full disk";
  const uint64_t before = store.FileBytes();

  ASSERT_EQ(::unlink(filler.c_str()), 0);
  ASSERT_TRUE(store.PutSig("/small", "room again"));
  EXPECT_LT(store.FileBytes(), before / 2) << "not rewritten once room was freed";
  EXPECT_EQ(rewritesBegun(), 1u);
  ::close(watch);
  for (int i = 25; i < 40; ++i) EXPECT_TRUE(store.HasSig("/f" + std::to_string(i))) << i;
  std::string got;
  ASSERT_TRUE(store.GetSig("/small", got));
  EXPECT_EQ(got, "room again");
}

// The same on a disk that fills and a clock the test moves: a failed rewrite is tried again
// once ten minutes passed, or once the free space grew and holds the live records twice over,
// and at no write in between.
TEST(SigStore, AFailedRewriteWaitsForTimeOrRoom) {
  qb::test::TempDir dir;
  qb::test::FakeEnv env;
  env.SetMonotonicMs(1000);
  const std::string path = dir.File(CSigStore::kFileName);
  CSigStore store(path, 64 * 1024, env);
  ASSERT_TRUE(store.Usable());
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(store.PutSig("/f" + std::to_string(i), std::string(4000, 'a' + i % 26)));
  // Room for small records, not for the 60 KB of live records.
  env.SetRoom(32 * 1024);
  for (int i = 0; i < 25; ++i) EXPECT_TRUE(store.DropSig("/f" + std::to_string(i)));
  int round = 0;
  auto put = [&] { return store.PutSig("/small", "round " + std::to_string(++round)); };
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(put());
  EXPECT_EQ(env.Refusals(), 1u) << "rewrites tried on the full disk";
  struct Step {
    const char* what;
    uint64_t advanceMs;
    uint64_t room;  // 0: as it is
    size_t refusals;
  };
  const Step steps[] = {
      {"a moment short of ten minutes", 10 * 60 * 1000 - 1, 0, 1},
      {"ten minutes: tried again, still full", 1, 0, 2},
      {"at once after that", 0, 0, 2},
      {"room grown, but not for twice the live records", 1, 100 * 1024, 2},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    env.AdvanceMs(step.advanceMs);
    if (step.room != 0) env.SetRoom(step.room);
    const uint64_t before = store.FileBytes();
    ASSERT_TRUE(put());
    EXPECT_EQ(env.Refusals(), step.refusals);
    EXPECT_GT(store.FileBytes(), before) << "rewritten";
  }
  const uint64_t before = store.FileBytes();
  env.SetRoom(1 << 20);
  ASSERT_TRUE(put());
  EXPECT_LT(store.FileBytes(), before / 2) << "not rewritten once room was freed";
  EXPECT_EQ(env.Refusals(), 2u);
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
    EXPECT_FALSE(qb::platform::IsAtomicTempName(entry.path().filename().string())) << entry.path();
  }
  for (int i = 0; i < 40; ++i) EXPECT_EQ(store.HasSig("/f" + std::to_string(i)), i >= 25) << i;
  std::string got;
  ASSERT_TRUE(store.GetSig("/small", got));
  EXPECT_EQ(got, "round " + std::to_string(round));
}

// A mark is on the disk once it is put, as the catalogue's synced save that relies on it is:
// a power cut right after that save (the image as the device holds it) keeps both.
TEST(SigStore, AMarkOutlivesAPowerCutAfterTheCatalogueSave) {
  qb::test::LoopMount mount;
  const std::string why = mount.Mount("ext4");
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string folder = mount.Path() + "/sigcache";
  ASSERT_TRUE(qb::platform::MakeDirs(folder, 0700));
  {
    CSigStore store(folder + "/" + CSigStore::kFileName);
    ASSERT_TRUE(store.Usable());
    ASSERT_TRUE(store.PutSig("/home/kept", "signature"));
    ASSERT_TRUE(store.PutMark("/home/deleted"));
    ASSERT_TRUE(qb::platform::WriteFileAtomic(mount.Path() + "/FileList.txt", "the catalogue\n", 0600));
    qb::test::LoopMount copy;
    const std::string copyWhy = mount.MountImageCopy(copy);
    ASSERT_EQ(copyWhy, "");
    ASSERT_EQ(qb::test::ReadTextFile(copy.Path() + "/FileList.txt"), "the catalogue\n");
    CSigStore after(copy.Path() + "/sigcache/" + CSigStore::kFileName);
    ASSERT_TRUE(after.Usable());
    EXPECT_TRUE(after.HasMark("/home/deleted")) << "the mark was lost in the power cut";
  }
}

}  // namespace
