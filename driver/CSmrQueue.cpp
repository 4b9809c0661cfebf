/*
 * Turns contexts into fixed-size records, queues them in order and copies them into the replies
 * the reader fetches. A record's block comes from a free list, the heap or, when both fail, one
 * spare held in the object; it waits in the queue, then in the in-flight list, and is freed only
 * when Replied confirms that the reply went out. Losses are kept as marks and written into the
 * next record delivered. The queue, the in-flight list and the block pool have separate locks, and
 * no method here holds two of them at once.
 */
#include "driver/CSmrQueue.h"

#include <cstring>
#include <new>

#include "platform/ByteOrder.h"
#include "platform/Clock.h"
#include "platform/FilterPortEnvelope.h"

namespace qb::driver {

namespace {
// Blocks kept on the free list for reuse; more are given back to the heap.
constexpr size_t kLookasideDepth = 256;
}  // namespace

CSmrQueue::CSmrQueue(CDbgOut& dbg, std::function<int64_t()> now, size_t poolLimit)
    : m_dbg(dbg), m_now(std::move(now)), m_poolLimit(poolLimit) {}

// The order matters: in-flight records go back to the queue, emptying the queue moves blocks to
// the free list, and only then can the free list be deleted.
CSmrQueue::~CSmrQueue() {
  Replied(false);
  EmptyOutputBufferList();
  for (SmrEntry* entry : m_free) delete entry;
}

CSmrQueue::SmrEntry* CSmrQueue::AllocateSmrBuffer(uint32_t& flags) {
  flags = 0;
  // At the limit everything still queued is dropped to make room for the new record. The mark is
  // set first, so the next record delivered tells of the loss.
  if (m_recordsAllocated.load() >= m_queueLimit) {
    {
      std::lock_guard<std::mutex> hold(m_queueLock);
      m_overflow = true;
    }
    // Takes m_queueLock itself, and a std::mutex must not be locked twice by one thread, hence the
    // closed block above.
    EmptyOutputBufferList();
    m_dbg.Print(kDbgErrors, "###QBMonitor: AllocateSmrBuffer() - Dumped Full Queue ");
  }
  m_recordsAllocated.fetch_add(1);
  SmrEntry* entry = nullptr;
  {
    std::lock_guard<std::mutex> hold(m_poolLock);
    // A limit of 0 means none. With a limit of 2 and two blocks out, the third request gets no
    // block and its count is taken back below.
    if (m_poolLimit == 0 || m_blocksOut < m_poolLimit) {
      if (!m_free.empty()) {
        entry = m_free.back();
        m_free.pop_back();
      } else {
        entry = new (std::nothrow) SmrEntry;
      }
      if (entry) ++m_blocksOut;
    }
  }
  if (!entry) {
    m_recordsAllocated.fetch_sub(1);
    flags = kSmrFlagAllocationFailed;
  }
  return entry;
}

CSmrQueue::SmrEntry* CSmrQueue::AllocateSmrRecord(uint32_t& flags) {
  SmrEntry* entry = AllocateSmrBuffer(flags);
  if (!entry) {
    // There is one spare, and exchange hands it to one caller at a time: a 1 coming back means it
    // is still in use, and the request fails.
    if (m_spareInUse.exchange(1) == 1) return nullptr;
    entry = &m_spareRecord;
    flags |= kSmrFlagSpareRecord;
  }
  // Blocks are reused, so what an earlier record left must be cleared.
  entry->record.fill(0);
  return entry;
}

void CSmrQueue::FreeSmrBuffer(SmrEntry* entry) {
  m_recordsAllocated.fetch_sub(1);
  std::lock_guard<std::mutex> hold(m_poolLock);
  --m_blocksOut;
  if (m_free.size() < kLookasideDepth) {
    m_free.push_back(entry);
  } else {
    delete entry;
  }
}

void CSmrQueue::FreeSmrRecord(SmrEntry* entry) {
  // The spare is part of this object and must not reach the pool or delete. It is not in
  // m_recordsAllocated either, because the failed allocation already took its count back.
  if (entry == &m_spareRecord) {
    if (m_spareInUse.exchange(0) == 0) {
      m_dbg.Print(kDbgErrors,
                  "###QBMonitor: FreeSmrRecord() **** ERROR **** Static Buffer Being Freed but not in use !!!");
    }
    return;
  }
  FreeSmrBuffer(entry);
}

// The number is given under the same lock as the place in the queue, so numbers rise in queue
// order. After the unlock the port thread may take and free the entry, so only the copied size is
// used.
void CSmrQueue::AppendSmrRecord(SmrEntry* entry) {
  size_t queued;
  {
    std::lock_guard<std::mutex> hold(m_queueLock);
    m_smrQueue.push_back(entry);
    qb::platform::StoreLe32(entry->record.data() + smr::kSequenceNumber, m_sequenceCounter.fetch_add(1) + 1);
    queued = m_smrQueue.size();
    if (queued == 1) m_firstQueuedMs = qb::platform::MonotonicMs();
  }
  // A waiting command needs waking twice: at the first record, to begin the short gathering time,
  // and when a full reply has come together.
  if (queued == 1 || queued == kMaxRecordsPerReply) m_arrived.Set();
}

// With a full reply queued the answer is due now. With an empty queue the rest of kPortWaitMs
// remains; otherwise the time runs from the first record, so one queued 3 ms ago leaves
// kPortGatherMs less 3, and 0 once that time is over.
uint32_t CSmrQueue::HoldMs(uint32_t waitedMs) {
  size_t queued;
  uint64_t firstMs;
  {
    std::lock_guard<std::mutex> hold(m_queueLock);
    queued = m_smrQueue.size();
    firstMs = m_firstQueuedMs;
  }
  if (queued >= kMaxRecordsPerReply) return 0;
  if (queued == 0) return waitedMs >= qb::platform::kPortWaitMs ? 0 : qb::platform::kPortWaitMs - waitedMs;
  const uint64_t age = qb::platform::MonotonicMs() - firstMs;
  return age >= qb::platform::kPortGatherMs ? 0 : static_cast<uint32_t>(qb::platform::kPortGatherMs - age);
}

void CSmrQueue::QueueSmr(const SmrContext& context, uint32_t recordType) {
  if (!context.NameInfo) {
    m_dbg.Print(kDbgWarnings, "###QBMonitor: QueueSmr() DROPPING SMR - No Name! RecordType=%d FileObject %x",
                recordType, context.FileObject);
    return;
  }
  uint32_t allocationFlags = 0;
  SmrEntry* entry = AllocateSmrRecord(allocationFlags);
  if (!entry) {
    m_dbg.Print(kDbgErrors, "###QBMonitor: QueueSmr() FAILED to allocate new record !! ");
    return;
  }
  uint8_t* record = entry->record.data();
  SmrRecordFields fields;
  fields.EventTime = m_now();
  fields.RecordType = recordType;
  fields.SmrId = context.SmrId;
  fields.FileAttributes = context.FileAttributes;
  fields.CreationTime = context.CreationTime;
  fields.ProcessId = context.ProcessId;
  fields.SetInfoClass = context.SetInfoClass;
  fields.NewAttributes = context.NewAttributes;
  // The allocation flags tell the reader that this record had to use the spare.
  fields.Flags = allocationFlags | context.Flags;
  fields.WriteLength = context.WriteLength;
  fields.WriteOffset = context.WriteOffset;
  WriteSmrFields(fields, record);
  // A name is never cut: a record that cannot carry it whole is not sent at all, and the
  // reader is told so (its disk scanner finds the change).
  const bool named = WriteSmrName(record, SmrNameField::kFileName, *context.NameInfo) &&
                     (!context.DestNameInfo || WriteSmrName(record, SmrNameField::kDestName, *context.DestNameInfo));
  if (!named) {
    m_dbg.Print(kDbgErrors,
                "###QBMonitor: QueueSmr() DROPPING SMR - Name longer than a record carries (%zu bytes)! "
                "RecordType=%d File: %.*s...",
                std::max(context.NameInfo->size(), context.DestNameInfo ? context.DestNameInfo->size() : 0), recordType,
                static_cast<int>(kSmrMaxNameBytes), Printable(context.NameInfo.get()).c_str());
    FreeSmrRecord(entry);
    std::lock_guard<std::mutex> hold(m_queueLock);
    m_nameLost = true;
    return;
  }
  WriteSmrSid(record, context.Sid.data(), context.SidLength);
  if (m_dbg.IsOn(kDbgVerbose)) {
    m_dbg.Print(kDbgVerbose, "###QBMonitor: QueueSmr() RecordType=%d FileObject %x File: %s ", recordType,
                context.FileObject, Printable(context.NameInfo.get()).c_str());
  }
  AppendSmrRecord(entry);
}

// Gives the loss marks a record to travel on when nothing else is queued. If no entry can be had,
// the marks stay set for the next fetch.
void CSmrQueue::QueueLossRecord() {
  uint32_t allocationFlags = 0;
  SmrEntry* entry = AllocateSmrRecord(allocationFlags);
  if (!entry) return;
  SmrRecordFields fields;
  fields.EventTime = m_now();
  fields.RecordType = kSmrLossOnly;
  fields.Flags = allocationFlags;
  WriteSmrFields(fields, entry->record.data());
  AppendSmrRecord(entry);
}

// Copies whole records only: a buffer of two and a half records takes two and reports success. Too
// small is the answer only when not even one fitted while one was waiting.
int32_t CSmrQueue::GetQueuedSmrs(uint8_t* buffer, size_t length, uint32_t& bytes) {
  bytes = 0;
  bool lossOnly;
  {
    std::lock_guard<std::mutex> hold(m_queueLock);
    lossOnly = (m_overflow || m_nameLost) && m_smrQueue.empty();
  }
  if (lossOnly) QueueLossRecord();
  size_t remaining = length;
  bool waiting = false;
  std::vector<SmrEntry*> taken;
  for (;;) {
    std::unique_lock<std::mutex> hold(m_queueLock);
    if (m_smrQueue.empty()) {
      const int32_t outstanding = m_recordsAllocated.load();
      hold.unlock();
      if (outstanding > 100) {
        m_dbg.Print(kDbgWarnings, "###QBMonitor: GetQueuedSmrs() WARNING Cleared List but RecordsAllocated=%d",
                    outstanding);
      }
      break;
    }
    if (remaining == 0) break;
    SmrEntry* entry = m_smrQueue.front();
    if (remaining < kSmrRecordSize) {
      waiting = true;
      break;
    }
    // Once popped, the entry belongs to this call alone, so the copy below needs no lock.
    m_smrQueue.pop_front();
    uint8_t* record = entry->record.data();
    qb::platform::StoreLe32(record + smr::kRecordsAllocated, static_cast<uint32_t>(m_recordsAllocated.load()));
    uint32_t lost = 0;
    if (m_overflow) lost |= kSmrFlagQueueDumped;
    if (m_nameLost) lost |= kSmrFlagNameNotCarried;
    // Each mark goes out on one record and is then cleared. The flags are stored in the entry
    // itself, so a record put back after a failed reply still carries them.
    m_overflow = m_nameLost = false;
    if (lost) qb::platform::StoreLe32(record + smr::kFlags, qb::platform::LoadLe32(record + smr::kFlags) | lost);
    hold.unlock();
    std::memcpy(buffer + bytes, record, kSmrRecordSize);
    bytes += static_cast<uint32_t>(kSmrRecordSize);
    remaining -= kSmrRecordSize;
    taken.push_back(entry);
  }
  {
    // The entries stay allocated until Replied, because the reply may yet fail.
    std::lock_guard<std::mutex> hold(m_inFlightLock);
    m_inFlight.insert(m_inFlight.end(), taken.begin(), taken.end());
  }
  if (bytes) return qb::platform::kStatusSuccess;
  return waiting ? qb::platform::kStatusBufferTooSmall : qb::platform::kStatusNoMoreEntries;
}

void CSmrQueue::Replied(bool sent) {
  std::vector<SmrEntry*> entries;
  {
    std::lock_guard<std::mutex> hold(m_inFlightLock);
    entries.swap(m_inFlight);
  }
  if (sent) {
    for (SmrEntry* entry : entries) FreeSmrRecord(entry);
    return;
  }
  // Puts the records back at the front in their old order: with 5 and 6 in flight and 7 queued,
  // the queue reads 5, 6, 7 again.
  std::lock_guard<std::mutex> hold(m_queueLock);
  m_smrQueue.insert(m_smrQueue.begin(), entries.begin(), entries.end());
}

// Locks once for each record, so that freeing happens outside the lock and other threads can get
// in between. Records in flight are not touched and still count as allocated afterwards.
void CSmrQueue::EmptyOutputBufferList() {
  m_dbg.Print(kDbgVerbose, "###QBMonitor: EmptyOutputBufferList() ");
  for (;;) {
    SmrEntry* entry;
    {
      std::lock_guard<std::mutex> hold(m_queueLock);
      if (m_smrQueue.empty()) break;
      entry = m_smrQueue.front();
      m_smrQueue.pop_front();
    }
    FreeSmrRecord(entry);
  }
  const int32_t outstanding = m_recordsAllocated.load();
  if (outstanding > 100) {
    m_dbg.Print(kDbgWarnings, "###QBMonitor: EmptyOutputBufferList() WARNING Cleared List but RecordsAllocated=%d",
                outstanding);
  }
}

// Uses the same mark as a dumped queue, so the reader sees kSmrFlagQueueDumped for events lost
// before they became records too.
void CSmrQueue::MarkRecordsLost() {
  std::lock_guard<std::mutex> hold(m_queueLock);
  m_overflow = true;
}

// Records in flight are not included.
size_t CSmrQueue::QueuedCount() {
  std::lock_guard<std::mutex> hold(m_queueLock);
  return m_smrQueue.size();
}

}  // namespace qb::driver
