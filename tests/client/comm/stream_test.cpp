// The TLS byte stream against the local peer: wire primitives byte for byte in both
// directions, buffering, waits, time-outs and certificate checks.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "PeerFixture.h"
#include "client/comm/CommResults.h"
#include "client/comm/ItemStreams.h"

namespace {

using Brellix_CppComm::CBlockInstream;
using Brellix_CppComm::CSSlStream;
using qb::peer::FromHex;
using qb::peer::PeerAction;
using qb::peer::PeerWriter;
using qb::peer::TestPeer;
using qb::peer::ToHex;
using qb::platform::MonotonicMs;

// Fixture for the stream tests. Both helpers script the peer before calling Open, so its mode and
// first bytes are in place when the connection is made. Open answers 1 for success, while the read
// and write calls answer 0. The helpers use EXPECT because a function that returns a value cannot
// use ASSERT, so a stream that failed to open is still handed to the test.
class StreamTest : public qb::test::PeerFixture {
 protected:
  // An open stream to a peer that records raw bytes.
  std::unique_ptr<CSSlStream> OpenRaw() {
    m_peer->SetMode(TestPeer::Mode::Raw);
    auto stream = NewStream();
    EXPECT_EQ(1, stream->Open());
    return stream;
  }
  // An open stream to a peer that sends bytes as soon as the connection is made.
  std::unique_ptr<CSSlStream> OpenWithIncoming(const std::string& bytes) {
    m_peer->SetMode(TestPeer::Mode::Raw);
    m_peer->SetOnConnect({PeerAction::Send(bytes)});
    auto stream = NewStream();
    EXPECT_EQ(1, stream->Open());
    return stream;
  }
};

TEST_F(StreamTest, WritesEveryPrimitiveInWireOrder) {
  auto stream = OpenRaw();
  // Only the low eight bits go out: 0x1FF leaves as ff.
  EXPECT_EQ(0, stream->WriteByte(0x1FF));
  EXPECT_EQ(0, stream->WriteInt32(300));
  // The two halves differ, so swapped halves would show: 1 in the high word and 2 in the low one
  // give 00000001 00000002.
  EXPECT_EQ(0, stream->WriteInt64((int64_t{1} << 32) | 2));
  EXPECT_EQ(0, stream->WriteInt32(-2));
  EXPECT_EQ(0, stream->WriteInt64(-1));
  // An empty string still sends its two-byte count, 0000. The count is in bytes, not characters,
  // so the one accented letter below goes as 0002 c3a9. WriteBytes adds no count at all.
  EXPECT_EQ(0, stream->WriteString(""));
  EXPECT_EQ(0, stream->WriteString("\xC3\xA9"));
  EXPECT_EQ(0, stream->WriteBytes(3, "abc"));
  EXPECT_EQ(0, stream->Flush());
  const std::string expected = FromHex(
      "ff 0000012c 0000000100000002 fffffffe ffffffffffffffff 0000 0002c3a9 616263");
  // The peer receives on its own time, so the test waits for all 34 bytes before it compares.
  ASSERT_TRUE(m_peer->WaitForRawBytes(expected.size(), 5000));
  EXPECT_EQ(ToHex(expected), ToHex(m_peer->RawBytes()));
}

TEST_F(StreamTest, ReadsEveryPrimitiveFromGoldenBytes) {
  auto stream = OpenWithIncoming(FromHex(
      "ff 0000012c 0000000100000002 fffffffe 8000000000000000 0000 0002c3a9 0005 6162006364 "
      "0003 616263 78797a"));
  int32_t byte = 0, i32 = 0, negative = 0;
  int64_t i64 = 0, lowest = 0;
  // Starts as "x" so that a read of an empty string must clear the old text to pass.
  std::string empty = "x", accented, cut, upper;
  char raw[3];
  EXPECT_EQ(0, stream->ReadByte(byte));
  EXPECT_EQ(0, stream->ReadInt32(i32));
  EXPECT_EQ(0, stream->ReadInt64(i64));
  EXPECT_EQ(0, stream->ReadInt32(negative));
  EXPECT_EQ(0, stream->ReadInt64(lowest));
  EXPECT_EQ(0, stream->ReadString(empty, 0));
  EXPECT_EQ(0, stream->ReadString(accented, 0));
  // The count is 5 and the bytes are 61 62 00 63 64. The text stops at the zero, but all five
  // bytes must be consumed, or the next read would take 63 64 as its count.
  EXPECT_EQ(0, stream->ReadString(cut, 0));
  // The second argument 1 turns the text to upper case: abc on the wire is read as ABC.
  EXPECT_EQ(0, stream->ReadString(upper, 1));
  EXPECT_EQ(0, stream->ReadFully(3, raw));
  // The byte ff comes back as 255, not sign-extended to -1.
  EXPECT_EQ(255, byte);
  EXPECT_EQ(300, i32);
  EXPECT_EQ((int64_t{1} << 32) | 2, i64);
  EXPECT_EQ(-2, negative);
  EXPECT_EQ(INT64_MIN, lowest);
  EXPECT_EQ("", empty);
  EXPECT_EQ("\xC3\xA9", accented);
  EXPECT_EQ("ab", cut);  // a zero byte ends the text
  EXPECT_EQ("ABC", upper);
  EXPECT_EQ("xyz", std::string(raw, 3));
}

TEST_F(StreamTest, StringsAboveTheLimitAreRefusedBothWays) {
  const std::string longest(4096, 'x');
  PeerWriter incoming;
  // 4096 is 0x1000, the longest count accepted. The 1001 that follows is a bare count of 4097 with
  // no text behind it, so the next four bytes are the integer 7.
  incoming.String(longest).Bytes(FromHex("1001")).Int32(7);
  auto stream = OpenWithIncoming(incoming.Data());

  EXPECT_EQ(0, stream->WriteString(longest));
  // The refusal must come before anything is put in the buffer. The peer's bytes below show
  // 00000009 directly after the long text, with no stray 1001 count between them.
  EXPECT_EQ(Brellix_CppComm::kStringTooLong, stream->WriteString(longest + "x"));
  EXPECT_EQ(0, stream->WriteInt32(9));
  EXPECT_EQ(0, stream->Flush());
  ASSERT_TRUE(m_peer->WaitForRawBytes(2 + 4096 + 4, 5000));
  EXPECT_EQ(FromHex("1000") + longest + FromHex("00000009"), m_peer->RawBytes());

  std::string text;
  EXPECT_EQ(0, stream->ReadString(text, 0));
  EXPECT_EQ(longest, text);
  // Only the count of the long string is read: the stream is then out of step.
  EXPECT_EQ(Brellix_CppComm::kStringTooLong, stream->ReadString(text, 0));
  int32_t next = 0;
  EXPECT_EQ(0, stream->ReadInt32(next));
  EXPECT_EQ(7, next);
}

TEST_F(StreamTest, BufferedBytesLeaveOnFlushOrWithTheStartOfALargerWrite) {
  auto stream = OpenRaw();
  const std::string small(100, 's');
  std::string large(2500, 'L');
  // A distinct first byte marks where the large write begins, so the comparison also shows that
  // the held bytes went out ahead of it.
  large[0] = 'F';
  EXPECT_EQ(0, stream->WriteBytes(small.size(), small.data()));
  // Nothing may arrive within 100 ms: a small write stays in the stream until a flush or a larger
  // write.
  EXPECT_FALSE(m_peer->WaitForRawBytes(1, 100));
  // The held bytes and the larger write share one TLS record.
  EXPECT_EQ(0, stream->WriteBytes(large.size(), large.data()));
  ASSERT_TRUE(m_peer->WaitForRawBytes(2600, 5000));
  EXPECT_EQ(small + large, m_peer->RawBytes());
  EXPECT_EQ(std::vector<size_t>{2600}, m_peer->RawReadSizes());

  EXPECT_EQ(0, stream->WriteInt32(1));
  EXPECT_FALSE(m_peer->WaitForRawBytes(2604, 100));
  EXPECT_EQ(0, stream->Flush());
  EXPECT_TRUE(m_peer->WaitForRawBytes(2604, 5000));

  // With buffering off, the four bytes leave without a Flush and bring the total from 2604 to
  // 2608.
  stream->SetBuffered(false);
  EXPECT_EQ(0, stream->WriteInt32(2));
  EXPECT_TRUE(m_peer->WaitForRawBytes(2608, 5000));
}

TEST_F(StreamTest, AHeaderAndTheStartOfItsItemShareOneRecord) {
  auto stream = OpenRaw();
  const std::string header(20, 'h');
  // With the 20 header bytes in front, the total is three full records plus 20 bytes. The sizes
  // must therefore be full, full, full, 20. Sending the header on its own would also make four
  // records, but with the 20 first, which is why the first and last sizes are both checked.
  const std::string item(3 * CSSlStream::kRecordSize, 'i');
  // A header written alone, then the item: the first record is full, the rest as few as can be.
  EXPECT_EQ(0, stream->WriteBytes(header.size(), header.data()));
  EXPECT_EQ(0, stream->WriteBytes(item.size(), item.data()));
  EXPECT_EQ(0, stream->Flush());
  ASSERT_TRUE(m_peer->WaitForRawBytes(header.size() + item.size(), 5000));
  EXPECT_EQ(header + item, m_peer->RawBytes());
  const std::vector<size_t> records = m_peer->RawReadSizes();
  ASSERT_EQ(4u, records.size());
  EXPECT_EQ(CSSlStream::kRecordSize, records[0]);
  EXPECT_EQ(header.size(), records[3]);
}

TEST_F(StreamTest, ReadOfNoBytesFailsWithATrace) {
  auto stream = OpenRaw();
  qb::test::TraceCapture trace;
  char buffer[1];
  // A count of zero is an error here, not an empty success, and so is a null buffer.
  EXPECT_EQ(-1, stream->ReadFully(0, buffer));
  EXPECT_EQ(-1, stream->ReadFully(1, nullptr));
  EXPECT_TRUE(trace.Contains("CSSlStream::ReadFully failed"));
}

TEST_F(StreamTest, WaitForDataTimesOutOrAnswersAtOnceForDecryptedBytes) {
  auto stream = OpenRaw();
  int error = 0;
  const uint64_t start = MonotonicMs();
  EXPECT_EQ(0, stream->WaitForData(150, error));
  EXPECT_EQ(Brellix_CppComm::kStreamTimedOut, error);
  // The bound sits 10 ms under the limit to allow for coarse timers.
  EXPECT_GE(MonotonicMs() - start, 140u);

  // Both integers travel in one send, so reading the first leaves four decrypted bytes behind for
  // the second half of the test.
  ASSERT_TRUE(m_peer->Run({PeerAction::Send(FromHex("00000001 00000002"))}));
  EXPECT_EQ(1, stream->WaitForData(5000, error));
  int32_t value = 0;
  EXPECT_EQ(0, stream->ReadInt32(value));
  // The rest of the record is already decrypted: no wait on the socket.
  EXPECT_EQ(4, stream->BytesAvailable());
  EXPECT_EQ(1, stream->WaitForData(0, error));
  EXPECT_EQ(0, stream->ReadInt32(value));
  EXPECT_EQ(2, value);
}

// Records that one receive took ahead wait in the stream, not in the socket: each is found at
// once, though nothing more comes.
TEST_F(StreamTest, RecordsReadAheadAreFoundWithoutAWaitOnTheSocket) {
  auto stream = OpenRaw();
  ASSERT_TRUE(m_peer->Run({PeerAction::Send(FromHex("00000001")), PeerAction::Send(FromHex("00000002")),
                           PeerAction::Send(FromHex("00000003"))}));
  int error = 0;
  for (int32_t want : {1, 2, 3}) {
    ASSERT_EQ(1, stream->WaitForData(5000, error)) << want;
    int32_t value = 0;
    EXPECT_EQ(0, stream->ReadInt32(value));
    EXPECT_EQ(want, value);
  }
  // The three values are used up, so a wait of 0 ms must report a time-out and not data left over
  // from the read-ahead.
  EXPECT_EQ(0, stream->WaitForData(0, error));
  EXPECT_EQ(Brellix_CppComm::kStreamTimedOut, error);
}

// A key update the server asks for is answered by the read that meets it, though the client
// writes nothing more.
TEST_F(StreamTest, AKeyUpdateTheServerAsksForIsAnsweredOnAnIdleConnection) {
  auto stream = OpenRaw();
  ASSERT_TRUE(m_peer->Run({PeerAction::KeyUpdate()}));
  int error = 0;
  const uint64_t deadline = MonotonicMs() + 10000;
  // As the messenger's read thread does: short waits for data, one after the other.
  while (!m_peer->WaitForKeyUpdates(1, 0) && MonotonicMs() < deadline) {
    // The key update is no application data, so the wait that meets it still answers 0.
    EXPECT_EQ(0, stream->WaitForData(100, error));
  }
  EXPECT_TRUE(m_peer->WaitForKeyUpdates(1, 0));
  // Both ends write under their new keys.
  EXPECT_EQ(0, stream->WriteInt32(7));
  EXPECT_EQ(0, stream->Flush());
  ASSERT_TRUE(m_peer->WaitForRawBytes(4, 5000));
  EXPECT_EQ("00000007", ToHex(m_peer->RawBytes()));
  ASSERT_TRUE(m_peer->Run({PeerAction::Send(FromHex("00000008"))}));
  ASSERT_EQ(1, stream->WaitForData(5000, error));
  int32_t value = 0;
  EXPECT_EQ(0, stream->ReadInt32(value));
  EXPECT_EQ(8, value);
}

TEST_F(StreamTest, OpenNeedsHostTimeOutAndPort) {
  struct Case {
    std::string host;
    int timeout;
    int port;
  } cases[] = {{"", 5000, m_peer->Port()}, {"127.0.0.1", -1, m_peer->Port()}, {"127.0.0.1", 5000, 0}};
  for (const Case& c : cases) {
    CSSlStream stream(c.port, c.host, c.timeout, true, false, true, 0);
    EXPECT_EQ(0, stream.Open()) << c.host << " " << c.timeout << " " << c.port;
  }
  // Neither a finished nor a failed handshake was counted, so each bad setting was turned down
  // before the peer saw a handshake.
  EXPECT_EQ(0, m_peer->Connections() + m_peer->HandshakeFailures());
}

TEST_F(StreamTest, ConnectsByNameAndByAddress) {
  for (const char* host : {"localhost", "127.0.0.1"}) {
    auto stream = NewStream(host);
    EXPECT_EQ(1, stream->Open()) << host;
    EXPECT_NE(0, stream->IsConnected());
    stream->CloseSocket();
    EXPECT_EQ(0, stream->IsConnected());
  }
}

TEST_F(StreamTest, HandshakeThatNeverAnswersTimesOut) {
  m_peer->SetHandshakeStall(true);
  auto stream = NewStream("127.0.0.1", 300);
  const uint64_t start = MonotonicMs();
  EXPECT_EQ(0, stream->Open());
  // The limit is 300 ms. The bound is far above it so that a loaded machine does not fail the
  // test.
  EXPECT_LT(MonotonicMs() - start, 15000u);
}

TEST_F(StreamTest, RefusesServersItCannotVerifyAndSendsNothing) {
  qb::peer::TestCa otherCa("Other CA");
  // Each case spoils one thing: the signer, the names in the certificate, or the stream's own CA
  // setting. Each is tried by name and by address, which makes six runs.
  struct Case {
    const char* what;
    qb::peer::CertAndKey cert;
    bool trustTestCa;
  } cases[] = {
      {"another CA", otherCa.IssueServer("localhost", {"localhost"}, {"127.0.0.1"}), true},
      {"another host", m_ca.IssueServer("elsewhere", {"elsewhere.example"}, {"10.9.8.7"}), true},
      {"CA not in the setting", m_ca.IssueServer("localhost", {"localhost"}, {"127.0.0.1"}), false},
  };
  for (const Case& c : cases) {
    for (const char* host : {"localhost", "127.0.0.1"}) {
      SCOPED_TRACE(std::string(c.what) + " via " + host);
      // The certificate is given when a peer starts, so each run needs a peer of its own instead
      // of the fixture's.
      auto peer = StartPeer(c.cert);
      ASSERT_TRUE(peer);
      peer->SetMode(TestPeer::Mode::Raw);
      qb::test::TraceCapture trace;
      auto stream = NewStream(host, 5000, peer.get());
      if (!c.trustTestCa) stream->SetCaFile("");
      EXPECT_EQ(0, stream->Open());
      EXPECT_TRUE(trace.Contains("CSSlStream::OnCertVerifyError: "));
      // The single | makes both calls run, where || would skip the Flush after a failed write. One
      // of the two must fail, since a buffered write alone might not touch the connection.
      EXPECT_NE(0, stream->WriteInt32(1) | stream->Flush());
      // Wait until the peer has seen the connection end. Without this, the zero count and the
      // empty bytes below could merely mean that it was too early to look.
      EXPECT_TRUE(peer->WaitForEndedConnections(1, 5000));
      EXPECT_EQ(0, peer->Connections());
      EXPECT_EQ("", peer->RawBytes());
    }
  }
}

TEST_F(StreamTest, ReadEndsWhenThePeerStallsMidway) {
  m_peer->SetMode(TestPeer::Mode::Raw);
  // Two of the four bytes of an integer arrive and then nothing, so the read is caught halfway and
  // only the stall limit of 200 ms can end it.
  m_peer->SetOnConnect({PeerAction::Send(FromHex("0000")), PeerAction::Stall()});
  auto stream = NewStream();
  stream->SetStallTimeout(200);
  ASSERT_EQ(1, stream->Open());
  int32_t value = 0;
  const uint64_t start = MonotonicMs();
  EXPECT_EQ(-1, stream->ReadInt32(value));
  const uint64_t took = MonotonicMs() - start;
  EXPECT_GE(took, 150u);
  EXPECT_LT(took, 15000u);
}

TEST_F(StreamTest, CloseSocketBreaksABlockedRead) {
  auto stream = OpenRaw();
  // The stall limit is set well above the 20 seconds allowed below, so a read that ends in time
  // was ended by the close and not by its own limit.
  stream->SetStallTimeout(60000);
  int rc = 0;
  uint64_t took = 0;
  std::thread reader([&] {
    const uint64_t start = MonotonicMs();
    int32_t value;
    rc = stream->ReadInt32(value);
    took = MonotonicMs() - start;
  });
  qb::platform::SleepMs(100);
  stream->CloseSocket();
  // The join must come before rc and took are read: the reader thread writes them without a lock.
  reader.join();
  EXPECT_EQ(-1, rc);
  EXPECT_LT(took, 20000u);
  EXPECT_EQ(0, stream->Disconnect());
}

// The wait for the next record is the receive itself: after a time-out the next wait, with
// another limit, still gets what comes, and a wait without a limit ends with the socket's close.
TEST_F(StreamTest, AWaitEndsWithDataItsTimeOutOrTheClose) {
  auto stream = OpenRaw();
  int error = 0;
  for (int limit : {120, 60}) {
    const uint64_t start = MonotonicMs();
    EXPECT_EQ(0, stream->WaitForData(limit, error)) << limit;
    EXPECT_EQ(Brellix_CppComm::kStreamTimedOut, error);
    EXPECT_GE(MonotonicMs() - start, static_cast<uint64_t>(limit) - 10) << limit;
  }
  ASSERT_TRUE(m_peer->Run({PeerAction::Delay(50), PeerAction::Send(FromHex("0000002a"))}));
  ASSERT_EQ(1, stream->WaitForData(5000, error));
  int32_t value = 0;
  EXPECT_EQ(0, stream->ReadInt32(value));
  EXPECT_EQ(42, value);

  // The close ends the wait, as data that cannot be read or as a failure.
  std::thread waiter([&] {
    int ignored = 0;
    // A limit of -1 means no time-out, so only data or the close can end this wait. The result is
    // ignored because either outcome is allowed.
    stream->WaitForData(-1, ignored);
  });
  stream->CloseSocket();
  waiter.join();
  // Whichever way the wait ended, a read after the close must fail.
  EXPECT_EQ(-1, stream->ReadInt32(value));
}

TEST_F(StreamTest, ReadUntilTakesUpToTheDelimiterAndReceiveTheRest) {
  auto stream = OpenWithIncoming("abc\ndef");
  int error = 0;
  ASSERT_EQ(1, stream->WaitForData(5000, error));
  char buffer[16];
  size_t count = 0;
  int found = 0;
  // The count includes the delimiter: four bytes for "abc" and the newline. The three bytes after
  // it stay in the stream.
  EXPECT_EQ(0, stream->ReadUntil(sizeof buffer, buffer, count, '\n', found));
  EXPECT_EQ(1, found);
  EXPECT_EQ("abc\n", std::string(buffer, count));
  // Receive returns what is there, three bytes, and does not wait to fill the 16 it was offered.
  EXPECT_EQ(0, stream->Receive(sizeof buffer, buffer, count));
  EXPECT_EQ("def", std::string(buffer, count));
}

// Records of any size, taken in bulk, come out in order and whole through reads of any size,
// small ones served from what was taken, large ones straight from the connection.
TEST_F(StreamTest, BytesTakenInBulkComeOutInOrderThroughReadsOfAnySize) {
  std::string sent;
  std::vector<PeerAction> records;
  // The sizes lie on both sides of the 16384 bytes one TLS record can hold, so some sends must be
  // split and others are tiny.
  for (size_t size : {3u, 20000u, 5u, 16384u, 1u, 30000u, 700u}) {
    std::string record;
    // Each byte is its position in the whole stream modulo 251. As 251 does not divide the usual
    // buffer sizes, a lost or repeated block shows: byte 16384 has the value 69, not 0.
    for (size_t i = 0; i < size; ++i) record += static_cast<char>((sent.size() + i) % 251);
    sent += record;
    records.push_back(PeerAction::Send(record));
  }
  auto stream = OpenRaw();
  ASSERT_TRUE(m_peer->Run(records));
  std::string got;
  std::vector<char> buffer(40000);
  const size_t reads[] = {1, 4, 7, 17000, 2, 16384, 100, 9, 20000};
  for (size_t turn = 0; got.size() < sent.size(); ++turn) {
    SCOPED_TRACE(turn);
    ASSERT_LT(turn, 100u);
    // Never ask for more than is still to come, or ReadFully would wait for bytes that are not
    // sent.
    const size_t size = std::min(reads[turn % std::size(reads)], sent.size() - got.size());
    // ReadFully reports no count, so the full size is assumed; the other two calls overwrite it
    // with what they took.
    size_t count = size;
    int found = 0;
    if (turn % 5 == 3) {
      // This may stop early. On turn 3, 12 bytes have been read and 17000 are asked for, but the
      // value 200 stands at position 200, so 189 bytes come back.
      ASSERT_EQ(0, stream->ReadUntil(size, buffer.data(), count, static_cast<uint8_t>(200), found));
    } else if (turn % 5 == 4) {
      ASSERT_EQ(0, stream->Receive(size, buffer.data(), count));
    } else {
      ASSERT_EQ(0, stream->ReadFully(size, buffer.data()));
    }
    got.append(buffer.data(), count);
    if (found) {
      EXPECT_EQ('\xC8', got.back());
    }
  }
  // EXPECT_TRUE keeps a failure from printing some 67000 bytes twice; the message gives the first
  // differing position instead.
  EXPECT_TRUE(got == sent) << "the bytes differ from byte " << std::mismatch(got.begin(), got.end(), sent.begin()).first - got.begin();
}

TEST_F(StreamTest, BlockFramedItemsEndWhereTheFramingSays) {
  const int32_t kBlock = 8192;
  const std::string twoBlocks(2 * kBlock, 'b');
  struct Case {
    const char* what;
    std::string wire;
    std::string content;
    int readResult;  // of the read after the content
  } cases[] = {
      {"8192, 8192, 100", PeerWriter().BlockItem(twoBlocks + std::string(100, 'c'), kBlock).Data(),
       twoBlocks + std::string(100, 'c'), 0},
      {"8192, 8192, 0", PeerWriter().BlockItem(twoBlocks, kBlock).Data(), twoBlocks, 0},
      {"empty", PeerWriter().Int32(0).Data(), "", 0},
      {"negative length", PeerWriter().Int32(-5).Data(), "", -Brellix_CppComm::kMsgStreamError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The marker stands right behind the item. Reading it back shows that the block reader took
    // the whole framing, a closing zero count included, and nothing beyond it.
    auto stream = OpenWithIncoming(PeerWriter().Bytes(c.wire).Int32(0x5EED).Data());
    CBlockInstream in(stream.get(), kBlock);
    std::string content;
    // 5000 does not divide 8192, so reads and block ends fall at different places.
    char buffer[5000];
    int n;
    while ((n = in.Read(buffer, 0, sizeof buffer)) > 0) content.append(buffer, static_cast<size_t>(n));
    EXPECT_EQ(c.readResult, n);
    EXPECT_EQ(c.content.size(), content.size());
    EXPECT_EQ(c.content, content);
    // After a negative length the position in the stream means nothing, so the marker is looked
    // for only when the item ended well.
    if (c.readResult == 0) {
      EXPECT_TRUE(in.IsEnded());
      int32_t marker = 0;
      EXPECT_EQ(0, stream->ReadInt32(marker));
      EXPECT_EQ(0x5EED, marker);
    }
    stream->Disconnect();
  }
}

}  // namespace

namespace {

// A text fitted to the wire keeps its start and its end around a visible mark, never splits a
// UTF-8 character and is never longer than the limit.
TEST(FitWireString, CutsInTheMiddleWithAMarkToTheLimit) {
  using Brellix_CppComm::FitWireString;
  using Brellix_CppComm::kMaxWireString;
  const std::string mark = Brellix_CppComm::kWireCutMark;
  // "é" is two bytes: a cut falls inside one whatever its position.
  std::string accents;
  while (accents.size() < 3 * kMaxWireString) accents += "\xC3\xA9";
  struct Case {
    std::string text;
    size_t limit;
    bool cut;
  };
  // The two limits for the accented text are one apart, so the room left beside the mark is odd
  // for one of them and a two-byte letter cannot fill it exactly.
  const Case cases[] = {
      {std::string(kMaxWireString, 'a'), kMaxWireString, false},
      {"12|" + std::string(kMaxWireString, 'p') + "|16|rcBadPath|36", kMaxWireString, true},
      {accents, kMaxWireString, true},
      {accents, kMaxWireString - 1, true},
      {"0123456789", mark.size() + 2, true},
      {"0123456789", 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20) + " to " + std::to_string(c.limit));
    const std::string fitted = FitWireString(c.text, c.limit);
    ASSERT_LE(fitted.size(), c.limit);
    if (!c.cut) {
      EXPECT_EQ(fitted, c.text);
      continue;
    }
    const size_t at = fitted.find(mark);
    // With no room for any text beside the mark, the result is just the start of the mark, cut to
    // the limit.
    if (c.limit <= mark.size()) {
      EXPECT_EQ(fitted, mark.substr(0, c.limit));
      continue;
    }
    ASSERT_NE(at, std::string::npos);
    // The result may be one byte short of the limit, because half of a two-byte letter has to be
    // dropped.
    EXPECT_GE(fitted.size() + 1, c.limit) << "more was cut than the limit asks";
    const std::string head = fitted.substr(0, at), tail = fitted.substr(at + mark.size());
    EXPECT_EQ(c.text.compare(0, head.size(), head), 0);
    EXPECT_EQ(c.text.compare(c.text.size() - tail.size(), tail.size(), tail), 0);
    for (const std::string& piece : {head, tail}) {
      if (piece.empty()) continue;
      // A piece must not begin with a continuation byte, which has the form 10xxxxxx: 0xA9 & 0xC0
      // is 0x80.
      EXPECT_NE(static_cast<uint8_t>(piece.front()) & 0xC0, 0x80) << "a character is split";
      // A piece must not end with 0xC3, the first byte of the letter, as its second byte would be
      // missing. The cast matters: where char is signed, the plain value would be negative and
      // never equal 0xC3.
      EXPECT_NE(static_cast<uint8_t>(piece.back()), 0xC3) << "a character is split";
    }
  }
}

}  // namespace
