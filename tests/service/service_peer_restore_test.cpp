// The built QBService in the console against the test peer's broker and storage in this
// process, as a user meets them: the account set over the pipe, a folder backed up, a file
// changed and backed up again, the restore listing read as the tray reads it, and each
// version the listing shows restored byte for byte by the time the listing gives it, a
// folder's small files on the disk by the time the listing lets them go, restored files with
// their versions' times, a request sent across a restart, and a restore's notices to the
// user who asked alone; and a second local user who restores only what it could read when it
// was backed up, exactly the version judged.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "ServiceProgram.h"
#include "catalog/CFileList.h"
#include "client/comm/CStreamBase.h"
#include "client/protocol/ResultCodes.h"
#include "common/CLineText.h"
#include "platform/File.h"
#include "platform/FileAttributes.h"
#include "platform/Roots.h"
#include "support/LoopMount.h"
#include "support/TempDir.h"
#include "support/TestAcl.h"
#include "support/TestUser.h"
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
  // True once the restore asked for ended, its files restored or given up (its listing went).
  bool RestoreEnded() {
    const std::string listingFile = DataDir() + "TmpRestoreListing.tmp";
    return WaitUntil([&] { return ::access(listingFile.c_str(), F_OK) != 0; }, kBackupWaitMs);
  }

  using NamedData = std::vector<std::pair<std::string, std::string>>;
  // Twelve small files stored in the sample folder, their bytes drawn from seed.
  NamedData PutKeptFiles(unsigned seed) {
    NamedData files;
    for (int i = 0; i < 12; ++i) {
      const std::string name = "kept" + std::to_string(i) + ".txt";
      files.emplace_back(name, Data(2500 + 31 * static_cast<size_t>(i), seed + static_cast<unsigned>(i)));
      m_program.peers.storage->PutVersion(Sample() + "/" + name, files.back().second, 0, 1, kFirstWriteTime);
    }
    return files;
  }
  // Starts the service and, once its listing came, restores the sample folder into
  // Root()/restored; notice holds the first notice 36 the requester heard.
  void RestoreSampleAwaitingNotice(qb::test::PipeReply& notice) {
    ASSERT_TRUE(StartService()) << m_program.Output();
    qb::test::PipeReply listing;
    ASSERT_TRUE(WaitForListing(listing)) << listing.errors;
    const std::string restored = Root() + "/restored/";
    notice = qb::test::AskPipe(QB_PIPE_CLIENT, m_program.Socket(),
                               {"--wait-ms", std::to_string(kBackupWaitMs), "--expect", "36", "16",
                                "s:" + Sample() + "/", "s:" + restored, "s:" + restored + "exceptions/", "I:0"},
                               {}, "\n", kBackupWaitMs + 10000);
    ASSERT_EQ(notice.exitCode, 0) << notice.errors << m_program.LogLines("CFileDownload::Start");
    // Type, sender, path, code, text, system error.
    ASSERT_EQ(notice.First().size(), 6u);
  }
  // Starts the service and, once its listing came (in listing), starts it again with an hour's
  // start delay.
  void RestartWithAnHoursDelay(qb::test::PipeReply& listing) {
    ASSERT_TRUE(StartService()) << m_program.Output();
    ASSERT_TRUE(WaitForListing(listing)) << listing.errors;
    ASSERT_EQ(m_program.Stop(), 0);
    ASSERT_TRUE(m_program.StoreValue("Settings", "RestartCommDelaySecs", "dword:00000e10"));
    ASSERT_TRUE(StartService()) << m_program.Output();
  }
  void RestartWithAnHoursDelay() {
    qb::test::PipeReply listing;
    RestartWithAnHoursDelay(listing);
  }
  // Each of files restored byte for byte, and the restore ended.
  void ExpectRestoredAndEnded(const NamedData& files) {
    for (const auto& file : files) {
      const std::string target = Root() + "/restored/sample/" + file.first;
      EXPECT_TRUE(WaitUntil([&] { return qb::test::ReadTextFile(target) == file.second; }, kBackupWaitMs)) << target;
    }
    EXPECT_TRUE(RestoreEnded()) << "the restore did not end";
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
        << "version " << version << " was not restored: " << m_program.LogLines("report.txt")
        << m_program.LogLines("CFileDownload::Start");
    EXPECT_TRUE(qb::test::ReadTextFile(target) == c.data) << "version " << version << " differs";
  }
}

// A name with "%" went to the server as it stands, then for a while with every "%" escaped:
// the server holds its versions under both forms, each numbered as its upload gave it (not by
// its time). The listing shows every version as one file's, and each restore brings back the
// version asked for, the newest for a folder; a name stored only in the escaped form too.
TEST_F(ServicePeerRestore, ANameHeldUnderBothFormsListsEveryVersionAndRestoresTheNewest) {
  const std::string path = Sample() + "/Sale 50% off.pdf";
  const std::string earlierForm = Sample() + "/Sale 50%25 off.pdf";
  const std::string oldest = "stored as the name stands\n";
  const std::string newest = "stored under the escaped name, the newest\n";
  m_program.peers.storage->PutVersion(path, oldest, 0, 1, kFirstWriteTime);
  m_program.peers.storage->PutVersion(earlierForm, "stored under the escaped name\n", 0, 2, kFirstWriteTime + 100);
  m_program.peers.storage->PutVersion(earlierForm, newest, 0, 3, kFirstWriteTime + 200);
  const std::string onlyEscaped = Sample() + "/100%";
  const std::string onlyEscapedData = "stored only under the escaped name\n";
  m_program.peers.storage->PutVersion(Sample() + "/100%25", onlyEscapedData, 0, 4, kFirstWriteTime + 300);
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
      {{"15", "s:" + onlyEscaped, "s:" + restored + "100%", "s:" + restored + "exceptions/", "I:0"},
       restored + "100%", onlyEscapedData},
      {{"16", "s:" + Sample() + "/", "s:" + restored + "again/", "s:" + restored + "exceptions/", "I:0"},
       restored + "again/sample/100%", onlyEscapedData},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    ASSERT_TRUE(qb::platform::MakeDirs(restored + "folder", 0755));
    ASSERT_TRUE(qb::platform::MakeDirs(restored + "again", 0755));
    ASSERT_EQ(Ask({"13", "i:0"}).exitCode, 0);
    ASSERT_EQ(Ask(c.request).exitCode, 0);
    ASSERT_TRUE(RestoreEnded());
    EXPECT_EQ(qb::test::ReadTextFile(c.target), c.data);
  }
}

