/*
 * Runs one backup pipeline from set-up to release. Build or Adopt installs the element chain,
 * SetInput supplies the source, Step moves one block per call, and Close or Drop lets everything
 * go. The sink and filter pointers point into the chain that m_head owns, so they are replaced and
 * cleared along with it. Step uses m_head and m_input without a null check, so both must be set
 * before it is called.
 */
#include "client/jobs/CBackupPipelineRun.h"

#include <utility>

#include "client/jobs/CFileSink.h"
#include "client/jobs/CPipelineElement.h"
#include "client/jobs/CRsyncFilter.h"
#include "client/jobs/CUnbufferedFile.h"
#include "client/jobs/CRsyncSigCache.h"
#include "client/jobs/PipelineBuilders.h"
#include "trace/Trace.h"

namespace QuilletBackup_Client {

CBackupPipelineRun::CBackupPipelineRun() = default;

CBackupPipelineRun::~CBackupPipelineRun() = default;

bool CBackupPipelineRun::Build(CBackupPipelineConfig& config, bool delta, const std::string& path,
                               CRsyncSigCache& cache, const qb::platform::FreeSpaceReserve& reserve,
                               std::shared_ptr<std::string>& uploadBytes) {
  config.sourceCrc = &m_sourceCrc;
  config.uploadCrc = &m_uploadCrc;
  CBackupPipeline built;
  if (delta) {
    BuildDeltaBackupPipeline(config, path, cache, built);
  } else {
    BuildFullBackupPipeline(config, built);
  }
  uploadBytes = built.uploadBytes;
  // Adopt clears m_sigSink and m_deltaFilter, so both are assigned after it; the other order would
  // lose them.
  Adopt(std::move(built.head), built.uploadSink);
  m_sigSink = built.sigSink;
  m_deltaFilter = built.deltaFilter;
  for (CTempFileSink* sink : {m_uploadSink, m_sigSink}) {
    if (sink) sink->SetSpaceReserve(reserve);
  }
  return built.isFull;
}

void CBackupPipelineRun::Adopt(std::unique_ptr<CPipelineElement> head, CTempFileSink* uploadSink) {
  m_head = std::move(head);
  m_uploadSink = uploadSink;
  m_sigSink = nullptr;
  m_deltaFilter = nullptr;
  m_bytesRead = 0;
}

bool CBackupPipelineRun::OutputsOpen() const {
  // An absent sink does not count as a failure, so a pipeline without sinks passes.
  return !(m_uploadSink && m_uploadSink->GetFile() < 0) && !(m_sigSink && m_sigSink->GetFile() < 0);
}

bool CBackupPipelineRun::IsWholeFileCopy() const { return m_deltaFilter && m_deltaFilter->IsWholeFileCopy(); }

void CBackupPipelineRun::SetInput(std::unique_ptr<CUnbufferedFile> input) { m_input = std::move(input); }

int64_t CBackupPipelineRun::Step(unsigned bytes, bool& ok, CPerfTimerMgr& clock) {
  CPerfTimer timer(clock);
  timer.Start();
  ok = false;
  const uint8_t* data = nullptr;
  const int64_t n = m_input->Read(bytes, &data);
  if (n > 0) {
    // Counted before the write, so a block the pipeline refuses is still in the total.
    m_bytesRead += n;
    ok = m_head->Write(data, 0, static_cast<size_t>(n));
  } else if (n == 0) {
    ok = m_head->Finish();
  }
  // Only full blocks are timed: with bytes at 65536, a read of 1000 is passed on but gives no
  // sample. A step longer than kMaxPipelineSampleUs is left out too.
  if (ok && n == static_cast<int64_t>(bytes)) {
    const uint32_t elapsed = timer.GetElapsed();
    if (elapsed <= kMaxPipelineSampleUs) m_times.Add(elapsed);
  }
  return n;
}

int CBackupPipelineRun::OnFailedStep(const char* className, const std::string& jobId) {
  m_head->Close();
  // The upload sink is asked first, so its error is the one returned when both failed.
  for (CTempFileSink* sink : {m_uploadSink, m_sigSink}) {
    if (sink && sink->GetLastError() != 0) {
      if (sink->RefusedForReserve()) {
        // The pipeline run's traces name the job's class, which held this code before.
        tbdprintf(TB_ERROR, "%s::OnPipeline jobid: %s no room in %s: %s\n", className, jobId.c_str(),
                  sink->GetPath().c_str(), sink->DescribeRefusal().c_str());
      }
      return sink->GetLastError();
    }
  }
  return 0;
}

bool CBackupPipelineRun::WriteSigHeader(const char* className, uint16_t hashType, uint32_t uploadCrc) {
  if (!m_sigSink) {
    tbdprintf(TB_ERROR, "%s::WriteRsyncSigHeader, no sig temp file obj\n", className);
    return false;
  }
  if (m_sigSink->GetFile() < 0) {
    tbdprintf(TB_ERROR, "%s::WriteRsyncSigHeader, no file obj\n", className);
    return false;
  }
  return CRsyncSigCache::WriteHeader(m_sigSink->GetFile(), hashType, uploadCrc);
}

void CBackupPipelineRun::Close() {
  if (m_head) m_head->Close();
  m_input.reset();
  // The files now belong to the job's paths.
  Release(true);
}

void CBackupPipelineRun::Drop(bool keepOutputs) {
  m_input.reset();
  Release(keepOutputs);
  // Close leaves this count readable, while a dropped run starts again from zero.
  m_bytesRead = 0;
}

void CBackupPipelineRun::Release(bool keepOutputs) {
  if (keepOutputs) {
    if (m_uploadSink) DetachTempFile(*m_uploadSink);
    if (m_sigSink) DetachTempFile(*m_sigSink);
  }
  // Destroying the head destroys the sinks, so detaching has to come before this and the pointers
  // are cleared right after.
  m_head.reset();
  m_uploadSink = nullptr;
  m_sigSink = nullptr;
  m_deltaFilter = nullptr;
}

}  // namespace QuilletBackup_Client
