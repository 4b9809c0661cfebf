/*
 * Puts one object in front of the backup client and the parts around it: the message factory, the
 * state manager and the shared version clock. The constructor links them, and the destructor
 * unlinks them in the order their pointers require. The other methods pass their arguments to the
 * client, or to the state manager's storage where the silence of the link is concerned, and hand
 * the answer back. Some reshape it on the way: job ids become return values, and version lists are
 * copied out.
 */
#include "service/CBackupClientAdapter.h"

#include <algorithm>

#include "catalog/CFileList.h"
#include "client/jobs/CVersionClock.h"
#include "client/protocol/MessageCreators.h"
#include "service/ServiceGlobals.h"

using QuilletBackup_Client::CBackupClient;
using QuilletBackup_Client::CRemoteClientStateMgr;

CBackupClientAdapter::CBackupClientAdapter(QuilletBackup_Client::CClientHost* host, qb::platform::Env& env)
    : m_client(std::make_unique<CBackupClient>(host)) {
  // The creators and the receiver are set before the factory goes to the state manager, so that it
  // gets a factory ready for use.
  QuilletBackup_Client::RegisterMessageCreators(m_factory);
  m_factory.SetReceiverCreator(m_client.get());
  m_stateMgr = std::make_unique<CRemoteClientStateMgr>(m_client.get(), &m_factory, env);
  // A version's number goes on above those the catalogue recorded for its path, so neither a
  // restart nor a wall clock set back gives out one a stored version already has.
  QuilletBackup_Client::CVersionClock::Shared().SetRecordedNumbers([](const std::string& path) {
    // With recorded versions 1700 and 1705 the answer is 1705; without a catalogue, or with no
    // recorded version of the path, it stays 0.
    int64_t largest = 0;
    // Looked up at each call rather than captured, as there may be no catalogue at that moment.
    if (CFileList* fileList = g_fileList.Get()) {
      for (const CFileItemHistoryEntry& entry : fileList->GetRecordedVersions(path)) {
        largest = std::max(largest, entry.m_nVersion);
      }
    }
    return largest;
  });
}

CBackupClientAdapter::~CBackupClientAdapter() {
  // The clock is shared beyond this adapter, so the empty function takes back the lookup that the
  // constructor gave it.
  QuilletBackup_Client::CVersionClock::Shared().SetRecordedNumbers({});
  // The state manager was given plain pointers to the client and the factory, so it goes while
  // both still exist.
  m_stateMgr.reset();
  // The factory lets go of the client before the members themselves are destroyed.
  m_factory.SetReceiverCreator(nullptr);
}

// Neither the constructor nor the destructor starts or stops the client; callers do so through
// Start and Stop.
int CBackupClientAdapter::Start(int paused) { return m_client->Start(paused); }

bool CBackupClientAdapter::Stop() { return m_client->Stop(); }

void CBackupClientAdapter::CancelRequests() { m_client->CancelRequests(); }

void CBackupClientAdapter::PauseBackup() { m_client->PauseBackup(); }

void CBackupClientAdapter::ResumeBackup() { m_client->ResumeBackup(); }

void CBackupClientAdapter::ForceReAuth() { m_client->ForceReAuth(); }

int32_t CBackupClientAdapter::GetState() { return m_client->GetState(); }

int32_t CBackupClientAdapter::GetLinkResult() { return m_client->GetLinkResult(); }

uint64_t CBackupClientAdapter::GetUnansweredMs() { return m_stateMgr->GetStorage().GetUnansweredMs(); }

void CBackupClientAdapter::ProbeWhenSilent(uint64_t silentMs) { m_stateMgr->GetStorage().ProbeWhenSilent(silentMs); }

CEventSourceBase* CBackupClientAdapter::GetStateEvents() { return m_client->GetStateEvents(); }

CEventSourceBase* CBackupClientAdapter::GetJobStartedEvents() { return m_client->GetJobStartedEvents(); }

CEventSourceBase* CBackupClientAdapter::GetJobProgressEvents() { return m_client->GetJobProgressEvents(); }

CEventSourceBase* CBackupClientAdapter::GetJobCompleteEvents() { return m_client->GetJobCompleteEvents(); }

qb::platform::GuidBytes CBackupClientAdapter::BackupThisFile(const std::string& path, int immediate, int compress,
                                                             int shadow, int kind, int64_t expectedSize) {
  // The id starts as all zeros and goes to the client to be filled in; if the client leaves it
  // alone, the caller gets the zeros back.
  qb::platform::GuidBytes jobId{};
  m_client->BackupThisFile(jobId, path, immediate, compress, shadow, kind, expectedSize);
  return jobId;
}

