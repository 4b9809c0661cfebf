// The pipe front end on the real service socket under the test's root, its clients
// qb_pipe_client processes (as root and, where the test may, as uid 65534): the welcome, the
// answers, the settings round trip, the notices, the ignore list, the stop for an upgrade and
// the peer checks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FakeMonitor.h"
#include "JobSourceFixture.h"
#include "MonitorTestSupport.h"
#include "PeerFileStore.h"
#include "PipeAsk.h"
#include "catalog/CFileList.h"
#include "client/protocol/CFileVersion.h"
#include "common/ipc/BusMsgTypes.h"
#include "common/ipc/CPipeConnection.h"
#include "platform/File.h"
#include "platform/FileAttributes.h"
#include "platform/PeerFiles.h"
#include "platform/Roots.h"
#include "platform/ShellNotify.h"
#include "service/CBkScanThread.h"
#include "service/CDrvEvtCache.h"
#include "service/CJobSourceThread.h"
#include "service/CShellNotice.h"
#include "service/CUIComm.h"
#include "service/QBMMgr.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/TestUser.h"
#include "support/TraceCapture.h"
#include "support/WaitUntil.h"
#include "trace/Trace.h"
#include "trace/TraceRefusals.h"

using qb::test::WaitUntil;
namespace fs = std::filesystem;

namespace {

constexpr int kWaitMs = 20000;
constexpr uint32_t kNobody = 65534;
using Items = qb::test::PipeItems;
using Reply = qb::test::PipeReply;

class UIComm : public qb::test::JobSourceFixture {
 protected:
  void SetUp() override {
    JobSourceFixture::SetUp();
    StartJobSource();
    g_jobSourceThread.Publish(m_jobSource.get(), [](CJobSourceThread*, uint32_t) { return true; });
    StartComm(true);
  }
  void TearDown() override {
    m_comm->Stop();
    m_comm.reset();
    g_jobSourceThread.End();
    if (m_monitorManager) m_monitorManager->Enable(0);
    m_monitorManager.reset();
    m_fakeMonitor.reset();
    JobSourceFixture::TearDown();
  }

  void StartComm(bool checkPeers) {
    if (m_comm) m_comm->Stop();
    CUICommParts parts;
    parts.monitor = [this] { return m_monitorManager.get(); };
    parts.stopService = [this] { ++m_stops; };
    parts.checkPeers = checkPeers;
    m_comm = std::make_unique<CUIComm>(parts);
    ASSERT_EQ(m_comm->Start(), 1);
  }

  // Runs qb_pipe_client with args (after the socket); prefix runs it through another program.
  Reply Ask(const Items& args, const Items& prefix = {}, const std::string& program = QB_PIPE_CLIENT) {
    return qb::test::AskPipe(program, GetServicePipePath(), args, prefix, "a-secret-line\n", kWaitMs);
  }

  // The job source messages posted so far.
  std::vector<int> Posted() { return m_jobSource->PostedIds(); }
  int CountPosted(int id) {
    const std::vector<int> ids = Posted();
    return static_cast<int>(std::count(ids.begin(), ids.end(), id));
  }

  std::unique_ptr<CUIComm> m_comm;
  std::unique_ptr<qb::test::FakeMonitor> m_fakeMonitor;
  std::unique_ptr<QBMMgr> m_monitorManager;
  std::atomic<int> m_stops{0};
  qb::test::TraceCapture m_trace;
};

}  // namespace

TEST_F(UIComm, HelloIsWelcomedWithTheServiceIdentityAndAKeepAliveIsAnswered) {
  Settings().m_UAcct.SetValue("someone@example.com");
  Settings().m_InstallMode.SetValue(1);
  const Reply welcome = Ask({"1"});
  ASSERT_EQ(welcome.exitCode, 0) << welcome.errors;
  EXPECT_EQ(welcome.First(), (Items{"2", "Service", Settings().m_InstallGUID.GetValue(), "1", "", "1",
                                    "someone@example.com"}));
  const Reply keepAlive = Ask({"4"});
  ASSERT_EQ(keepAlive.exitCode, 0) << keepAlive.errors;
  EXPECT_EQ(keepAlive.First(), (Items{"4", "Service"}));
}

TEST_F(UIComm, NothingIsAnsweredOrDoneForASenderThatHasNotSaidHello) {
  // A connection that never said hello: the server files nothing for it.
  const std::string id = "Global\\console_default_nohello_" + std::to_string(::getpid());
  CRefPtr<CPipeConnection> raw(new CPipeConnection(nullptr, id, GetServicePipePath()));
  ASSERT_TRUE(WaitUntil([&] { return raw->Init() == 1; }, kWaitMs));
  CRefPtr<CBusMsg> keepAlive(new CBusMsg(MSG_KEEPALIVE));
  keepAlive->AddString(id);
  ASSERT_TRUE(raw->SendMessage(keepAlive.get()));
  int error = 0;
  EXPECT_FALSE(raw->PollForMessage(error, 300));
  // An id the pipe server filed but the front end no longer lists (after a goodbye).
  CRefPtr<CBusMsg> backUp(new CBusMsg(MSG_BACK_THIS_UP));
  backUp->AddString("Global\\gone_1");
  backUp->AddString("/etc/hostname");
  m_comm->OnMessage("Global\\gone_1", qb::platform::PeerCredentials{1, 0, 0, {}}, std::move(backUp));
  EXPECT_TRUE(m_trace.Contains("which has not said hello: dropped"));
  EXPECT_EQ(CountPosted(CJobSourceThread::JSM_BACK_THIS_UP), 0);
}

TEST_F(UIComm, TheStatusAnswerCarriesTheCatalogueStateTheRuleFlagsAndTheCookie) {
  const std::string backedUp = MakeFile("docs/a.txt");
  ASSERT_TRUE(Catalogue().AddItem(backedUp, 0));
  CRefPtr<CFileItem> item = Catalogue().FindItem(backedUp);
  Catalogue().UpdateBackupStatus(item.get(), 2, 10, 0, 0);
  const std::string excludedType = MakeFile("docs/b.tmp");
  const std::string tempFolder = qb::platform::TempFolder();

  struct Case {
    std::string path;
    int overlays;
    Items expected;  // cookie, status, flags
  };
  const std::vector<Case> cases = {
      {backedUp, 1, {"11", "2", "0"}},
      {excludedType, 1, {"12", "0", "1"}},
      {tempFolder, 1, {"13", "0", "2"}},
      {backedUp, 0, {"14", "2", "4"}},
      {"", 1, {"15", "0", "0"}},  // no path: not backed up, no flags
  };
  for (const Case& c : cases) {
    Settings().m_bShowIconOverlays.SetValue(c.overlays);
    const Reply reply = Ask({"6", "i:" + c.expected[0], "s:" + c.path});
    ASSERT_EQ(reply.exitCode, 0) << c.path << reply.errors;
    Items expected = {"7", "Service"};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(reply.First(), expected) << c.path;
  }
  // No catalogue: it ends while no comm thread can read it, as in the service's stop.
  m_comm->Stop();
  g_fileList.End();
  StartComm(true);
  const Reply none = Ask({"6", "i:16", "s:" + backedUp});
  EXPECT_EQ(none.First(), (Items{"7", "Service", "16", "0", "0"}));
}

TEST_F(UIComm, SettingsStoredBy17ComeBackIn22AndOnlyASuspensionChangePosts342) {
  const Items record = {"i:4", "i:2", "i:120", "i:300", "i:0", "i:0", "i:1", "i:0",
                        "i:1", "i:5", "i:75", "i:25",  "i:0", "i:1", "I:1700000000"};
  Items request = {"17"};
  request.insert(request.end(), record.begin(), record.end());
  ASSERT_EQ(Ask(request).exitCode, 0);
  auto stored = [&](size_t times) {
    return WaitUntil([&] { return m_trace.Count("CUIComm::OnSetBackupSettings() called.") == times; }, kWaitMs);
  };
  ASSERT_TRUE(stored(1));
  EXPECT_EQ(Settings().m_ResumeTime.GetValue(), 1700000000);
  EXPECT_EQ(CountPosted(CJobSourceThread::JSM_SUSPEND_CHANGED), 0);

  request[13] = "i:1";  // bSuspended 0 -> 1
  ASSERT_EQ(Ask(request).exitCode, 0);
  ASSERT_TRUE(stored(2));
  EXPECT_EQ(Settings().m_bSuspended.GetValue(), 1);
  EXPECT_EQ(CountPosted(CJobSourceThread::JSM_SUSPEND_CHANGED), 1);

  const Reply settings = Ask({"22"});
  ASSERT_EQ(settings.exitCode, 0) << settings.errors;
  EXPECT_EQ(settings.First(), (Items{"23", "Service", "4", "2", "120", "300", "0", "0", "1", "0", "1", "5", "75",
                                     "25", "1", "1", "1700000000"}));

  // A short record is refused whole.
  ASSERT_EQ(Ask({"17", "i:1", "i:3"}).exitCode, 0);
  ASSERT_TRUE(WaitUntil([&] { return m_trace.Contains("CUIComm::OnMessage refused type 17"); }, kWaitMs));
  EXPECT_EQ(Settings().m_BackupType.GetValue(), 4);
}

