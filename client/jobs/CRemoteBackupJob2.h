// The second-generation backup of one file to the storage server. The job first takes a
// stable image of the file (a work copy, or the file in a snapshot when it is locked or a
// snapshot is asked for), then asks the server what it holds (GetFileStatus), runs the image
// through its pipeline (deflate with a 4 MiB buffer, a new signature, the delta against the
// cached signature, the CRC-32 of the upload) and uploads the result with CFileUpload2: the
// chunks go out back to back, one a step, and the server's answers, which the storage
// connection hands to OnMessage, are taken before every step. A failed answer sends the job
// back to a new StartTransfer, which learns where the server is. It then finishes and
// completes the transfer and caches the new signature. Saved as "backup2 5" job files.
// Everything else it shares with the first generation (CRemoteBackupJob): copy, pipeline,
// finishing, restart, job-file lines.
// Steps, Stop, ReStart, Cancel and Abort run on the scheduler's thread; OnMessage runs on the
// connection's read thread and only queues the answer under the answers' own lock, which is
// taken after the job's lock and never held while taking it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/jobs/CRemoteBackupJob.h"
#include "common/CBaseRefCountObj.h"
#include "common/CTBCritSec.h"

namespace QuilletBackup_Client {

class CFileUpload2;
class CTransferChunkResponse;

// The states of the second generation; from SettingUp on they are those of BackupJobState.
enum BackupJob2State : int32_t {
  bj2MakingCopy = 0,
  bj2GettingStatus = 1,
  bj2SettingUp = bjsSettingUp,
  bj2GettingSig = bjsGettingSig,
  bj2Pipeline = bjsPipeline,
  bj2StartingUpload = bjsStartingUpload,
  bj2UploadingChunks = bjsUploadingChunks,
  bj2FinishingUpload = bjsFinishingUpload,
  bj2CompletingTransfer = bjsCompletingTransfer,
  bj2CacheingRsyncSig = bjsCacheingRsyncSig,
  bj2Finished = bjsFinished,
};

// The name of a second-generation state, "???" for any other value.
const char* GetBackupJob2StateName(int32_t state);

class CRemoteBackupJob2 : public CRemoteBackupJob {
 public:
  static constexpr int32_t kFileVersion = 7;
  static constexpr int32_t kFirstLineTextVersion = 6;
  static constexpr int32_t kFirstOwnerUidVersion = 7;
  static const BackupJobKind kSecondGeneration;

  // A job read back from its file (Deserialize, then OnDeSerialized).
  CRemoteBackupJob2();
  // storage is not owned.
  CRemoteBackupJob2(const std::string& path, int32_t priority, int compress, CJobStorage* storage, int forceShadow);
  ~CRemoteBackupJob2() override;

  int32_t ReStart() override;
  // Queues a chunk answer (TransferChunkResponse) for the next step; ignores the rest.
  void OnMessage(Brellix_CppComm::CMessage* message) override;

 protected:
  int32_t RunStep(int32_t state, bool& more) override;
  bool ConsumeServerAnswers() override;
  void SerializeOwnLines(CJobFileWriter& file) override;
  bool DeserializeOwnLines(CJobFileReader& file, int32_t version) override;
  std::unique_ptr<CFileUpload> MakeUpload(const CFileUpload::Source* source) override;

  virtual int32_t OnGettingStatus(bool& more);
  int32_t OnStartingUpload(bool& more) override;
  int32_t OnUploadingChunks(bool& more) override;

 private:
  // One chunk answer; true when the step is to be skipped (the server asked to be reached
  // anew).
  bool OnChunkAck(const CTransferChunkResponse& answer);
  CFileUpload2* GetUpload2() const;

  CCriticalSection m_ackLock;
  std::vector<CRefPtr<CTransferChunkResponse>> m_acks;  // guarded by m_ackLock
  uint32_t m_chunkStartTick = 0;
  bool m_chunksStarted = false;
};

}  // namespace QuilletBackup_Client
