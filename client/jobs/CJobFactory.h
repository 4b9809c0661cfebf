// What a job queue needs of its storage connection to read jobs back from their files:
// a default-constructed job for each type word, and the backup client that read jobs are
// re-attached to. Called on the thread that loads the queues.
#pragma once

#include <memory>
#include <string>

#include "client/jobs/CBackupJob.h"

namespace QuilletBackup_Client {

class CJobFactory {
 public:
  virtual ~CJobFactory() = default;
  // A new job of the class whose job files begin with typeWord (compared without regard to
  // case), or null for a word no class writes.
  virtual std::unique_ptr<CBackupJob> CreateJob(const std::string& typeWord) = 0;
  virtual CJobBackupClient* GetClient() = 0;
};

}  // namespace QuilletBackup_Client
