// A snapshot of a job handed with every job event (started, progress, complete). It is
// built on the stack by whoever raises the event and never changes afterwards; listeners
// copy what they need. Immutable, so safe to read from any thread during the call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "client/jobs/CBackupJob.h"

namespace QuilletBackup_Client {

class CJobInfo {
 public:
  explicit CJobInfo(CBackupJob& job);

  const std::string& GetJobId() const { return m_jobId; }
  const std::string& GetPath() const { return m_path; }
  const std::string& GetTargetPath() const { return m_targetPath; }
  int32_t GetPriority() const { return m_priority; }
  int32_t GetCode() const { return m_code; }
  int32_t GetNativeError() const { return m_nativeError; }
  int32_t GetState() const { return m_state; }
  const std::string& GetStateName() const { return m_stateName; }
  int64_t GetBytesToTransfer() const { return m_bytesToTransfer; }
  int64_t GetByteCount() const { return m_bytesTransferred; }
  int64_t GetProgressDone() const { return m_progressDone; }
  int64_t GetProgressTotal() const { return m_progressTotal; }
  int32_t GetResult() const { return m_result; }
  int32_t GetType() const { return m_type; }
  const CStoredVersion& GetStoredVersion() const { return m_storedVersion; }
  const std::string& GetFailureReason() const { return m_failureReason; }
  // See CBackupJob::GetUnsyncedFile.
  const std::shared_ptr<const CUnsyncedFile>& GetUnsyncedFile() const { return m_unsyncedFile; }

  const char* GetResultName() const;
  // Bytes transferred of bytes to transfer, in whole percent (0 when nothing to transfer).
  int GetPercentDone() const;
  // Progress done of progress total, in whole percent (0 when the total is 0).
  int GetTransferPercent() const;
  bool IsBackup() const;
  bool IsRestore() const;
  // One trace line at level: type, job id, path, result and code.
  void Log(int level) const;

 private:
  std::string m_jobId;
  std::string m_path;
  std::string m_targetPath;
  int32_t m_priority = 0;
  int32_t m_code = 0;
  int32_t m_nativeError = 0;
  int32_t m_state = 0;
  std::string m_stateName;
  int64_t m_bytesToTransfer = 0;
  int64_t m_bytesTransferred = 0;
  int64_t m_progressDone = 0;
  int64_t m_progressTotal = 0;
  int32_t m_result = 0;
  int32_t m_type = 0;
  CStoredVersion m_storedVersion;
  std::string m_failureReason;
  std::shared_ptr<const CUnsyncedFile> m_unsyncedFile;
};

}  // namespace QuilletBackup_Client
