/*
 * Exercises file status queries from the client side against a scripted service: answers that come
 * out of order, late or not at all, and connections reset while queries run. A query returns the
 * status and fills in the flags, and gives 0 for both when no answer came in time. A full wait
 * that runs out marks the connection as lost, while a short wait given by the caller does not. The
 * last test covers the one interface a process shares.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "UiClientFixture.h"
#include "common/ipc/BusMsgTypes.h"
#include "platform/Clock.h"
#include "support/TraceCapture.h"
#include "tray/uiclient/CServiceInterfaceSingleton.h"

using namespace qb::test;

namespace {

class FileStatusTest : public UiClientTest {};

TEST_F(FileStatusTest, EightThreadsAnsweredOutOfOrderEachGetTheirOwn) {
  auto ui = Connect();
  constexpr int kThreads = 8;
  for (int i = 0; i < kThreads; ++i) {
    // The script holds the status, the flags, the delay before the answer and whether an answer is
    // sent at all. Files 1 and 5 share status 1, so it is the flags, 1 and 5, that would betray
    // swapped answers.
    fake.SetStatus("/home/tester/f" + std::to_string(i), StatusScript{i % 4, i, 0, true});
  }
  for (int round = 0; round < 3; ++round) {
    fake.ReverseStatusAnswers(kThreads);
    // No script gives -1, so a query that wrote nothing shows. Each thread writes only its own
    // elements, and they are read after the joins, so no lock is needed.
    std::vector<int32_t> status(kThreads, -1), flags(kThreads, -1);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] { status[i] = ui->GetFileStatus("/home/tester/f" + std::to_string(i), &flags[i]); });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
      EXPECT_EQ(status[i], i % 4) << i;
      EXPECT_EQ(flags[i], i) << i;
    }
  }
  EXPECT_EQ(ui->IsConnected(), 1);
}

TEST_F(FileStatusTest, AnAnswerAfterAShortWaitIsDroppedAndCostsNothing) {
  TraceCapture trace;
  auto ui = Connect();
  fake.SetStatus("/late", StatusScript{2, 1, 300, true});
  fake.SetStatus("/now", StatusScript{3, 4, 0, true});
  int32_t flags = -1;
  const uint64_t start = qb::platform::MonotonicMs();
  // The answer takes 300 ms and the caller waits 20, so the query gives up with 0 and sets the
  // flags to 0 instead of leaving them at -1.
  EXPECT_EQ(ui->GetFileStatus("/late", &flags, 20), 0);
  EXPECT_LT(qb::platform::MonotonicMs() - start, uint64_t{kFileStatusWaitMs});
  EXPECT_EQ(flags, 0);
  EXPECT_EQ(ui->IsConnected(), 1) << "a short wait is no time-out";
  // The late answer has to arrive before the next query, which shows that it is not taken for that
  // query's own.
  ASSERT_TRUE(WaitUntil([&] { return trace.Contains("no query waits for this reply; dropped"); }));
  EXPECT_EQ(ui->GetFileStatus("/now", &flags), 3);
  EXPECT_EQ(flags, 4);
  EXPECT_EQ(ui->GetFileStatus("/now", nullptr), 3);
}

TEST_F(FileStatusTest, ATimeOutRebuildsTheConnectionOnlyAfterThirtySeconds) {
  TraceCapture trace;
  // The test's own clock, which moves only when the test adds to it. It is declared before ui
  // because the options refer to it for as long as the interface lives.
  std::atomic<uint64_t> tick{5000000};
  CServiceInterfaceOptions options = Fast();
  options.statusWaitMs = 200;
  options.tickMs = [&] { return tick.load(); };
  auto ui = Connect(options);
  fake.SetStatus("/stuck", StatusScript{2, 0, 0, false});
  fake.SetDefaultStatus(StatusScript{2, 1, 0, true});

  int32_t flags = -1;
  // This query uses the full wait of 200 ms in real time; running out of it is what drops the
  // connection.
  EXPECT_EQ(ui->GetFileStatus("/stuck", &flags), 0);
  EXPECT_TRUE(trace.Contains("CQBServiceInterface::SendSyncMessage() TIMEOUT WAITING !@!!"));
  EXPECT_EQ(ui->IsConnected(), 0);
  // Not connected: answered at once with nothing, and requests are refused.
  EXPECT_EQ(ui->GetFileStatus("/a", &flags), 0);
  EXPECT_EQ(flags, 0);
  EXPECT_EQ(ui->BackThisUp("/a"), -1);

  // 29 s after the time-out is too early to rebuild; the 2 s added next make it 31.
  tick += 29000;
  EXPECT_EQ(ui->GetFileStatus("/a", &flags), 0);
  EXPECT_FALSE(trace.Contains("Resetting Service Connection"));
  tick += 2000;
  EXPECT_EQ(ui->GetFileStatus("/a", &flags, 20), 0);
  EXPECT_FALSE(trace.Contains("Resetting Service Connection")) << "a short wait never rebuilds";
  // The query that starts the rebuild does not wait for it and still returns 0.
  EXPECT_EQ(ui->GetFileStatus("/a", &flags), 0);
  EXPECT_EQ(trace.Count("Resetting Service Connection"), 1u);
  // The first hello came from Connect, the second from the rebuilt connection.
  ASSERT_TRUE(fake.WaitFor(MSG_HELLO, 2));
  ASSERT_TRUE(WaitUntil([&] { return ui->IsConnected() == 1; }));
  EXPECT_EQ(ui->GetFileStatus("/a", &flags), 2);
  EXPECT_EQ(flags, 1);
  EXPECT_EQ(ui->GetFileStatus("/a", &flags), 2);
  EXPECT_EQ(trace.Count("Resetting Service Connection"), 1u);
}

TEST_F(FileStatusTest, ResetsRacingQueriesAndRequests) {
  CServiceInterfaceOptions options = Fast();
  options.statusWaitMs = 500;
  auto ui = Connect(options);
  fake.SetDefaultStatus(StatusScript{2, 0, 0, true});
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      while (!done.load()) {
        const int32_t status = ui->GetFileStatus("/home/tester/r" + std::to_string(i), nullptr);
        // A query caught by a reset gives 0, an answered one the scripted 2; any other value would
        // be a mixed-up reply.
        EXPECT_TRUE(status == 0 || status == 2) << status;
        ui->BackupAsap("/home/tester/r");
      }
    });
  }
  // Kept in a flag instead of an ASSERT: returning early would destroy threads not yet joined,
  // which ends the program.
  bool answeredAfterEachReset = true;
  for (int i = 0; i < 6 && answeredAfterEachReset; ++i) {
    ui->ResetServiceConnection();
    // More than ten further queries must reach the service after each reset, so the threads are
    // seen to carry on.
    const size_t before = fake.Count(MSG_GET_FILE_STATUS);
    answeredAfterEachReset = WaitUntil([&] { return fake.Count(MSG_GET_FILE_STATUS) > before + 10; });
  }
  done = true;
  for (auto& t : threads) t.join();
  EXPECT_TRUE(answeredAfterEachReset);
  EXPECT_EQ(ui->GetFileStatus("/home/tester/r0", nullptr), 2);
}

TEST_F(FileStatusTest, TheExtensionHasOneInterfacePerProcessUnlessBlocked) {
  // The count only feeds traces and is never reset; it is compared with its start.
  const int users = CServiceInterfaceSingleton::GetUserCount();
  CServiceInterfaceSingleton::SetBlocked(true);
  // While blocked, AddRef neither creates an interface nor counts, so no Release is owed for it.
  CServiceInterfaceSingleton::AddRef();
  EXPECT_EQ(CServiceInterfaceSingleton::Get(), nullptr);
  EXPECT_EQ(CServiceInterfaceSingleton::GetUserCount(), users);
  CServiceInterfaceSingleton::SetBlocked(false);

  for (int i = 0; i < 3; ++i) CServiceInterfaceSingleton::AddRef();
  std::shared_ptr<CQBServiceInterface> service = CServiceInterfaceSingleton::Get();
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(CServiceInterfaceSingleton::GetUserCount(), users + 3);
  ASSERT_TRUE(WaitUntil([&] { return service->IsConnected() == 1; }));
  EXPECT_EQ(fake.Count(MSG_HELLO), 1u);
  EXPECT_EQ(service->GetFileStatus("/", nullptr), 0);
  EXPECT_EQ(CQBServiceInterface::IsNetworkDrive("/"), 0);
  // The reference held here is given up first, or it would keep the interface alive past Release.
  service.reset();
  // One Release ends the interface after three AddRefs: the user count does not decide its
  // lifetime.
  CServiceInterfaceSingleton::Release();
  EXPECT_EQ(CServiceInterfaceSingleton::Get(), nullptr);
  EXPECT_TRUE(WaitUntil([&] { return fake.Clients().empty(); })) << "goodbye at release";
}

}  // namespace
