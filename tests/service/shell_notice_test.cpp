// Shell notices on a real service socket: who hears of which path, and the whole road from a
// file under the backup root, through the scanner and the shell refresh thread, to a client.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ServiceComponents.h"
#include "ServiceStart.h"
#include "catalog/CFileList.h"
#include "common/ipc/BusMsgTypes.h"
#include "common/ipc/CPipeConnection.h"
#include "common/ipc/CPipeServer.h"
#include "platform/File.h"
#include "platform/Roots.h"
#include "platform/ShellNotify.h"
#include "service/CBkScanThread.h"
#include "service/CQBService.h"
#include "service/CRegSettings.h"
#include "service/CShellNotice.h"
#include "service/ServiceGlobals.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

using qb::test::WaitUntil;
namespace fs = std::filesystem;

namespace {

// The same number is written out in the setpriv arguments below; change them together.
constexpr uint32_t kNobody = 65534;
// An upper limit for one wait, 20 seconds. Waits end as soon as their condition holds.
constexpr uint32_t kWaitMs = 20000;

// Files every client on the socket; it answers nothing.
class QuietListener : public CCommListener {
 public:
  void OnConnection(const std::string&) override {}
  void OnConnectionLost(const std::string&) override {}
  void OnConnectionClosed(const std::string&) override {}
  void OnMessage(const std::string&, const qb::platform::PeerCredentials&, CRefPtr<CBusMsg>) override {}
};

// A client of this process (root): connects and says hello.
class Client {
 public:
  // The process id keeps the id apart from that of a client in another process; two Clients in one
  // process would share it.
  explicit Client(const std::string& socket)
      : m_id("Global\\WinSta0_Default_test_" + std::to_string(::getpid())),
        m_connection(new CPipeConnection(nullptr, m_id, socket)) {}
  // The server listens once its worker has started.
  bool Hello() {
    // Init is tried again until it returns 1, because the server's worker may not be listening
    // yet.
    if (!WaitUntil([&] { return m_connection->Init() == 1; }, kWaitMs)) return false;
    CRefPtr<CBusMsg> hello(new CBusMsg(MSG_HELLO));
    hello->AddString(m_id);
    hello->AddInt(0);
    return m_connection->SendMessage(hello.get()) != 0;
  }
  // The path of the next shell notice; "" when none comes in time.
  std::string NextNotice() {
    int error = 0;
    // The time limit applies to each poll, so messages of other types prolong the whole wait. A
    // null message ends the loop.
    for (CRefPtr<CBusMsg> m; (m = m_connection->PollForMessage(error, kWaitMs));) {
      std::string path;
      // String 0 is the sender and string 1 the path; GetString returns 0 on success.
      if (m->GetType() == MSG_SHELL_NOTICE && m->GetString(1, path) == 0) {
        std::string sender;
        EXPECT_EQ(m->GetString(0, sender), 0);
        EXPECT_EQ(sender, kServiceSenderId);
        return path;
      }
    }
    return std::string();
  }
  // Waits for the notice of path, passing over others.
  bool Sees(const std::string& path) {
    // Notices passed over are consumed, so a path that came earlier cannot be asked for
    // afterwards. The search ends when a whole wait brings no notice.
    for (std::string next; !(next = NextNotice()).empty();) {
      if (next == path) return true;
    }
    return false;
  }

 private:
  // Must stay declared before m_connection, which is constructed from it.
  std::string m_id;
  CRefPtr<CPipeConnection> m_connection;
};

// Opens the test's root to other users for the test's life (mkdtemp made it 0700).
class OpenRoot {
 public:
  // The old mode is read before it is changed, so the destructor can put it back. 0711 lets
  // another user reach known paths below the root without listing it.
  OpenRoot() : m_root(qb::platform::Root()) {
    struct stat st {};
    if (::stat(m_root.c_str(), &st) == 0) m_mode = st.st_mode & 07777;
    ::chmod(m_root.c_str(), 0711);
  }
  ~OpenRoot() { ::chmod(m_root.c_str(), m_mode); }

 private:
  std::string m_root;
  // Restored as it stands if stat fails.
  mode_t m_mode = 0700;
};

}  // namespace

