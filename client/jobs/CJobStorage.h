// What a job needs of the storage connection that runs it: the connection's messenger, its
// temporary folder and signature cache, the backup client (ticket, host, progress
// listeners), the current storage ticket, where a job reports a rejected ticket or a lost
// server, and the Env restores write through. Implemented by the storage connection; every
// method is thread-safe.
#pragma once

#include <sys/stat.h>

#include <string>

#include "platform/Env.h"
#include "platform/FolderReachCache.h"

namespace Brellix_CppComm {
class CMessenger;
}

namespace QuilletBackup_Client {

class CJobBackupClient;
class CRsyncSigCache;

class CJobStorage {
 public:
  virtual ~CJobStorage() = default;

  virtual CJobBackupClient* GetClient() = 0;
  virtual Brellix_CppComm::CMessenger& GetMessenger() = 0;
  // The folder of the jobs' temporary files (0700), without a trailing "/"; "" when it could
  // not be made.
  virtual const std::string& GetTempPath() const = 0;
  virtual CRsyncSigCache& GetSigCache() = 0;
  virtual std::string GetBrokerTicket() = 0;
  // The server refused the ticket (codes 11-13): a new one is fetched.
  virtual void OnBadTicket() = 0;
  // The storage server could not be reached.
  virtual void OnStorageUnavailable() = 0;
  // How long one job step waits for a reply.
  virtual int GetRequestWaitMs() = 0;
  // How long a backup job waits, after its TransferComplete, for the server to answer a later
  // request on that connection before it asks about its file itself. None by default: a job
  // that waits holds its side thread, and small files then went a third slower than asking.
  virtual int GetStoreConfirmWaitMs() { return kStoreConfirmWaitMs; }
  static constexpr int kStoreConfirmWaitMs = 0;
  // Of that wait, how long it waits for a later request to go out at all: every job that
  // could send one may be waiting too.
  virtual int GetStoreConfirmIdleMs() { return kStoreConfirmIdleMs; }
  static constexpr int kStoreConfirmIdleMs = 5;
  // The Env the files restores write go through.
  virtual qb::platform::Env& GetEnv() { return qb::platform::Env::Default(); }
  // Whether others may reach a file held open on fd with status opened (OthersMayReachOpened),
  // with the folders of the files the jobs are working through kept by the storage connection.
  virtual int OthersMayReachOpened(int fd, const struct stat& opened, const std::string& path) {
    return qb::platform::FolderReachCache::Judge(fd, opened, path);
  }
};

}  // namespace QuilletBackup_Client
