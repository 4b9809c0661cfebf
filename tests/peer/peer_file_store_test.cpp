// The test peer's store against real zlib streams and librsync deltas: what it keeps it keeps in
// files of its own folder (a small version in memory), rebuilds each version from them and
// serves restores from them.
#include <gtest/gtest.h>
#include <librsync.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "PeerFileStore.h"
#include "PeerMessages.h"
#include "support/TempDir.h"

namespace {

using qb::peer::PeerDownload;
using qb::peer::PeerFileStore;
using qb::peer::PeerStoredVersion;
using qb::peer::PeerUpload;

constexpr char kPath[] = "/home/ann/big.bin";

std::string Bytes(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  for (char& c : out) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 16);
  }
  return out;
}

// librsync's delta that turns basis into target.
std::string Delta(const qb::test::TempDir& dir, const std::string& basis, const std::string& target) {
  const std::string basisPath = dir.File("basis");
  const std::string targetPath = dir.File("target");
  const std::string sigPath = dir.File("sig");
  const std::string deltaPath = dir.File("delta");
  qb::test::WriteTextFile(basisPath, basis);
  qb::test::WriteTextFile(targetPath, target);
  FILE* basisFile = std::fopen(basisPath.c_str(), "rb");
  FILE* sigFile = std::fopen(sigPath.c_str(), "wb");
  rs_result made = rs_sig_file(basisFile, sigFile, 2048, 8, RS_BLAKE2_SIG_MAGIC, nullptr);
  std::fclose(basisFile);
  std::fclose(sigFile);
  rs_signature_t* signature = nullptr;
  sigFile = std::fopen(sigPath.c_str(), "rb");
  if (made == RS_DONE) made = rs_loadsig_file(sigFile, &signature, nullptr);
  std::fclose(sigFile);
  if (made == RS_DONE) made = rs_build_hash_table(signature);
  FILE* targetFile = std::fopen(targetPath.c_str(), "rb");
  FILE* deltaFile = std::fopen(deltaPath.c_str(), "wb");
  if (made == RS_DONE) made = rs_delta_file(signature, targetFile, deltaFile, nullptr);
  std::fclose(targetFile);
  std::fclose(deltaFile);
  rs_free_sumset(signature);
  return made == RS_DONE ? qb::test::ReadTextFile(deltaPath) : std::string();
}

// Uploads bytes as the newest version of kPath in pieces, as chunks arrive; the version is
// numbered by its time.
void Upload(PeerFileStore& store, const std::string& bytes, int32_t compression, bool isFull, int64_t time) {
  PeerUpload& upload = store.NewUpload(kPath, isFull ? 0 : 1);
  upload.description.compression = compression;
  upload.description.isFull = isFull;
  upload.description.lastWriteTime = time;
  upload.description.version = time;
  for (size_t at = 0; at < bytes.size(); at += 32768) store.Receive(upload, bytes.substr(at, 32768));
  store.AddVersion(upload);
  store.RemoveUpload(upload.id);
}

size_t FilesIn(const std::string& folder);

// Everything a restore of the version numbered time serves; with filesDuring, the files in the
// store's folder while it is under way.
std::string Restored(PeerFileStore& store, int64_t time, PeerDownload& served, size_t* filesDuring = nullptr) {
  PeerDownload* download = nullptr;
  if (store.NewDownload(kPath, time, download) != 0) return "refused";
  served = *download;
  if (filesDuring) *filesDuring = FilesIn(store.Folder());
  std::string out;
  for (int64_t at = 0; at < download->size; at += 10000) out += PeerFileStore::ReadDownload(*download, at, 10000);
  // Past the end there is nothing to read, whether the bytes are held or in a file.
  EXPECT_EQ("", PeerFileStore::ReadDownload(*download, download->size + 1, 10));
  store.RemoveDownload(download->id);
  return out;
}

size_t FilesIn(const std::string& folder) {
  size_t count = 0;
  for (int i = 1; i < 64; ++i) {
    struct stat st {};
    if (::stat((folder + "/" + std::to_string(i)).c_str(), &st) == 0) ++count;
  }
  return count;
}

