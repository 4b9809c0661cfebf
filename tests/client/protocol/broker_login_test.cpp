// Log-in and tickets against the test peer's broker over TLS: every scripted result,
// silence, a wrong reply type, the rules file, the re-authorisation and re-ticket times, and
// the secret and ticket kept out of the log.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "TestBroker.h"
#include "TestClientHost.h"
#include "client/assembly/CBackupClient.h"
#include "client/assembly/CRemoteBroker.h"
#include "client/comm/CQBMessageFactory.h"
#include "client/comm/PeerFixture.h"
#include "client/jobs/PipelineBuilders.h"
#include "client/protocol/MessageCreators.h"
#include "client/protocol/ResultCodes.h"
#include "platform/Clock.h"
#include "platform/Sync.h"
#include "support/WaitUntil.h"

namespace {

using namespace QuilletBackup_Client;
using qb::peer::PeerAuthReply;
using qb::peer::PeerTicketReply;
using qb::peer::TestBroker;
using qb::test::WaitUntil;

// The two tickets differ so that a test can tell whether the client holds the one from the
// authorisation or the one from the refresh. Their common start lets the log test search for a
// part of either.
constexpr char kTicket[] = "TICKET-7f3a9c21e4";
constexpr char kSecondTicket[] = "TICKET-b81d05aa6f";
constexpr int64_t k10am = 1700042400;  // any fixed moment serves

// Fills in every field whatever the result is, so the tests of refused requests check that the
// client decides by the result code and not by which fields are present.
PeerAuthReply AuthReply(int32_t result) {
  PeerAuthReply reply;
  reply.result = result;
  reply.storageHost = "storage.example";
  reply.storagePort = 4433;
  reply.ticket = kTicket;
  reply.restartFromBeginning = 1;
  reply.firstBound = 600;
  reply.secondBound = 3600;
  reply.newClientVersion = 10000080;
  reply.updateAddress = "https://updates.example/qb";
  reply.updateValue = 9;
  // The empty parts at the start, in the middle and at the end are deliberate: the client has to
  // drop them and keep two messages.
  reply.serverMessages = ";EXIT_SERVICE;;RESET_JOBQ;";
  return reply;
}

// Version, address, update value, messages and ticket differ from those in AuthReply, so a test
// can see that a refresh has replaced what the authorisation stored.
PeerTicketReply TicketReply(int32_t result) {
  PeerTicketReply reply;
  reply.result = result;
  reply.kept = 1;
  reply.newClientVersion = 10000081;
  reply.updateAddress = "https://updates.example/qb2";
  reply.updateValue = 4;
  reply.reauthField = 1;
  reply.serverMessages = "RESET_JOBQ";
  reply.ticket = kSecondTicket;
  return reply;
}

// Text that deflates to several 4096-byte blocks.
std::string RulesText(size_t size) {
  std::string text;
  // A fixed seed gives the same text in each run. The multiplication wraps in 32 bits, and the
  // changing numbers keep the text from deflating to almost nothing.
  uint32_t x = 12345;
  while (text.size() < size) {
    x = x * 1103515245u + 12345u;
    text += "IncludePath=/home/user" + std::to_string(x % 100000) + "/\r\n";
  }
  return text;
}

// Opening a missing folder sets ec instead of throwing and gives an empty list.
std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) names.push_back(entry.path().string());
  return names;
}

// Puts a real CRemoteBroker, with its client and message factory, in front of the scripted
// TestBroker. A test scripts the next answer through m_brokerPeer, calls Authorize or
// RefreshTicket, and then looks at what m_remote kept and what m_peer received.
class BrokerLogin : public qb::test::PeerFixture {
 protected:
  void SetUp() override {
    // Has to run first: the port and the CA file used below belong to the base fixture.
    PeerFixture::SetUp();
    m_host.SetBroker("localhost", m_peer->Port());
    m_host.SetCaFile(m_caFile);
    RegisterMessageCreators(m_factory);
    m_factory.SetReceiverCreator(&m_client);
    m_client.SetComponents(&m_remote, nullptr, nullptr);
    // Ticket and schedule times come from m_now, so a test moves time by assigning to it and can
    // compare exact values. The reply waits are real milliseconds and do not follow this clock.
    m_remote.SetClock([this] { return m_now; });
    m_remote.SetReplyWaits(10000, 10000);
    m_brokerPeer = std::make_unique<TestBroker>(*m_peer);
    m_brokerPeer->SetAuthReply(AuthReply(0));
    m_brokerPeer->SetTicketReply(TicketReply(0));
  }

