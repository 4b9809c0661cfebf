// The backup of one file to the storage server. The job asks the server whether and how to
// back the file up (WillBackup), takes a stable image of it through its data source
// (CBackupDataSource: a small file read into memory, a work copy in the storage temp folder,
// the file inside a snapshot, or the file read in place), runs the image through the pipeline
// (CBackupPipelineRun: CRC-32 of the file and of the upload, deflate when asked, a new rsync
// signature, an rsync delta against the cached signature when the server holds a version),
// skips the upload when the server already holds this version (CServerFileStatus), uploads
// the result in chunks, finishes and completes the transfer, and moves the new signature into
// the signature cache.
// The scheduler calls one bounded step at a time and saves the job after every step ("backup
// 8" job files; a light job has none), so the job resumes after a stop or a restart of the
// service.
// The second-generation job (CRemoteBackupJob2) derives from it: it shares the copy, the
// pipeline, the transfer steps and the restart, and differs where BackupJobKind says.
// Steps, Stop, ReStart, Cancel and Abort run on the thread that steps the job ("jobsched", or
// the side thread that runs a light job). What other threads read (state, progress, transfer
// id) is published through the base under the job's lock; server progress arrives on the
// connection's read thread under the same lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "client/jobs/BackupJobKind.h"
#include "client/jobs/CBackupDataSource.h"
#include "client/jobs/CBackupPipelineRun.h"
#include "client/jobs/CFileUpload.h"
#include "client/jobs/CPacedJob.h"
#include "client/jobs/CServerFileStatus.h"
#include "client/jobs/StepRetry.h"

namespace QuilletBackup_Client {

class CGetFileStatusResponse;
class CJobStorage;

class CRemoteBackupJob : public CPacedJob, private IBackupDataOwner {
 public:
  static constexpr int32_t kFileVersion = 10;
  // A file of up to this many bytes is copied, run through the pipeline and sent from memory:
  // its work files (copy, data to upload, new signature) are never written. Such a job read
  // back from its file has none of them and starts again by asking the server.
  static constexpr int64_t kMemoryWorkMax = CBackupDataSource::kMemoryWorkMax;
  // The first version whose values are in CLineText's form.
  static constexpr int32_t kFirstLineTextVersion = 9;
  // The first version that keeps the uid of the file copied.
  static constexpr int32_t kFirstOwnerUidVersion = 10;
  static const BackupJobKind kFirstGeneration;

  // A job read back from its file (Deserialize, then OnDeSerialized).
  CRemoteBackupJob();
  // storage is not owned.
  CRemoteBackupJob(const std::string& path, int32_t priority, int compress, CJobStorage* storage,
                   int forceShadow);
  ~CRemoteBackupJob() override;

  int32_t GetChunkWaitMS() override;
  int32_t DoWork(bool& more) override;
  bool IsRestartable() override { return true; }
  void Stop() override;
  int32_t ReStart() override;
  void Cancel() override;
  void Abort() override;
  bool IsRestore() override { return false; }
  bool IsBackup() override { return true; }
  bool Deserialize(CJobFileReader& file, int32_t version) override;
  void Serialize(CJobFileWriter& file) override;
  void OnDeSerialized(CJobBackupClient* client) override;
  // Before the server holds the version the job starts again at its copy (a transfer it had
  // begun is left to the server); after, it only no longer caches the new signature.
  void OnWorkFilesUntrusted() override;
  bool UsesFile(const std::string& path) override { return m_data.UsesFile(path); }
  void OnMessage(Brellix_CppComm::CMessage* message) override;
  std::string GetTypeName() override { return m_kind.typeName; }
  // The transfer's start is saved: read back from an earlier state, a job whose upload the
  // server finished meanwhile would upload its file again as a new transfer; with the
  // transfer's id it goes on where the server is.
  bool SavesAtState(int32_t state) override { return state == bjsUploadingChunks; }

