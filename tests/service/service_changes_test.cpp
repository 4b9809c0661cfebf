// Changes to files already backed up, met as a user makes them: the built service with its
// monitor, the backup root on a loop-mounted ext4, and the strict peers (a storage that lists
// of a file only what a server must: its newest version, no owner, the low attribute bits).
// Each kind of change, made through a descriptor as programs make it, is stored as a new
// version holding the file's new bytes within seconds, also when it comes while the file's
// backup is finishing; a broker whose bounds say a day between backups of a file holds a
// change for that day, and says so.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

#include "PeerMessages.h"
#include "catalog/CFileList.h"
#include "ServiceProgram.h"
#include "platform/Clock.h"
#include "platform/File.h"
#include "support/LoopMount.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

using qb::test::WaitUntil;

namespace {

// A change is stored within this; the first backup of a new file takes about as long.
constexpr int kChangeWaitMs = 30000;

const std::string kFirst = "first line of a file that is backed up\n";

// Appends text to the file, opened without O_CREAT: a write to a file that is there, nothing
// more.
bool Append(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && written;
}

// Writes text over the file's bytes from offset on, in place: same inode, no truncation.
bool WriteAt(const std::string& path, long offset, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "r+b");
  if (!f) return false;
  const bool written = std::fseek(f, offset, SEEK_SET) == 0 && std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && written;
}

// Cuts the file to size through a descriptor opened for writing, as a program does.
bool Truncate(const std::string& path, off_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool cut = ::ftruncate(fd, size) == 0;
  return ::close(fd) == 0 && cut;
}

// Sets the file's modification time a minute earlier through a descriptor opened for
// writing, leaving its bytes.
bool Touch(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool set = ::fstat(fd, &st) == 0;
  const struct timespec times[2] = {{0, UTIME_OMIT}, {st.st_mtim.tv_sec - 60, st.st_mtim.tv_nsec}};
  set = set && ::futimens(fd, times) == 0;
  return ::close(fd) == 0 && set;
}

// As an editor saves: the new bytes under a temporary name, then renamed over the file.
bool ReplaceByRename(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".saving";
  return qb::test::WriteTextFile(temporary, text) && std::rename(temporary.c_str(), path.c_str()) == 0;
}

class ServiceChanges : public ::testing::Test {
 protected:
  static constexpr size_t kFiles = 5;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the monitor runs as root only";
    m_image = std::make_unique<qb::test::LoopMount>(m_root.Path() + "/mnt");
    const std::string why = m_image->Mount("ext4", uint64_t{64} << 20);
    if (!why.empty()) GTEST_SKIP() << why;
    m_data = m_image->Path() + "/data/";
    ASSERT_TRUE(qb::platform::MakeDirs(m_data, 0755));
    // There before the service: its first walk catalogues them, no creation is pending.
    for (size_t i = 0; i < kFiles; ++i) ASSERT_TRUE(qb::test::WriteTextFile(Path(i), kFirst));
    m_program.peers.boundSeconds = BoundSeconds();
    ASSERT_TRUE(m_program.Prepare(m_root.Path(), true));
    ASSERT_TRUE(m_program.StoreValue("Settings", "BackupRoot", "sz:" + m_data));
    ASSERT_TRUE(m_program.StoreValue("Settings", "ExtraAttachMounts", "sz:" + m_image->Path()));
  }

  void Start() {
    ASSERT_TRUE(m_program.Start()) << m_program.Output();
    ASSERT_TRUE(WaitUntil([&] { return !m_program.LogLines("QBMMgr::StartDriver: finished").empty(); }, 60000))
        << m_program.Output();
  }

  // Both re-backup bounds the broker sends.
  virtual int32_t BoundSeconds() const { return 0; }

  std::string Path(size_t i) const { return m_data + "file" + std::to_string(i) + ".txt"; }

  // The newest stored bytes of path, once count versions of it are stored; "" after the wait.
  std::string Stored(const std::string& path, size_t count, int ms) {
    if (!m_program.WaitForVersions(path, count, ms)) return std::string();
    return m_program.peers.storage->Versions(path).front().data;
  }

  // Whether the catalogue holds path as backed up, as the pipe's status answer shows it.
  bool BackedUp(const std::string& path) {
    return WaitUntil(
        [&] {
          const qb::test::PipeReply reply = m_program.Ask({"6", "i:1", "s:" + path});
          return reply.exitCode == 0 && reply.First().size() == 5 && reply.First()[3] == "2";
        },
        kChangeWaitMs);
  }

  qb::test::TempDir m_root;
  std::unique_ptr<qb::test::LoopMount> m_image;
  qb::test::ServiceProgram m_program;  // ends before the image is unmounted
  std::string m_data;
};