  // The order of these members matters: the client takes the host's address, and m_remote takes
  // the client, the factory and a path asked from the host. Destruction runs in reverse, so
  // m_remote goes before what it points to.
  qb::test::TestClientHost m_host;
  CBackupClient m_client{&m_host};
  CQBMessageFactory m_factory;
  CRemoteBroker m_remote{&m_client, &m_factory, m_host.GetCommDataPath()};
  std::unique_ptr<TestBroker> m_brokerPeer;
  int64_t m_now = k10am;
};

TEST_F(BrokerLogin, AuthorisationStoresTicketStorageAndAccountAndSchedulesTheNextRequests) {
  EXPECT_EQ(qb::platform::ProductDataDir() + "ClientComm/temp", m_remote.GetTempFolder());
  struct stat st{};
  ASSERT_EQ(0, stat(m_remote.GetTempFolder().c_str(), &st));
  // The temp folder is already there, open to its owner only, before any request is made.
  EXPECT_EQ(0700u, st.st_mode & 0777);

  ASSERT_EQ(rcOk, m_remote.Authorize());
  EXPECT_EQ(kTicket, m_remote.GetTicket());
  EXPECT_EQ(kTicket, m_client.GetBrokerTicket());
  EXPECT_EQ("storage.example", m_remote.GetStorageHost());
  EXPECT_EQ(4433, m_remote.GetStoragePort());
  const CAccountInfo* info = m_remote.GetAccountInfo();
  ASSERT_NE(nullptr, info);
  EXPECT_EQ(0, info->m_result);
  EXPECT_EQ(1, info->m_restartFromBeginning);
  EXPECT_EQ(600, info->m_firstIntervalBound);
  EXPECT_EQ(3600, info->m_secondIntervalBound);
  EXPECT_EQ(10000080, info->m_newClientVersion);
  EXPECT_EQ("https://updates.example/qb", info->m_updateAddress);
  EXPECT_EQ(9, info->m_updateValue);
  // Five parts between semicolons in the reply, two of them not empty.
  EXPECT_EQ((std::vector<std::string>{"EXIT_SERVICE", "RESET_JOBQ"}), info->m_serverMessages);
  EXPECT_EQ("", info->m_rulesFile);

  EXPECT_EQ(k10am, m_remote.GetAuthTime());
  // Two separate schedules start at the same moment: a full authorisation is due after a day, a
  // new ticket after an hour.
  EXPECT_EQ(k10am + 24 * 3600, m_remote.GetNextAuthTime());
  EXPECT_EQ(k10am + 3600, m_remote.GetNextTicketTime());

  // The request carries the host's identity, the secret once, and the service's version.
  ASSERT_TRUE(m_peer->WaitForMessages(1, 5000));
  const qb::peer::PeerMessage request = m_peer->Messages()[0];
  EXPECT_EQ(1027, request.type);
  EXPECT_EQ((std::vector<std::string>{m_host.GetInstallGUID(), m_host.GetAccountSecret(), m_host.GetOSDescription()}),
            request.strings);
  EXPECT_EQ((std::vector<int64_t>{10000077, 0}), request.numbers);
  const std::string secret = m_host.GetAccountSecret();
  // The first and the last find agree only when the secret occurs no more than once; the
  // comparison of the strings above has shown that it was sent.
  EXPECT_EQ(request.raw.find(secret), request.raw.rfind(secret));

  // A refresh at 10:40 moves only the ticket time.
  m_now = k10am + 40 * 60;
  ASSERT_EQ(rcOk, m_remote.RefreshTicket());
  EXPECT_EQ(kSecondTicket, m_remote.GetTicket());
  EXPECT_EQ(k10am, m_remote.GetAuthTime());
  EXPECT_EQ(k10am + 24 * 3600, m_remote.GetNextAuthTime());
  EXPECT_EQ(k10am + 40 * 60 + 3600, m_remote.GetNextTicketTime());
  // info was fetched before the refresh and is still used here: the refresh updates the same
  // record in place. The restart flag was 1 after the authorisation and is 0 now.
  EXPECT_EQ(1, info->m_kept1);
  EXPECT_EQ(0, info->m_restartFromBeginning);
  EXPECT_EQ(10000081, info->m_newClientVersion);
  EXPECT_EQ("https://updates.example/qb2", info->m_updateAddress);
  EXPECT_EQ(1, info->m_reauthField);
  EXPECT_EQ((std::vector<std::string>{"RESET_JOBQ"}), info->m_serverMessages);
  ASSERT_TRUE(m_peer->WaitForMessages(2, 5000));
  EXPECT_EQ((std::vector<std::string>{m_host.GetInstallGUID(), secret, m_host.GetOSDescription()}),
            m_peer->Messages()[1].strings);
  // Two requests, two connections: the refresh does not reuse the one from the authorisation.
  EXPECT_EQ(2, m_peer->Connections());
}

