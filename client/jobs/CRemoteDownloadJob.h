// The restore of one version of one backed-up file. The job asks the server to start the
// transfer, downloads the stored data chunk by chunk into a "qbr" temporary file, or into
// memory for a light job's small file (CFileDownload), pushes that file through the restore pipeline (CRC-32 of the download,
// inflate when the data is stored compressed, the restored file in a hidden temporary file
// beside the target, and a new signature of the restored file when useful), checks the CRC
// against the server's, and only then moves the restored file over the target (which keeps
// its owner and mode) and the new signature into the signature cache. A large download that no
// pause paces feeds the pipeline with what has arrived at each step of its chunks, so the
// pipeline works while the next chunks come; the pipeline state then only finishes it. A
// failed restore never touches the target. The scheduler calls one bounded step at a time
// and saves the job after its steps ("restore 8" job files; a light job has none), so the job
// resumes after a stop or a restart; a job read back runs its pipeline from the first byte
// once the download is whole.
// Steps, Stop, ReStart, Cancel and Abort run on the thread that steps the job ("jobsched", or
// the side thread of the scheduler, CJobRunner, that runs a light job); what other threads read
// (state, progress, transfer id) is published through the base under the job's lock, and
// server progress arrives on the connection's read thread under the same lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/jobs/CFileDownload.h"
#include "client/jobs/CPacedJob.h"
#include "client/jobs/CRestoreFileSink.h"
#include "client/jobs/CSampleRing.h"
#include "client/jobs/CTempFile.h"
#include "client/protocol/CRestoreVersion.h"
#include "common/CPerfTimer.h"
#include "platform/File.h"
#include "platform/UserFolder.h"

namespace QuilletBackup_Client {

class CJobStorage;
class CPipelineElement;
class CRestoreFileSink;
class CTempFileSink;

enum RestoreJobState : int32_t {
  rjsNone = 0,
  rjsStartingDownload = 1,
  rjsDownloadingChunks = 2,
  rjsFinishingDownload = 3,
  rjsPipeline = 4,
  rjsFinishing = 5,
};

// The name of a restore job state, "???" for any other value.
const char* GetRestoreJobStateName(int32_t state);

class CRemoteDownloadJob : public CPacedJob {
 public:
  static constexpr int32_t kFileVersion = 8;
  // The first version whose values are in CLineText's form.
  static constexpr int32_t kFirstLineTextVersion = 6;

  // A job read back from its file (Deserialize, then OnDeSerialized).
  CRemoteDownloadJob();
  // Restores version (0: the newest) of path over targetPath; storage is not owned. The "qbr"
  // temporary file that receives the download is made as it starts. A new file (none
  // replaced) belongs to owner when it is a user.
  CRemoteDownloadJob(const std::string& path, const std::string& targetPath, int32_t priority, int64_t version,
                     CJobStorage* storage, int32_t type, const CRestoreOwner& owner = {});
  ~CRemoteDownloadJob() override;

  int32_t GetChunkWaitMS() override;
  int32_t DoWork(bool& more) override;
  bool IsRestartable() override { return true; }
  void Stop() override;
  int32_t ReStart() override;
  void Cancel() override;
  void Abort() override;
  bool IsRestore() override { return true; }
  bool IsBackup() override { return false; }
  bool Deserialize(CJobFileReader& file, int32_t version) override;
  void Serialize(CJobFileWriter& file) override;
  void OnDeSerialized(CJobBackupClient* client) override;
  // Once chunks arrived the job starts its download again (a transfer it had begun is left
  // to the server).
  void OnWorkFilesUntrusted() override;
  bool UsesFile(const std::string& path) override;
  std::string GetTargetPath() override { return m_targetPath; }
  std::shared_ptr<const CUnsyncedFile> GetUnsyncedFile() override;
  void OnMessage(Brellix_CppComm::CMessage* message) override;
  CChunkReceiver* GetChunkReceiver() override;
  std::string GetTypeName() override { return "restore"; }
  // A job whose pipeline is fed during the download is saved as it enters that state, and one
  // whose restored file has a name as it enters the pipeline, so that its file names the
  // restored file being made (the next start removes it after a kill).
  bool SavesAtState(int32_t state) override {
    return (state == rjsDownloadingChunks && m_pipeline != nullptr) || (state == rjsPipeline && !m_outputPath.empty());
  }

  // The clock that times pipeline blocks and chunks (the process clock by default).
  void SetPerfClock(CPerfTimerMgr& clock);
  // The version is asked for under the path's earlier form (CLineText) when earlierForm is
  // set, else under its form, and under that form only; a restored file of other than
  // version's size is not the version asked for and fails the job, as one whose CRC-32 is not
  // version's source CRC (-1: any). The job's number is the one it was made with.
  void AskFor(const CRestoreVersion& version, bool earlierForm);

