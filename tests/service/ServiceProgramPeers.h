// The built QBService run in the console as a child process under the test's $QB_ROOT, with
// its monitor and snapshot libraries beside it as an installation has them, against the test
// peer's broker and storage in this process; the pipe asked as a user asks it. A test may kill
// the service (SIGKILL) and start it again over the same root: the peers keep what they hold.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "PipeAsk.h"
#include "ServerPeers.h"
#include "platform/File.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace qb::test {

class ServiceProgramPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_peers.Start());
    qb::peer::PeerTicketReply ticket;
    ticket.ticket = ServerPeers::kTicket;
    m_peers.broker->SetTicketReply(ticket);

    const std::string bin = Root() + "/opt/quilletbackup/";
    ASSERT_TRUE(qb::platform::MakeDirs(bin, 0755));
    for (const std::string& program : {std::string(QB_SERVICE_PROGRAM), std::string(QB_MONITOR_PROGRAM),
                                       std::string(QB_SNAPLIB_DIR "/libSnapLib5.so"),
                                       std::string(QB_SNAPLIB_DIR "/libSnapLib6.so")}) {
      std::filesystem::copy_file(program, bin + std::filesystem::path(program).filename().string());
    }
    ASSERT_TRUE(qb::platform::MakeDirs(Sample(), 0755));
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
    if (m_service->Pid() > 0 && ::kill(m_service->Pid(), 0) == 0) {
      m_service->Write("x");
      m_service->CloseInput();
      EXPECT_EQ(m_service->Wait(60000), 0) << m_service->Errors();
    }
    EndMonitorsLeftBehind();
    if (m_peers.brokerPeer) m_peers.brokerPeer->Stop();
    if (m_peers.storagePeer) m_peers.storagePeer->Stop();
  }

  std::string Root() const { return m_root.Path(); }
  std::string Sample() const { return Root() + "/sample"; }
  std::string Socket() const { return Root() + "/run/quilletbackup/QuilletBackupServicePipe"; }
  std::string AppData() const { return Root() + "/var/lib/quilletbackup/"; }
  void StoreValue(const std::string& section, const std::string& name, const std::string& line) {
    const std::string path =
        Root() + "/var/lib/quilletbackup/registry/HKLM/Software/QuilletBackup/Service/" + section + "/" + name;
    ASSERT_TRUE(qb::platform::MakeDirs(std::filesystem::path(path).parent_path(), 0700));
    ASSERT_TRUE(WriteTextFile(path, line + "\n"));
  }
  // The lines of the service's log that hold text, for a failure's message.
  std::string LogLines(const std::string& text) const {
    std::string log;
    qb::platform::ReadFileToString(AppData() + "QBService.log", log);
    std::string lines;
    for (size_t at = 0, end; at < log.size(); at = end + 1) {
      end = log.find('\n', at);
      if (end == std::string::npos) end = log.size();
      if (log.compare(at, end - at, text) != 0 && log.substr(at, end - at).find(text) != std::string::npos) {
        lines += log.substr(at, end - at + 1);
      }
    }
    return lines;
  }
  PipeReply Ask(const PipeItems& args, const std::string& input = "\n") {
    return AskPipe(QB_PIPE_CLIENT, Socket(), args, {}, input);
  }

  // Starts the service in the console; true once its pipe answers.
  bool RunService() {
    const std::string program = Root() + "/opt/quilletbackup/QBService";
    m_service = std::make_unique<ChildProcess>();
    if (!m_service->Start({program, "-d"}, {"QB_ROOT=" + Root(), "HOME=" + Root() + "/root"})) return false;
    return WaitUntil([&] { return Ask({"1"}).exitCode == 0; }, 60000);
  }
  // Starts the service and sets the account; true once the service took it.
  bool StartService() {
    if (!RunService()) return false;
    return Ask({"35", "s:owner@example.com", "s:-", "i:1", "i:0"}, "the-secret\n").exitCode == 0;
  }
  // Ends the service as a crash or a power cut would, with nothing written on the way out.
  void KillService() {
    ASSERT_EQ(::kill(m_service->Pid(), SIGKILL), 0);
    EXPECT_EQ(m_service->Wait(30000), 128 + SIGKILL);
  }

  // Monitors a killed service left running (the next service connects to one that runs).
  void EndMonitorsLeftBehind() {
    const std::string monitor = Root() + "/opt/quilletbackup/QuilletBackupMonitor";
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::error_code ec;
      const std::filesystem::path exe = std::filesystem::read_symlink(entry.path() / "exe", ec);
      if (!ec && exe == monitor) ::kill(std::stoi(entry.path().filename().string()), SIGKILL);
    }
  }

  TempDir m_root;
  ServerPeers m_peers;
  std::unique_ptr<ChildProcess> m_service = std::make_unique<ChildProcess>();
};

}  // namespace qb::test