TEST_F(BrokerLogin, RefusedAuthorisationsKeepNothing) {
  for (int32_t result : {rcUnknownUserPassword, rcTicketExpired, rcUnknownPCID, rcUnknownPassword, rcPasswordExpired}) {
    SCOPED_TRACE(result);
    m_brokerPeer->SetAuthReply(AuthReply(result));
    EXPECT_EQ(result, m_remote.Authorize());
    EXPECT_EQ(result, m_remote.GetLastResult());
    EXPECT_EQ("", m_remote.GetTicket());
    EXPECT_EQ("", m_remote.GetStorageHost());
    // With nothing stored, the port reads -1 while the times read 0.
    EXPECT_EQ(-1, m_remote.GetStoragePort());
    EXPECT_EQ(nullptr, m_remote.GetAccountInfo());
    EXPECT_EQ(0, m_remote.GetAuthTime());
    EXPECT_EQ(0, m_remote.GetNextAuthTime());
    EXPECT_EQ(0, m_remote.GetNextTicketTime());
  }
}

// Wait mode lies between success and refusal: ticket, storage address and account are kept, but
// nothing is scheduled, so the authorisation time and both next times stay 0. The ticket time is
// still set.
TEST_F(BrokerLogin, WaitModeKeepsTheAccountButNoSchedule) {
  m_brokerPeer->SetAuthReply(AuthReply(rcClientWaitMode));
  EXPECT_EQ(rcClientWaitMode, m_remote.Authorize());
  EXPECT_EQ(kTicket, m_remote.GetTicket());
  EXPECT_EQ("storage.example", m_remote.GetStorageHost());
  ASSERT_NE(nullptr, m_remote.GetAccountInfo());
  EXPECT_EQ(rcClientWaitMode, m_remote.GetAccountInfo()->m_result);
  EXPECT_EQ(0, m_remote.GetAuthTime());
  EXPECT_EQ(0, m_remote.GetNextAuthTime());
  EXPECT_EQ(0, m_remote.GetNextTicketTime());
  EXPECT_EQ(k10am, m_remote.GetTicketTime());

  // A refresh answered with 38 brings the account's news but no ticket.
  m_brokerPeer->SetTicketReply(TicketReply(rcClientWaitMode));
  // Moving the clock by a minute shows which reply set the ticket time: k10am would be the
  // authorisation, k10am + 60 the refresh.
  m_now += 60;
  EXPECT_EQ(rcClientWaitMode, m_remote.RefreshTicket());
  EXPECT_EQ("", m_remote.GetTicket());
  EXPECT_EQ(k10am + 60, m_remote.GetTicketTime());
  EXPECT_EQ(10000081, m_remote.GetAccountInfo()->m_newClientVersion);
}

// A refused refresh takes away the ticket and nothing else checked here: the last result stays
// that of the authorisation, and the ticket and authorisation times do not move.
TEST_F(BrokerLogin, RefusedRefreshLeavesTheTicketEmptyAndTheLastResult) {
  ASSERT_EQ(rcOk, m_remote.Authorize());
  for (int32_t result : {rcTicketExpired, rcUnknownUserPassword, rcUnknownPCID, rcUnknownPassword, rcPasswordExpired}) {
    SCOPED_TRACE(result);
    m_brokerPeer->SetTicketReply(TicketReply(result));
    // After five rounds the clock stands at k10am + 300, so a ticket time set by a refused refresh
    // would show against the expected k10am.
    m_now += 60;
    EXPECT_EQ(result, m_remote.RefreshTicket());
    EXPECT_EQ("", m_remote.GetTicket());
    EXPECT_EQ(rcOk, m_remote.GetLastResult());
    EXPECT_EQ(k10am, m_remote.GetTicketTime());
    EXPECT_EQ(k10am, m_remote.GetAuthTime());
  }
}

