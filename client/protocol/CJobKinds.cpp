/*
 * Picks the concrete class for a job, from a flag in MakeBackupJob or from a type word in MakeJob.
 * Restore and client information requests have no class here: they log an error and return
 * nullptr, so callers must test the pointer.
 */
#include "client/protocol/CJobKinds.h"

#include <strings.h>

#include "client/jobs/CRemoteBackupJob.h"
#include "client/jobs/CRemoteBackupJob2.h"
#include "client/protocol/CRemoteStorage.h"
#include "trace/Trace.h"

namespace QuilletBackup_Client {

std::unique_ptr<CBackupJob> CJobKinds::MakeBackupJob(const std::string& path, int32_t priority, int compress,
                                                     CRemoteStorage& storage, int forceShadowCopy,
                                                     int secondGeneration) {
  // Any nonzero flag selects the second class; both take the same arguments.
  if (secondGeneration) return std::make_unique<CRemoteBackupJob2>(path, priority, compress, &storage, forceShadowCopy);
  return std::make_unique<CRemoteBackupJob>(path, priority, compress, &storage, forceShadowCopy);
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
  // Case is ignored, so "BACKUP2" also matches, but the whole word must agree, so "backup" cannot
  // catch "backup2". The job is built without a path, priority or storage.
  if (::strcasecmp(typeWord.c_str(), "backup") == 0) return std::make_unique<CRemoteBackupJob>();
  if (::strcasecmp(typeWord.c_str(), "backup2") == 0) return std::make_unique<CRemoteBackupJob2>();
  tbdprintf(TB_ERROR, "CJobKinds::MakeJob, no job class for: %s\n", typeWord.c_str());
  return nullptr;
}

}  // namespace QuilletBackup_Client
