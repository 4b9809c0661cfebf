// The record queue: copy-out by whole records, the limit and its dump, the spare record,
// names that do not fit, and replies that never reached the client.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "MonitorHarness.h"
#include "driver/CSmrQueue.h"
#include "platform/FilterPortEnvelope.h"

using namespace qb::driver;
using qb::platform::kStatusBufferTooSmall;
using qb::platform::kStatusNoMoreEntries;
using qb::platform::kStatusSuccess;
using qb::test::Record;

namespace {

// Drives the queue directly, with no port or client, on a clock that stands at 42. The debug lines
// are gathered in one string, since some outcomes, such as a dropped record, show there first. A
// poolLimit of 0 leaves room for a full queue; ExhaustedPool passes 1 to run out at once.
class RecordQueue : public ::testing::Test {
 protected:
  explicit RecordQueue(size_t poolLimit = 0) : m_queue(m_dbg, [] { return int64_t{42}; }, poolLimit) {
    m_dbg.SetSink([this](const std::string& line) { m_lines += line; });
  }

  // Queues a record of an open named name (none for nullptr).
  void Queue(const char* name, uint32_t type, uint32_t flags = 0) {
    SmrContext c;
    // The same id for all records queued here; the queue must carry it through and not give out
    // its own.
    c.SmrId = 100001;
    c.ProcessId = 77;
    c.Flags = flags;
    // With nullptr, NameInfo stays empty, which is the case of a record without a name.
    if (name) c.NameInfo = std::make_shared<const std::string>(name);
    m_queue.QueueSmr(c, type);
  }
  // The pointer selects the overload above, so this does not call itself.
  void Queue(const std::string& name, uint32_t type, uint32_t flags = 0) { Queue(name.c_str(), type, flags); }

  // Reads with a buffer of length bytes and confirms the reply went out.
  std::vector<Record> Read(size_t length, int32_t& status) {
    std::vector<uint8_t> buffer(length + 1);
    uint32_t bytes = 0;
    status = m_queue.GetQueuedSmrs(buffer.data(), length, bytes);
    // A read only hands records out; this settles them, and their blocks become free. A test about
    // a failed reply must call GetQueuedSmrs itself, because Read always confirms.
    m_queue.Replied(true);
    return qb::test::DecodeRecords(buffer.data(), bytes);
  }

  // The order of these three matters: the sink writes to m_lines and the queue is built with
  // m_dbg, so each must exist before, and outlive, the one that uses it.
  std::string m_lines;
  CDbgOut m_dbg;
  CSmrQueue m_queue;
};

TEST_F(RecordQueue, CopiesWholeRecordsOldestFirst) {
  int32_t status = 0;
  EXPECT_TRUE(Read(kSmrRecordSize, status).empty());
  EXPECT_EQ(status, kStatusNoMoreEntries);

  Queue("/a", kSmrCreated);
  // One byte short of a record: nothing is copied and the record stays for the next read, unlike
  // the empty queue above, which gives another status.
  EXPECT_TRUE(Read(kSmrRecordSize - 1, status).empty());
  EXPECT_EQ(status, kStatusBufferTooSmall);
  EXPECT_EQ(m_queue.QueuedCount(), 1u);

  Queue("/b", kSmrModified);
  Queue("/c", kSmrDeleted);
  // Room for two records and 100 bytes more; /c does not fit whole and waits for the next read.
  std::vector<Record> got = Read(2 * kSmrRecordSize + 100, status);
  EXPECT_EQ(status, kStatusSuccess);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "/a");
  EXPECT_EQ(got[0].sequence, 1u);
  EXPECT_EQ(got[1].name, "/b");
  EXPECT_EQ(got[1].sequence, 2u);
  EXPECT_EQ(got[0].sid, "");
  got = Read(kSmrRecordSize, status);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "/c");
  EXPECT_EQ(got[0].sequence, 3u);
  EXPECT_EQ(m_queue.RecordsAllocated(), 0);
}

TEST_F(RecordQueue, TheRecordPastTheLimitDumpsTheWholeQueue) {
  // Filling the queue exactly to its limit dumps nothing; it takes one record more.
  for (int i = 0; i < kQueueLimitAtLoad; ++i) Queue("/f" + std::to_string(i), kSmrModified);
  EXPECT_EQ(m_queue.QueuedCount(), static_cast<size_t>(kQueueLimitAtLoad));
  EXPECT_EQ(m_lines.find("Dumped Full Queue"), std::string::npos);
  Queue("/last", kSmrModified);
  EXPECT_NE(m_lines.find("###QBMonitor: AllocateSmrBuffer() - Dumped Full Queue "), std::string::npos);
  Queue("/after", kSmrModified);
  int32_t status = 0;
  const std::vector<Record> got = Read(10 * kSmrRecordSize, status);
  // Of the whole run just /last and /after remain. The mark is on the first record after the dump
  // alone, so one dump is told once.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "/last");
  EXPECT_EQ(got[0].sequence, static_cast<uint32_t>(kQueueLimitAtLoad) + 1);
  EXPECT_EQ(got[0].flags & kSmrFlagQueueDumped, kSmrFlagQueueDumped);
  EXPECT_EQ(got[1].flags & kSmrFlagQueueDumped, 0u);
}

