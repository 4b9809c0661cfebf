// What the backup client asks of its connection state machine: start and stop it, read the
// connection state and its events, and the reports that move it out of BackingUp.
// Implementations are thread-safe.
#pragma once

#include <cstdint>

class CEventSourceBase;

namespace QuilletBackup_Client {

class CBackupClient;

class CBackupClientStateMgr {
 public:
  virtual ~CBackupClientStateMgr() = default;

  virtual CBackupClient* GetClient() = 0;
  // Starts the storage connection and the state thread: 1 started, 0 failed.
  virtual int Start(int paused) = 0;
  // False when a thread did not end in time: it still uses this object, which must then be kept.
  virtual bool Stop() = 0;
  // Cuts every request under way and refuses new connections until the next Start, without
  // waiting for any thread: what a stop does first so that no caller waits on a server.
  virtual void CancelRequests() = 0;
  // The connection state (ClientState).
  virtual int32_t GetState() = 0;
  // The result of the last log-in, ticket or storage entry attempt (rcOk before the first).
  virtual int32_t GetLinkResult() { return 0; }
  // Fired with the client pointer on every state change.
  virtual CEventSourceBase* GetStateEvents() = 0;
  // The storage server rejected the ticket.
  virtual void OnBadTicket() = 0;
  // The storage server cannot be reached.
  virtual void OnStorageUnavailable() = 0;
  // Logs in again at once.
  virtual void ForceReAuth() = 0;
};

}  // namespace QuilletBackup_Client
