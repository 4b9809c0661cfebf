/*
 * Keeps what a backup client job shares with other threads and with its job file. The job
 * publishes its state, progress, transfer id, stored version and failure reason through setters
 * that hold the job's lock, and the getters take the same lock and return copies, so a caller
 * never holds a reference into guarded fields. Id, path and priority are read and written without
 * the lock, so they must be settled before the job is shared. The shared lines of the job file are
 * written and read back in one fixed order.
 */
#include "client/jobs/CBackupJob.h"

#include <array>

#include "client/jobs/CJobFile.h"

namespace QuilletBackup_Client {

const char* CJobResultName(int32_t result) {
  static constexpr std::array<const char*, 9> kNames = {
      "NotStarted", "CouldNotStart", "Running", "Stopped",    "Cancelled",
      "Failed",     "Aborting",      "Aborted", "CompletedOk",
  };
  if (result < 0 || static_cast<size_t>(result) >= kNames.size()) return "???";
  return kNames[static_cast<size_t>(result)];
}

CBackupJob::CBackupJob() = default;

CBackupJob::CBackupJob(const std::string& path, int32_t priority, int32_t type)
    : m_path(path), m_priority(priority), m_type(type) {
  MakeGuid(m_id, true);
  m_idText = GuidToString(m_id);
}

std::string CBackupJob::GetXferId() {
  CTBCritSec hold(m_jobLock);
  return m_xferId;
}

int32_t CBackupJob::GetTransferPct() {
  CTBCritSec hold(m_jobLock);
  return m_transferPct;
}

int32_t CBackupJob::GetStatePct() {
  CTBCritSec hold(m_jobLock);
  return m_statePct;
}

int32_t CBackupJob::GetState() {
  CTBCritSec hold(m_jobLock);
  return m_state;
}

std::string CBackupJob::GetStateName() {
  CTBCritSec hold(m_jobLock);
  return m_stateName;
}

int64_t CBackupJob::GetBytesToTransfer() {
  CTBCritSec hold(m_jobLock);
  return m_bytesToTransfer;
}

int64_t CBackupJob::GetBytesTransferred() {
  CTBCritSec hold(m_jobLock);
  return m_bytesTransferred;
}

// Both numbers are copied under one hold, so n and m come from the same publication.
void CBackupJob::GetProgress(int64_t& n, int64_t& m) {
  CTBCritSec hold(m_jobLock);
  n = m_progressN;
  m = m_progressM;
}

// One hold keeps a reader from seeing a new state with an old percentage inside a single getter.
// Two getter calls in a row may still fall on either side of a publication. The name and transfer
// id are copied, so the caller's buffers need only last for the call; stateName must not be null.
void CBackupJob::SetStanding(const CStanding& standing) {
  CTBCritSec hold(m_jobLock);
  m_state = standing.state;
  m_stateName.assign(standing.stateName);
  m_statePct = standing.statePct;
  m_progressN = standing.n;
  m_progressM = standing.m;
  m_bytesTransferred = standing.transferred;
  m_bytesToTransfer = standing.toTransfer;
  m_transferPct = standing.transferPct;
  m_xferId.assign(standing.xferId);
}

void CBackupJob::SetStateInfo(int32_t state, const std::string& name, int32_t statePct) {
  CTBCritSec hold(m_jobLock);
  m_state = state;
  m_stateName = name;
  m_statePct = statePct;
}

void CBackupJob::SetTransferProgress(int64_t transferred, int64_t toTransfer, int32_t transferPct) {
  CTBCritSec hold(m_jobLock);
  m_bytesTransferred = transferred;
  m_bytesToTransfer = toTransfer;
  m_transferPct = transferPct;
}

void CBackupJob::SetProgress(int64_t n, int64_t m) {
  CTBCritSec hold(m_jobLock);
  m_progressN = n;
  m_progressM = m;
}

void CBackupJob::SetXferId(const std::string& xferId) {
  CTBCritSec hold(m_jobLock);
  m_xferId = xferId;
}

void CBackupJob::SetStoredVersion(const CStoredVersion& version) {
  CTBCritSec hold(m_jobLock);
  m_storedVersion = version;
}

CStoredVersion CBackupJob::GetStoredVersion() const {
  CTBCritSec hold(m_jobLock);
  return m_storedVersion;
}

void CBackupJob::SetFailureReason(const std::string& reason) {
  CTBCritSec hold(m_jobLock);
  m_failureReason = reason;
}

std::string CBackupJob::GetFailureReason() const {
  CTBCritSec hold(m_jobLock);
  return m_failureReason;
}

// The version argument is ignored here. On false the id, path and priority may already be
// overwritten, while type, result and code keep their earlier values.
bool CBackupJob::Deserialize(CJobFileReader& file, int32_t) {
  int32_t result = 0;
  int32_t code = 0;
  int32_t type = 0;
  const bool read = file.ReadGuid(m_id);
  // Rebuilt even when the read failed, so the text always matches m_id.
  m_idText = GuidToString(m_id);
  // Values are read by position, without their names, so this order must stay that of Serialize.
  // The first failed read stops the rest.
  if (!read || !file.ReadInt(type) || !file.ReadString(m_path) || !file.ReadInt(m_priority) ||
      !file.ReadInt(result) || !file.ReadInt(code)) {
    return false;
  }
  // The priority picks the job's queue level: anything else is damage (the queue traces it).
  if (m_priority < 0 || m_priority >= kPriorityLevels) return false;
  // Stored only once every line was read and the priority, 0 to 4, was accepted.
  SetType(type);
  SetResult(result);
  SetCode(code);
  return true;
}

void CBackupJob::Serialize(CJobFileWriter& file) {
  file.WriteGuid("id", m_id);
  file.WriteInt("type", GetType());
  file.WriteString("path", m_path);
  file.WriteInt("priority", m_priority);
  // GetResult and GetCode are virtual, so a job class that overrides them decides what is saved.
  file.WriteInt("result", GetResult());
  file.WriteInt("code", GetCode());
}

}  // namespace QuilletBackup_Client
