// The messenger over real TLS against the local peer: framing, reply routing, unsolicited
// messages, result codes, and the read thread's stop.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "PeerFixture.h"
#include "client/comm/CMessenger.h"
#include "client/comm/CQBMessageFactory.h"
#include "client/comm/MessageTypes.h"
#include "common/CBaseRefCountObj.h"
#include "support/MemoryStream.h"
#include "support/WaitUntil.h"

namespace {

using namespace Brellix_CppComm;
using QuilletBackup_Client::CQBMessageFactory;
using QuilletBackup_Client::GetMessageTypeVersion;
using qb::peer::Field;
using qb::peer::FromHex;
using qb::peer::PeerAction;
using qb::peer::PeerMessage;
using qb::peer::PeerScript;
using qb::peer::PeerWriter;
using qb::peer::ToHex;
using qb::platform::MonotonicMs;
using qb::test::Latch;

// A request of any type whose body is one string.
class TextRequest : public CMessage {
 public:
  // The version comes from the type table, so a 1006 goes out with version 2 and a 1004 with
  // version 1.
  TextRequest(int32_t type, std::string text)
      : CMessage(GetMessageTypeVersion(type)), m_type(type), m_text(std::move(text)) {}
  int32_t GetType() const override { return m_type; }
  // The header goes to the stream before the string. A string longer than kMaxWireString therefore
  // fails with the header already written, which the tests of partly written messages depend on.
  int Write(CStreamBase& stream) override {
    int rc = WriteHeader(stream);
    return rc != 0 ? rc : stream.WriteString(m_text);
  }

 private:
  int32_t m_type;
  std::string m_text;
};

// An incoming message whose body is one int32 or one string.
class Incoming : public CMessage {
 public:
  // Counts the messages not yet freed. It is atomic because messages are made while the connection
  // is being read and released on the test's own threads. TearDown expects 0, so a test that
  // forgets to release a reply fails there.
  static std::atomic<int> live;
  Incoming(int32_t type, bool text) : m_type(type), m_text(text) { ++live; }
  ~Incoming() override { --live; }
  int32_t GetType() const override { return m_type; }
  // Reads the body only. The type has to be known before this object can be made, so the header is
  // already off the stream by now.
  int Read(CStreamBase& stream) override { return m_text ? stream.ReadString(text, 0) : stream.ReadInt32(number); }
  int32_t number = 0;
  std::string text;

 private:
  int32_t m_type;
  bool m_text;
};
std::atomic<int> Incoming::live{0};

// Records the messages it is given; -1 takes every type.
class Collector : public CMessageHandler {
 public:
  explicit Collector(int32_t type = -1) { m_type = type; }
  // The handler owns the message it gets and has to release it. The cast holds because the
  // creators set up by MessengerTest make nothing but Incoming objects.
  void OnMessage(CMessage* message) override {
    if (!message) return;
    auto* incoming = static_cast<Incoming*>(message);
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_seen.push_back({incoming->GetType(), incoming->GetId(), incoming->number, incoming->text});
    }
    // The fields are copied and the message released before the signal, so a test woken by WaitFor
    // finds the entry in All() and no reference left here.
    message->Release();
    m_arrived.Signal();
  }
  struct Seen {
    int32_t type, id, number;
    std::string text;
  };
  // Returns a copy, since the read thread may add entries while the test looks at the list.
  std::vector<Seen> All() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_seen;
  }
  bool WaitFor(int count, int ms) { return m_arrived.WaitFor(count, ms); }

 private:
  std::mutex m_lock;
  std::vector<Seen> m_seen;
  Latch m_arrived;
};

class Problems : public CMessengerListener {
 public:
  // Signals while it holds m_lock. That cannot deadlock, because WaitFor takes only the latch's
  // own lock. The code is stored first, so a woken test finds it in Codes().
  void OnMessengerProblem(int32_t code) override {
    std::lock_guard<std::mutex> hold(m_lock);
    m_codes.push_back(code);
    m_arrived.Signal();
  }
  std::vector<int32_t> Codes() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_codes;
  }
  bool WaitFor(int count, int ms) { return m_arrived.WaitFor(count, ms); }

 private:
  std::mutex m_lock;
  std::vector<int32_t> m_codes;
  Latch m_arrived;
};

// Makes 16 bytes: type, version and id of four bytes each, then the four-byte value. The id has to
// be that of the request, as replies are matched by it.
std::string Reply(int32_t type, int32_t id, int32_t value) {
  return PeerWriter().Header(type, 1, id).Int32(value).Data();
}
std::string Unsolicited(int32_t type, int32_t id, const std::string& text) {
  return PeerWriter().Header(type, 1, id).String(text).Data();
}

// Gives each test a peer that can parse the request types used here and a factory that makes
// Incoming objects. The messenger points to m_factory and m_problems, so it has to go before them;
// as the last member it is also the first destroyed.
class MessengerTest : public qb::test::PeerFixture {
 protected:
  void SetUp() override {
    PeerFixture::SetUp();
    // The wire has no length in front of a body, so the peer must be told the layout of each type
    // to know where a message ends.
    for (int32_t type : {1004, 1006, 1035}) m_peer->SetBodyReader(type, qb::peer::Fields({Field::String}));
    // Replies carry a number and unsolicited messages a string; the flag makes Incoming::Read take
    // the matching one.
    for (int32_t type : {1005, 1007}) m_factory.SetCreator(type, [type](CItemReceiver*, int) { return new Incoming(type, false); });
    for (int32_t type : {1021, 1031}) m_factory.SetCreator(type, [type](CItemReceiver*, int) { return new Incoming(type, true); });
  }
  // The messenger goes first, as that stops its read thread and drops what it still holds. Only
  // then do the two counts mean anything: no messenger was set aside with a running thread, and no
  // message was leaked.
  void TearDown() override {
    m_messenger.reset();
    EXPECT_EQ(0, CMessenger::ReapAbandoned());
    EXPECT_EQ(0, Incoming::live.load());
  }

