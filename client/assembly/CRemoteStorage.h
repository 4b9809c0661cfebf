// The client's link to the storage server and the owner of all backup and restore work.
// It enters the storage server with the broker's ticket and leaves it, makes the synchronous
// requests (file status, listing, deletion, client properties), answers "PING" and hands
// other server commands to the host, routes chunk answers and server progress to the job
// that owns the transfer, finds the receivers of incoming items, makes the jobs of requests
// and queues them on its scheduler (CJobRunner, the base), reacts to account information and
// sweeps orphaned temporary files.
// Thread-safe: requests run on their callers' threads, unsolicited messages and items on the
// messenger's read thread, job steps on "jobsched" and small files' on the "jobside" threads.
// Lock order: the queue lock before a job's own lock; no item is read under the queue lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "client/assembly/CBackupClient.h"
#include "client/assembly/CJobKinds.h"
#include "client/assembly/CStorage.h"
#include "client/comm/CMessageHandler.h"
#include "client/comm/CMessenger.h"
#include "client/comm/CSSlStream.h"
#include "client/comm/CStreamBase.h"
#include "client/jobs/CJobRunner.h"
#include "client/jobs/CJobStorage.h"
#include "client/jobs/CRsyncSigCache.h"
#include "common/CEventSourceBase.h"
#include "platform/Sync.h"

namespace Brellix_CppComm {
class CMessageFactory;
}

