// The base of pipeline elements that do their work on several threads: the stream is cut
// into segments of kSegmentBytes, each segment is worked on a worker thread (Work), and the
// results go on to the next element in the stream's order (Pass), on the thread that owns
// the element. Blocks are copied into the segments; a failure fails the next Write or the
// Finish. A derived class stops the workers (StopWorkers) in its destructor, before its own
// members go; Close does it too. Each worker ends after the segment it works on.
// The element itself belongs to one thread at a time, like every pipeline element, and the
// next element is written on that thread; only Work runs on the workers.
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

class CParallelSegmentFilter : public CPipelineElement {
 public:
  // Bytes of one segment: a multiple of every rsync block length in use.
  static constexpr size_t kSegmentBytes = 512 << 10;

  ~CParallelSegmentFilter() override;

  bool Write(const uint8_t* buffer, size_t offset, size_t length) override;

  // The workers a filter gets: one less than the processors the caller may run on, 1 to 4.
  static int DefaultWorkers();

 protected:
  struct Segment {
    std::unique_ptr<uint8_t[]> input;
    size_t size = 0;
    bool last = false;  // the stream's last segment (set only when Finish found one to fill)
    bool done = false;  // guarded by m_lock: worked
    bool ok = false;    // guarded by m_lock
  };

  // Starts workers threads named threadName. Without threads (0, or none could be started)
  // the segments are worked on the caller's thread.
  CParallelSegmentFilter(std::unique_ptr<CPipelineElement> next, int workers, const std::string& threadName);

  // Works segment index on worker (0 to WorkerSlots() - 1, one segment at a time each); false
  // on failure.
  virtual bool Work(size_t index, const Segment& segment, size_t worker) = 0;
  // Passes the worked segment index on (in the stream's order, on the owner's thread).
  virtual bool Pass(size_t index, const Segment& segment) = 0;
  // A segment begins to be filled; previous is the segment before it in the stream, null for
  // the first. Its input stays as it is until this segment has been passed on.
  virtual void OnFill(size_t /*index*/, const Segment* /*previous*/) {}
  // Whether the end of a stream whose input ended with a full segment needs an empty last one.
  virtual bool WantsEmptyLast() const { return false; }
  // Finishes a stream that had no input at all.
  virtual bool FinishEmpty() = 0;
  // Every segment was passed on: what follows the last one.
  virtual bool FinishPassed() { return true; }

  void OnClose() override { StopWorkers(); }
  bool OnFinish() override;
  void StopWorkers();
  size_t SegmentCount() const { return m_segments.size(); }
  // The workers' numbers Work may be given.
  size_t WorkerSlots() const { return m_workerSlots; }

 private:
  void Run(size_t worker);
  // Hands the segment being filled to the workers.
  void Queue();
  // Starts filling the next segment of the ring.
  bool BeginSegment();
  // Waits for the oldest segment in use and passes it on; false when it failed or the next
  // element refused it.
  bool PassOldest();

  std::vector<Segment> m_segments;  // a ring, in the stream's order from m_oldest
  std::vector<std::thread> m_workers;
  size_t m_workerSlots = 1;
  size_t m_oldest = 0;     // the oldest segment in use
  size_t m_inUse = 0;      // segments filled or being filled, from m_oldest on
  bool m_filling = false;  // the newest segment in use is still being filled
  bool m_started = false;  // a segment was begun
  bool m_failed = false;

  std::mutex m_lock;
  std::condition_variable m_changed;
  std::deque<size_t> m_queue;  // guarded by m_lock: segments for the workers, in order
  bool m_stop = false;         // guarded by m_lock
};

}  // namespace QuilletBackup_Client
