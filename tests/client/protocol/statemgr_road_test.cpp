// The connection state machine against the test peer's broker and storage server: the road
// to BackingUp, the wait of each failure, tickets that expire at entry or mid-session, the
// renewal before expiry, a storage server that moves, and the broker's server messages.
#include <sys/stat.h>

#include "ClientFixture.h"
#include "client/comm/MessageTypes.h"

namespace {

using namespace qb::test;
using qb::peer::TestBroker;

using StateMgrRoad = ClientFixture;

struct AuthCase {
  int32_t result;
  int wait;
  int32_t hostState;  // the state the host is told, -1 when it is not told
};
void PrintTo(const AuthCase& c, std::ostream* os) { *os << GetResultCodeName(c.result); }

class StateMgrAuthWaits : public ClientFixture, public ::testing::WithParamInterface<AuthCase> {};

TEST_P(StateMgrAuthWaits, EachLogInResultWaitsItsTimeAndTriesAgain) {
  const AuthCase c = GetParam();
  m_broker->SetAuthReply(AuthReply(c.result));
  ASSERT_EQ(1, m_client.Start(0));
  // The step is repeated after the wait.
  ASSERT_TRUE(WaitUntil([&] { return BrokerRequests(qb::peer::kRequestAuth) >= 2; }));
  EXPECT_TRUE(m_clock.HasWait(c.wait)) << c.result;
  EXPECT_EQ(0u, m_storage->Count(qb::peer::kEnterStorage));
  if (c.hostState >= 0) {
    ASSERT_TRUE(WaitUntil([&] { return m_host.AccountInfoCalls() > 0; }));
    EXPECT_EQ(c.result, m_host.AccountInfo().m_result);
    EXPECT_EQ(c.hostState, m_host.AccountState());
  } else {
    EXPECT_EQ(0, m_host.AccountInfoCalls());
  }
  if (c.result == rcClientWaitMode) {
    EXPECT_TRUE(m_events->SawState(csWaitingForAction));
  }
}

INSTANTIATE_TEST_SUITE_P(Results, StateMgrAuthWaits,
                         ::testing::Values(AuthCase{rcUnknownUserPassword, 180000, csAuthorizing},
                                           AuthCase{rcUnknownPCID, 180000, csAuthorizing},
                                           AuthCase{rcUnknownPassword, 180000, csAuthorizing},
                                           AuthCase{rcPasswordExpired, 180000, csAuthorizing},
                                           AuthCase{rcCantConnect, 30000, -1}, AuthCase{rcSendFailed, 30000, -1},
                                           AuthCase{rcNetworkError, 30000, -1}, AuthCase{rcNoNewClients, 60000, -1},
                                           AuthCase{rcInternal, 60000, -1}, AuthCase{rcBusy, 60000, -1},
                                           AuthCase{rcClientWaitMode, 300000, csWaitingForAction}),
                         [](const ::testing::TestParamInfo<AuthCase>& info) {
                           return std::string(GetResultCodeName(info.param.result));
                         });

TEST_F(StateMgrRoad, ASilentBrokerIsANetworkErrorAndWaitsThirtySeconds) {
  m_broker->SetAnswer(TestBroker::Answer::Silence);
  m_mgr->GetBroker().SetReplyWaits(100, 100);
  ASSERT_EQ(1, m_client.Start(0));
  ASSERT_TRUE(WaitUntil([&] { return BrokerRequests(qb::peer::kRequestAuth) >= 2; }));
  EXPECT_EQ(30000, m_clock.Waits().at(0));
  m_mgr->GetBroker().SetReplyWaits(5000, 5000);
  m_broker->SetAnswer(TestBroker::Answer::Reply);
  EXPECT_TRUE(WaitUntil([&] { return m_events->SawState(csBackingUp); }));
}

struct EnterCase {
  const char* name;
  std::function<void(qb::peer::TestStorage&)> setUp;
  int wait;
};
void PrintTo(const EnterCase& c, std::ostream* os) { *os << c.name; }

class StateMgrEnterWaits : public ClientFixture, public ::testing::WithParamInterface<EnterCase> {};

TEST_P(StateMgrEnterWaits, EachEntryFailureWaitsItsTimeAndEntersAgain) {
  GetParam().setUp(*m_storage);
  ASSERT_EQ(1, m_client.Start(0));
  ASSERT_TRUE(WaitUntil([&] { return m_storage->Count(qb::peer::kEnterStorage) >= 2; }));
  EXPECT_TRUE(m_clock.HasWait(GetParam().wait));
  EXPECT_EQ(1u, BrokerRequests(qb::peer::kRequestAuth));
  EXPECT_EQ(0u, BrokerRequests(qb::peer::kGetTicket));
}

INSTANTIATE_TEST_SUITE_P(
    Results, StateMgrEnterWaits,
    ::testing::Values(
        EnterCase{"IpMismatch", [](qb::peer::TestStorage& s) { s.SetIpMismatch(kTicket); }, 60000},
        EnterCase{"Busy", [](qb::peer::TestStorage& s) { s.SetEnterResult(rcBusy); }, 60000},
        EnterCase{"Internal", [](qb::peer::TestStorage& s) { s.SetEnterResult(rcInternal); }, 30000},
        EnterCase{"Dropped",
                  [](qb::peer::TestStorage& s) {
                    s.SetFault(qb::peer::kEnterStorage, qb::peer::TestStorage::Fault::Close);
                  },
                  30000}),
    [](const ::testing::TestParamInfo<EnterCase>& info) { return std::string(info.param.name); });

class StateMgrTicketAtEntry : public ClientFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(StateMgrTicketAtEntry, IsRenewedAndTheEntryRepeated) {
  // An expired ticket (11) or one the storage server does not know (12).
  if (GetParam()) m_storage->ExpireTicket(kTicket);
  if (!GetParam()) m_storage = std::make_unique<qb::peer::TestStorage>(*m_storagePeer);
  m_storage->AddTicket(kRenewedTicket);
  ASSERT_TRUE(StartAndReachBackingUp());
  EXPECT_EQ(1u, BrokerRequests(qb::peer::kGetTicket));
  EXPECT_EQ(2u, m_storage->Count(qb::peer::kEnterStorage));
  EXPECT_EQ(kRenewedTicket, m_client.GetBrokerTicket());
  EXPECT_TRUE(m_events->SawState(csGettingTicket));
  EXPECT_FALSE(m_clock.HasWait(60000));
}

INSTANTIATE_TEST_SUITE_P(Tickets, StateMgrTicketAtEntry, ::testing::Bool());

TEST_F(StateMgrRoad, ATicketThatExpiresMidSessionIsRenewedAndTheRequestWorksAgain) {
  ASSERT_TRUE(StartAndReachBackingUp());
  m_storage->ExpireTicket(kTicket);
  std::unique_ptr<CFileVersionList> versions;
  EXPECT_EQ(rcTicketExpired, m_client.GetFileStatus("/home/u/a.txt", versions));
  ASSERT_TRUE(WaitUntil([&] { return BrokerRequests(qb::peer::kGetTicket) == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return m_events->CountState(csBackingUp) == 2; }));
  EXPECT_EQ(2u, m_storage->Count(qb::peer::kEnterStorage));
  EXPECT_EQ(rcOk, m_client.GetFileStatus("/home/u/a.txt", versions));
}

TEST_F(StateMgrRoad, TheTicketIsRenewedBeforeItExpires) {
  m_clock.SetHoldMs(50);
  ASSERT_TRUE(StartAndReachBackingUp());
  // BackingUp lasts until the next ticket, an hour after the last one. The scheduler may
  // announce BackingUp before the state thread has asked for its wait.
  ASSERT_TRUE(WaitUntil([&] { return !m_clock.Waits().empty(); }));
  const std::vector<int> waits = m_clock.Waits();
  EXPECT_EQ(3600000, waits[0]);
  ASSERT_TRUE(WaitUntil([&] { return m_events->CountState(csBackingUp) >= 3; }));
  EXPECT_GE(BrokerRequests(qb::peer::kGetTicket), 2u);
  EXPECT_EQ(1u, BrokerRequests(qb::peer::kRequestAuth));
  // The ticket is empty while the next renewal is under way.
  EXPECT_TRUE(WaitUntil([&] { return m_client.GetBrokerTicket() == kRenewedTicket; }));
}

TEST_F(StateMgrRoad, AStorageServerThatMovesGetsANewStreamAtOnce) {
  ASSERT_TRUE(StartAndReachBackingUp());
  // A second log-in that names the same server keeps the stream.
  m_client.ForceReAuth();
  ASSERT_TRUE(WaitUntil([&] { return m_events->CountState(csBackingUp) == 2; }));
  EXPECT_EQ(2u, m_storage->Count(qb::peer::kEnterStorage));

  std::unique_ptr<qb::peer::TestPeer> moved = StartPeer(m_ca.IssueServer("localhost", {"localhost"}, {}));
  ASSERT_TRUE(moved);
  qb::peer::TestStorage movedStorage(*moved);
  movedStorage.AddTicket(kTicket);
  qb::peer::PeerAuthReply reply = AuthReply(rcOk);
  reply.storagePort = moved->Port();
  m_broker->SetAuthReply(reply);
  m_client.ForceReAuth();
  ASSERT_TRUE(WaitUntil([&] { return m_events->CountState(csBackingUp) == 3; }));
  EXPECT_EQ(1u, movedStorage.Count(qb::peer::kEnterStorage));
  EXPECT_EQ(2u, m_storage->Count(qb::peer::kEnterStorage));
  m_client.Stop();
}

TEST_F(StateMgrRoad, ExitServiceStopsTheClientInOrderAndThenTellsTheHost) {
  m_broker->SetAuthReply(AuthReply(rcOk, "exit_service"));
  // Queued before the start: the job must survive the exit in the queue files.
  Backup("/home/u/kept.txt", "0");
  ASSERT_EQ(1, m_client.Start(0));
  ASSERT_TRUE(WaitUntil([&] { return m_host.ExitCode() != 0; }));
  EXPECT_EQ(CRemoteClientStateMgr::kExitServiceCode, m_host.ExitCode());
  EXPECT_TRUE(WaitUntil([&] { return ClientThreads().empty(); }));
  EXPECT_EQ(0u, m_storage->Count(qb::peer::kEnterStorage));
  EXPECT_TRUE(m_events->Completed().empty());
  m_client.Stop();

  // The next run finds the job where the exit left it.
  m_events.reset();
  m_mgr.reset();
  m_broker->SetAuthReply(AuthReply(rcOk));
  m_mgr = std::make_unique<CRemoteClientStateMgr>(&m_client, &m_factory);
  m_mgr->GetStorage().SetJobKinds(&m_kinds);
  m_events = std::make_unique<ClientEvents>(m_client);
  ASSERT_TRUE(StartAndReachBackingUp());
  ASSERT_TRUE(m_events->WaitForCompleted(1));
  EXPECT_EQ("/home/u/kept.txt", m_events->Completed()[0].path);
  EXPECT_EQ(jrCompletedOk, m_events->Completed()[0].result);
}

TEST_F(StateMgrRoad, ResetJobQueueFailsEveryJobAndRestartEmptiesTheQueues) {
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "restart from beginning" : "RESET_JOBQ");
    // The broker stays silent until the jobs are queued, which happens once the scheduler has
    // left BackingUp: until then they would run at once.
    m_broker->SetAnswer(TestBroker::Answer::Silence);
    m_mgr->GetBroker().SetReplyWaits(100, 100);
    if (m_mgr->IsRunning()) {
      m_client.ForceReAuth();
    } else {
      ASSERT_EQ(1, m_client.Start(0));
    }
    ASSERT_TRUE(WaitUntil([&] { return m_client.GetState() != csBackingUp && !m_mgr->GetStorage().IsBackingUp(); }));
    const size_t done = m_events->Completed().size();
    Backup("/home/u/one.txt", "0");
    Backup("/home/u/two.txt", "0");
    ASSERT_TRUE(WaitUntil([&] { return m_client.IsBackupQueued("/home/u/two.txt") == 1; }));
    qb::peer::PeerAuthReply reply = AuthReply(rcOk, restart ? "" : "Reset_JobQ");
    reply.restartFromBeginning = restart ? 1 : 0;
    m_broker->SetAuthReply(reply);
    // A reply must not depend on how fast a loaded machine answers: the fixture's waits again.
    m_mgr->GetBroker().SetReplyWaits(5000, 5000);
    m_broker->SetAnswer(TestBroker::Answer::Reply);
    if (restart) {
      ASSERT_TRUE(WaitUntil([&] { return m_client.GetJobCount() == 0; }));
      EXPECT_EQ(done, m_events->Completed().size());
    } else {
      ASSERT_TRUE(m_events->WaitForCompleted(done + 2));
      for (size_t i = done; i < done + 2; ++i) EXPECT_EQ(jrAborted, m_events->Completed()[i].result);
    }
    ASSERT_TRUE(WaitUntil([&] { return m_client.GetState() == csBackingUp; }));
  }
}

