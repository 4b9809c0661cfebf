// The upload of one file of information about the client (the map of the users' folders,
// trace logs, the catalogue, the user rules) that the server files apart from the backups:
// a first-generation backup job of that file, typed ClientInfo, of priority 0 (ahead of every
// other job), always deflated and always whole. It builds no CRC of its source and no
// signature, caches nothing, and does not survive a restart of the service; a transfer the
// server no longer knows ends it instead of starting the upload again.
// As CRemoteBackupJob: steps on the scheduler's thread, published state for the others.
#pragma once

#include <string>

#include "client/jobs/CRemoteBackupJob.h"

namespace QuilletBackup_Client {

class CRemoteClientInfoJob : public CRemoteBackupJob {
 public:
  // A job read back from its file: it is then marked to be aborted.
  CRemoteClientInfoJob();
  // storage is not owned.
  CRemoteClientInfoJob(const std::string& path, CJobStorage* storage, int forceShadow);

  bool IsRestartable() override { return false; }
  // Does nothing: the job keeps its result.
  void Stop() override {}
  // A stopped client-information job is not resumed: 1.
  int32_t ReStart() override { return 1; }
  bool IsRestore() override { return false; }
  bool IsBackup() override { return false; }
  std::string GetTypeName() override { return "clientinfo"; }

 protected:
  int32_t SetupPipeline() override;
  int32_t OnCacheingRsyncSig(bool& more) override;
  bool WriteRsyncSigHeader() override { return true; }
  bool OnUnknownTransfer() override;
};

}  // namespace QuilletBackup_Client