TEST_F(BrokerLogin, SilenceAndAWrongReplyTypeEndInNetworkError) {
  ASSERT_EQ(rcOk, m_remote.Authorize());

  // Silence runs into the wait however slow the machine is, so a short one serves.
  m_remote.SetReplyWaits(300, 300);
  m_brokerPeer->SetAnswer(TestBroker::Answer::Silence);
  EXPECT_EQ(rcNetworkError, m_remote.RefreshTicket());
  // The last result follows Authorize only. The failed refresh leaves rcOk in place, while the
  // failed authorisation below overwrites it and drops the account.
  EXPECT_EQ(rcOk, m_remote.GetLastResult());
  EXPECT_EQ(rcNetworkError, m_remote.Authorize());
  EXPECT_EQ(rcNetworkError, m_remote.GetLastResult());
  EXPECT_EQ(nullptr, m_remote.GetAccountInfo());
  m_remote.SetReplyWaits(10000, 10000);
  m_brokerPeer->SetAnswer(TestBroker::Answer::Reply);
  // Logs in again, because the failed authorisation dropped the account and the refresh below is
  // to start from a good log-in.
  ASSERT_EQ(rcOk, m_remote.Authorize());

  // The messenger pairs a reply with its request by type, so a reply of another type finds
  // no waiter: the request still waits once it came, and a cut ends it in a network error.
  m_remote.SetReplyWaits(60000, 60000);
  m_brokerPeer->SetAnswer(TestBroker::Answer::WrongType);
  // Runs the request on a thread of its own, since it blocks until it is cut. The trace line
  // proves that the wrong reply has arrived; only then does it mean something that the request has
  // not ended. result is a plain integer and may be read only after the join, while ended is
  // atomic because it is read during the run.
  auto waitsPastTheWrongReply = [&](bool ticket, const std::string& wrongType) {
    // Has to exist before the thread starts, or the awaited line could be traced before anyone
    // captures it.
    qb::test::TraceCapture trace;
    std::atomic<bool> ended{false};
    int32_t result = -1;
    std::thread request([&] {
      result = ticket ? m_remote.RefreshTicket() : m_remote.Authorize();
      ended = true;
    });
    // An expectation, not an assertion: if the line never comes, the cut and the join below must
    // still run, as destroying a joinable thread ends the process.
    EXPECT_TRUE(WaitUntil([&] { return trace.Contains("CMessenger::Dispatch, no handler for type: " + wrongType); }));
    EXPECT_FALSE(ended.load()) << "a reply of another type ended the request";
    m_remote.CutRequest();
    request.join();
    return result;
  };
  // The refresh goes first because it leaves the last result at rcOk; the authorisation after it
  // replaces that and drops the account.
  EXPECT_EQ(rcNetworkError, waitsPastTheWrongReply(true, "1028"));
  EXPECT_EQ(rcOk, m_remote.GetLastResult());
  EXPECT_EQ(rcNetworkError, waitsPastTheWrongReply(false, "1030"));
  EXPECT_EQ(rcNetworkError, m_remote.GetLastResult());
  EXPECT_EQ(nullptr, m_remote.GetAccountInfo());
  m_brokerPeer->SetAnswer(TestBroker::Answer::Reply);
  ASSERT_EQ(rcOk, m_remote.Authorize());
}

TEST_F(BrokerLogin, ABrokerThatClosesEndsTheRequestAtOnce) {
  // A wait of 60 s against a bound of 20 s: a request that ends in time can only have noticed the
  // close, and a slow machine still has room.
  m_remote.SetReplyWaits(60000, 60000);
  ASSERT_EQ(rcOk, m_remote.Authorize());
  m_brokerPeer->SetAnswer(TestBroker::Answer::Close);
  for (bool ticket : {false, true}) {
    const uint64_t start = qb::platform::MonotonicMs();
    EXPECT_EQ(rcNetworkError, ticket ? m_remote.RefreshTicket() : m_remote.Authorize());
    EXPECT_LT(qb::platform::MonotonicMs() - start, 20000u) << "not the 60 s reply wait";
  }
}

