#include "client/protocol/CJobKinds.h"

#include "trace/Trace.h"

namespace QuilletBackup_Client {

std::unique_ptr<CBackupJob> CJobKinds::MakeBackupJob(const std::string& path, int32_t, int, CRemoteStorage&, int,
                                                     int) {
  tbdprintf(TB_ERROR, "CJobKinds::MakeBackupJob, no backup job class: %s\n", path.c_str());
  return nullptr;
}

std::unique_ptr<CBackupJob> CJobKinds::MakeRestoreJob(const std::string& path, const std::string&, int32_t,
                                                      int64_t, CRemoteStorage&) {
  tbdprintf(TB_ERROR, "CJobKinds::MakeRestoreJob, no restore job class: %s\n", path.c_str());
  return nullptr;
}

std::unique_ptr<CBackupJob> CJobKinds::MakeClientInfoJob(const std::string& path, CRemoteStorage&, int) {
  tbdprintf(TB_ERROR, "CJobKinds::MakeClientInfoJob, no client information job class: %s\n", path.c_str());
  return nullptr;
}

std::unique_ptr<CBackupJob> CJobKinds::MakeJob(const std::string& typeWord) {
  tbdprintf(TB_ERROR, "CJobKinds::MakeJob, no job class for: %s\n", typeWord.c_str());
  return nullptr;
}

}  // namespace QuilletBackup_Client
