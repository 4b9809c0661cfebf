/*
 * Runs a backup whose chunks are sent without waiting for their answers. The copy comes first,
 * then the status request, and the later states go through the base class. Answers to chunks are
 * queued under m_ackLock as they arrive, and the stepping thread takes the whole queue and acts on
 * it afterwards. A refused chunk puts the job back to starting the upload; the tick noted when
 * that start succeeds tells late refusals of older chunks from those that count.
 */
#include "client/jobs/CRemoteBackupJob2.h"

#include <array>

#include "client/comm/CMessenger.h"
#include "client/comm/MessageTypes.h"
#include "client/jobs/CFileUpload2.h"
#include "client/jobs/CJobStorage.h"
#include "client/protocol/CTransferChunk.h"
#include "trace/Trace.h"

namespace QuilletBackup_Client {

using Brellix_CppComm::CMessage;

const char* GetBackupJob2StateName(int32_t state) {
  static constexpr std::array<const char*, 11> kNames = {
      "MakingCopy",      "GettingStatus",   "SettingUp",          "IGettingSig",      "Pipeline", "StartingUpload",
      "UploadingChunks", "FinishingUpload", "CompletingTransfer", "CacheingRsyncSig", "Finished",
  };
  if (state < 0 || static_cast<size_t>(state) >= kNames.size()) return "???";
  return kNames[static_cast<size_t>(state)];
}

const BackupJobKind CRemoteBackupJob2::kSecondGeneration = {
    .className = "CRemoteBackupJob2",
    .typeName = "backup2",
    .fileVersion = kFileVersion,
    .firstLineTextVersion = kFirstLineTextVersion,
    .firstOwnerUidVersion = kFirstOwnerUidVersion,
    .stateName = GetBackupJob2StateName,
    .copyState = bj2MakingCopy,
    .afterCopyState = bj2GettingStatus,
    .generation = 2,
    .blockSize = 4096,
    .unpacedBlockSize = 0,
    .firstWaitMs = 0,
    .pacesChunksItself = true,
    .reportsProgressToServer = false,
    .asksShadowCopyDelay = false,
    .readsInPlace = false,
    .checksDuplicateVersion = false,
    .unchangedFileCompletes = false,
};

CRemoteBackupJob2::CRemoteBackupJob2() : CRemoteBackupJob(kSecondGeneration) {}

CRemoteBackupJob2::CRemoteBackupJob2(const std::string& path, int32_t priority, int compress, CJobStorage* storage,
                                     int forceShadow)
    : CRemoteBackupJob(kSecondGeneration, path, priority, compress, storage, forceShadow) {}

CRemoteBackupJob2::~CRemoteBackupJob2() = default;

// The unchecked cast holds because MakeUpload creates nothing but CFileUpload2 here. It gives null
// while the job has no upload.
CFileUpload2* CRemoteBackupJob2::GetUpload2() const { return static_cast<CFileUpload2*>(GetUpload()); }

std::unique_ptr<CFileUpload> CRemoteBackupJob2::MakeUpload(const CFileUpload::Source* source) {
  if (!source) return std::make_unique<CFileUpload2>();
  return std::make_unique<CFileUpload2>(GetBackupClient(), *source, &GetStorage()->GetMessenger(), GetId(),
                                        kUploadChunkSize);
}

// Writes nothing, and DeserializeOwnLines reads nothing: a line added to one must be added to the
// other, or the upload's lines after it are read out of place.
void CRemoteBackupJob2::SerializeOwnLines(CJobFileWriter&) {}

bool CRemoteBackupJob2::DeserializeOwnLines(CJobFileReader&, int32_t) { return true; }

int32_t CRemoteBackupJob2::RunStep(int32_t state, bool& more) {
  switch (state) {
    case bj2MakingCopy: return OnMakingCopy(more);
    case bj2GettingStatus: return OnGettingStatus(more);
    default: return CRemoteBackupJob::RunStep(state, more);
  }
}

// Only queues the answer, leaving state and upload to the stepping thread. The type check is what
// makes the static_cast valid.
void CRemoteBackupJob2::OnMessage(CMessage* message) {
  if (!message || message->GetType() != mtTransferChunkResponse) return;
  message->AddRef();
  CRefPtr<CTransferChunkResponse> answer(static_cast<CTransferChunkResponse*>(message));
  CTBCritSec hold(m_ackLock);
  m_acks.push_back(std::move(answer));
}

bool CRemoteBackupJob2::ConsumeServerAnswers() {
  std::vector<CRefPtr<CTransferChunkResponse>> answers;
  {
    CTBCritSec hold(m_ackLock);
    // Swapping empties the queue in one short hold of the lock, so new answers can be queued while
    // these are handled.
    answers.swap(m_acks);
  }
  // Once an answer skips the step, the ones after it are dropped unread.
  for (const CRefPtr<CTransferChunkResponse>& answer : answers) {
    if (OnChunkAck(*answer)) return true;
  }
  return false;
}

bool CRemoteBackupJob2::OnChunkAck(const CTransferChunkResponse& answer) {
  // Also drops the rest of a batch once a refusal in it has changed the state, so several refusals
  // cause one restart.
  if (GetJobState() != bj2UploadingChunks) return false;
  if (answer.GetResult() != rcOk) {
    // A chunk sent before the current StartTransfer: that StartTransfer already learnt where
    // the server stands, so a late refusal restarts nothing more.
    if (m_chunksStarted && static_cast<int32_t>(static_cast<uint32_t>(answer.GetEchoedStamp()) - m_chunkStartTick) < 0) {
      // The signed difference orders ticks across the counter's wrap: a stamp of 0xFFFFFFF0
      // against a start of 0x10 gives -32, so the chunk is older.
      tbdprintf(TB_INFO, "CRemoteBackupJob2::OnChunkAck jobid: %s refusal of an earlier chunk: %s\n",
                JobIdText().c_str(), GetResultCodeName(answer.GetResult()));
      return false;
    }
    // The server did not take a chunk: a new StartTransfer learns where it stands.
    tbdprintf(TB_INFO, "CRemoteBackupJob2::OnChunkAck jobid: %s chunk refused: %s\n", JobIdText().c_str(),
              GetResultCodeName(answer.GetResult()));
    SetState(bj2StartingUpload);
    return false;
  }
  bool skip = false;
  if (answer.GetStorageUnavailable()) {
    GetStorage()->OnStorageUnavailable();
    skip = true;
  }
  if (CFileUpload2* upload = GetUpload2()) {
    // Time on the way without the server's own share: sent at 1000, arrived at 1250, server time
    // 200 gives 50. Unsigned arithmetic keeps this right when the tick counter wraps in between.
    const uint32_t roundTrip = answer.GetArrivalTick() - static_cast<uint32_t>(answer.GetEchoedStamp()) -
                               static_cast<uint32_t>(answer.GetServerTime());
    upload->OnChunkAck(roundTrip);
  }
  return skip;
}

int32_t CRemoteBackupJob2::OnGettingStatus(bool& more) {
  tbdprintf(TbVerbose(), "CRemoteBackupJob2::OnGettingStatus jobid: %s connected? %d\n", JobIdText().c_str(),
            GetStorage()->GetMessenger().CanWrite());
  return AskServer(mtGetFileStatus, "OnGettingStatus", bj2SettingUp, more);
}

int32_t CRemoteBackupJob2::OnStartingUpload(bool& more) {
  const int32_t code = CRemoteBackupJob::OnStartingUpload(more);
  if (code == rcOk && GetJobState() == bj2UploadingChunks) {
    // Noted only once the base has moved on to the chunks, before any chunk of this transfer is
    // sent, so their stamps are not older than it.
    m_chunkStartTick = TickCount32();
    m_chunksStarted = true;
  }
  return code;
}

int32_t CRemoteBackupJob2::OnUploadingChunks(bool& more) {
  CFileUpload2* upload = GetUpload2();
  if (!upload) {
    more = false;
    SetState(bj2Finished);
    SetResult(jrFailed);
    return rcInternal;
  }
  int32_t wait = 0;
  {
    CTBCritSec hold(m_ackLock);
    wait = StepWaitMs(bj2UploadingChunks);
  }
  const int64_t sent = upload->GetNSent();
  const int32_t code = upload->SendChunk(more, wait);
  SetCode(code);
  // Only a step that moved the sent count is reported as progress.
  if (upload->GetNSent() != sent) Progress();
  if (more) {
    // The server answers the chunks apart (OnChunkAck): the send fails only on the connection.
    ReportStepRetry(*GetStorage(), ClassifyStepRetry(code, {rcOk}, {.newTicket = false}));
    return code;
  }
  if (code == rcOk) {
    // SendChunk cleared more without an error, so no chunk is left to send; more is set again
    // because the finishing steps still have to run.
    SetState(bj2FinishingUpload);
    more = true;
    if (m_chunksStarted) tbdprintf(TbVerbose(), "chunktime ms: %d\n", static_cast<int>(TickCount32() - m_chunkStartTick));
    return rcOk;
  }
  tbdprintf(TB_ERROR, "CRemoteBackupJob2::OnUploadingChunks, server failed: %d\n", code);
  more = true;
  // The failed job still passes through the completing state, so more stays true.
  SetState(bj2CompletingTransfer);
  SetResult(jrFailed);
  return code;
}

int32_t CRemoteBackupJob2::ReStart() {
  // Read before the base restarts the job, which can replace the result.
  const bool stopped = GetResult() == jrStopped;
  const int32_t answer = CRemoteBackupJob::ReStart();
  // Chunks in flight at the stop may be lost: a new StartTransfer says where the server is.
  if (stopped && GetResult() == jrRunning && GetJobState() == bj2UploadingChunks) SetState(bj2StartingUpload);
  return answer;
}

}  // namespace QuilletBackup_Client
