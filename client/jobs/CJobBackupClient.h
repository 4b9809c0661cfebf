// What a job asks of the backup client that runs it: the host's answers, the broker ticket,
// where its progress is announced, and the storage connection a job read back from its file
// runs on. The backup client is one; every method is thread-safe.
#pragma once

#include <string>

class CEventSourceBase;

namespace QuilletBackup_Client {

class CJobHost;
class CJobStorage;

class CJobBackupClient {
 public:
  virtual ~CJobBackupClient() = default;

  // Not owned; null without a host.
  virtual CJobHost* GetHost() const = 0;
  virtual std::string GetBrokerTicket() = 0;
  // Fired with a CJobInfo pointer that is valid only during the call.
  virtual CEventSourceBase* GetJobProgressEvents() = 0;
  // Null without a storage connection or with one that runs no jobs.
  virtual CJobStorage* GetJobStorage() = 0;
};

}  // namespace QuilletBackup_Client