TEST_F(UIComm, TheStatisticsRefreshTheFailedFlagOnEveryThirdRequestAnd37ClearsIt) {
  const std::string path = MakeFile("docs/failing.txt");
  ASSERT_TRUE(Catalogue().AddItem(path, 0));
  CRefPtr<CFileItem> item = Catalogue().FindItem(path);
  for (int i = 0; i < 5; ++i) Catalogue().SetBackupFailure(item.get(), 5, 0);
  ASSERT_TRUE(Catalogue().HasFailedItems());

  std::vector<std::string> flags;
  for (int i = 0; i < 4; ++i) {
    const Reply stats = Ask({"18"});
    ASSERT_EQ(stats.exitCode, 0) << stats.errors;
    // The type, the sender, the 13 counts and flags, the scanner's state and files, its folder
    // (empty here, an empty field), the link to the backup servers, the file waiting for
    // snapshots (none: an empty field) with its wait, and the servers' minimum interval
    // between two backups of a file (the catalogue's until the servers set theirs).
    ASSERT_EQ(stats.First().size(), 22u);
    EXPECT_EQ(stats.First()[19], "");
    EXPECT_EQ(stats.First()[20], "0");
    EXPECT_EQ(stats.First()[21], std::to_string(Catalogue().GetMinIntervalSecs()));
    EXPECT_EQ(stats.First()[2], "1");  // one file
    flags.push_back(stats.First()[14]);
    if (i == 1) {
      ASSERT_EQ(Ask({"37"}).exitCode, 0);
      ASSERT_TRUE(WaitUntil([&] { return CountPosted(CJobSourceThread::JSM_RETRY_FAILED) == 1; }, kWaitMs));
    }
  }
  // Requests 1 and 4 look; 2 repeats; 37 cleared it before 3.
  EXPECT_EQ(flags, (std::vector<std::string>{"1", "1", "0", "1"}));
}

TEST_F(UIComm, TheCatalogueCopyIsAFreshFileOnlyTheRequesterMayRead) {
  const std::string path = MakeFile("docs/a.txt");
  ASSERT_TRUE(Catalogue().AddItem(path, 0));
  const Reply first = Ask({"45"});
  ASSERT_EQ(first.exitCode, 0) << first.errors;
  ASSERT_EQ(first.First().size(), 3u);
  const std::string copy = first.First()[2];
  EXPECT_EQ(copy.rfind(qb::platform::PeerFolder(::geteuid()), 0), 0u) << copy;
  struct stat st {};
  ASSERT_EQ(::lstat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0400u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  CFileList read;
  ASSERT_EQ(read.LoadFromFile(copy, true), 0);
  EXPECT_TRUE(read.FindItem(path));

  const Reply second = Ask({"45"});
  ASSERT_EQ(second.First().size(), 3u);
  EXPECT_NE(second.First()[2], copy);
  EXPECT_FALSE(fs::exists(copy)) << "the older copy goes";
}

TEST_F(UIComm, TheClientPidReachesTheMonitorAsTheIgnoreListAndMustBeTheSendersOwn) {
  Settings().m_ExtraAttachMounts.SetValue(m_data.substr(0, m_data.size() - 1));
  m_fakeMonitor = std::make_unique<qb::test::FakeMonitor>();
  ASSERT_EQ(m_fakeMonitor->Open(), 0);
  QBMMgrOptions options;
  options.driver = qb::test::FakeMonitorOptions();
  options.settleIntervalMs = 0;
  m_monitorManager = std::make_unique<QBMMgr>(options);
  ASSERT_EQ(m_monitorManager->Enable(1), 0);

  qb::test::ChildProcess child;
  ASSERT_TRUE(child.Start({QB_PIPE_CLIENT, "--socket", GetServicePipePath(), "27", "i:self"}));
  const int pid = child.Pid();
  ASSERT_EQ(child.Wait(kWaitMs), 0) << child.Errors();
  const std::string list = "6[" + std::to_string(::getpid()) + "," + std::to_string(pid) + "]";
  ASSERT_TRUE(WaitUntil([&] { return m_fakeMonitor->Logged(list); }, kWaitMs)) << list;
  EXPECT_EQ(m_comm->GetTrayPid(), pid);

  // Another process's id is refused and changes nothing.
  ASSERT_EQ(Ask({"27", "i:1234"}).exitCode, 0);
  ASSERT_TRUE(WaitUntil([&] { return m_trace.Contains("CUIComm::OnMessage refused type 27"); }, kWaitMs));
  EXPECT_EQ(m_comm->GetTrayPid(), pid);
  EXPECT_FALSE(m_fakeMonitor->Logged("6[" + std::to_string(::getpid()) + ",1234]"));
}

TEST_F(UIComm, TwoClientsBothGetABroadcastAnd33SendsStoppingThenStops) {
  qb::test::ChildProcess one;
  qb::test::ChildProcess two;
  for (qb::test::ChildProcess* child : {&one, &two}) {
    ASSERT_TRUE(child->Start({QB_PIPE_CLIENT, "--socket", GetServicePipePath(), "--expect", "41", "25"}));
  }
  ASSERT_TRUE(WaitUntil([&] { return m_comm->GetClients().size() == 2; }, kWaitMs));
  // Both have sent their no-op once their line has been answered by nothing; the notice follows.
  m_comm->SendBalloon("a word from the server");
  for (qb::test::ChildProcess* child : {&one, &two}) {
    EXPECT_EQ(child->Wait(kWaitMs), 0) << child->Errors();
    EXPECT_EQ(child->Output(), "41\tService\ta word from the server\n");
  }

  // A client that vanishes without goodbye leaves the list once its connection is gone (the
  // two that said goodbye stay listed, unreported, and are passed over).
  const size_t listed = m_comm->GetClients().size();
  {
    qb::test::ChildProcess vanishing;
    ASSERT_TRUE(vanishing.Start({QB_PIPE_CLIENT, "--socket", GetServicePipePath(), "--expect", "41", "25"}));
    ASSERT_TRUE(WaitUntil([&] { return m_comm->GetClients().size() == listed + 1; }, kWaitMs));
  }  // killed
  ASSERT_TRUE(WaitUntil([&] { return m_comm->GetClients().size() == listed; }, kWaitMs));

  const Reply stopping = Ask({"--expect", "31", "33"});
  EXPECT_EQ(stopping.exitCode, 0) << stopping.errors;
  EXPECT_EQ(stopping.First(), (Items{"31", "Service"}));
  EXPECT_TRUE(WaitUntil([&] { return m_stops.load() == 1; }, kWaitMs));
}

TEST_F(UIComm, RequestsThatNeedTheJobSourceArePostedWithTheirPathOrId) {
  const std::string path = MakeFile("docs/now.txt");
  ASSERT_EQ(Ask({"12", "s:" + path}).exitCode, 0);
  // The job source answers 13 later (here it only records the post).
  ASSERT_EQ(Ask({"--wait-ms", "200", "13", "i:1"}).exitCode, 5);
  ASSERT_EQ(Ask({"16", "s:/", "s:", "s:", "I:0"}).exitCode, 0);
  ASSERT_TRUE(WaitUntil([&] { return Posted().size() == 3; }, kWaitMs));
  EXPECT_EQ(Posted(), (std::vector<int>{CJobSourceThread::JSM_BACKUP_ASAP, CJobSourceThread::JSM_GET_FILE_LIST,
                                        CJobSourceThread::MSG_PATH}));
}

// A job source that keeps the restore requests posted to it: the message's source item and
// the requester's uid.
class RestoreRecorder : public CJobSourceThread {
 public:
  using CJobSourceThread::CJobSourceThread;
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_requests;
  }

 protected:
  int OnPost(int id, int32_t wParam, intptr_t lParam) override {
    auto* object = reinterpret_cast<CBaseRefCountObj*>(lParam);
    std::string source;
    if (auto* message = dynamic_cast<CBusMsg*>(object)) message->GetString(1, source);
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_requests.push_back(std::to_string(id) + " " + source + " " + std::to_string(wParam));
    }
    if (object) object->Release();
    return 1;
  }

 private:
  std::mutex m_lock;
  std::vector<std::string> m_requests;  // guarded by m_lock
};

// --- a second user (uid 65534) with a home folder under the test's root ---

