/*
 * Runs data through a librsync job and hands what comes out to the next pipeline element. A
 * derived constructor begins the job; Write then lends its block to Drain, which steps the job and
 * lets PassOutput forward the collected bytes, and OnFinish sets the end of input and requires the
 * job to have ended. The delta filter also reads its own output through OnOutput, so that after
 * the finish it can tell a delta that changes nothing. Without a job, writing and finishing both
 * fail.
 */
#include "client/jobs/CRsyncFilter.h"

#include "client/jobs/CRsyncSigCache.h"
#include "client/jobs/CSigFile.h"
#include "client/jobs/SpareBuffer.h"
#include "trace/Trace.h"

namespace QuilletBackup_Client {

CRsyncFilter::CRsyncFilter(std::unique_ptr<CPipelineElement> next, int bufferSize)
    : CPipelineElement(std::move(next)),
      m_bufferSize(bufferSize > 0 ? static_cast<size_t>(bufferSize) : 1),
      m_buffer(TakeSpareBuffer(m_bufferSize)) {
  RouteRsyncTrace();
  m_buffers.next_out = reinterpret_cast<char*>(m_buffer.get());
  m_buffers.avail_out = m_bufferSize;
}

CRsyncFilter::~CRsyncFilter() { CRsyncFilter::OnClose(); }

bool CRsyncFilter::Write(const uint8_t* buffer, size_t offset, size_t length) {
  if (m_job == nullptr || buffer == nullptr) return false;
  if (m_buffers.eof_in || length == 0) {
    m_buffers.eof_in = 1;
    return false;
  }
  // Input left over means the last Drain did not take its whole block, and next_in still points
  // into memory the caller may have reused.
  if (m_buffers.avail_in != 0) return false;
  m_buffers.next_in = const_cast<char*>(reinterpret_cast<const char*>(buffer + offset));
  m_buffers.avail_in = length;
  m_inputTotal += length;
  return Drain();
}

// A Drain that returns true may merely be blocked for input, so the job must also have reported
// RS_DONE; otherwise the output is cut short.
bool CRsyncFilter::OnFinish() {
  if (m_job == nullptr) return false;
  m_buffers.eof_in = 1;
  if (!Drain()) return false;
  if (m_lastResult != RS_DONE) {
    tbdprintf(TB_ERROR, "CRsyncFilter::Drain error: %d\n", static_cast<int>(m_lastResult));
    return false;
  }
  return true;
}

// The buffer is rewound before the bytes go on, so the job fills it from the start again. Without
// a next element the output is dropped once OnOutput has seen it, which counts as success.
bool CRsyncFilter::PassOutput() {
  const size_t produced = static_cast<size_t>(reinterpret_cast<uint8_t*>(m_buffers.next_out) - m_buffer.get());
  m_buffers.next_out = reinterpret_cast<char*>(m_buffer.get());
  m_buffers.avail_out = m_bufferSize;
  if (produced == 0) return true;
  OnOutput(m_buffer.get(), produced);
  return !m_next || m_next->WriteAll(m_buffer.get(), produced);
}

// With a buffer of 65536 bytes, output goes on once fewer than 16384 are free, that is, after more
// than 49152 were collected. What is collected below that mark stays in the buffer for the next
// call.
bool CRsyncFilter::Drain() {
  if (m_job == nullptr || !m_buffer) return false;
  for (;;) {
    const size_t inBefore = m_buffers.avail_in;
    const size_t outBefore = m_buffers.avail_out;
    rs_result rc = rs_job_iter(m_job, &m_buffers);
    m_lastResult = rc;
    if (rc != RS_DONE && rc != RS_BLOCKED) {
      tbdprintf(TB_ERROR, "CRsyncFilter::Drain error: %d\n", static_cast<int>(rc));
      return false;
    }
    const bool produced = m_buffers.avail_out < outBefore;
    // Output is collected until the buffer is three quarters full: a signature grows by a few
    // bytes a block, and the next element gets few large writes instead of many small ones.
    if ((rc == RS_DONE || m_buffers.avail_out < m_bufferSize / 4) && !PassOutput()) return false;
    if (rc == RS_DONE) return true;
    const bool consumed = m_buffers.avail_in < inBefore;
    if (!produced && !consumed) break;
  }
  // Blocked for more input: every byte given must have been taken, since the caller's block
  // is not kept.
  if (m_buffers.avail_in != 0) {
    tbdprintf(TB_ERROR, "CRsyncFilter::Drain error: %d\n", static_cast<int>(RS_INTERNAL_ERROR));
    return false;
  }
  return true;
}

void CRsyncFilter::OnClose() {
  if (m_job) {
    rs_job_free(m_job);
    m_job = nullptr;
  }
  GiveBackSpareBuffer(std::move(m_buffer), m_bufferSize);
}

CRsyncSigFilter::CRsyncSigFilter(std::unique_ptr<CPipelineElement> next, int blockLength,
                                 int strongSumLength, int bufferSize)
    : CRsyncFilter(std::move(next), bufferSize) {
  m_job = rs_sig_begin(static_cast<size_t>(blockLength), static_cast<size_t>(strongSumLength),
                       RS_RK_BLAKE2_SIG_MAGIC);
  if (m_job == nullptr) tbdprintf(TB_ERROR, "CRsyncSigFilter rs_sig_begin returned NULL\n");
}

// Each early return leaves m_job null, which IsValid reports. OpenSig hands the file over
// positioned just past its header, where LoadSigFile goes on reading.
CRsyncDeltaFilter::CRsyncDeltaFilter(std::unique_ptr<CPipelineElement> next, int bufferSize,
                                     const std::string& sourcePath, CRsyncSigCache* cache)
    : CRsyncFilter(std::move(next), bufferSize),
      m_commands([this](uint64_t position, uint64_t length, uint64_t newOffset) {
        if (!CopiesInPlace(position, length, newOffset)) m_copiesInPlace = false;
      }) {
  if (cache == nullptr) return;
  std::unique_ptr<CSigFile> file = cache->OpenSig(sourcePath);
  if (!file) return;
  rs_result rc = LoadSigFile(*file, &m_sumset, nullptr, &m_blocks);
  if (rc != RS_DONE) {
    tbdprintf(TB_ERROR, "CRsyncDeltaFilter failed rdiff_loadSigFile: %d\n", static_cast<int>(rc));
    return;
  }
  m_job = rs_delta_begin(m_sumset);
  if (m_job == nullptr) tbdprintf(TB_ERROR, "CRsyncDeltaFilter rs_delta_begin returned NULL!?\n");
}

CRsyncDeltaFilter::~CRsyncDeltaFilter() { CRsyncDeltaFilter::OnClose(); }

bool CRsyncDeltaFilter::OnFinish() {
  bool ok = CRsyncFilter::OnFinish();
  if (m_job) {
    // The statistics belong to the job, so they are copied before OnClose frees it.
    m_stats = *rs_job_statistics(m_job);
    m_haveStats = true;
  }
  return ok;
}

void CRsyncDeltaFilter::OnClose() {
  // The job refers to the signature set, so it goes first.
  CRsyncFilter::OnClose();
  if (m_sumset) {
    rs_free_sumset(m_sumset);
    m_sumset = nullptr;
  }
}

void CRsyncDeltaFilter::OnOutput(const uint8_t* data, size_t size) { m_commands.Feed(data, size); }

// A copy from elsewhere is compared block by block. With blocks of 2048 bytes, 5000 bytes copied
// from 4096 to 0 round up to 3 blocks, and basis blocks 2, 3 and 4 must match blocks 0, 1 and 2.
bool CRsyncDeltaFilter::CopiesInPlace(uint64_t position, uint64_t length, uint64_t newOffset) const {
  if (position == newOffset) return true;
  const uint64_t block = m_blocks.BlockLength();
  if (block == 0 || position % block != 0 || newOffset % block != 0) return false;
  const uint64_t blocks = (length + block - 1) / block;
  for (uint64_t i = 0; i < blocks; ++i) {
    if (!m_blocks.SameBlock(position / block + i, newOffset / block + i)) return false;
  }
  return true;
}

// The basis length is known only to within its last block: 3 blocks of 2048 bytes accept a total
// from 4097 to 6144.
bool CRsyncDeltaFilter::IsWholeFileCopy() const {
  if (!m_haveStats || !m_commands.IsEnded() || m_commands.LiteralBytes() != 0 || !m_copiesInPlace) {
    return false;
  }
  const uint64_t total = GetInputTotal();
  if (m_commands.NewLength() != total) return false;
  // The new file is as long as the basis: its last block, and no more.
  const uint64_t count = m_blocks.Count();
  const uint64_t block = m_blocks.BlockLength();
  if (count == 0) return total == 0;
  return total > (count - 1) * block && total <= count * block;
}

}  // namespace QuilletBackup_Client