// A folder whose files include one the server holds only under the earlier form of its name,
// a form longer than the server protocol carries: that form is never sent, the one file fails
// with its reason, and the others are restored.
TEST_F(ServicePeerRestore, AFileWhoseFormDoesNotFitFailsAloneInAFolderRestore) {
  const NamedData files = PutKeptFiles(300);
  // A path of PATH_MAX - 1 bytes whose name holds 50 "%x": as it stands it fits the wire, its
  // earlier form (every "%" written "%25") does not.
  constexpr size_t kLongest = PATH_MAX - 1;
  std::string longPath = Sample() + "/percent";
  while (longPath.size() + 201 + 1 + 200 <= kLongest) longPath += "/" + std::string(200, 'd');
  std::string name;
  for (int i = 0; i < 50; ++i) name += "%x";
  name += std::string(kLongest - longPath.size() - 1 - name.size(), 'n');
  longPath += "/" + name;
  ASSERT_EQ(longPath.size(), kLongest);
  const std::string earlierForm = CLineText::EncodeEarlierForm(longPath);
  ASSERT_GT(earlierForm.size(), Brellix_CppComm::kMaxWireString);
  ASSERT_LE(CLineText::Encode(longPath).size(), Brellix_CppComm::kMaxWireString);
  m_program.peers.storage->PutVersion(earlierForm, "held under the earlier form\n", 0, 1, kFirstWriteTime);

  // The requester hears of the failed file.
  qb::test::PipeReply notice;
  ASSERT_NO_FATAL_FAILURE(RestoreSampleAwaitingNotice(notice));
  EXPECT_TRUE(notice.First()[2] == longPath) << notice.First()[2].substr(0, 200);
  EXPECT_EQ(notice.First()[3], std::to_string(QuilletBackup_Client::rcBadPath));
  ExpectRestoredAndEnded(files);
  // The earlier form never went out: no connection broke off for it.
  EXPECT_EQ(m_program.LogLines("failed write type").size(), 0u) << m_program.LogLines("failed write type");
}

// A server that drops the connection at each start of one file: that file fails with its
// reason after a bounded number of starts, and the folder's other files are restored.
TEST_F(ServicePeerRestore, AFileWhoseEveryStartDropsTheConnectionFailsAloneInAFolderRestore) {
  const NamedData files = PutKeptFiles(400);
  const std::string dropped = Sample() + "/dropped.txt";
  m_program.peers.storage->PutVersion(dropped, Data(3000, 499), 0, 1, kFirstWriteTime);
  m_program.peers.storage->CloseAtEveryDownloadStartOf(CLineText::Encode(dropped));

  qb::test::PipeReply notice;
  ASSERT_NO_FATAL_FAILURE(RestoreSampleAwaitingNotice(notice));
  EXPECT_EQ(notice.First()[2], dropped);
  EXPECT_EQ(notice.First()[3], std::to_string(QuilletBackup_Client::rcNetworkError));
  EXPECT_EQ(notice.First()[4], "the server closed the connection at each of the last 5 starts of this file")
      << notice.First()[4];
  ExpectRestoredAndEnded(files);
  EXPECT_NE(::access((Root() + "/restored/sample/dropped.txt").c_str(), F_OK), 0);
}

// Two versions of one size stored under one number, as a restart within the second or a wall
// clock set back once gave them: the server serves a number's first version, so the older
// asked for cannot be told from the newer. Its restore is refused with the reason, never
// completed with the other's bytes.
TEST_F(ServicePeerRestore, AVersionWhoseNumberAnotherHoldsIsRefusedWithItsReasonNotRestoredAsTheOther) {
  const std::string path = Sample() + "/twice.txt";
  const std::string older = Data(97, 11);
  const std::string newer = Data(97, 12);
  m_program.peers.storage->PutVersion(path, older, 0, kFirstWriteTime, kFirstWriteTime);
  m_program.peers.storage->PutVersion(path, newer, 0, kFirstWriteTime, kFirstWriteTime + 10);
  ASSERT_TRUE(StartService()) << m_program.Output();
  qb::test::PipeReply listing;
  ASSERT_TRUE(WaitForListing(listing)) << listing.errors;

  const std::string target = Root() + "/restored/older.txt";
  const qb::test::PipeReply notice = qb::test::AskPipe(
      QB_PIPE_CLIENT, m_program.Socket(),
      {"--wait-ms", std::to_string(kBackupWaitMs), "--expect", "36", "15", "s:" + path, "s:" + target,
       "s:" + Root() + "/restored/exceptions/", "I:" + std::to_string(kFirstWriteTime)},
      {}, "\n", kBackupWaitMs + 10000);
  ASSERT_EQ(notice.exitCode, 0) << notice.errors << m_program.LogLines("twice.txt");
  ASSERT_EQ(notice.First().size(), 6u);
  EXPECT_EQ(notice.First()[2], path);
  EXPECT_EQ(notice.First()[3], std::to_string(QuilletBackup_Client::rcUnknownVersion));
  EXPECT_NE(notice.First()[4].find("another version under this version's number"), std::string::npos)
      << notice.First()[4];
  EXPECT_TRUE(RestoreEnded());
  EXPECT_NE(qb::test::ReadTextFile(target), newer);
  EXPECT_NE(::access(target.c_str(), F_OK), 0);
}