int CBackupClientAdapter::CancelJob(const qb::platform::GuidBytes& jobId) { return m_client->CancelJob(jobId); }

int CBackupClientAdapter::CancelJobOfPath(const std::string& path) { return m_client->CancelJobOfPath(path); }

int32_t CBackupClientAdapter::FileDeleted(const std::string& path) { return m_client->FileDeleted(path); }

int32_t CBackupClientAdapter::FileDeletedFromDisk(const std::string& path) {
  return m_client->FileDeletedFromDisk(path);
}

int32_t CBackupClientAdapter::GetJobCount() { return m_client->GetJobCount(); }

int CBackupClientAdapter::IsBackupQueued(const std::string& path) { return m_client->IsBackupQueued(path); }

int CBackupClientAdapter::IsRestoreQueued(const std::string& path) { return m_client->IsRestoreQueued(path); }

qb::platform::GuidBytes CBackupClientAdapter::RestoreThisFile(const std::string& path, const std::string& target,
                                                              int priority,
                                                              const QuilletBackup_Client::CRestoreVersion& version,
                                                              const QuilletBackup_Client::CRestoreOwner& owner,
                                                              int32_t pathForm) {
  qb::platform::GuidBytes jobId{};
  m_client->RestoreThisFile(jobId, path, target, priority, version, owner, pathForm);
  return jobId;
}

int32_t CBackupClientAdapter::GetFileVersions(const std::string& path, bool earlierForm,
                                              std::vector<QuilletBackup_Client::CFileVersion>& versions) {
  // Cleared first, so that an earlier answer is not taken for this one after a failure. The list
  // is also empty when the code is 0 but the client gave no list, so callers must tell a failure
  // by the code and not by the size.
  versions.clear();
  std::unique_ptr<QuilletBackup_Client::CFileVersionList> list;
  const int32_t code = m_client->GetFileStatus(path, list, earlierForm);
  if (code == 0 && list) versions = list->CopyVersions();
  return code;
}

void CBackupClientAdapter::AskFileVersions(QuilletBackup_Client::CFileStatusQuestion& question) {
  // The adapter keeps no record of the question: the caller owns it and passes the same object to
  // AwaitFileVersions or DropFileVersions.
  m_client->AskFileStatus(question);
}

void CBackupClientAdapter::AskFileVersionsTogether(
    const std::vector<QuilletBackup_Client::CFileStatusQuestion*>& questions) {
  m_client->AskFileStatusTogether(questions);
}

bool CBackupClientAdapter::AwaitFileVersions(QuilletBackup_Client::CFileStatusQuestion& question, int waitMs) {
  return m_client->AwaitFileStatus(question, waitMs);
}

void CBackupClientAdapter::DropFileVersions(QuilletBackup_Client::CFileStatusQuestion& question) {
  m_client->DropFileStatus(question);
}

int CBackupClientAdapter::CancelAllRestoreJobs() { return m_client->CancelAllRestoreJobs(); }

int32_t CBackupClientAdapter::GetListing(const std::string& serverPath, const std::string& localFile, int32_t kind,
                                         int flag, int includeDeleted, int32_t value) {
  return m_client->GetListing(serverPath, localFile, kind, flag, includeDeleted, value);
}

void CBackupClientAdapter::UploadClientInfo(const std::string& path) {
  // The job id is dropped here, so the caller has none with which to follow or cancel this upload.
  qb::platform::GuidBytes jobId{};
  m_client->UploadClientInfo(jobId, path, 0);
}

void CBackupClientAdapter::AckServerCommand(int32_t result, const std::string& text, int32_t messageId) {
  m_client->AckServerCommand(result, text, messageId);
}

void CBackupClientAdapter::FailAllJobs() { m_client->FailAllJobs(); }

int32_t CBackupClientAdapter::SetClientProperties(std::unique_ptr<QuilletBackup_Client::CPropertyBag> bag) {
  // Ownership of the bag moves on to the client, so the caller no longer has it after the call.
  return m_client->SetClientProperties(std::move(bag));
}

int CBackupClientAdapter::GetJobProgress(const std::string& jobId, std::string& path, int64_t& done,
                                         int64_t& total) {
  // The id is text here, while CancelJob takes it as bytes; path, done and total are the outputs.
  return m_client->GetJobProgress(jobId, path, done, total);
}
