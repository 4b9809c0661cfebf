// The built QBService run in the console against the test peer's broker and storage in this
// process, laid out as an installation has it: its programs and snapshot libraries in one
// folder, its settings in the machine hive under its root, the account set over the pipe.
// Shared by the tests that meet the service as a user does. Not thread-safe.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "PipeAsk.h"
#include "ServerPeers.h"
#include "platform/File.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace qb::test {

class ServiceProgram {
 public:
  // How long a test waits for one backup or restore to arrive.
  static constexpr int kTransferWaitMs = 240000;

  ServiceProgram() = default;
  ~ServiceProgram() {
    Stop();
    EndMonitorsLeftBehind();
    if (peers.brokerPeer) peers.brokerPeer->Stop();
    if (peers.storagePeer) peers.storagePeer->Stop();
  }
  ServiceProgram(const ServiceProgram&) = delete;
  ServiceProgram& operator=(const ServiceProgram&) = delete;

  // Starts the peers and lays the programs out under root (the service's QB_ROOT), with the
  // settings of an installation that reaches the peers at once (after a restart too), may use
  // the whole machine and backs a file up as soon as it changed; with strictPeers, the peers
  // answer only what a server must (ServerPeers::Start). False, with a test failure, when that
  // cannot be done.
  bool Prepare(const std::string& root, bool strictPeers = false) {
    m_root = root;
    if (!peers.Start(strictPeers)) return false;
    qb::peer::PeerTicketReply ticket;
    ticket.ticket = ServerPeers::kTicket;
    peers.broker->SetTicketReply(ticket);
    const std::string bin = m_root + "/opt/quilletbackup/";
    if (!qb::platform::MakeDirs(bin, 0755)) {
      ADD_FAILURE() << "cannot make " << bin;
      return false;
    }
    for (const std::string& program : {std::string(QB_SERVICE_PROGRAM), std::string(QB_MONITOR_PROGRAM),
                                       std::string(QB_SNAPLIB_DIR "/libSnapLib5.so"),
                                       std::string(QB_SNAPLIB_DIR "/libSnapLib6.so")}) {
      std::filesystem::copy_file(program, bin + std::filesystem::path(program).filename().string(),
                                 std::filesystem::copy_options::overwrite_existing);
    }
    // The machine's only user is root, at home under the root: no real user's files are read.
    if (!qb::platform::MakeDirs(m_root + "/etc", 0755) ||
        !WriteTextFile(m_root + "/etc/passwd", "root:x:0:0:root:" + m_root + "/root:/bin/sh\n")) {
      ADD_FAILURE() << "cannot write the password file under " << m_root;
      return false;
    }
    char port[32];
    std::snprintf(port, sizeof port, "dword:%08x", static_cast<unsigned>(peers.brokerPeer->Port()));
    return StoreValue("Connection", "BrokerHost", "sz:localhost") && StoreValue("Connection", "BrokerPort", port) &&
           StoreValue("Connection", "CaFile", "sz:" + peers.CaFile()) &&
           StoreValue("Settings", "RestartCommDelaySecs", "dword:00000001") &&
           StoreValue("UserSetings", "FileDebounceTime", "dword:00000000") &&
           StoreValue("UserSetings", "CpuUsagePct", "dword:00000064") &&
           StoreValue("UserSetings", "InetUsagePct", "dword:00000064");
  }

  // Writes one value of the service's machine hive; false with a test failure.
  bool StoreValue(const std::string& section, const std::string& name, const std::string& line) {
    const std::string path =
        m_root + "/var/lib/quilletbackup/registry/HKLM/Software/QuilletBackup/Service/" + section + "/" + name;
    const bool stored = qb::platform::MakeDirs(std::filesystem::path(path).parent_path(), 0700) &&
                        WriteTextFile(path, line + "\n");
    if (!stored) ADD_FAILURE() << "cannot store " << path;
    return stored;
  }

  // Starts the service in the console; the first start also sets the account unless told
  // not to (a later start then sets it). True once the service answers (and took the account).
  bool Start(bool setAccount = true) {
    m_service = std::make_unique<ChildProcess>();
    const std::string program = m_root + "/opt/quilletbackup/QBService";
    if (!m_service->Start({program, "-d"}, {"QB_ROOT=" + m_root, "HOME=" + m_root + "/root"})) return false;
    if (!WaitUntil([&] { return Ask({"1"}).exitCode == 0; }, 60000)) return false;
    if (m_accountSet || !setAccount) return true;
    m_accountSet = Ask({"35", "s:owner@example.com", "s:-", "i:1", "i:0"}, "the-secret\n").exitCode == 0;
    return m_accountSet;
  }