// Two versions of one last-write time and of different sizes (a copy that keeps times): a
// request that names the time alone cannot say which, and is refused with that reason rather
// than answered with either's bytes.
TEST_F(ServicePeerRestore, TwoVersionsOfOneTimeAreRefusedWithTheReasonNotRestoredAsTheFirst) {
  const std::string path = Sample() + "/kept-time.txt";
  const std::string first = Data(120, 21);
  const std::string second = Data(180, 22);
  m_program.peers.storage->PutVersion(path, first, 0, 1, kFirstWriteTime);
  m_program.peers.storage->PutVersion(path, second, 0, 2, kFirstWriteTime);
  ASSERT_TRUE(StartService()) << m_program.Output();
  qb::test::PipeReply listing;
  ASSERT_TRUE(WaitForListing(listing)) << listing.errors;

  const std::string target = Root() + "/restored/kept-time.txt";
  const qb::test::PipeReply notice = qb::test::AskPipe(
      QB_PIPE_CLIENT, m_program.Socket(),
      {"--wait-ms", std::to_string(kBackupWaitMs), "--expect", "36", "15", "s:" + path, "s:" + target,
       "s:" + Root() + "/restored/exceptions/", "I:" + std::to_string(kFirstWriteTime)},
      {}, "\n", kBackupWaitMs + 10000);
  ASSERT_EQ(notice.exitCode, 0) << notice.errors << m_program.LogLines("kept-time.txt");
  ASSERT_EQ(notice.First().size(), 6u);
  EXPECT_EQ(notice.First()[3], std::to_string(QuilletBackup_Client::rcUnknownVersion));
  EXPECT_NE(notice.First()[4].find("more than one version has the time asked for"), std::string::npos)
      << notice.First()[4];
  EXPECT_TRUE(RestoreEnded());
  EXPECT_NE(::access(target.c_str(), F_OK), 0) << qb::test::ReadTextFile(target).size();
}

// Three versions of one last-write time: the newest, asked for as the newest, comes back
// byte for byte; a request by the time they share is refused with a reason that says so and
// what can be restored instead.
TEST_F(ServicePeerRestore, TheNewestOfVersionsOfOneTimeIsRestoredAndTheirSharedTimeIsRefusedWithWhatWorks) {
  const std::string path = Sample() + "/three.txt";
  const std::string newest = Data(300, 33);
  m_program.peers.storage->PutVersion(path, Data(100, 31), 0, 1, kFirstWriteTime);
  m_program.peers.storage->PutVersion(path, Data(200, 32), 0, 2, kFirstWriteTime);
  m_program.peers.storage->PutVersion(path, newest, 0, 3, kFirstWriteTime);
  ASSERT_TRUE(StartService()) << m_program.Output();
  qb::test::PipeReply listing;
  ASSERT_TRUE(WaitForListing(listing)) << listing.errors;

  const std::string target = Root() + "/restored/three.txt";
  ASSERT_EQ(Ask({"15", "s:" + path, "s:" + target, "s:" + Root() + "/restored/exceptions/", "I:0"}).exitCode, 0);
  EXPECT_TRUE(WaitUntil([&] { return qb::test::ReadTextFile(target) == newest; }, kBackupWaitMs))
      << m_program.LogLines("three.txt");
  ASSERT_TRUE(RestoreEnded());

  ASSERT_TRUE(WaitForListing(listing)) << listing.errors;
  const std::string older = Root() + "/restored/three-older.txt";
  const qb::test::PipeReply notice = qb::test::AskPipe(
      QB_PIPE_CLIENT, m_program.Socket(),
      {"--wait-ms", std::to_string(kBackupWaitMs), "--expect", "36", "15", "s:" + path, "s:" + older,
       "s:" + Root() + "/restored/exceptions/", "I:" + std::to_string(kFirstWriteTime)},
      {}, "\n", kBackupWaitMs + 10000);
  ASSERT_EQ(notice.exitCode, 0) << notice.errors << m_program.LogLines("three.txt");
  ASSERT_EQ(notice.First().size(), 6u);
  EXPECT_EQ(notice.First()[3], std::to_string(QuilletBackup_Client::rcUnknownVersion));
  EXPECT_NE(notice.First()[4].find("cannot tell them apart"), std::string::npos) << notice.First()[4];
  EXPECT_NE(notice.First()[4].find("the newest version, or the folder that holds the file, can be restored"),
            std::string::npos)
      << notice.First()[4];
  EXPECT_TRUE(RestoreEnded());
  EXPECT_NE(::access(older.c_str(), F_OK), 0);
}

// A server that drops the connection at each question of one file's versions: that file fails
// with its reason after a bounded number of questions, paced, and the folder's other files,
// asked about after it, are restored.
TEST_F(ServicePeerRestore, AFileWhoseEveryStatusQuestionDropsTheConnectionFailsAloneInAFolderRestore) {
  const NamedData files = PutKeptFiles(500);
  const std::string dropped = Sample() + "/asked.txt";
  m_program.peers.storage->PutVersion(dropped, Data(3000, 599), 0, 1, kFirstWriteTime);
  m_program.peers.storage->CloseAtEveryFileStatusOf(CLineText::Encode(dropped));

  qb::test::PipeReply notice;
  ASSERT_NO_FATAL_FAILURE(RestoreSampleAwaitingNotice(notice));
  EXPECT_EQ(notice.First()[2], dropped);
  EXPECT_EQ(notice.First()[4], "the server dropped the question of this file's versions at each of the last 5 asks")
      << notice.First()[4];
  ExpectRestoredAndEnded(files);
  EXPECT_NE(::access((Root() + "/restored/sample/asked.txt").c_str(), F_OK), 0);
  // Only the questions the server dropped count; while the connection is being made again a
  // question is not sent (NotBackingUp), which a busy machine makes more often.
  const std::string asks = m_program.LogLines("no version list of " + dropped);
  const std::string dropsAtServer = m_program.LogLines("no version list of " + dropped + ": NetworkError");
  EXPECT_LE(std::count(dropsAtServer.begin(), dropsAtServer.end(), '\n'), 6) << asks;
  EXPECT_LE(std::count(asks.begin(), asks.end(), '\n'), 20) << asks;
}

// A start that waits an hour before it backs anything up: a file restored in that time, and a
// folder, come back within seconds, not when backups resume an hour later.
TEST_F(ServicePeerRestore, RestoresAskedDuringTheStartDelayGoAtOnce) {
  const std::string path = Sample() + "/early.txt";
  const std::string data = Data(400000, 701);
  m_program.peers.storage->PutVersion(path, data, 0, 1, kFirstWriteTime);
  qb::test::PipeReply listing;
  ASSERT_NO_FATAL_FAILURE(RestartWithAnHoursDelay(listing));

  // The first from the listing a wizard read before the restart, at once; the next from a
  // listing read during the delay.
  const std::string exceptions = "s:" + Root() + "/restored/exceptions/";
  struct Case {
    bool newListing;
    qb::test::PipeItems request;
    std::string target;
  } cases[] = {
      {false,
       {"15", "s:" + path, "s:" + Root() + "/restored/early.txt", exceptions, "I:0"},
       Root() + "/restored/early.txt"},
      {true, {"16", "s:" + Sample() + "/", "s:" + Root() + "/restored/", exceptions, "I:0"},
       Root() + "/restored/sample/early.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    if (c.newListing) {
      ASSERT_TRUE(WaitForListing(listing)) << listing.errors;
    }
    ASSERT_EQ(Ask(c.request).exitCode, 0);
    EXPECT_TRUE(WaitUntil([&] { return qb::test::ReadTextFile(c.target) == data; }, 30000))
        << m_program.LogLines("early.txt");
    EXPECT_TRUE(RestoreEnded());
  }
}

