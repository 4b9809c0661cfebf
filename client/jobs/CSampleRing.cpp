/*
 * Keeps recent step durations in a fixed ring and turns their average into a pause, converting the
 * samples from microseconds to milliseconds on the way.
 */
#include "client/jobs/CSampleRing.h"

#include <algorithm>
#include <cmath>

#include "trace/Trace.h"

namespace QuilletBackup_Client {

void CSampleRing::Init(int capacity) {
  m_capacity = std::max(capacity, 2);
  m_count = 0;
  m_position = 0;
  m_slots.assign(static_cast<size_t>(m_capacity), 0);
}

void CSampleRing::Add(uint32_t sample) {
  m_slots[static_cast<size_t>(m_position)] = sample;
  if (++m_position == m_capacity) m_position = 0;
  // Stopping at INT32_MAX keeps the count from overflowing into a negative number.
  if (m_count < INT32_MAX) ++m_count;
}

double CSampleRing::Average() const {
  if (m_count == 0) return 0;
  // Slots fill from index 0, so before the first wrap the used ones are exactly the first m_count.
  const int present = std::min(m_count, m_capacity);
  uint32_t sum = 0;
  for (int i = 0; i < present; ++i) sum += m_slots[static_cast<size_t>(i)];
  return static_cast<double>(sum) / present;
}

int32_t ChunkWaitMs(uint32_t sharePct, const CSampleRing& ring, int32_t capMs, int32_t emptyWaitMs,
                    const char* jobClass, const std::string& jobId) {
  if (sharePct == 100) return 0;
  const double average = ring.Average();
  if (average == 0) return emptyWaitMs;
  const double d = std::max(average * 0.001, 1.0);
  // An average of 40000 at a share of 25 gives d = 40 and w = 40 / 0.25 - 40 = 120.
  double w = d / (sharePct / 100.0) - d;
  if (w < 2) {
    w = 2;
  } else if (w > capMs) {
    tbdprintf(TB_WARN, "%s::GetChunkWaitMS jobid: %s capping max wait: %f\n", jobClass, jobId.c_str(), w);
    w = capMs;
  }
  return static_cast<int32_t>(std::ceil(w));
}

}  // namespace QuilletBackup_Client
