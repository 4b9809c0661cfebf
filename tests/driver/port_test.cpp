// The monitor's port over its socket: who may connect, the checks of every command, and
// records that survive a reconnect or a reply that could not be sent.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "MonitorHarness.h"
#include "platform/FilterPort.h"

using namespace qb::platform;
using namespace qb::driver;
using qb::test::MonitorHarness;
using qb::test::Obj;
using qb::test::Record;

namespace {

// Upper bound in milliseconds for a connect, a request or a socket wait in these tests, so a
// monitor that stays silent fails the test instead of hanging it.
constexpr uint32_t kWaitMs = 5000;

// Keeps the monitor's own verdict apart from the transport: SendMessage returning 0 says only that
// an answer came, while status says whether the request was accepted.
struct Answer {
  int32_t status = 0;
  std::string bytes;
};

// Each test starts with m_client already connected and therefore holding the one place the port
// has. A test that wants another client admitted has to close this one first and wait until the
// monitor has noticed.
class Port : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so the bodies may rely on a
    // started monitor and a connected client.
    ASSERT_TRUE(m_monitor.Started());
    int32_t refusal = 0;
    ASSERT_EQ(m_client.Connect(m_monitor.PortPath(), kWaitMs, refusal), 0);
  }

  // One request; output has outputLength bytes starting skew bytes into an aligned buffer.
  Answer Ask(uint32_t kind, std::string_view input, uint32_t outputLength = 16, size_t skew = 0) {
    // The words give a base aligned to 4 bytes, so skew alone decides the alignment. The two extra
    // words cover the rounding of the division and the skew: 8 bytes with skew 2 get 4 words, 16
    // bytes, of which 10 are used.
    std::vector<uint32_t> storage(outputLength / 4 + 2);
    auto* output = reinterpret_cast<uint8_t*>(storage.data()) + skew;
    Answer answer;
    uint32_t bytes = 0;
    // A refused request still has to come back as an answer, so 0 is expected here even in tests
    // that look for an error; the refusal is in answer.status.
    EXPECT_EQ(m_client.SendMessage(kind, input, output, outputLength, kWaitMs, answer.status, bytes), 0);
    // Takes as many bytes as the reply reports, not the whole output buffer, so the size of the
    // answer can be tested too.
    answer.bytes.assign(reinterpret_cast<const char*>(output), bytes);
    return answer;
  }
  Answer Command(const DrvCommandBytes& block, uint32_t outputLength = 16, size_t skew = 0) {
    return Ask(kPortCommand, std::string_view(reinterpret_cast<const char*>(block.data()), block.size()),
               outputLength, skew);
  }
  Answer Command(uint32_t command, uint32_t value, uint32_t outputLength = 16) {
    return Command(MakeDrvCommand(command, value), outputLength);
  }
  // The status comes back through the parameter because an empty list alone does not tell an empty
  // queue from a refused request.
  std::vector<Record> Records(uint32_t outputLength, int32_t& status) {
    Answer a = Command(kCmdGetSmrLog, 0, outputLength);
    status = a.status;
    return qb::test::DecodeRecords(reinterpret_cast<const uint8_t*>(a.bytes.data()), a.bytes.size());
  }
  // Puts records straight into the monitor's queue, past the events and the mode, so it works
  // while the monitor is still in bypass. Names start again at /r0 on each call, but sequence
  // numbers run on.
  void QueueRecords(int count) {
    SmrContext context;
    for (int i = 0; i < count; ++i) {
      context.NameInfo = std::make_shared<const std::string>("/r" + std::to_string(i));
      m_monitor.Monitor().Queue().QueueSmr(context, kSmrModified);
    }
  }

  // Declared before the client, so it is destroyed after it: the client disconnects while the
  // monitor is still there.
  MonitorHarness m_monitor;
  FilterPortClient m_client{::getuid()};
};