// During the start delay the monitor's changes are handed to the client, whose backups wait
// for the delay's end: a small file restored meanwhile does not wait behind them.
TEST_F(ServicePeerRestore, ASmallFileRestoredDuringTheStartDelayPassesTheBackupsThatWait) {
  const std::string path = Sample() + "/small.txt";
  const std::string data = Data(3000, 702);
  m_program.peers.storage->PutVersion(path, data, 0, 1, kFirstWriteTime);
  ASSERT_TRUE(StoreValue("Debug", "DbgOutVerbose", "dword:00000001"));
  ASSERT_NO_FATAL_FAILURE(RestartWithAnHoursDelay());

  // Written until the monitor, which may start after the pipe answers, has seen it.
  const std::string changed = Sample() + "/changed.txt";
  ASSERT_TRUE(WaitUntil(
      [&] {
        return !m_program.LogLines("Adding file for backup: " + changed).empty() ||
               (qb::test::WriteTextFile(changed, Data(2000, 703)) && false);
      },
      kBackupWaitMs))
      << "the changed file's backup was not handed to the client";
  const std::string target = Root() + "/restored/small.txt";
  ASSERT_EQ(Ask({"15", "s:" + path, "s:" + target, "s:" + Root() + "/restored/exceptions/", "I:0"}).exitCode, 0);
  EXPECT_TRUE(WaitUntil([&] { return qb::test::ReadTextFile(target) == data; }, 30000))
      << m_program.LogLines("small.txt");
  EXPECT_TRUE(RestoreEnded());
  EXPECT_TRUE(m_program.peers.storage->Versions(changed).empty()) << "a backup went during the delay";
}

// A target reached through a link a user planted is put under the fallback folder, and its
// requester is told where: a notice with no failure and the place as its text.
TEST_F(ServicePeerRestore, AFilePutUnderTheFallbackFolderIsToldWhereItWent) {
  if (::geteuid() != 0) GTEST_SKIP() << "a link another user owns needs root";
  const std::string path = Sample() + "/placed.txt";
  const std::string data = Data(5000, 704);
  m_program.peers.storage->PutVersion(path, data, 0, 1, kFirstWriteTime);
  const std::string planted = Root() + "/restored/planted";
  ASSERT_TRUE(qb::platform::MakeDirs(Root() + "/restored/real", 0755));
  ASSERT_EQ(::symlink((Root() + "/restored/real").c_str(), planted.c_str()), 0);
  ASSERT_EQ(::lchown(planted.c_str(), 65534, 65534), 0);
  ASSERT_TRUE(StartService()) << m_program.Output();
  qb::test::PipeReply listing;
  ASSERT_TRUE(WaitForListing(listing)) << listing.errors;

  const std::string exceptions = Root() + "/restored/exceptions/";
  const std::string target = planted + "/placed.txt";
  const qb::test::PipeReply notice = qb::test::AskPipe(
      QB_PIPE_CLIENT, m_program.Socket(),
      {"--wait-ms", std::to_string(kBackupWaitMs), "--expect", "36", "15", "s:" + path, "s:" + target,
       "s:" + exceptions, "I:0"},
      {}, "\n", kBackupWaitMs + 10000);
  ASSERT_EQ(notice.exitCode, 0) << notice.errors << m_program.Output();
  // Type, sender, path, code, text, system error.
  ASSERT_EQ(notice.First().size(), 6u);
  const std::string placed = exceptions + target.substr(1);
  EXPECT_EQ(notice.First()[2], path);
  EXPECT_EQ(notice.First()[3], "0");
  EXPECT_EQ(notice.First()[4], placed);
  EXPECT_EQ(qb::test::ReadTextFile(placed), data);
  EXPECT_NE(::access((Root() + "/restored/real/placed.txt").c_str(), F_OK), 0);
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
  for (const auto& file : files) {
    const std::string target = restored + "sample/" + file.first.substr(Sample().size() + 1);
    EXPECT_TRUE(WaitUntil([&] { return qb::test::ReadTextFile(target) == file.second; }, kBackupWaitMs)) << target;
  }

  std::string made;
  alignas(inotify_event) char events[4096];
  for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      // Only a restore's download temporaries count: an upload the service makes meanwhile
      // (its client information) has "qbc" ones of its own.
      if (event->len > 0 && std::string_view(event->name).starts_with("qbr")) made += std::string(event->name) + " ";
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  ::close(watch);
  EXPECT_EQ(made, "");
}

// A kill at the moment a folder's restore makes its first file in the target folder, then the
// next start: every file comes back whole and no temporary of the restore is left beside them.
// The files are too large to be restored in memory alone, one large enough to be written as
// its chunks arrive.
TEST_F(ServicePeerRestore, AKillDuringAFolderRestoreLeavesNoTemporaryAfterTheNextStart) {
  NamedData files;
  for (int i = 0; i < 6; ++i) files.emplace_back("mid" + std::to_string(i) + ".bin", Data(300000 + 4099 * i, 40u + i));
  files.emplace_back("large.bin", Data(1536 * 1024 + 3, 60));
  for (const auto& [name, data] : files) {
    m_program.peers.storage->PutVersion(Sample() + "/" + name, data, 0, 1, kFirstWriteTime);
  }
  ASSERT_TRUE(StartService()) << m_program.Output();
  qb::test::PipeReply listing;
  ASSERT_TRUE(WaitForListing(listing)) << listing.errors;
  const std::string restored = Root() + "/restored/";
  const std::string into = restored + "sample";
  ASSERT_TRUE(qb::platform::MakeDirs(into, 0755));
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, into.c_str(), IN_CREATE), 0) << into;
  ASSERT_EQ(Ask({"16", "s:" + Sample() + "/", "s:" + restored, "s:" + restored + "exceptions/", "I:0"}).exitCode, 0);
  pollfd made{watch, POLLIN, 0};
  const int ready = ::poll(&made, 1, kBackupWaitMs);
  if (ready == 1) m_program.Kill();
  ::close(watch);
  ASSERT_EQ(ready, 1) << "nothing was made in " << into;

  ASSERT_TRUE(m_program.StoreValue("Settings", "bSkipRestartDelay", "dword:00000001"));
  ASSERT_TRUE(StartService()) << m_program.Output();
  ExpectRestoredAndEnded(files);
  for (const auto& entry : std::filesystem::directory_iterator(into)) {
    EXPECT_NE(0u, entry.path().filename().string().rfind(".qr", 0)) << entry.path();
  }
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

