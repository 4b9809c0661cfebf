// The single object through which the service uses the backup-client library. It forwards
// requests to the connection state machine, the broker and the storage connection, answers
// fixed values while one of them is missing, routes incoming message items to the component
// that expects them, and owns the job event sources (started, complete, progress), each
// fired with a CJobInfo pointer that is valid only during the call.
// The components are set once, by the state machine's constructor, before other threads use
// the client; the paused flag belongs to the service's job-source thread. The event sources
// are thread-safe; their subscribers take their own locks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "client/assembly/CClientHost.h"
#include "client/assembly/CStorage.h"
#include "client/comm/ItemStreams.h"
#include "client/jobs/CJobBackupClient.h"
#include "client/protocol/CFileVersion.h"
#include "client/protocol/CPropertyBag.h"
#include "common/CEventSourceBase.h"

namespace QuilletBackup_Client {

class CBackupClientStateMgr;
class CBroker;

class CBackupClient : public Brellix_CppComm::CReceiverCreator, public CJobBackupClient {
 public:
  // host is not owned and may be null.
  explicit CBackupClient(CClientHost* host);
  ~CBackupClient() override;
  CBackupClient(const CBackupClient&) = delete;
  CBackupClient& operator=(const CBackupClient&) = delete;

  // Chunk (1010) and listing (1018) items go to the storage connection, the rules item of
  // AuthReply3 (1028) to the broker; any other type gets none.
  Brellix_CppComm::CItemReceiver* CreateReceiver(int32_t type, int32_t version, const char* itemName, int& owns,
                                                 Brellix_CppComm::CMessage* request) override;

  // Not owned; set by the state machine's constructor, cleared by its destructor.
  void SetComponents(CBroker* broker, CStorage* storage, CBackupClientStateMgr* stateMgr);
  CClientHost* GetHost() const override { return m_host; }
  CBroker* GetBroker() const { return m_broker; }
  CStorage* GetStorage() const { return m_storage; }
  CBackupClientStateMgr* GetStateMgr() const { return m_stateMgr; }

  // 1 started, 0 failed or without a state machine.
  int Start(int paused);
  // False when a thread of the client did not end in time (see CBackupClientStateMgr::Stop).
  bool Stop();
  // Cuts the requests under way without waiting; thread-safe. The client is stopped next.
  void CancelRequests();
  void PauseBackup();
  void ResumeBackup();
  int IsPaused() const { return m_paused; }
  void ForceReAuth();
  // The connection state (ClientState); 0 without a state machine.
  int32_t GetState();
  // The result of the last attempt to reach the servers (rcOk before the first).
  int32_t GetLinkResult();
  CEventSourceBase* GetStateEvents();
  CEventSourceBase* GetJobCompleteEvents() { return &m_jobComplete; }
  CEventSourceBase* GetJobStartedEvents() { return &m_jobStarted; }
  CEventSourceBase* GetJobProgressEvents() override { return &m_jobProgress; }

  // 20 (NotBackingUp) outside BackingUp, 7 without a storage connection.
  int32_t GetFileStatus(const std::string& path, std::unique_ptr<CFileVersionList>& versions,
                        bool earlierForm = false);
  // GetFileStatus asked without waiting (CStorage::AskFileStatus), answered at once with the
  // results above; its answer is awaited, or given up on, with the two after it.
  void AskFileStatus(CFileStatusQuestion& question);
  // AskFileStatus of each of questions, sent together.
  void AskFileStatusTogether(const std::vector<CFileStatusQuestion*>& questions);
  bool AwaitFileStatus(CFileStatusQuestion& question, int waitMs);
  void DropFileStatus(CFileStatusQuestion& question);
  // Each sets jobId to the new job's id; all zeros when no job was queued.
  void BackupThisFile(GUID& jobId, const std::string& path, int immediate, int compress, int forceShadowCopy,
                      int secondGeneration, int64_t expectedSize = -1);
  // A restored file that replaces none belongs to owner when it is a user.
  void RestoreThisFile(GUID& jobId, const std::string& path, const std::string& restorePath, int immediate,
                       const CRestoreVersion& version, const CRestoreOwner& owner = {}, int32_t pathForm = -1);
  void UploadClientInfo(GUID& jobId, const std::string& path, int forceShadowCopy);
  // The file left the backup because of the rules / was deleted on disk; 7 without storage.
  int32_t FileDeleted(const std::string& path);
  int32_t FileDeletedFromDisk(const std::string& path);
  int32_t GetListing(const std::string& serverPath, const std::string& localFile, int32_t kind, int flag,
                     int includeDeleted, int32_t value);
  // 1 without a storage connection.
  int CancelJobOfPath(const std::string& path);
  int CancelJob(const GUID& jobId);
  int CancelCurrentJob();
  int CancelAllRestoreJobs();
  void FailAllJobs();
  int32_t GetJobCount();
  int IsBackupQueued(const std::string& path);
  int IsRestoreQueued(const std::string& path);
  // Non-zero when the client knows the job.
  int GetJobProgress(const std::string& jobId, std::string& path, int64_t& transferred, int64_t& toTransfer);
  int GetJobProgress(const GUID& jobId, std::string& path, int64_t& transferred, int64_t& toTransfer);
  // 7 without a storage connection.
  int32_t SetClientProperties(std::unique_ptr<CPropertyBag> bag);
  void AckServerCommand(int32_t result, const std::string& text, int32_t messageId);
  // "NullHostGuid" without a host.
  std::string GetHostGuid();
  // "NullBrokerTicket" without a broker.
  std::string GetBrokerTicket() override;
  // The storage connection's, null without one.
  CJobStorage* GetJobStorage() override;

 private:
  CClientHost* const m_host;
  CBackupClientStateMgr* m_stateMgr = nullptr;
  CEventSourceBase m_jobComplete;
  CEventSourceBase m_jobStarted;
  CEventSourceBase m_jobProgress;
  CBroker* m_broker = nullptr;
  CStorage* m_storage = nullptr;
  int32_t m_paused = 0;
};

}  // namespace QuilletBackup_Client