  // The messenger takes over the stream. m_stream is a plain pointer to the default one, good only
  // as long as this messenger, and it is not set when the caller brings a stream. A second call
  // replaces the messenger made by the first.
  CMessenger& Connected(CStreamBase* stream = nullptr) {
    if (!stream) {
      auto tls = NewStream();
      m_stream = tls.get();
      stream = tls.release();
    }
    // A caller's stream must not be shared with another messenger, as it goes down with this one.
    m_messenger.reset(new CMessenger(stream, &m_factory, "storage"));
    m_messenger->SetListener(&m_problems);
    EXPECT_EQ(kMsgOk, m_messenger->Connect());
    return *m_messenger;
  }

  // Answers every request of type 1004 with a 1005 carrying value.
  void AnswerWith(int32_t value) {
    // Echoes the request's id; with another id the reply would not find its sender.
    m_peer->SetResponder(1004, [value](const PeerMessage& request) {
      return PeerScript{PeerAction::Send(Reply(1005, request.id, value))};
    });
  }

  CQBMessageFactory m_factory;
  Problems m_problems;
  CSSlStream* m_stream = nullptr;
  CMessengerPtr m_messenger;
};

TEST_F(MessengerTest, HeaderCarriesTypeVersionAndId) {
  CMessenger& messenger = Connected();
  TextRequest transfer(1006, "t");
  TextRequest ack(1035, "");
  EXPECT_EQ(kMsgOk, messenger.SendWithId(0x01020304, &transfer));
  EXPECT_EQ(kMsgOk, messenger.SendWithId(77, &ack));
  ASSERT_TRUE(m_peer->WaitForMessages(2, 5000));
  auto got = m_peer->Messages();
  // 1006 is 0x3ee with version 2, then the id as given, then a two-byte length of 1 and the letter
  // "t" (0x74). All numbers go out with the high byte first.
  EXPECT_EQ(ToHex(FromHex("000003ee 00000002 01020304 0001 74")), ToHex(got[0].raw));
  // 1035 is 0x40b and the id 77 is 0x4d; an empty string is still sent, as a length of 0.
  EXPECT_EQ(ToHex(FromHex("0000040b 00000001 0000004d 0000")), ToHex(got[1].raw));
}

// The peer puts an unsolicited message in front of the reply, so the sender must not take the
// first message that comes in for its own.
TEST_F(MessengerTest, ReplyReachesItsSenderWhileUnsolicitedReachesItsHandler) {
  m_peer->SetResponder(1004, [](const PeerMessage& request) {
    return PeerScript{PeerAction::Send(Unsolicited(1021, 500, "PING")),
                      PeerAction::Send(Reply(1005, request.id, 42))};
  });
  Collector commands(1021), anything;
  CMessenger& messenger = Connected();
  // The catch-all is added before the handler for 1021 and still gets nothing: a handler for the
  // exact type is preferred, whatever the order of adding.
  messenger.AddHandler(&anything);
  messenger.AddHandler(&commands);
  TextRequest request(1004, "ticket");
  int result = -1, sent = 0;
  CMessage* reply = messenger.SendAndReceive(&request, 1005, result, sent, 5000);
  ASSERT_NE(nullptr, reply);
  EXPECT_EQ(kMsgOk, result);
  EXPECT_EQ(1, sent);
  // The request got its id when it was sent, and the reply carries the same one.
  EXPECT_EQ(request.GetId(), reply->GetId());
  EXPECT_EQ(42, static_cast<Incoming*>(reply)->number);
  reply->Release();
  ASSERT_TRUE(commands.WaitFor(1, 5000));
  EXPECT_EQ("PING", commands.All()[0].text);
  EXPECT_EQ(500, commands.All()[0].id);
  EXPECT_TRUE(anything.All().empty());
  // Both collectors are locals that end before TearDown drops the messenger. Reading is stopped
  // first and then they are taken out, so the messenger is not left with pointers to dead
  // handlers.
  messenger.DisConnect();
  messenger.RemoveHandler(&anything);
  messenger.RemoveHandler(&commands);
}

TEST_F(MessengerTest, RepliesFindTheirRequestsByIdInAnyOrder) {
  auto firstId = std::make_shared<int32_t>(0);  // used on the peer's connection thread only
  m_peer->SetResponder(1004, [firstId](const PeerMessage& request) {
    // Ids start at 1, so 0 can stand for "no request seen yet". The first request is only
    // remembered; the second one sets off both replies, its own first.
    if (*firstId == 0) {
      *firstId = request.id;
      return PeerScript{};
    }
    return PeerScript{PeerAction::Send(Reply(1005, request.id, 2)), PeerAction::Send(Reply(1005, *firstId, 1))};
  });
  CMessenger& messenger = Connected();
  TextRequest a(1004, "a"), b(1004, "b");
  // The 1 goes with requests whose reply is collected later by WaitForReply; messages that nobody
  // waits for are sent with 0.
  ASSERT_EQ(kMsgOk, messenger.SendAsync(&a, 1));
  ASSERT_EQ(kMsgOk, messenger.SendAsync(&b, 1));
  EXPECT_NE(a.GetId(), b.GetId());
  int result = -1;
  // Waits for the reply that arrives last. The one to b is already in by then and has to be kept
  // until its own wait below.
  CMessage* replyA = messenger.WaitForReply(result, &a, 5000);
  CMessage* replyB = messenger.WaitForReply(result, &b, 5000);
  ASSERT_TRUE(replyA && replyB);
  EXPECT_EQ(1, static_cast<Incoming*>(replyA)->number);
  EXPECT_EQ(2, static_cast<Incoming*>(replyB)->number);
  replyA->Release();
  replyB->Release();
}