struct Change {
  const char* name;
  bool (*make)(const std::string& path);
  std::string (*expected)(const std::string& before);
};

const Change kChanges[] = {
    {"appended", [](const std::string& p) { return Append(p, "a line appended\n"); },
     [](const std::string& b) { return b + "a line appended\n"; }},
    {"truncated", [](const std::string& p) { return Truncate(p, 10); },
     [](const std::string& b) { return b.substr(0, 10); }},
    {"rewritten in place", [](const std::string& p) { return WriteAt(p, 6, "LINE"); },
     [](const std::string& b) { return b.substr(0, 6) + "LINE" + b.substr(10); }},
    {"touched", [](const std::string& p) { return Touch(p); }, [](const std::string& b) { return b; }},
    {"replaced by rename", [](const std::string& p) { return ReplaceByRename(p, "a new text\n"); },
     [](const std::string&) { return std::string("a new text\n"); }},
};
static_assert(std::size(kChanges) == 5);

TEST_F(ServiceChanges, EachChangeToABackedUpFileIsStoredAsANewVersion) {
  ASSERT_NO_FATAL_FAILURE(Start());
  for (size_t i = 0; i < kFiles; ++i) {
    ASSERT_EQ(Stored(Path(i), 1, qb::test::ServiceProgram::kTransferWaitMs), kFirst) << m_program.Output();
    ASSERT_TRUE(BackedUp(Path(i))) << Path(i);
  }
  for (size_t i = 0; i < kFiles; ++i) ASSERT_TRUE(kChanges[i].make(Path(i))) << kChanges[i].name;
  for (size_t i = 0; i < kFiles; ++i) {
    EXPECT_EQ(Stored(Path(i), 2, kChangeWaitMs), kChanges[i].expected(kFirst))
        << kChanges[i].name << ": not stored as a new version:\n"
        << m_program.LogLines("file" + std::to_string(i) + ".txt");
  }
}

// The peer has stored the version and holds back its answer: the file changes while its job
// still runs, and the change goes up after it.
TEST_F(ServiceChanges, AChangeMadeWhileTheBackupFinishesIsStoredAfterIt) {
  // The first two finishes: the client report's and the file's, in either order.
  for (int after = 0; after < 2; ++after) {
    m_program.peers.storage->SetFault(qb::peer::kFinishTransfer, qb::peer::TestStorage::Fault::LateReply, 4000, after);
  }
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(Stored(Path(0), 1, qb::test::ServiceProgram::kTransferWaitMs), kFirst) << m_program.Output();
  ASSERT_TRUE(Append(Path(0), "a line appended\n"));
  EXPECT_EQ(Stored(Path(0), 2, kChangeWaitMs), kFirst + "a line appended\n")
      << m_program.LogLines("file0.txt");
}

