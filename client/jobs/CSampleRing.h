// Pacing of the jobs: CSampleRing keeps the last few durations of a step (a pipeline block,
// a chunk's round trip), and ChunkWaitMs turns their average and the user's share of the
// processor or the network into the pause that follows the step, so that the work's share of
// the elapsed time matches the share. A ring belongs to the job thread; ChunkWaitMs is
// thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace QuilletBackup_Client {

class CSampleRing {
 public:
  explicit CSampleRing(int capacity = 2) { Init(capacity); }

  // Empties the ring and gives it capacity slots (at least 2).
  void Init(int capacity);
  // Overwrites the oldest slot.
  void Add(uint32_t sample);
  // The mean of the samples present (the last capacity ones); 0 without samples.
  double Average() const;
  int GetCount() const { return m_count; }
  int GetCapacity() const { return m_capacity; }

 private:
  int m_capacity = 2;
  int m_count = 0;  // samples added so far, not capped
  int m_position = 0;
  std::vector<uint32_t> m_slots;
};

// Ring sizes and the longest samples they take, in microseconds.
constexpr int kPipelineRingSize = 10;
constexpr uint32_t kMaxPipelineSampleUs = 1000000;
constexpr int kChunkRingSize = 2;
constexpr uint32_t kMaxChunkSampleUs = 5000000;

// The longest pauses, in milliseconds, after a pipeline block and after a chunk.
constexpr int32_t kPipelineWaitCapMs = 500;
constexpr int32_t kTransferWaitCapMs = 5000;

// The pause after a step whose recent times the ring holds, when the work may take sharePct
// percent of the time: 0 at a share of 100, emptyWaitMs without samples, else
// d / (share / 100) - d for the mean step time d in milliseconds (at least 1), at least 2 and
// at most capMs (a capped pause is traced at WARN as "<jobClass>::GetChunkWaitMS jobid: ..."),
// rounded up.
int32_t ChunkWaitMs(uint32_t sharePct, const CSampleRing& ring, int32_t capMs, int32_t emptyWaitMs,
                    const char* jobClass, const std::string& jobId);

}  // namespace QuilletBackup_Client