 protected:
  // The steps of the states, each with the job's "more" flag; a result code.
  virtual int32_t OnStartingDownload(bool& more);
  virtual int32_t OnDownloadingChunks(bool& more);
  virtual int32_t OnFinishingDownload(bool& more);
  virtual int32_t OnPipeline(bool& more);
  virtual int32_t OnFinishing(bool& more);

 private:
  // The pacing and progress of a restore.
  static const Pacing kPacing;

  int32_t SetupPipeline();
  void ClosePipeline();
  // Whether the pipeline is fed as the chunks arrive: a download of more than a window of
  // chunks, not paced, in a job that was not read back.
  bool FeedsDuringDownload();
  // Pushes at most limit bytes of the downloaded file that have arrived, from where the
  // pipeline stands, through it; false when the pipeline refused them (FailPipeline done).
  bool FeedPipeline(int64_t limit);
  // After the pipeline refused n bytes read (n < 0: the read failed): says why in the trace and
  // the native error, closes the pipeline and fails the job with IOError.
  void FailPipeline(ssize_t n);
  // The pipeline's block of at least bytes, grown as needed.
  uint8_t* Block(size_t bytes);
  // Makes the "qbr" file the download goes into; false, with the job failed, when it cannot.
  bool MakeDownloadFile();
  // Forgets the download and what was made from it: the job starts it again.
  void TakeDownloadAgain();
  // The downloaded data the pipeline reads: the file, or the bytes held in memory.
  bool InputOpen() const { return m_inputBytes != nullptr || m_input.IsOpen(); }
  ssize_t ReadInput(uint8_t* into, size_t bytes);
  int64_t InputLength() const;
  void CloseInput();
  bool WriteRsyncSigHeader();
  void CacheSig();
  void AttachDownload();
  void ComputeProgress(int64_t& n, int64_t& m) override;
  TransferShown ShownTransfer() override;
  // Deletes the restored file beside the target and the new signature, when there are any.
  void DeleteOutputFiles();
  // The room the job leaves free on the file systems it writes to, as the host says.
  qb::platform::FreeSpaceReserve SpaceReserve() const;

  CRefPtr<CFileDownload> m_download;
  std::string m_targetPath;
  CRestoreOwner m_owner;
  CTempFile m_downloaded;  // "qbr"
  std::string m_loadedTempPath;  // the "qbr" file a job file named
  int64_t m_version = 0;
  int64_t m_expectedSize = -1;  // "expectsize"
  int64_t m_expectedCrc = -1;   // "sourcecrc"
  uint32_t m_restoredCrc = 0;   // of the restored bytes, after inflate
  // "pathform": the form of the path the version is asked under, -1 either (the current
  // form first), 0 the current form only, 1 the earlier form only.
  int32_t m_pathForm = -1;
  int64_t m_pipelineBytes = 0;
  std::unique_ptr<CPipelineElement> m_pipeline;
  qb::platform::FileHandle m_input;  // the downloaded file, read by the pipeline
  std::shared_ptr<const std::string> m_inputBytes;  // or the download held in memory
  size_t m_inputAt = 0;
  CRestoreFileSink* m_outputSink = nullptr;
  CTempFileSink* m_sigSink = nullptr;
  std::string m_outputPath;
  // The folder of the restored file once its sink closed; reached anew after a restart.
  qb::platform::UserFolder m_outputFolder;
  qb::platform::UserFolder m_targetFolder;  // a light job's target folder, from its check to its sink
  // A light job's work: the restored file without a name, and the new signature.
  qb::platform::FileHandle m_outputFile;
  struct stat m_outputMade {};  // and its status as its sink made it
  // A light job's restored file once named without a sync (no job file records it: the
  // restore listing does, after a sync of its file system). Guarded by the job's lock.
  std::shared_ptr<const CUnsyncedFile> m_unsyncedFile;
  std::shared_ptr<std::string> m_sigBytes;
  std::string m_sigPath;
  uint32_t m_crc = 0;
  bool m_justLoaded = false;
  bool m_readBack = false;  // the job was read back from its file
  int32_t m_stopResult = jrNotStarted;
  CSampleRing m_blockTimes{kPipelineRingSize};
  std::unique_ptr<uint8_t[]> m_block;  // one pipeline step's bytes, not cleared: read into
  size_t m_blockSize = 0;
  int64_t m_serverDone = 0;   // guarded by the job's lock
  int64_t m_serverTotal = 0;  // guarded by the job's lock
};

}  // namespace QuilletBackup_Client