// A file appended ten times a second for a few seconds: each job of it stores a version of
// the bytes it read; at most one job in ten versions finds nothing new to send, and the
// newest version holds every line.
TEST_F(ServiceChanges, AFileAppendedTenTimesASecondGetsNoRunOfJobsThatSendNothing) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(Stored(Path(0), 1, qb::test::ServiceProgram::kTransferWaitMs), kFirst) << m_program.Output();
  ASSERT_TRUE(BackedUp(Path(0)));
  std::string text = kFirst;
  // The writer's pace, as a program that logs: not a wait for the service.
  for (int i = 0; i < 40; ++i) {
    const std::string line = "appended line " + std::to_string(i) + "\n";
    ASSERT_TRUE(Append(Path(0), line));
    text += line;
    qb::platform::SleepMs(100);
  }
  ASSERT_TRUE(WaitUntil([&] { return m_program.peers.storage->Versions(Path(0)).front().data == text; }, kChangeWaitMs))
      << m_program.LogLines("file0.txt");
  const size_t versions = m_program.peers.storage->Versions(Path(0)).size();
  const std::string empty = m_program.LogLines("EmptyRSyncDelta");
  const size_t empties = static_cast<size_t>(std::count(empty.begin(), empty.end(), '\n'));
  EXPECT_LE(empties * 10, versions) << empties << " jobs sent nothing beside " << versions << " versions\n"
                                    << m_program.LogLines("file0.txt");
}

class ServiceChangesADayApart : public ServiceChanges {
 protected:
  int32_t BoundSeconds() const override { return qb::test::ServerPeers::kDaySeconds; }

  // path's file in a fresh copy of the catalogue, as the tray's Backed up Files page reads it.
  CRefPtr<CFileItem> InCatalogueCopy(const std::string& path) {
    const qb::test::PipeReply reply = m_program.Ask({"45"});
    if (reply.exitCode != 0 || reply.First().size() != 3) return nullptr;
    m_copy = std::make_unique<CFileList>();
    if (m_copy->LoadFromFile(reply.First()[2], true) != 0) return nullptr;
    return m_copy->FindItem(path);
  }

  std::unique_ptr<CFileList> m_copy;
};

// The broker's bounds say a day between backups of a file: its changes wait for that day. The
// file counts as awaiting backup, its next backup is the day after its last one, and the log
// names the wait once.
TEST_F(ServiceChangesADayApart, ChangesWaitForTheServersIntervalAndTheWaitIsShown) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(Stored(Path(0), 1, qb::test::ServiceProgram::kTransferWaitMs), kFirst) << m_program.Output();
  ASSERT_TRUE(BackedUp(Path(0)));
  std::string text = kFirst;
  for (int i = 0; i < 3; ++i) {
    const std::string line = "a line appended " + std::to_string(i) + "\n";
    ASSERT_TRUE(Append(Path(0), line));
    text += line;
    ASSERT_TRUE(WaitUntil(
        [&] {
          CRefPtr<CFileItem> item = InCatalogueCopy(Path(0));
          return item && item->GetSize() == static_cast<int64_t>(text.size());
        },
        kChangeWaitMs))
        << "change " << i << " not recorded:\n" << m_program.LogLines("file0.txt");
  }
  CRefPtr<CFileItem> item = InCatalogueCopy(Path(0));
  ASSERT_TRUE(item);
  EXPECT_EQ(item->GetStatus(), kFilePending);
  ASSERT_NE(item->GetLastTime(), 0);
  EXPECT_EQ(item->GetNextBackupTime(), item->GetLastTime() + qb::test::ServerPeers::kDaySeconds);
  const qb::test::PipeReply status = m_program.Ask({"6", "i:1", "s:" + Path(0)});
  ASSERT_EQ(status.First().size(), 5u);
  EXPECT_EQ(status.First()[3], "1") << "awaiting backup";
  const std::string waits = m_program.LogLines("waits for the server's minimum interval");
  EXPECT_EQ(1, std::count(waits.begin(), waits.end(), '\n')) << waits;
  EXPECT_NE(std::string::npos, waits.find(Path(0))) << waits;
  EXPECT_EQ(1u, m_program.peers.storage->Versions(Path(0)).size());
}

}  // namespace
