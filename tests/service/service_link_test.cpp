// The built QBService against the test peer whose servers stop answering while its
// connections stay open, as a stopped server process does: what the user programs are told
// of the link to the backup servers.
#include <gtest/gtest.h>

#include <string>

#include "ServiceProgram.h"
#include "common/ipc/BusMsgTypes.h"
#include "support/WaitUntil.h"

using qb::test::WaitUntil;

namespace {

class ServiceLink : public qb::test::ServiceProgramTest {
 protected:
  // The link item of reply 19 (item 17, printed at index 18); -1 without a reply.
  int Link() {
    const qb::test::PipeItems items = Ask({"18"}).First();
    return items.size() > 18 && items[0] == "19" ? std::stoi(items[18]) : -1;
  }

  void Silence(bool on) {
    m_program.peers.brokerPeer->SetSilent(on);
    m_program.peers.storagePeer->SetSilent(on);
  }

  // The servers stop answering: within a few ServerAnswerSecs the link shows as unreachable,
  // and as up again once they answer.
  void ExpectSilenceShown() {
    Silence(true);
    EXPECT_TRUE(WaitUntil([&] { return Link() == kServerLinkUnreachable; }, 30000))
        << "the link showed as up while the servers did not answer";
    Silence(false);
    EXPECT_TRUE(WaitUntil([&] { return Link() == kServerLinkConnected; }, 60000)) << m_program.Output();
  }
};

TEST_F(ServiceLink, ServersThatStopAnsweringShowAsUnreachableAndAsUpOnceTheyAnswerAgain) {
  constexpr int32_t kFileStatus = 1015;
  StoreValue("Connection", "ServerAnswerSecs", "dword:00000002");
  StoreValue("State", "JTWakeupMsNormal", "dword:000000c8");
  ASSERT_TRUE(StartService()) << m_program.Output();
  ASSERT_TRUE(WaitUntil([&] { return Link() == kServerLinkConnected; }, 60000)) << m_program.Output();
  // Nothing to back up: the servers are asked something now and then, and answer.
  const size_t asked = m_program.peers.storage->Count(kFileStatus);
  EXPECT_TRUE(m_program.peers.storage->WaitForCount(kFileStatus, asked + 1, 30000)) << "the quiet link was not tried";
  EXPECT_EQ(Link(), kServerLinkConnected);
  ExpectSilenceShown();
}

TEST_F(ServiceLink, DuringTheStartDelayTheLinkOpenedPausedIsJudgedAsLater) {
  StoreValue("Connection", "ServerAnswerSecs", "dword:00000002");
  StoreValue("State", "JTWakeupMsNormal", "dword:000000c8");
  ASSERT_TRUE(StartService()) << m_program.Output();
  ASSERT_TRUE(WaitUntil([&] { return Link() == kServerLinkConnected; }, 60000)) << m_program.Output();
  ASSERT_EQ(m_program.Stop(), 0);
  // The next start opens the link paused and leaves it so for an hour.
  StoreValue("Settings", "RestartCommDelaySecs", "dword:00000e10");
  ASSERT_TRUE(StartService()) << m_program.Output();
  ASSERT_TRUE(WaitUntil([&] { return Link() == kServerLinkConnected; }, 60000)) << m_program.Output();
  ASSERT_TRUE(WaitUntil([&] { return !m_program.LogLines("Delaying COM start 3600 seconds").empty(); }, 30000))
      << m_program.LogLines("COM start");
  ExpectSilenceShown();
}

}  // namespace
