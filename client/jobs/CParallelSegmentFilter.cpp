/*
 * Runs a ring of segments between one owner thread and the workers. Write fills the newest segment
 * and queues it when full; a worker runs Work and marks it done; the owner takes the oldest back
 * and passes it on, which keeps the stream's order whatever order the workers end in. The ring's
 * indexes belong to the owner alone, while the queue, the stop flag and the results are shared
 * under m_lock. Without threads, Queue does the work at once.
 */
#include "client/jobs/CParallelSegmentFilter.h"

#include <algorithm>
#include <cstring>

#include "platform/Thread.h"
#include "trace/Trace.h"

namespace QuilletBackup_Client {

namespace {

constexpr int kMaxWorkers = 4;

}  // namespace

int CParallelSegmentFilter::DefaultWorkers() {
  // 8 processors give 4 workers, 3 give 2, and 1 still gives 1.
  return std::clamp(qb::platform::UsableProcessors() - 1, 1, kMaxWorkers);
}

CParallelSegmentFilter::CParallelSegmentFilter(std::unique_ptr<CPipelineElement> next, int workers,
                                               const std::string& threadName)
    : CPipelineElement(std::move(next)) {
  const size_t count = static_cast<size_t>(std::max(workers, 0));
  m_workerSlots = std::max<size_t>(count, 1);
  // Each worker has a segment to work; one more waits to be passed on and one is being filled.
  m_segments.resize(count == 0 ? 1 : count + 2);
  for (Segment& segment : m_segments) segment.input = std::make_unique<uint8_t[]>(kSegmentBytes);
  for (size_t i = 0; i < count; ++i) {
    std::thread worker;
    // Starting threads here is possible because Work, which the derived class supplies, is called
    // only once a segment is queued.
    if (!qb::platform::StartNamedThread(worker, threadName, [this, i] { Run(i); })) {
      tbdprintf(TB_WARN, "CParallelSegmentFilter, %zu of %zu threads for %s\n", m_workers.size(), count,
                threadName.c_str());
      break;
    }
    m_workers.push_back(std::move(worker));
  }
}

CParallelSegmentFilter::~CParallelSegmentFilter() { StopWorkers(); }

void CParallelSegmentFilter::StopWorkers() {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_stop = true;
    m_queue.clear();
  }
  m_changed.notify_all();
  for (std::thread& worker : m_workers) {
    if (worker.joinable()) worker.join();
  }
  m_workers.clear();
}

void CParallelSegmentFilter::Run(size_t worker) {
  std::unique_lock<std::mutex> hold(m_lock);
  for (;;) {
    m_changed.wait(hold, [&] { return m_stop || !m_queue.empty(); });
    if (m_stop) return;
    const size_t index = m_queue.front();
    m_queue.pop_front();
    Segment& segment = m_segments[index];
    hold.unlock();
    const bool ok = Work(index, segment, worker);
    hold.lock();
    segment.ok = ok;
    segment.done = true;
    // The owner and idle workers wait on the same condition, so waking just one could miss the
    // owner.
    m_changed.notify_all();
  }
}

void CParallelSegmentFilter::Queue() {
  m_filling = false;
  // The newest segment: with 6 in the ring, m_oldest 4 and 3 in use, (4 + 3 - 1) % 6 is 0.
  const size_t index = (m_oldest + m_inUse - 1) % m_segments.size();
  Segment& segment = m_segments[index];
  if (m_workers.empty()) {
    segment.ok = Work(index, segment, 0);
    segment.done = true;
    return;
  }
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_queue.push_back(index);
  }
  m_changed.notify_all();
}

bool CParallelSegmentFilter::BeginSegment() {
  if (m_inUse == m_segments.size() && !PassOldest()) return false;
  const size_t count = m_segments.size();
  const size_t index = (m_oldest + m_inUse) % count;
  // OnFill must come before size is reset: in a ring of one segment, previous is this very segment
  // and still holds the old input.
  OnFill(index, m_started ? &m_segments[(index + count - 1) % count] : nullptr);
  m_segments[index].size = 0;
  m_segments[index].last = false;
  ++m_inUse;
  m_filling = true;
  m_started = true;
  return true;
}

bool CParallelSegmentFilter::PassOldest() {
  const size_t index = m_oldest;
  Segment& segment = m_segments[index];
  bool ok;
  {
    std::unique_lock<std::mutex> hold(m_lock);
    // Stopping drops queued segments, which will never be done, so m_stop must end the wait too;
    // such a segment counts as failed.
    m_changed.wait(hold, [&] { return m_stop || segment.done; });
    ok = segment.done && segment.ok;
    segment.done = false;
  }
  m_oldest = (m_oldest + 1) % m_segments.size();
  --m_inUse;
  return ok && Pass(index, segment);
}

bool CParallelSegmentFilter::Write(const uint8_t* buffer, size_t offset, size_t length) {
  if (m_failed) return false;
  const uint8_t* from = buffer + offset;
  while (length > 0) {
    if (!m_filling && !BeginSegment()) {
      m_failed = true;
      return false;
    }
    Segment& segment = m_segments[(m_oldest + m_inUse - 1) % m_segments.size()];
    // With 500 KiB in the segment, a 20 KiB write puts 12 KiB here and 8 KiB into the next one.
    const size_t n = std::min(length, kSegmentBytes - segment.size);
    std::memcpy(segment.input.get() + segment.size, from, n);
    segment.size += n;
    from += n;
    length -= n;
    if (segment.size == kSegmentBytes) Queue();
  }
  return true;
}

bool CParallelSegmentFilter::OnFinish() {
  if (m_failed) return false;
  if (!m_started) return FinishEmpty();
  // A full segment was queued before anyone knew it was the last, so the end mark may need an
  // empty one of its own.
  if (!m_filling && WantsEmptyLast() && !BeginSegment()) {
    m_failed = true;
    return false;
  }
  if (m_filling) {
    // Set before Queue, as Work may read it as soon as the segment is queued.
    m_segments[(m_oldest + m_inUse - 1) % m_segments.size()].last = true;
    Queue();
  }
  while (m_inUse > 0) {
    if (!PassOldest()) {
      m_failed = true;
      return false;
    }
  }
  return FinishPassed();
}

}  // namespace QuilletBackup_Client
