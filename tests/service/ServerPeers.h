// A broker and a storage peer on loopback that accept one account, and the settings of a
// provisioned installation that reaches them and may use the whole machine.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "TestBroker.h"
#include "TestCerts.h"
#include "TestPeer.h"
#include "TestStorage.h"
#include "client/protocol/ResultCodes.h"
#include "service/CRegSettings.h"
#include "support/TempDir.h"

namespace qb::test {

class ServerPeers {
 public:
  static constexpr char kTicket[] = "TICKET-service-peers";
  static constexpr int32_t kDaySeconds = 86400;
  // Both re-backup bounds the broker sends; set before Start.
  int32_t boundSeconds = 0;

  // Starts both peers; false, with a test failure, when they cannot start. With strict, they
  // answer only what a server must: the storage as TestStorage::SetStrictAnswers. The broker
  // sends boundSeconds for both re-backup bounds (0, so that a change goes up within
  // seconds, unless a test sets them).
  bool Start(bool strict = false) {
    const qb::peer::CertAndKey cert = m_ca.IssueServer("localhost", {"localhost"}, {"127.0.0.1"});
    EXPECT_TRUE(m_ca.IsValid() && m_ca.WriteCertFile(m_caFile));
    brokerPeer = std::make_unique<qb::peer::TestPeer>(cert);
    storagePeer = std::make_unique<qb::peer::TestPeer>(cert);
    if (!brokerPeer->Start() || !storagePeer->Start()) {
      ADD_FAILURE() << "the peers did not start";
      return false;
    }
    broker = std::make_unique<qb::peer::TestBroker>(*brokerPeer);
    storage = std::make_unique<qb::peer::TestStorage>(*storagePeer);
    qb::peer::PeerAuthReply reply;
    reply.result = QuilletBackup_Client::rcOk;
    reply.storageHost = "localhost";
    reply.storagePort = storagePeer->Port();
    reply.ticket = kTicket;
    reply.firstBound = reply.secondBound = boundSeconds;
    broker->SetAuthReply(reply);
    storage->AddTicket(kTicket);
    storage->SetStrictAnswers(strict);
    return true;
  }

  // A certificate for another server of the test, issued by the same CA.
  qb::peer::CertAndKey IssueServer() { return m_ca.IssueServer("localhost", {"localhost"}, {"127.0.0.1"}); }

  void Provision(CRegSettings& settings) const {
    settings.m_BrokerHost.SetValue("localhost");
    settings.m_BrokerPort.SetValue(brokerPeer->Port());
    settings.m_CaFile.SetValue(m_caFile);
    settings.m_HAcct.SetValue("account-secret-4Tz");
    settings.m_AccountProvisioned.SetValue(1);
    settings.m_InstallMode.SetValue(1);
    settings.m_bSkipRestartDelay.SetValue(1);
    settings.m_JTWakeupMsNormal.SetValue(200);
    settings.m_CpuUsagePct.SetValue(100);
    settings.m_InetUsagePct.SetValue(100);
  }

  // The CA file the peers' certificates verify against.
  const std::string& CaFile() const { return m_caFile; }

  std::unique_ptr<qb::peer::TestPeer> brokerPeer;
  std::unique_ptr<qb::peer::TestPeer> storagePeer;
  std::unique_ptr<qb::peer::TestBroker> broker;
  std::unique_ptr<qb::peer::TestStorage> storage;

 private:
  TempDir m_dir;
  qb::peer::TestCa m_ca{"QuilletBackup Test CA"};
  const std::string m_caFile = m_dir.File("ca.pem");
};

// Names the two answers of the peers for a test run against both (the parameter is strict).
inline std::string PeerAnswerName(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "Strict" : "Full";
}

}  // namespace qb::test
