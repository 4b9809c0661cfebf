// A pipeline element that compresses the stream into one zlib stream, as CDeflateFilter does,
// on several threads: each segment is deflated on a worker as raw deflate blocks, primed with
// the last 32 KiB of the segment before it, and ended with a sync flush (the last segment
// with the stream's final block); the segments' blocks go on in the stream's order between
// the zlib header and the Adler-32 of all the input, joined from the segments' own. A segment
// whose samples look random is stored rather than searched, and so is one that deflate does
// not shrink below kIncompressiblePct % of it. The element itself belongs to one thread at a
// time, like every pipeline element (CParallelSegmentFilter).
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/jobs/CParallelSegmentFilter.h"

namespace QuilletBackup_Client {

class CParallelDeflateFilter : public CParallelSegmentFilter {
 public:
  // The window a segment is primed with: deflate's whole window.
  static constexpr size_t kDictionaryBytes = 32 << 10;

  // level -1 is zlib's default; workers threads named threadName (none: on the caller's).
  CParallelDeflateFilter(std::unique_ptr<CPipelineElement> next, int level, int workers,
                         const std::string& threadName);
  ~CParallelDeflateFilter() override;

  uint64_t GetInputTotal() const { return m_inputTotal; }
  // Input that went out in stored blocks.
  uint64_t GetStoredTotal() const { return m_storedTotal; }

 protected:
  bool Work(size_t index, const Segment& segment, size_t worker) override;
  bool Pass(size_t index, const Segment& segment) override;
  void OnFill(size_t index, const Segment* previous) override;
  // The stream's final block must come last, also after a full segment.
  bool WantsEmptyLast() const override { return true; }
  // An empty input gives no output at all.
  bool FinishEmpty() override { return true; }
  // The Adler-32 trailer.
  bool FinishPassed() override;

 private:
  // A deflate stream a worker keeps for its segments, so zlib's state is set up once.
  class Stream {
   public:
    Stream() = default;
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    // The stream at level, reset for a new segment; null when zlib could not set it up.
    z_stream* Reset(int level);

   private:
    z_stream m_stream{};
    bool m_initialised = false;
  };

  struct WorkerStreams {
    Stream compressing;
    Stream storing;
  };

  struct Output {
    std::vector<uint8_t> dictionary;  // the tail of the segment before
    std::vector<uint8_t> bytes;       // raw deflate blocks (its size is the room; used counts)
    size_t used = 0;
    uint32_t adler = 1;  // of the segment's input alone
    bool stored = false;
  };

  // Deflates segment into out at level with the worker's streams; false on a zlib failure.
  static bool Deflate(const Segment& segment, int level, WorkerStreams& streams, Output& out);
  // Whether every sample of the segment looks random to deflate.
  static bool LooksRandom(const Segment& segment);

  int m_level;
  std::vector<Output> m_outputs;          // per segment
  std::vector<WorkerStreams> m_streams;  // per worker
  uint32_t m_adler = 1;      // of the input passed on so far
  uint64_t m_inputTotal = 0;
  uint64_t m_storedTotal = 0;
  bool m_headerPassed = false;
};

}  // namespace QuilletBackup_Client
