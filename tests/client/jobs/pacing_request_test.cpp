// Chunk pacing (the sample ring and the pause after a step) and the request state that carries
// one server request across job steps, against the test peer over TLS.
#include <gtest/gtest.h>

#include <string>

#include "StorageLinkFixture.h"
#include "TestPeer.h"
#include "client/comm/MessageTypes.h"
#include "client/jobs/CRequestState.h"
#include "client/jobs/CSampleRing.h"
#include "client/protocol/CFinishTransfer.h"
#include "client/protocol/CGetFileStatus.h"
#include "support/TraceLines.h"
#include "trace/Trace.h"

namespace {

using namespace QuilletBackup_Client;
using qb::peer::TestStorage;
using qb::test::TraceLines;

CSampleRing RingOf(std::initializer_list<uint32_t> samples, int capacity = 10) {
  CSampleRing ring(capacity);
  for (uint32_t sample : samples) ring.Add(sample);
  return ring;
}

TEST(SampleRing, AveragesTheSamplesPresentThenTheLastCapacityOnes) {
  CSampleRing ring(10);
  EXPECT_EQ(0.0, ring.Average());
  ring.Add(10);
  ring.Add(20);
  EXPECT_EQ(15.0, ring.Average());
  // Ten new samples push out both old ones. Had they stayed, the average would be 1030 / 12, about
  // 86.
  for (uint32_t i = 0; i < 10; ++i) ring.Add(100);
  EXPECT_EQ(100.0, ring.Average());
  // The count is of samples ever added, 2 + 10, and so may exceed the capacity.
  EXPECT_EQ(12, ring.GetCount());

  // A capacity of 1 is raised to 2. After 1, 2 and 9 the ring holds the last two, and (2 + 9) / 2
  // is 5.5.
  CSampleRing tiny(1);
  EXPECT_EQ(2, tiny.GetCapacity());
  tiny.Add(1);
  tiny.Add(2);
  tiny.Add(9);
  EXPECT_EQ(5.5, tiny.Average());
}

// The units differ: samples are step times in microseconds, cap and expected are milliseconds, and
// share is a percentage.
struct WaitCase {
  const char* name;
  uint32_t share;
  std::initializer_list<uint32_t> samples;
  int32_t cap;
  int32_t expected;
  bool capped;
};

// The pause is the average step times (100 - share) / share: 40 ms at 25 percent gives 40 * 75 /
// 25 = 120 ms. 100 ms at 10 percent gives 900 ms, which the pipeline cap cuts to 500. Results
// under 2 ms are raised to 2, as with 5 ms at 90 percent, about 0.6 ms. A full share is exempt
// from that floor.
TEST(ChunkPacing, PauseFollowsTheShareWithFloorCapAndExemptions) {
  const WaitCase cases[] = {
      {"half share, 40 ms steps", 50, {40000}, kTransferWaitCapMs, 40, false},
      {"quarter share, 40 ms steps", 25, {40000, 40000}, kTransferWaitCapMs, 120, false},
      {"tenth share, 100 ms chunks", 10, {100000}, kTransferWaitCapMs, 900, false},
      {"tenth share, 100 ms pipeline blocks", 10, {100000}, kPipelineWaitCapMs, 500, true},
      {"90 percent, 5 ms steps: the floor", 90, {5000}, kTransferWaitCapMs, 2, false},
      {"0.2 ms steps count as 1 ms", 50, {200, 200}, kTransferWaitCapMs, 2, false},
      {"no share at all: the cap", 0, {40000}, kPipelineWaitCapMs, 500, true},
      {"full share: no pause", 100, {40000}, kTransferWaitCapMs, 0, false},
      {"a share above 100: the floor", 150, {40000}, kTransferWaitCapMs, 2, false},
      {"no sample yet", 25, {}, kTransferWaitCapMs, 1, false},
  };
  tbdSetOutputCallback(&TraceLines::Collect);
  for (const WaitCase& c : cases) {
    // Cleared for each case, or the capping line of an earlier case would satisfy the check of a
    // later one.
    TraceLines::Clear();
    EXPECT_EQ(c.expected, ChunkWaitMs(c.share, RingOf(c.samples), c.cap, 1, "CRemoteBackupJob", "JOB")) << c.name;
    EXPECT_EQ(c.capped, TraceLines::Contains("CRemoteBackupJob::GetChunkWaitMS jobid: JOB capping max wait: "))
        << c.name;
  }
  tbdSetOutputCallback(nullptr);
}

class RequestState : public qb::test::StorageLinkFixture {
 protected:
  // The request starts out with the ticket "stale", so any other ticket at the server shows that
  // the fill callback ran before the send.
  CRefPtr<CWillBackup> WillBackup() { return CRefPtr<CWillBackup>(new CWillBackup("stale", "/data/a.txt")); }
  // The callback holds its own copy of the ticket and may outlive the argument. Its cast is
  // unchecked, so it fits only a state whose request is a CWillBackup.
  CRequestState::FillCallback Ticket(const std::string& ticket) {
    return [ticket](Brellix_CppComm::CMessage* m) { static_cast<CWillBackup*>(m)->SetTicket(ticket); };
  }
};

TEST_F(RequestState, AFailedSendGoesOutAgainWithTheTicketFilledInAgain) {
  m_messenger->DisConnect();
  CRequestState state(m_messenger.get());
  auto request = WillBackup();
  std::string ticket = "refused";
  // Unlike Ticket(), this callback captures by reference, so each send picks up the current value:
  // "refused" on the first try, "test ticket" on the second.
  state.Set(request.get(), mtWillBackupResponse,
            [&](Brellix_CppComm::CMessage* m) { static_cast<CWillBackup*>(m)->SetTicket(ticket); });
  // Step returns true while the request needs another step, here because the write failed, and
  // false once there is nothing more to do.
  EXPECT_TRUE(state.Step());
  EXPECT_FALSE(state.IsSent());
  EXPECT_EQ(Brellix_CppComm::kMsgWriteFailed, state.GetResult());

  ASSERT_EQ(0, m_messenger->Connect());
  ticket = "test ticket";
  EXPECT_FALSE(state.Step());
  // The count is of attempts, including the failed one; the server received a single request.
  EXPECT_EQ(2, state.GetSendCount());
  ASSERT_NE(nullptr, state.GetReply());
  EXPECT_EQ(mtWillBackupResponse, state.GetReply()->GetType());
  const auto sent = Received(qb::peer::kWillBackup);
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ("test ticket", sent[0].strings.at(0));
}

TEST_F(RequestState, ATimedOutRequestStaysRegisteredAndTheNextWaitTakesTheLateReply) {
  // The reply is held back longer than the first wait of 0 but far less than the second of 10000
  // ms, so the two steps see a timeout and then the answer.
  m_storage->SetFault(qb::peer::kWillBackup, TestStorage::Fault::LateReply, 1500);
  CRequestState state(m_messenger.get());
  auto request = WillBackup();
  state.Set(request.get(), mtWillBackupResponse, Ticket("test ticket"));
  state.SetWaitMs(0);
  EXPECT_TRUE(state.Step());
  EXPECT_TRUE(state.IsSent());
  EXPECT_EQ(Brellix_CppComm::kMsgTimeout, state.GetResult());
  EXPECT_EQ(1, state.GetWaitCount());

  state.SetWaitMs(10000);
  EXPECT_FALSE(state.Step());
  EXPECT_EQ(2, state.GetWaitCount());
  EXPECT_NE(nullptr, state.GetReply());
  // A timeout does not send again: the request stays open under its old registration, and a second
  // copy would make the server handle it twice.
  EXPECT_EQ(1u, Received(qb::peer::kWillBackup).size());
}

TEST_F(RequestState, ARequestWhoseConnectionWasLostGoesOutAgainOnTheNewOne) {
  // The server takes the request and then drops the connection, so no reply can come for it any
  // more. That is why this case, unlike a timeout, needs a second send, and the server sees two
  // requests.
  m_storage->SetFault(qb::peer::kWillBackup, TestStorage::Fault::Close);
  CRequestState state(m_messenger.get());
  auto request = WillBackup();
  state.Set(request.get(), mtWillBackupResponse, Ticket("test ticket"));
  EXPECT_TRUE(state.Step());  // the loss wakes the wait at once
  EXPECT_EQ(1, state.GetWaitCount());

  ASSERT_EQ(0, m_messenger->Connect());
  EXPECT_FALSE(state.Step());
  EXPECT_NE(nullptr, state.GetReply());
  EXPECT_EQ(2u, Received(qb::peer::kWillBackup).size());
}

TEST_F(RequestState, OneWayIsDoneWhenSentAndAClearedStateSendsNothing) {
  CRequestState state(m_messenger.get());
  CRefPtr<CTransferComplete> complete(new CTransferComplete("test ticket", "XFER-0"));
  state.SetOneWay(complete.get());
  EXPECT_FALSE(state.Step());
  EXPECT_TRUE(state.IsSent());
  EXPECT_EQ(0, state.GetWaitCount());
  // Being sent means only that the message was written, so the server's copy has to be waited for.
  ASSERT_TRUE(m_storage->WaitForCount(qb::peer::kTransferComplete, 1, 5000));

  state.Clear();
  EXPECT_TRUE(state.IsEmpty());
  EXPECT_FALSE(state.Step());
  // Without a messenger, Step returns false although a request is set and nothing was sent. A
  // false return alone therefore does not prove that a reply is there.
  CRequestState detached;
  auto request = WillBackup();
  detached.Set(request.get(), mtWillBackupResponse);
  EXPECT_FALSE(detached.Step());
  EXPECT_EQ(0, detached.GetSendCount());
}

}  // namespace