TEST(PeerFileStore, RebuildsEachVersionFromItsFilesAndServesItsRestores) {
  qb::test::TempDir dir;
  const std::string first = Bytes(300000, 1);
  std::string second = first;
  second.replace(100000, 50, Bytes(50, 2));
  second += Bytes(5000, 3);
  std::string third = second.substr(20000);
  third[200000] ^= 1;
  const std::string secondDelta = Delta(dir, first, second);
  const std::string thirdDelta = Delta(dir, second, third);
  ASSERT_FALSE(secondDelta.empty());
  ASSERT_FALSE(thirdDelta.empty());

  struct Case {
    const char* name;
    int32_t compression;
    bool whole;
    std::string sent;  // as uploaded, in order
    std::string file;
  };
  const std::string earlier = Bytes(200000, 7);
  const std::vector<Case> cases = {
      {"compressed whole, inflated behind the answer", 1, true, qb::peer::Deflate(earlier), earlier},
      {"plain whole", 0, true, first, first},
      {"plain delta", 0, false, secondDelta, second},
      {"compressed delta", 1, false, qb::peer::Deflate(thirdDelta), third},
  };
  std::string folder;
  {
    PeerFileStore store(dir.Path());
    folder = store.Folder();
    int64_t time = 1700000000;
    for (const Case& c : cases) Upload(store, c.sent, c.compression, c.whole, ++time);
    store.MakeDataFiles(kPath);
    const std::vector<PeerStoredVersion>& versions = store.Versions(kPath);
    ASSERT_EQ(cases.size(), versions.size());
    time = 1700000000;
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(c.name);
      PeerStoredVersion version = versions[cases.size() - 1 - i];
      ASSERT_TRUE(version.rebuilt);
      EXPECT_TRUE(version.stored.empty() && version.data.empty()) << "bytes are kept in files, not in memory";
      PeerFileStore::ReadBytes(version);
      EXPECT_TRUE(version.stored == c.sent);
      EXPECT_TRUE(version.data == c.file);
      EXPECT_EQ(qb::peer::PeerCrc32(0, c.sent), version.crc);
      ++time;
      // Every restore of the version serves the one form the store made of it.
      for (int restore = 0; restore < 2; ++restore) {
        const size_t files = FilesIn(folder);
        size_t during = 0;
        PeerDownload served;
        const std::string restored = Restored(store, time, served, &during);
        const std::string file = c.compression ? qb::peer::Inflate(restored) : restored;
        EXPECT_TRUE(file == c.file) << "the restore serves the version's file";
        EXPECT_EQ(qb::peer::PeerCrc32(0, restored), served.crc);
        EXPECT_EQ(files, during) << "a restore makes no file of its own";
      }
    }
    EXPECT_EQ(0u, store.FormsPending());
    EXPECT_EQ(8u, FilesIn(folder)) << "four stored files, one inflated, two rebuilt ones and one deflated again";
  }
  struct stat st {};
  EXPECT_NE(0, ::stat(folder.c_str(), &st)) << "the store's folder goes with it";
}

// A compressed whole version small enough to be held is checked as a zlib stream when it is
// stored: whole, with its check value, however far it inflates.
TEST(PeerFileStore, ChecksAHeldCompressedVersionWhenItIsStored) {
  const std::string text = Bytes(3000, 8);
  const std::string wide(300000, 'a');  // inflates past any one piece
  const std::string deflated = qb::peer::Deflate(text);
  std::string badCheck = deflated;
  badCheck.back() = static_cast<char>(badCheck.back() ^ 1);
  struct Case {
    const char* name;
    std::string sent;
    bool rebuilt;
    std::string file;
  };
  const std::vector<Case> cases = {
      {"one piece", deflated, true, text},
      {"many pieces", qb::peer::Deflate(wide), true, wide},
      {"cut short", deflated.substr(0, deflated.size() - 9), false, ""},
      {"wrong check value", badCheck, false, ""},
  };
  qb::test::TempDir dir;
  PeerFileStore store(dir.Path());
  int64_t time = 0;
  for (const Case& c : cases) Upload(store, c.sent, 1, true, ++time);
  store.MakeDataFiles(kPath);
  const std::vector<PeerStoredVersion>& versions = store.Versions(kPath);
  ASSERT_EQ(cases.size(), versions.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    PeerStoredVersion version = versions[cases.size() - 1 - i];
    EXPECT_EQ(c.rebuilt, version.rebuilt);
    PeerFileStore::ReadBytes(version);
    EXPECT_TRUE(version.data == c.file);
  }
}