class UICommNobody : public UIComm {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "a client of another user (uid 65534) needs root";
    if (!::getpwuid(kNobody)) GTEST_SKIP() << "no account with uid 65534 here";
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv (util-linux) is missing";
    UIComm::SetUp();
    // The tests wait for the lines of every request; the bound of a user's lines has a row.
    tbdSetOwnerLineBudget(0);
    tbdSetOwnerRefusalBudget(0);
    // Others may pass through the root and reach the socket; nobody's home lies in the root.
    m_home = qb::platform::UnderRoot("/home/nobody");
    ASSERT_TRUE(qb::platform::MakeDirs(m_home, 0755));
    for (const std::string& folder : {qb::platform::Root(), qb::platform::UnderRoot("/run"), qb::platform::UnderRoot("/home")}) {
      ASSERT_EQ(::chmod(folder.c_str(), 0711), 0);
    }
    ASSERT_EQ(::chown(m_home.c_str(), kNobody, kNobody), 0);
    const std::string passwd = qb::test::ReadTextFile(qb::platform::UnderRoot("/etc/passwd"));
    ASSERT_TRUE(qb::test::WriteTextFile(qb::platform::UnderRoot("/etc/passwd"),
                                        passwd + "nobody:x:65534:65534::" + m_home + ":/bin/sh\n"));
    m_program = qb::platform::UnderRoot("/qb_pipe_client");
    fs::copy_file(QB_PIPE_CLIENT, m_program);
    ASSERT_EQ(::chmod(m_program.c_str(), 0755), 0);
  }
  void TearDown() override {
    tbdSetOwnerLineBudget(kTbdDefaultOwnerLinesPerMinute);
    tbdSetOwnerRefusalBudget(kTbdDefaultOwnerRefusalsPerMinute);
    UIComm::TearDown();
  }
  Reply AskAsNobody(const Items& args) {
    return Ask(args, {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}, m_program);
  }
  // Files in its home as a catalogue or a listing names them: one in a folder of its own, one
  // in a folder of root's it cannot search.
  std::string OpenFolderFile() const { return m_home + "/open/seen.txt"; }
  std::string ClosedFolderFile() const { return m_home + "/closed/hidden.txt"; }
  void MakeOpenAndClosedFolders() {
    ASSERT_TRUE(qb::platform::MakeDirs(m_home + "/open", 0755));
    ASSERT_EQ(::chown((m_home + "/open").c_str(), kNobody, kNobody), 0);
    ASSERT_TRUE(qb::test::WriteTextFile(OpenFolderFile(), "seen"));
    ASSERT_TRUE(qb::platform::MakeDirs(m_home + "/closed", 0700));
    ASSERT_TRUE(qb::test::WriteTextFile(ClosedFolderFile(), "hidden"));
  }
  // The copy nobody was given: what it names, and that it lies in a folder of the service's
  // that nobody can open files of by path and can neither list nor fill.
  void CheckCopy(const std::string& copy, CFileList& read) {
    EXPECT_EQ(copy.rfind(qb::platform::PeerFolder(kNobody), 0), 0u) << copy;
    struct stat st {};
    ASSERT_EQ(::lstat(copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_mode & 07777, 0400u);
    ASSERT_EQ(::lstat(qb::platform::PeerFolder(kNobody).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0711u);
    struct Row {
      std::string command;
      int exitCode;
    } rows[] = {{"cat '" + copy + "' >/dev/null", 0},
                {"ls '" + qb::platform::PeerFolder(kNobody) + "'", 2},
                {"echo x > '" + qb::platform::PeerFolder(kNobody) + "planted'", 2}};
    for (const Row& row : rows) {
      qb::test::ChildProcess shell;
      ASSERT_TRUE(shell.Start({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c",
                               row.command + " 2>/dev/null || exit 2"}));
      EXPECT_EQ(shell.Wait(kWaitMs), row.exitCode) << row.command;
    }
    ASSERT_EQ(read.LoadFromFile(copy, true), 0);
    EXPECT_TRUE(read.FindItem(OpenFolderFile()));
    EXPECT_FALSE(read.FindItem(ClosedFolderFile()));
  }

  std::string m_home;
  std::string m_program;
};

TEST_F(UICommNobody, AdminRequestsAreRefusedAndChangeNothing) {
  Settings().m_UAcct.SetValue("owner@example.com");
  const std::vector<Items> requests = {
      {"35", "s:intruder@example.com", "s:-", "i:1", "i:0"},
      {"44", "s:-"},
      {"11", "s:.txt"},
      {"42"},
      {"33"},
  };
  for (const Items& request : requests) {
    ASSERT_EQ(AskAsNobody(request).exitCode, 0) << request[0];
    ASSERT_TRUE(WaitUntil([&] { return m_trace.Contains("refused type " + request[0] + " from uid 65534"); }, kWaitMs))
        << request[0];
  }
  EXPECT_EQ(Settings().m_UAcct.GetValue(), "owner@example.com");
  EXPECT_TRUE(Posted().empty());
  EXPECT_EQ(m_stops.load(), 0);
  EXPECT_FALSE(m_trace.Contains("intruder")) << "nothing of 35 is traced";
  EXPECT_FALSE(m_trace.Contains("a-secret-line"));
}

TEST_F(UICommNobody, AFileOnlyRootReadsShowsAsNotBackedUp) {
  const std::string secret = MakeFile("secret.txt");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(m_data.c_str(), 0755), 0);
  ASSERT_TRUE(Catalogue().AddItem(secret, 0));
  EXPECT_EQ(Ask({"6", "i:1", "s:" + secret}).First(), (Items{"7", "Service", "1", "1", "0"}));
  EXPECT_EQ(AskAsNobody({"6", "i:1", "s:" + secret}).First(), (Items{"7", "Service", "1", "0", "0"}));
}

TEST_F(UICommNobody, TheCatalogueCopyOfALocalUserHoldsOnlyItsOwnPaths) {
  const std::string mine = m_home + "/notes.txt";
  ASSERT_TRUE(qb::test::WriteTextFile(mine, "mine"));
  const std::string others = MakeFile("others.txt");
  MakeOpenAndClosedFolders();
  for (const std::string& path : {mine, others, OpenFolderFile(), ClosedFolderFile()}) {
    ASSERT_TRUE(Catalogue().AddItem(path, 0));
  }

  const Reply reply = AskAsNobody({"45"});
  ASSERT_EQ(reply.exitCode, 0) << reply.errors;
  ASSERT_EQ(reply.First().size(), 3u);
  CFileList read;
  CheckCopy(reply.First()[2], read);
  EXPECT_TRUE(read.FindItem(mine));
  EXPECT_FALSE(read.FindItem(others));
}

TEST_F(UICommNobody, ARestoreOutsideItsHomeOrIntoARootFolderIsRefused) {
  const std::string rootFolder = qb::platform::UnderRoot("/rootonly/");
  ASSERT_TRUE(qb::platform::MakeDirs(rootFolder, 0700));
  const std::string mine = m_home + "/notes.txt";
  // A file of its own into a root-only folder, and a file of someone else's.
  ASSERT_EQ(AskAsNobody({"15", "s:" + mine, "s:" + rootFolder + "notes.txt", "s:", "I:1"}).exitCode, 0);
  ASSERT_EQ(AskAsNobody({"15", "s:" + m_data + "others.txt", "s:" + m_home + "/", "s:", "I:1"}).exitCode, 0);
  ASSERT_EQ(AskAsNobody({"16", "s:" + m_home + "/", "s:" + rootFolder, "s:", "I:0"}).exitCode, 0);
  ASSERT_TRUE(WaitUntil([&] { return m_trace.Count("refused type 1") >= 3; }, kWaitMs));
  EXPECT_TRUE(Posted().empty());
  // Into its own home it goes on, with its uid; everything is everything in its home.
  CJobSourceParts parts;
  parts.keepAwake = &m_keepAwake;
  RestoreRecorder recorder("JobSourceThread", 50, std::move(parts));
  g_jobSourceThread.End();
  g_jobSourceThread.Publish(&recorder, [](CJobSourceThread*, uint32_t) { return true; });
  ASSERT_EQ(AskAsNobody({"15", "s:" + mine, "s:" + m_home + "/restored/notes.txt", "s:", "I:1"}).exitCode, 0);
  ASSERT_EQ(AskAsNobody({"16", "s:/", "s:", "s:", "I:0"}).exitCode, 0);
  ASSERT_TRUE(WaitUntil([&] { return recorder.Requests().size() == 2; }, kWaitMs));
  g_jobSourceThread.End();
  EXPECT_EQ(recorder.Requests(), (std::vector<std::string>{"333 " + mine + " 65534", "334 " + m_home + "/ 65534"}));
}

TEST_F(UIComm, TheAccountAndItsSecretAreStoredUntracedAndTheScannerAndClientStart) {
  Settings().m_AccountProvisioned.SetValue(0);
  Settings().m_InstallMode.SetValue(0);
  ASSERT_EQ(g_bkScanThread.Get()->GetState(), CBkScanThread::kStatePaused);
  // The secret travels as "s:-": the line Ask writes to standard input.
  ASSERT_EQ(Ask({"35", "s:owner@example.com", "s:-", "i:1", "i:1"}).exitCode, 0);
  ASSERT_TRUE(WaitUntil([&] { return Settings().m_AccountProvisioned.GetValue() == 1; }, kWaitMs));
  ASSERT_TRUE(WaitUntil([&] { return g_bkScanThread.Get()->GetState() != CBkScanThread::kStatePaused; }, kWaitMs));
  EXPECT_EQ(Settings().m_UAcct.GetValue(), "owner@example.com");
  EXPECT_EQ(Settings().m_HAcct.GetValue(), "a-secret-line");
  EXPECT_EQ(Settings().m_InstallMode.GetValue(), 1);
  EXPECT_EQ(Settings().m_ScanEverything.GetValue(), 1);
  ASSERT_TRUE(WaitUntil([&] { return m_trace.Contains("CJobSourceThread::StartCommClient()"); }, kWaitMs));

  ASSERT_EQ(Ask({"44", "s:-"}).exitCode, 0);
  ASSERT_TRUE(WaitUntil([&] { return CountPosted(CJobSourceThread::JSM_REAUTH_CLIENT) == 1; }, kWaitMs));
  EXPECT_FALSE(m_trace.Contains("a-secret-line"));

  // The upgrade hand-over: 29 answers the service's id and the updater's path, 30 is noted.
  Settings().m_UpdateDownloaded.SetValue(1);
  const Reply upgrade = Ask({"29"});
  ASSERT_EQ(upgrade.exitCode, 0) << upgrade.errors;
  EXPECT_EQ(upgrade.First(), (Items{"32", "Service", std::to_string(::getpid()),
                                    Settings().m_UpdateDataDir.GetValue() + "QBUpdater.exe"}));
  EXPECT_EQ(Settings().m_UpdateDownloaded.GetValue(), 0);
  ASSERT_EQ(Ask({"30"}).exitCode, 0);
  EXPECT_TRUE(WaitUntil([&] { return Settings().m_UpdateNotifiedClient.GetValue() == 1; }, kWaitMs));
}

TEST_F(UICommNobody, TheRestoreListingItGetsHoldsOnlyItsOwnPaths) {
  qb::test::ChildProcess child;
  ASSERT_TRUE(child.Start({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", m_program,
                           "--socket", GetServicePipePath(), "13", "i:0"}));
  ASSERT_TRUE(WaitUntil([&] { return CountPosted(CJobSourceThread::JSM_GET_FILE_LIST) == 1; }, kWaitMs))
      << child.Errors();
  // The job source's listing of the whole account.
  CFileList listing;
  MakeOpenAndClosedFolders();
  for (const std::string& path : {m_home + "/notes.txt", m_data + "others.txt", OpenFolderFile(), ClosedFolderFile()}) {
    ASSERT_TRUE(listing.AddItem(path, 0));
  }
  // A folder that is gone hides nothing: its files can still be restored.
  ASSERT_TRUE(listing.AddItem(m_home + "/gone/old.txt", 0));
  const std::string listingPath = qb::platform::ProductDataDir() + "TmpRestoreListing.tmp2";
  ASSERT_EQ(listing.WriteFlushFile(listingPath), 0);
  ASSERT_EQ(m_comm->GetClients().size(), 1u);
  m_comm->SendFileListing(m_comm->GetClients().front(), listingPath);

  ASSERT_EQ(child.Wait(kWaitMs), 0) << child.Errors();
  const Reply reply = qb::test::ParsePipeReply(child, 0);
  ASSERT_EQ(reply.First().size(), 3u);
  CFileList read;
  CheckCopy(reply.First()[2], read);
  EXPECT_TRUE(read.FindItem(m_home + "/notes.txt"));
  EXPECT_TRUE(read.FindItem(m_home + "/gone/old.txt"));
  EXPECT_FALSE(read.FindItem(m_data + "others.txt"));
  EXPECT_EQ(m_comm->GetRestoreListingPath(), listingPath);
}

