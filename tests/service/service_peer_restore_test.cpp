// The built QBService in the console against the test peer's broker and storage in this
// process, as a user meets them: the account set over the pipe, a folder backed up, a file
// changed and backed up again, the restore listing read as the tray reads it, and each
// version the listing shows restored byte for byte by the time the listing gives it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "PipeAsk.h"
#include "ServerPeers.h"
#include "catalog/CFileList.h"
#include "platform/File.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

using qb::test::WaitUntil;
namespace fs = std::filesystem;

namespace {

constexpr int kBackupWaitMs = 240000;
constexpr int64_t kFirstWriteTime = 1700000000;

std::string Data(size_t size, unsigned seed) {
  std::string data(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : data) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return data;
}

class ServicePeerRestore : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_peers.Start());
    qb::peer::PeerTicketReply ticket;
    ticket.ticket = qb::test::ServerPeers::kTicket;
    m_peers.broker->SetTicketReply(ticket);

    // The programs in one folder, as an installation has them.
    const std::string bin = Root() + "/opt/quilletbackup/";
    ASSERT_TRUE(qb::platform::MakeDirs(bin, 0755));
    for (const std::string& program : {std::string(QB_SERVICE_PROGRAM), std::string(QB_MONITOR_PROGRAM),
                                       std::string(QB_SNAPLIB_DIR "/libSnapLib5.so"),
                                       std::string(QB_SNAPLIB_DIR "/libSnapLib6.so")}) {
      fs::copy_file(program, bin + fs::path(program).filename().string());
    }
    ASSERT_TRUE(qb::platform::MakeDirs(Sample(), 0755));
    ASSERT_TRUE(qb::platform::MakeDirs(Root() + "/restored", 0755));
    StoreValue("Connection", "BrokerHost", "sz:localhost");
    char port[32];
    std::snprintf(port, sizeof port, "dword:%08x", static_cast<unsigned>(m_peers.brokerPeer->Port()));
    StoreValue("Connection", "BrokerPort", port);
    StoreValue("Connection", "CaFile", "sz:" + m_peers.CaFile());
    StoreValue("Settings", "BackupRoot", "sz:" + Sample() + "/");
    StoreValue("UserSetings", "FileDebounceTime", "dword:00000000");
    StoreValue("UserSetings", "CpuUsagePct", "dword:00000064");
    StoreValue("UserSetings", "InetUsagePct", "dword:00000064");
  }

  void TearDown() override {
    if (m_service.Pid() > 0) {
      m_service.Write("x");
      m_service.CloseInput();
      EXPECT_EQ(m_service.Wait(60000), 0) << m_service.Errors();
    }
    if (m_peers.brokerPeer) m_peers.brokerPeer->Stop();
    if (m_peers.storagePeer) m_peers.storagePeer->Stop();
  }

  std::string Root() const { return m_root.Path(); }
  std::string Sample() const { return Root() + "/sample"; }
  std::string Socket() const { return Root() + "/run/quilletbackup/QuilletBackupServicePipe"; }
  void StoreValue(const std::string& section, const std::string& name, const std::string& line) {
    const std::string path =
        Root() + "/var/lib/quilletbackup/registry/HKLM/Software/QuilletBackup/Service/" + section + "/" + name;
    ASSERT_TRUE(qb::platform::MakeDirs(fs::path(path).parent_path(), 0700));
    ASSERT_TRUE(qb::test::WriteTextFile(path, line + "\n"));
  }
  qb::test::PipeReply Ask(const qb::test::PipeItems& args, const std::string& input = "\n") {
    return qb::test::AskPipe(QB_PIPE_CLIENT, Socket(), args, {}, input);
  }

  // Starts the service in the console and sets the account; true once the service took it.
  bool StartService() {
    const std::string program = Root() + "/opt/quilletbackup/QBService";
    if (!m_service.Start({program, "-d"}, {"QB_ROOT=" + Root(), "HOME=" + Root() + "/root"})) return false;
    if (!WaitUntil([&] { return Ask({"1"}).exitCode == 0; }, 60000)) return false;
    return Ask({"35", "s:owner@example.com", "s:-", "i:1", "i:0"}, "the-secret\n").exitCode == 0;
  }

  // True once the peer holds count versions of path.
  bool WaitForVersions(const std::string& path, size_t count) {
    return WaitUntil([&] { return m_peers.storage->Versions(path).size() >= count; }, kBackupWaitMs);
  }

  qb::test::TempDir m_root;
  qb::test::ServerPeers m_peers;
  qb::test::ChildProcess m_service;
};

TEST_F(ServicePeerRestore, EachVersionTheListingShowsComesBackByteForByte) {
  const std::string path = Sample() + "/report.txt";
  const std::string first = Data(150000, 1);
  ASSERT_TRUE(qb::test::WriteTextFile(path, first));
  const timespec times[2] = {{kFirstWriteTime, 0}, {kFirstWriteTime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  ASSERT_TRUE(StartService()) << m_service.Output() << m_service.Errors();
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

}  // namespace