// Threads that ask at once each get the reply to their own request and no other, whether
// they wait for it at once or collect it later; every reply is freed once.
TEST_F(MessengerTest, ThreadsAskingAtOnceEachGetTheirOwnReplies) {
  // Sends the number in the request's text back as the value, so each asker can tell its own reply
  // from those of the others.
  m_peer->SetResponder(1004, [](const PeerMessage& request) {
    return PeerScript{PeerAction::Send(Reply(1005, request.id, std::stoi(request.strings[0])))};
  });
  CMessenger& messenger = Connected();
  constexpr int kThreads = 4;
  constexpr int kRequests = 150;
  std::atomic<int> wrong{0};
  std::vector<std::thread> askers;
  for (int t = 0; t < kThreads; ++t) {
    askers.emplace_back([&, t] {
      for (int i = 0; i < kRequests; ++i) {
        // With 150 requests a thread, the values of two threads cannot meet: thread 2 uses 2000 to
        // 2149, thread 3 starts at 3000.
        const int32_t value = t * 1000 + i;
        TextRequest request(1004, std::to_string(value));
        int result = -1;
        CMessage* reply = nullptr;
        // Even requests wait within the send, odd ones send first and collect afterwards, so both
        // ways run side by side on one connection.
        if (i % 2 == 0) {
          int sent = 0;
          reply = messenger.SendAndReceive(&request, 1005, result, sent, 20000);
        } else if (messenger.SendAsync(&request, 1) == kMsgOk) {
          reply = messenger.WaitForReply(result, &request, 20000);
        }
        // A missing reply counts as wrong too, and the null check comes first so that the others
        // do not touch it.
        if (!reply || static_cast<Incoming*>(reply)->number != value || reply->GetId() != request.GetId()) ++wrong;
        if (reply) reply->Release();
      }
    });
  }
  for (std::thread& asker : askers) asker.join();
  // The threads are joined by now, so the count is final; the messenger is dropped next so that a
  // reply it still held would show up as leaked or freed.
  EXPECT_EQ(0, wrong.load());
  m_messenger.reset();
  EXPECT_EQ(0, Incoming::live.load());
}

TEST_F(MessengerTest, LateReplyGoesToTheCatchAllNotToTheNextRequest) {
  m_peer->SetResponder(1004, [](const PeerMessage& request) {
    PeerScript script;
    // The reply comes 300 ms late while the sender waits only 50 ms, so it finds nobody waiting
    // for its id.
    if (request.strings[0] == "slow") script.push_back(PeerAction::Delay(300));
    script.push_back(PeerAction::Send(Reply(1005, request.id, request.strings[0] == "slow" ? 1 : 2)));
    return script;
  });
  Collector anything;
  CMessenger& messenger = Connected();
  messenger.AddHandler(&anything);
  TextRequest slow(1004, "slow");
  int result = -1, sent = 0;
  EXPECT_EQ(nullptr, messenger.SendAndReceive(&slow, 1005, result, sent, 50));
  // The request itself went out; only the wait ended. Its reply is therefore still on the way and
  // turns up at the catch-all.
  EXPECT_EQ(kMsgTimeout, result);
  ASSERT_TRUE(anything.WaitFor(1, 5000));
  EXPECT_EQ(slow.GetId(), anything.All()[0].id);

  TextRequest fast(1004, "fast");
  CMessage* reply = messenger.SendAndReceive(&fast, 1005, result, sent, 5000);
  ASSERT_NE(nullptr, reply);
  // A value of 1 here would mean that the late reply had been given to the wrong request.
  EXPECT_EQ(2, static_cast<Incoming*>(reply)->number);
  reply->Release();
  // Still one entry: the second reply went to its sender and did not reach the catch-all as well.
  EXPECT_EQ(1u, anything.All().size());
  messenger.DisConnect();
  messenger.RemoveHandler(&anything);
}

TEST_F(MessengerTest, ReplyOfTheWrongTypeIsReleasedWithResult9) {
  AnswerWith(5);
  CMessenger& messenger = Connected();
  TextRequest request(1004, "x");
  int result = -1, sent = 0;
  // The peer answers with 1005 while the caller asks for 1007. The id fits, so the reply does
  // reach this request, but its type is refused.
  EXPECT_EQ(nullptr, messenger.SendAndReceive(&request, 1007, result, sent, 5000));
  EXPECT_EQ(kMsgWrongReplyType, result);
  // The caller gets null and so has nothing to release; the count shows that the messenger did it.
  EXPECT_EQ(0, Incoming::live.load());
}

TEST_F(MessengerTest, UnknownTypeStopsReadingWith10AndReconnectReadsAgain) {
  AnswerWith(3);
  CMessenger& messenger = Connected();
  // The factory makes nothing for 1022. Without an object to read the body, the messenger cannot
  // tell where the next message starts, so it has to give up the connection's remaining bytes.
  ASSERT_TRUE(m_peer->Run({PeerAction::Send(PeerWriter().Header(1022, 1, 9).Int32(0).Data())}));
  ASSERT_TRUE(m_problems.WaitFor(1, 5000));
  EXPECT_EQ(std::vector<int32_t>{kMsgUnknownType}, m_problems.Codes());

  // Connecting again on the same messenger starts with a clean stream and a reading thread; the
  // request below would time out without one.
  ASSERT_EQ(kMsgOk, messenger.Connect());
  TextRequest request(1004, "x");
  int result = -1, sent = 0;
  CMessage* reply = messenger.SendAndReceive(&request, 1005, result, sent, 5000);
  ASSERT_NE(nullptr, reply);
  EXPECT_EQ(3, static_cast<Incoming*>(reply)->number);
  reply->Release();
}

