// A pipeline element that makes the same rsync signature as CRsyncSigFilter, on several
// threads: each segment of whole blocks is signed on a worker (a block's sums depend on that
// block alone), by the vector block sums where the processor has them, else by a librsync job
// of its own, and the segments' block sums go on to the next element in
// the stream's order behind the one signature header. The element itself belongs to one
// thread at a time, like every pipeline element (CParallelSegmentFilter).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/jobs/CParallelSegmentFilter.h"

namespace QuilletBackup_Client {

class CParallelSigFilter : public CParallelSegmentFilter {
 public:
  // Signs with blockLength and strongSumLength on workers threads named threadName. Without
  // threads (0, or none could be started) the segments are signed on the caller's.
  CParallelSigFilter(std::unique_ptr<CPipelineElement> next, int blockLength, int strongSumLength, int workers,
                     const std::string& threadName);
  ~CParallelSigFilter() override;

 protected:
  bool Work(size_t index, const Segment& segment, size_t worker) override;
  bool Pass(size_t index, const Segment& segment) override;
  // An empty stream's signature is the header alone.
  bool FinishEmpty() override;

 private:
  // The signature of size bytes at input into sums; false on a librsync error.
  bool Sign(const uint8_t* input, size_t size, std::vector<uint8_t>& sums) const;

  size_t m_blockLength;
  size_t m_strongSumLength;
  std::vector<std::vector<uint8_t>> m_sums;  // each segment's signature, header first
  bool m_headerPassed = false;
};

}  // namespace QuilletBackup_Client
