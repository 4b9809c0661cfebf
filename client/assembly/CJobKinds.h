// The one place where the storage connection gets its jobs: a backup, restore or
// client-information job for a request, and an empty job of the class a job file names when
// the queues are loaded. A kind whose job class does not exist yet answers null; tests put
// their own kinds in its place. Called on the requesting threads and on the thread that loads the
// queues; implementations keep no state of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "client/jobs/CBackupJob.h"
#include "client/jobs/CRestoreFileSink.h"

namespace QuilletBackup_Client {

class CRemoteStorage;

class CJobKinds {
 public:
  virtual ~CJobKinds() = default;

  virtual std::unique_ptr<CBackupJob> MakeBackupJob(const std::string& path, int32_t priority, int compress,
                                                    CRemoteStorage& storage, int forceShadowCopy,
                                                    int secondGeneration);
  virtual std::unique_ptr<CBackupJob> MakeRestoreJob(const std::string& path, const std::string& restorePath,
                                                     int32_t priority, int64_t version, CRemoteStorage& storage,
                                                     const CRestoreOwner& owner);
  virtual std::unique_ptr<CBackupJob> MakeClientInfoJob(const std::string& path, CRemoteStorage& storage,
                                                        int forceShadowCopy);
  // An empty job of the class whose job files begin with typeWord, or null.
  virtual std::unique_ptr<CBackupJob> MakeJob(const std::string& typeWord);
};

}  // namespace QuilletBackup_Client