TEST_F(MessengerTest, PeerThatClosesOrStallsMidMessageGives11) {
  // A closed connection ends the read by itself, a stalled one only through the stall timeout.
  // Both have to give the same code.
  for (bool stall : {false, true}) {
    SCOPED_TRACE(stall ? "stall" : "close");
    Problems problems;
    m_peer->SetResponder(1004, [stall](const PeerMessage& request) {
      // Fourteen of the 16 bytes: the whole header of 12 and half of the four-byte number. The
      // messenger has picked the class and is inside its Read when the data stops.
      return PeerScript{PeerAction::Send(Reply(1005, request.id, 1).substr(0, 14)),
                        stall ? PeerAction::Stall() : PeerAction::Close()};
    });
    CMessenger& messenger = Connected();
    messenger.SetListener(&problems);
    // Shortened from the fixture's 5 seconds, so that the stalled row ends soon. m_stream belongs
    // to the messenger just made by Connected.
    m_stream->SetStallTimeout(200);
    TextRequest request(1004, "x");
    const uint64_t start = MonotonicMs();
    // Nobody waits for the reply, so the failure can be seen only through the listener.
    EXPECT_EQ(kMsgOk, messenger.SendAsync(&request, 0));
    ASSERT_TRUE(problems.WaitFor(1, 5000));
    EXPECT_EQ(std::vector<int32_t>{kMsgStreamError}, problems.Codes());
    EXPECT_LT(MonotonicMs() - start, 15000u);
    m_messenger.reset();
  }
}

TEST_F(MessengerTest, DisConnectWakesAWaitingSenderWithConnectionLost) {
  CMessenger& messenger = Connected();
  int result = -1;
  uint64_t took = 0;
  std::thread sender([&] {
    TextRequest request(1004, "never answered");
    int sent = 0;
    const uint64_t start = MonotonicMs();
    EXPECT_EQ(nullptr, messenger.SendAndReceive(&request, 1005, result, sent, 60000));
    took = MonotonicMs() - start;
  });
  // Disconnects only after the request has reached the peer, so that the send is over and what
  // gets interrupted is the wait.
  ASSERT_TRUE(m_peer->WaitForMessages(1, 5000));
  messenger.DisConnect();
  sender.join();
  EXPECT_EQ(kMsgConnectionLost, result);
  // Far below the 60 seconds the sender was ready to wait, which shows that it was woken and did
  // not time out.
  EXPECT_LT(took, 20000u);
  // A disconnect that was asked for is not a problem, so the listener hears nothing of it.
  EXPECT_TRUE(m_problems.Codes().empty());
}

// An answer to a request handed over after a message shows that the other end read that
// message; an answer to one handed over before it, or a connection closed since, does not.
TEST_F(MessengerTest, OnlyAnAnswerToALaterRequestOnTheSameConnectionShowsAMessageWasRead) {
  // The peer answers only 1004. The mark is a 1035, which gets no answer of its own, so only a
  // later request can show that it was read.
  AnswerWith(7);
  CMessenger& messenger = Connected();
  auto ask = [&messenger] {
    TextRequest request(1004, "status");
    int result = -1, sent = 0;
    CMessage* reply = messenger.SendAndReceive(&request, 1005, result, sent, 10000);
    EXPECT_NE(nullptr, reply) << result;
    if (reply) reply->Release();
  };
  TextRequest before(1004, "before");
  ASSERT_EQ(kMsgOk, messenger.SendAsync(&before, 1));
  TextRequest mark(1035, "");
  ASSERT_EQ(kMsgOk, messenger.SendAsync(&mark, 0));
  // Holds the number of the connection and the message's place in the order of handing over, both
  // needed to judge whether an answer says anything about it.
  const CHandOver handOver = mark.GetHandOver();
  EXPECT_EQ(messenger.GetConnectionNumber(), handOver.connection);
  EXPECT_GT(handOver.order, before.GetHandOver().order);
  int result = -1;
  CMessage* reply = messenger.WaitForReply(result, &before, 10000);
  ASSERT_NE(nullptr, reply) << result;
  reply->Release();
  // With both times 0 this only asks and does not wait. An answer has come in, but to a request
  // with a lower order than the mark.
  EXPECT_FALSE(messenger.WaitAnsweredAfter(handOver, 0, 0)) << "answered before the mark went out";
  // With no request out after the mark, no answer can come: the wait ends after its idle part.
  const uint64_t idleStart = MonotonicMs();
  EXPECT_FALSE(messenger.WaitAnsweredAfter(handOver, 30000, 0));
  EXPECT_LT(MonotonicMs() - idleStart, 20000u);

  // A waiter is woken by the later answer.
  bool seen = false;
  // It does not matter which of the two threads is first: if the answer is already in, the wait
  // returns true at once. The long idle part keeps the waiter there while no request is out yet.
  std::thread waiter([&] { seen = messenger.WaitAnsweredAfter(handOver, 30000, 30000); });
  ask();
  waiter.join();
  EXPECT_TRUE(seen);
  EXPECT_TRUE(messenger.WaitAnsweredAfter(handOver, 0, 0));

  // On the next connection, answers say nothing of what went out on the last.
  ASSERT_EQ(kMsgOk, messenger.Connect());
  // This answer is later than the mark but came over another connection, so it must not count.
  ask();
  const uint64_t start = MonotonicMs();
  EXPECT_FALSE(messenger.WaitAnsweredAfter(handOver, 30000, 30000));
  // The wait could last 30 seconds, but the mark's connection is gone and cannot bring an answer
  // any more, so it ends early.
  EXPECT_LT(MonotonicMs() - start, 20000u);
  EXPECT_TRUE(m_problems.Codes().empty());
}