TEST_F(RecordQueue, AReplyThatWasNotSentPutsItsRecordsBackInOrder) {
  for (const char* name : {"/1", "/2", "/3"}) Queue(name, kSmrModified);
  std::vector<uint8_t> buffer(2 * kSmrRecordSize);
  uint32_t bytes = 0;
  // Takes /1 and /2 out while /3 stays queued. After the failed reply they must go back in front
  // of /3, not behind it.
  ASSERT_EQ(m_queue.GetQueuedSmrs(buffer.data(), buffer.size(), bytes), kStatusSuccess);
  m_queue.Replied(false);
  int32_t status = 0;
  const std::vector<Record> got = Read(3 * kSmrRecordSize, status);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].name, "/1");
  EXPECT_EQ(got[1].name, "/2");
  EXPECT_EQ(got[2].name, "/3");
}

// A name longer than a record holds drops its record and marks the next one read out, so the
// client knows what it was not told; a name that is not UTF-8 is carried byte for byte.
TEST_F(RecordQueue, NamesThatCannotBeCarriedWholeDropTheRecordAndMarkTheNext) {
  Queue(std::string(800, 'x'), kSmrCreated);
  Queue(nullptr, kSmrCreated);
  EXPECT_EQ(m_queue.QueuedCount(), 0u);
  // A dropped record must give its block back, or long names would slowly use up the pool.
  EXPECT_EQ(m_queue.RecordsAllocated(), 0);
  EXPECT_NE(m_lines.find("QueueSmr() DROPPING SMR - Name longer than a record carries (800 bytes)"), std::string::npos);
  EXPECT_NE(m_lines.find("###QBMonitor: QueueSmr() DROPPING SMR - No Name! RecordType=1"), std::string::npos);
  Queue(std::string(387, 'y'), kSmrCreated, kSmrFlagOverwritten);
  Queue("/n\xFF", kSmrModified, kSmrFlagOverwritten);
  int32_t status = 0;
  const std::vector<Record> got = Read(2 * kSmrRecordSize, status);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name.size(), 387u);
  // Two records were dropped, but one mark is enough: it is added to the flags the next record
  // already had, and the one after it keeps only its own. A name of 387 bytes still fits.
  EXPECT_EQ(got[0].flags, kSmrFlagNameNotCarried | kSmrFlagOverwritten);
  EXPECT_EQ(got[1].flags, kSmrFlagOverwritten);
  EXPECT_EQ(got[1].name, "/n\xFF");
  EXPECT_EQ(got[0].smrId, got[1].smrId);
}

// With a pool of one block, the second unread record already has to use the spare, and the third
// finds nothing.
class ExhaustedPool : public RecordQueue {
 protected:
  ExhaustedPool() : RecordQueue(1) {}
};

TEST_F(ExhaustedPool, TheSpareRecordCarriesOneChange) {
  Queue("/pooled", kSmrModified);
  Queue("/spare", kSmrModified);
  Queue("/lost", kSmrModified);
  EXPECT_NE(m_lines.find("###QBMonitor: QueueSmr() FAILED to allocate new record !! "), std::string::npos);
  int32_t status = 0;
  std::vector<Record> got = Read(3 * kSmrRecordSize, status);
  // /pooled has the pool's block and /spare the spare one; /lost had neither and is gone. The
  // record in the spare carries the flags that tell the client memory ran short.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].flags, 0u);
  EXPECT_EQ(got[1].name, "/spare");
  EXPECT_EQ(got[1].flags, kSmrFlagSpareRecord | kSmrFlagAllocationFailed);
  // Both blocks are free again.
  Queue("/again", kSmrModified);
  // The spare can be used again once a confirmed read has freed it, so a later shortage is
  // survived as well.
  Queue("/spare again", kSmrModified);
  got = Read(3 * kSmrRecordSize, status);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].flags, 0x90000000u);
  EXPECT_EQ(m_lines.find("not in use"), std::string::npos);
}

}  // namespace
