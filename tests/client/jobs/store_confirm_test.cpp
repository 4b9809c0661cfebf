// How a backup job of either generation learns that the server stored what it sent: an answer,
// on the connection its finish was answered on, to any request sent after its
// TransferComplete confirms the store without a request of its own; without one in time the
// job asks about the file, and an answer that lists another version, or a connection that
// ended first without the version stored, sends the file again.
#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "BackupJobFixture.h"
#include "client/comm/MessageTypes.h"
#include "client/protocol/CGetFileStatus.h"
#include "support/TraceCapture.h"

namespace {

using namespace QuilletBackup_Client;
using qb::test::ClientEvents;

enum class Then { LaterAnswer, NoAnswer, OtherVersionListed, ConnectionEnded };

struct ConfirmCase {
  const char* name;
  int second;  // the second-generation job
  Then then;
  int confirmWaitMs;
  int confirmIdleMs;  // of it, the time a later request may take to go out at all
  size_t transfers;  // StartTransfer requests the file needs
  size_t confirmAsks;  // GetFileStatus requests of the file after its first TransferComplete
  const char* traced;  // a line the job traces on the way, or null
};

void PrintTo(const ConfirmCase& c, std::ostream* out) { *out << c.name; }

class StoreConfirm : public qb::test::BackupJobFixture, public ::testing::WithParamInterface<ConfirmCase> {
 protected:
  void TearDown() override {
    m_storage->SetBeforeFinish(nullptr);
    BackupJobFixture::TearDown();
  }
  // GetFileStatus requests that name path, in the order they came.
  size_t StatusAsks(const std::string& path) {
    size_t n = 0;
    for (const auto& m : Sent(qb::peer::kGetFileStatus)) n += m.strings.size() > 1 && m.strings[1] == path;
    return n;
  }
  // Asks the server, on the job's connection, about a file no job sends.
  void AskAboutAnotherFile() {
    CRefPtr<CGetFileStatus> request(new CGetFileStatus(qb::test::kTicket, m_files.File("elsewhere")));
    int result = 0;
    int sent = 0;
    Brellix_CppComm::CMessage* reply =
        m_mgr->GetStorage().GetMessenger().SendAndReceive(request.get(), mtGetFileStatusResponse, result, sent, 20000);
    EXPECT_NE(nullptr, reply) << result;
    if (reply) reply->Release();
  }

  qb::test::TraceCapture m_trace;
};

TEST_P(StoreConfirm, TheStoreIsConfirmedByALaterAnswerOrByAskingAndNeverOnAListingOfAnotherVersion) {
  const ConfirmCase& c = GetParam();
  m_storeConfirmMs = c.confirmWaitMs;
  m_storeConfirmIdleMs = c.confirmIdleMs;
  Configure();
  ASSERT_TRUE(StartAndReachBackingUp());
  const std::string data = qb::test::MakeData(2 * kUploadChunkSize + 17, 71);
  const std::string path = WriteFile("kept.bin", data);
  // Before the file's first confirmation is asked, what the job asked about it.
  const size_t asksBefore = c.second ? 1 : 0;
  std::atomic<size_t> finishes{0};
  if (c.then == Then::OtherVersionListed) {
    // From the first finish on, the server lists another version of the file; from the
    // second, the one it holds.
    m_storage->SetBeforeFinish([&](const std::string& finished) {
      if (finished != path) return;
      if (finishes++ == 0) {
        qb::peer::PeerVersion other;
        other.size = 5;
        other.version = 1;
        other.lastWriteTime = 130000000000000000;
        m_storage->SetFileStatus(path, 0, {other});
      } else {
        m_storage->ClearFileStatus(path);
      }
    });
  }
  if (c.then == Then::ConnectionEnded) m_storage->DropAfterFinishOf(path);
  std::thread other;
  if (c.then == Then::LaterAnswer) {
    other = std::thread([&] {
      ASSERT_TRUE(m_storage->WaitForCount(qb::peer::kTransferComplete, 1, 20000));
      AskAboutAnotherFile();
    });
  }

  const ClientEvents::Job job = RunBackup(path, 0, 0, c.second);
  if (other.joinable()) other.join();
  EXPECT_EQ(jrCompletedOk, job.result);
  EXPECT_EQ(c.transfers, Sent(qb::peer::kStartTransfer).size());
  EXPECT_EQ(asksBefore + c.confirmAsks, StatusAsks(path));
  const auto versions = m_storage->Versions(path);
  ASSERT_FALSE(versions.empty());
  EXPECT_EQ(data, versions[0].data);
  if (c.traced) {
    EXPECT_TRUE(m_trace.Contains(c.traced)) << c.traced;
  }
}

// A later answer is waited for long enough that asking instead would show; with no later
// request out, a wait this long would outlast the job's own bound.
constexpr int kLongWaitMs = 20000;
constexpr int kEndlessMs = 600000;

INSTANTIATE_TEST_SUITE_P(
    EachGeneration, StoreConfirm,
    ::testing::Values(
        ConfirmCase{"LaterAnswer", 0, Then::LaterAnswer, kLongWaitMs, kLongWaitMs, 1, 0, nullptr},
        ConfirmCase{"LaterAnswer2", 1, Then::LaterAnswer, kLongWaitMs, kLongWaitMs, 1, 0, nullptr},
        ConfirmCase{"NoAnswer", 0, Then::NoAnswer, 0, 0, 1, 1, nullptr},
        ConfirmCase{"NoAnswer2", 1, Then::NoAnswer, 0, 0, 1, 1, nullptr},
        ConfirmCase{"NoLaterRequest", 0, Then::NoAnswer, kEndlessMs, 0, 1, 1, nullptr},
        ConfirmCase{"NoLaterRequest2", 1, Then::NoAnswer, kEndlessMs, 0, 1, 1, nullptr},
        ConfirmCase{"OtherVersionListed", 0, Then::OtherVersionListed, 0, 0, 2, 2,
                    "the server lists another version after the transfer: it is sent again"},
        ConfirmCase{"OtherVersionListed2", 1, Then::OtherVersionListed, 0, 0, 2, 2,
                    "the server lists another version after the transfer: it is sent again"},
        ConfirmCase{"ConnectionEnded", 0, Then::ConnectionEnded, 0, 0, 2, 2,
                    "the server does not hold this version: it is sent again"},
        ConfirmCase{"ConnectionEnded2", 1, Then::ConnectionEnded, 0, 0, 2, 2,
                    "the server does not hold this version: it is sent again"}),
    [](const ::testing::TestParamInfo<ConfirmCase>& info) { return std::string(info.param.name); });

}  // namespace