TEST_F(MessengerTest, APeerThatClosesWakesEachWaitingRequestOnce) {
  // The listener does nothing with the problem, as the broker's does: the waits end anyway.
  class Ignore : public CMessengerListener {
    // Does not disconnect or connect again, so the waits below can be ended only by the messenger
    // itself.
    void OnMessengerProblem(int32_t) override {}
  } ignore;
  m_peer->SetResponder(1004, [](const PeerMessage&) { return PeerScript{PeerAction::Close()}; });
  CMessenger& messenger = Connected();
  messenger.SetListener(&ignore);

  TextRequest kept(1004, "asked, never answered");
  ASSERT_EQ(kMsgOk, messenger.SendAsync(&kept, 1));
  int result = -1;
  uint64_t start = MonotonicMs();
  EXPECT_EQ(nullptr, messenger.WaitForReply(result, &kept, 60000));
  // The result tells a lost connection from a slow peer, which would give kMsgTimeout.
  EXPECT_EQ(kMsgConnectionLost, result);
  EXPECT_LT(MonotonicMs() - start, 20000u) << "the closed connection ended the wait";

  // The loss woke the request once: a later wait, also after another disconnect, waits again,
  // and still says why no reply can come.
  messenger.DisConnect();
  start = MonotonicMs();
  EXPECT_EQ(nullptr, messenger.WaitForReply(result, &kept, 300));
  // The wait lasts its full 300 ms, with 50 ms allowed for timer differences. Returning at once
  // would mean that the same loss had woken the request twice.
  EXPECT_GE(MonotonicMs() - start, 250u);
  EXPECT_EQ(kMsgConnectionLost, result);

  // A request on the next connection starts unwoken, and a close ends its wait at once too.
  ASSERT_EQ(kMsgOk, messenger.Connect());
  // A new request is needed, as the wake-up belongs to a request and not to the connection.
  TextRequest asked(1004, "again");
  int sent = 0;
  start = MonotonicMs();
  EXPECT_EQ(nullptr, messenger.SendAndReceive(&asked, 1005, result, sent, 60000));
  // The message did leave, even though no reply came; a caller can tell this from a send that
  // failed.
  EXPECT_EQ(1, sent);
  EXPECT_EQ(kMsgConnectionLost, result);
  EXPECT_LT(MonotonicMs() - start, 20000u);
}

TEST_F(MessengerTest, ConnectNeedsAStreamThatOpens) {
  // Without a stream there is nothing to open, and both calls report that with a code instead of
  // using the null pointer.
  CMessengerPtr none(new CMessenger(nullptr, &m_factory, "broker"));
  EXPECT_EQ(kMsgNoMessage, none->Connect());
  EXPECT_EQ(kMsgNoMessage, none->Send(nullptr));
  CMessengerPtr closed(new CMessenger(new CSSlStream(m_peer->Port(), "", 5000, true, false, true, 0),
                                      &m_factory, "broker"));
  EXPECT_EQ(kMsgStreamError, closed->Connect());
  TextRequest request(1004, "x");
  // Sending on a connection that did not open fails at once; it does not queue the message for a
  // later connect.
  EXPECT_EQ(kMsgWriteFailed, closed->Send(&request));
}

// Forwards to a real stream; writes can be held and then failed.
class GatedStream : public CStreamBase {
 public:
  explicit GatedStream(CStreamBase* inner) : m_inner(inner) {}
  // The switches are atomic because the test sets them while the messenger's threads are inside
  // the stream's calls.
  std::atomic<bool> holdNextWrite{false};
  // A held write fails once released, and so does every write after it; unless it passes.
  std::atomic<bool> heldWritePasses{false};
  std::atomic<bool> failWrites{false};
  // Writes of more bytes than this fail, with nothing sent.
  std::atomic<size_t> failWritesOver{SIZE_MAX};
  // Two latches for each hold: one tells the test that the thread has arrived, the other lets it
  // go on.
  Latch writeHeld;
  Latch release;
  // The next close of the socket waits for closeRelease.
  std::atomic<bool> holdNextClose{false};
  Latch closeHeld;
  Latch closeRelease;

  int Open() override { return m_inner->Open(); }
  int IsConnected() override { return m_inner->IsConnected(); }
  void CloseSocket() override {
    // The exchange takes the switch down, so one close is held and later ones pass straight
    // through. The 10-second limit keeps a failed test from hanging.
    if (holdNextClose.exchange(false)) {
      closeHeld.Signal();
      closeRelease.WaitFor(1, 10000);
    }
    m_inner->CloseSocket();
  }
  int Disconnect() override { return m_inner->Disconnect(); }
  int BytesAvailable() override { return m_inner->BytesAvailable(); }
  int WaitForData(int ms, int& error) override { return m_inner->WaitForData(ms, error); }
  int ReadByte(int32_t& v) override { return m_inner->ReadByte(v); }
  int ReadInt32(int32_t& v) override { return m_inner->ReadInt32(v); }
  int ReadInt64(int64_t& v) override { return m_inner->ReadInt64(v); }
  int ReadString(std::string& t, int upper) override { return m_inner->ReadString(t, upper); }
  int Receive(size_t n, void* b, size_t& got) override { return m_inner->Receive(n, b, got); }
  int ReadFully(size_t n, void* b) override { return m_inner->ReadFully(n, b); }
  int ReadUntil(size_t n, void* b, size_t& c, uint8_t d, int& f) override { return m_inner->ReadUntil(n, b, c, d, f); }
  int CanWrite() override { return m_inner->CanWrite(); }
  void SetBuffered(bool on) override { m_inner->SetBuffered(on); }
  // Has to fail along with the writes; otherwise bytes that the inner stream had buffered before
  // the failure could still reach the peer.
  int Flush() override { return failWrites ? -1 : m_inner->Flush(); }
  void DiscardBuffered() override { m_inner->DiscardBuffered(); }
  int WriteByte(int32_t v) override { return Gate() ? -1 : m_inner->WriteByte(v); }
  int WriteInt32(int32_t v) override { return Gate() ? -1 : m_inner->WriteInt32(v); }
  int WriteInt64(int64_t v) override { return Gate() ? -1 : m_inner->WriteInt64(v); }
  int WriteString(const std::string& t) override { return Gate() ? -1 : m_inner->WriteString(t); }
  int WriteBytes(size_t n, const void* d) override {
    {
      // Noted before the gate, so the sizes include writes that are then held or failed.
      std::lock_guard<std::mutex> hold(m_sizesLock);
      m_writeSizes.push_back(n);
    }
    // The gate comes first, so a write that is over the size limit is still held when a hold is
    // set.
    return Gate() || n > failWritesOver ? -1 : m_inner->WriteBytes(n, d);
  }
  std::vector<size_t> WriteSizes() {
    std::lock_guard<std::mutex> hold(m_sizesLock);
    return m_writeSizes;
  }