  // The clock that times pipeline blocks and chunks (the process clock by default).
  void SetPerfClock(CPerfTimerMgr& clock);
  // True when the server's latest version is this one (size, last-write time and upload CRC).
  bool IsDupVersion() { return m_server.IsLatest(m_data.Size(), m_data.LastWriteTime(), m_hash); }
  // True when the server lists its latest version with another last-write time than the
  // file has now (a file touched and otherwise unchanged); only a job that asked first knows.
  bool ServerListsOtherTime() const {
    return m_kind.checksDuplicateVersion && m_server.ListsOtherTime(m_data.LastWriteTime());
  }

 protected:
  // A job of another generation (kind outlives the job).
  explicit CRemoteBackupJob(const BackupJobKind& kind);
  CRemoteBackupJob(const BackupJobKind& kind, const std::string& path, int32_t priority, int compress,
                   CJobStorage* storage, int forceShadow);

  // Takes what the server sent the job since the last step; true when this step is to do
  // nothing more. The first generation has nothing to take.
  virtual bool ConsumeServerAnswers() { return false; }
  // Runs the step of state.
  virtual int32_t RunStep(int32_t state, bool& more);
  // The job-file lines after the shared ones and before the upload's.
  virtual void SerializeOwnLines(CJobFileWriter& file);
  virtual bool DeserializeOwnLines(CJobFileReader& file, int32_t version);
  // The upload of this generation: a new one, or (source null) an empty one to be read.
  virtual std::unique_ptr<CFileUpload> MakeUpload(const CFileUpload::Source* source);
  // Asks the server about the file with requestType (WillBackup or GetFileStatus): decides
  // between a full and a delta backup and goes on to nextState.
  int32_t AskServer(int32_t requestType, const char* step, int32_t nextState, bool& more);
  // Before a transfer begins again: asks the server for the file's latest version, which is
  // this one when the server finished the earlier transfer (its end was not recorded before a
  // kill). True once the answer is in.
  bool AskLatestBeforeNewTransfer(bool& more);
  // Keeps what the server's answer lists as the file's latest version (none without one); a
  // ticket refusal asks again (false).
  bool TakeLatestAnswer(const CGetFileStatusResponse& response, bool& more);
  // The pause after a step in state (the pipeline or the chunks), from its step times.
  int32_t StepWaitMs(int32_t state);

  // The steps of the states, each with the job's "more" flag; a result code.
  virtual int32_t SetupPipeline();
  virtual int32_t OnMakingCopy(bool& more);
  // Runs once the file's data is held (the file opened for its copy, or the snapshot made) and
  // before the status of what was copied is read. Nothing by default; tests change the path
  // there.
  void OnDataHeld() override {}
  virtual int32_t OnWillBackup(bool& more);
  virtual int32_t OnSettingUp(bool& more);
  virtual int32_t OnPipeline(bool& more);
  virtual int32_t OnStartingUpload(bool& more);
  virtual int32_t OnUploadingChunks(bool& more);
  virtual int32_t OnFinishingUpload(bool& more);
  virtual int32_t OnCompletingTransfer(bool& more);
  virtual int32_t OnCacheingRsyncSig(bool& more);
  // Fills the header of the new signature with the upload's CRC-32.
  virtual bool WriteRsyncSigHeader();
  // The server no longer knows the transfer: start it again.
  virtual bool OnUnknownTransfer();
  // Does what action (ClassifyStepRetry) asks of a step that runs again: tells the storage
  // connection, or starts the transfer again (kResync, which sets more). Returns action.
  StepRetry RetryStep(StepRetry action, bool& more);

  CJobStorage* GetStorage() const { return m_storage; }
  CJobBackupClient* GetBackupClient() const { return m_client; }
  CFileUpload* GetUpload() const { return m_upload.get(); }
  // Where the job's data lives, and its pipeline.
  CBackupDataSource& GetData() { return m_data; }
  CBackupPipelineRun& GetPipeline() { return m_run; }