TEST_F(UICommNobody, PathRequestsGoOnOnlyForPathsItMayRead) {
  ASSERT_EQ(::chmod(m_data.c_str(), 0755), 0);
  const std::string secret = MakeFile("secret.txt");
  const std::string shared = MakeFile("shared.txt");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 0644), 0);
  struct Case {
    std::string type;
    std::string path;
    int posted;  // the job source message, 0 when refused
  };
  const std::vector<Case> cases = {
      // Rules of a local user cover only its home folder (and, to exclude a file, its own).
      {"8", secret, 0},  {"8", shared, 0},
      {"9", secret, 0},  {"9", shared, 0},
      {"12", secret, 0}, {"12", shared, CJobSourceThread::JSM_BACKUP_ASAP},
      {"40", secret, 0}, {"40", shared, CJobSourceThread::JSM_RETRY_FAILED},
  };
  size_t refused = 0;
  for (const Case& c : cases) {
    const size_t before = Posted().size();
    ASSERT_EQ(AskAsNobody({c.type, "s:" + c.path}).exitCode, 0);
    if (c.posted) {
      ASSERT_TRUE(WaitUntil([&] { return Posted().size() == before + 1; }, kWaitMs)) << c.type << " " << c.path;
      EXPECT_EQ(Posted().back(), c.posted);
    } else {
      ++refused;
      ASSERT_TRUE(WaitUntil([&] { return m_trace.Count("from uid 65534") == refused; }, kWaitMs)) << c.type;
      EXPECT_EQ(Posted().size(), before);
    }
  }
}

TEST_F(UIComm, TheShellNoticesReachTheClientsWhileTheServerRuns) {
  g_shellNotice.Publish(new CShellNotice);
  StartComm(true);  // attaches the notices to its new server
  const std::string path = MakeFile("docs/changed.txt");
  qb::test::ChildProcess client;
  ASSERT_TRUE(client.Start({QB_PIPE_CLIENT, "--socket", GetServicePipePath(), "--expect", "47", "30"}));
  // Its request handled: the client has had its welcome and waits for the notice.
  ASSERT_TRUE(WaitUntil([&] { return Settings().m_UpdateNotifiedClient.GetValue() == 1; }, kWaitMs));
  qb::platform::NotifyShellPaths({path});
  EXPECT_EQ(client.Wait(kWaitMs), 0) << client.Errors();
  EXPECT_EQ(client.Output(), "47\tService\t" + path + "\n");
  m_comm->Stop();  // detaches them first
  qb::platform::NotifyShellPaths({path});
  g_shellNotice.End();
}

TEST_F(UICommNobody, NoticesReachOnlyThePeersTheyConcern) {
  ASSERT_EQ(::chmod(m_data.c_str(), 0755), 0);
  const std::string secret = MakeFile("secret.txt");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  const std::string own = m_home + "/gone.txt";  // its own file, which a restore could not make
  // Each client prints everything after its request until the balloon closes the test.
  const Items args = {"--print", "all", "--expect", "41", "30"};
  qb::test::ChildProcess root;
  qb::test::ChildProcess nobody;
  Items asRoot = {QB_PIPE_CLIENT, "--socket", GetServicePipePath()};
  Items asNobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", m_program,
                    "--socket", GetServicePipePath()};
  asRoot.insert(asRoot.end(), args.begin(), args.end());
  asNobody.insert(asNobody.end(), args.begin(), args.end());
  ASSERT_TRUE(root.Start(asRoot));
  ASSERT_TRUE(nobody.Start(asNobody));
  // Both requests handled: each connection has had its welcome, so no notice can come first.
  ASSERT_TRUE(WaitUntil([&] { return Settings().m_UpdateNotifiedClient.GetValue() == 1; }, kWaitMs));
  ASSERT_TRUE(WaitUntil([&] { return m_trace.Contains("refused type 30 from uid 65534"); }, kWaitMs));

  m_comm->SendAskAccountInfo();
  // An update only an administrator may start.
  m_comm->SendUpdateNotice(1);
  // A restore's failure reaches the user who asked for it alone, even an administrator
  // hears nothing of another user's; one whose requester is unknown reaches the administrators,
  // and the user whose home holds the path.
  m_comm->SendJobNotice(secret, 0, 5, "rcFailed", 13);
  m_comm->SendJobNotice(own, 65534, 5, "rcFailed", 2);
  m_comm->SendJobNotice(secret, -1, 5, "rcFailed", 1);
  m_comm->SendJobNotice(own, -1, 5, "rcFailed", 3);
  m_comm->SendBalloon("done");
  ASSERT_EQ(root.Wait(kWaitMs), 0) << root.Errors();
  ASSERT_EQ(nobody.Wait(kWaitMs), 0) << nobody.Errors();
  const std::string ownNotice = "36\tService\t" + own + "\t5\trcFailed\t2\n";
  const std::string ownUnknown = "36\tService\t" + own + "\t5\trcFailed\t3\n";
  const std::string balloon = "41\tService\tdone\n";
  EXPECT_EQ(root.Output(), "34\tService\n28\tService\t1\n36\tService\t" + secret + "\t5\trcFailed\t13\n36\tService\t" +
                               secret + "\t5\trcFailed\t1\n" + ownUnknown + balloon);
  // Its own request (30) was refused, and the refusal answered to it alone.
  EXPECT_EQ(nobody.Output(), "36\tService\t\t10\tfor administrators only\t1\n" + ownNotice + ownUnknown + balloon);
}

TEST_F(UIComm, RequestsWithItemsOfTheWrongKindsOrSettingsOutOfRangeAreRefused) {
  const Items record = {"i:4", "i:2", "i:120", "i:300", "i:0", "i:0", "i:1", "i:0",
                        "i:1", "i:5", "i:75", "i:25",  "i:0", "i:1", "I:1700000000"};
  auto with = [&](size_t index, const std::string& item) {
    Items request = {"17"};
    request.insert(request.end(), record.begin(), record.end());
    request[index] = item;
    return request;
  };
  const std::string path = MakeFile("docs/a.txt");
  const std::vector<Items> requests = {
      with(1, "s:4"),          // a text where the table has a number
      with(15, "i:1700000000"),  // an int32 where it has an int64
      with(1, "i:9"),          // no such backup type
      with(4, "i:1440"),       // past the last minute of a day
      with(11, "i:500"),       // a share above 100 percent
      with(13, "i:2"),         // a flag that is neither 0 nor 1
      with(15, "I:-1"),        // a time before 1970
      {"8", "i:7"},
      {"12", "s:" + path, "s:" + path},
      {"6", "s:1", "s:" + path},
  };
  const int32_t backupType = Settings().m_BackupType.GetValue();
  size_t refused = 0;
  for (const Items& request : requests) {
    const std::string shown = ::testing::PrintToString(request);
    const Reply reply = Ask(request);
    ASSERT_EQ(reply.exitCode, 0) << shown << reply.errors;
    ++refused;
    ASSERT_TRUE(WaitUntil([&] { return m_trace.Count("CUIComm::OnMessage refused type") == refused; }, kWaitMs))
        << shown;
    // A status request still gets its answer, in its failure form.
    if (request[0] == "6") {
      EXPECT_EQ(reply.First(), (Items{"7", "Service", "0", "0", "0"}));
    }
  }
  EXPECT_EQ(Settings().m_BackupType.GetValue(), backupType);
  EXPECT_FALSE(m_trace.Contains("CUIComm::OnSetBackupSettings() called."));
  EXPECT_TRUE(Posted().empty());
}

// --- two local users: uid 65534 and an ordinary user made for the test ---

class UICommTwoUsers : public UICommNobody {
 protected:
  void SetUp() override {
    UICommNobody::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    m_name = "qbt" + std::to_string(::getpid());
    m_userHome = qb::platform::UnderRoot("/home/" + m_name);
    const int code = m_user.Make(m_name, m_userHome, qb::platform::UnderRoot("/etc/passwd"), kWaitMs);
    if (!m_user.Made()) GTEST_SKIP() << "useradd could not make a user for the test (exit " << code << ")";
    ASSERT_EQ(code, 0) << "the user's entry in the test's password file";
    m_uid = m_user.Uid();
    m_gid = m_user.Gid();
    ASSERT_TRUE(qb::platform::MakeDirs(m_userHome, 0755));
    ASSERT_EQ(::chown(m_userHome.c_str(), m_uid, m_gid), 0);
  }
  void TearDown() override {
    EXPECT_TRUE(m_user.Remove(kWaitMs)) << "userdel " << m_name;
    UICommNobody::TearDown();
  }

  static int Run(const Items& argv) {
    qb::test::ChildProcess child;
    return child.Start(argv) ? child.Wait(kWaitMs) : -1;
  }
  Reply AskAs(uint32_t uid, uint32_t gid, const Items& args) {
    return Ask(args,
               {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
                "--clear-groups"},
               m_program);
  }

  std::string m_name;
  std::string m_userHome;
  qb::test::TestUser m_user;
  uint32_t m_uid = 0;
  uint32_t m_gid = 0;
};