// --- a second local user, made for the test, whose home lies in the backed-up folder ---

class ServicePeerRestoreTwoUsers : public ServicePeerRestore {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "a second local user needs root";
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv (util-linux) is missing";
    ServicePeerRestore::SetUp();
    m_name = "qbr" + std::to_string(::getpid());
    m_home = Sample() + "/" + m_name;
    const int code = m_user.Make(m_name, m_home, Root() + "/etc/passwd", 60000);
    if (!m_user.Made()) GTEST_SKIP() << "useradd could not make a user for the test (exit " << code << ")";
    ASSERT_EQ(code, 0) << "the user's entry in the test's password file";
    m_uid = m_user.Uid();
    m_gid = m_user.Gid();
    // The user passes through the root to its home, the socket and its copies.
    ASSERT_TRUE(qb::platform::MakeDirs(m_home + "/out", 0755));
    for (const std::string& folder : {m_home, m_home + "/out"}) ASSERT_EQ(::chown(folder.c_str(), m_uid, m_gid), 0);
    // Every folder from the test's roots down may be passed through.
    ASSERT_TRUE(qb::test::LetOthersPassThrough(Root())) << Root();
    m_client = Root() + "/qb_pipe_client";
    std::filesystem::copy_file(QB_PIPE_CLIENT, m_client);
    ASSERT_EQ(::chmod(m_client.c_str(), 0755), 0);
  }
  void TearDown() override {
    m_program.Stop();
    EXPECT_TRUE(m_user.Remove(60000)) << "userdel " << m_name;
    ServicePeerRestore::TearDown();
  }

  qb::test::PipeReply AskAsUser(const qb::test::PipeItems& args) {
    return qb::test::AskPipe(m_client, m_program.Socket(), args,
                             {"/usr/bin/setpriv", "--reuid=" + std::to_string(m_uid),
                              "--regid=" + std::to_string(m_gid), "--clear-groups"});
  }
  // A file of the test's own, as root made it with mode, in the user's group when asked.
  void PlaceFile(const std::string& path, const std::string& data, mode_t mode, uid_t uid, gid_t gid) {
    ASSERT_TRUE(qb::test::WriteTextFile(path, data)) << path;
    ASSERT_EQ(::chown(path.c_str(), uid, gid), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  // Backs path up now and waits for the peer to hold count versions of it.
  void BackUp(const std::string& path, size_t count) {
    ASSERT_EQ(Ask({"12", "s:" + path}).exitCode, 0);
    ASSERT_TRUE(WaitForVersions(path, count)) << path;
  }
  // The user asks for the listing; true once it came.
  bool UserListing() {
    return WaitUntil(
        [&] {
          const qb::test::PipeReply listing = AskAsUser({"13", "i:0"});
          return listing.exitCode == 0 && listing.First().size() == 3 && !listing.First()[2].empty();
        },
        kBackupWaitMs);
  }
  std::string m_name, m_home, m_client;
  qb::test::TestUser m_user;
  uid_t m_uid = 0;
  gid_t m_gid = 0;
};

// The peer's listing with no version's owner and no mode: the catalogue text with every "~"
// field left out and every history entry's attributes cut to their low bits.
std::string WithoutOwnersAndModes(const std::string& listing) {
  std::istringstream lines(listing);
  std::string out;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find('|') == std::string::npos) {
      out += line + "\r\n";
      continue;
    }
    std::vector<std::string> fields;
    std::istringstream parts(line);
    for (std::string field; std::getline(parts, field, '|');) {
      if (field.empty() || field.front() != '~') fields.push_back(field);
    }
    const size_t count = fields.size() > 4 ? std::stoul(fields[4]) : 0;
    for (size_t i = 0; i < count && 7 + 3 * i < fields.size(); ++i) {
      fields[7 + 3 * i] = std::to_string(std::stoul(fields[7 + 3 * i]) & 0x7F);
    }
    std::string joined;
    for (const std::string& field : fields) joined += (joined.empty() ? "" : "|") + field;
    out += joined + "\r\n";
  }
  return out;
}

