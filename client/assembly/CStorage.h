// What the backup client asks of its storage connection: entering and leaving the storage
// server, the synchronous requests, the creation, look-up and cancelling of jobs, pause and
// resume, account information and client properties. It also finds the receivers for the
// items of incoming storage messages. Implementations are thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "client/comm/ItemStreams.h"
#include "client/jobs/CRestoreFileSink.h"
#include "client/protocol/CFileStatusQuestion.h"
#include "client/protocol/CRestoreVersion.h"
#include "platform/Guid.h"

namespace QuilletBackup_Client {

class CAccountInfo;
class CBackupClient;
class CFileVersionList;
class CJobStorage;
class CPropertyBag;

using GUID = qb::platform::GuidBytes;

class CStorage : public Brellix_CppComm::CReceiverCreator, public Brellix_CppComm::CItemReceiver {
 public:
  // Loads the job queues and starts the scheduler: 1 started, 0 failed.
  virtual int Start(int paused) = 0;
  // Presents the ticket to the storage server; a result code.
  virtual int32_t Enter() = 0;
  virtual void Leave() = 0;
  // The versions the server holds of path (handed over on result 0), asked under the path's
  // earlier form when earlierForm is set; a result code.
  virtual int32_t GetFileStatus(const std::string& path, std::unique_ptr<CFileVersionList>& versions,
                                bool earlierForm = false) = 0;
  // GetFileStatus for question without waiting for the answer, which AwaitFileStatus takes; a
  // question that cannot be sent is answered at once. Here: asked and answered at once.
  virtual void AskFileStatus(CFileStatusQuestion& question) {
    std::unique_ptr<CFileVersionList> versions;
    const int32_t code = GetFileStatus(question.GetPath(), versions, question.IsEarlierForm());
    question.Answer(code, code == 0 && versions ? versions->CopyVersions() : std::vector<CFileVersion>());
  }
  // AskFileStatus of each of questions, in their order; here one after the other. A storage
  // on a connection sends them in one write.
  virtual void AskFileStatusTogether(const std::vector<CFileStatusQuestion*>& questions) {
    for (CFileStatusQuestion* question : questions) AskFileStatus(*question);
  }
  // Waits up to waitMs (0: only looks) for question's answer: true once it is answered (the
  // whole wait of GetFileStatus, counted from the send, ends it as GetFileStatus would).
  virtual bool AwaitFileStatus(CFileStatusQuestion& question, int /*waitMs*/) { return question.IsAnswered(); }
  // Gives up on question's answer: it is left unanswered and holds no request.
  virtual void DropFileStatus(CFileStatusQuestion& /*question*/) {}
  // Each queues a new job and sets jobId to its id (all zeros when none was made). The size
  // the file is expected to have, when known (else -1), lets a small file's backup be light.
  virtual void BackupThisFile(GUID& jobId, const std::string& path, int immediate, int compress,
                              int forceShadowCopy, int secondGeneration, int64_t expectedSize = -1) = 0;
  // A restore of version, asked for by its number (0: the newest); its size, when above 0,
  // lets a small file's restore be light. A restored file that replaces none belongs to owner
  // when it is a user. With the version asked for under one form of the path (pathForm 0 its
  // form, 1 its earlier form; -1 either, its form first), a restored file of other than its
  // size, or whose CRC-32 is not its source CRC (when listed), fails.
  virtual void RestoreThisFile(GUID& jobId, const std::string& path, const std::string& restorePath,
                               int immediate, const CRestoreVersion& version, const CRestoreOwner& owner,
                               int32_t pathForm = -1) = 0;
  virtual void UploadClientInfo(GUID& jobId, const std::string& path, int forceShadowCopy) = 0;
  // Fetches the listing of serverPath into localFile; a result code.
  virtual int32_t GetListing(const std::string& serverPath, const std::string& localFile, int32_t kind,
                             int flag, int includeDeleted, int32_t value) = 0;
  // Tells the server that path left the backup (byRules 1) or the disk (0); a result code.
  virtual int32_t Dude_FileHasBeenDeleted(const std::string& path, int32_t byRules) = 0;
  // Requests carried out by the scheduler; each returns 0.
  virtual int FailAllJobs() = 0;
  virtual int CancelAllJobs() = 0;
  virtual int CancelAllBackupJobs() = 0;
  virtual int CancelAllRestoreJobs() = 0;
  virtual int CancelCurrentJob() = 0;
  virtual int CancelJob(const std::string& path) = 0;
  virtual int CancelJob(const GUID& id) = 0;
  virtual CBackupClient* GetClient() = 0;
  virtual int32_t GetJobCount() = 0;
  virtual int IsBackupQueued(const std::string& path) = 0;
  virtual int IsRestoreQueued(const std::string& path) = 0;
  // Non-zero when a job has the id text; fills its path and progress.
  virtual int GetJobProgress(const std::string& jobId, std::string& path, int64_t& transferred,
                             int64_t& toTransfer) = 0;
  // An authorisation or ticket request ended with account information; state is the
  // connection state it leads to.
  virtual void OnAccountInfo(CAccountInfo* info, int32_t state) = 0;
  // Adds the queue dump to bag (null for an empty one) and sends it; a result code.
  virtual int32_t SetClientProperties(std::unique_ptr<CPropertyBag> bag) = 0;
  virtual void PauseBackup() = 0;
  virtual void ResumeBackup() = 0;
  // Answers the server command with message id messageId.
  virtual void SendClientAck(int32_t result, const std::string& text, int32_t messageId) = 0;
  // What the jobs it runs need of it; null for a storage connection that runs no jobs.
  virtual CJobStorage* GetJobStorage() { return nullptr; }
};

}  // namespace QuilletBackup_Client