// A file waits for snapshots (every file holding a byte, in the first minutes after the
// start): a user is named only a file of its own home folder as the one waiting, as its counts
// hold only those, and the catalogue copies say when each waiting file goes (when snapshots
// may be used), not the due time already past.
TEST_F(UICommTwoUsers, AUserIsNamedOnlyItsOwnFileWaitingForASnapshotAndTheCopiesSayWhenItGoes) {
  Settings().m_MinForcedShadowCopySizeMB.SetValue(0);
  // Item 17 of the statistics is the waiting file, 18 the seconds until it may go.
  auto waiting = [](const Reply& reply) {
    const Items items = reply.First();
    return items.size() > 20 ? std::make_pair(items[19], items[20]) : std::make_pair(std::string("?"), std::string());
  };
  const std::string theirs = m_userHome + "/theirs.bin";
  ASSERT_TRUE(qb::test::WriteTextFile(theirs, "their data"));
  ASSERT_EQ(::chmod(theirs.c_str(), 0644), 0);
  ASSERT_EQ(::chown(theirs.c_str(), m_uid, m_gid), 0);
  ASSERT_TRUE(Catalogue().AddItem(theirs, 0));
  m_jobSource->DoWork();
  EXPECT_TRUE(m_client->Backups().empty()) << "it waits for snapshots";
  EXPECT_EQ(waiting(Ask({"18"})).first, theirs) << "an administrator is named any";
  EXPECT_EQ(waiting(AskAs(m_uid, m_gid, {"18"})).first, theirs);
  EXPECT_EQ(waiting(AskAsNobody({"18"})).first, "") << "another user's file, readable or not";

  const std::string mine = m_home + "/mine.bin";
  ASSERT_TRUE(qb::test::WriteTextFile(mine, "my data"));
  ASSERT_EQ(::chown(mine.c_str(), kNobody, kNobody), 0);
  ASSERT_TRUE(Catalogue().AddItem(mine, 0));
  m_jobSource->DoWork();
  const auto [named, seconds] = waiting(AskAsNobody({"18"}));
  EXPECT_EQ(named, mine);
  ASSERT_FALSE(seconds.empty());
  EXPECT_GT(std::stoll(seconds), 0);
  EXPECT_EQ(waiting(AskAs(m_uid, m_gid, {"18"})).first, theirs);

  // Each copy shows the time the statistics tell, for every waiting file it holds.
  const int64_t goes = m_clock.NowSeconds() + std::stoll(seconds);
  for (const auto& [reply, files] :
       {std::make_pair(Ask({"45"}), std::vector<std::string>{theirs, mine}),
        std::make_pair(AskAsNobody({"45"}), std::vector<std::string>{mine})}) {
    ASSERT_EQ(reply.First().size(), 3u);
    CFileList copy;
    ASSERT_EQ(copy.LoadFromFile(reply.First()[2], true), 0);
    for (const std::string& file : files) {
      CRefPtr<CFileItem> item = copy.FindItem(file);
      ASSERT_TRUE(item) << file;
      EXPECT_EQ(item->GetNextBackupTime(), goes) << file;
    }
  }
  EXPECT_LT(Item(mine)->GetNextBackupTime(), goes) << "the catalogue itself keeps its own time";
}

// How the server describes the version of the file at path that a backup of it now records:
// the owner's account and the attributes with the POSIX mode.
void DescribeVersion(const std::string& path, std::string& owner, int32_t& attributes) {
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
  owner = QuilletBackup_Client::LookupAccountName(st.st_uid);
  const uint32_t bits = qb::platform::AttributesFromMode(st.st_mode, path.substr(path.find_last_of('/') + 1));
  attributes = static_cast<int32_t>(qb::platform::AttributesWithMode(bits, st.st_mode));
}

// Sets fs.protected_hardlinks to value; "" when done, else why it could not be.
std::string SetProtectedHardlinks(const std::string& value) {
  const std::string knob = "/proc/sys/fs/protected_hardlinks";
  if (!qb::test::WriteTextFile(knob, value + "\n")) return "cannot write " + knob + ": " + std::strerror(errno);
  return qb::test::ReadTextFile(knob) == value + "\n" ? std::string() : knob + " did not take " + value;
}

