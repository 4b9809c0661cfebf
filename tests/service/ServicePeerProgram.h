// The built QBService, installed with its monitor and snapshot libraries into a folder of the
// test's own root, run in the console against the test peer's broker and storage in this
// process, as a user meets them: its settings stored before the start, the account set over
// the pipe, requests asked through qb_pipe_client. One test thread drives it.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "PipeAsk.h"
#include "ServerPeers.h"
#include "platform/File.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace qb::test {

class ServicePeerProgram : public ::testing::Test {
 protected:
  static constexpr int kBackupWaitMs = 240000;

  // The peers, the programs in place and the settings of a machine that backs up Sample().
  void SetUp() override {
    namespace fs = std::filesystem;
    ASSERT_TRUE(m_peers.Start());
    qb::peer::PeerTicketReply ticket;
    ticket.ticket = ServerPeers::kTicket;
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
  std::string DataDir() const { return Root() + "/var/lib/quilletbackup/"; }
  std::string Socket() const { return Root() + "/run/quilletbackup/QuilletBackupServicePipe"; }
  // A setting's value line ("dword:...", "sz:..."), in place before the service starts.
  void StoreValue(const std::string& section, const std::string& name, const std::string& line) {
    const std::string path = DataDir() + "registry/HKLM/Software/QuilletBackup/Service/" + section + "/" + name;
    ASSERT_TRUE(qb::platform::MakeDirs(std::filesystem::path(path).parent_path(), 0700));
    ASSERT_TRUE(WriteTextFile(path, line + "\n"));
  }
  PipeReply Ask(const PipeItems& args, const std::string& input = "\n") {
    return AskPipe(QB_PIPE_CLIENT, Socket(), args, {}, input);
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

  TempDir m_root;
  ServerPeers m_peers;
  ChildProcess m_service;
};

}  // namespace qb::test
