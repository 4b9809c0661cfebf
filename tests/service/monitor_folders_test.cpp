// Folders moved and the folders the monitor is told, met as a user meets them: the built
// service with its monitor and the test peer, the backup root on a loop-mounted ext4 whose
// background walk has thousands of files to go through, one every few seconds. A folder
// moved in from outside or renamed inside is stored under its new paths long before that
// walk could come by (two moved in together both whole), one moved out leaves the backup,
// and a folder included while the included folders are more than one port request holds is
// watched at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ServiceProgram.h"
#include "platform/File.h"
#include "support/LoopMount.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

using qb::test::WaitUntil;

namespace {

constexpr int kFolderFiles = 200;
// Files of the background walk: at one file every five seconds it would take hours.
constexpr int kRootFiles = 3000;

class MonitorFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the monitor runs as root only";
    m_image = std::make_unique<qb::test::LoopMount>(m_root.Path() + "/mnt");
    const std::string why = m_image->Mount("ext4", uint64_t{256} << 20, {"-N", "65536"});
    if (!why.empty()) GTEST_SKIP() << why;
    m_data = m_image->Path() + "/data/";
    m_outside = m_image->Path() + "/outside/";
    ASSERT_TRUE(qb::platform::MakeDirs(m_outside, 0755));
    for (int i = 0; i < kRootFiles; ++i) {
      ASSERT_TRUE(Write(m_data + "old/d" + std::to_string(i % 30) + "/f" + std::to_string(i) + ".txt"));
    }
    ASSERT_TRUE(m_program.Prepare(m_root.Path()));
    // Not a first installation: the background walk runs at the slow interval from the start.
    ASSERT_TRUE(m_program.StoreValue("State", "nScanThreadState", "dword:00000066"));
    ASSERT_TRUE(m_program.StoreValue("State", "STNumFilesGet", "dword:00000001"));
    ASSERT_TRUE(m_program.StoreValue("State", "STWakeupMsSlow", "dword:00001388"));
    ASSERT_TRUE(m_program.StoreValue("Settings", "BackupRoot", "sz:" + m_data));
    ASSERT_TRUE(m_program.StoreValue("Settings", "ExtraAttachMounts", "sz:" + m_image->Path()));
    ASSERT_TRUE(m_program.Start()) << m_program.Output();
    ASSERT_TRUE(WaitUntil([&] { return !m_program.LogLines("QBMMgr::StartDriver: finished").empty(); }, 60000))
        << m_program.Output();
    // The monitor watches once a file written now is stored.
    const std::string sentinel = m_data + "sentinel.txt";
    ASSERT_TRUE(Write(sentinel));
    ASSERT_TRUE(m_program.WaitForVersions(sentinel, 1)) << "a new file was not stored:\n" << m_program.Output();
  }

  static bool Write(const std::string& path) {
    const size_t slash = path.rfind('/');
    return qb::platform::MakeDirs(path.substr(0, slash), 0755) && qb::test::WriteTextFile(path, "text of " + path + "\n");
  }
  // files in folder (ending with "/"), in two levels; their names under it.
  static std::vector<std::string> MakeFolder(const std::string& folder, int files = kFolderFiles) {
    std::vector<std::string> names;
    for (int i = 0; i < files; ++i) {
      names.push_back("part" + std::to_string(i % 4) + "/file" + std::to_string(i) + ".txt");
      EXPECT_TRUE(Write(folder + names.back())) << folder + names.back();
    }
    return names;
  }
  // Waits until no file of names under folder is left by isLeft; how many still are.
  static size_t WaitUntilNoneLeft(const std::string& folder, const std::vector<std::string>& names,
                                  const std::function<bool(const std::string&)>& isLeft) {
    size_t left = names.size();
    WaitUntil(
        [&] {
          left = 0;
          for (const std::string& name : names) left += isLeft(folder + name);
          return left == 0;
        },
        qb::test::ServiceProgram::kTransferWaitMs);
    return left;
  }
  // Waits until every file of names under folder is stored; how many are not.
  size_t Unstored(const std::string& folder, const std::vector<std::string>& names) {
    return WaitUntilNoneLeft(folder, names,
                             [&](const std::string& path) { return m_program.peers.storage->Versions(path).empty(); });
  }
  // Waits until the server has every file of names under folder marked deleted; how many are
  // not.
  size_t Undeleted(const std::string& folder, const std::vector<std::string>& names) {
    return WaitUntilNoneLeft(folder, names,
                             [&](const std::string& path) { return m_program.peers.storage->DeletedFlags(path) == 0; });
  }
  static bool Move(const std::string& from, const std::string& to) {
    return std::rename(from.c_str(), to.c_str()) == 0;
  }
  // Once a file written after them is stored, the monitor has passed the writes made outside
  // before it: what it saw of them was outside the backup folders.
  void SettleOutsideWrites() {
    const std::string mark = m_data + "mark" + std::to_string(++m_marks) + ".txt";
    ASSERT_TRUE(Write(mark));
    ASSERT_TRUE(m_program.WaitForVersions(mark, 1)) << m_program.Output();
  }

  qb::test::TempDir m_root;
  std::unique_ptr<qb::test::LoopMount> m_image;
  qb::test::ServiceProgram m_program;  // ends before the image is unmounted
  std::string m_data;
  std::string m_outside;
  int m_marks = 0;
};