namespace QuilletBackup_Client {

class CBackupClientStateMgr;
class CRemoteBroker;

// How long each request waits for its reply, and a storage stream for the next byte of a
// message once it has begun.
struct CStorageWaits {
  int enterMs = 30000;
  int fileStatusMs = 60000;
  int listingMs = 180000;
  int deleteMs = 60000;
  // One step of a job waits this long for a reply.
  int jobRequestMs = 60000;
  // A backup job's wait for a later answer that confirms its store.
  int storeConfirmMs = CJobStorage::kStoreConfirmWaitMs;
  int storeConfirmIdleMs = CJobStorage::kStoreConfirmIdleMs;
  int streamStallMs = Brellix_CppComm::CSSlStream::kDefaultStallTimeoutMs;
};

class CRemoteStorage : public CStorage,
                       public CJobRunner,
                       public CJobFactory,
                       public CJobStorage,
                       public Brellix_CppComm::CMessengerListener,
                       public Brellix_CppComm::CMessageHandler {
 public:
  // None of the pointers is owned. storagePath holds "jobq", "temp" and "sigcache". The job
  // files, the signature cache and the files restores write go through env, which outlives it.
  CRemoteStorage(CBackupClient* client, CRemoteBroker* broker, CBackupClientStateMgr* stateMgr,
                 Brellix_CppComm::CMessageFactory* factory, CEventSourceBase* stateEvents,
                 const std::string& storagePath, int32_t socketBufferSize,
                 qb::platform::Env& env = qb::platform::Env::Default());
  ~CRemoteStorage() override;

  // Where the jobs of requests come from; not owned, null for the built-in kinds. Set before
  // Start.
  void SetJobKinds(CJobKinds* kinds);
  // Set before Start; the stall time-out applies to streams made afterwards.
  void SetWaits(const CStorageWaits& waits) { m_waits = waits; }
  // Another Env for the files restores write and the job queues' files; not owned, set before
  // Start. The signature cache keeps the one it was made with.
  void SetEnv(qb::platform::Env& env) {
    m_env = &env;
    SetQueueEnv(env);
  }
  // Not owned; set before Start. While it is signalled, entering connects nowhere, and a
  // connect under way ends at once.
  void SetCancelEvent(qb::platform::Event* cancel) { m_cancel = cancel; }

  // CStorage
  Brellix_CppComm::CItemReceiver* CreateReceiver(int32_t type, int32_t version, const char* itemName, int& owns,
                                                 Brellix_CppComm::CMessage* request) override;
  int ReceiveItem(Brellix_CppComm::CStreamBase& stream, Brellix_CppComm::CMessage* message,
                  int64_t& bytes) override;
  int Start(int paused) override;
  int32_t Enter() override;
  void Leave() override;
  int32_t GetFileStatus(const std::string& path, std::unique_ptr<CFileVersionList>& versions,
                        bool earlierForm = false) override;
  void AskFileStatus(CFileStatusQuestion& question) override;
  void AskFileStatusTogether(const std::vector<CFileStatusQuestion*>& questions) override;
  bool AwaitFileStatus(CFileStatusQuestion& question, int waitMs) override;
  void DropFileStatus(CFileStatusQuestion& question) override;
  void BackupThisFile(GUID& jobId, const std::string& path, int immediate, int compress, int forceShadowCopy,
                      int secondGeneration, int64_t expectedSize = -1) override;
  void RestoreThisFile(GUID& jobId, const std::string& path, const std::string& restorePath, int immediate,
                       const CRestoreVersion& version, const CRestoreOwner& owner, int32_t pathForm = -1) override;
  void UploadClientInfo(GUID& jobId, const std::string& path, int forceShadowCopy) override;
  int32_t GetListing(const std::string& serverPath, const std::string& localFile, int32_t kind, int flag,
                     int includeDeleted, int32_t value) override;
  int32_t Dude_FileHasBeenDeleted(const std::string& path, int32_t byRules) override;
  int FailAllJobs() override { return CJobRunner::FailAllJobs(); }
  int CancelAllJobs() override { return CJobRunner::CancelAllJobs(); }
  int CancelAllBackupJobs() override { return CJobRunner::CancelAllBackupJobs(); }
  int CancelAllRestoreJobs() override { return CJobRunner::CancelAllRestoreJobs(); }
  int CancelCurrentJob() override { return CJobRunner::CancelCurrentJob(); }
  int CancelJob(const std::string& path) override { return CJobRunner::CancelJob(path); }
  int CancelJob(const GUID& id) override { return CJobRunner::CancelJob(id); }
  CBackupClient* GetClient() override { return m_client; }
  int32_t GetJobCount() override { return CJobRunner::GetJobCount(); }
  int IsBackupQueued(const std::string& path) override;
  int IsRestoreQueued(const std::string& path) override;
  int GetJobProgress(const std::string& jobId, std::string& path, int64_t& transferred,
                     int64_t& toTransfer) override;
  void OnAccountInfo(CAccountInfo* info, int32_t state) override;
  int32_t SetClientProperties(std::unique_ptr<CPropertyBag> bag) override;
  void PauseBackup() override { CJobRunner::PauseBackup(); }
  void ResumeBackup() override { CJobRunner::ResumeBackup(); }
  void SendClientAck(int32_t result, const std::string& text, int32_t messageId) override;
  CJobStorage* GetJobStorage() override { return this; }

  // CJobFactory: jobs read back from their files.
  std::unique_ptr<CBackupJob> CreateJob(const std::string& typeWord) override;

  // CJobStorage
  Brellix_CppComm::CMessenger& GetMessenger() override { return *m_messenger; }
  const std::string& GetTempPath() const override { return m_tempPath; }
  CRsyncSigCache& GetSigCache() override { return m_sigCache; }
  std::string GetBrokerTicket() override;
  void OnBadTicket() override { CJobRunner::OnBadTicket(); }
  void OnStorageUnavailable() override { CJobRunner::OnStorageUnavailable(); }
  int GetRequestWaitMs() override { return m_waits.jobRequestMs; }
  int GetStoreConfirmWaitMs() override { return m_waits.storeConfirmMs; }
  int GetStoreConfirmIdleMs() override { return m_waits.storeConfirmIdleMs; }
  qb::platform::Env& GetEnv() override { return *m_env; }
  int OthersMayReachOpened(int fd, const struct stat& opened, const std::string& path) override {
    return GetFolderReach().OthersMayReachOpened(fd, opened, path);
  }

  // Entered into the storage server and backing up.
  bool IsEntered() const;
  // While entered: milliseconds a request has waited with nothing heard from the server (0
  // when none waits). 0 when not entered.
  uint64_t GetUnansweredMs() const;
  // While entered, once nothing was heard for silentMs and nothing waits: asks the file status
  // of the root without waiting for it, so that a server that stopped answering shows in
  // GetUnansweredMs.
  void ProbeWhenSilent(uint64_t silentMs);
  // The connection state changed (the sink on the state events).
  void OnStateChangeEvent(CBackupClient* client);

  // Fired with this object when the scheduler has shut down.
  CEventSourceBase& GetShutdownEvents() { return m_shutdownEvents; }

  // Under the queue lock: the current or queued job whose transfer id, path use or id text
  // matches, in the order main current, hold current, main queued, hold queued.
  CBackupJob* FindJobByXferId(const std::string& xferId);
  CBackupJob* FindJobByPath(const std::string& path);
  CBackupJob* FindJobById(const std::string& jobId);

 protected:
  // The stream to the storage server that the broker named.
  virtual Brellix_CppComm::CStreamBase* CreateStream(const std::string& host, int32_t port);

  // CMessengerListener: reading the storage connection failed.
  void OnMessengerProblem(int32_t code) override;
  // CMessageHandler: an unsolicited message from the storage server.
  void OnMessage(Brellix_CppComm::CMessage* message) override;

  // CJobRunner hooks.
  void OnEnteredBackingUp() override;
  void OnCommProblem(int badTicket) override;
  void OnPauseStateChanged(bool paused) override;
  void OnJobStarted(const CJobInfo& info) override;
  void OnJobComplete(const CJobInfo& info) override;
  void DeleteOrphanedTempFiles() override;
  void OnShutdown() override;
  void OnJobsStopped() override;
  using CJobRunner::OnMessage;

 private:
  class CListingReceiver;

  CBackupJob* FindJob(const CMTQueue::Predicate& match);  // requires the queue lock
  bool IsQueued(const std::string& path, bool restore);
  void DispatchToJob(Brellix_CppComm::CMessage* message, const std::string& xferId);
  void OnServerCommand(Brellix_CppComm::CMessage* message);
  // Adds "JobQ" and "IsSuspended" to bag.
  void DumpState(CPropertyBag& bag);
  // Queues a new job and reports its id; an id of zeros when no job was made.
  void QueueNewJob(std::unique_ptr<CBackupJob> job, GUID& jobId);
  // Sends request and waits for its reply of replyType; on failure the reports of a lost
  // server are made and msgResult holds the messenger's result.
  Brellix_CppComm::CMessage* Request(Brellix_CppComm::CMessage* request, int32_t replyType, int waitMs,
                                     int& msgResult);
  // The request's result after its reply: a ticket result is reported as a bad ticket.
  int32_t CheckReplyResult(int32_t result);
  // Whether GetFileStatus may be sent for path in that form: rcOk, else the result it gets.
  int32_t MayAskFileStatus(const std::string& path, bool earlierForm);
  // The result of a GetFileStatus reply (or of its absence, msgResult), its versions handed
  // to versions on 0.
  int32_t FileStatusResult(Brellix_CppComm::CMessage* reply, int msgResult,
                           std::unique_ptr<CFileVersionList>& versions);
  // Dude_FileHasBeenDeleted for path in its form or its earlier one: the reply's result.
  int32_t TellDeleted(const std::string& path, int32_t byRules, bool earlierForm);
  void ReplaceStreamIfNeeded();

  CEventSinkBase m_stateSink;
  CEventSourceBase m_shutdownEvents;
  CBackupClient* const m_client;
  CRemoteBroker* const m_broker;
  CBackupClientStateMgr* const m_stateMgr;
  [[maybe_unused]] Brellix_CppComm::CMessageFactory* const m_factory;
  std::mutex m_replyLock;
  CRefPtr<Brellix_CppComm::CMessage> m_enterReply;  // guarded by m_replyLock
  Brellix_CppComm::CMessengerPtr m_messenger;
  std::string m_tempPath;
  std::atomic<int32_t> m_newStream{1};
  std::string m_streamHost;    // used on the "StateMgr" thread only
  int32_t m_streamPort = -1;   // used on the "StateMgr" thread only
  CRsyncSigCache m_sigCache;
  const int32_t m_socketBufferSize;
  CEventSourceBase* const m_stateEvents;
  std::atomic<bool> m_connected{false};  // entered and the connection has not failed since
  CJobKinds m_builtInKinds;
  CJobKinds* m_kinds;
  CStorageWaits m_waits;
  qb::platform::Env* m_env = &qb::platform::Env::Default();
  qb::platform::Event* m_cancel = nullptr;
};

}  // namespace QuilletBackup_Client
