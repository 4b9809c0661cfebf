/*
 * Signs each segment as if it were a stream of its own, then joins the results by dropping all
 * headers but the first. This equals one signature over the whole stream only while segments hold
 * whole blocks, so that just the last block of the stream can be short. Workers write to their
 * segment's entry of m_sums without a lock; the owner reads it in Pass, after the segment is done.
 */
#include "client/jobs/CParallelSigFilter.h"

#include <librsync.h>

#include <algorithm>

#include "client/jobs/CSigFile.h"
#include "client/jobs/RsyncBlockSums.h"
#include "trace/Trace.h"

namespace QuilletBackup_Client {

namespace {

// The signature's own header: magic, block length, strong-sum length.
constexpr size_t kSigFileHeader = 12;

}  // namespace

// At least 1 for the block length, since Sign divides by it.
CParallelSigFilter::CParallelSigFilter(std::unique_ptr<CPipelineElement> next, int blockLength, int strongSumLength,
                                       int workers, const std::string& threadName)
    : CParallelSegmentFilter(std::move(next), workers, threadName),
      m_blockLength(static_cast<size_t>(std::max(blockLength, 1))),
      m_strongSumLength(static_cast<size_t>(std::max(strongSumLength, 0))),
      m_sums(SegmentCount()) {
  RouteRsyncTrace();
}

CParallelSigFilter::~CParallelSigFilter() { StopWorkers(); }

bool CParallelSigFilter::Sign(const uint8_t* input, size_t size, std::vector<uint8_t>& sums) const {
  // The same bytes without a librsync job where the vector unit makes them.
  if (SignBlocks(input, size, m_blockLength, m_strongSumLength, sums)) return true;
  rs_job_t* job = rs_sig_begin(m_blockLength, m_strongSumLength, RS_RK_BLAKE2_SIG_MAGIC);
  if (job == nullptr) return false;
  // Rounded up for a short last block: 5000 bytes in blocks of 2048 make 3, and with 32-byte
  // strong sums 12 + 3 * (4 + 32) = 120 bytes.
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
    // A blocked job that moved neither input nor output would loop for ever, so it ends here and
    // fails below.
    if (rc != RS_BLOCKED || (buffers.avail_in == inBefore && buffers.avail_out == outBefore)) break;
  }
  rs_job_free(job);
  // The size was computed beforehand, so room left over means the signature is not the expected
  // one, and Pass would send the unused bytes on.
  if (rc != RS_DONE || buffers.avail_in != 0 || buffers.avail_out != 0) {
    tbdprintf(TB_ERROR, "CParallelSigFilter::Sign error: %d\n", static_cast<int>(rc == RS_DONE ? RS_INTERNAL_ERROR : rc));
    return false;
  }
  return true;
}

bool CParallelSigFilter::Work(size_t index, const Segment& segment, size_t /*worker*/) {
  return Sign(segment.input.get(), segment.size, m_sums[index]);
}

bool CParallelSigFilter::Pass(size_t index, const Segment& /*segment*/) {
  // Every segment's signature starts with the same header; the stream's has it once.
  const std::vector<uint8_t>& sums = m_sums[index];
  // With those lengths a full segment of 256 blocks gives 9228 bytes; the first passes them all,
  // later ones 9216.
  const size_t skip = m_headerPassed ? kSigFileHeader : 0;
  m_headerPassed = true;
  return !m_next || m_next->WriteAll(sums.data() + skip, sums.size() - skip);
}

bool CParallelSigFilter::FinishEmpty() {
  std::vector<uint8_t> sums;
  if (!Sign(nullptr, 0, sums)) return false;
  m_headerPassed = true;
  return !m_next || m_next->WriteAll(sums.data(), sums.size());
}

}  // namespace QuilletBackup_Client
