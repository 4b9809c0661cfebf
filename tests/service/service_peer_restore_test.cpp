// The built QBService in the console against the test peer's broker and storage in this
// process, as a user meets them: the account set over the pipe, a folder backed up, a file
// changed and backed up again, the restore listing read as the tray reads it, and each
// version the listing shows restored byte for byte by the time the listing gives it, a
// folder's small files on the disk by the time the listing lets them go, restored files with
// their versions' times, a request sent across a restart, and a restore's notices to the
// user who asked alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "ServiceProgram.h"
#include "catalog/CFileList.h"
#include "platform/File.h"
#include "platform/Roots.h"
#include "support/LoopMount.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

using qb::test::WaitUntil;

namespace {

constexpr int kBackupWaitMs = qb::test::ServiceProgram::kTransferWaitMs;
constexpr int64_t kFirstWriteTime = 1700000000;

class ServicePeerRestore : public qb::test::ServiceProgramTest {
 protected:
  void SetUp() override {
    ServiceProgramTest::SetUp();
    ASSERT_TRUE(qb::platform::MakeDirs(Root() + "/restored", 0755));
  }

  // True once the restore listing came (it comes once the service has reached the storage
  // server), with the reply in listing.
  bool WaitForListing(qb::test::PipeReply& listing) {
    return WaitUntil(
        [&] {
          listing = Ask({"13", "i:0"});
          return listing.exitCode == 0 && listing.First().size() == 3 && !listing.First()[2].empty();
        },
        kBackupWaitMs);
  }
};

TEST_F(ServicePeerRestore, EachVersionTheListingShowsComesBackByteForByte) {
  const std::string path = Sample() + "/report.txt";
  const std::string first = Data(150000, 1);
  ASSERT_TRUE(qb::test::WriteTextFile(path, first));
  const timespec times[2] = {{kFirstWriteTime, 0}, {kFirstWriteTime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  ASSERT_TRUE(StartService()) << m_program.Output();
  ASSERT_TRUE(WaitForVersions(path, 1)) << "the first backup did not arrive";

  const std::string second = "changed " + first.substr(0, 70000) + " and more " + first.substr(70000);
  ASSERT_TRUE(qb::test::WriteTextFile(path, second));
  ASSERT_EQ(Ask({"12", "s:" + path}).exitCode, 0);
  ASSERT_TRUE(WaitForVersions(path, 2)) << "the second backup did not arrive";

  // Each restore as the wizard makes it: the listing loaded afresh, the version named by the
  // chosen history entry's time.
  struct Case {
    int32_t historyIndex;
    int64_t writeTime;  // 0: whatever the second write gave
    const std::string& data;
  } cases[] = {{1, kFirstWriteTime, first}, {0, 0, second}};
  for (const Case& c : cases) {
    const qb::test::PipeReply listing = Ask({"13", "i:0"});
    ASSERT_EQ(listing.exitCode, 0) << listing.errors;
    ASSERT_EQ(listing.First().size(), 3u);
    CFileList list;
    ASSERT_EQ(list.LoadFromFile(listing.First()[2], true), 0);
    CRefPtr<CFileItem> item = list.FindItem(path);
    ASSERT_TRUE(item);
    ASSERT_EQ(item->GetHistoryCount(), 2);
    const int64_t version = item->GetHistory(c.historyIndex).m_nModTime;
    if (c.writeTime != 0) {
      EXPECT_EQ(version, c.writeTime);
    }
    const std::string target = Root() + "/restored/" + std::to_string(c.historyIndex) + "-report.txt";
    ASSERT_EQ(Ask({"15", "s:" + path, "s:" + target, "s:" + Root() + "/restored/exceptions/",
                   "I:" + std::to_string(version)})
                  .exitCode,
              0);
    EXPECT_TRUE(WaitUntil([&] { return qb::test::ReadTextFile(target).size() == c.data.size(); }, kBackupWaitMs))
        << "version " << version << " was not restored";
    EXPECT_TRUE(qb::test::ReadTextFile(target) == c.data) << "version " << version << " differs";
  }
}

// A name with "%" went to the server as it stands, then for a while with every "%" escaped:
// the server holds its versions under both forms. The listing shows every version as one
// file's, and each restore brings back the version asked for, the newest for a folder.
TEST_F(ServicePeerRestore, ANameHeldUnderBothFormsListsEveryVersionAndRestoresTheNewest) {
  const std::string path = Sample() + "/Sale 50% off.pdf";
  const std::string earlierForm = Sample() + "/Sale 50%25 off.pdf";
  const std::string oldest = "stored as the name stands\n";
  const std::string newest = "stored under the escaped name, the newest\n";
  m_program.peers.storage->PutVersion(path, oldest, 0, 1, kFirstWriteTime);
  m_program.peers.storage->PutVersion(earlierForm, "stored under the escaped name\n", 0, 2, kFirstWriteTime + 100);
  m_program.peers.storage->PutVersion(earlierForm, newest, 0, 3, kFirstWriteTime + 200);
  ASSERT_TRUE(StartService()) << m_program.Output();

  qb::test::PipeReply listing;
  ASSERT_TRUE(WaitForListing(listing)) << listing.errors;
  CFileList list;
  ASSERT_EQ(list.LoadFromFile(listing.First()[2], true), 0);
  EXPECT_EQ(list.GetUnreadableCount(), 0);
  CRefPtr<CFileItem> item = list.FindItem(path);
  ASSERT_TRUE(item);
  ASSERT_EQ(item->GetHistoryCount(), 3);
  for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(item->GetHistory(i).m_nModTime, kFirstWriteTime + 200 - 100 * i);

  const std::string restored = Root() + "/restored/";
  struct Case {
    qb::test::PipeItems request;
    std::string target;
    const std::string& data;
  } cases[] = {
      {{"15", "s:" + path, "s:" + restored + "newest.pdf", "s:" + restored + "exceptions/",
        "I:" + std::to_string(kFirstWriteTime + 200)},
       restored + "newest.pdf", newest},
      {{"15", "s:" + path, "s:" + restored + "oldest.pdf", "s:" + restored + "exceptions/",
        "I:" + std::to_string(kFirstWriteTime)},
       restored + "oldest.pdf", oldest},
      {{"16", "s:" + Sample() + "/", "s:" + restored + "folder/", "s:" + restored + "exceptions/", "I:0"},
       restored + "folder/sample/Sale 50% off.pdf", newest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    ASSERT_TRUE(qb::platform::MakeDirs(restored + "folder", 0755));
    ASSERT_EQ(Ask({"13", "i:0"}).exitCode, 0);
    ASSERT_EQ(Ask(c.request).exitCode, 0);
    EXPECT_TRUE(WaitUntil([&] { return qb::test::ReadTextFile(c.target) == c.data; }, kBackupWaitMs))
        << qb::test::ReadTextFile(c.target);
  }
}

// Small files restored as a folder leave no file behind in the service's temporary folder, and
// make none there on the way: each download is held in memory, so a restore of many files does
// not make the file system skip an ever longer list of freshly freed inodes.
TEST_F(ServicePeerRestore, SmallFilesOfAFolderComeBackWithoutATemporaryFileEach) {
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 24; ++i) {
    const std::string path = Sample() + "/small" + std::to_string(i) + ".txt";
    files.emplace_back(path, Data(3000 + 97 * static_cast<size_t>(i), 200u + static_cast<unsigned>(i)));
    m_program.peers.storage->PutVersion(path, files.back().second, i % 2, 1, kFirstWriteTime);
  }
  ASSERT_TRUE(StartService()) << m_program.Output();
  qb::test::PipeReply listing;
  ASSERT_TRUE(WaitForListing(listing)) << listing.errors;

  const std::string temp = DataDir() + "ClientComm/temp";
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, temp.c_str(), IN_CREATE | IN_MOVED_TO), 0) << temp;
  const std::string restored = Root() + "/restored/";
  ASSERT_EQ(Ask({"16", "s:" + Sample() + "/", "s:" + restored, "s:" + restored + "exceptions/", "I:0"}).exitCode, 0);
  for (const auto& [path, data] : files) {
    const std::string target = restored + "sample/" + path.substr(Sample().size() + 1);
    EXPECT_TRUE(WaitUntil([&] { return qb::test::ReadTextFile(target) == data; }, kBackupWaitMs)) << target;
  }

  std::string made;
  alignas(inotify_event) char events[4096];
  for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      if (event->len > 0) made += std::string(event->name) + " ";
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  ::close(watch);
  EXPECT_EQ(made, "");
}

// A power cut once a folder's restore has ended: the listing no longer asks for its files, so
// each must be on the disk whole, a new one as much as one that replaced an older file. What
// the disk holds is what a copy of its image taken at that moment holds.
TEST_F(ServicePeerRestore, SmallFilesOfAFolderAreOnTheDiskWhenTheListingLetsThemGo) {
  qb::test::LoopMount disk;
  if (const std::string why = disk.Mount("ext4"); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const std::string restored = disk.Path() + "/";
  ASSERT_TRUE(qb::platform::MakeDirs(restored + "sample", 0755));
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 24; ++i) {
    const std::string name = "small" + std::to_string(i) + ".txt";
    files.emplace_back(name, Data(2000 + 61 * static_cast<size_t>(i), 100u + static_cast<unsigned>(i)));
    m_program.peers.storage->PutVersion(Sample() + "/" + name, files.back().second, i % 2, 1, kFirstWriteTime);
    // Every third one replaces an older file that is on the disk already.
    if (i % 3 == 0) {
      ASSERT_TRUE(qb::platform::WriteFileAtomic(restored + "sample/" + name, "an older file"));
    }
  }
  ASSERT_TRUE(StartService()) << m_program.Output();
  qb::test::PipeReply listing;
  ASSERT_TRUE(WaitForListing(listing)) << listing.errors;

  ASSERT_EQ(Ask({"16", "s:" + Sample() + "/", "s:" + restored, "s:" + restored + "exceptions/", "I:0"}).exitCode, 0);
  const std::string listingFile = DataDir() + "TmpRestoreListing.tmp";
  ASSERT_TRUE(WaitUntil([&] { return ::access(listingFile.c_str(), F_OK) != 0; }, kBackupWaitMs))
      << "the restore did not end";
  for (const auto& [name, data] : files) {
    ASSERT_EQ(qb::test::ReadTextFile(restored + "sample/" + name), data) << name;
  }

  qb::test::LoopMount afterTheCut;
  ASSERT_EQ(disk.MountImageCopy(afterTheCut), "");
  for (const auto& [name, data] : files) {
    EXPECT_TRUE(qb::test::ReadTextFile(afterTheCut.Path() + "/sample/" + name) == data)
        << name << " is not whole on the disk";
  }
}

// A restored file carries the last-write time of the version restored, a small one held in
// memory as much as a large one whose job has a job file; a folder a restore makes takes the
// mode of the folder it stands for (within 0755, its set-gid bit kept), else 0755.
TEST_F(ServicePeerRestore, RestoredFilesCarryTheirVersionsTimesAndMadeFoldersTheirOriginalsModes) {
  const std::string docs = Sample() + "/docs";
  ASSERT_TRUE(qb::platform::MakeDirs(docs + "/open", 0755));
  ASSERT_EQ(::chmod(docs.c_str(), 02750), 0);
  ASSERT_EQ(::chmod((docs + "/open").c_str(), 0777), 0);
  struct File {
    std::string name;
    size_t size;
    int64_t time;
  };
  const File files[] = {{"small.txt", 3000, kFirstWriteTime + 10},          // held in memory
                        {"open/large.bin", 400000, kFirstWriteTime + 20}};  // through a job file
  for (const File& f : files) {
    m_program.peers.storage->PutVersion(docs + "/" + f.name, Data(f.size, 9), 0, 1, f.time);
  }
  ASSERT_TRUE(StartService()) << m_program.Output();
  qb::test::PipeReply listing;
  ASSERT_TRUE(WaitForListing(listing)) << listing.errors;

  const std::string copy = Root() + "/restored/copy/";
  ASSERT_EQ(Ask({"16", "s:" + docs + "/", "s:" + copy, "s:" + Root() + "/restored/exceptions/", "I:0"}).exitCode, 0);
  for (const File& f : files) {
    const std::string target = copy + "docs/" + f.name;
    ASSERT_TRUE(WaitUntil([&] { return qb::test::ReadTextFile(target).size() == f.size; }, kBackupWaitMs)) << target;
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, f.time) << target;
    EXPECT_EQ(st.st_mtim.tv_nsec, 0) << target;
  }
  const struct {
    std::string path;
    mode_t mode;
  } folders[] = {
      {copy, 0755},                  // stands for no folder of the restored files' paths
      {copy + "docs", 02750},        // as its original
      {copy + "docs/open", 0755},  // its original's 0777, within 0755
  };
  for (const auto& folder : folders) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.path.c_str(), &st), 0) << folder.path;
    EXPECT_EQ(st.st_mode & 07777, folder.mode) << folder.path;
  }
}