TEST_F(Port, TheFolderIsPrivateAndOnlyOneClientOfTheRightUserIsAdmitted) {
  struct stat st {};
  const std::string folder = m_monitor.PortPath().substr(0, m_monitor.PortPath().rfind('/'));
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits as well, so the folder must have exactly mode 0700
  // and nothing more.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // The line is written on the monitor's side and may come after Connect has returned, so it is
  // waited for.
  EXPECT_TRUE(qb::test::WaitUntil([&] { return m_monitor.HasLine("###QBMonitor: R3Connect() "); }));

  FilterPortClient second(::getuid());
  int32_t refusal = 0;
  // A refused client gets a plain ECONNREFUSED; the reason is told separately in refusal, which is
  // how the count limit here and the wrong user below are told apart.
  EXPECT_EQ(second.Connect(m_monitor.PortPath(), kWaitMs, refusal), ECONNREFUSED);
  EXPECT_EQ(refusal, kStatusConnectionCountLimit);
  // The client also checks the server: a server of another uid is not talked to.
  FilterPortClient wrongServer(::getuid() + 1);
  EXPECT_EQ(wrongServer.Connect(m_monitor.PortPath(), kWaitMs, refusal), EPERM);

  // This monitor admits a uid one above ours. The client expects our own uid of the server, which
  // is right, so the refusal comes from the server's check and not from the client's.
  MonitorHarness rootOnly(::getuid() + 1);
  ASSERT_TRUE(rootOnly.Started());
  FilterPortClient other(::getuid());
  EXPECT_EQ(other.Connect(rootOnly.PortPath(), kWaitMs, refusal), ECONNREFUSED);
  EXPECT_EQ(refusal, kStatusAccessDenied);
  EXPECT_EQ(Command(kCmdGetKVVersion, 0).status, kStatusSuccess);  // the admitted client goes on
}

TEST_F(Port, CommandsAreCheckedAndAnswered) {
  const DrvCommandBytes block = MakeDrvCommand(kCmdSetOpModeNormal, 1);
  // Cut to 47 bytes, the block counts as too small. It carries a valid mode change, so the mode
  // still being bypass afterwards shows that a refused block has no effect.
  Answer a = Ask(kPortCommand, std::string_view(reinterpret_cast<const char*>(block.data()), 47));
  EXPECT_EQ(a.status, kStatusInvalidParameter);
  EXPECT_TRUE(m_monitor.HasLine("###QBMonitor: R3Message() ERROR - NULL or too small input buffer "));
  EXPECT_EQ(m_monitor.Monitor().Settings().OpMode.load(), kOpModeBypass);

  EXPECT_EQ(Command(9, 0).status, kStatusInvalidParameter);
  EXPECT_TRUE(m_monitor.HasLine("###QBMonitor: R3Message() ERROR - Unknown command "));

  a = Command(kCmdGetKVVersion, 0, 4);
  EXPECT_EQ(a.status, kStatusSuccess);
  // The length is given because the answer contains zero bytes, which would otherwise end the
  // string. Four bytes of room are just enough: three are refused below, and so are eight that
  // start at an odd multiple of two.
  EXPECT_EQ(a.bytes, std::string("\x01\x00\x03\x00", 4));
  EXPECT_EQ(Command(kCmdGetKVVersion, 0, 3).status, kStatusInvalidParameter);
  EXPECT_EQ(Command(MakeDrvCommand(kCmdGetKVVersion, 0), 8, 2).status, kStatusDatatypeMisalignment);

  EXPECT_EQ(Command(kCmdSetOpModeNormal, 1).status, kStatusSuccess);
  EXPECT_EQ(m_monitor.Monitor().Settings().OpMode.load(), kOpModeNormal);
  EXPECT_EQ(Command(kCmdSetWriteReportInterval, 30000).status, kStatusSuccess);
  // The interval is stored multiplied by 10000, so 30000 becomes 300000000.
  EXPECT_EQ(m_monitor.Monitor().Settings().WriteReportInterval.load(), 300000000);
  EXPECT_EQ(Command(kCmdSetDbgOutFlags, 3).status, kStatusSuccess);
  EXPECT_EQ(m_monitor.Monitor().DbgOut().Flags(), 3u);

  // (a, 0, b): only a is ignored (pids above any real one).
  const uint32_t pids[] = {5004000, 0, 5004001};
  EXPECT_EQ(Command(MakeIgnoreListCommand(pids, 3)).status, kStatusSuccess);
  // The event names its folder by object only; without this entry the monitor could not build
  // "/vol/by-b". The normal mode set above is needed too, since bypass makes no records.
  m_monitor.System().SetFolder(Obj(1), "/vol");
  FilterEvent a1;
  a1.mask = kFilterCreate | kFilterOnDir;
  a1.dir = Obj(1);
  a1.object = Obj(20);
  a1.name = "by-a";
  a1.pid = 5004000;
  // A copy that differs in name and pid alone, so the single record left can only be due to who
  // made the request.
  FilterEvent b1 = a1;
  b1.name = "by-b";
  b1.pid = 5004001;
  ASSERT_TRUE(m_monitor.Deliver({a1, b1}));
  int32_t status = 0;
  const std::vector<Record> records = Records(10 * kSmrRecordSize, status);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].name, "/vol/by-b");
}