// The user's own file is backed up and listed; then a root-only file of another size is
// renamed over it and backed up too. Whatever the user asks with the listing taken before,
// the one file, the version by its listed time or the folder, it gets its own version, the
// one its listing showed, never root's.
TEST_F(ServicePeerRestoreTwoUsers, AListingOlderThanTheServerRestoresTheVersionItShows) {
  ASSERT_TRUE(StartService()) << m_program.Output();
  const std::string own = "the user's own words\n";
  const std::string secret = "root's secret, longer than the user's words\n";
  struct Row {
    const char* label;
    const char* request;   // "15" one file, "16" its folder
    bool byListedTime;     // 15 names the listed version's time, else 0
    bool bareListing;      // the listing names neither owners nor modes
  } rows[] = {
      {"one file, version 0", "15", false, false},
      {"one file, the listed time", "15", true, false},
      {"its folder", "16", false, false},
      {"one file, version 0, bare listing", "15", false, true},
      {"one file, the listed time, bare listing", "15", true, true},
      {"its folder, bare listing", "16", false, true},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string folder = m_home + "/d" + std::to_string(++n) + "/";
    ASSERT_TRUE(qb::platform::MakeDirs(folder, 0755));
    ASSERT_EQ(::chown(folder.c_str(), m_uid, m_gid), 0);
    const std::string path = folder + "x.txt";
    PlaceFile(path, own, 0644, m_uid, m_gid);
    BackUp(path, 1);
    const int64_t listedTime = m_program.peers.storage->Versions(path).front().lastWriteTime;
    if (row.bareListing) {
      m_program.peers.storage->SetListing(WithoutOwnersAndModes(m_program.peers.storage->Listing("/", false)), 0);
    }
    ASSERT_TRUE(UserListing());
    m_program.peers.storage->SetListing("", 0);

    const std::string dropped = folder + "dropped";
    PlaceFile(dropped, secret, 0600, 0, 0);
    ASSERT_EQ(::rename(dropped.c_str(), path.c_str()), 0);
    BackUp(path, 2);

    const std::string out = m_home + "/out/" + std::to_string(n) + "/";
    const std::string version = row.byListedTime ? std::to_string(listedTime) : "0";
    const std::string target = std::string(row.request) == "15" ? out + "x.txt" : out + "d" + std::to_string(n) + "/x.txt";
    ASSERT_EQ(AskAsUser({row.request, "s:" + (std::string(row.request) == "15" ? path : folder), "s:" + out +
                         (std::string(row.request) == "15" ? "x.txt" : ""), "s:" + m_home + "/out/exceptions/",
                         "I:" + (std::string(row.request) == "15" ? version : std::string("0"))})
                  .exitCode,
              0);
    ASSERT_TRUE(RestoreEnded());
    EXPECT_EQ(qb::test::ReadTextFile(target), own) << m_program.LogLines("DoRestoreQueueWork");
  }
}

// What the user could not read when it was backed up is not handed to it: a file others may
// read behind a folder of root's that they cannot search, or that the user's group may not
// search, or whose ACL closes it to the user; a file whose group (the user's) may not read it
// though others may, or whose ACL closes it to the user. One that others may read and reach
// comes back, and so does the user's own file in a folder with an ACL.
TEST_F(ServicePeerRestoreTwoUsers, AVersionIsHandedOnlyToWhoCouldReadItThen) {
  ASSERT_TRUE(StartService()) << m_program.Output();
  enum Acl { kNoAcl, kFolderClosedToUser, kFolderOpenToUser, kFileClosedToUser };
  struct Row {
    const char* label;
    const char* name;
    mode_t folderMode;
    mode_t fileMode;
    bool folderInUsersGroup;
    bool inUsersGroup;
    Acl acl;
    bool usersOwn;
    bool handed;
  } rows[] = {
      {"0644 in a 0700 folder of root", "closed", 0700, 0644, false, false, kNoAcl, false, false},
      {"0604 in the user's group", "grouped", 0755, 0604, false, true, kNoAcl, false, false},
      {"0644 in a 0705 folder of root in the user's group", "group-closed", 0705, 0644, true, false, kNoAcl, false,
       false},
      {"0644 in a 0755 folder of root whose ACL closes it to the user", "acl-folder", 0755, 0644, false, false,
       kFolderClosedToUser, false, false},
      {"0644 whose ACL closes it to the user", "acl-file", 0755, 0644, false, false, kFileClosedToUser, false, false},
      {"the user's own 0600 file in a folder with an ACL", "acl-own", 0755, 0600, false, false, kFolderOpenToUser,
       true, true},
      {"0644 in a 0755 folder of root", "open", 0755, 0644, false, false, kNoAcl, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string folder = m_home + "/" + row.name + "/";
    ASSERT_TRUE(qb::platform::MakeDirs(folder, row.folderMode));
    ASSERT_EQ(::chown(folder.c_str(), 0, row.folderInUsersGroup ? m_gid : 0), 0);
    ASSERT_EQ(::chmod(folder.c_str(), row.folderMode), 0);
    const std::string path = folder + "f.txt";
    const std::string data = std::string("a file, ") + row.label + "\n";
    PlaceFile(path, data, row.fileMode, row.usersOwn ? m_uid : 0, row.inUsersGroup || row.usersOwn ? m_gid : 0);
    if (row.acl != kNoAcl &&
        !qb::test::GrantUserByAcl(row.acl == kFileClosedToUser ? path : folder, static_cast<uint32_t>(m_uid),
                                  row.acl == kFolderOpenToUser ? 5 : 0)) {
      GTEST_SKIP() << "the test's file system keeps no ACLs";
    }
    BackUp(path, 1);
    ASSERT_TRUE(UserListing());
    const std::string target = m_home + "/out/" + row.name + ".txt";
    // A file behind a folder the user may not search is one it cannot list: it reads as one
    // the listing does not hold.
    const bool folderClosed = row.acl == kFolderClosedToUser ||
                              (row.folderMode & (row.folderInUsersGroup ? 010 : 001)) == 0;
    if (folderClosed) {
      const qb::test::PipeReply notice = qb::test::AskPipe(
          m_client, m_program.Socket(),
          {"--wait-ms", std::to_string(kBackupWaitMs), "--expect", "36", "15", "s:" + path, "s:" + target,
           "s:" + m_home + "/out/exceptions/", "I:0"},
          {"/usr/bin/setpriv", "--reuid=" + std::to_string(m_uid), "--regid=" + std::to_string(m_gid),
           "--clear-groups"},
          "\n", kBackupWaitMs + 10000);
      ASSERT_EQ(notice.exitCode, 0) << notice.errors;
      const qb::test::PipeItems items = notice.First();
      ASSERT_EQ(items.size(), 6u);
      EXPECT_EQ(items[2], path);
      EXPECT_EQ(items[3], std::to_string(QuilletBackup_Client::rcFileNotFound));
      EXPECT_NE(::access(target.c_str(), F_OK), 0) << qb::test::ReadTextFile(target);
      continue;
    }
    ASSERT_EQ(AskAsUser({"15", "s:" + path, "s:" + target, "s:" + m_home + "/out/exceptions/", "I:0"}).exitCode, 0);
    ASSERT_TRUE(RestoreEnded());
    if (row.handed) {
      EXPECT_EQ(qb::test::ReadTextFile(target), data);
    } else {
      EXPECT_NE(::access(target.c_str(), F_OK), 0) << qb::test::ReadTextFile(target);
      EXPECT_NE(m_program.LogLines("refusing " + path), "");
    }
  }
}

// A user's own file asked back to its original place, where a folder on the way is now a
// file, goes under the user's exceptions folder, as root's and a folder restore's do.
TEST_F(ServicePeerRestoreTwoUsers, AUsersFileWhoseFolderIsNowAFileGoesUnderItsExceptionsFolder) {
  ASSERT_TRUE(StartService()) << m_program.Output();
  const std::string folder = m_home + "/gone/";
  ASSERT_TRUE(qb::platform::MakeDirs(folder, 0755));
  ASSERT_EQ(::chown(folder.c_str(), m_uid, m_gid), 0);
  const std::string path = folder + "x.txt";
  const std::string data = "the user's file\n";
  PlaceFile(path, data, 0644, m_uid, m_gid);
  BackUp(path, 1);
  ASSERT_TRUE(UserListing());
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::rmdir(folder.c_str()), 0);
  PlaceFile(m_home + "/gone", "now a file\n", 0644, m_uid, m_gid);
  const std::string exceptions = m_home + "/out/exceptions/";
  const qb::test::PipeReply notice = qb::test::AskPipe(
      m_client, m_program.Socket(),
      {"--wait-ms", std::to_string(kBackupWaitMs), "--expect", "36", "15", "s:" + path, "s:" + path,
       "s:" + exceptions, "I:0"},
      {"/usr/bin/setpriv", "--reuid=" + std::to_string(m_uid), "--regid=" + std::to_string(m_gid), "--clear-groups"},
      "\n", kBackupWaitMs + 10000);
  ASSERT_EQ(notice.exitCode, 0) << notice.errors << m_program.Output();
  ASSERT_GE(notice.First().size(), 5u);
  const std::string placed = exceptions + path.substr(1);
  EXPECT_EQ(notice.First()[3], "0") << notice.First()[4];
  EXPECT_EQ(notice.First()[4], placed);
  EXPECT_EQ(qb::test::ReadTextFile(placed), data);
}