// A restore wizard opened before the service restarted sends its request after: the service
// loads the listing it wrote for that wizard again and carries the request out. Once that
// listing is gone (its restore ended), a request chosen from it is told so, not that its
// file was not found.
TEST_F(ServicePeerRestore, ARequestFromAWizardOpenedBeforeARestartIsCarriedOut) {
  const std::string path = Sample() + "/kept.txt";
  const std::string data = "kept across the restart\n";
  m_program.peers.storage->PutVersion(path, data, 0, 1, kFirstWriteTime);
  ASSERT_TRUE(StartService()) << m_program.Output();
  qb::test::PipeReply listing;
  ASSERT_TRUE(WaitForListing(listing)) << listing.errors;
  ASSERT_EQ(m_program.Stop(), 0);
  ASSERT_TRUE(StartService()) << m_program.Output();

  const std::string exceptions = "s:" + Root() + "/restored/exceptions/";
  const std::string target = Root() + "/restored/kept.txt";
  ASSERT_EQ(Ask({"15", "s:" + path, "s:" + target, exceptions, "I:0"}).exitCode, 0);
  const auto refused = [&] { return !m_program.LogLines("nothing to restore for").empty(); };
  ASSERT_TRUE(WaitUntil([&] { return qb::test::ReadTextFile(target) == data || refused(); }, kBackupWaitMs));
  EXPECT_FALSE(refused()) << m_program.LogLines("nothing to restore for");

  const std::string listingFile = DataDir() + "TmpRestoreListing.tmp";
  ASSERT_TRUE(WaitUntil([&] { return ::access(listingFile.c_str(), F_OK) != 0; }, kBackupWaitMs))
      << "the restore did not end";
  const qb::test::PipeReply refusal =
      qb::test::AskPipe(QB_PIPE_CLIENT, m_program.Socket(),
                        {"--wait-ms", "60000", "--expect", "36", "15", "s:" + path,
                         "s:" + Root() + "/restored/again.txt", exceptions, "I:0"},
                        {}, "\n", 90000);
  ASSERT_EQ(refusal.exitCode, 0) << refusal.errors;
  ASSERT_EQ(refusal.First().size(), 6u);
  EXPECT_EQ(refusal.First()[2], path);
  EXPECT_NE(refusal.First()[4].find("no longer held by the backup service"), std::string::npos) << refusal.First()[4];
  EXPECT_EQ(refusal.First()[5], std::to_string(ESTALE));
}