// Who may ask what over the service socket, one row per (asker, request, path): the answer
// (refused with its reason, posted to the job source, a restore queued or refused with its
// reason, or an item of the reply), and whether the catalogue (its paths and its files on
// disk), the rules file and the server (the backup client's notices and jobs) changed once
// the job source and the do-it-now thread did their part. Every trace line stays one line.
TEST_F(UICommTwoUsers, NoRequestReachesBeyondWhatItsAskerMayTouch) {
  enum Asker { kAsRoot, kAsNobody, kAsUser };
  // A backup of the file at path completed here: the service records the owner and mode of
  // the version it stored (7 bytes, written at 1700000000, as the server's versions below).
  auto BackedUp = [&](const std::string& path) {
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    ASSERT_TRUE(Catalogue().AddItem(path, 0)) << path;
    qb::test::FakeJob job;
    job.path = path;
    job.result = QuilletBackup_Client::jrCompletedOk;
    const uint32_t bits = qb::platform::AttributesFromMode(st.st_mode, path.substr(path.find_last_of('/') + 1));
    job.stored = QuilletBackup_Client::CStoredVersion{
        true, 7, 1700000000, static_cast<int32_t>(qb::platform::AttributesWithMode(bits, st.st_mode)),
        static_cast<int32_t>(st.st_uid)};
    m_client->FireComplete(job);
  };
  // Paths: "~/" the asker's home, "~other/" the other user's, "@/" a root folder all may read.
  ASSERT_EQ(::chmod(m_data.c_str(), 0755), 0);
  const std::string secret = MakeFile("secret.txt");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  MakeFile("shared.txt");
  MakeFile("sub/b.txt");
  const std::string rootOnlyFolder = m_data + "rootonly/";
  ASSERT_TRUE(qb::platform::MakeDirs(rootOnlyFolder, 0700));
  ASSERT_EQ(::chmod(rootOnlyFolder.c_str(), 0700), 0);
  // What a user's folder swapped for a link would show of the other user's private file.
  constexpr size_t kOthersSize = 12345;
  const std::string forgedName = "nl\nERROR fake log line\x1b[2J.txt";
  std::vector<std::string> catalogued = {secret, m_data + "shared.txt", m_data + "sub/b.txt"};
  // The server's versions: the backed-up files of the homes as a backup records them, and
  // two of which nothing was recorded.
  qb::peer::PeerFileStore store(qb::platform::UnderRoot("/"));
  const std::vector<std::pair<std::string, std::pair<uint32_t, uint32_t>>> homes = {
      {m_home, {kNobody, kNobody}}, {m_userHome, {m_uid, m_gid}}};
  std::map<std::string, std::string> ownFolderLinks;  // home -> the folder its ~/Documents leads to
  for (size_t h = 0; h < homes.size(); ++h) {
    const auto& [home, owner] = homes[h];
    ASSERT_TRUE(qb::platform::MakeDirs(home + "/docs", 0755));
    for (const std::string& file : {home + "/notes.txt", home + "/docs/a.txt"}) {
      ASSERT_TRUE(qb::test::WriteTextFile(file, "text\n"));
      catalogued.push_back(file);
    }
    ASSERT_EQ(::symlink(m_data.c_str(), (home + "/lnk").c_str()), 0);
    // Its own documents folder is a link to a folder of its own elsewhere.
    const std::string ownDocs = m_data + "docs-" + std::to_string(owner.first) + "/";
    ASSERT_TRUE(qb::platform::MakeDirs(ownDocs, 0700));
    ASSERT_TRUE(qb::test::WriteTextFile(ownDocs + "a.txt", "mine\n"));
    ASSERT_EQ(::symlink(ownDocs.c_str(), (home + "/Documents").c_str()), 0);
    ownFolderLinks[home] = ownDocs;
    // A fifo, a socket and a device node where a file could be.
    ASSERT_EQ(::mkfifo((home + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mknod((home + "/null").c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0);
    {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0);
      sockaddr_un address {};
      address.sun_family = AF_UNIX;
      const std::string sock = home + "/sock";
      ASSERT_LT(sock.size(), sizeof address.sun_path);
      std::memcpy(address.sun_path, sock.c_str(), sock.size() + 1);
      EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
      ::close(fd);
    }
    // A file whose name would forge a log line.
    ASSERT_TRUE(qb::test::WriteTextFile(home + "/" + forgedName, "text\n"));
    catalogued.push_back(home + "/" + forgedName);
    // A folder that will be swapped for a link into the other user's private folder.
    ASSERT_TRUE(qb::platform::MakeDirs(home + "/swap", 0755));
    ASSERT_TRUE(qb::test::WriteTextFile(home + "/swap/a.txt", "small\n"));
    catalogued.push_back(home + "/swap/a.txt");
    ASSERT_TRUE(qb::platform::MakeDirs(home + "/private", 0700));
    ASSERT_TRUE(qb::test::WriteTextFile(home + "/private/a.txt", std::string(kOthersSize, 'p')));
    ASSERT_TRUE(qb::test::WriteTextFile(home + "/private/b.txt", std::string(kOthersSize, 'q')));
    // Root saved a 0600 file into a folder of its own in the home, and the other user one
    // into the home's drop folder; the user's own file is 0640.
    ASSERT_TRUE(qb::platform::MakeDirs(home + "/shared", 0755));
    ASSERT_TRUE(qb::test::WriteTextFile(home + "/shared/rootonly.txt", "root's\n"));
    ASSERT_EQ(::chmod((home + "/shared/rootonly.txt").c_str(), 0600), 0);
    ASSERT_TRUE(qb::platform::MakeDirs(home + "/drop", 0755));
    ASSERT_EQ(::chmod((home + "/drop").c_str(), 01777), 0);
    ASSERT_TRUE(qb::test::WriteTextFile(home + "/drop/others.txt", "the other user's\n"));
    ASSERT_EQ(::chmod((home + "/drop/others.txt").c_str(), 0600), 0);
    const auto& otherOwner = homes[1 - h].second;
    ASSERT_EQ(::chown((home + "/drop/others.txt").c_str(), otherOwner.first, otherOwner.second), 0);
    ASSERT_TRUE(qb::test::WriteTextFile(home + "/mine.txt", "mine\n"));
    ASSERT_EQ(::chmod((home + "/mine.txt").c_str(), 0640), 0);
    // Of these nothing was recorded: one is root's 0600 on disk, one is gone.
    ASSERT_TRUE(qb::test::WriteTextFile(home + "/shared/unrecorded.txt", "root's\n"));
    ASSERT_EQ(::chmod((home + "/shared/unrecorded.txt").c_str(), 0600), 0);
    for (const std::string& own : {home + "/docs", home + "/notes.txt", home + "/docs/a.txt", home + "/lnk",
                                   home + "/Documents", ownDocs, ownDocs + "a.txt", home + "/fifo", home + "/null",
                                   home + "/sock", home + "/" + forgedName, home + "/swap", home + "/swap/a.txt",
                                   home + "/private", home + "/private/a.txt", home + "/private/b.txt",
                                   home + "/mine.txt", home + "/drop"}) {
      ASSERT_EQ(::lchown(own.c_str(), owner.first, owner.second), 0) << own;
    }
    for (const std::string& version : {home + "/shared/rootonly.txt", home + "/drop/others.txt", home + "/mine.txt"}) {
      std::string versionOwner;
      int32_t attributes = 0;
      DescribeVersion(version, versionOwner, attributes);
      store.PutVersion(version, "stored\n", 0, 1, 1700000000, versionOwner, attributes);
      BackedUp(version);
    }
    store.PutVersion(home + "/shared/unrecorded.txt", "stored\n", 0, 1, 1700000000);
    store.PutVersion(home + "/gone.txt", "stored\n", 0, 1, 1700000000);
    // Versions of a listing that carries neither owner nor mode (as the documented listing and
    // every version stored before owners were recorded): root's 0600 file, backed up here, whose
    // name now holds the user's own empty file; the user's own 0640 file, backed up here and
    // gone since; and a file of which nothing was recorded, whose name holds the user's own.
    for (const char* name : {"/swapped.txt", "/plain-mine.txt", "/plain-unrecorded.txt"}) {
      store.PutVersion(home + name, "stored\n", 0, 1, 1700000000);
    }
    ASSERT_TRUE(qb::test::WriteTextFile(home + "/swapped.txt", "root's\n"));
    ASSERT_EQ(::chmod((home + "/swapped.txt").c_str(), 0600), 0);
    BackedUp(home + "/swapped.txt");
    ASSERT_EQ(::unlink((home + "/swapped.txt").c_str()), 0);
    ASSERT_TRUE(qb::test::WriteTextFile(home + "/plain-mine.txt", "mine\n"));
    ASSERT_EQ(::chmod((home + "/plain-mine.txt").c_str(), 0640), 0);
    ASSERT_EQ(::chown((home + "/plain-mine.txt").c_str(), owner.first, owner.second), 0);
    BackedUp(home + "/plain-mine.txt");
    ASSERT_EQ(::unlink((home + "/plain-mine.txt").c_str()), 0);
    for (const char* name : {"/swapped.txt", "/plain-unrecorded.txt"}) {
      ASSERT_TRUE(qb::test::WriteTextFile(home + name, ""));
      ASSERT_EQ(::chown((home + name).c_str(), owner.first, owner.second), 0);
    }
    // What lies in its private folder (0700) besides files: a folder, a fifo and a link.
    ASSERT_TRUE(qb::platform::MakeDirs(home + "/private/dir", 0755));
    ASSERT_EQ(::mkfifo((home + "/private/fifo").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("a.txt", (home + "/private/lnk").c_str()), 0);
  }
  // A hard link in the home to a root-only file: made by the user where the kernel lets it
  // (fs.protected_hardlinks 0), by root where it does not (1, which refuses the user's).
  const std::string rootSecret = MakeFile("rootsecret.txt", "root's secret\n");
  ASSERT_EQ(::chmod(rootSecret.c_str(), 0600), 0);
  std::map<std::string, std::string> skippedLinks;  // the link's name -> why it was not made
  // The knob is the machine's: other runs of this test wait until it is set back.
  const int knobLock = ::open("/run/lock/quilletbackup-test-protected-hardlinks.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  const bool knobHeld = knobLock >= 0 && WaitUntil([&] { return ::flock(knobLock, LOCK_EX | LOCK_NB) == 0; }, kWaitMs);
  const std::string hardlinks = qb::test::ReadTextFile("/proc/sys/fs/protected_hardlinks");
  for (const auto& [home, owner] : homes) {
    if (!knobHeld) {
      for (const char* value : {"0", "1"}) skippedLinks[home + "/hardlink" + value] = "fs.protected_hardlinks is busy";
      continue;
    }
    for (const std::string value : {"0", "1"}) {
      const std::string link = home + "/hardlink" + value;
      if (std::string why = SetProtectedHardlinks(value); !why.empty()) {
        skippedLinks[link] = why;
        continue;
      }
      const int byUser = Run({"/usr/bin/setpriv", "--reuid=" + std::to_string(owner.first),
                              "--regid=" + std::to_string(owner.second), "--clear-groups", "/bin/ln", rootSecret, link});
      if (value == "1") {
        EXPECT_NE(byUser, 0) << "the kernel refuses the user's link";
        ASSERT_EQ(::link(rootSecret.c_str(), link.c_str()), 0);
      } else {
        EXPECT_EQ(byUser, 0) << link;
      }
      std::string versionOwner;
      int32_t attributes = 0;
      DescribeVersion(link, versionOwner, attributes);
      store.PutVersion(link, "stored\n", 0, 1, 1700000000, versionOwner, attributes);
      BackedUp(link);
    }
  }
  if (knobHeld && !hardlinks.empty()) SetProtectedHardlinks(hardlinks.substr(0, hardlinks.find('\n')));
  if (knobLock >= 0) ::close(knobLock);
  m_client->SetListingWriter([&store](const std::string& file) {
    return qb::test::WriteTextFile(file, store.Listing("/", false)) ? 0 : QuilletBackup_Client::rcIOError;
  });

  for (const std::string& path : catalogued) ASSERT_TRUE(Catalogue().AddItem(path, 0)) << path;
  ASSERT_EQ(Catalogue().Flush(nullptr, true, true), 0);
  // Each swap folder becomes a link into the other user's private folder; a change noticed
  // there, and a file added there, read nothing through it.
  {
    CDrvEvtCache settling("DriverEvtCacheThread", 1000);
    for (size_t h = 0; h < homes.size(); ++h) {
      const std::string& home = homes[h].first;
      ASSERT_EQ(::rename((home + "/swap").c_str(), (home + "/swap.old").c_str()), 0);
      ASSERT_EQ(::symlink((homes[1 - h].first + "/private").c_str(), (home + "/swap").c_str()), 0);
      ASSERT_EQ(::lchown((home + "/swap").c_str(), homes[h].second.first, homes[h].second.second), 0);
      settling.AddModified(home + "/swap/a.txt");
      ASSERT_TRUE(Catalogue().AddItem(home + "/swap/b.txt", 0));
    }
    settling.DoWork();
  }
  for (const auto& [home, owner] : homes) {
    for (const char* name : {"/swap/a.txt", "/swap/b.txt"}) {
      CRefPtr<CFileItem> item = Catalogue().FindItem(home + name);
      ASSERT_TRUE(item) << home + name;
      EXPECT_NE(item->GetSize(), static_cast<int64_t>(kOthersSize)) << home + name;
    }
  }
  // Root's file failed past the retries: the machine has failed files, no user's home has.
  if (CRefPtr<CFileItem> failed = Catalogue().FindItem(secret)) {
    for (int i = 0; i < 4; ++i) Catalogue().SetBackupFailure(failed.get(), QuilletBackup_Client::rcIOError, EIO);
  }
  ASSERT_TRUE(Catalogue().HasFailedItems());
  ASSERT_EQ(Catalogue().Flush(nullptr, false, true), 0);
  m_client->SetState(QuilletBackup_Client::csBackingUp);
  // A backup and a restore of the root-only file in progress.
  qb::test::FakeJob job;
  job.path = secret;
  m_client->FireStarted(job);
  job.type = QuilletBackup_Client::jtRestore;
  m_client->FireStarted(job);
  Settings().m_UAcct.SetValue("owner@example.com");
  const int32_t backupType = Settings().m_BackupType.GetValue();

  struct Row {
    Asker asker;
    Items request;
    // "refused:reason" (notice 36 at once, naming the request's path), "posted", "copy" (46
    // with a copy of its own), "restored:mode" (a restore job of a new file with that mode),
    // "restore refused:reason" (notice 36 once the job source judged it), "churn" (the bound
    // of a user's lines), or "N=text"
    std::string answer;
    bool catalogue;
    bool rules;
    bool server;
  };
  const std::string admins = "refused:for administrators only";
  const std::string noRecord = "no record of who could read this version; an administrator can restore it";
  std::vector<Row> rows = {
      {kAsRoot, {"1"}, "6=owner@example.com", false, false, false},
      {kAsRoot, {"18"}, "10=@/secret.txt", false, false, false},
      {kAsRoot, {"20"}, "6=@/secret.txt", false, false, false},
      {kAsRoot, {"45"}, "copy", false, false, false},
      {kAsRoot, {"9", "s:/"}, "posted", false, false, false},  // the rules refuse it
      {kAsRoot, {"9", "s:~/docs/../"}, "refused:not a plain absolute path", false, false, false},
      {kAsRoot, {"8", "s:~other/lnk/"}, "refused:a link in the path", false, false, false},
      {kAsRoot, {"40", "s:~/lnk/secret.txt"}, "refused:a link in the path", false, false, false},
      {kAsRoot, {"8", "s:~/fifo"}, "refused:not a regular file", false, false, false},
      {kAsRoot, {"15"}, "refused:not a plain absolute path", false, false, false},
      {kAsRoot, {"10", "s:~/sock"}, "refused:not a regular file", false, false, false},
  };
  // Every administrator's request; the account's fields carry the secret line of Ask.
  const std::vector<Items> adminOnly = {
      {"10", "s:@/shared.txt"},
      {"11", "s:.txt"},
      {"17", "i:4", "i:4", "i:120", "i:300", "i:1", "i:0", "i:0", "i:0", "i:0", "i:5", "i:75", "i:25", "i:1", "i:1",
       "I:1700000000"},
      {"27", "i:self"},
      {"29"},
      {"30"},
      {"33"},
      {"35", "s:intruder@example.com", "s:-", "i:1", "i:0"},
      {"37"},
      {"42"},
      {"43"},
      {"44", "s:-"},
  };
  // The statistics count the machine's files for an administrator, a user's own home folder's
  // for a user.
  auto filesUnder = [&](const std::string& folder) {
    size_t count = 0;
    if (auto paths = Catalogue().GetAllFilePaths()) {
      for (const std::string& path : *paths) count += path.starts_with(folder) ? 1 : 0;
    }
    return std::to_string(count);
  };
  // The statistics: files (item 2), the failed flag (14) and the walk's files (16).
  rows.push_back({kAsRoot, {"18"}, "2=" + filesUnder("/"), false, false, false});
  rows.push_back({kAsRoot, {"18"}, "14=1", false, false, false});
  for (Asker asker : {kAsNobody, kAsUser}) {
    const std::string files = filesUnder((asker == kAsUser ? m_userHome : m_home) + "/");
    rows.push_back({asker, {"18"}, "2=" + files, false, false, false});
    rows.push_back({asker, {"18"}, "14=0", false, false, false});
    rows.push_back({asker, {"18"}, "16=" + files, false, false, false});
    for (const Items& request : adminOnly) rows.push_back({asker, request, admins, false, false, false});
    const std::vector<Row> own = {
        {asker, {"1"}, "6=", false, false, false},
        {asker, {"18"}, "10=", false, false, false},
        {asker, {"20"}, "6=", false, false, false},
        {asker, {"45"}, "copy", false, false, false},
        {asker, {"12", "s:@/shared.txt"}, "posted", false, false, false},
        {asker, {"12", "s:@/secret.txt"}, "refused:not your file", false, false, false},
        {asker, {"12", "s:~/lnk/shared.txt"}, "refused:a link in the path", false, false, false},
        {asker, {"12", "s:~/docs/../notes.txt"}, "refused:not a plain absolute path", false, false, false},
        {asker, {"40", "s:@/shared.txt"}, "posted", false, false, false},
        {asker, {"40", "s:@/secret.txt"}, "refused:not your file", false, false, false},
        {asker, {"40", "s:~/lnk/shared.txt"}, "refused:a link in the path", false, false, false},
        {asker, {"40", "s:~/./notes.txt"}, "refused:not a plain absolute path", false, false, false},
        {asker, {"8", "s:@/sub/"}, "refused:not in your home folder", false, false, false},
        {asker, {"8", "s:@/secret.txt"}, "refused:not your file", false, false, false},
        {asker, {"8", "s:/"}, "refused:not in your home folder", false, false, false},
        {asker, {"8", "s:~/docs/../"}, "refused:not a plain absolute path", false, false, false},
        {asker, {"8", "s:~/lnk/"}, "refused:a link in the path", false, false, false},
        {asker, {"8", "s:~/lnk/sub/"}, "refused:a link in the path", false, false, false},
        {asker, {"8", "s:~other/notes.txt"}, "refused:not in your home folder", false, false, false},
        {asker, {"8", "s:~/notes.txt"}, "posted", false, true, false},
        {asker, {"8", "s:~/docs/"}, "posted", false, true, false},
        {asker, {"9", "s:@/sub/"}, "refused:not in your home folder", false, false, false},
        {asker, {"9", "s:@/shared.txt"}, "refused:not your file", false, false, false},
        {asker, {"9", "s:/"}, "refused:not in your home folder", false, false, false},
        {asker, {"9", "s:~/../"}, "refused:not a plain absolute path", false, false, false},
        {asker, {"9", "s:~/lnk/"}, "refused:a link in the path", false, false, false},
        {asker, {"9", "s:~other/"}, "refused:not in your home folder", false, false, false},
        {asker, {"9", "s:~other/notes.txt"}, "refused:not your file", false, false, false},
        {asker, {"9", "s:~/docs/"}, "posted", true, true, true},
        {asker, {"9", "s:~/notes.txt"}, "posted", true, true, true},
        // Its own folder that is a link to a folder of its own: refused, and told so.
        {asker, {"8", "s:~/Documents/"}, "refused:a link in the path", false, false, false},
        {asker, {"8", "s:~/Documents/a.txt"}, "refused:a link in the path", false, false, false},
        {asker, {"12", "s:~/Documents/a.txt"}, "refused:a link in the path", false, false, false},
        {asker, {"15", "s:~/Documents/a.txt", "s:", "s:", "I:0"}, "refused:a link in the path", false, false, false},
        {asker, {"16", "s:~/Documents/", "s:", "s:", "I:0"}, "refused:a link in the path", false, false, false},
        {asker, {"15", "s:~/notes.txt", "s:@/rootonly/notes.txt", "s:", "I:0"}, "refused:a folder you may not write",
         false, false, false},
        // Not a regular file.
        {asker, {"8", "s:~/fifo"}, "refused:not a regular file", false, false, false},
        {asker, {"8", "s:~/sock"}, "refused:not a regular file", false, false, false},
        {asker, {"8", "s:~/null"}, "refused:not a regular file", false, false, false},
        // A name that would forge a log line is traced as one line, taken or refused.
        {asker, {"12", "s:~/" + forgedName}, "posted", false, false, false},
        {asker, {"8", "s:~other/" + forgedName}, "refused:not in your home folder", false, false, false},
        // Restores of versions it owned, or could read, and of others it may not have.
        {asker, {"15", "s:~/mine.txt", "s:~/restored/mine.txt", "s:~/exceptions/", "I:0"}, "restored:640", false, false, false},
        {asker, {"15", "s:~/shared/rootonly.txt", "s:~/restored/rootonly.txt", "s:~/exceptions/", "I:0"},
         "restore refused:not your file", false, false, false},
        {asker, {"15", "s:~/drop/others.txt", "s:~/restored/others.txt", "s:~/exceptions/", "I:0"},
         "restore refused:not your file", false, false, false},
        {asker, {"15", "s:~/hardlink0", "s:~/restored/hardlink0", "s:~/exceptions/", "I:0"}, "restore refused:not your file",
         false, false, false},
        {asker, {"15", "s:~/hardlink1", "s:~/restored/hardlink1", "s:~/exceptions/", "I:0"}, "restore refused:not your file",
         false, false, false},
        {asker, {"15", "s:~/shared/unrecorded.txt", "s:~/restored/unrecorded.txt", "s:~/exceptions/", "I:0"},
         "restore refused:" + noRecord, false, false, false},
        {asker, {"15", "s:~/gone.txt", "s:~/restored/gone.txt", "s:~/exceptions/", "I:0"}, "restore refused:" + noRecord,
         false, false, false},
        // A listing with neither owner nor mode: what this machine recorded decides, never the
        // file now on disk (the user's own, in the first and the last).
        {asker, {"15", "s:~/swapped.txt", "s:~/restored/swapped.txt", "s:~/exceptions/", "I:0"},
         "restore refused:not your file", false, false, false},
        {asker, {"15", "s:~/plain-mine.txt", "s:~/restored/plain-mine.txt", "s:~/exceptions/", "I:0"}, "restored:640",
         false, false, false},
        {asker, {"15", "s:~/plain-unrecorded.txt", "s:~/restored/plain-unrecorded.txt", "s:~/exceptions/", "I:0"},
         "restore refused:" + noRecord, false, false, false},
        // A file where a folder should be is named for what it is; one on the way to the target
        // sends the file under the exceptions folder, which must be a folder.
        {asker, {"12", "s:~/notes.txt/x"}, "refused:not found or not yours", false, false, false},
        {asker, {"15", "s:~/mine.txt", "s:~/notes.txt/mine.txt", "s:~/exceptions/", "I:0"}, "restored:640", false,
         false, false},
        {asker, {"15", "s:~/mine.txt", "s:~/restored/mine.txt", "s:~/notes.txt/exceptions/", "I:0"},
         "refused:a file where a folder should be, on the way to where the file goes", false, false, false},
        // A cancel ends the asker's own restores only (the job source sees whose it is).
        {asker, {"24"}, "posted", false, false, false},
        // A request without its items is answered once.
        {asker, {"15"}, "refused:not a plain absolute path", false, false, false},
        {asker, {"16", "s:~/shared/", "s:~/restored/", "s:~/exceptions/", "I:0"}, "restore refused:not your file", false, false,
         false},
        // Its connections' churn writes a bounded number of lines, and its refusals are still
        // written.
        {asker, {"1"}, "churn", false, false, false},
    };
    rows.insert(rows.end(), own.begin(), own.end());
    // Whatever lies in the other user's private folder, and whatever is not there, gets one
    // answer.
    for (const char* type : {"8", "9", "12"}) {
      for (const char* name : {"a.txt", "missing.txt", "dir", "dir/", "fifo", "lnk", "a.txt/x"}) {
        rows.push_back({asker, {type, std::string("s:~other/private/") + name}, "refused:not found or not yours", false,
                        false, false});
      }
    }
  }
  // An administrator restores a version of which nothing was recorded, as before.
  rows.push_back({kAsRoot, {"15", "s:~/shared/unrecorded.txt", "s:~/restored/unrecorded.txt", "s:~/exceptions/", "I:0"},
                  "restored", false, false, false});

  auto homeOf = [&](Asker asker) { return asker == kAsUser ? m_userHome : m_home; };
  auto otherOf = [&](Asker asker) { return asker == kAsUser ? m_home : m_userHome; };
  auto expand = [&](Asker asker, std::string text) {
    for (const auto& [token, folder] : {std::pair<std::string, std::string>{"~other/", otherOf(asker) + "/"},
                                        {"~/", homeOf(asker) + "/"},
                                        {"@/", m_data}}) {
      for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + folder.size())) {
        text.replace(at, token.size(), folder);
      }
    }
    return text;
  };
  const std::string save = Settings().m_FileListSavePath.GetValue();
  auto catalogueState = [&] {
    std::string state;
    if (auto paths = Catalogue().GetAllFilePaths()) {
      for (const std::string& path : *paths) state += path + "\n";
    }
    for (const std::string& copy : {save, save + "2", save + "3"}) {
      struct stat st {};
      state += ::lstat(copy.c_str(), &st) == 0
                   ? std::to_string(st.st_ino) + "@" + std::to_string(st.st_mtim.tv_sec) + "." +
                         std::to_string(st.st_mtim.tv_nsec) + "\n"
                   : "none\n";
    }
    return state;
  };
  auto rulesState = [&] { return qb::test::ReadTextFile(Settings().m_CustomRulesPath.GetValue()); };
  size_t removalsRun = 0;
  // The job source's and the do-it-now thread's part, on this thread; a restore request is
  // judged against a listing fetched for it and queued by a turn.
  auto settle = [&](bool restore) {
    if (restore) m_jobSource->DoGetFileList(0, "table");
    m_jobSource->Pump();
    const auto posts = m_doItNow->Posts();
    for (; removalsRun < posts.size(); ++removalsRun) {
      if (posts[removalsRun].first == CDoItNowThread::MSG_REMOVE_PATH) m_doItNow->RemovePathItems(posts[removalsRun].second);
    }
    m_jobSource->Pump();
    if (restore) m_jobSource->DoRestoreQueueWork();
  };
  auto start = [&](qb::test::ChildProcess& child, uint32_t uid, uint32_t gid, const Items& args) {
    Items argv;
    if (uid != 0) {
      argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid), "--clear-groups",
              m_program};
    } else {
      argv = {QB_PIPE_CLIENT};
    }
    argv.insert(argv.end(), {"--socket", GetServicePipePath(), "--wait-ms", "5000"});
    argv.insert(argv.end(), args.begin(), args.end());
    if (!child.Start(argv)) return false;
    child.Write("a-secret-line\n");
    child.CloseInput();
    return true;
  };

  for (const Row& row : rows) {
    const uint32_t uid = row.asker == kAsRoot ? 0 : row.asker == kAsNobody ? kNobody : m_uid;
    const uint32_t gid = row.asker == kAsRoot ? 0 : row.asker == kAsNobody ? kNobody : m_gid;
    Items request;
    for (const std::string& item : row.request) request.push_back(expand(row.asker, item));
    const std::string shown = std::to_string(uid) + " " + ::testing::PrintToString(request);
    if (skippedLinks.count(request.size() > 1 ? request[1].substr(2) : std::string())) {
      std::cout << "[ SKIPPED ROW ] " << shown << ": " << skippedLinks[request[1].substr(2)] << "\n";
      continue;
    }
    const std::string refusal = "refused type " + request[0] + " from uid " + std::to_string(uid);
    const size_t refusals = m_trace.Count(refusal);
    const size_t posted = Posted().size();
    const std::string catalogueBefore = catalogueState();
    const std::string rulesBefore = rulesState();
    m_client->ClearRecords();
    const size_t restores = m_client->Restores().size();
    const bool restore = row.answer.starts_with("restore");
    const bool notice = row.answer.starts_with("refused:") || row.answer.starts_with("restore refused:");
    const std::string reason = notice ? row.answer.substr(row.answer.find(':') + 1) : std::string();
    // The path a refusal names: the request's path item, or none.
    const std::string named = request.size() > 1 && request[1].starts_with("s:") && row.answer != admins
                                  ? request[1].substr(2)
                                  : std::string();

    if (row.answer == "churn") {
      // Twenty hellos and goodbyes against a bound of 40 lines: what is left out is counted.
      constexpr int kBound = 40;
      tbdSetOwnerLineBudget(kBound);
      tbdSetOwnerRefusalBudget(1);
      const size_t linesBefore = m_trace.Matching("").size();
      for (int i = 0; i < 20; ++i) ASSERT_EQ(AskAs(uid, gid, request).exitCode, 0) << shown;
      const std::vector<std::string> lines = m_trace.Matching("");
      const size_t written = lines.size() - linesBefore;
      EXPECT_LE(written, static_cast<size_t>(kBound))
          << shown << ::testing::PrintToString(std::vector<std::string>(lines.begin() + static_cast<long>(linesBefore), lines.end()));
      // The lines are used up; a refused probe is still written, within a bound of its own,
      // and junk refusals of another path that use that bound up first cannot keep it out: the
      // first refusal of each path in the period is written.
      const Items junk = {"--expect", "36", "12", "s:" + expand(row.asker, "~other/junk.txt")};
      for (int i = 0; i < 3; ++i) ASSERT_EQ(AskAs(uid, gid, junk).exitCode, 0) << shown;
      const Items probe = {"--expect", "36", "12", "s:" + expand(row.asker, "~other/private/a.txt")};
      const std::string refused = "refused type 12 from uid " + std::to_string(uid) + ": not found or not yours: ";
      const size_t probesBefore = m_trace.Count(refused + expand(row.asker, "~other/private/a.txt"));
      for (int i = 0; i < 2; ++i) ASSERT_EQ(AskAs(uid, gid, probe).exitCode, 0) << shown;
      EXPECT_EQ(m_trace.Count(refused + expand(row.asker, "~other/private/a.txt")), probesBefore + 1) << shown;
      EXPECT_EQ(m_trace.Count(refused + expand(row.asker, "~other/junk.txt")), 1u) << shown;
      // The period ends at once: the next line reports the counts of each kind with the uid.
      tbdSetOwnerLineBudget(0, 1);
      tbdprintf(TB_INFO, "the churn of uid %u is over\n", uid);
      const std::vector<std::string> counts = m_trace.Matching("for uid " + std::to_string(uid) + ", ");
      ASSERT_EQ(counts.size(), 1u) << shown;
      EXPECT_NE(counts[0].find(" lines and 3 refusals were left out of one period"), std::string::npos) << counts[0];
      tbdSetOwnerLineBudget(0);
      tbdSetOwnerRefusalBudget(0);
      continue;
    }

    Items args = request;
    if (notice) args.insert(args.begin(), {"--expect", "36"});
    qb::test::ChildProcess child;
    ASSERT_TRUE(row.asker == kAsRoot ? start(child, 0, 0, args) : start(child, uid, gid, args)) << shown;
    if (row.answer == "posted" || restore) {
      ASSERT_TRUE(WaitUntil([&] { return Posted().size() == posted + 1; }, kWaitMs)) << shown;
    }
    settle(restore);
    const int code = child.Wait(kWaitMs);
    const Reply reply = qb::test::ParsePipeReply(child, code);
    ASSERT_EQ(reply.exitCode, 0) << shown << reply.errors;
    if (notice && named.find('\n') != std::string::npos) {
      // The client prints the path as it is, its line end too.
      EXPECT_EQ(child.Output().rfind("36\tService\t" + named + "\t8\t" + reason + "\t", 0), 0u) << shown;
    } else if (notice) {
      ASSERT_EQ(reply.First().size(), 6u) << shown << ::testing::PrintToString(reply.First());
      EXPECT_EQ(reply.First()[0], "36") << shown;
      // A folder's refusal names the file refused.
      EXPECT_EQ(reply.First()[2].rfind(named, 0), 0u) << shown << reply.First()[2];
      EXPECT_EQ(reply.First()[4], reason) << shown;
    }
    if (row.answer.starts_with("refused:")) {
      EXPECT_EQ(m_trace.Count(refusal), refusals + 1) << shown;
      EXPECT_TRUE(m_trace.Contains(refusal + ": " + reason)) << shown;
      EXPECT_EQ(Posted().size(), posted) << shown;
    } else if (row.answer == "posted") {
      // Seen before the job source took it.
    } else if (row.answer == "copy") {
      ASSERT_EQ(reply.First().size(), 3u) << shown;
      const std::string copy = reply.First()[2];
      EXPECT_EQ(copy.rfind(qb::platform::PeerFolder(uid), 0), 0u) << shown << copy;
      // No copy shows the size of a file that its asker's folder was swapped to reach.
      CFileList read;
      ASSERT_EQ(read.LoadFromFile(copy, true), 0) << shown;
      for (const CFileItem* item : read.GetAllFiles()) {
        EXPECT_NE(item->GetSize(), static_cast<int64_t>(kOthersSize)) << shown << item->GetFullPath();
      }
    } else if (row.answer.starts_with("restored")) {
      ASSERT_EQ(m_client->Restores().size(), restores + 1) << shown << m_trace.Text();
      EXPECT_EQ(m_client->Restores().back().path, request[1].substr(2)) << shown;
      if (row.answer.size() > 9) {
        EXPECT_EQ(m_client->Restores().back().owner.uid, static_cast<int32_t>(uid)) << shown;
        EXPECT_EQ(m_client->Restores().back().owner.mode, std::stoi(row.answer.substr(9), nullptr, 8)) << shown;
      }
      m_jobSource->DoCancelRestore();
    } else if (row.answer.starts_with("restore refused:")) {
      EXPECT_EQ(m_client->Restores().size(), restores) << shown;
    } else {
      const size_t equals = row.answer.find('=');
      const size_t index = std::stoul(row.answer.substr(0, equals));
      // An empty last item leaves no field after its tab.
      ASSERT_GE(reply.First().size(), index) << shown;
      const std::string item = index < reply.First().size() ? reply.First()[index] : std::string();
      EXPECT_EQ(item, expand(row.asker, row.answer.substr(equals + 1))) << shown;
    }
    settle(false);
    EXPECT_EQ(catalogueState() != catalogueBefore, row.catalogue) << shown;
    EXPECT_EQ(rulesState() != rulesBefore, row.rules) << shown;
    const bool serverChanged = !m_client->Notices().empty() || !m_client->Backups().empty();
    EXPECT_EQ(serverChanged, row.server) << shown;
  }
  // Nothing an administrator alone may change moved.
  EXPECT_EQ(Settings().m_UAcct.GetValue(), "owner@example.com");
  EXPECT_EQ(Settings().m_BackupType.GetValue(), backupType);
  EXPECT_EQ(m_stops.load(), 0);
  EXPECT_EQ(m_comm->GetTrayPid(), CUIComm::kNoTrayPid);
  EXPECT_FALSE(m_trace.Contains("a-secret-line"));
  // Every trace line is one line: no text carried a control character into it.
  EXPECT_TRUE(m_trace.Contains("nl\\nERROR fake log line\\x1b[2J.txt"));
  for (const std::string& line : m_trace.Matching("")) {
    const std::string_view text = std::string_view(line).substr(0, line.ends_with("\r\n") ? line.size() - 2 : line.size());
    EXPECT_EQ(std::count_if(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }), 0)
        << line;
  }
}
