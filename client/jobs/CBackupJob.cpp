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
}

bool CBackupJob::Deserialize(CJobFileReader& file, int32_t) {
  int32_t result = 0;
  int32_t code = 0;
  if (!file.ReadGuid(m_id) || !file.ReadInt(m_type) || !file.ReadString(m_path) ||
      !file.ReadInt(m_priority) || !file.ReadInt(result) || !file.ReadInt(code)) {
    return false;
  }
  // The priority picks the job's queue level: anything else is damage (the queue traces it).
  if (m_priority < 0 || m_priority >= kPriorityLevels) return false;
  SetResult(result);
  SetCode(code);
  return true;
}

void CBackupJob::Serialize(CJobFileWriter& file) {
  file.WriteGuid("id", m_id);
  file.WriteInt("type", m_type);
  file.WriteString("path", m_path);
  file.WriteInt("priority", m_priority);
  file.WriteInt("result", GetResult());
  file.WriteInt("code", GetCode());
}

}  // namespace QuilletBackup_Client