 private:
  // True when the write is to fail.
  bool Gate() {
    // Whichever write comes first, of any kind, takes the hold and clears it. After the release it
    // either passes and leaves the stream working, or sets failWrites so that all later writes and
    // flushes fail as well.
    if (holdNextWrite.exchange(false)) {
      writeHeld.Signal();
      release.WaitFor(1, 10000);
      if (heldWritePasses) return false;
      failWrites = true;
    }
    return failWrites;
  }
  std::mutex m_sizesLock;
  std::vector<size_t> m_writeSizes;  // of each WriteBytes, in order
  std::unique_ptr<CStreamBase> m_inner;
};

// Answers every ServerToClient from the read thread, as the storage connection does.
class Acknowledger : public CMessageHandler {
 public:
  // Takes 1021 only, the type the tests use for messages the peer sends unasked.
  explicit Acknowledger(CMessenger& messenger) : m_messenger(messenger) { m_type = 1021; }
  Latch entered;
  std::atomic<int> sendResult{-1};
  void OnMessage(CMessage* message) override {
    if (!message) return;
    // Signals before it sends, so the test can tell a handler that was never called from one that
    // is stuck in its send.
    entered.Signal();
    TextRequest ack(1035, "Generic Ack");
    // Answers under the id of the message it got, not a fresh one. The result leaves -1 only when
    // the send has returned, which is what the test polls for.
    sendResult = m_messenger.SendWithId(message->GetId(), &ack);
    message->Release();
  }

 private:
  CMessenger& m_messenger;
};

// One thread is held in the middle of a write while the read thread's handler wants to send too.
// If that send waited for the first, the failing sender would then wait for the read thread and
// each would hold up the other.
TEST_F(MessengerTest, FailedSendDoesNotBlockAHandlerThatSendsWhileTheReadThreadStops) {
  auto* gated = new GatedStream(NewStream().release());
  CMessenger& messenger = Connected(gated);
  Acknowledger acknowledger(messenger);
  messenger.AddHandler(&acknowledger);

  // Set after connecting, so the hold meets the first write of the request below.
  gated->holdNextWrite = true;
  int sendResult = -1;
  uint64_t took = 0;
  std::thread sender([&] {
    TextRequest request(1006, "held");
    const uint64_t start = MonotonicMs();
    sendResult = messenger.Send(&request);
    took = MonotonicMs() - start;
  });
  ASSERT_TRUE(gated->writeHeld.WaitFor(1, 5000));
  ASSERT_TRUE(m_peer->Run({PeerAction::Send(Unsolicited(1021, 12, "RESET_JOBQ"))}));
  ASSERT_TRUE(acknowledger.entered.WaitFor(1, 5000));
  // The handler hands its answer to the writer and goes on, before the held write ends.
  ASSERT_TRUE(qb::test::WaitUntil([&] { return acknowledger.sendResult.load() != -1; }, 5000));
  EXPECT_EQ(kMsgOk, acknowledger.sendResult.load());
  // Time is taken from the release, because the time the write was held is the test's own doing.
  const uint64_t released = MonotonicMs();
  gated->release.Signal();
  sender.join();
  EXPECT_EQ(kMsgWriteFailed, sendResult);
  // Waiting for the writer would keep the handler, and so the read thread, until the stop wait
  // (30 s) ran out.
  EXPECT_LT(MonotonicMs() - released, 15000u) << "send took " << took;
  // The answer went down with the failed write: nothing reached the peer.
  m_messenger.reset();
  ASSERT_TRUE(m_peer->WaitForEndedConnections(1, 10000));
  EXPECT_TRUE(m_peer->Messages().empty());
}

// A message whose write fails part way (its string is longer than the wire carries, after its
// header went into the stream's buffer) while another thread sends before the connection is
// closed: the peer reads whole messages only, and the next connection carries messages again.
TEST_F(MessengerTest, AMessageWhoseWriteFailsPartWayLeavesNothingOfItOnTheWire) {
  auto* gated = new GatedStream(NewStream().release());
  CMessenger& messenger = Connected(gated);
  // Keeps the failing thread between its failed write and the end of the connection, the gap in
  // which another thread's message could follow half a message onto the wire.
  gated->holdNextClose = true;
  int failedResult = -1;
  std::thread failing([&] {
    // One character more than a string on the wire can have: the header is written and the string
    // then refused.
    TextRequest tooLong(1006, std::string(kMaxWireString + 1, 'x'));
    failedResult = messenger.Send(&tooLong);
  });
  ASSERT_TRUE(gated->closeHeld.WaitFor(1, 10000));
  TextRequest meanwhile(1004, "meanwhile");
  // Depending on when the messenger marks the connection as broken, this send may work or fail.
  // Both are fine, so the result is kept and not checked here.
  const int meanwhileResult = messenger.Send(&meanwhile);
  gated->closeRelease.Signal();
  failing.join();
  EXPECT_EQ(kMsgWriteFailed, failedResult);
  ASSERT_TRUE(m_peer->WaitForEndedConnections(1, 10000));

  ASSERT_EQ(kMsgOk, messenger.Connect());
  TextRequest after(1004, "after");
  ASSERT_EQ(kMsgOk, messenger.Send(&after));
  // A send reported as done must have arrived, one reported as failed must not. The message on the
  // new connection is there in both cases.
  const size_t expected = meanwhileResult == kMsgOk ? 2 : 1;
  ASSERT_TRUE(m_peer->WaitForMessages(expected, 10000));
  const std::vector<PeerMessage> got = m_peer->Messages();
  ASSERT_EQ(got.size(), expected) << "sent meanwhile: " << meanwhileResult;
  for (const PeerMessage& message : got) {
    EXPECT_TRUE(message.complete);
    EXPECT_EQ(message.type, 1004);
    ASSERT_EQ(message.strings.size(), 1u);
    // Compares addresses to find the last element: it is the one sent after connecting again, and
    // one before it can only be the message sent meanwhile.
    EXPECT_EQ(message.strings[0], &message == &got.back() ? "after" : "meanwhile");
  }
  m_messenger.reset();
}