// Two users' trays are connected to the service; a restore one of them asked for and the
// service refused is told to that user alone, not to the other, not even to root, who may
// read every file.
TEST_F(ServicePeerRestore, ARestoresNoticeReachesOnlyTheUserWhoAskedForIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "a second user (uid 65534) needs root";
  const std::string home = Root() + "/home/tester";
  ASSERT_TRUE(qb::platform::MakeDirs(home, 0755));
  ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
  const std::string passwd = qb::test::ReadTextFile(Root() + "/etc/passwd");
  ASSERT_TRUE(qb::test::WriteTextFile(Root() + "/etc/passwd", passwd + "nobody:x:65534:65534::" + home + ":/bin/sh\n"));
  // The user runs its own copy of the pipe client, through folders it may pass.
  const std::string client = Root() + "/home/qb_pipe_client";
  std::filesystem::copy_file(QB_PIPE_CLIENT, client);
  ASSERT_EQ(::chmod(client.c_str(), 0755), 0);
  ASSERT_TRUE(StartService()) << m_program.Output();
  // Others may pass through the test's folders to the socket.
  std::vector<std::string> passed = {Root() + "/run", Root() + "/home", Root()};
  const std::string top = qb::platform::Root();  // the test's root, mkdtemp's 0700
  for (std::string folder = Root(); !top.empty() && folder.size() > top.size() && folder.starts_with(top);) {
    folder.erase(folder.rfind('/'));
    passed.push_back(folder);
  }
  for (const std::string& folder : passed) {
    ASSERT_EQ(::chmod(folder.c_str(), 0711), 0) << folder;
  }
  qb::test::PipeReply listing;
  ASSERT_TRUE(WaitForListing(listing)) << listing.errors;

  // Root's tray: it has its answer, so it is connected, and waits for a notice.
  qb::test::ChildProcess rootTray;
  ASSERT_TRUE(rootTray.Start({QB_PIPE_CLIENT, "--socket", m_program.Socket(), "--wait-ms", "120000", "--print",
                              "all", "--expect", "36", "22"}));
  ASSERT_TRUE(WaitUntil([&] { return rootTray.Output().starts_with("23\t"); }, 60000)) << rootTray.Errors();

  const std::string missing = home + "/missing.txt";
  const qb::test::PipeReply asked = qb::test::AskPipe(
      client, m_program.Socket(),
      {"--wait-ms", "60000", "--expect", "36", "15", "s:" + missing, "s:" + missing, "s:" + home + "/exceptions/", "I:0"},
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}, "\n", 90000);
  ASSERT_EQ(asked.exitCode, 0) << asked.errors;
  ASSERT_GE(asked.First().size(), 3u);
  EXPECT_EQ(asked.First()[2], missing);

  // Root's own refused restore ends its wait: the one notice it gets.
  const std::string rootMissing = Sample() + "/missing.txt";
  ASSERT_EQ(Ask({"15", "s:" + rootMissing, "s:" + rootMissing, "s:" + Root() + "/restored/exceptions/", "I:0"})
                .exitCode,
            0);
  ASSERT_EQ(rootTray.Wait(120000), 0) << rootTray.Errors();
  const std::string output = rootTray.Output();
  EXPECT_EQ(output.find(missing), std::string::npos) << output;
  EXPECT_NE(output.find("\n36\tService\t" + rootMissing + "\t"), std::string::npos) << output;
}

}  // namespace