  // Stops the service as its console user does; its exit code (0 when none runs).
  int Stop() {
    if (!m_service || m_service->Pid() <= 0) return 0;
    m_service->Write("x");
    m_service->CloseInput();
    const int code = m_service->Wait(60000);
    EXPECT_EQ(code, 0) << m_service->Errors();
    m_service.reset();
    return code;
  }

  // Ends the service as a crash or a power cut would, with nothing written on the way out.
  void Kill() {
    if (!m_service || m_service->Pid() <= 0) return;
    EXPECT_EQ(::kill(m_service->Pid(), SIGKILL), 0);
    EXPECT_EQ(m_service->Wait(30000), 128 + SIGKILL);
    m_killedOutput += m_service->Output() + m_service->Errors();
    m_service.reset();
  }

  // Monitors a killed service left running (the next service connects to one that runs).
  void EndMonitorsLeftBehind() {
    if (m_root.empty()) return;
    const std::string monitor = m_root + "/opt/quilletbackup/QuilletBackupMonitor";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      std::error_code linkError;
      const std::filesystem::path exe = std::filesystem::read_symlink(entry.path() / "exe", linkError);
      if (!linkError && exe == monitor) ::kill(std::stoi(entry.path().filename().string()), SIGKILL);
    }
  }

  std::string DataDir() const { return m_root + "/var/lib/quilletbackup/"; }
  // The lines of the service's log that hold text, for a failure's message.
  std::string LogLines(const std::string& text) const {
    std::string log;
    qb::platform::ReadFileToString(DataDir() + "QBService.log", log);
    std::string lines;
    for (size_t at = 0, end; at < log.size(); at = end + 1) {
      end = log.find('\n', at);
      if (end == std::string::npos) end = log.size();
      if (log.substr(at, end - at).find(text) != std::string::npos) lines += log.substr(at, end - at + 1);
    }
    return lines;
  }

  std::string Socket() const { return m_root + "/run/quilletbackup/QuilletBackupServicePipe"; }
  PipeReply Ask(const PipeItems& args, const std::string& input = "\n") {
    return AskPipe(QB_PIPE_CLIENT, Socket(), args, {}, input);
  }

  // True once the peer holds count versions of what the service sent as path.
  bool WaitForVersions(const std::string& path, size_t count, int ms = kTransferWaitMs) {
    return WaitUntil([&] { return peers.storage->Versions(path).size() >= count; }, ms);
  }

  // What the service printed and traced on its console, a killed one's before it.
  std::string Output() const {
    return m_killedOutput + (m_service ? m_service->Output() + m_service->Errors() : std::string());
  }

  ServerPeers peers;

 private:
  std::string m_root;
  std::unique_ptr<ChildProcess> m_service;
  bool m_accountSet = false;
  std::string m_killedOutput;
};

// A test of the service program that backs up Sample() under its own root; run as a
// ServiceProgramAnswersTest, it runs against the peers' full answer and their strict one.
class ServiceProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_program.Prepare(Root(), StrictPeers()));
    ASSERT_TRUE(qb::platform::MakeDirs(Sample(), 0755));
    ASSERT_TRUE(StoreValue("Settings", "BackupRoot", "sz:" + Sample() + "/"));
  }

  // size bytes that do not compress, the same for the same seed.
  static std::string Data(size_t size, unsigned seed) {
    std::string data(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : data) {
      x = x * 1103515245u + 12345u;
      c = static_cast<char>(x >> 24);
    }
    return data;
  }

  // Whether the peers answer only what a server must (ServerPeers::Start).
  virtual bool StrictPeers() const { return false; }

  std::string Root() const { return m_root.Path(); }
  std::string Sample() const { return Root() + "/sample"; }
  std::string DataDir() const { return m_program.DataDir(); }
  bool StoreValue(const std::string& section, const std::string& name, const std::string& line) {
    return m_program.StoreValue(section, name, line);
  }
  PipeReply Ask(const PipeItems& args) { return m_program.Ask(args); }
  // The first start also sets the account.
  bool StartService() { return m_program.Start(); }
  bool WaitForVersions(const std::string& path, size_t count) { return m_program.WaitForVersions(path, count); }

  TempDir m_root;
  ServiceProgram m_program;
};

class ServiceProgramAnswersTest : public ServiceProgramTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool StrictPeers() const override { return GetParam(); }
};

}  // namespace qb::test