class StateMgrStop : public ClientFixture, public ::testing::WithParamInterface<TestBroker::Answer> {};

TEST_P(StateMgrStop, CutsTheBrokerRequestAndNoHostSlotIsCalledAfter) {
  m_broker->SetAnswer(GetParam());
  m_mgr->GetBroker().SetReplyWaits(60000, 60000);
  ASSERT_EQ(1, m_client.Start(0));
  ASSERT_TRUE(WaitUntil([&] { return BrokerRequests(qb::peer::kRequestAuth) == 1; }));
  m_client.Stop();
  // The log-in in flight was cut: the thread had ended when Stop returned.
  EXPECT_FALSE(m_mgr->IsRunning());
  EXPECT_TRUE(ClientThreads().empty());
  // A reply that comes late reaches no one.
  EXPECT_TRUE(m_peer->WaitForEndedConnections(m_peer->Accepted(), 10000));
  EXPECT_EQ(0, m_host.AccountInfoCalls());
  EXPECT_FALSE(m_events->SawState(csEnteringStorage));
}

INSTANTIATE_TEST_SUITE_P(Answers, StateMgrStop,
                         ::testing::Values(TestBroker::Answer::Silence, TestBroker::Answer::Late),
                         [](const ::testing::TestParamInfo<TestBroker::Answer>& info) {
                           return info.param == TestBroker::Answer::Silence ? "Silence" : "Late";
                         });

}  // namespace
