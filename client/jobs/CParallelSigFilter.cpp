#include "client/jobs/CParallelSigFilter.h"

#include <librsync.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "client/jobs/CSigFile.h"
#include "platform/Thread.h"
#include "trace/Trace.h"

namespace QuilletBackup_Client {

namespace {

// The signature's own header: magic, block length, strong-sum length.
constexpr size_t kSigFileHeader = 12;
constexpr int kMaxWorkers = 4;

}  // namespace

int CParallelSigFilter::DefaultWorkers() {
  return std::clamp(qb::platform::UsableProcessors() - 1, 1, kMaxWorkers);
}

CParallelSigFilter::CParallelSigFilter(std::unique_ptr<CPipelineElement> next, int blockLength, int strongSumLength,
                                       int workers, const std::string& threadName)
    : CPipelineElement(std::move(next)),
      m_blockLength(static_cast<size_t>(std::max(blockLength, 1))),
      m_strongSumLength(static_cast<size_t>(std::max(strongSumLength, 0))) {
  RouteRsyncTrace();
  const int count = std::max(workers, 0);
  // Each worker has one segment to sign and one waiting; one more is being filled.
  m_segments.resize(static_cast<size_t>(2 * count + 1));
  for (Segment& segment : m_segments) segment.input = std::make_unique<uint8_t[]>(kSegmentBytes);
  try {
    for (int i = 0; i < count; ++i) {
      m_workers.emplace_back([this, threadName] {
        qb::platform::SetCurrentThreadName(threadName);
        Run();
      });
    }
  } catch (const std::system_error&) {
    tbdprintf(TB_WARN, "CParallelSigFilter, %zu of %d threads for %s\n", m_workers.size(), count,
              threadName.c_str());
  }
}

CParallelSigFilter::~CParallelSigFilter() { StopWorkers(); }

void CParallelSigFilter::StopWorkers() {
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

bool CParallelSigFilter::Sign(const uint8_t* input, size_t size, std::vector<uint8_t>& sums) const {
  rs_job_t* job = rs_sig_begin(m_blockLength, m_strongSumLength, RS_RK_BLAKE2_SIG_MAGIC);
  if (job == nullptr) return false;
  const size_t blocks = (size + m_blockLength - 1) / m_blockLength;
  sums.resize(kSigFileHeader + blocks * (4 + m_strongSumLength));
  static const uint8_t kNothing = 0;
  rs_buffers_t buffers{};
  buffers.next_in = const_cast<char*>(reinterpret_cast<const char*>(size > 0 ? input : &kNothing));
  buffers.avail_in = size;
  buffers.eof_in = 1;
  buffers.next_out = reinterpret_cast<char*>(sums.data());
  buffers.avail_out = sums.size();
  rs_result rc = RS_BLOCKED;
  for (;;) {
    const size_t inBefore = buffers.avail_in;
    const size_t outBefore = buffers.avail_out;
    rc = rs_job_iter(job, &buffers);
    if (rc != RS_BLOCKED || (buffers.avail_in == inBefore && buffers.avail_out == outBefore)) break;
  }
  rs_job_free(job);
  if (rc != RS_DONE || buffers.avail_in != 0 || buffers.avail_out != 0) {
    tbdprintf(TB_ERROR, "CParallelSigFilter::Sign error: %d\n", static_cast<int>(rc == RS_DONE ? RS_INTERNAL_ERROR : rc));
    return false;
  }
  return true;
}

void CParallelSigFilter::Run() {
  std::unique_lock<std::mutex> hold(m_lock);
  for (;;) {
    m_changed.wait(hold, [&] { return m_stop || !m_queue.empty(); });
    if (m_stop) return;
    Segment& segment = m_segments[m_queue.front()];
    m_queue.pop_front();
    hold.unlock();
    const bool ok = Sign(segment.input.get(), segment.size, segment.sums);
    hold.lock();
    segment.ok = ok;
    segment.done = true;
    m_changed.notify_all();
  }
}

void CParallelSigFilter::Queue() {
  m_filling = false;
  const size_t index = (m_oldest + m_inUse - 1) % m_segments.size();
  Segment& segment = m_segments[index];
  if (m_workers.empty()) {
    segment.ok = Sign(segment.input.get(), segment.size, segment.sums);
    segment.done = true;
    return;
  }
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_queue.push_back(index);
  }
  m_changed.notify_all();
}

bool CParallelSigFilter::PassOldest() {
  Segment& segment = m_segments[m_oldest];
  bool ok;
  {
    std::unique_lock<std::mutex> hold(m_lock);
    m_changed.wait(hold, [&] { return m_stop || segment.done; });
    ok = segment.done && segment.ok;
    segment.done = false;
  }
  m_oldest = (m_oldest + 1) % m_segments.size();
  --m_inUse;
  if (!ok) return false;
  // Every segment's signature starts with the same header; the stream's has it once.
  const size_t skip = m_headerPassed ? kSigFileHeader : 0;
  m_headerPassed = true;
  return !m_next || m_next->WriteAll(segment.sums.data() + skip, segment.sums.size() - skip);
}

bool CParallelSigFilter::Write(const uint8_t* buffer, size_t offset, size_t length) {
  if (m_failed) return false;
  const uint8_t* from = buffer + offset;
  while (length > 0) {
    if (!m_filling) {
      if (m_inUse == m_segments.size() && !PassOldest()) {
        m_failed = true;
        return false;
      }
      m_segments[(m_oldest + m_inUse) % m_segments.size()].size = 0;
      ++m_inUse;
      m_filling = true;
    }
    Segment& segment = m_segments[(m_oldest + m_inUse - 1) % m_segments.size()];
    const size_t n = std::min(length, kSegmentBytes - segment.size);
    std::memcpy(segment.input.get() + segment.size, from, n);
    segment.size += n;
    from += n;
    length -= n;
    if (segment.size == kSegmentBytes) Queue();
  }
  return true;
}

bool CParallelSigFilter::OnFinish() {
  if (m_failed) return false;
  if (m_filling) Queue();
  if (m_inUse == 0 && !m_headerPassed) {
    // An empty stream's signature is the header alone.
    std::vector<uint8_t> sums;
    if (!Sign(nullptr, 0, sums)) return false;
    m_headerPassed = true;
    return !m_next || m_next->WriteAll(sums.data(), sums.size());
  }
  while (m_inUse > 0) {
    if (!PassOldest()) {
      m_failed = true;
      return false;
    }
  }
  return true;
}

}  // namespace QuilletBackup_Client