// Messages handed over while another thread writes leave together, in the order they were
// handed over, in one write by that thread; their senders do not wait for it. When that write
// fails, none of it reaches the peer, the connection closes and the requests among them that
// wait for replies are woken without one.
TEST_F(MessengerTest, MessagesHandedOverDuringAWriteLeaveTogetherOrNotAtAll) {
  struct Case {
    const char* name;
    bool groupFails;
  };
  AnswerWith(7);
  int rows = 0;
  for (const Case& c : {Case{"written", false}, Case{"failed", true}}) {
    SCOPED_TRACE(c.name);
    ++rows;
    // Both rows use the same peer, which keeps the messages of the first; the second row has to
    // skip them.
    const size_t before = m_peer->Messages().size();
    auto* gated = new GatedStream(NewStream().release());
    CMessenger& messenger = Connected(gated);
    const std::vector<std::string> texts = {"first", std::string(3000, 'a'), "b", std::string(4096, 'c')};
    std::vector<std::unique_ptr<TextRequest>> requests;
    for (const std::string& text : texts) requests.push_back(std::make_unique<TextRequest>(1004, text));
    // Twelve bytes of header and two for the string's length.
    const size_t headerAndLength = 14;
    // The limit is 5 + 14 = 19 bytes, exactly the first message, which still passes because only
    // larger writes fail. The group behind it is far above that.
    if (c.groupFails) gated->failWritesOver = texts[0].size() + headerAndLength;
    gated->holdNextWrite = true;
    // The first message is held but does get through, so a failure in the second row is the
    // group's alone.
    gated->heldWritePasses = true;
    std::vector<int> results(texts.size(), -1);
    std::thread writer([&] { results[0] = messenger.SendAsync(requests[0].get(), 1); });
    ASSERT_TRUE(gated->writeHeld.WaitFor(1, 10000));
    // One at a time, so the order they are handed over in is known; each returns while the
    // first write is still held.
    for (size_t i = 1; i < texts.size(); ++i) {
      std::thread([&, i] { results[i] = messenger.SendAsync(requests[i].get(), 1); }).join();
      EXPECT_EQ(kMsgOk, results[i]);
      // Each message returns with kMsgOk and adds one to the queue, so kMsgOk here means handed
      // over, not written.
      EXPECT_EQ(i, messenger.GetQueuedCount());
    }
    gated->release.Signal();
    writer.join();
    EXPECT_EQ(kMsgOk, results[0]);

    size_t grouped = 0;
    for (size_t i = 1; i < texts.size(); ++i) grouped += texts[i].size() + headerAndLength;
    // Two writes in both rows: 19 bytes, then 3014 + 15 + 4110 = 7139 bytes for the three others.
    // The failed group is listed too, since sizes are noted before the write is tried.
    EXPECT_EQ((std::vector<size_t>{texts[0].size() + headerAndLength, grouped}), gated->WriteSizes());
    for (size_t i = 1; i < texts.size(); ++i) {
      int result = -1;
      CRefPtr<CMessage> reply(messenger.WaitForReply(result, requests[i].get(), 10000));
      // In the failed row these sends had already returned kMsgOk, so the missing reply is how
      // their senders learn of the loss.
      EXPECT_EQ(!c.groupFails, reply != nullptr) << "message " << i << " result " << result;
    }
    requests.clear();
    m_messenger.reset();
    // The count of ended connections adds up over the rows, so the second row waits for two.
    ASSERT_TRUE(m_peer->WaitForEndedConnections(rows, 10000));
    const std::vector<PeerMessage> all = m_peer->Messages();
    const std::vector<PeerMessage> got(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    ASSERT_EQ(c.groupFails ? 1u : texts.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_TRUE(got[i].complete);
      ASSERT_EQ(1u, got[i].strings.size());
      EXPECT_EQ(texts[i], got[i].strings[0]) << "message " << i;
    }
  }
}

// Messages sent together leave in one write, in their order, each with its own id and its own
// reply; a group with one message that cannot be made puts none of them on the wire, fails
// them all and leaves no handler waiting.
TEST_F(MessengerTest, MessagesSentTogetherLeaveInOneWriteOrNotAtAll) {
  m_peer->SetResponder(1004, [](const PeerMessage& request) {
    // Answers with the length of the text. The lengths 1, 2000 and 3 differ, so the value tells
    // which request a reply belongs to.
    return PeerScript{PeerAction::Send(Reply(1005, request.id, static_cast<int32_t>(request.strings.at(0).size())))};
  });
  auto* gated = new GatedStream(NewStream().release());
  CMessenger& messenger = Connected(gated);
  const std::vector<std::string> texts = {"a", std::string(2000, 'b'), "ccc"};
  std::vector<std::unique_ptr<TextRequest>> owned;
  // Plain pointers into owned, which keeps the requests alive until their replies have been
  // collected.
  std::vector<CMessage*> group;
  for (const std::string& text : texts) {
    owned.push_back(std::make_unique<TextRequest>(1004, text));
    group.push_back(owned.back().get());
  }
  ASSERT_EQ(kMsgOk, messenger.SendAsyncTogether(group, 1));
  const size_t headerAndLength = 14;
  size_t together = 0;
  for (const std::string& text : texts) together += text.size() + headerAndLength;
  // A single write of 15 + 2014 + 17 = 2046 bytes, each message with its own header and length.
  EXPECT_EQ(std::vector<size_t>{together}, gated->WriteSizes());
  EXPECT_TRUE(group[0]->GetId() != group[1]->GetId() && group[1]->GetId() != group[2]->GetId());
  // Collected out of order: each reply is the one to its own request.
  for (size_t i : {2u, 0u, 1u}) {
    int result = -1;
    CMessage* reply = messenger.WaitForReply(result, group[i], 5000);
    ASSERT_TRUE(reply) << "message " << i << " result " << result;
    EXPECT_EQ(static_cast<int32_t>(texts[i].size()), static_cast<Incoming*>(reply)->number);
    reply->Release();
  }

  TextRequest fine(1004, "fine");
  TextRequest tooLong(1006, std::string(kMaxWireString + 1, 'x'));
  // The first message is sound and comes before the one that is too long, so it would be on the
  // wire already if the messages were written one by one.
  ASSERT_EQ(kMsgWriteFailed, messenger.SendAsyncTogether({&fine, &tooLong}, 1));
  // Neither request is registered as waiting any more. These are locals, and an entry left behind
  // would outlast them.
  EXPECT_EQ(nullptr, messenger.FindWaitingHandler(&fine, false));
  EXPECT_EQ(nullptr, messenger.FindWaitingHandler(&tooLong, false));
  m_messenger.reset();
  ASSERT_TRUE(m_peer->WaitForEndedConnections(1, 10000));
  const std::vector<PeerMessage> got = m_peer->Messages();
  // Only the three of the first group; "fine" was reported as failed and must not show up.
  ASSERT_EQ(texts.size(), got.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_TRUE(got[i].complete);
    EXPECT_EQ(texts[i], got[i].strings.at(0));
  }
}

// Blocks the read thread inside its handler until released.
class StuckHandler : public CMessageHandler {
 public:
  Latch entered;
  Latch release;
  void OnMessage(CMessage* message) override {
    if (!message) return;
    entered.Signal();
    // Holds the calling thread, which is the messenger's read thread, so that it cannot notice a
    // stop until the test lets it go.
    release.WaitFor(1, 10000);
    message->Release();
  }
};

TEST_F(MessengerTest, MessengerWhoseReadThreadDoesNotStopIsKeptUntilItEnds) {
  StuckHandler stuck;
  CMessenger& messenger = Connected();
  // Gives the read thread 100 ms to stop, much less than the handler stays blocked, so the wait is
  // sure to run out.
  messenger.SetStopWait(100);
  messenger.AddHandler(&stuck);
  ASSERT_TRUE(m_peer->Run({PeerAction::Send(Unsolicited(1031, 3, "progress"))}));
  ASSERT_TRUE(stuck.entered.WaitFor(1, 5000));

  const uint64_t start = MonotonicMs();
  m_messenger.reset();
  EXPECT_LT(MonotonicMs() - start, 15000u);
  // The messenger is set aside, not destroyed, because its read thread is still running inside it.
  // ReapAbandoned returns how many are still kept.
  EXPECT_EQ(1, CMessenger::ReapAbandoned());

  stuck.release.Signal();
  // The thread needs a moment to leave the handler, so the test polls. It also must not return
  // earlier, as the thread is still using the local stuck.
  const uint64_t deadline = MonotonicMs() + 5000;
  while (CMessenger::ReapAbandoned() != 0 && MonotonicMs() < deadline) qb::platform::SleepMs(10);
  EXPECT_EQ(0, CMessenger::ReapAbandoned());
}

// Connect is not called, so no thread reads: the caller drives the messenger itself, and each call
// of ReadAndDispatch takes one message at most.
TEST_F(MessengerTest, OwnerThatDidNotConnectReadsAndDispatchesTurnByTurn) {
  const std::string ping = Unsolicited(1021, 5, "PING");
  const std::string reply = Reply(1005, 6, 42);
  struct Case {
    const char* name;
    std::string wire;
    std::vector<int> results;     // of each turn, in order
    std::vector<int32_t> values;  // of the messages the handler got: 1 for "PING", else the number
  };
  const Case cases[] = {
      {"whole messages, then nothing", ping + reply, {kMsgOk, kMsgOk, kMsgTimeout}, {1, 42}},
      {"a message cut short", ping + reply.substr(0, 14), {kMsgOk, kMsgStreamError}, {1}},
      {"a type the factory does not make", PeerWriter().Header(1022, 1, 9).Int32(0).Data() + ping, {kMsgUnknownType}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CMessengerPtr messenger(new CMessenger(new qb::test::MemoryStream(c.wire), &m_factory, "storage"));
    Collector all;
    // Takes all types, so it also gets the 1005: with no request waiting for id 6, the reply is
    // treated like any other message.
    messenger->AddHandler(&all);
    std::vector<int> results;
    // Runs exactly as many turns as there are expected results; the 0 makes a turn with no data
    // return kMsgTimeout at once.
    for (size_t turn = 0; turn < c.results.size(); ++turn) results.push_back(messenger->ReadAndDispatch(0));
    EXPECT_EQ(c.results, results);
    std::vector<int32_t> values;
    for (const auto& seen : all.All()) values.push_back(seen.text == "PING" ? 1 : seen.number);
    EXPECT_EQ(c.values, values);
    messenger->RemoveHandler(&all);
  }
}

TEST_F(MessengerTest, ItemsAreSkippedOrRefusedByTheirLength) {
  PeerWriter wire;
  // An item of 10000 bytes, a marker right behind it, then two lengths that have to be refused: a
  // negative one and one of 2^40.
  wire.LengthItem(std::string(10000, 'i')).Int32(0x5EED).Int64(-1).Int64(int64_t{1} << 40);
  // The peer sends these bytes as soon as the connection is up and does not take part in any
  // message exchange.
  m_peer->SetMode(qb::peer::TestPeer::Mode::Raw);
  m_peer->SetOnConnect({PeerAction::Send(wire.Data())});
  auto stream = NewStream();
  ASSERT_EQ(1, stream->Open());
  EXPECT_EQ(1, CMessenger::SkipItem(*stream));
  int32_t marker = 0;
  EXPECT_EQ(0, stream->ReadInt32(marker));
  // The marker comes out whole only if SkipItem read the length and exactly 10000 bytes; one byte
  // more or less would shift it.
  EXPECT_EQ(0x5EED, marker);
  int64_t length = 0;
  // The limit is 2^30. The first length, -1, fails for being negative, and the second for being
  // above the limit, before anything is read or set aside for the item.
  EXPECT_EQ(kMsgStreamError, ReadItemLength(*stream, int64_t{1} << 30, length));
  EXPECT_EQ(kMsgStreamError, ReadItemLength(*stream, int64_t{1} << 30, length));
}

}  // namespace