TEST_F(BrokerLogin, ACutRequestEndsAtOnceAndNoRequestStartsWhileCancelled) {
  qb::platform::Event cancel(true);
  m_remote.SetCancelEvent(&cancel);
  m_remote.SetReplyWaits(60000, 60000);
  m_brokerPeer->SetAnswer(TestBroker::Answer::Silence);
  for (bool stallHandshake : {false, true}) {
    SCOPED_TRACE(stallHandshake ? "in the handshake" : "waiting for the reply");
    // The previous round left the event set, which would keep this round's request from connecting
    // at all.
    cancel.Reset();
    m_peer->SetHandshakeStall(stallHandshake);
    // Counted before the thread starts. A connection held in the handshake delivers no message, so
    // a rise in this count is the sign that the request has got that far.
    const int accepted = m_peer->Accepted();
    int32_t result = -1;
    uint64_t took = 0;
    std::thread request([&] {
      const uint64_t start = qb::platform::MonotonicMs();
      result = m_remote.Authorize();
      took = qb::platform::MonotonicMs() - start;
    });
    if (stallHandshake) {
      EXPECT_TRUE(WaitUntil([&] { return m_peer->Accepted() > accepted; }));
    } else {
      EXPECT_TRUE(m_peer->WaitForMessages(m_peer->Messages().size() + 1, 10000));
    }
    // The event is set before the cut, so from the moment the running request is broken off no new
    // one can start.
    cancel.Set();
    m_remote.CutRequest();
    request.join();
    // result and took are written by the thread without a lock; the join above makes them readable
    // here.
    EXPECT_EQ(rcNetworkError, result);
    EXPECT_LT(took, 20000u);
  }
  m_peer->SetHandshakeStall(false);
  const int accepted = m_peer->Accepted();
  // The event is still set from the last round. The unchanged count shows that the refresh was
  // turned down before it connected, not that its connection failed.
  EXPECT_EQ(rcNetworkError, m_remote.RefreshTicket());
  EXPECT_EQ(accepted, m_peer->Accepted()) << "no connection while cancelled";
}

TEST_F(BrokerLogin, NoClientNoHostOrNoBroker) {
  CRemoteBroker orphan(nullptr, &m_factory, m_host.GetCommDataPath());
  EXPECT_EQ(rcInternal, orphan.Authorize());
  EXPECT_EQ(rcInternal, orphan.RefreshTicket());
  // Without a client the call returns before it records a result, so the initial rcUnknown
  // remains. A missing host, tested next, is recorded as rcInternal.
  EXPECT_EQ(rcUnknown, orphan.GetLastResult());

  qb::test::TraceCapture trace;
  m_host.SetBroker("", 443);
  EXPECT_EQ(rcInternal, m_remote.Authorize());
  EXPECT_EQ(rcInternal, m_remote.GetLastResult());
  EXPECT_EQ(rcInternal, m_remote.RefreshTicket());
  EXPECT_TRUE(trace.Contains("CRemoteBroker::Authorize, no host!"));
  EXPECT_TRUE(trace.Contains("CRemoteBroker::RefreshTicket, no host!"));
  // The missing host is found before any connection is tried.
  EXPECT_EQ(0, m_peer->Connections());

  // The port is read while the peer still runs; once it has stopped, the same address has no
  // listener and the connection itself fails. That is a network error, where a missing host is an
  // internal one.
  const int port = m_peer->Port();
  m_peer->Stop();
  m_host.SetBroker("localhost", port);
  EXPECT_EQ(rcNetworkError, m_remote.Authorize());
  EXPECT_EQ(rcNetworkError, m_remote.GetLastResult());
  EXPECT_TRUE(trace.Contains("CRemoteBroker::Authorize, failed to connect to broker: 11"));
  EXPECT_EQ(rcNetworkError, m_remote.RefreshTicket());
  EXPECT_TRUE(trace.Contains("CRemoteBroker::RefreshTicket, failed to connect to broker: 11"));
}

TEST_F(BrokerLogin, AnUntrustedBrokerIsRefused) {
  // Only the CA file differs from the set-up with which the other tests log in, so the failure
  // comes from the certificate check and not from the address.
  m_host.SetCaFile("");
  EXPECT_EQ(rcNetworkError, m_remote.Authorize());
  EXPECT_EQ(0, m_peer->Connections());
}