TEST(PeerFileStore, KeepsNoVersionThatItsBytesDoNotMake) {
  qb::test::TempDir dir;
  PeerFileStore store(dir.Path());
  Upload(store, Bytes(1000, 4), 1, true, 1);    // not a zlib stream
  Upload(store, Bytes(200000, 6), 1, true, 2);  // nor this, found so behind the answer
  Upload(store, Bytes(1000, 5), 0, false, 3);   // not a delta
  PeerDownload served;
  EXPECT_EQ("refused", Restored(store, 2, served));
  store.MakeDataFiles(kPath);
  const std::vector<PeerStoredVersion>& versions = store.Versions(kPath);
  ASSERT_EQ(3u, versions.size());
  for (const PeerStoredVersion& version : versions) EXPECT_FALSE(version.rebuilt) << version.lastWriteTime;
  EXPECT_EQ("refused", Restored(store, 3, served));

  const size_t before = FilesIn(store.Folder());
  for (const size_t size : {size_t{3}, PeerFileStore::kHeldBytes + 1}) {
    PeerUpload& dropped = store.NewUpload(kPath, 0);
    store.Receive(dropped, Bytes(size, 9));
    store.RemoveUpload(dropped.id);
    EXPECT_EQ(before, FilesIn(store.Folder())) << size << " bytes: a dropped upload leaves no file";
  }
}

// Versions of up to kHeldBytes as uploaded stay in memory and are served from there; they still
// make a delta's basis, are rebuilt and read back. One more byte and they go to a file, earlier
// pieces and all.
TEST(PeerFileStore, KeepsSmallVersionsInMemoryAndLargerOnesInFiles) {
  qb::test::TempDir dir;
  const std::string basis = Bytes(20000, 11);
  std::string changed = basis;
  changed.replace(5000, 40, Bytes(40, 12));
  const std::string delta = Delta(dir, basis, changed);
  ASSERT_FALSE(delta.empty());
  const std::string edge = Bytes(PeerFileStore::kHeldBytes, 13);
  const std::string over = Bytes(PeerFileStore::kHeldBytes + 1, 14);
  struct Case {
    const char* name;
    int32_t compression;
    bool whole;
    std::string sent;
    std::string file;
    bool inMemory;
  };
  const std::vector<Case> cases = {
      {"small compressed whole", 1, true, qb::peer::Deflate(basis), basis, true},
      {"small plain delta on it", 0, false, delta, changed, false},
      {"small plain whole", 0, true, basis, basis, true},
      {"plain whole, held to the byte", 0, true, edge, edge, true},
      {"plain whole, a byte more", 0, true, over, over, false},
  };
  PeerFileStore store(dir.Path());
  int64_t time = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t files = FilesIn(store.Folder());
    Upload(store, c.sent, c.compression, c.whole, ++time);
    const PeerStoredVersion& stored = store.Versions(kPath).front();
    EXPECT_EQ(c.inMemory, static_cast<bool>(stored.held));
    if (c.inMemory) {
      EXPECT_EQ(files, FilesIn(store.Folder())) << "a held version makes no file when stored";
    }
    PeerDownload served;
    const std::string restored = Restored(store, time, served);
    EXPECT_TRUE((c.compression ? qb::peer::Inflate(restored) : restored) == c.file);
    EXPECT_EQ(qb::peer::PeerCrc32(0, restored), served.crc);
    EXPECT_EQ(c.inMemory, static_cast<bool>(served.held)) << "served from where it is kept";
  }
  store.MakeDataFiles(kPath);
  const std::vector<PeerStoredVersion>& versions = store.Versions(kPath);
  ASSERT_EQ(cases.size(), versions.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    PeerStoredVersion version = versions[cases.size() - 1 - i];
    ASSERT_TRUE(version.rebuilt);
    PeerFileStore::ReadBytes(version);
    EXPECT_TRUE(version.stored == c.sent);
    EXPECT_TRUE(version.data == c.file);
  }
}

// Held versions share blocks of memory: ones that together fill more than a block each still
// serve their own bytes, the ones held before a new block was begun included.
TEST(PeerFileStore, HeldVersionsBeyondOneBlockEachServeTheirOwnBytes) {
  qb::test::TempDir dir;
  PeerFileStore store(dir.Path());
  constexpr size_t kSize = 40000;
  constexpr int64_t kVersions = 64;  // more than 2 MiB in all
  std::vector<std::string> files;
  for (int64_t time = 1; time <= kVersions; ++time) {
    const int32_t compression = time % 2;
    files.push_back(Bytes(kSize - static_cast<size_t>(time), static_cast<uint32_t>(time)));
    Upload(store, compression ? qb::peer::Deflate(files.back()) : files.back(), compression, true, time);
    ASSERT_TRUE(static_cast<bool>(store.Versions(kPath).front().held));
  }
  for (int64_t time = 1; time <= kVersions; ++time) {
    SCOPED_TRACE(time);
    PeerDownload served;
    const std::string restored = Restored(store, time, served);
    EXPECT_TRUE(static_cast<bool>(served.held));
    EXPECT_TRUE((time % 2 ? qb::peer::Inflate(restored) : restored) == files[static_cast<size_t>(time - 1)]);
    EXPECT_EQ(qb::peer::PeerCrc32(0, restored), served.crc);
  }
}

}  // namespace
