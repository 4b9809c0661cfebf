// A whole client session against the test peer: start, BackingUp, jobs, PING, a server
// command, pause and resume through the facade, and a clean stop.
#include "ClientFixture.h"

namespace {

using namespace qb::test;
using qb::peer::PeerMessage;
using qb::peer::ToHex;

using ClientSession = ClientFixture;

TEST_F(ClientSession, RunsJobsAnswersPingPausesResumesAndStopsWithNoThreadLeft) {
  TraceCapture trace;
  ASSERT_TRUE(StartAndReachBackingUp());
  EXPECT_EQ(csBackingUp, m_client.GetState());
  // The road: log-in, entering storage, then BackingUp announced by the scheduler.
  const std::vector<int32_t> road = m_events->States();
  ASSERT_GE(road.size(), 3u);
  EXPECT_EQ((std::vector<int32_t>{csAuthorizing, csEnteringStorage, csBackingUp}),
            std::vector<int32_t>(road.end() - 3, road.end()));
  EXPECT_EQ(1u, m_storage->Count(qb::peer::kEnterStorage));

  EXPECT_NE(GUID{}, Backup("/home/u/a.txt", "+,+,0"));
  Backup("/home/u/b.txt", "0");
  ASSERT_TRUE(m_events->WaitForCompleted(2));
  for (const ClientEvents::Job& job : m_events->Completed()) EXPECT_EQ(jrCompletedOk, job.result) << job.path;
  EXPECT_EQ((std::vector<std::string>{"/home/u/a.txt", "/home/u/b.txt"}), m_events->Started());
  EXPECT_EQ(0, m_client.GetJobCount());

  // PING is answered at once with code 1 and no text, under the command's id.
  const int32_t ping = m_storage->SendServerCommand("ping");
  PeerMessage ack;
  ASSERT_TRUE(m_storage->WaitForAck(ping, 5000, ack));
  EXPECT_EQ(ToHex(qb::peer::PeerWriter().Header(1035, 1, ping).Int32(1).String("").Data()), ToHex(ack.raw));
  EXPECT_TRUE(m_host.ServerMessages().empty());
  const int32_t command = m_storage->SendServerCommand("UPLOAD_LOGS");
  ASSERT_TRUE(WaitUntil([&] { return !m_host.ServerMessages().empty(); }));
  EXPECT_EQ((std::vector<std::pair<int32_t, std::string>>{{command, "UPLOAD_LOGS"}}), m_host.ServerMessages());
  m_client.AckServerCommand(0, "Generic Ack", command);
  ASSERT_TRUE(m_storage->WaitForAck(command, 5000, ack));
  EXPECT_EQ((std::vector<int64_t>{0}), ack.numbers);
  EXPECT_EQ((std::vector<std::string>{"Generic Ack"}), ack.strings);

  // Pause: a normal backup waits in the hold queue, an immediate one runs; the server is told.
  m_client.PauseBackup();
  ASSERT_TRUE(WaitUntil([&] { return !m_storage->Bags().empty(); }));
  EXPECT_EQ(1, m_storage->Bags().back().at("IsSuspended").number);
  Backup("/home/u/held.txt", "0");
  Backup("/home/u/now.txt", "0", 1);
  ASSERT_TRUE(m_events->WaitForCompleted(3));
  EXPECT_EQ("/home/u/now.txt", m_events->Completed().back().path);
  EXPECT_EQ(1, m_client.IsBackupQueued("/home/u/held.txt"));
  EXPECT_EQ(1, m_client.GetJobCount());

  m_client.ResumeBackup();
  ASSERT_TRUE(m_events->WaitForCompleted(4));
  EXPECT_EQ("/home/u/held.txt", m_events->Completed().back().path);
  ASSERT_TRUE(WaitUntil([&] { return m_storage->Bags().size() >= 2; }));
  const qb::peer::PeerBag resumed = m_storage->Bags().back();
  EXPECT_EQ(0, resumed.at("IsSuspended").number);
  const std::vector<std::string>& jobq = resumed.at("JobQ").list;
  ASSERT_EQ(4u, jobq.size());
  EXPECT_EQ("main job queue: njobs: 1 active: none", jobq[0]);
  EXPECT_EQ(0u, jobq[1].find("jobid: "));
  EXPECT_EQ("    path: /home/u/held.txt", jobq[2]);
  EXPECT_EQ("hold job queue: njobs: 0 active: none", jobq[3]);

  m_client.Stop();
  EXPECT_TRUE(ClientThreads().empty());

  // Every storage request carried the ticket; no trace line did.
  EXPECT_TRUE(trace.Contains("CRemoteStorage::Enter"));
  EXPECT_FALSE(trace.Contains(kTicket));
  EXPECT_FALSE(trace.Contains(m_host.GetAccountSecret()));
}

TEST_F(ClientSession, StartedPausedHoldsNormalWorkUntilResumed) {
  ASSERT_TRUE(StartAndReachBackingUp(1));
  Backup("/home/u/c.txt", "0");
  ASSERT_TRUE(WaitUntil([&] { return m_client.IsBackupQueued("/home/u/c.txt") == 1; }));
  EXPECT_FALSE(m_events->WaitForCompleted(1, 100));
  m_client.ResumeBackup();
  ASSERT_TRUE(m_events->WaitForCompleted(1));
  EXPECT_EQ(jrCompletedOk, m_events->Completed()[0].result);
}

}  // namespace
