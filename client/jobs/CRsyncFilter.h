// librsync pipeline elements: CRsyncSigFilter turns the stream into its rsync signature,
// CRsyncDeltaFilter into an rsync delta against the cached signature of the file's last
// backed-up version. Both feed librsync the caller's blocks in place and pass their output
// on whenever the output buffer is nearly full, and all of it at the finish. Not
// thread-safe; a pipeline belongs to one thread.
#pragma once

#include <librsync.h>

#include <cstdint>
#include <memory>
#include <string>

#include "client/jobs/CDeltaCommandReader.h"
#include "client/jobs/CPipelineElement.h"
#include "client/jobs/CSigFile.h"

namespace QuilletBackup_Client {

class CRsyncSigCache;

class CRsyncFilter : public CPipelineElement {
 public:
  ~CRsyncFilter() override;

  // False without a job, after the end of input, or on a librsync error. A block of no bytes
  // marks the end of input and answers false.
  bool Write(const uint8_t* buffer, size_t offset, size_t length) override;
  // True when the filter has a librsync job.
  virtual bool IsValid() const { return m_job != nullptr; }
  uint64_t GetInputTotal() const { return m_inputTotal; }

 protected:
  CRsyncFilter(std::unique_ptr<CPipelineElement> next, int bufferSize);
  // Marks the end of input and drains the rest of librsync's output.
  bool OnFinish() override;
  void OnClose() override;
  // Runs the job until it needs more input; false on an error.
  bool Drain();
  // Passes the output collected so far on; false when the next element refused it.
  bool PassOutput();
  // Sees every piece of output before it is passed on.
  virtual void OnOutput(const uint8_t* data, size_t size) { (void)data, (void)size; }

  rs_job_t* m_job = nullptr;

 private:
  size_t m_bufferSize;
  std::unique_ptr<uint8_t[]> m_buffer;
  rs_buffers_t m_buffers{};
  uint64_t m_inputTotal = 0;
  rs_result m_lastResult = RS_BLOCKED;
};

class CRsyncSigFilter : public CRsyncFilter {
 public:
  // Signatures use RabinKarp rolling sums and BLAKE2 strong sums of strongSumLength bytes.
  CRsyncSigFilter(std::unique_ptr<CPipelineElement> next, int blockLength, int strongSumLength,
                  int bufferSize);
};

class CRsyncDeltaFilter : public CRsyncFilter {
 public:
  // Loads the cached signature of sourcePath; without one the filter has no job.
  CRsyncDeltaFilter(std::unique_ptr<CPipelineElement> next, int bufferSize,
                    const std::string& sourcePath, CRsyncSigCache* cache);
  ~CRsyncDeltaFilter() override;

  // True when the delta's commands copy the whole basis in place and carry no literal data:
  // the file equals the version the signature describes. A copy whose blocks have the same
  // sums as the blocks at its place counts as in place, so a file of repeated blocks is seen
  // unchanged too. Readable after Finish, also once closed.
  bool IsWholeFileCopy() const;

 protected:
  bool OnFinish() override;
  void OnClose() override;
  void OnOutput(const uint8_t* data, size_t size) override;

 private:
  // Whether copying length bytes from basis position to newOffset leaves the basis as it was.
  bool CopiesInPlace(uint64_t position, uint64_t length, uint64_t newOffset) const;

  rs_signature_t* m_sumset = nullptr;
  bool m_haveStats = false;
  rs_stats_t m_stats{};
  CSigBlocks m_blocks;
  CDeltaCommandReader m_commands;
  bool m_copiesInPlace = true;
};

}  // namespace QuilletBackup_Client