TEST_F(BrokerLogin, NewRulesArriveAsAnInflatedFileOnlyWhenComplete) {
  const std::string rules = RulesText(150000);
  const std::string item = qb::peer::Deflate(rules);
  // Makes sure the item fills more than two blocks of 4096 bytes, so the client has to put the
  // file together from several pieces.
  ASSERT_GT(item.size(), 2u * 4096);
  // The host has version 3 and the reply offers 5, so a file is expected.
  m_host.SetRulesVersion(3);
  PeerAuthReply reply = AuthReply(0);
  reply.rulesVersion = 5;
  reply.rulesItem = item;
  m_brokerPeer->SetAuthReply(reply);

  ASSERT_EQ(rcOk, m_remote.Authorize());
  const std::string path = m_remote.GetAccountInfo()->m_rulesFile;
  // A search backwards from position 0 can only match at the very start, so this tests for a
  // prefix.
  EXPECT_EQ(0u, path.rfind(m_remote.GetTempFolder() + "/qtr", 0)) << path;
  EXPECT_EQ(rules, qb::test::ReadTextFile(path));
  EXPECT_EQ(5, m_remote.GetAccountInfo()->m_rulesVersion);

  // The host moves the file away while it is told about the account.
  m_host.OnAccountInfo(m_remote.GetAccountInfo(), csBackingUp);
  EXPECT_EQ(rules, qb::test::ReadTextFile(m_host.RulesPath()));
  // The host renamed the file out of the temp folder, so the client leaves no second copy there.
  EXPECT_TRUE(FilesIn(m_remote.GetTempFolder()).empty());

  // The same rules version leaves no file behind.
  m_host.SetRulesVersion(5);
  ASSERT_EQ(rcOk, m_remote.Authorize());
  EXPECT_EQ("", m_remote.GetAccountInfo()->m_rulesFile);
  EXPECT_TRUE(FilesIn(m_remote.GetTempFolder()).empty());

  // A cut stream, damaged data and a file past the limit fail the reply, so the
  // authorisation runs into its wait, and nothing is left behind.
  m_host.SetRulesVersion(3);
  m_remote.SetReplyWaits(500, 500);
  std::string damaged = item;
  // An XOR with a value other than 0 is sure to change the byte. The item is longer than 8192
  // bytes, so its middle lies past the first 4096: good data comes first, and a partly written
  // file has to be removed.
  damaged[damaged.size() / 2] ^= 0x55;
  // The third item is one byte over the limit once inflated but very small as sent, so the limit
  // has to be applied to the inflated size.
  for (const std::string& bad : {item.substr(0, item.size() / 2), damaged,
                                 qb::peer::Deflate(std::string(kMaxRulesFileBytes + 1, '\n'))}) {
    reply.rulesItem = bad;
    m_brokerPeer->SetAuthReply(reply);
    EXPECT_EQ(rcNetworkError, m_remote.Authorize());
    EXPECT_TRUE(FilesIn(m_remote.GetTempFolder()).empty());
  }
}

// Takes both requests through success and refusal with the log on, so that the lines written on
// each of these paths are searched.
TEST_F(BrokerLogin, SecretAndTicketNeverReachTheLog) {
  qb::test::TempDir logDir;
  const std::string log = logDir.File("QBService.log");
  tbdSetOutputFile(log.c_str(), 1, 0);
  tbdSetDebugLevel(1);
  const std::string secret = m_host.GetAccountSecret();

  ASSERT_EQ(rcOk, m_remote.Authorize());
  ASSERT_EQ(rcOk, m_remote.RefreshTicket());
  m_brokerPeer->SetTicketReply(TicketReply(rcTicketExpired));
  EXPECT_EQ(rcTicketExpired, m_remote.RefreshTicket());
  m_brokerPeer->SetAuthReply(AuthReply(rcUnknownPassword));
  EXPECT_EQ(rcUnknownPassword, m_remote.Authorize());
  // Detaches the log before it is read and before logDir goes out of scope.
  tbdSetOutputFile(nullptr, 0, 0);

  const std::string text = qb::test::ReadTextFile(log);
  // These three finds show that the log was really written; on an empty file the searches below
  // would pass without proving anything.
  EXPECT_NE(std::string::npos, text.find("CRemoteBroker::Authorize, result: 0, ticket received"));
  EXPECT_NE(std::string::npos, text.find("CRemoteBroker::RefreshTicket, result: 0, ticket received"));
  EXPECT_NE(std::string::npos, text.find("  message: EXIT_SERVICE"));
  EXPECT_EQ(std::string::npos, text.find(secret));
  EXPECT_EQ(std::string::npos, text.find(kTicket));
  EXPECT_EQ(std::string::npos, text.find(kSecondTicket));
  // Also catches a ticket that was logged only in part, which the searches for the full text would
  // miss.
  EXPECT_EQ(std::string::npos, text.find("TICKET-"));
}

}  // namespace
