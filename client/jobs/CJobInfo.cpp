/*
 * Copies a job's state into members once, in the constructor, while the job's lock is held. The
 * getters, the percentages and the trace line then work on those copies alone, so they need
 * neither the job nor its lock.
 */
#include "client/jobs/CJobInfo.h"

#include "client/jobs/CBackupJob.h"
#include "client/protocol/ResultCodes.h"
#include "trace/Trace.h"

namespace QuilletBackup_Client {

namespace {
int Percent(int64_t part, int64_t whole) {
  // Avoids a division by zero, so a job with nothing to transfer shows 0 percent, not 100.
  if (whole == 0) return 0;
  // Multiplying as double avoids overflowing 64 bits on huge counts. The cast drops the fraction,
  // so 2 of 3 gives 66, and a part above the whole gives more than 100.
  return static_cast<int>(static_cast<double>(part) * 100.0 / static_cast<double>(whole));
}
}  // namespace

CJobInfo::CJobInfo(CBackupJob& job) {
  // Under the job's lock, so the snapshot is of one moment.
  CTBCritSec hold(job.GetJobLock());
  m_jobId = job.GetIdText();
  m_path = job.GetPath();
  m_targetPath = job.GetTargetPath();
  m_priority = job.GetPriority();
  m_code = job.GetCode();
  m_nativeError = job.GetNativeError();
  m_state = job.GetState();
  m_stateName = job.GetStateName();
  m_bytesToTransfer = job.GetBytesToTransfer();
  m_bytesTransferred = job.GetBytesTransferred();
  job.GetProgress(m_progressDone, m_progressTotal);
  m_result = job.GetResult();
  m_type = job.GetType();
  m_storedVersion = job.GetStoredVersion();
  m_failureReason = job.GetFailureReason();
  m_unsyncedFile = job.GetUnsyncedFile();
}

const char* CJobInfo::GetResultName() const { return CJobResultName(m_result); }

int CJobInfo::GetPercentDone() const { return Percent(m_bytesTransferred, m_bytesToTransfer); }

int CJobInfo::GetTransferPercent() const { return Percent(m_progressDone, m_progressTotal); }

bool CJobInfo::IsBackup() const { return m_type == jtFullBackup || m_type == jtDeltasBackup; }

bool CJobInfo::IsRestore() const { return m_type == jtRestore; }

void CJobInfo::Log(int level) const {
  tbdprintf(level, "type: %s jobid: %s path: %s result: %s code: %s\n", GetJobTypeName(m_type),
            m_jobId.c_str(), m_path.c_str(), GetResultName(), GetResultCodeName(m_code));
}

}  // namespace QuilletBackup_Client
