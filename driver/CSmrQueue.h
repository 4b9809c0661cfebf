// The monitor's change records and their bounded queue: records are built from an open's
// context into fixed-size blocks (a free list of them, and one spare record for when none can
// be had), appended with a sequence number, and copied out oldest first by the port. When the
// outstanding records reach the limit (the service stopped reading) the whole queue is
// dropped and the next record read out carries kSmrFlagQueueDumped.
//
// A reader that asks to wait is answered once a reply's worth of records is queued or the
// first of them has waited kPortGatherMs (HoldMs), so that records go out in batches; Arrived
// is set when the queue gets its first record and when it holds a reply's worth.
//
// A reply's records stay in flight until the port says whether the reply reached the client:
// then they are freed, or put back at the head of the queue in their order.
//
// Thread-safety: every function may be called from any thread; the queue's lock is never held
// while the lazy-write cache's is.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "driver/CDbgOut.h"
#include "driver/ChangeRecord.h"
#include "driver/SmrContext.h"
#include "platform/Sync.h"

namespace qb::driver {

// Outstanding records that dump the queue: enough for the bursts of a busy machine inside the
// watched folders while the reader catches up (about 49 MB at most, given back as it drains).
constexpr int32_t kQueueLimitAtLoad = 10000;
// Outstanding records from which the event thread holds events back for a reader that is
// behind.
constexpr int32_t kBackloggedRecords = 500;

class CSmrQueue {
 public:
  // now gives the system time (100 ns units since 1601); poolLimit, when not 0, is the most
  // blocks that can be had at once (to show an exhausted pool).
  CSmrQueue(CDbgOut& dbg, std::function<int64_t()> now, size_t poolLimit = 0);
  ~CSmrQueue();
  CSmrQueue(const CSmrQueue&) = delete;
  CSmrQueue& operator=(const CSmrQueue&) = delete;

  // Builds one record of the type from the context and appends it. A context without a
  // name, or with a name longer than a record holds, gives no record; in the second case the
  // next record read out carries kSmrFlagNameNotCarried.
  void QueueSmr(const SmrContext& context, uint32_t recordType);
  // Copies whole records, oldest first, into buffer; bytes is set to what was copied. The
  // status: success, buffer too small (a record waits that does not fit) or no more entries.
  // Records lost with none left to carry the flags give a record of type kSmrLossOnly.
  int32_t GetQueuedSmrs(uint8_t* buffer, size_t length, uint32_t& bytes);
  // After GetQueuedSmrs's records were offered to the client: sent frees them, otherwise
  // they go back to the head of the queue in their order.
  void Replied(bool sent);
  // Frees every queued record.
  void EmptyOutputBufferList();
  // Records were lost: the next record read out carries kSmrFlagQueueDumped.
  void MarkRecordsLost();

  // How much longer a reader that has waited waitedMs for records should wait: 0 once a
  // reply's worth is queued, the first queued record is kPortGatherMs old, or, with none, after
  // kPortWaitMs.
  uint32_t HoldMs(uint32_t waitedMs);
  qb::platform::Waitable& Arrived() { return m_arrived; }

  int32_t RecordsAllocated() const { return m_recordsAllocated.load(); }
  size_t QueuedCount();

 private:
  struct SmrEntry {
    std::array<uint8_t, kSmrRecordSize> record;
  };

  SmrEntry* AllocateSmrBuffer(uint32_t& flags);
  SmrEntry* AllocateSmrRecord(uint32_t& flags);
  void FreeSmrBuffer(SmrEntry* entry);
  void FreeSmrRecord(SmrEntry* entry);
  void AppendSmrRecord(SmrEntry* entry);
  // Queues a record of no change, which then carries the loss flag to the reader.
  void QueueLossRecord();

  CDbgOut& m_dbg;
  const std::function<int64_t()> m_now;
  const size_t m_poolLimit;
  const int32_t m_queueLimit = kQueueLimitAtLoad;
  std::atomic<int32_t> m_recordsAllocated{0};
  std::atomic<uint32_t> m_sequenceCounter{0};

  std::mutex m_queueLock;
  std::deque<SmrEntry*> m_smrQueue;  // guarded by m_queueLock
  bool m_overflow = false;           // guarded by m_queueLock
  bool m_nameLost = false;           // guarded by m_queueLock
  uint64_t m_firstQueuedMs = 0;      // guarded by m_queueLock: when the queue last became non-empty
  qb::platform::Event m_arrived{false};

  std::mutex m_inFlightLock;
  std::vector<SmrEntry*> m_inFlight;  // guarded by m_inFlightLock

  std::mutex m_poolLock;
  std::vector<SmrEntry*> m_free;  // guarded by m_poolLock
  size_t m_blocksOut = 0;         // guarded by m_poolLock

  SmrEntry m_spareRecord{};
  std::atomic<int32_t> m_spareInUse{0};
};

}  // namespace qb::driver