TEST_F(Port, RecordsComeOutByWholeRecordsFromAnAlignedBuffer) {
  int32_t status = 0;
  EXPECT_TRUE(Records(kSmrRecordSize, status).empty());
  EXPECT_EQ(status, kStatusNoMoreEntries);
  // The queue is empty here as well, yet the answer is not kStatusNoMoreEntries: the buffer is
  // checked before the queue is looked at.
  EXPECT_EQ(Command(kCmdGetSmrLog, 0, 0).status, kStatusInvalidParameter);

  QueueRecords(3);
  EXPECT_EQ(Command(MakeDrvCommand(kCmdGetSmrLog, 0), kSmrRecordSize, 2).status, kStatusDatatypeMisalignment);
  // The misaligned request was refused before anything was taken, so no record is lost by it.
  EXPECT_EQ(m_monitor.Monitor().Queue().QueuedCount(), 3u);
  Answer a = Command(kCmdGetSmrLog, 0, 2 * kSmrRecordSize + 100);
  EXPECT_EQ(a.status, kStatusSuccess);
  // Two records of 4872 bytes each; the 100 bytes left over hold no part of the third, which stays
  // queued.
  EXPECT_EQ(a.bytes.size(), 9744u);
  EXPECT_EQ(m_monitor.Monitor().Queue().QueuedCount(), 1u);

  // At most forty records a reply, whatever the buffer.
  QueueRecords(50);
  // One record is left from before, so 51 are waiting and the buffer has room for over a thousand;
  // the cap alone ends the reply. The first one out is the older /r2.
  std::vector<Record> got = Records(5 * 1024 * 1024, status);
  EXPECT_EQ(got.size(), kMaxRecordsPerReply);
  EXPECT_EQ(got[0].name, "/r2");
}

TEST_F(Port, TheDumpAtTheLimitShowsInTheNextRecordRead) {
  // The last record finds the queue at its limit, empties it and is then queued itself. Its
  // sequence number still counts the dumped ones, so the client can see how many it was not given.
  QueueRecords(kQueueLimitAtLoad + 1);
  int32_t status = 0;
  const std::vector<Record> got = Records(kMaxRecordsPerReply * kSmrRecordSize, status);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].flags & kSmrFlagQueueDumped, kSmrFlagQueueDumped);
  EXPECT_EQ(got[0].sequence, static_cast<uint32_t>(kQueueLimitAtLoad) + 1);
}

TEST_F(Port, RecordsWaitForTheNextClient) {
  QueueRecords(2);
  m_client.Close();
  // Until the monitor has seen the close, the old client still holds the only place and a new
  // connect could be refused. It also makes sure the next record is queued with no client present.
  EXPECT_TRUE(qb::test::WaitUntil([&] { return m_monitor.HasLine("###QBMonitor: R3Disconnect() "); }));
  QueueRecords(1);
  int32_t refusal = 0;
  ASSERT_EQ(m_client.Connect(m_monitor.PortPath(), kWaitMs, refusal), 0);
  int32_t status = 0;
  const std::vector<Record> got = Records(10 * kSmrRecordSize, status);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].sequence, 3u);
}

