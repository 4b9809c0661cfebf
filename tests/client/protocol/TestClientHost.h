// A client host for tests with the values the service gives: version 10000077, TLS on,
// broker port 443, the comm folder "ClientComm/" under the product's data folder, 50 %
// processor and network shares, and progress every 60 s. Settings are changed with the
// setters; what the library hands back is recorded. Thread-safe.
#pragma once

#include <sys/utsname.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "client/assembly/CClientHost.h"
#include "client/protocol/CAccountInfo.h"
#include "platform/File.h"
#include "platform/Roots.h"

namespace qb::test {

class TestClientHost : public QuilletBackup_Client::CClientHost {
 public:
  static constexpr int32_t kVersion = 10000077;

  std::string GetInstallGUID() override { return Get(m_guid); }
  std::string GetAccountSecret() override { return Get(m_secret); }
  std::string GetBrokerHost() override { return Get(m_brokerHost); }
  int32_t GetBrokerPort() override { return Get(m_brokerPort); }
  int32_t GetVersion() override { return kVersion; }
  int32_t IsEnabled() override { return 1; }
  std::string GetCommDataPath() override { return qb::platform::ProductDataDir() + "ClientComm/"; }
  std::string GetOSDescription() override {
    utsname name{};
    if (uname(&name) != 0) return "Linux";
    return std::string(name.sysname) + " " + name.release;
  }
  int32_t GetRulesVersion() override { return Get(m_rulesVersion); }
  void OnServerMessage(int32_t messageId, const std::string& command) override {
    std::lock_guard<std::mutex> hold(m_lock);
    m_serverMessages.emplace_back(messageId, command);
  }
  // Keeps a copy of the record and moves a downloaded rules file to "SystemRules.dat" in the
  // product's data folder, as the service does.
  void OnAccountInfo(QuilletBackup_Client::CAccountInfo* info, int32_t state) override {
    std::lock_guard<std::mutex> hold(m_lock);
    m_accountInfo.CopyFrom(*info);
    m_accountInfo.m_serverMessages = info->m_serverMessages;
    m_accountState = state;
    if (!info->m_rulesFile.empty()) {
      m_rulesPath = qb::platform::ProductDataDir() + "SystemRules.dat";
      qb::platform::MakeDirs(qb::platform::ProductDataDir(), 0700);
      if (qb::platform::MoveFileReplace(info->m_rulesFile, m_rulesPath) != 0) m_rulesPath.clear();
    }
    ++m_accountInfoCalls;
  }
  void OnExitService(int32_t exitCode) override { Set(m_exitCode, exitCode); }
  int32_t GetCpuUsagePct() override { return Get(m_cpuUsagePct); }
  int32_t GetInetUsagePct() override { return Get(m_inetUsagePct); }
  int32_t IsShadowCopyDelayOver() override { return Get(m_shadowCopyDelayOver); }
  int32_t GetTuningValue(QuilletBackup_Client::TuningValue which) override {
    return which == QuilletBackup_Client::tvProgressReportSeconds ? 60 : CClientHost::GetTuningValue(which);
  }
  std::string GetCaFile() override { return Get(m_caFile); }

  void SetInstallGuid(const std::string& guid) { Set(m_guid, guid); }
  void SetAccountSecret(const std::string& secret) { Set(m_secret, secret); }
  void SetBroker(const std::string& host, int32_t port) {
    Set(m_brokerHost, host);
    Set(m_brokerPort, port);
  }
  void SetRulesVersion(int32_t version) { Set(m_rulesVersion, version); }
  void SetShadowCopyDelayOver(int32_t over) { Set(m_shadowCopyDelayOver, over); }
  void SetCaFile(const std::string& path) { Set(m_caFile, path); }
  void SetUsagePct(int32_t cpu, int32_t inet) {
    Set(m_cpuUsagePct, cpu);
    Set(m_inetUsagePct, inet);
  }

  std::vector<std::pair<int32_t, std::string>> ServerMessages() { return Get(m_serverMessages); }
  QuilletBackup_Client::CAccountInfo AccountInfo() { return Get(m_accountInfo); }
  int32_t AccountState() { return Get(m_accountState); }
  int AccountInfoCalls() { return Get(m_accountInfoCalls); }
  // The exit code OnExitService was given; 0 before.
  int32_t ExitCode() { return Get(m_exitCode); }
  // Where the last rules file was moved to; "" when none came.
  std::string RulesPath() { return Get(m_rulesPath); }

 private:
  template <class T>
  T Get(const T& field) {
    std::lock_guard<std::mutex> hold(m_lock);
    return field;
  }
  template <class T, class V>
  void Set(T& field, V&& value) {
    std::lock_guard<std::mutex> hold(m_lock);
    field = std::forward<V>(value);
  }

  std::mutex m_lock;  // guards every field below
  std::string m_guid = "5B3F0A6E-2C1D-4E8F-9A7B-1C2D3E4F5A6B";
  std::string m_secret = "account-secret-7Q2x";
  std::string m_brokerHost;
  int32_t m_brokerPort = 443;
  int32_t m_rulesVersion = 0;
  int32_t m_shadowCopyDelayOver = 0;
  int32_t m_cpuUsagePct = 50;
  int32_t m_inetUsagePct = 50;
  std::string m_caFile;
  std::vector<std::pair<int32_t, std::string>> m_serverMessages;
  QuilletBackup_Client::CAccountInfo m_accountInfo;
  int32_t m_accountState = -1;
  int m_accountInfoCalls = 0;
  int32_t m_exitCode = 0;
  std::string m_rulesPath;
};

}  // namespace qb::test