  int32_t m_compress = 1;
  int32_t m_isFull = 1;
  uint32_t m_hash = 0;      // CRC-32 of the uploaded data
  int32_t m_origHashType = 0;  // CRC-32, or none for an upload that takes no CRC of its source
  uint32_t m_origHash = 0;  // CRC-32 of the file's data

 private:
  // The file read in place may have changed during its read, or must be read again: drops
  // what the pipeline made and the upload, and takes the copy stage again, fromSnapshot
  // without reading in place (a snapshot, else a work copy). The step's code.
  int32_t TakeAgainAfterInPlace(const char* why, bool fromSnapshot, bool& more);
  // Gives up the transfer of the file read in place: the finishing state cancels it at the
  // server, then takes the file again (TakeAgainAfterInPlace). The step's code.
  int32_t AbandonUpload(const char* why, bool fromSnapshot, bool& more);
  // The finishing state's step while the transfer is given up.
  int32_t OnAbandoningUpload(bool& more);
  // After TransferComplete: the file is stored once the server, on the connection the finish
  // was answered on, answers any request sent after the TransferComplete. When none is
  // answered within the storage's short wait, or that connection ends, the job asks about
  // the file, and the answer must not list another version. The step's code.
  int32_t ConfirmStored(bool& more);
  // The server's answer does not confirm the store: the file is sent again.
  void SendAgainUnconfirmed(const char* why);
  // The file is stored: its signature is cached next.
  void OnStored();
  // Publishes the version the file taken is stored as.
  void OnFileTaken(const CStoredVersion& version) override { SetStoredVersion(version); }
  // Opens the pipeline input.
  int32_t Start();
  // The pipeline built afresh from the first byte of its input.
  int32_t RestartPipeline();
  // The restart code of a transfer state.
  int32_t RestartUpload();
  void ComputeProgress(int64_t& n, int64_t& m) override;
  TransferShown ShownTransfer() override;
  // The pacing and progress of a job of kind.
  static Pacing PacingOf(const BackupJobKind& kind);
  // Whether a job read back in state kept its work in memory: past its copy, without a copy
  // path (a work copy or a snapshot's file always has one).
  bool HeldWorkInMemory(int32_t state) const;
  // Such a job asks the server again from the start; the state to restart in.
  int32_t StartOverFromServer();
  void AttachUpload();

  const BackupJobKind& m_kind;
  std::unique_ptr<CFileUpload> m_upload;
  int32_t m_hashType = 0;
  bool m_justLoaded = false;
  CServerFileStatus m_server;
  CBackupDataSource m_data;
  CBackupPipelineRun m_run;
  // Why the transfer of the file read in place is being given up (empty: it is not), and
  // whether the file is then taken from a snapshot.
  std::string m_abandonWhy;
  bool m_abandonFromSnapshot = false;
  // Read back after it sent the file read in place: the transfer is given up unless the
  // server holds the version already.
  bool m_retakeUnlessHeld = false;
  int32_t m_stopResult = jrNotStarted;
  bool m_latestAsked = false;  // the server's latest version was asked for since the transfer began
  // TransferComplete went out after the FinishTransfer answer came on the messenger's
  // connection of this number; not yet confirmed.
  bool m_completeSent = false;
  uint32_t m_completeConnection = 0;
  Brellix_CppComm::CHandOver m_completeHandOver;  // where the TransferComplete went out
  bool m_confirmAsked = false;  // no later answer confirmed the store in time: the server is asked
  // Read back before its store was confirmed: the server is asked about the file before a
  // transfer begins again, whatever the generation.
  bool m_askBeforeResend = false;
  int64_t m_serverFinishN = 0;  // guarded by the job's lock
  int64_t m_serverFinishM = 0;  // guarded by the job's lock
};

}  // namespace QuilletBackup_Client
