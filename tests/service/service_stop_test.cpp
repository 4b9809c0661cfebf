// The service's stop while a server holds a request up: the stop cuts the requests, every
// worker ends in time, nothing is freed under a thread and the catalogue is written.
#include <cstdio>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ServerPeers.h"
#include "catalog/CFileList.h"
#include "client/assembly/CBackupClient.h"
#include "client/comm/MessageTypes.h"
#include "client/protocol/ResultCodes.h"
#include "platform/Clock.h"
#include "platform/File.h"
#include "platform/Roots.h"
#include "service/CEvtLogHelper.h"
#include "service/CJobSourceThread.h"
#include "service/CQBService.h"
#include "service/ServiceGlobals.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

using namespace QuilletBackup_Client;

namespace {

constexpr uint64_t kStopLimitMs = 10000;

// What the server does while the service stops.
enum class Hold { ListingLate, ListingNever, UpdateHandshake, ChunkNever };

struct StopCase {
  const char* name;
  Hold hold;
};

class ServiceStop : public ::testing::TestWithParam<StopCase> {
 protected:
  void SetUp() override {
    qb::test::RemoveTree(qb::platform::ProductDataDir());
    CEvtLogHelper::SetSink([](CEvtLogHelper::EventType, uint32_t, const std::string&) {});
    ASSERT_TRUE(m_peers.Start());
  }
  void TearDown() override {
    if (m_service) {
      m_service->OnStop();
      m_service.reset();
    }
    CEvtLogHelper::SetSink(nullptr);
  }

  // The service started in this process, its client backing up with the peers.
  void StartService() {
    m_service = std::make_unique<CQBService>();
    char program[] = "QBService";
    char noLog[] = "-nolog";
    char* argv[] = {program, noLog, nullptr};
    m_service->OnArgsProcessed(2, argv);
    m_peers.Provision(*g_regSettings.Get());
    ASSERT_EQ(m_service->OnInitialize(), 1);
    ASSERT_TRUE(qb::test::WaitUntil(
        [] {
          CJobSourceThread* jobSource = g_jobSourceThread.Get();
          CBackupClient* client = jobSource ? jobSource->GetBackupClient() : nullptr;
          return client && client->GetState() == csBackingUp;
        },
        60000));
  }

  bool PeerGot(int32_t type) {
    for (const qb::peer::PeerMessage& message : m_peers.storagePeer->Messages()) {
      if (message.type == type) return true;
    }
    return false;
  }

  qb::test::ServerPeers m_peers;
  std::unique_ptr<CQBService> m_service;
};

}  // namespace

TEST_P(ServiceStop, EndsInTimeAndWritesTheCatalogue) {
  const std::string catalogue = qb::platform::ProductDataDir() + "BackupData1.dat";
  qb::peer::TestPeer web(m_peers.IssueServer());
  switch (GetParam().hold) {
    case Hold::ListingLate:
      m_peers.storage->SetFault(mtGetListing, qb::peer::TestStorage::Fault::LateReply, 60000);
      break;
    case Hold::ListingNever:
      m_peers.storage->SetFault(mtGetListing, qb::peer::TestStorage::Fault::Stall);
      break;
    case Hold::UpdateHandshake:
      web.SetHandshakeStall(true);
      ASSERT_TRUE(web.Start());
      break;
    case Hold::ChunkNever:
      m_peers.storage->SetFault(mtTransferChunk, qb::peer::TestStorage::Fault::Stall);
      break;
  }
  ASSERT_NO_FATAL_FAILURE(StartService());
  CJobSourceThread* jobSource = g_jobSourceThread.Get();
  if (GetParam().hold == Hold::UpdateHandshake) {
    jobSource->OnServerMessage(1, "FORCE_UPGRADE_CLIENT https://localhost:" + std::to_string(web.Port()) +
                                      "/QBUpdate.bin 0 2");
    ASSERT_TRUE(qb::test::WaitUntil([&] { return web.Accepted() >= 1; }, 30000));
  } else if (GetParam().hold == Hold::ChunkNever) {
    // A backup whose first chunk the server takes and never answers.
    const std::string path = qb::platform::UnderRoot("/data/held.bin");
    ASSERT_TRUE(qb::platform::MakeDirs(qb::platform::UnderRoot("/data"), 0755));
    ASSERT_TRUE(qb::test::WriteTextFile(path, std::string(300000, 'h')));
    ASSERT_TRUE(g_fileList.Get()->AddItem(path, 0));
    ASSERT_TRUE(qb::test::WaitUntil([&] { return PeerGot(mtTransferChunk); }, 60000));
  } else {
    // Asked again while the storage connection is still being entered (then it fails at once).
    // On a loaded machine the job source can still be inside an earlier request when the wait
    // ends: the stop below must end in time then too.
    uint64_t asked = 0;
    const bool held = qb::test::WaitUntil(
        [&] {
          if (PeerGot(mtGetListing)) return true;
          if (qb::platform::MonotonicMs() - asked > 1000) {
            jobSource->PostGetFileList(0, "Global\\ws_desk_QBTray_9");
            asked = qb::platform::MonotonicMs();
          }
          return false;
        },
        30000);
    if (!held) std::fprintf(stderr, "the listing request had not reached the peer; stopping all the same\n");
  }

  const uint64_t start = qb::platform::MonotonicMs();
  m_service->OnStop();
  const uint64_t took = qb::platform::MonotonicMs() - start;
  EXPECT_LT(took, kStopLimitMs);
  EXPECT_FALSE(g_jobSourceThread || g_fileList || g_regSettings) << "every worker ended and its objects went";
  m_service.reset();

  CFileList reloaded;
  EXPECT_EQ(reloaded.LoadFromFile(catalogue, true), 0);
}

INSTANTIATE_TEST_SUITE_P(ServerHolds, ServiceStop,
                         ::testing::Values(StopCase{"ListingReplyHeld60s", Hold::ListingLate},
                                           StopCase{"ListingNeverAnswered", Hold::ListingNever},
                                           StopCase{"UpdateHandshakeNeverCompletes", Hold::UpdateHandshake},
                                           StopCase{"ChunkNeverAnswered", Hold::ChunkNever}),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return info.param.name; });
