// A pipeline element that makes the same rsync signature as CRsyncSigFilter, on several
// threads: the stream is cut into segments of whole blocks, a librsync job of its own signs
// each segment on a worker thread (a block's sums depend on that block alone), and the
// segments' block sums go on to the next element in the stream's order behind the one
// signature header. Blocks are copied into the segments; a failure fails the next Write or
// the Finish. Close and the destructor stop the workers (each ends after the segment it
// signs) before the next element goes.
// The element itself belongs to one thread at a time, like every pipeline element, and the
// next element is written on that thread; only the signing runs on the workers.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/jobs/CPipelineElement.h"

namespace QuilletBackup_Client {

class CParallelSigFilter : public CPipelineElement {
 public:
  // Bytes of one segment: a multiple of every block length in use.
  static constexpr size_t kSegmentBytes = 1 << 20;

  // Signs with blockLength and strongSumLength on workers threads named threadName. Without
  // threads (0, or none could be started) the segments are signed on the caller's.
  CParallelSigFilter(std::unique_ptr<CPipelineElement> next, int blockLength, int strongSumLength, int workers,
                     const std::string& threadName);
  ~CParallelSigFilter() override;

  bool Write(const uint8_t* buffer, size_t offset, size_t length) override;

  // The workers a signature gets: one less than the processors the caller may run on, 1 to 4.
  static int DefaultWorkers();

 protected:
  void OnClose() override { StopWorkers(); }
  // Signs the last segment and passes every segment's sums on in order.
  bool OnFinish() override;

 private:
  struct Segment {
    std::unique_ptr<uint8_t[]> input;
    size_t size = 0;
    std::vector<uint8_t> sums;  // the segment's signature, header first
    bool done = false;          // guarded by m_lock: signed
    bool ok = false;            // guarded by m_lock
  };

  // The signature of size bytes at input into sums; false on a librsync error.
  bool Sign(const uint8_t* input, size_t size, std::vector<uint8_t>& sums) const;
  void Run();
  // Hands the segment being filled to the workers.
  void Queue();
  // Waits for the oldest segment in use and passes its sums on; false when it failed or the
  // next element refused them.
  bool PassOldest();
  void StopWorkers();

  size_t m_blockLength;
  size_t m_strongSumLength;
  std::vector<Segment> m_segments;  // a ring, in the stream's order from m_oldest
  std::vector<std::thread> m_workers;
  size_t m_oldest = 0;    // the oldest segment in use
  size_t m_inUse = 0;     // segments filled or being filled, from m_oldest on
  bool m_filling = false;  // the newest segment in use is still being filled
  bool m_headerPassed = false;
  bool m_failed = false;

  std::mutex m_lock;
  std::condition_variable m_changed;
  std::deque<size_t> m_queue;  // guarded by m_lock: segments for the workers, in order
  bool m_stop = false;         // guarded by m_lock
};

}  // namespace QuilletBackup_Client