// Root restores a folder while a second user's tray asks how the restore goes: root is shown
// its restore, the user nothing of it (no files, no path), so the user's page offers no Cancel
// and no balloon tells the user it ended.
TEST_F(ServicePeerRestoreTwoUsers, AUsersTrayIsShownNothingOfRootsRestore) {
  const NamedData files = PutKeptFiles(800);
  ASSERT_TRUE(StartService()) << m_program.Output();
  qb::test::PipeReply listing;
  ASSERT_TRUE(WaitForListing(listing)) << listing.errors;
  // The server reads and answers nothing: the restore stays under way.
  m_program.peers.storagePeer->SetSilent(true);
  const std::string restored = Root() + "/restored/";
  ASSERT_EQ(Ask({"16", "s:" + Sample() + "/", "s:" + restored, "s:" + restored + "exceptions/", "I:0"}).exitCode, 0);
  // Type, sender, files remaining and in all, the file's size, bytes done and path, percent,
  // phase, whether the files are the asker's own and whose they are.
  qb::test::PipeReply root;
  ASSERT_TRUE(WaitUntil(
      [&] {
        root = Ask({"20"});
        return root.exitCode == 0 && root.First().size() == 11 && root.First()[2] != "0";
      },
      30000))
      << root.errors;
  EXPECT_EQ(root.First()[3], std::to_string(files.size()));
  EXPECT_EQ(root.First()[9], "1");
  EXPECT_EQ(root.First()[10], "root");
  const qb::test::PipeReply user = AskAsUser({"20"});
  ASSERT_EQ(user.exitCode, 0) << user.errors;
  // The last item, whose the files are, is empty: the reply's lines leave it out.
  EXPECT_EQ(user.First(),
            (std::vector<std::string>{user.First()[0], user.First()[1], "0", "0", "0", "0", "", "0", "0", "0"}));
  m_program.peers.storagePeer->SetSilent(false);
  ExpectRestoredAndEnded(files);
}

