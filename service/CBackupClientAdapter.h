// The job source's backup client: the facade CBackupClient with the message factory and the
// connection state manager it needs, built together and torn down in the reverse order
// (state manager, factory, client), serving IJobClient. Thread-safe as CBackupClient is.
#pragma once

#include <memory>

#include "client/assembly/CBackupClient.h"
#include "client/assembly/CRemoteClientStateMgr.h"
#include "client/comm/CQBMessageFactory.h"
#include "service/IJobClient.h"

class CBackupClientAdapter final : public IJobClient {
 public:
  // host is not owned and must outlive the adapter; the state manager asks it for the comm
  // folder and the socket buffer size here. The client's clocks and files are env's (see
  // CRemoteClientStateMgr), which outlives the adapter.
  explicit CBackupClientAdapter(QuilletBackup_Client::CClientHost* host,
                                qb::platform::Env& env = qb::platform::Env::Default());
  ~CBackupClientAdapter() override;
  CBackupClientAdapter(const CBackupClientAdapter&) = delete;
  CBackupClientAdapter& operator=(const CBackupClientAdapter&) = delete;

  int Start(int paused) override;
  bool Stop() override;
  void CancelRequests() override;
  void PauseBackup() override;
  void ResumeBackup() override;
  void ForceReAuth() override;
  int32_t GetState() override;
  int32_t GetLinkResult() override;
  uint64_t GetUnansweredMs() override;
  void ProbeWhenSilent(uint64_t silentMs) override;
  CEventSourceBase* GetStateEvents() override;
  CEventSourceBase* GetJobStartedEvents() override;
  CEventSourceBase* GetJobProgressEvents() override;
  CEventSourceBase* GetJobCompleteEvents() override;
  qb::platform::GuidBytes BackupThisFile(const std::string& path, int immediate, int compress, int shadow,
                                         int kind, int64_t expectedSize = -1) override;
  int CancelJob(const qb::platform::GuidBytes& jobId) override;
  int CancelJobOfPath(const std::string& path) override;
  int32_t FileDeleted(const std::string& path) override;
  int32_t FileDeletedFromDisk(const std::string& path) override;
  int32_t GetJobCount() override;
  int IsBackupQueued(const std::string& path) override;
  int IsRestoreQueued(const std::string& path) override;
  qb::platform::GuidBytes RestoreThisFile(const std::string& path, const std::string& target, int priority,
                                          const QuilletBackup_Client::CRestoreVersion& version,
                                          const QuilletBackup_Client::CRestoreOwner& owner, int32_t pathForm) override;
  int32_t GetFileVersions(const std::string& path, bool earlierForm,
                          std::vector<QuilletBackup_Client::CFileVersion>& versions) override;
  void AskFileVersions(QuilletBackup_Client::CFileStatusQuestion& question) override;
  void AskFileVersionsTogether(const std::vector<QuilletBackup_Client::CFileStatusQuestion*>& questions) override;
  bool AwaitFileVersions(QuilletBackup_Client::CFileStatusQuestion& question, int waitMs) override;
  void DropFileVersions(QuilletBackup_Client::CFileStatusQuestion& question) override;
  bool AsksFileVersionsAhead() override { return true; }
  int CancelAllRestoreJobs() override;
  int32_t GetListing(const std::string& serverPath, const std::string& localFile, int32_t kind, int flag,
                     int includeDeleted, int32_t value) override;
  void UploadClientInfo(const std::string& path) override;
  void AckServerCommand(int32_t result, const std::string& text, int32_t messageId) override;
  void FailAllJobs() override;
  int32_t SetClientProperties(std::unique_ptr<QuilletBackup_Client::CPropertyBag> bag) override;
  int GetJobProgress(const std::string& jobId, std::string& path, int64_t& done, int64_t& total) override;
  QuilletBackup_Client::CBackupClient* GetBackupClient() override { return m_client.get(); }

  QuilletBackup_Client::CRemoteClientStateMgr& GetStateMgr() { return *m_stateMgr; }

 private:
  std::unique_ptr<QuilletBackup_Client::CBackupClient> m_client;
  QuilletBackup_Client::CQBMessageFactory m_factory;
  std::unique_ptr<QuilletBackup_Client::CRemoteClientStateMgr> m_stateMgr;
};
