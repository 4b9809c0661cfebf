// The test peer's reading of messages over real TLS on loopback, from a bare OpenSSL client.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <string>
#include <vector>

#include "PeerCodec.h"
#include "TestCerts.h"
#include "TestPeer.h"
#include "platform/Socket.h"

namespace {

using namespace qb::peer;

constexpr int32_t kType = 4100;

// Each message is read whole wherever the client's TLS records cut the stream: two messages
// in one record, a header cut between records, an item larger than a record, and a message
// that starts in the record where the one before it ends.
TEST(TestPeer, ReadsEachMessageWholeWhereverTheRecordsCutTheStream) {
  TestCa ca("Test Peer Read CA");
  ASSERT_TRUE(ca.IsValid());
  TestPeer peer(ca.IssueServer("127.0.0.1", {}, {"127.0.0.1"}));
  peer.SetBodyReader(kType, Fields({Field::Int32, Field::String, Field::LengthItem}));
  ASSERT_TRUE(peer.Start());

  int error = 0;
  qb::platform::FileHandle socket = qb::platform::ConnectTcp("127.0.0.1", peer.Port(), 5000, nullptr, error);
  ASSERT_TRUE(socket.IsOpen()) << error;
  ASSERT_TRUE(qb::platform::SetNonBlocking(socket.Get(), false));
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(context);
  ASSERT_TRUE(ssl && SSL_set_fd(ssl, socket.Get()) == 1 && SSL_connect(ssl) == 1);

  std::vector<std::string> sent;
  for (int i = 0; i < 4; ++i) {
    const std::string item = i == 2 ? std::string(40000, 'x') : std::string(static_cast<size_t>(i) * 3, 'a');
    sent.push_back(
        PeerWriter().Header(kType, 1, i + 1).Int32(i * 10).String("m" + std::to_string(i)).LengthItem(item).Data());
  }
  EXPECT_TRUE(WriteAllTls(ssl, sent[0] + sent[1]));
  EXPECT_TRUE(WriteAllTls(ssl, sent[2].substr(0, 7)));
  EXPECT_TRUE(WriteAllTls(ssl, sent[2].substr(7) + sent[3]));
  ASSERT_TRUE(peer.WaitForMessages(sent.size(), 10000));

  const std::vector<PeerMessage> messages = peer.Messages();
  ASSERT_EQ(sent.size(), messages.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(messages[i].complete);
    EXPECT_EQ(static_cast<int32_t>(i + 1), messages[i].id);
    EXPECT_EQ(std::vector<std::string>{"m" + std::to_string(i)}, messages[i].strings);
    EXPECT_EQ(sent[i], messages[i].raw);
  }
  EXPECT_EQ(40000u, messages[2].item.size());

  SSL_free(ssl);
  SSL_CTX_free(context);
  peer.Stop();
}

// Answers to messages that came together leave together, in their order and as one record;
// an answer is never held while the peer waits: not for more input, not for a delay.
TEST(TestPeer, AnswersWhatCameTogetherInOneWriteAndHoldsNoAnswerWhileItWaits) {
  TestCa ca("Test Peer Answer CA");
  ASSERT_TRUE(ca.IsValid());
  TestPeer peer(ca.IssueServer("127.0.0.1", {}, {"127.0.0.1"}));
  peer.SetBodyReader(kType, Fields({Field::Int32}));
  peer.SetResponder(kType, [](const PeerMessage& request) {
    PeerScript script{PeerAction::Send("answer" + std::to_string(request.id) + ";")};
    // One waits after its answer, as a slow server would, while another message waits.
    if (request.id == 4) script.push_back(PeerAction::Delay(60000));
    return script;
  });
  ASSERT_TRUE(peer.Start());

  int error = 0;
  qb::platform::FileHandle socket = qb::platform::ConnectTcp("127.0.0.1", peer.Port(), 5000, nullptr, error);
  ASSERT_TRUE(socket.IsOpen()) << error;
  ASSERT_TRUE(qb::platform::SetNonBlocking(socket.Get(), false));
  // A held answer fails the read below instead of hanging the test.
  ASSERT_TRUE(qb::platform::SetReceiveTimeout(socket.Get(), 10000));
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(context);
  ASSERT_TRUE(ssl && SSL_set_fd(ssl, socket.Get()) == 1 && SSL_connect(ssl) == 1);
  auto message = [](int id) { return PeerWriter().Header(kType, 1, id).Int32(id).Data(); };
  auto readSome = [&] {
    char buffer[4096];
    size_t n = 0;
    return SSL_read_ex(ssl, buffer, sizeof buffer, &n) == 1 ? std::string(buffer, n) : std::string();
  };

  EXPECT_TRUE(WriteAllTls(ssl, message(1) + message(2) + message(3)));
  EXPECT_EQ("answer1;answer2;answer3;", readSome());
  EXPECT_TRUE(peer.WaitForSends(3, 10000));
  EXPECT_TRUE(WriteAllTls(ssl, message(4) + message(5)));
  EXPECT_EQ("answer4;", readSome());

  SSL_free(ssl);
  SSL_CTX_free(context);
  peer.Stop();
}

}  // namespace