// Root's folder, closed to the user, inside the user's drop folder that anyone may write
// (1777): the user's restore of drop/ brings its own file back and tells it nothing of the
// closed folder's file, and a single-file restore of a name inside that folder reads the same
// whether the file is there or not.
TEST_F(ServicePeerRestoreTwoUsers, NothingBehindAFolderClosedToTheUserIsNamedToIt) {
  ASSERT_TRUE(StartService()) << m_program.Output();
  const std::string drop = m_home + "/drop/";
  ASSERT_TRUE(qb::platform::MakeDirs(drop + "closed", 0700));
  ASSERT_EQ(::chown(drop.c_str(), m_uid, m_gid), 0);
  ASSERT_EQ(::chmod(drop.c_str(), 01777), 0);
  ASSERT_EQ(::chmod((drop + "closed").c_str(), 0700), 0);
  const std::string secret = drop + "closed/name-only-root-knows-7731.txt";
  const std::string guessed = drop + "closed/a-guessed-name.txt";
  PlaceFile(secret, "root's words\n", 0644, 0, 0);
  const std::string own = "the user's words\n";
  PlaceFile(drop + "own.txt", own, 0644, m_uid, m_gid);
  BackUp(secret, 1);
  BackUp(drop + "own.txt", 1);
  ASSERT_TRUE(UserListing());
  const qb::test::PipeItems asUser = {"/usr/bin/setpriv", "--reuid=" + std::to_string(m_uid),
                                      "--regid=" + std::to_string(m_gid), "--clear-groups"};
  const std::string out = m_home + "/out/";
  const std::string exceptions = out + "exceptions/";

  // The user's tray: connected once it has its answer, it waits for the first notice.
  qb::test::PipeItems tray = asUser;
  tray.insert(tray.end(), {m_client, "--socket", m_program.Socket(), "--wait-ms", std::to_string(kBackupWaitMs * 2),
                           "--print", "all", "--expect", "36", "22"});
  qb::test::ChildProcess userTray;
  ASSERT_TRUE(userTray.Start(tray));
  ASSERT_TRUE(WaitUntil([&] { return userTray.Output().starts_with("23\t"); }, 60000)) << userTray.Errors();
  ASSERT_EQ(AskAsUser({"16", "s:" + drop, "s:" + out, "s:" + exceptions, "I:0"}).exitCode, 0);
  ASSERT_TRUE(RestoreEnded());
  EXPECT_EQ(qb::test::ReadTextFile(out + "drop/own.txt"), own);
  // A request refused at once ends the tray's wait: the first notice it heard is that one.
  const std::string missing = m_home + "/missing.txt";
  ASSERT_EQ(AskAsUser({"15", "s:" + missing, "s:" + out + "missing.txt", "s:" + exceptions, "I:0"}).exitCode, 0);
  ASSERT_EQ(userTray.Wait(kBackupWaitMs * 2), 0) << userTray.Errors();
  const std::string heard = userTray.Output();
  EXPECT_EQ(heard.find("name-only-root-knows"), std::string::npos) << heard;
  EXPECT_NE(heard.find("\n36\tService\t" + missing + "\t"), std::string::npos) << heard;

  // The file that is there and the one that is not: the same answer, but for the name.
  std::vector<qb::test::PipeItems> answers;
  for (const std::string& path : {secret, guessed}) {
    const qb::test::PipeReply notice = qb::test::AskPipe(
        m_client, m_program.Socket(),
        {"--wait-ms", std::to_string(kBackupWaitMs), "--expect", "36", "15", "s:" + path, "s:" + out + "guess.txt",
         "s:" + exceptions, "I:0"},
        asUser, "\n", kBackupWaitMs + 10000);
    ASSERT_EQ(notice.exitCode, 0) << notice.errors;
    const qb::test::PipeItems items = notice.First();
    ASSERT_EQ(items.size(), 6u) << path;
    EXPECT_EQ(items[2], path);
    answers.emplace_back(items.begin() + 3, items.end());
  }
  EXPECT_EQ(answers[0], answers[1]);
  EXPECT_EQ(answers[1][0], std::to_string(QuilletBackup_Client::rcFileNotFound));
  EXPECT_NE(::access((out + "guess.txt").c_str(), F_OK), 0);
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

// A disk died: a new computer with the same user (the same uid and home) and a fresh service,
// set up for the same account as a restore of an earlier computer, lists what the earlier one
// backed up and brings every file back to its own place with its owner, mode and time.
TEST_F(ServicePeerRestoreTwoUsers, ANewComputerSetUpToRestoreGetsEveryFileBackWithOwnerModeAndTime) {
  struct File {
    std::string path;
    mode_t mode;
    int64_t time;
  };
  const File files[] = {{m_home + "/letter.txt", 0600, kFirstWriteTime + 1},
                        {m_home + "/shared.txt", 0640, kFirstWriteTime + 2},
                        {m_home + "/bin/run.sh", 0750, kFirstWriteTime + 3}};
  ASSERT_TRUE(qb::platform::MakeDirs(m_home + "/bin", 0700));
  ASSERT_EQ(::chown((m_home + "/bin").c_str(), m_uid, m_gid), 0);
  ASSERT_TRUE(StartService()) << m_program.Output();
  for (const File& f : files) {
    PlaceFile(f.path, Data(3000, static_cast<unsigned>(f.time)), f.mode, m_uid, m_gid);
    const timespec times[2] = {{f.time, 0}, {f.time, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, f.path.c_str(), times, 0), 0);
    BackUp(f.path, 1);
  }
  ASSERT_EQ(m_program.Stop(), 0);
  // The disk is gone with the files; the new computer's user has an empty home.
  std::filesystem::remove_all(m_home + "/bin");
  for (const File& f : files) std::filesystem::remove(f.path);

  const qb::test::TempDir newRoot;
  qb::test::ServiceProgram newComputer;
  ASSERT_TRUE(newComputer.Prepare(newRoot.Path()));
  // The same account at the same provider.
  char port[32];
  std::snprintf(port, sizeof port, "dword:%08x", static_cast<unsigned>(m_program.peers.brokerPeer->Port()));
  ASSERT_TRUE(newComputer.StoreValue("Connection", "BrokerPort", port));
  ASSERT_TRUE(newComputer.StoreValue("Connection", "CaFile", "sz:" + m_program.peers.CaFile()));
  ASSERT_TRUE(newComputer.StoreValue("Settings", "BackupRoot", "sz:" + Sample() + "/"));
  const std::string passwd = qb::test::ReadTextFile(Root() + "/etc/passwd");
  const size_t user = passwd.find(m_name + ":");
  ASSERT_NE(user, std::string::npos);
  ASSERT_TRUE(qb::test::WriteTextFile(newRoot.Path() + "/etc/passwd",
                                      qb::test::ReadTextFile(newRoot.Path() + "/etc/passwd") + passwd.substr(user)));
  ASSERT_TRUE(newComputer.Start(false)) << newComputer.Output();
  ASSERT_EQ(newComputer.Ask({"35", "s:owner@example.com", "s:-", "i:3", "i:0"}, "the-secret\n").exitCode, 0);

  ASSERT_TRUE(WaitUntil(
      [&] {
        const qb::test::PipeReply listing = newComputer.Ask({"13", "i:0"});
        return listing.exitCode == 0 && listing.First().size() == 3 && !listing.First()[2].empty();
      },
      kBackupWaitMs))
      << newComputer.Output();
  const std::string exceptions = newRoot.Path() + "/exceptions/";
  ASSERT_EQ(newComputer.Ask({"16", "s:/", "s:", "s:" + exceptions, "I:0"}).exitCode, 0);
  for (const File& f : files) {
    const std::string data = Data(3000, static_cast<unsigned>(f.time));
    EXPECT_TRUE(WaitUntil([&] { return qb::test::ReadTextFile(f.path) == data; }, kBackupWaitMs))
        << f.path << newComputer.LogLines("Restore");
    struct stat st {};
    ASSERT_EQ(::stat(f.path.c_str(), &st), 0) << f.path;
    EXPECT_EQ(st.st_uid, m_uid) << f.path;
    EXPECT_EQ(st.st_gid, m_gid) << f.path;
    EXPECT_EQ(st.st_mode & 07777, f.mode) << f.path;
    EXPECT_EQ(st.st_mtim.tv_sec, f.time) << f.path;
  }
  struct stat folder {};
  ASSERT_EQ(::stat((m_home + "/bin").c_str(), &folder), 0);
  EXPECT_EQ(folder.st_uid, m_uid) << "the folder made for the user's file is the user's";
  EXPECT_FALSE(std::filesystem::exists(exceptions)) << "every file went to its own place";
  EXPECT_EQ(newComputer.Stop(), 0);
}