TEST(ShellNotice, OfTwoClientsOfDifferentUsersOnlyTheOneThatMayReadThePathHearsOfIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "a client of another user (uid 65534) needs root";
  if (!::getpwuid(kNobody)) GTEST_SKIP() << "no account with uid 65534 here";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv (util-linux) is missing";

  // Declared first and so destroyed last: the root stays open until the child process and the
  // server are gone.
  OpenRoot open;
  const std::string folder = qb::platform::UnderRoot("/notice/");
  qb::test::RemoveTree(folder);
  ASSERT_TRUE(qb::platform::MakeDirs(folder, 0755));
  const std::string secret = folder + "secret.txt";
  const std::string shared = folder + "shared.txt";
  ASSERT_TRUE(qb::test::WriteTextFile(secret, "s"));
  ASSERT_TRUE(qb::test::WriteTextFile(shared, "p"));
  // The modes are set explicitly after writing, so the outcome does not hang on the umask: only
  // the owner may read the first file, everyone the second.
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 0644), 0);
  const std::string program = folder + "notice_client";
  // Copied next to the test files, below the opened root, so that the other user can reach and run
  // it.
  fs::copy_file(QB_NOTICE_CLIENT, program);
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);

  const std::string socket = folder + "socket/QuilletBackupServicePipe";
  QuietListener listener;
  CPipeServer server(socket);
  ASSERT_EQ(server.Start(&listener), 1);
  CShellNotice notice;
  qb::platform::NotifyShellPaths({folder + "before.txt"});  // no server yet: goes nowhere
  notice.AttachServer(&server);

  Client root(socket);
  ASSERT_TRUE(root.Hello());
  qb::test::ChildProcess nobody;
  ASSERT_TRUE(nobody.Start({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                            program, socket, shared}));
  // Both clients must be counted before the notice goes out, or one could miss it for connecting
  // late.
  ASSERT_TRUE(WaitUntil([&] { return server.GetConnectionCount() == 2; }, kWaitMs))
      << nobody.Output() << nobody.Errors();

  // Root hears of both paths in the order given. Its first notice being the secret file also shows
  // that before.txt was not kept for later delivery.
  qb::platform::NotifyShellPaths({secret, shared});
  EXPECT_EQ(root.NextNotice(), secret);
  EXPECT_EQ(root.NextNotice(), shared);
  EXPECT_EQ(nobody.Wait(kWaitMs), 0) << nobody.Errors();
  // The output is compared whole, so a notice of the secret file printed by the child would fail
  // the test.
  EXPECT_EQ(nobody.Output(), "hello\n" + shared + "\n");

  // Detached before the server stops, so that no notice is handed to a stopped server.
  notice.DetachServer();
  server.Stop();
}

TEST(ShellNotice, WithTheMonitorOffFilesUnderTheBackupRootReachTheCatalogueThroughTheScanner) {
  const std::string why = qb::test::WhyRootIsNotOnALocalDisk();
  if (!why.empty()) GTEST_SKIP() << why;
  qb::test::RemoveTree(qb::platform::ProductDataDir());
  const std::string root = qb::platform::UnderRoot("/backup/");
  qb::test::RemoveTree(root);
  ASSERT_TRUE(qb::platform::MakeDirs(root + "docs", 0755));
  ASSERT_TRUE(qb::platform::MakeDirs(qb::platform::UnderRoot("/etc"), 0755));
  // The only account listed has its home below the test's root, which keeps the real home folders
  // out of the test.
  ASSERT_TRUE(qb::test::WriteTextFile(qb::platform::UnderRoot("/etc/passwd"),
                                      "root:x:0:0::" + qb::platform::UnderRoot("/root") + ":/bin/sh\n"));
  const std::string file = root + "docs/letter.txt";
  ASSERT_TRUE(qb::test::WriteTextFile(file, "Dear reader,\n"));
  {
    // The settings are stored before the service is initialized, so that it starts with this
    // backup root and with short waits.
    CRegItemBase::SetDefaultRoot(CRegItemBase::Hive::LocalMachine);
    CRegSettings settings;
    settings.m_BackupRoot.SetValue(root);
    settings.m_STWakeupMsFast.SetValue(1);
    settings.m_STWakeupMsSlow.SetValue(1);
    settings.m_ShellUpdateInterval.SetValue(20);
  }

  CQBService service;
  ASSERT_EQ(qb::test::InitializeWithoutLog(service), 1);

  // What the pipe front end does at its start.
  const std::string socket = qb::platform::UnderRoot("/notice-socket/QuilletBackupServicePipe");
  QuietListener listener;
  CPipeServer server(socket);
  ASSERT_EQ(server.Start(&listener), 1);
  // The global notice object is used only after the service has been initialized.
  g_shellNotice.Get()->AttachServer(&server);
  Client client(socket);
  ASSERT_TRUE(client.Hello());
  // The client has to be connected before the scanner is let go below; a notice sent earlier would
  // not reach it.
  ASSERT_TRUE(WaitUntil([&] { return server.GetConnectionCount() == 1; }, kWaitMs));

  // A fresh installation scans once it is set up.
  CBkScanThread* scanner = g_bkScanThread.Get();
  ASSERT_EQ(scanner->GetState(), CBkScanThread::kStatePaused);
  scanner->SetPaused(0);
  // Sees is used because notices of other paths may come before that of the file.
  EXPECT_TRUE(client.Sees(file));
  EXPECT_TRUE(WaitUntil([&] { return g_fileList.Get()->FindItem(file) != nullptr; }, kWaitMs));

  g_shellNotice.Get()->DetachServer();
  server.Stop();
  // Stopped after the notice is detached and the server is down, the reverse of the order in which
  // they were brought up.
  service.OnStop();
  // A new object reads what the store holds after the stop: the scanner's stored state is no
  // longer the paused one it started in.
  CRegSettings after;
  EXPECT_NE(after.m_nScanThreadState.GetValue(), CBkScanThread::kStatePaused);
}
