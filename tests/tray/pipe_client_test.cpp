/*
 * Runs the tray's pipe client against a scripted service and counts which callbacks reach the
 * listener. Each test gives the listener its client pointer before Start, so that OnConnection can
 * answer with a hello, and the welcome is then the first message counted. The tests wait on that
 * count before going on, because connecting does not finish within Start. Together they pin down
 * which listener is called, when SendMessage refuses, and which messages are dropped before the
 * listener sees them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "common/ipc/BusMsgTypes.h"
#include "support/FakeService.h"
#include "support/WaitUntil.h"
#include "tray/uiclient/CPipeClient.h"

using namespace qb::test;

namespace {

// Counts the client's callbacks; says hello on every connection when given the client.
class CountingListener : public CCommListener {
 public:
  // Atomic because callbacks may arrive off the test thread while WaitUntil polls these counts.
  std::atomic<int> connections{0}, lost{0}, closed{0}, messages{0};
  CClient* client = nullptr;

  void OnConnection(const std::string& id) override {
    ++connections;
    if (!client) return;
    CRefPtr<CBusMsg> hello(new CBusMsg(MSG_HELLO));
    hello->AddString(id);
    hello->AddInt(0);
    client->SendMessage(hello.get());
  }
  void OnConnectionLost(const std::string&) override { ++lost; }
  void OnConnectionClosed(const std::string&) override { ++closed; }
  void OnMessage(const std::string&, const qb::platform::PeerCredentials&, CRefPtr<CBusMsg>) override { ++messages; }
};

TEST(PipeClientTest, StartKeepsTheFirstListenerAndStopCallsOnlyWhenRunning) {
  FakeService fake;
  CountingListener first, second;
  CPipeClient client(fake.PipePath());
  first.client = &client;

  CRefPtr<CBusMsg> noop(new CBusMsg(MSG_NOOP));
  noop->AddString(client.GetName());
  EXPECT_EQ(client.SendMessage(noop.get()), 0) << "no connection yet";
  client.Stop(1000);
  EXPECT_EQ(first.closed.load(), 0) << "a client that does not run calls no listener";

  EXPECT_EQ(client.Start(&first), 1);
  // A second Start also returns 1, but leaves the first listener in place, as the zero counts of
  // second show below.
  EXPECT_EQ(client.Start(&second), 1);
  // The service starts after the client, so the client has to keep trying until the pipe exists.
  ASSERT_TRUE(fake.Start());
  ASSERT_TRUE(WaitUntil([&] { return first.messages.load() >= 1; }));  // the welcome
  EXPECT_EQ(first.connections.load(), 1);
  EXPECT_EQ(second.connections.load() + second.messages.load(), 0);
  EXPECT_NE(client.SendMessage(noop.get()), 0);

  client.Stop(5000);
  EXPECT_EQ(client.IsRunning(), 0);
  EXPECT_EQ(first.closed.load(), 1);
  EXPECT_TRUE(WaitUntil([&] { return fake.Clients().empty(); }));
  EXPECT_EQ(client.SendMessage(noop.get()), 0);
}

TEST(PipeClientTest, AMessageWithoutASenderIsDropped) {
  FakeService fake;
  ASSERT_TRUE(fake.Start());
  CountingListener listener;
  CPipeClient client(fake.PipePath());
  listener.client = &client;
  ASSERT_EQ(client.Start(&listener), 1);
  // Waiting for the welcome first fixes the count at 1, so an extra message below would show as 2.
  ASSERT_TRUE(WaitUntil([&] { return listener.messages.load() == 1; }));
  CRefPtr<CBusMsg> anonymous(new CBusMsg(MSG_SERVER_MESSAGE));
  // Neither a missing connection and message nor a message without a sender string may reach the
  // listener.
  client.OnPipeMessage(nullptr, nullptr);
  CRefPtr<CPipeConnection> connection(new CPipeConnection(nullptr, "x", fake.PipePath()));
  client.OnPipeMessage(connection.get(), std::move(anonymous));
  EXPECT_EQ(listener.messages.load(), 1);
}

}  // namespace
