// The client host interface's defaults and what the backup client answers for a missing
// host or broker.
#include <gtest/gtest.h>

#include "TestClientHost.h"
#include "client/assembly/CBackupClient.h"
#include "client/assembly/CBroker.h"

namespace {

using namespace QuilletBackup_Client;

// A host that keeps every default of the interface.
class PlainHost : public qb::test::TestClientHost {
 public:
  // Names the interface's own version, skipping the override in TestClientHost, so this class
  // shows the untouched defaults.
  int32_t GetTuningValue(TuningValue which) override { return CClientHost::GetTuningValue(which); }
};

// Reports a visit through lastType and owns, because its returned nullptr looks the same as the
// facade's answer without a broker.
class FixedBroker : public CBroker {
 public:
  Brellix_CppComm::CItemReceiver* CreateReceiver(int32_t type, int32_t, const char*, int& owns,
                                                 Brellix_CppComm::CMessage*) override {
    lastType = type;
    owns = 1;
    return nullptr;
  }
  int32_t Authorize() override { return 0; }
  int32_t RefreshTicket() override { return 0; }
  std::string GetTicket() override { return "ticket-1"; }
  int64_t GetAuthTime() override { return 0; }
  int64_t GetTicketTime() override { return 0; }
  CAccountInfo* GetAccountInfo() override { return nullptr; }
  int32_t lastType = 0;
};

TEST(ClientHost, TuningDefaultsAndTheServicesProgressInterval) {
  PlainHost plain;
  qb::test::TestClientHost service;
  const std::pair<TuningValue, int32_t> defaults[] = {
      {tvSlot14, 200},   {tvSlot15, 32768}, {tvSlot17, 200},  {tvSlot18, 32768},
      {tvSlot19, 2048},  {tvSlot20, 8},     {tvSlot21, 4096}, {tvSlot22, 4096},
      {tvSlot23, 4096},  {tvSocketBufferSize, 262144},        {tvProgressReportSeconds, 300},
  };
  for (const auto& [which, value] : defaults) {
    EXPECT_EQ(value, plain.GetTuningValue(which)) << which;
    // The two hosts differ in one entry: the progress interval is 300 by default and 60 in
    // TestClientHost; the other ten are equal.
    EXPECT_EQ(which == tvProgressReportSeconds ? 60 : value, service.GetTuningValue(which)) << which;
  }
}

TEST(BackupClient, AnswersForAMissingHostOrBroker) {
  CBackupClient bare(nullptr);
  EXPECT_EQ("NullHostGuid", bare.GetHostGuid());
  EXPECT_EQ("NullBrokerTicket", bare.GetBrokerTicket());
  int owns = 1;
  EXPECT_EQ(nullptr, bare.CreateReceiver(1028, 1, "rules", owns, nullptr));
  EXPECT_EQ(0, owns);

  qb::test::TestClientHost host;
  FixedBroker broker;
  CBackupClient client(&host);
  client.SetComponents(&broker, nullptr, nullptr);
  EXPECT_EQ(host.GetInstallGUID(), client.GetHostGuid());
  EXPECT_EQ("ticket-1", client.GetBrokerTicket());
  // 1018 is the listing reply, which belongs to the storage. With none connected the facade must
  // not fall back to the broker, so lastType keeps its initial 0.
  client.CreateReceiver(1018, 1, "listing", owns, nullptr);
  EXPECT_EQ(0, broker.lastType);
  // 1028, the log-in reply, goes to the broker, and owns travels by reference: the 1 checked below
  // was written by FixedBroker.
  client.CreateReceiver(1028, 1, "rules", owns, nullptr);
  EXPECT_EQ(1028, broker.lastType);
  EXPECT_EQ(1, owns);
}

}  // namespace
