// What the job source uses of the backup client: start, pause and resume of the connection,
// the jobs it hands over and cancels, the deletion notices, the queue questions and the four
// event sources (state: fired with the client; job started, progress, complete: fired with a
// CJobInfo pointer valid during the call). CBackupClientAdapter serves it with the real
// client, tests with a recording fake. Implementations are thread-safe as the backup client
// is: requests come from the job source's and the pipe threads, events fire on the client's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/jobs/CRestoreFileSink.h"
#include "client/protocol/CFileStatusQuestion.h"
#include "client/protocol/CFileVersion.h"
#include "client/protocol/CRestoreVersion.h"
#include "platform/Guid.h"

class CEventSourceBase;

namespace QuilletBackup_Client {
class CBackupClient;
class CPropertyBag;
}

class IJobClient {
 public:
  virtual ~IJobClient() = default;

  // 1 when started (paused or not), 0 when it could not start.
  virtual int Start(int paused) = 0;
  // False when a thread of the client did not end in time: the client must then be kept.
  virtual bool Stop() = 0;
  // Cuts every request under way (a listing, a deletion notice) without waiting; called from
  // another thread when the service stops, before Stop.
  virtual void CancelRequests() = 0;
  virtual void PauseBackup() = 0;
  virtual void ResumeBackup() = 0;
  virtual void ForceReAuth() = 0;
  // The connection state (ClientState).
  virtual int32_t GetState() = 0;
  // The result of the last attempt to reach the servers (0, Ok, before the first).
  virtual int32_t GetLinkResult() { return 0; }
  // Milliseconds a request has waited for the storage server's answer with nothing heard from
  // it; 0 when none waits.
  virtual uint64_t GetUnansweredMs() { return 0; }
  // Once nothing was heard from the storage server for silentMs and nothing waits, asks it
  // something small without waiting: its answer, or its absence, shows in GetUnansweredMs.
  virtual void ProbeWhenSilent(uint64_t) {}

  virtual CEventSourceBase* GetStateEvents() = 0;
  virtual CEventSourceBase* GetJobStartedEvents() = 0;
  virtual CEventSourceBase* GetJobProgressEvents() = 0;
  virtual CEventSourceBase* GetJobCompleteEvents() = 0;

  // Queues a backup (priority 1 when immediate, else 3); the job's id, all zeros when no job
  // was queued. kind 0 is the standard backup job; expectedSize is the size the catalogue
  // knows, -1 when none.
  virtual qb::platform::GuidBytes BackupThisFile(const std::string& path, int immediate, int compress, int shadow,
                                                 int kind, int64_t expectedSize = -1) = 0;
  virtual int CancelJob(const qb::platform::GuidBytes& jobId) = 0;
  virtual int CancelJobOfPath(const std::string& path) = 0;
  // The file left the backup by the rules / was deleted on disk: 0 when the server
  // acknowledged it.
  virtual int32_t FileDeleted(const std::string& path) = 0;
  virtual int32_t FileDeletedFromDisk(const std::string& path) = 0;
  // Jobs queued and running.
  virtual int32_t GetJobCount() = 0;
  virtual int IsBackupQueued(const std::string& path) = 0;
  virtual int IsRestoreQueued(const std::string& path) = 0;
  // Queues a restore of path's version to target, a new file there belonging to owner when
  // it is a user; the job's id, all zeros when none was queued. The version is asked for by
  // its number under the path's form (pathForm 0) or its earlier form (1), and a restored file
  // of other than its size, or whose CRC-32 is not its source CRC (when listed), fails.
  virtual qb::platform::GuidBytes RestoreThisFile(const std::string& path, const std::string& target, int priority,
                                                  const QuilletBackup_Client::CRestoreVersion& version,
                                                  const QuilletBackup_Client::CRestoreOwner& owner,
                                                  int32_t pathForm) = 0;
  // The versions the server holds of path under its form or its earlier form, newest first;
  // 0 or a result code.
  virtual int32_t GetFileVersions(const std::string& path, bool earlierForm,
                                  std::vector<QuilletBackup_Client::CFileVersion>& versions) = 0;
  // GetFileVersions for question's path and form without waiting for the answer, which
  // AwaitFileVersions takes (a question that cannot be sent is answered at once); a question
  // given up on is dropped. Here: asked and answered at once.
  virtual void AskFileVersions(QuilletBackup_Client::CFileStatusQuestion& question) {
    std::vector<QuilletBackup_Client::CFileVersion> versions;
    const int32_t code = GetFileVersions(question.GetPath(), question.IsEarlierForm(), versions);
    question.Answer(code, std::move(versions));
  }
  // AskFileVersions of each of questions, in their order (a client on a connection sends them
  // in one write).
  virtual void AskFileVersionsTogether(const std::vector<QuilletBackup_Client::CFileStatusQuestion*>& questions) {
    for (QuilletBackup_Client::CFileStatusQuestion* question : questions) AskFileVersions(*question);
  }
  // True once question is answered, waiting up to waitMs (0: only looks).
  virtual bool AwaitFileVersions(QuilletBackup_Client::CFileStatusQuestion& question, int /*waitMs*/) {
    return question.IsAnswered();
  }
  virtual void DropFileVersions(QuilletBackup_Client::CFileStatusQuestion& /*question*/) {}
  // Whether AskFileVersions returns before the answer comes, so that several may be asked
  // ahead of their use.
  virtual bool AsksFileVersionsAhead() { return false; }
  virtual int CancelAllRestoreJobs() = 0;
  // Downloads the listing of serverPath into localFile; 0 or the server's result code.
  virtual int32_t GetListing(const std::string& serverPath, const std::string& localFile, int32_t kind, int flag,
                             int includeDeleted, int32_t value) = 0;
  // Queues a client-information job that uploads the local file.
  virtual void UploadClientInfo(const std::string& path) = 0;
  virtual void AckServerCommand(int32_t result, const std::string& text, int32_t messageId) = 0;
  virtual void FailAllJobs() = 0;
  virtual int32_t SetClientProperties(std::unique_ptr<QuilletBackup_Client::CPropertyBag> bag) = 0;
  // Non-zero when the client knows the job (id as text).
  virtual int GetJobProgress(const std::string& jobId, std::string& path, int64_t& done, int64_t& total) = 0;

  // The real client behind the interface (for the console's test keys); null for others.
  virtual QuilletBackup_Client::CBackupClient* GetBackupClient() { return nullptr; }
};
