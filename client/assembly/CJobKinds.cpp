/*
 * Turns a request of the storage connection into the job object that carries it out. The makers
 * for backup, restore and client information hand the request's values and the connection to the
 * job, while MakeJob builds a job with neither, chosen by the type word of a saved job file. Jobs
 * receive the connection as a plain pointer, and the caller owns what is returned.
 */
#include "client/assembly/CJobKinds.h"

#include <strings.h>

#include "client/assembly/CRemoteStorage.h"
#include "client/jobs/CRemoteBackupJob.h"
#include "client/jobs/CRemoteBackupJob2.h"
#include "client/jobs/CRemoteClientInfoJob.h"
#include "client/jobs/CRemoteDownloadJob.h"
#include "trace/Trace.h"

namespace QuilletBackup_Client {

std::unique_ptr<CBackupJob> CJobKinds::MakeBackupJob(const std::string& path, int32_t priority, int compress,
                                                     CRemoteStorage& storage, int forceShadowCopy,
                                                     int secondGeneration) {
  if (secondGeneration) return std::make_unique<CRemoteBackupJob2>(path, priority, compress, &storage, forceShadowCopy);
  return std::make_unique<CRemoteBackupJob>(path, priority, compress, &storage, forceShadowCopy);
}

std::unique_ptr<CBackupJob> CJobKinds::MakeRestoreJob(const std::string& path, const std::string& restorePath,
                                                      int32_t priority, int64_t version, CRemoteStorage& storage,
                                                      const CRestoreOwner& owner) {
  // The download class takes its job type as an argument; jtRestore makes this one a restore.
  return std::make_unique<CRemoteDownloadJob>(path, restorePath, priority, version, &storage, jtRestore, owner);
}

std::unique_ptr<CBackupJob> CJobKinds::MakeClientInfoJob(const std::string& path, CRemoteStorage& storage,
                                                         int forceShadowCopy) {
  return std::make_unique<CRemoteClientInfoJob>(path, &storage, forceShadowCopy);
}

// The comparison ignores case but covers the whole word: "Backup2" gives a CRemoteBackupJob2,
// while "backup3" matches nothing and ends in the trace and null, which the caller must check.
std::unique_ptr<CBackupJob> CJobKinds::MakeJob(const std::string& typeWord) {
  if (::strcasecmp(typeWord.c_str(), "backup") == 0) return std::make_unique<CRemoteBackupJob>();
  if (::strcasecmp(typeWord.c_str(), "backup2") == 0) return std::make_unique<CRemoteBackupJob2>();
  if (::strcasecmp(typeWord.c_str(), "restore") == 0) return std::make_unique<CRemoteDownloadJob>();
  if (::strcasecmp(typeWord.c_str(), "clientinfo") == 0) return std::make_unique<CRemoteClientInfoJob>();
  tbdprintf(TB_ERROR, "CJobKinds::MakeJob, no job class for: %s\n", typeWord.c_str());
  return nullptr;
}

}  // namespace QuilletBackup_Client