TEST_F(MonitorFolders, AFolderMovedInFromOutsideIsStoredUnderItsNewPaths) {
  const std::vector<std::string> names = MakeFolder(m_outside + "album/");
  SettleOutsideWrites();
  ASSERT_TRUE(Move(m_outside + "album", m_data + "album"));
  EXPECT_EQ(Unstored(m_data + "album/", names), 0u) << "files moved in were not stored:\n"
                                                      << m_program.LogLines("CBkScanThread");
}

// The second folder's walk is asked for while the first one's runs (more files than a turn
// of it takes): it waits its turn.
TEST_F(MonitorFolders, TwoFoldersMovedInCloseTogetherAreBothStoredWhole) {
  const std::pair<std::string, std::vector<std::string>> folders[] = {
      {"first", MakeFolder(m_outside + "first/", 3 * kFolderFiles)}, {"second", MakeFolder(m_outside + "second/")}};
  SettleOutsideWrites();
  for (const auto& [name, files] : folders) ASSERT_TRUE(Move(m_outside + name, m_data + name));
  for (const auto& [name, files] : folders) {
    EXPECT_EQ(Unstored(m_data + name + "/", files), 0u) << "files of " << name << " were not stored:\n"
                                                        << m_program.LogLines("CBkScanThread");
  }
}

TEST_F(MonitorFolders, AFolderRenamedInsideIsStoredUnderItsNewPathsAndTheOldOnesLeave) {
  const std::vector<std::string> names = MakeFolder(m_data + "before/");
  ASSERT_EQ(Unstored(m_data + "before/", names), 0u) << "the files were not stored at first";
  ASSERT_TRUE(Move(m_data + "before", m_data + "after"));
  EXPECT_EQ(Unstored(m_data + "after/", names), 0u) << "renamed files were not stored under their new paths:\n"
                                                     << m_program.LogLines("CBkScanThread");
  EXPECT_EQ(Undeleted(m_data + "before/", names), 0u) << "the old paths stayed in the backup:\n"
                                                     << m_program.LogLines("before/");
}

TEST_F(MonitorFolders, AFolderMovedOutLeavesTheBackup) {
  const std::vector<std::string> names = MakeFolder(m_data + "leaving/");
  ASSERT_EQ(Unstored(m_data + "leaving/", names), 0u) << "the files were not stored at first";
  ASSERT_TRUE(Move(m_data + "leaving", m_outside + "leaving"));
  EXPECT_EQ(Undeleted(m_data + "leaving/", names), 0u) << "files moved out stayed in the backup";
}

// Included folders of more than 64 KiB of paths: a folder included after them is watched.
TEST_F(MonitorFolders, AFolderIncludedBeyondWhatOnePortRequestHoldsIsWatchedAtOnce) {
  for (int i = 0; i < 19; ++i) {
    std::string folder = m_image->Path() + "/long" + std::to_string(i);
    while (folder.size() < 3500) folder += "/" + std::string(200, static_cast<char>('a' + i));
    folder += "/";
    ASSERT_TRUE(qb::platform::MakeDirs(folder, 0755));
    ASSERT_EQ(m_program.Ask({"8", "s:" + folder}).exitCode, 0) << folder.size();
  }
  const std::string added = m_image->Path() + "/added/";
  const std::string after = m_image->Path() + "/after/";
  ASSERT_TRUE(qb::platform::MakeDirs(added, 0755));
  ASSERT_TRUE(qb::platform::MakeDirs(after, 0755));
  ASSERT_EQ(m_program.Ask({"8", "s:" + added}).exitCode, 0);
  ASSERT_EQ(m_program.Ask({"8", "s:" + after}).exitCode, 0);
  // The walk of the added folder, asked for with it, is over (or was cut off) once the next
  // one begins: what comes into it now only the monitor can tell.
  ASSERT_TRUE(WaitUntil([&] { return !m_program.LogLines("CSystemScanner::Init() ScanRoot=" + after).empty(); }, 60000))
      << m_program.LogLines("CSystemScanner::Init()");
  const std::string path = added + "new.txt";
  ASSERT_TRUE(Write(path));
  EXPECT_TRUE(m_program.WaitForVersions(path, 1)) << "a file in the folder included last was not stored:\n"
                                                  << m_program.LogLines("Scope");
}

}  // namespace
