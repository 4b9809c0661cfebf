/*
 * Runs the pipe server inside the test process against clients that the test thread drives itself,
 * and in two tests against a second process. Clients connect, say hello and are answered by a
 * small listener, which the server calls from its own threads and which records events under a
 * lock. The tests read those records, often after waiting, because the server works concurrently.
 * They cover hello and sender names, size and connection limits, idle time, stopping and
 * restarting, and what reaches the trace. The listener's server pointer must be set before the
 * server starts.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "BusMsgSamples.h"
#include "common/ipc/BusMsgTypes.h"
#include "common/ipc/CPipeConnection.h"
#include "common/ipc/CPipeServer.h"
#include "common/ipc/CSyncBusMsg.h"
#include "platform/Clock.h"
#include "platform/LocalSocket.h"
#include "support/ThreadNames.h"
#include "support/TraceCapture.h"
#include "trace/Trace.h"

extern char** environ;

using namespace qb::test;
using qb::platform::LocalSocket;
using qb::platform::MonotonicMs;
using qb::platform::SleepMs;

namespace {

constexpr uint32_t kWaitMs = 5000;

// Asks pred once before looking at the clock and then again every 2 ms, so it suits conditions
// that other threads bring about. A pred with an effect, such as reaping a child, is not called
// again after it first returns true.
template <class Pred>
bool Eventually(Pred pred, uint32_t ms = kWaitMs) {
  const uint64_t end = MonotonicMs() + ms;
  while (!pred()) {
    if (MonotonicMs() > end) return false;
    SleepMs(2);
  }
  return true;
}

CRefPtr<CBusMsg> Msg(int32_t type, const std::string& sender) {
  CRefPtr<CBusMsg> m(new CBusMsg(type));
  m->AddString(sender);
  return m;
}

// Records what the server reports and answers like a small service: HELLO with WELCOME,
// KEEPALIVE with its own, a status query with a status.
class Listener : public CCommListener {
 public:
  // Not owned. The callbacks send their answers through it, from the first hello on.
  CServer* server = nullptr;
  // Answers hello with the table's sample welcome and leaves status queries to extra.
  bool samples = false;
  // Called last in OnMessage and without the lock held, so it may use the recording helpers or
  // send.
  std::function<void(const std::string&, CBusMsg&)> extra;

  void OnConnection(const std::string& id) override { Record(connections, id); }
  void OnConnectionLost(const std::string& id) override { Record(lost, id); }
  void OnConnectionClosed(const std::string& id) override { Record(closed, id); }
  void OnMessage(const std::string& id, const qb::platform::PeerCredentials& peer, CRefPtr<CBusMsg> message) override {
    const int32_t type = message->GetType();
    // Recorded before any answer goes out: a test that has read the welcome can count the hello at
    // once, without waiting.
    Record(messages, id + "#" + std::to_string(type));
    {
      // The braces end the lock before the sends below, so a slow send does not keep the test
      // thread from the records.
      std::lock_guard<std::mutex> hold(lock);
      peers[id] = peer;
    }
    if (type == MSG_HELLO) {
      server->SendMessage(id, samples ? MakeSample(*FindBusMsgLayout(MSG_WELCOME), kServiceSenderId).get()
                                            : Msg(MSG_WELCOME, kServiceSenderId).get());
    }
    if (type == MSG_KEEPALIVE) server->SendMessage(id, Msg(MSG_KEEPALIVE, kServiceSenderId).get());
    if (type == MSG_GET_FILE_STATUS && !samples) {
      // The query's cookie is copied to index 1 of the reply, where the asking side matches it.
      // Status 2 and flags 4 are the values the first test expects back.
      int32_t cookie = 0;
      message->GetInt(1, cookie);
      CRefPtr<CBusMsg> reply = Msg(MSG_FILE_STATUS, kServiceSenderId);
      reply->AddInt(cookie);
      reply->AddInt(2);
      reply->AddInt(4);
      server->SendMessage(id, reply.get());
    }
    if (extra) extra(id, *message);
  }

  size_t Count(const std::vector<std::string>& list, const std::string& id) {
    std::lock_guard<std::mutex> hold(lock);
    return static_cast<size_t>(std::count(list.begin(), list.end(), id));
  }
  size_t Size(const std::vector<std::string>& list) {
    std::lock_guard<std::mutex> hold(lock);
    return list.size();
  }

  qb::platform::PeerCredentials PeerOf(const std::string& id) {
    std::lock_guard<std::mutex> hold(lock);
    return peers[id];
  }

  std::mutex lock;
  std::vector<std::string> connections, lost, closed, messages;  // guarded by lock
  std::map<std::string, qb::platform::PeerCredentials> peers;      // guarded by lock

 private:
  void Record(std::vector<std::string>& list, const std::string& id) {
    std::lock_guard<std::mutex> hold(lock);
    list.push_back(id);
  }
};

// A client end driven by the test thread.
struct Client {
  Client(const std::string& path, const std::string& clientId)
      : id(clientId), conn(new CPipeConnection(nullptr, clientId, path)) {}
  bool Open() { return conn->Init() == 1; }
  // The sender is separate from the client's own id so that tests can speak in another's name.
  bool Send(int32_t type, const std::string& sender) { return conn->SendMessage(Msg(type, sender).get()) != 0; }
  bool Send(int32_t type) { return Send(type, id); }
  // The second item says whether the client is debugged; 0 leaves it subject to the idle limit.
  bool Hello() {
    CRefPtr<CBusMsg> hello = Msg(MSG_HELLO, id);
    hello->AddInt(0);
    return conn->SendMessage(hello.get()) != 0;
  }
  // Null stands for both a timeout and an ended connection, since error is dropped here; SeesEnd
  // tells them apart.
  CRefPtr<CBusMsg> Next(uint32_t ms = kWaitMs) {
    int error = 0;
    return conn->PollForMessage(error, ms);
  }
  bool Expect(int32_t type) {
    CRefPtr<CBusMsg> m = Next();
    return m && m->GetType() == type;
  }
  // True once the server has closed the connection (messages before the end are skipped).
  bool SeesEnd() {
    const uint64_t end = MonotonicMs() + kWaitMs;
    while (MonotonicMs() < end) {
      int error = 0;
      CRefPtr<CBusMsg> m = conn->PollForMessage(error, 100);
      if (error) return true;
    }
    return false;
  }
  std::string id;
  CRefPtr<CPipeConnection> conn;
};

// Anything the server sent first, such as a welcome, is read and thrown away until Receive reports
// the end or an error.
bool ClosedByServer(LocalSocket& raw) {
  char buf[16384];
  const uint64_t end = MonotonicMs() + kWaitMs;
  while (MonotonicMs() < end) {
    if (raw.WaitReadable(100) == 1 && raw.Receive(buf, sizeof buf) <= 0) return true;
  }
  return false;
}

class PipeServerTest : public ::testing::Test {
 protected:
  // The socket may appear some time after the server's Start returns, so the fixture waits for its
  // path; otherwise a first connect could come too early.
  void Start(CPipeConnection::Clock clock = nullptr, int stepMs = 30000) {
    server = std::make_unique<CPipeServer>(path, std::move(clock), stepMs);
    listener.server = server.get();
    ASSERT_EQ(server->Start(&listener), 1);
    struct stat st {};
    ASSERT_TRUE(Eventually([&] { return stat(path.c_str(), &st) == 0; }));
  }
  // Stops the server while the listener it reports to still exists.
  void TearDown() override {
    if (server) server->Stop();
    server.reset();
  }
  // A client that has said hello and been welcomed.
  std::unique_ptr<Client> Connect(const std::string& program) {
    // After the welcome the server has filed the connection and the listener has recorded it, so
    // tests may check both without waiting.
    auto client = std::make_unique<Client>(path, TestClientId(program));
    EXPECT_TRUE(client->Open());
    EXPECT_TRUE(client->Hello());
    EXPECT_TRUE(client->Expect(MSG_WELCOME)) << program;
    return client;
  }
  // Beyond the round trip, an answer shows that the connection outlived whatever odd message was
  // sent before it.
  bool KeepAliveAnswered(Client& client) { return client.Send(MSG_KEEPALIVE) && client.Expect(MSG_KEEPALIVE); }

  const std::string path = GetServicePipePath();
  Listener listener;
  std::unique_ptr<CPipeServer> server;
};

TEST_F(PipeServerTest, HelloStatusQueryAndGoodbye) {
  Start();
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Mode 0666 leaves the socket itself open to every user, while the folder's 0755 leaves adding
  // or replacing the socket to its owner.
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  ASSERT_EQ(stat(path.substr(0, path.find_last_of('/')).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  auto a = Connect("tray");
  EXPECT_EQ(listener.Count(listener.connections, a->id), 1u);
  EXPECT_EQ(listener.Count(listener.messages, a->id + "#1"), 1u);
  CRefPtr<CConnection> filed = server->FindConnection(a->id);
  ASSERT_TRUE(filed);
  EXPECT_EQ(filed->GetPeer().pid, getpid());
  EXPECT_EQ(filed->GetPeer().uid, getuid());
  filed.reset();
  // The listener hears who sent each message, with the groups of the sender's user.
  const qb::platform::PeerCredentials peer = listener.PeerOf(a->id);
  EXPECT_EQ(peer.pid, getpid());
  EXPECT_EQ(peer.uid, getuid());
  EXPECT_EQ(peer.gid, getgid());
  EXPECT_NE(std::find(peer.groups.begin(), peer.groups.end(), getgid()), peer.groups.end());
  EXPECT_TRUE(KeepAliveAnswered(*a));

  CRefPtr<CSyncBusMsg> query(new CSyncBusMsg(MSG_GET_FILE_STATUS, a->id.c_str()));
  query->AddString("/home/ann/a.txt");
  ASSERT_TRUE(a->conn->SendMessage(query.get()));
  CRefPtr<CBusMsg> reply = a->Next();
  ASSERT_TRUE(reply);
  // No one is waiting yet; the reply is kept for the cookie, and the wait of 0 ms right after must
  // find it.
  EXPECT_TRUE(CSyncBusMsg::DeliverReply(reply.get()));
  CRefPtr<CBusMsg> matched = query->GetCookie()->WaitForReply(0);
  ASSERT_TRUE(matched);
  int32_t status = 0, flags = 0;
  matched->GetInt(2, status);
  matched->GetInt(3, flags);
  EXPECT_EQ(status, 2);
  EXPECT_EQ(flags, 4);

  // A client that vanishes without goodbye is reported closed; one that says goodbye is not.
  auto b = Connect("vanishing");
  b->conn->Close();
  EXPECT_TRUE(Eventually([&] { return listener.Count(listener.closed, b->id) == 1; }));
  EXPECT_FALSE(server->HasConnection(b->id));

  ASSERT_TRUE(a->Send(MSG_GOODBYE));
  EXPECT_TRUE(a->SeesEnd());
  EXPECT_TRUE(Eventually([&] { return !server->HasConnection(a->id); }));
  // Goodbye is handled inside the server: the listener gets neither the message, type 3, nor a
  // closed or lost notice.
  EXPECT_EQ(listener.Count(listener.messages, a->id + "#3"), 0u);
  EXPECT_EQ(listener.Count(listener.closed, a->id) + listener.Size(listener.lost), 0u);
}

TEST_F(PipeServerTest, MalformedInputClosesOnlyThatConnection) {
  Start();
  auto good = Connect("good");
  // Packs 32-bit words lowest byte first, so {4, 1, 9} is a type 4 message announcing one item of
  // kind 9.
  auto bytes = [](std::initializer_list<uint32_t> words) {
    std::string out;
    for (uint32_t w : words) {
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((w >> (8 * i)) & 0xFF));
    }
    return out;
  };
  struct Case {
    const char* what;
    std::string payload;
  } cases[] = {
      {"short header", "abc"},
      {"negative count", bytes({4, 0xFFFFFFFF})},
      {"count past the bytes", bytes({4, 5000, 0})},
      {"unknown item kind", bytes({4, 1, 9})},
      {"text length past the bytes", bytes({4, 1, 3, 0x7FFFFFF0}) + "abc"},
      {"negative block length", bytes({4, 1, 4, 0xFFFFFFF0})},
      {"over 8192 bytes", BytesOf(*Msg(MSG_KEEPALIVE, std::string(9000, 'x')))},
      {"bytes after the last item", BytesOf(*Msg(MSG_KEEPALIVE, "x")) + "z"},
      {"text without its zero", bytes({4, 1, 3, 3}) + "abc"},
      {"text of count 0", bytes({4, 1, 3, 0})},
      {"text with an inner zero", bytes({4, 1, 3, 4}) + std::string("a\0b\0", 4)},
  };
  // Before hello the connection is only pending, afterwards it is filed under its id; both paths
  // must close on bad bytes.
  for (bool afterHello : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (afterHello ? " after hello" : " before hello"));
      const std::string id = TestClientId("raw");
      LocalSocket raw;
      ASSERT_EQ(raw.Connect(path, 1000), 0);
      if (afterHello) {
        CRefPtr<CBusMsg> hello = Msg(MSG_HELLO, id);
        hello->AddInt(0);
        const std::string helloBytes = BytesOf(*hello);
        ASSERT_EQ(raw.Send(helloBytes.data(), helloBytes.size()), 0);
        ASSERT_TRUE(Eventually([&] { return server->HasConnection(id); }));
      }
      ASSERT_EQ(raw.Send(c.payload.data(), c.payload.size()), 0);
      EXPECT_TRUE(ClosedByServer(raw));
      // Later rounds reuse the same id, so the old connection must be gone first or the next hello
      // would be refused as a duplicate.
      EXPECT_TRUE(Eventually([&] { return !server->HasConnection(id) && server->GetPendingCount() == 0; }));
    }
  }
  // A broken filed connection is reported closed, once per case.
  EXPECT_TRUE(Eventually([&] { return listener.Count(listener.closed, TestClientId("raw")) == std::size(cases); }));

  // A message without a text sender is dropped, and the connection goes on.
  CRefPtr<CBusMsg> anonymous(new CBusMsg(MSG_KEEPALIVE));
  anonymous->AddInt(1);
  ASSERT_TRUE(good->conn->SendMessage(anonymous.get()));
  EXPECT_TRUE(KeepAliveAnswered(*good));
  EXPECT_EQ(listener.Size(listener.lost), 0u);
}

TEST_F(PipeServerTest, SizeLimitOfOneMessage) {
  Start();
  auto a = Connect("big");
  const std::string id = a->id;
  auto ofSize = [&](size_t total) {
    // 8 bytes of header, then kind, length and closing zero (9 bytes) for each of the two texts.
    // With an id of 30 letters that is 56, so a total of 8192 leaves 8136 letters of filler.
    const size_t fixed = 8 + (9 + id.size()) + 9;
    CRefPtr<CBusMsg> m = Msg(MSG_BACK_THIS_UP, id);
    m->AddString(std::string(total - fixed, 'p'));
    EXPECT_EQ(BytesOf(*m).size(), total);
    return m;
  };
  ASSERT_TRUE(a->conn->SendMessage(ofSize(8192).get()));
  EXPECT_TRUE(Eventually([&] { return listener.Count(listener.messages, id + "#8") == 1; }));
  // One byte over the limit makes the client's own send return 0, and the keep-alive after it
  // shows that the connection stays usable.
  EXPECT_EQ(a->conn->SendMessage(ofSize(8193).get()), 0);
  EXPECT_TRUE(KeepAliveAnswered(*a));

  // The service's own send of an oversized message fails and loses that client.
  EXPECT_EQ(server->SendMessage(id, ofSize(8193).get()), 0);
  EXPECT_TRUE(Eventually([&] { return listener.Count(listener.lost, id) == 1; }));
  EXPECT_TRUE(a->SeesEnd());
  EXPECT_EQ(server->SendMessage(id, Msg(MSG_NOOP, kServiceSenderId).get()), 0);
}

TEST_F(PipeServerTest, HelloRules) {
  Start();
  auto a = Connect("first");

  // A client whose id does not end with its own process id is closed unheard.
  Client liar(path, "Global\\WinSta0_Default_liar_1");
  ASSERT_TRUE(liar.Open());
  ASSERT_TRUE(liar.Hello());
  EXPECT_TRUE(liar.SeesEnd());
  EXPECT_EQ(listener.Count(listener.connections, liar.id), 0u);

  // A second hello with an id already filed closes the newcomer; the first stays.
  Client twin(path, a->id);
  // The twin comes from this same process, so the process id in its name is right and only the
  // duplicate turns it away.
  ASSERT_TRUE(twin.Open());
  ASSERT_TRUE(twin.Hello());
  EXPECT_TRUE(twin.SeesEnd());
  EXPECT_EQ(listener.Count(listener.connections, a->id), 1u);
  EXPECT_TRUE(KeepAliveAnswered(*a));

  // Before hello nothing is heard; after it, only messages in its own name.
  Client late(path, TestClientId("late"));
  ASSERT_TRUE(late.Open());
  ASSERT_TRUE(late.Send(MSG_KEEPALIVE));
  EXPECT_FALSE(late.Next(200));
  ASSERT_TRUE(late.Hello());
  EXPECT_TRUE(late.Expect(MSG_WELCOME));
  ASSERT_TRUE(late.Send(MSG_KEEPALIVE, a->id));
  EXPECT_FALSE(late.Next(200));
  EXPECT_TRUE(KeepAliveAnswered(late));
  // Three keep-alives were sent: one before hello, one in another's name and one proper, and only
  // the last is heard.
  EXPECT_EQ(listener.Count(listener.messages, late.id + "#4"), 1u);

  // A goodbye in another's name closes only the connection that said it.
  Client stranger(path, TestClientId("stranger"));
  ASSERT_TRUE(stranger.Open());
  ASSERT_TRUE(Eventually([&] { return server->GetPendingCount() == 1; }));
  ASSERT_TRUE(stranger.Send(MSG_GOODBYE, a->id));
  EXPECT_TRUE(stranger.SeesEnd());
  EXPECT_TRUE(server->HasConnection(a->id));
  EXPECT_TRUE(KeepAliveAnswered(*a));

  // One that breaks before hello leaves the pending list at once.
  Client gone(path, TestClientId("gone"));
  ASSERT_TRUE(gone.Open());
  ASSERT_TRUE(Eventually([&] { return server->GetPendingCount() == 1; }));
  gone.conn->Close();
  EXPECT_TRUE(Eventually([&] { return server->GetPendingCount() == 0; }));
  EXPECT_EQ(listener.Size(listener.lost) + listener.Size(listener.closed), 0u);
}

TEST_F(PipeServerTest, IdleClientsAreDroppedAfterAMinute) {
  // Atomic because the test thread moves the clock while the server's threads read it.
  std::atomic<int64_t> now{1000};
  // The 5 ms step makes the server look at the hand-moved clock often, in place of the fixture's
  // usual 30 s.
  Start([&] { return now.load(); }, 5);
  // Sets the clock and waits until the server reports a health check at exactly that time.
  auto atCheck = [&](int64_t t) {
    now = t;
    return Eventually([&] { return server->GetLastHealthCheck() == t; });
  };
  ASSERT_TRUE(Eventually([&] { return server->GetLastHealthCheck() == 1000; }));
  auto quiet = Connect("quiet");
  auto chatty = Connect("chatty");
  Client silent(path, TestClientId("silent"));
  ASSERT_TRUE(silent.Open());
  Client pushy(path, TestClientId("pushy"));
  ASSERT_TRUE(pushy.Open());
  ASSERT_TRUE(Eventually([&] { return server->GetPendingCount() == 2; }));

  ASSERT_TRUE(atCheck(1031));
  EXPECT_EQ(listener.Size(listener.lost), 0u);
  EXPECT_TRUE(KeepAliveAnswered(*chatty));  // active at 1031
  // Talk without a hello earns no time.
  ASSERT_TRUE(pushy.Send(MSG_KEEPALIVE));
  EXPECT_FALSE(pushy.Next(200));

  // 62 seconds without a word: dropped and reported lost; so is one that never said hello.
  ASSERT_TRUE(atCheck(1062));
  // quiet last spoke at 1000 and has been idle for 62 s, past the minute; chatty spoke at 1031 and
  // is only at 31 s.
  EXPECT_TRUE(Eventually([&] { return listener.Count(listener.lost, quiet->id) == 1; }));
  EXPECT_TRUE(quiet->SeesEnd());
  EXPECT_TRUE(silent.SeesEnd());
  EXPECT_TRUE(pushy.SeesEnd());
  EXPECT_EQ(server->GetPendingCount(), 0u);
  EXPECT_TRUE(server->HasConnection(chatty->id));

  // After a ten-minute jump everyone counts as active.
  ASSERT_TRUE(atCheck(1662));
  ASSERT_TRUE(atCheck(1693));
  EXPECT_TRUE(server->HasConnection(chatty->id));
  // The jump from 1062 to 1662 reset chatty's idle time, so it stands at 31 s at 1693 and is
  // dropped only here, at 62 s.
  ASSERT_TRUE(atCheck(1724));
  EXPECT_TRUE(Eventually([&] { return listener.Count(listener.lost, chatty->id) == 1; }));
  EXPECT_EQ(listener.Size(listener.closed), 0u);
}

TEST_F(PipeServerTest, ManyClientsBroadcastAndStop) {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  // Both ends of each connection live in this process and take two descriptors, so the soft limit
  // is raised towards 4096 as far as the hard limit permits.
  if (files.rlim_cur < 4096 && files.rlim_max > files.rlim_cur) {
    files.rlim_cur = std::min<rlim_t>(4096, files.rlim_max);
    setrlimit(RLIMIT_NOFILE, &files);
  }
  Start();
  std::vector<std::unique_ptr<Client>> clients;
  for (size_t i = 0; i < kMaxPipeConnections; ++i) {
    clients.push_back(std::make_unique<Client>(path, TestClientId("c" + std::to_string(i))));
    ASSERT_TRUE(clients.back()->Open()) << i;
    ASSERT_TRUE(clients.back()->Hello()) << i;
  }
  ASSERT_TRUE(Eventually([&] { return server->GetConnectionCount() == static_cast<int>(kMaxPipeConnections); }, 30000));
  for (auto& c : clients) ASSERT_TRUE(c->Expect(MSG_WELCOME));

  // One more is turned away at once.
  Client extra(path, TestClientId("extra"));
  ASSERT_TRUE(extra.Open());
  EXPECT_TRUE(extra.SeesEnd());

  CRefPtr<CBusMsg> notice = Msg(MSG_SERVER_MESSAGE, kServiceSenderId);
  notice->AddString("maintenance tonight");
  server->Broadcast(notice.get());
  for (auto& c : clients) {
    CRefPtr<CBusMsg> got = c->Next();
    ASSERT_TRUE(got);
    EXPECT_EQ(BytesOf(*got), BytesOf(*notice));
  }
  server->Stop();
  for (auto& c : clients) EXPECT_TRUE(c->SeesEnd());
  EXPECT_EQ(listener.Size(listener.closed) + listener.Size(listener.lost), 0u);
}

TEST_F(PipeServerTest, StopClosesEveryConnectionSilentlyAndCanStartAgain) {
  Start();
  std::vector<std::unique_ptr<Client>> filed;
  for (const char* name : {"one", "two", "three"}) filed.push_back(Connect(name));
  Client pending(path, TestClientId("pending"));
  ASSERT_TRUE(pending.Open());
  // The stop must meet a connection that has not said hello, so the test first waits until the
  // server has taken it in.
  ASSERT_TRUE(Eventually([&] { return server->GetPendingCount() == 1; }));

  server->Stop();
  for (auto& c : filed) EXPECT_TRUE(c->SeesEnd());
  EXPECT_TRUE(pending.SeesEnd());
  EXPECT_EQ(listener.Size(listener.closed) + listener.Size(listener.lost), 0u);
  EXPECT_EQ(server->GetConnectionCount(), 0);
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  Client none(path, TestClientId("none"));
  EXPECT_FALSE(none.Open());

  ASSERT_EQ(server->Start(&listener), 1);
  ASSERT_TRUE(Eventually([&] { return access(path.c_str(), F_OK) == 0; }));
  auto again = Connect("again");
  EXPECT_TRUE(KeepAliveAnswered(*again));
}

TEST_F(PipeServerTest, StalledClientCannotHoldTheService) {
  Start();
  auto stalled = Connect("stalled");
  auto other = Connect("other");
  CRefPtr<CBusMsg> notice = Msg(MSG_SERVER_MESSAGE, kServiceSenderId);
  // Long texts fill the socket's buffers after fewer sends. The cap on sent ends the loop should
  // no send ever fail.
  notice->AddString(std::string(1000, 'n'));
  int sent = 0;
  while (server->SendMessage(stalled->id, notice.get()) == 1 && sent < 100000) ++sent;
  EXPECT_LT(sent, 100000) << "a send to a client that reads nothing fails once its time is up";
  EXPECT_TRUE(Eventually([&] { return listener.Count(listener.lost, stalled->id) == 1; }));
  EXPECT_TRUE(KeepAliveAnswered(*other));
}

TEST_F(PipeServerTest, ConcurrentSendsArriveWhole) {
  Start();
  auto a = Connect("reader");
  constexpr int kPerThread = 300;
  auto sender = [&](int thread) {
    for (int i = 0; i < kPerThread; ++i) {
      CRefPtr<CBusMsg> m = Msg(MSG_SERVER_MESSAGE, kServiceSenderId);
      m->AddInt(thread);
      m->AddInt(i);
      // Sizes range from 100 to 3099 and vary with thread and position: thread 1 at i = 70 sends
      // 100 + 3090 % 3000 = 190 letters 'b'. Pieces of two messages mixed together would break the
      // parsing or the fill check.
      m->AddString(std::string(static_cast<size_t>(100 + (i * 37 + thread * 500) % 3000), 'a' + thread));
      ASSERT_EQ(server->SendMessage(a->id, m.get()), 1);
    }
  };
  std::thread t0(sender, 0), t1(sender, 1);
  // Order is expected within one sending thread, not between the two, so each has its own counter.
  int next[2] = {0, 0};
  for (int n = 0; n < 2 * kPerThread; ++n) {
    CRefPtr<CBusMsg> m = a->Next();
    ASSERT_TRUE(m) << n;
    int32_t thread = -1, seq = -1;
    std::string fill;
    m->GetInt(1, thread);
    m->GetInt(2, seq);
    m->GetString(3, fill);
    ASSERT_TRUE(thread == 0 || thread == 1);
    EXPECT_EQ(seq, next[thread]++);
    EXPECT_EQ(fill, std::string(static_cast<size_t>(100 + (seq * 37 + thread * 500) % 3000), 'a' + thread));
  }
  // Joined only after the reading: with no reader at work, the threads could fill the buffers and
  // their sends would fail.
  t0.join();
  t1.join();
}

TEST_F(PipeServerTest, OneUserCannotTakeEverySlot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  Start();
  // The socket is reachable by another user only through folders it may search.
  for (std::string dir = path.substr(0, path.find_last_of('/')); dir.size() > 1; dir.resize(dir.find_last_of('/'))) {
    struct stat st {};
    // Adds search permission for others to folders that lack it, from the socket's folder up to
    // the one just below the root.
    if (stat(dir.c_str(), &st) == 0 && (st.st_mode & 0001) == 0) chmod(dir.c_str(), st.st_mode | 0001);
    if (dir.find_last_of('/') == 0) break;
  }
  // Two pipes keep the processes in step: "h" says the child holds its full share, "g" lets it try
  // one more.
  int toChild[2], toParent[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(toParent), 0);
  pid_t child = fork();
  if (child == 0) {
    // As another user: as many connections as one user may hold, then one more.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    std::vector<std::unique_ptr<LocalSocket>> held;
    for (size_t i = 0; i < kMaxPipeConnectionsPerUser; ++i) {
      held.push_back(std::make_unique<LocalSocket>());
      if (held.back()->Connect(path, 1000) != 0) _exit(3);
    }
    char go = 0;
    if (write(toParent[1], "h", 1) != 1 || read(toChild[0], &go, 1) != 1) _exit(4);
    LocalSocket extra;
    if (extra.Connect(path, 1000) != 0) _exit(5);
    char buf[64];
    // Readable with 0 bytes received is the end of the stream: the server closed this connection
    // without sending anything.
    const bool refused = extra.WaitReadable(5000) == 1 && extra.Receive(buf, sizeof buf) == 0;
    const bool othersKept = held.front()->WaitReadable(0) == 0;
    _exit(refused && othersKept ? 0 : 6);
  }
  char ready = 0;
  ASSERT_EQ(read(toParent[0], &ready, 1), 1);
  // None of the child's connections says hello, so they are counted as pending. Waiting for the
  // full count before "g" makes sure the extra one meets a used-up share.
  EXPECT_TRUE(Eventually([&] { return server->GetPendingCount() == kMaxPipeConnectionsPerUser; }));
  ASSERT_EQ(write(toChild[1], "g", 1), 1);
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the connection past the user's share is closed at once";
  for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) close(fd);
  // Root (and the service's own user) is not held to the share.
  std::vector<std::unique_ptr<Client>> own;
  for (size_t i = 0; i <= kMaxPipeConnectionsPerUser; ++i) own.push_back(Connect("own" + std::to_string(i)));
  EXPECT_EQ(server->GetConnectionCount(), static_cast<int>(kMaxPipeConnectionsPerUser) + 1);
}

TEST_F(PipeServerTest, ControlBytesOfAClientIdNeverReachALogLineRaw) {
  // Static: a trace line of a closing connection may still be on its way into the callback
  // after the callback is taken away.
  static std::mutex traceLock;
  static std::vector<std::string>* lines = nullptr;
  static std::mutex* linesLock = nullptr;
  static std::vector<std::string> captured;
  {
    std::lock_guard<std::mutex> hold(traceLock);
    captured.clear();
  }
  lines = &captured;
  linesLock = &traceLock;
  tbdSetOutputCallback([](int, const char* line) {
    std::lock_guard<std::mutex> hold(*linesLock);
    lines->emplace_back(line);
  });
  Start();
  // Ends in this process's id, so the hello is accepted and the name with its line break and
  // escape sequence does reach the trace.
  const std::string forged = "Global\\x\r\nERROR forged line\x1b[2J_" + std::to_string(getpid());
  Client c(path, forged);
  ASSERT_TRUE(c.Open());
  ASSERT_TRUE(c.Hello());
  EXPECT_TRUE(c.Expect(MSG_WELCOME));
  c.Send(MSG_GOODBYE);
  EXPECT_TRUE(c.SeesEnd());
  tbdSetOutputCallback(nullptr);
  std::lock_guard<std::mutex> hold(traceLock);
  size_t naming = 0;
  for (const std::string& line : captured) {
    if (line.find("forged line") == std::string::npos) continue;
    ++naming;
    // The first raw control byte may be only the line's own ending: in a line of 5 bytes,
    // "abc\r\n", it is at index 3, which is size - 2.
    EXPECT_EQ(line.find_first_of("\r\n\x1b"), line.size() - 2) << line;
    EXPECT_NE(line.find("\\r\\nERROR forged line\\x1b[2J"), std::string::npos) << line;
  }
  // Without this the loop would pass when no line named the client at all.
  EXPECT_GT(naming, 0u);
}

// A message the server drops is traced by its type, its sender's process and user and its
// sizes, never by an item: a badly formed request may carry a secret first.
TEST_F(PipeServerTest, ADroppedMessageNeverPutsItsItemsInTheLog) {
  qb::test::TraceCapture trace;
  Start();
  auto filed = Connect("filed");
  // The trailing "-x" keeps the text from ending in this process's id, so as a hello's sender it
  // fails the ownership check.
  const std::string secret = "account-secret-" + std::to_string(getpid()) + "-x";
  struct Case {
    const char* what;
    bool fromFiled;   // sent by the client that said hello, else by a new connection
    int32_t type;
    bool closes;      // the server closes the sender's connection
  };
  const std::vector<Case> cases = {
      {"before hello", false, MSG_ACCOUNT_PASSWORD, false},
      {"in another's name", true, MSG_ACCOUNT_PASSWORD, false},
      {"hello for another process", false, MSG_HELLO, true},
      {"goodbye", false, MSG_GOODBYE, true},
  };
  size_t dropped = 0;
  for (const Case& c : cases) {
    Client fresh(path, TestClientId("fresh"));
    Client& sender = c.fromFiled ? *filed : fresh;
    if (!c.fromFiled) {
      ASSERT_TRUE(fresh.Open()) << c.what;
    }
    // The secret stands both in the sender's place and as an item after it, so a trace that
    // printed either would be caught.
    CRefPtr<CBusMsg> message = Msg(c.type, secret);
    message->AddString(secret);
    ASSERT_TRUE(sender.conn->SendMessage(message.get())) << c.what;
    if (c.closes) {
      EXPECT_TRUE(sender.SeesEnd()) << c.what;
    } else {
      ++dropped;
      // The count rises by one for each message dropped on a connection that stays open, so the
      // wait needs a running total.
      EXPECT_TRUE(Eventually([&] { return trace.Count("dropped: not the connection filed") == dropped; })) << c.what;
    }
  }
  // 44 is the type number; the trace gives the length of item 0 but not its content.
  EXPECT_TRUE(trace.Contains("message 44 from pid " + std::to_string(getpid()) + " uid " + std::to_string(geteuid()) +
                             ", 2 items, item 0 of " + std::to_string(secret.size()) + " bytes"));
  EXPECT_FALSE(trace.Contains(secret)) << trace.Text();
  EXPECT_TRUE(KeepAliveAnswered(*filed));
}

TEST_F(PipeServerTest, AWorkerThatDoesNotStopKeepsWhatItUsesAfterTheServerIsGone) {
  // The listener holds the worker in a callback past the stop's bounded wait.
  std::mutex gate;
  std::condition_variable opened;
  bool release = false, entered = false;
  listener.extra = nullptr;
  struct Blocking : Listener {
    std::function<void()> onClosed;
    void OnConnectionClosed(const std::string& id) override {
      // The base records the close first, since the call below does not return until it is
      // released.
      Listener::OnConnectionClosed(id);
      if (onClosed) onClosed();
    }
  } blocking;
  blocking.onClosed = [&] {
    std::unique_lock<std::mutex> hold(gate);
    entered = true;
    opened.notify_all();
    // Waiting gives the gate up, so the test thread can set release. The 60 s limit lets the
    // worker go on even if the test never does so.
    opened.wait_for(hold, std::chrono::seconds(60), [&] { return release; });
  };
  server = std::make_unique<CPipeServer>(path);
  blocking.server = server.get();
  ASSERT_EQ(server->Start(&blocking), 1);
  ASSERT_TRUE(Eventually([&] { return access(path.c_str(), F_OK) == 0; }));
  Client a(path, TestClientId("held"));
  ASSERT_TRUE(a.Open());
  ASSERT_TRUE(a.Hello());
  ASSERT_TRUE(a.Expect(MSG_WELCOME));
  a.conn->Close();  // its reader asks for a close with notice: the worker enters the listener
  {
    std::unique_lock<std::mutex> hold(gate);
    ASSERT_TRUE(opened.wait_for(hold, std::chrono::seconds(10), [&] { return entered; }));
  }
  server->Stop();  // gives up after its bounded wait
  blocking.server = nullptr;
  // The server object is destroyed while its worker is still held in the listener, so what the
  // worker uses afterwards must not belong to the server alone.
  server.reset();
  {
    std::lock_guard<std::mutex> hold(gate);
    // Set under the gate, so the change cannot slip between the worker's check of release and its
    // going to sleep.
    release = true;
  }
  opened.notify_all();
  // The worker goes on with what it was given and ends by itself, touching nothing freed.
  EXPECT_TRUE(Eventually([] {
    // The worker's thread goes by the name CPipeServer. The wait also keeps blocking, gate and
    // opened, which are locals of this test, alive while the worker may still use them.
    const auto names = qb::test::ThreadNames();
    return std::find(names.begin(), names.end(), "CPipeServer") == names.end();
  }, 20000));
}

TEST(PipeConnection, DebuggedClientIsNeverIdle) {
  for (int32_t debugged : {0, 1}) {
    CRefPtr<CBusMsg> hello = Msg(MSG_HELLO, "Global\\x_1");
    hello->AddInt(debugged);
    CRefPtr<CPipeConnection> c(new CPipeConnection(nullptr, "Global\\x_1", GetServicePipePath(), hello.get()));
    EXPECT_EQ(c->IsExempt(), debugged != 0);
    c->MarkActivity();
    EXPECT_EQ(c->IsHealthy(3600), 1);
    // A limit of 0 finds even a connection marked active just now to be idle, so only the exempt
    // one gives 1.
    EXPECT_EQ(c->IsHealthy(0), debugged);
    EXPECT_EQ(c->IsOpen(), 0);
    EXPECT_EQ(c->Init(), 0);  // nobody listens
  }
}

TEST_F(PipeServerTest, TwoProcessesExchangeEveryMessageOfTheTable) {
  const std::set<int32_t> handshake = {MSG_HELLO, MSG_WELCOME, MSG_GOODBYE, MSG_KEEPALIVE};
  std::set<int32_t> expected;
  for (const CBusMsgLayout& row : BusMsgLayouts()) {
    if (row.direction[0] == 'C' && !handshake.count(row.type)) expected.insert(row.type);
  }
  std::mutex lock;
  std::set<int32_t> arrived;      // guarded by lock
  std::vector<int32_t> mismatched;  // guarded by lock
  // With samples set the welcome is the table's sample, which is what the peer program compares
  // byte for byte.
  listener.samples = true;
  listener.extra = [&](const std::string& id, CBusMsg& message) {
    bool all;
    {
      std::lock_guard<std::mutex> hold(lock);
      // Rebuilt from type and sender alone, the expected message needs no word from the other
      // process. The check stands before the handshake return, so the hello and the keep-alive are
      // compared too.
      if (BytesOf(message) != BytesOf(*MakeSample(*FindBusMsgLayout(message.GetType()), id))) {
        mismatched.push_back(message.GetType());
      }
      if (handshake.count(message.GetType())) return;
      arrived.insert(message.GetType());
      // The service messages go out once the last client type has arrived, in table order, which
      // is the order the peer reads them in.
      all = arrived == expected;
    }
    if (!all) return;
    for (const CBusMsgLayout& row : BusMsgLayouts()) {
      if (row.direction[0] == 'S' && !handshake.count(row.type)) {
        server->SendMessage(id, MakeSample(row, kServiceSenderId).get());
      }
    }
  };
  Start();

  pid_t child = 0;
  std::string program = QB_IPC_PEER;
  char* argv[] = {program.data(), const_cast<char*>(path.c_str()), nullptr};
  ASSERT_EQ(posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ), 0);
  int status = -1;
  const bool ended = Eventually([&] { return waitpid(child, &status, WNOHANG) == child; }, 30000);
  if (!ended) {
    // Kills and collects the peer before the test fails, so that no stray process is left behind.
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  ASSERT_TRUE(ended);
  ASSERT_TRUE(WIFEXITED(status));
  // The peer returns a different code for each step that can fail, so the number names the step.
  EXPECT_EQ(WEXITSTATUS(status), 0);

  const std::string childId = "Global\\WinSta0_Default_ipc_peer_" + std::to_string(child);
  EXPECT_EQ(listener.Count(listener.connections, childId), 1u);
  std::lock_guard<std::mutex> hold(lock);
  EXPECT_EQ(arrived, expected);
  EXPECT_TRUE(mismatched.empty());
  EXPECT_TRUE(Eventually([&] { return !server->HasConnection(childId); }));
  EXPECT_EQ(listener.Size(listener.closed) + listener.Size(listener.lost), 0u);
}

}  // namespace

TEST(PipeConnection, ASendThatFailsEndsTheConnectionOnceWithOneLine) {
  const std::string path = GetServicePipePath() + ".sendfail";
  LocalSocket listening;
  ASSERT_EQ(0, listening.Listen(path, 0600, 0755, 4));
  LocalSocket client;
  ASSERT_EQ(0, client.Connect(path, kPipeSendTimeoutMs));
  auto accepted = std::make_unique<LocalSocket>();
  ASSERT_TRUE(Eventually([&] { return listening.Accept(*accepted) == 0; }));
  CRefPtr<CPipeConnection> conn(new CPipeConnection(nullptr, "left", std::move(accepted), nullptr));
  ASSERT_EQ(1, conn->Init());
  ASSERT_EQ(1, conn->SendMessage(Msg(MSG_KEEPALIVE, kServiceSenderId).get()));

  client.Close();
  TraceCapture trace;
  // Several threads go on sending, as the service's notices do after a client has left.
  std::vector<std::thread> senders;
  std::atomic<int> written{0};
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&] {
      // 240 sends in all; each adds its result, so the sum stays 0 only if every one reported
      // failure.
      for (int i = 0; i < 60; ++i) written += conn->SendMessage(Msg(MSG_KEEPALIVE, kServiceSenderId).get());
    });
  }
  for (std::thread& sender : senders) sender.join();
  EXPECT_EQ(0, written.load());
  EXPECT_EQ(1u, trace.Count("SendMessage failed")) << trace.Text();
  // Asked before Close is called: the failed send itself has ended the connection.
  EXPECT_EQ(0, conn->IsOpen());
  conn->Close();
  ::unlink(path.c_str());
}