TEST_F(Port, AReplyTheClientCannotTakeLeavesItsRecordsQueued) {
  QueueRecords(3);
  m_client.Close();
  // Waiting for the first disconnect frees the place for the raw socket and fixes the count, so
  // that the second line further down can only come from that socket.
  ASSERT_TRUE(qb::test::WaitUntil([&] { return m_monitor.LineCount("R3Disconnect()") == 1; }));
  // A client that stopped reading: the reply cannot be sent.
  LocalSocket raw;
  ASSERT_EQ(raw.Connect(m_monitor.PortPath(), kWaitMs), 0);
  uint8_t answer[4];
  ASSERT_EQ(raw.WaitReadable(kWaitMs), 1);
  // The server's four bytes to a new connection are read first, so that the send that fails later
  // is the reply with the records and not this greeting.
  ASSERT_EQ(raw.Receive(answer, sizeof answer), 4);
  // Closes the reading half alone: the request can still be written, but the server's send fails.
  ASSERT_EQ(::shutdown(raw.Fd(), SHUT_RD), 0);
  const DrvCommandBytes block = MakeDrvCommand(kCmdGetSmrLog, 0);
  const std::string request = WritePortRequest(
      kPortCommand, 10 * kSmrRecordSize, 0, std::string_view(reinterpret_cast<const char*>(block.data()), block.size()));
  ASSERT_EQ(raw.Send(request.data(), request.size()), 0);
  EXPECT_TRUE(qb::test::WaitUntil([&] { return m_monitor.LineCount("R3Disconnect()") == 2; }));
  raw.Close();

  int32_t refusal = 0;
  // Tried again until it succeeds, as the place may not be free the moment the line is written.
  ASSERT_TRUE(qb::test::WaitUntil([&] { return m_client.Connect(m_monitor.PortPath(), kWaitMs, refusal) == 0; }));
  int32_t status = 0;
  const std::vector<Record> got = Records(10 * kSmrRecordSize, status);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].name, "/r0");
  EXPECT_EQ(got[2].name, "/r2");
}

TEST_F(Port, AReaderThatFallsBehindHoldsEventsBackOnlyBriefly) {
  ASSERT_EQ(Command(kCmdSetOpModeNormal, 1).status, kStatusSuccess);
  // With this many records unread the reader counts as behind, which is the state in which the
  // monitor holds events back.
  QueueRecords(kBackloggedRecords);
  m_monitor.System().SetFolder(Obj(1), "/vol");
  std::vector<FilterEvent> events;
  for (uint64_t i = 0; i < 10; ++i) {
    FilterEvent e;
    e.mask = kFilterCreate | kFilterOnDir;
    e.pid = 5004002;
    e.dir = Obj(1);
    e.object = Obj(100 + i);
    e.name = "d" + std::to_string(i);
    events.push_back(e);
  }
  // The client reads nothing: the events are still delivered, after a bounded wait.
  ASSERT_TRUE(m_monitor.Deliver(events));
  // Nothing was read and nothing dropped: the ten new records stand behind the old ones.
  EXPECT_EQ(m_monitor.Monitor().Queue().QueuedCount(), kBackloggedRecords + 10u);
}

TEST_F(Port, MountsAreAttachedOnceAndListed) {
  EXPECT_EQ(Ask(kPortAttach, "/mnt/a").status, kStatusSuccess);
  EXPECT_EQ(Ask(kPortAttach, "/mnt/a").status, kStatusAlreadyAttached);
  EXPECT_EQ(Ask(kPortAttach, "/mnt/b").status, kStatusSuccess);
  Answer list = Ask(kPortList, "", 64);
  EXPECT_EQ(list.status, kStatusSuccess);
  // Each path is followed by a zero byte, 2 × 7 = 14 bytes, so the length has to be given. A
  // buffer of 10 could take the first path, yet the request is answered with
  // kStatusBufferTooSmall.
  EXPECT_EQ(list.bytes, std::string("/mnt/a\0/mnt/b\0", 14));
  EXPECT_EQ(Ask(kPortList, "", 10).status, kStatusBufferTooSmall);
}

}  // namespace
