/*
 * Puts one object in front of the state manager, the broker and the storage connection, and passes
 * calls on to whichever is responsible. The three pointers may be null at any call, so a method
 * tests the one it needs and otherwise gives a fixed result. File status questions must also find
 * the client in the backing-up state. Calls that queue a job clear the caller's id first, and the
 * paused flag keeps repeated pause or resume calls from reaching storage.
 */
#include "client/assembly/CBackupClient.h"

#include "client/assembly/CBackupClientStateMgr.h"
#include "client/assembly/CBroker.h"
#include "client/assembly/CClientHost.h"
#include "client/comm/MessageTypes.h"
#include "client/protocol/CPropertyBag.h"
#include "client/protocol/ResultCodes.h"
#include "trace/Trace.h"

namespace QuilletBackup_Client {

// The component pointers start out null, so until SetComponents runs, calls get the fixed results.
CBackupClient::CBackupClient(CClientHost* host) : m_host(host) {}

CBackupClient::~CBackupClient() = default;

// Plain stores without a lock, so no other thread may be calling in meanwhile. Passing nulls
// brings the fixed results back.
void CBackupClient::SetComponents(CBroker* broker, CStorage* storage, CBackupClientStateMgr* stateMgr) {
  m_broker = broker;
  m_storage = storage;
  m_stateMgr = stateMgr;
}

Brellix_CppComm::CItemReceiver* CBackupClient::CreateReceiver(int32_t type, int32_t version, const char* itemName,
                                                              int& owns, Brellix_CppComm::CMessage* request) {
  // Cleared first, so a caller that gets no receiver is not told that it owns one.
  owns = 0;
  // Without storage these two types fall through both tests and end with no receiver.
  if ((type == mtChunk || type == mtGetListingResponse) && m_storage) {
    return m_storage->CreateReceiver(type, version, itemName, owns, request);
  }
  if (type == mtAuthReply && m_broker) return m_broker->CreateReceiver(type, version, itemName, owns, request);
  return nullptr;
}

int CBackupClient::Start(int paused) {
  tbdprintf(TB_INFO, "CBackupClient::Start isPaused: %d\n", paused);
  // Kept even when there is no state manager to start, since PauseBackup and ResumeBackup compare
  // against it.
  m_paused = paused;
  return m_stateMgr ? m_stateMgr->Start(paused) : 0;
}

bool CBackupClient::Stop() {
  tbdprintf(TB_INFO, "CBackupClient::Stop\n");
  // With no state manager there is nothing to wait for, which counts as stopped.
  return !m_stateMgr || m_stateMgr->Stop();
}

void CBackupClient::CancelRequests() {
  tbdprintf(TB_INFO, "CBackupClient::CancelRequests\n");
  if (m_stateMgr) m_stateMgr->CancelRequests();
}

void CBackupClient::PauseBackup() {
  // A second pause ends here. Without storage the flag stays as it was, so here it changes only
  // together with a call to storage.
  if (m_paused || !m_storage) return;
  tbdprintf(TB_INFO, "CBackupClient::PauseBackup\n");
  m_paused = 1;
  m_storage->PauseBackup();
}

void CBackupClient::ResumeBackup() {
  // The mirror of PauseBackup: only a paused client with storage goes on, and the flag is cleared
  // before storage is told.
  if (!m_paused || !m_storage) return;
  tbdprintf(TB_INFO, "CBackupClient::ResumeBackup\n");
  m_paused = 0;
  m_storage->ResumeBackup();
}

void CBackupClient::ForceReAuth() {
  tbdprintf(TB_INFO, "CBackupClient::ForceReAuth\n");
  if (m_stateMgr) m_stateMgr->ForceReAuth();
}

int32_t CBackupClient::GetState() { return m_stateMgr ? m_stateMgr->GetState() : csAuthorizing; }

int32_t CBackupClient::GetLinkResult() { return m_stateMgr ? m_stateMgr->GetLinkResult() : rcOk; }

// Null without a state manager, so callers check the pointer before they subscribe.
CEventSourceBase* CBackupClient::GetStateEvents() { return m_stateMgr ? m_stateMgr->GetStateEvents() : nullptr; }

int32_t CBackupClient::GetFileStatus(const std::string& path, std::unique_ptr<CFileVersionList>& versions,
                                     bool earlierForm) {
  // Tested before the state: a client with no components at all reports rcInternal, although
  // GetState would give csAuthorizing. On both early returns versions is left untouched.
  if (!m_storage) return rcInternal;
  if (GetState() != csBackingUp) return rcNotBackingUp;
  return m_storage->GetFileStatus(path, versions, earlierForm);
}

void CBackupClient::AskFileStatus(CFileStatusQuestion& question) {
  if (!m_storage) {
    // Answered within the call, so the question never reaches storage and there is nothing to wait
    // for.
    question.Answer(rcInternal);
  } else if (GetState() != csBackingUp) {
    question.Answer(rcNotBackingUp);
  } else {
    m_storage->AskFileStatus(question);
  }
}

void CBackupClient::AskFileStatusTogether(const std::vector<CFileStatusQuestion*>& questions) {
  // One check of the state covers the whole batch, which then goes to storage in a single call.
  if (m_storage && GetState() == csBackingUp) {
    m_storage->AskFileStatusTogether(questions);
    return;
  }
  // Asking one by one lets AskFileStatus choose the result for each question. If the state has
  // turned to backing up since the check above, the questions are still sent, only singly.
  for (CFileStatusQuestion* question : questions) AskFileStatus(*question);
}

bool CBackupClient::AwaitFileStatus(CFileStatusQuestion& question, int waitMs) {
  // An answered question returns true even without storage. An unanswered one without storage
  // returns false at once, without using up waitMs, as no answer could come.
  if (question.IsAnswered() || !m_storage) return question.IsAnswered();
  return m_storage->AwaitFileStatus(question, waitMs);
}

void CBackupClient::DropFileStatus(CFileStatusQuestion& question) {
  if (m_storage) m_storage->DropFileStatus(question);
}

void CBackupClient::BackupThisFile(GUID& jobId, const std::string& path, int immediate, int compress,
                                   int forceShadowCopy, int secondGeneration, int64_t expectedSize) {
  // Cleared before the storage test, so a caller that reuses its variable can't mistake an earlier
  // job's id for a new one.
  jobId = GUID{};
  if (m_storage) {
    m_storage->BackupThisFile(jobId, path, immediate, compress, forceShadowCopy, secondGeneration, expectedSize);
  }
}

void CBackupClient::RestoreThisFile(GUID& jobId, const std::string& path, const std::string& restorePath,
                                    int immediate, const CRestoreVersion& version, const CRestoreOwner& owner,
                                    int32_t pathForm) {
  jobId = GUID{};
  if (m_storage) m_storage->RestoreThisFile(jobId, path, restorePath, immediate, version, owner, pathForm);
}

void CBackupClient::UploadClientInfo(GUID& jobId, const std::string& path, int forceShadowCopy) {
  jobId = GUID{};
  if (m_storage) m_storage->UploadClientInfo(jobId, path, forceShadowCopy);
}

int32_t CBackupClient::FileDeleted(const std::string& path) {
  // The last argument is all that sets this apart from FileDeletedFromDisk: 1 here, 0 there.
  return m_storage ? m_storage->Dude_FileHasBeenDeleted(path, 1) : rcInternal;
}

int32_t CBackupClient::FileDeletedFromDisk(const std::string& path) {
  return m_storage ? m_storage->Dude_FileHasBeenDeleted(path, 0) : rcInternal;
}

int32_t CBackupClient::GetListing(const std::string& serverPath, const std::string& localFile, int32_t kind,
                                  int flag, int includeDeleted, int32_t value) {
  return m_storage ? m_storage->GetListing(serverPath, localFile, kind, flag, includeDeleted, value) : rcInternal;
}

int CBackupClient::CancelJobOfPath(const std::string& path) { return m_storage ? m_storage->CancelJob(path) : 1; }

int CBackupClient::CancelJob(const GUID& jobId) { return m_storage ? m_storage->CancelJob(jobId) : 1; }

int CBackupClient::CancelCurrentJob() { return m_storage ? m_storage->CancelCurrentJob() : 1; }

int CBackupClient::CancelAllRestoreJobs() { return m_storage ? m_storage->CancelAllRestoreJobs() : 1; }

void CBackupClient::FailAllJobs() {
  if (m_storage) m_storage->FailAllJobs();
}

int32_t CBackupClient::GetJobCount() { return m_storage ? m_storage->GetJobCount() : 0; }

int CBackupClient::IsBackupQueued(const std::string& path) { return m_storage ? m_storage->IsBackupQueued(path) : 0; }

int CBackupClient::IsRestoreQueued(const std::string& path) {
  return m_storage ? m_storage->IsRestoreQueued(path) : 0;
}

int CBackupClient::GetJobProgress(const std::string& jobId, std::string& path, int64_t& transferred,
                                  int64_t& toTransfer) {
  return m_storage ? m_storage->GetJobProgress(jobId, path, transferred, toTransfer) : 0;
}

int CBackupClient::GetJobProgress(const GUID& jobId, std::string& path, int64_t& transferred,
                                  int64_t& toTransfer) {
  // Turns the id into text and uses the overload above, so both forms look a job up the same way.
  return GetJobProgress(qb::platform::GuidToString(jobId), path, transferred, toTransfer);
}

int32_t CBackupClient::SetClientProperties(std::unique_ptr<CPropertyBag> bag) {
  // The bag is owned by this call: it moves on to storage, or is destroyed on return when there is
  // none.
  return m_storage ? m_storage->SetClientProperties(std::move(bag)) : rcInternal;
}

void CBackupClient::AckServerCommand(int32_t result, const std::string& text, int32_t messageId) {
  if (m_storage) m_storage->SendClientAck(result, text, messageId);
}

std::string CBackupClient::GetHostGuid() { return m_host ? m_host->GetInstallGUID() : "NullHostGuid"; }

std::string CBackupClient::GetBrokerTicket() { return m_broker ? m_broker->GetTicket() : "NullBrokerTicket"; }

CJobStorage* CBackupClient::GetJobStorage() { return m_storage ? m_storage->GetJobStorage() : nullptr; }

}  // namespace QuilletBackup_Client
