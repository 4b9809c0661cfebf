/*
 * Backs up one file as a state machine that DoWork advances by one step per call. The usual path
 * asks the server what it holds, takes a copy of the file, runs it through the pipeline, uploads
 * the result in chunks, finishes and confirms the transfer, and stores the new signature. State
 * tells which step comes next, result whether the job still runs, and more whether to call again.
 * m_server holds the server's answers, m_data the copy and outputs, m_run the pipeline and
 * m_upload the transfer. Stop, the job file and ReStart let the work go on later, with steps
 * repeated where their data can't be vouched for.
 */
#include "client/jobs/CRemoteBackupJob.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <utility>

#include "client/comm/CMessenger.h"
#include "client/comm/CommResults.h"
#include "client/comm/MessageTypes.h"
#include "client/jobs/CFileSink.h"
#include "client/jobs/CJobBackupClient.h"
#include "client/jobs/CJobFile.h"
#include "client/jobs/CJobHost.h"
#include "client/jobs/CJobStorage.h"
#include "client/jobs/CRsyncSigCache.h"
#include "client/jobs/PipelineBuilders.h"
#include "client/jobs/StepRetry.h"
#include "client/protocol/CFileVersion.h"
#include "client/protocol/CGetFileStatus.h"
#include "platform/Clock.h"
#include "trace/Trace.h"

namespace QuilletBackup_Client {

using Brellix_CppComm::CMessage;

// The settings by which this class serves more than one generation of job. The code below asks
// these flags, and in a few places the generation number, instead of overriding steps, so a
// changed value here changes the behaviour of several steps at once.
const BackupJobKind CRemoteBackupJob::kFirstGeneration = {
    .className = "CRemoteBackupJob",
    .typeName = "backup",
    .fileVersion = kFileVersion,
    .firstLineTextVersion = kFirstLineTextVersion,
    .firstOwnerUidVersion = kFirstOwnerUidVersion,
    .stateName = GetBackupJobStateName,
    .copyState = bjsCopy,
    .afterCopyState = bjsSettingUp,
    .generation = 1,
    .blockSize = kJobBlockSize,
    .unpacedBlockSize = kUnpacedJobBlockSize,
    .firstWaitMs = 1,
    .pacesChunksItself = false,
    .reportsProgressToServer = true,
    .asksShadowCopyDelay = true,
    .readsInPlace = true,
    .checksDuplicateVersion = true,
    .unchangedFileCompletes = true,
};

CRemoteBackupJob::CRemoteBackupJob() : CRemoteBackupJob(kFirstGeneration) {}

// Attaches neither m_server nor m_data to a storage; for a job read from its file, OnDeSerialized
// does that before the job runs.
CRemoteBackupJob::CRemoteBackupJob(const BackupJobKind& kind)
    : CPacedJob(PacingOf(kind), bjsWillBackup),
      m_kind(kind), m_server(*this, kind.className), m_data(*this, *this, kind, 0) {
  Publish();
}

CRemoteBackupJob::CRemoteBackupJob(const std::string& path, int32_t priority, int compress, CJobStorage* storage,
                                   int forceShadow)
    : CRemoteBackupJob(kFirstGeneration, path, priority, compress, storage, forceShadow) {}

CRemoteBackupJob::CRemoteBackupJob(const BackupJobKind& kind, const std::string& path, int32_t priority, int compress,
                                   CJobStorage* storage, int forceShadow)
    : CPacedJob(PacingOf(kind), bjsWillBackup, path, priority, jtFullBackup, storage),
      m_compress(compress ? 1 : 0),
      m_kind(kind),
      m_server(*this, kind.className),
      m_data(*this, *this, kind, forceShadow) {
  m_server.Attach(m_storage);
  m_data.Attach(m_storage, m_client ? m_client->GetHost() : nullptr);
  Publish();
}

// A job that is stopped or still marked running will go on later, so its files are kept; with any
// other result they are deleted.
CRemoteBackupJob::~CRemoteBackupJob() {
  m_server.Clear();
  const int32_t result = GetResult();
  const bool deleteFiles = result != jrStopped && result != jrRunning;
  const int32_t state = GetJobState();
  if (m_kind.generation == 2) {
    tbdprintf(TbVerbose(), "~%s jobid: %s, state: %s result: %s deleteFiles? %d\n", m_kind.className, JobIdText().c_str(),
              m_kind.stateName(state), CJobResultName(result), deleteFiles ? 1 : 0);
  } else {
    tbdprintf(TbVerbose(), "~%s jobid: %s, state: %s result: %s code: %s deleteFiles? %d\n", m_kind.className,
              JobIdText().c_str(), m_kind.stateName(state), CJobResultName(result), GetResultCodeName(GetCode()),
              deleteFiles ? 1 : 0);
  }
  m_upload.reset();
  // The job goes on later: its copy, and beyond the pipeline its output, stay.
  m_run.Drop(!deleteFiles && state > bjsPipeline);
  m_data.Close(!deleteFiles);
}

void CRemoteBackupJob::SetPerfClock(CPerfTimerMgr& clock) {
  m_clock = &clock;
  if (m_upload) m_upload->SetPerfClock(clock);
}

// Its result goes to the base class's constructor, which runs before m_kind is set, so it must
// read the kind it is given and no member.
CPacedJob::Pacing CRemoteBackupJob::PacingOf(const BackupJobKind& kind) {
  // Both generations trace a capped wait under the first one's name.
  return Pacing{.traceName = "CRemoteBackupJob",
                .stateName = kind.stateName,
                .immediatePriority = kPriorityImmediateBackup,
                .progressKind = 0,
                .reportsProgressToServer = kind.reportsProgressToServer,
                .firstWaitMs = kind.firstWaitMs,
                .blockSize = kind.blockSize,
                .unpacedBlockSize = kind.unpacedBlockSize};
}

// Gives the amount done in n and the total in m, in the unit of the current state: file bytes
// while copying and in the pipeline, transfer counts while uploading. A state without a count
// leaves both at 0, so a caller must expect a total of 0.
void CRemoteBackupJob::ComputeProgress(int64_t& n, int64_t& m) {
  n = m = 0;
  const int32_t state = GetJobState();
  // Compared outside the switch because copyState depends on the job's kind and so can't be a case
  // label.
  if (state == m_kind.copyState) {
    n = m_data.Copied();
    m = m_data.Size();
    return;
  }
  switch (state) {
    case bjsPipeline:
      n = m_run.BytesRead();
      m = m_data.Size();
      break;
    case bjsUploadingChunks:
      if (m_upload) {
        n = m_upload->GetNSent();
        m = m_upload->GetNToSend();
      }
      break;
    case bjsFinishingUpload: {
      // Both counts are read under one hold of the job lock, as SerializeOwnLines does, so that n
      // and m belong together.
      CTBCritSec hold(GetJobLock());
      n = m_serverFinishN;
      m = m_serverFinishM;
      break;
    }
    default:
      break;
  }
}

CPacedJob::TransferShown CRemoteBackupJob::ShownTransfer() {
  if (!m_upload) return {};
  return {m_upload->GetNSent(), m_upload->GetNToSend(), m_upload->GetPercent(), m_upload->GetXferId()};
}

// A kind that paces its own chunks gets no wait here while uploading, or the transfer would be
// slowed twice; its other states are paced as usual.
int32_t CRemoteBackupJob::GetChunkWaitMS() {
  const int32_t state = GetJobState();
  if (state == bjsUploadingChunks && m_kind.pacesChunksItself) return 0;
  return StepWaitMs(state);
}

int32_t CRemoteBackupJob::StepWaitMs(int32_t state) {
  switch (state) {
    case bjsPipeline: return PipelineWaitMs(m_run.StepTimes());
    case bjsUploadingChunks: return TransferWaitMs(m_upload ? &m_upload->GetAckTimes() : nullptr);
    default: return 0;
  }
}

// Runs at most one step. The caller is expected to call again while more is true; the code
// returned is that of the step and does not by itself say that the job has ended.
int32_t CRemoteBackupJob::DoWork(bool& more) {
  more = false;
  // All that a cancelled job still has to do is cancel its transfer, which happens in
  // bjsFinishingUpload. In any other state the call does nothing.
  if (GetResult() == jrCancelled && GetJobState() != bjsFinishingUpload) return rcOk;
  if (!m_storage) {
    // A job read back without its storage connection cannot reach the server.
    SetResult(jrFailed);
    SetCode(rcInternal);
    return rcInternal;
  }
  if (GetResult() == jrNotStarted) {
    m_lastProgressTick = qb::platform::MonotonicMs();
    SetResult(jrRunning);
  }
  int32_t code = rcOk;
  // When answers were consumed, the step itself waits for the next call, so that it starts from
  // the state and result those answers left.
  if (ConsumeServerAnswers()) {
    more = true;
  } else {
    code = RunStep(GetJobState(), more);
  }
  Publish();
  return code;
}

int32_t CRemoteBackupJob::RunStep(int32_t state, bool& more) {
  switch (state) {
    case bjsWillBackup: return OnWillBackup(more);
    case bjsCopy: return OnMakingCopy(more);
    case bjsSettingUp: return OnSettingUp(more);
    case bjsPipeline: return OnPipeline(more);
    case bjsStartingUpload: return OnStartingUpload(more);
    case bjsUploadingChunks: return OnUploadingChunks(more);
    case bjsFinishingUpload: return OnFinishingUpload(more);
    case bjsCompletingTransfer: return OnCompletingTransfer(more);
    case bjsCacheingRsyncSig: return OnCacheingRsyncSig(more);
    default: return rcOk;
  }
}

int32_t CRemoteBackupJob::OnWillBackup(bool& more) {
  tbdprintf(TbVerbose(), "%s::OnWillBackup jobid: %s\n", m_kind.className, JobIdText().c_str());
  return AskServer(mtWillBackup, "OnWillBackup", bjsCopy, more);
}

// Sends the request and, once its answer is there, decides between a full and a delta backup.
// Until then Step returns null and has set more itself. A ticket result keeps the state and asks
// again, another error ends the job as jrCouldNotStart, and rcOk moves it to nextState.
int32_t CRemoteBackupJob::AskServer(int32_t requestType, const char* step, int32_t nextState, bool& more) {
  const auto* response = m_server.Step(requestType, step, more);
  if (!response) return rcOk;
  const int32_t code = response->GetResult();
  SetCode(code);
  if (IsTicketResult(code)) {
    m_storage->OnBadTicket();
    // Forgets the request so that the next call to this step sends it anew.
    m_server.Reset();
    more = true;
  } else if (code != rcOk) {
    SetResult(jrCouldNotStart);
    more = false;
  } else {
    const CFileVersionList* list = response->GetVersionList();
    // The version a server lists for a file it holds as deleted is not current: only a new
    // whole upload makes the file current there again.
    const bool deletedAtServer = m_storage->GetSigCache().IsDeletedAtServer(GetPath());
    if (deletedAtServer) {
      tbdprintf(TB_INFO, "%s::%s jobid: %s deleted at the server, sending the whole file\n", m_kind.className, step,
                JobIdText().c_str());
    }
    // The conditional applies to the whole chain of ||. A list with versions for a file not
    // deleted at the server gives 0, a delta; a missing list, an empty one or a deleted file gives
    // 1.
    m_isFull = !list || list->m_hasVersions == 0 || deletedAtServer ? 1 : 0;
    SetType(m_isFull ? jtFullBackup : jtDeltasBackup);
    // What an earlier answer (or the job's file) said of the server's latest version is not
    // the server's any more.
    m_server.KeepLatest(!m_isFull && m_kind.checksDuplicateVersion ? list->GetFirst() : nullptr);
    if (!m_isFull) m_storage->GetSigCache().ValidateSignature(GetPath(), list);
    // Comes after the last use of list, which belongs to the response that m_server handed out.
    m_server.Clear();
    SetState(nextState);
    tbdprintf(TbVerbose(), "%s::%s jobid: %s isFull: %d\n", m_kind.className, step, JobIdText().c_str(), m_isFull);
    more = true;
  }
  return code;
}

// Returns true only when an answer was taken. On false the caller has to leave its step with the
// value of more set here; m_latestAsked stays unset, so the next step comes back to the question.
bool CRemoteBackupJob::AskLatestBeforeNewTransfer(bool& more) {
  const auto* response = m_server.Step(mtGetFileStatus, "OnStartingUpload", more);
  if (!response || !TakeLatestAnswer(*response, more)) return false;
  m_latestAsked = true;
  return true;
}

bool CRemoteBackupJob::TakeLatestAnswer(const CGetFileStatusResponse& response, bool& more) {
  const int32_t code = response.GetResult();
  more = true;
  if (IsTicketResult(code)) {
    m_storage->OnBadTicket();
    m_server.Reset();
    return false;
  }
  // Without an answer the server is taken to hold nothing.
  const CFileVersionList* list = code == rcOk ? response.GetVersionList() : nullptr;
  m_server.KeepLatest(list && list->m_hasVersions != 0 ? list->GetFirst() : nullptr);
  m_server.Clear();
  return true;
}

// Drops the pipeline, the transfer and the pending reasons for giving it up, then returns the job
// to its copy state. It reports rcOk with more set, because a file that changed while it was read
// in place is no failure of the job.
int32_t CRemoteBackupJob::TakeAgainAfterInPlace(const char* why, bool fromSnapshot, bool& more) {
  tbdprintf(TB_INFO, "%s::ReadInPlace jobid: %s %s: %s\n", m_kind.className, JobIdText().c_str(), why,
            fromSnapshot ? "read from a snapshot instead" : "taken again");
  m_run.Close();
  m_upload.reset();
  m_retakeUnlessHeld = false;
  m_abandonWhy.clear();
  m_data.TakeAgain(fromSnapshot);
  SetState(m_kind.copyState);
  more = true;
  SetCode(rcOk);
  return rcOk;
}

int32_t CRemoteBackupJob::OnMakingCopy(bool& more) {
  // The percentage starts afresh with a new copy, which may follow one that had already got far.
  if (m_data.IsUntaken()) m_lastPercent = -1;
  bool held = false;
  bool copied = false;
  const int32_t code = m_data.CopyStep(more, held, copied);
  // held ends the copy state, while copied only says that this call moved data; a large file
  // therefore stays in this state over several calls, each reporting its progress.
  if (held) SetState(m_kind.afterCopyState);
  if (copied) {
    Progress();
    MaybeSendClientProgress();
    SetCode(rcOk);
  }
  return code;
}

// Builds the pipeline and opens its input. When Build makes no pipeline, the job skips bjsPipeline
// and goes straight to the upload. A failure of SetupPipeline is recorded here, while Start
// records its own.
int32_t CRemoteBackupJob::OnSettingUp(bool& more) {
  const std::string jobId = JobIdText();
  tbdprintf(TbVerbose(), "%s::OnSettingUp jobid: %s\n", m_kind.className, jobId.c_str());
  int32_t code = SetupPipeline();
  if (code != rcOk) {
    SetCode(code);
    SetResult(jrCouldNotStart);
    return code;
  }
  if (m_run.IsBuilt() && (code = Start()) != rcOk) return code;
  SetState(m_run.IsBuilt() ? bjsPipeline : bjsStartingUpload);
  more = true;
  tbdprintf(TbVerbose(), "%s::SetupJob jobid: %s uploadPath: %s\n", m_kind.className, jobId.c_str(),
            m_data.UploadPath().c_str());
  return rcOk;
}

// Clears the hashes and the percentage of an earlier run first, because RestartPipeline uses it
// too and the pipeline then reads its input from the start.
int32_t CRemoteBackupJob::SetupPipeline() {
  m_hash = 0;
  m_origHash = 0;
  m_lastPercent = -1;
  CBackupPipelineConfig config;
  config.generation = m_kind.generation;
  config.compress = m_compress != 0;
  config.tempFolder = m_storage->GetTempPath();
  config.jobId = JobIdText();
  config.sourceSize = m_data.Size();
  // A refusal here ends the setup before any pipeline or output exists.
  if (const int32_t room = m_data.PlanOutputs(config.uploadBytes, config.sigBytes, m_data.Size()); room != rcOk) {
    return room;
  }
  std::shared_ptr<std::string> uploadBytes;
  // Takes Build's answer in place of the one AskServer gave, so a job that asked for a delta can
  // still end up full. OnStartingUpload passes this value on with the upload.
  m_isFull = m_run.Build(config, GetType() != jtFullBackup, GetPath(), m_storage->GetSigCache(), m_data.SpaceReserve(),
                         uploadBytes) ? 1 : 0;
  m_data.TakeOutputs(m_run.UploadSink(), m_run.SigSink(), uploadBytes, config.sigBytes);
  if (!m_run.OutputsOpen()) {
    tbdprintf(TB_ERROR, "%s::SetupPipeline jobid: %s failed creating temp files in: %s\n", m_kind.className,
              JobIdText().c_str(), config.tempFolder.c_str());
    return rcBackupPipelineFailed;
  }
  return rcOk;
}

int32_t CRemoteBackupJob::Start() {
  m_run.SetInput(m_data.OpenPipelineInput());
  if (!m_run.HasInput()) {
    SetResult(jrCouldNotStart);
    SetCode(rcBackupPipelineFailed);
    return rcBackupPipelineFailed;
  }
  SetCode(rcOk);
  return rcOk;
}

// Passes one portion of the copy through the pipeline per call. The call that reads 0 bytes ends
// the stream: it checks the source, takes the hashes, writes the signature header and decides
// whether there is anything to upload. Reaching the end or failing closes the pipeline; otherwise
// the state stays and more asks for the next portion.
int32_t CRemoteBackupJob::OnPipeline(bool& more) {
  const std::string jobId = JobIdText();
  if (!m_run.IsBuilt()) {
    tbdprintf(TB_INFO, "%s::OnPipeline jobid: %s no pipeline\n", m_kind.className, jobId.c_str());
    more = true;
    SetState(bjsStartingUpload);
    return rcOk;
  }
  if (!m_run.HasInput() || GetResult() != jrRunning) return rcInternal;
  int32_t code = rcUnknown;
  more = false;
  bool ok = false;
  // n is the number of bytes read, 0 at the end of the input and negative when reading failed; ok
  // tells whether the step as a whole worked.
  const int64_t n = m_run.Step(PipelineStepBytes(), ok, *m_clock);
  const bool end = n == 0;
  if (n < 0) {
    // Taken before any other call, since the trace and the setters could overwrite errno.
    const int err = errno;
    SetNativeError(err);
    tbdprintf(TB_ERROR, "%s::OnPipeline jobid: %s exception os: %ld cause: %d file: %s err: %s\n", m_kind.className,
              jobId.c_str(), static_cast<long>(err), 1, m_data.CopyPath().c_str(), std::strerror(err));
  }
  bool dupVersion = false;
  if (!ok) {
    if (const int err = m_run.OnFailedStep(m_kind.className, jobId); err != 0) SetNativeError(err);
    tbdprintf(TB_ERROR, "%s::OnPipeline jobid: %s failed write.\n", m_kind.className, jobId.c_str());
    code = rcBackupPipelineFailed;
  } else {
    code = rcOk;
    Progress();
    MaybeSendClientProgress();
    if (end) {
      // Comes before the hashes and the signature are used: with a reason returned, what the
      // pipeline read does not count, and the file is taken again from a snapshot.
      const std::string why = m_data.CheckAfterPipeline(m_run.BytesRead());
      if (!why.empty()) return TakeAgainAfterInPlace(why.c_str(), true, more);
      // Both hashes are complete only at the end of the stream, and m_hash must be set before
      // WriteRsyncSigHeader, which puts it into the header.
      m_hash = m_run.UploadCrc();
      m_origHash = m_run.SourceCrc();
      if (!WriteRsyncSigHeader()) {
        // The order matters: a failed header outranks everything. Then a delta that only copies
        // the old file counts as unchanged, unless the server lists another time for it, and only
        // then is the version compared with the server's latest one.
        code = rcBackupPipelineFailed;
      } else if (m_run.IsWholeFileCopy() && !ServerListsOtherTime()) {
        tbdprintf(TB_INFO, "%s::OnPipeline jobid: %s, empty delta.\n", m_kind.className, jobId.c_str());
        code = rcEmptyRsyncDelta;
      } else if (m_kind.checksDuplicateVersion && IsDupVersion()) {
        code = rcDuplicateVersion;
        dupVersion = true;
      } else {
        SetState(bjsStartingUpload);
      }
    }
  }
  SetCode(code);
  more = code == rcOk;
  // While portions remain, code is rcOk and the state is still bjsPipeline, so this block is
  // skipped and the pipeline stays open for the next call.
  if (code != rcOk || GetJobState() == bjsStartingUpload) {
    m_run.Close();
    m_data.OnPipelineDone(GetJobState() == bjsStartingUpload);
    // When the copy itself is uploaded, source and upload are the same bytes and so have the same
    // checksum.
    if (m_data.UploadsTheCopy()) m_origHash = m_hash;
    // The server has this version, so the upload is skipped, but the new signature is still
    // stored. That has to happen while the result is jrRunning, which OnCacheingRsyncSig checks,
    // and after the pipeline was closed above.
    if (dupVersion) {
      OnCacheingRsyncSig(more);
      SetResult(jrCompletedOk);
      SetCode(rcOk);
      code = rcOk;
    } else if (code == rcEmptyRsyncDelta && m_kind.unchangedFileCompletes) {
      // The server holds exactly this content: nothing to send, and the cached signature,
      // which describes the server's version, stays.
      SetResult(jrCompletedOk);
      SetState(bjsFinished);
    } else if (code != rcOk) {
      SetResult(jrFailed);
    }
  }
  return code;
}

// Tries the signature held in memory first; only when that returns false is the header written
// through the pipeline's run. False means that neither took it, and OnPipeline then fails the job.
bool CRemoteBackupJob::WriteRsyncSigHeader() {
  const auto hashType = static_cast<uint16_t>(m_hashType);
  return m_data.StampSignatureInMemory(hashType, m_hash) || m_run.WriteSigHeader(m_kind.className, hashType, m_hash);
}

// Gives a transfer the settings its own job lines don't supply here; used both for a new one and
// for one read back from the job file.
void CRemoteBackupJob::AttachUpload() {
  m_upload->SetRequestWaitMs(m_storage->GetRequestWaitMs());
  m_upload->SetPerfClock(*m_clock);
}

// Without a source it makes an empty transfer for Deserialize to fill, which has no client,
// messenger or job id until OnDeSerialized calls Reattach.
std::unique_ptr<CFileUpload> CRemoteBackupJob::MakeUpload(const CFileUpload::Source* source) {
  if (!source) return std::make_unique<CFileUpload>();
  return std::make_unique<CFileUpload>(m_client, *source, &m_storage->GetMessenger(), GetId(), kUploadChunkSize);
}

// Begins the transfer, or begins it again: the job also returns here after a resync, an
// unconfirmed finish or a restart, and m_upload may then still hold the earlier transfer. Before
// anything is sent again, it may ask whether the server has this version after all, and it gives
// up data that was read in place and never checked.
int32_t CRemoteBackupJob::OnStartingUpload(bool& more) {
  const std::string jobId = JobIdText();
  m_data.DropReader();
  tbdprintf(TbVerbose(), "%s::OnStartingUpload jobid: %s\n", m_kind.className, jobId.c_str());
  m_lastPercent = -1;
  // A transfer that began before may be one the server finished: then it holds this version.
  if ((m_kind.checksDuplicateVersion || m_askBeforeResend) && m_upload && !m_upload->GetXferId().empty() &&
      !m_latestAsked) {
    // False means no usable answer yet; the question is repeated at the next step and nothing is
    // sent before it is answered.
    if (!AskLatestBeforeNewTransfer(more)) return rcOk;
    m_askBeforeResend = false;
    if (IsDupVersion()) {
      tbdprintf(TB_INFO, "%s::OnStartingUpload jobid: %s the server holds this version already: its transfer ended\n",
                m_kind.className, jobId.c_str());
      m_upload.reset();
      m_retakeUnlessHeld = false;
      // Skips the finish and its confirmation, since the server's listing already shows the
      // version; the new signature can be stored at once.
      SetState(bjsCacheingRsyncSig);
      return rcOk;
    }
  }
  if (m_retakeUnlessHeld) {
    // What the transfer holds was read in place unchecked: it is given up, and the file taken
    // again.
    if (m_upload && !m_upload->GetXferId().empty()) {
      return AbandonUpload("its upload was not checked before the restart", false, more);
    }
    return TakeAgainAfterInPlace("its upload was not checked before the restart", false, more);
  }
  if (!m_upload) {
    tbdprintf(TbVerbose(), "%s::OnStartingUpload jobid: %s creating upload object\n", m_kind.className, jobId.c_str());
    CFileUpload::Source source;
    source.originalPath = GetPath();
    source.type = GetType();
    source.versionScheme = 2;
    source.compression = m_compress;
    source.isFull = m_isFull != 0;
    m_data.FillUploadSource(source);
    m_upload = MakeUpload(&source);
    AttachUpload();
  }
  const int32_t code = m_upload->Start(more, m_data.SectorPath(), kHashTypeCrc32, m_hash, m_origHashType, m_origHash);
  SetCode(code);
  // Here more means that Start has to be repeated: the state stays, and the failure is reported as
  // a retry without ending the job.
  if (more) {
    tbdprintf(TB_ERROR, "%s::OnStartingUpload failed upload Start: %s jobid: %s\n", m_kind.className,
              GetResultCodeName(code), jobId.c_str());
    ReportStepRetry(*m_storage, ClassifyStepRetry(code, {rcTimedOut}));
    return code;
  }
  if (code == rcOk) {
    // Whatever the server said before is out of date once a new transfer runs, so a later return
    // to this state has to ask again.
    m_latestAsked = false;
    SetState(bjsUploadingChunks);
    more = true;
    tbdprintf(TbVerbose(), "%s::OnStartingUpload starting chunks jobid: %s xferid: %s\n", m_kind.className, jobId.c_str(),
              m_upload->GetXferId().c_str());
    return rcOk;
  }
  // A failed job still passes through bjsCompletingTransfer, where the upload object is completed
  // and released.
  SetState(bjsCompletingTransfer);
  more = true;
  tbdprintf(TB_INFO, "%s::OnStartingUpload, server never started transfer jobid: %s\n", m_kind.className,
            jobId.c_str());
  SetResult(jrFailed);
  return code;
}

// Sends the next part of the transfer. While more is set the job stays here, unless the server no
// longer knows the transfer, in which case RetryStep takes it back to bjsStartingUpload. Once
// sending ends, the source is checked before the transfer may be finished.
int32_t CRemoteBackupJob::OnUploadingChunks(bool& more) {
  if (!m_upload) {
    more = false;
    SetState(bjsFinished);
    SetResult(jrFailed);
    return rcInternal;
  }
  // With no pause after the step, a step takes every chunk answer that has come.
  m_upload->SetBatchAnswers(TransferUnpaced());
  const int32_t code = m_upload->SendChunk(more);
  SetCode(code);
  Progress();
  if (more) {
    RetryStep(ClassifyStepRetry(code, {rcOk, rcTimedOut}, {.resync = true}), more);
    return code;
  }
  if (code == rcOk || code == rcIOError) {
    // With a Size of 1000 and 900 bytes sent, this is true. CheckAfterUpload decides whether that
    // matters; an empty reason lets the job go on, and an rcIOError without a reason falls through
    // to the failure below.
    const bool otherLength =
        code == rcOk && (m_upload->GetNSent() != m_data.Size() || m_upload->GetNToSend() != m_data.Size());
    const std::string why = m_data.CheckAfterUpload(otherLength);
    if (!why.empty()) return AbandonUpload(why.c_str(), true, more);
  }
  if (code == rcOk) {
    SetState(bjsFinishingUpload);
    more = true;
    return rcOk;
  }
  tbdprintf(TB_ERROR, "%s::OnUploadingChunks, server failed: %d\n", m_kind.className, code);
  more = true;
  SetState(bjsCompletingTransfer);
  SetResult(jrFailed);
  return code;
}

// Only marks the transfer as given up; the cancel goes out in the next step. A non-empty
// m_abandonWhy is the mark that OnFinishingUpload looks for, so why must not be empty.
int32_t CRemoteBackupJob::AbandonUpload(const char* why, bool fromSnapshot, bool& more) {
  tbdprintf(TB_INFO, "%s::ReadInPlace jobid: %s %s: its transfer is cancelled\n", m_kind.className,
            JobIdText().c_str(), why);
  m_retakeUnlessHeld = false;
  m_abandonWhy = why;
  m_abandonFromSnapshot = fromSnapshot;
  SetState(bjsFinishingUpload);
  more = true;
  SetCode(rcOk);
  return rcOk;
}

// Cancels the transfer at the server and then takes the file again. As long as the server has to
// be asked again the job stays in bjsFinishingUpload with its mark in place; a transfer the server
// doesn't know needs no cancelling and counts as done.
int32_t CRemoteBackupJob::OnAbandoningUpload(bool& more) {
  const int32_t code = m_upload ? m_upload->Finish(true, more, kHashTypeCrc32, nullptr) : rcOk;
  if (more) {
    const StepRetry action = ClassifyStepRetry(code, {rcTimedOut, rcTransferStillFinishing}, {.resync = true});
    if (action != StepRetry::kResync) {
      // Asked again at the next step, as any finish is.
      ReportStepRetry(*m_storage, action);
      SetCode(code);
      return code;
    }
  }
  // Cancelled, or a transfer the server no longer knows.
  const std::string why = m_abandonWhy;
  // why is a local copy because the call clears m_abandonWhy, which would otherwise change the
  // text it was given.
  return TakeAgainAfterInPlace(why.c_str(), m_abandonFromSnapshot, more);
}

// Ends the transfer in one of two ways: a running job asks the server to finish it, while a
// cancelled, aborted or failed one has it cancelled. This is why Cancel and a failed ReStart both
// set this state.
int32_t CRemoteBackupJob::OnFinishingUpload(bool& more) {
  tbdprintf(TbVerbose(), "%s::OnFinishingUpload jobid: %s\n", m_kind.className, JobIdText().c_str());
  const bool running = GetResult() == jrRunning;
  if (!m_abandonWhy.empty()) {
    if (running) return OnAbandoningUpload(more);
    // Cancelled meanwhile: the transfer is cancelled below, and the file not taken again.
    m_abandonWhy.clear();
  }
  // With nothing to cancel, a job that no longer runs moves on to its end; a running one can't
  // have got here without an upload and fails.
  if (!m_upload) {
    if (running) {
      more = false;
      SetState(bjsFinished);
      SetResult(jrFailed);
    } else {
      SetState(bjsCompletingTransfer);
      more = true;
    }
    return rcOk;
  }
  // The connection the answer comes on: a later one cannot confirm the transfer.
  const uint32_t connection = m_storage->GetMessenger().GetConnectionNumber();
  const int32_t code = m_upload->Finish(!running, more, kHashTypeCrc32, &m_hash);
  // A cancelled first-generation job keeps code 0; the second generation keeps the server's.
  if (running || m_kind.generation == 2) SetCode(code);
  if (more) {
    const StepRetry action =
        ClassifyStepRetry(code, {rcFinishOffsetWrong, rcTimedOut, rcTransferStillFinishing}, {.resync = true});
    // The server has less than was sent, so the job goes back to sending chunks on the same
    // transfer. A resync has already set its own state inside RetryStep and must not be overridden
    // here.
    if (RetryStep(action, more) == StepRetry::kAgain && code == rcFinishOffsetWrong) {
      SetState(bjsUploadingChunks);
      more = true;
      tbdprintf(TB_INFO, "%s::OnFinishingUpload jobid: %s, server didn't get all ofthe data %" PRId64 "\n",
                m_kind.className, JobIdText().c_str(), m_upload->GetNSent());
    }
  } else if (running) {
    m_data.ReleaseWatch();
    // Kept for ConfirmStored, which accepts the TransferComplete as proof only when it went out on
    // this same connection.
    m_completeConnection = connection;
    SetState(bjsCompletingTransfer);
    more = true;
    if (code != rcOk) {
      tbdprintf(TB_ERROR, "%s::OnFinishingUpload, server failed: %d\n", m_kind.className, code);
      SetResult(jrFailed);
    }
  } else {
    SetState(bjsFinished);
    more = false;
  }
  return GetCode();
}

// Takes a running backup through two stages: the first call sends the TransferComplete and notes
// how it was handed over, and later calls wait in ConfirmStored. Jobs that failed or were ended,
// and those that are no backup, send it, release the upload and move on without confirmation.
int32_t CRemoteBackupJob::OnCompletingTransfer(bool& more) {
  tbdprintf(TbVerbose(), "%s::OnCompletingTransfer jobid: %s result: %s\n", m_kind.className, JobIdText().c_str(),
            CJobResultName(GetResult()));
  const bool running = GetResult() == jrRunning;
  if (running && !m_upload) {
    more = false;
    SetState(bjsFinished);
    SetResult(jrFailed);
    return rcOk;
  }
  // A backup is stored only once the server said more on the connection its
  // TransferComplete went out on: a server that ends after its FinishTransfer answer may
  // never have committed the file.
  if (running && m_upload && IsBackup()) {
    if (m_completeSent) return ConfirmStored(more);
    bool ignored = false;
    m_upload->Complete(ignored);
    m_completeSent = true;
    m_completeHandOver = m_upload->GetCompleteHandOver();
    // Each TransferComplete gets its own wait in ConfirmStored, also when the file is sent a
    // second time.
    m_confirmAsked = false;
    more = true;
    return rcOk;
  }
  if (m_upload) {
    bool ignored = false;
    m_upload->Complete(ignored);
    m_upload.reset();
    if (running) m_storage->GetSigCache().ForgetDeletedAtServer(GetPath());
  }
  SetState(running ? bjsCacheingRsyncSig : bjsFinished);
  more = running;
  return rcOk;
}

// Decides whether the server really stored the file. The cheap proof is a later answer on the
// finish connection; failing that, the server is asked for its latest version. The job ends up in
// OnStored, in SendAgainUnconfirmed, or stays here to ask again.
int32_t CRemoteBackupJob::ConfirmStored(bool& more) {
  Brellix_CppComm::CMessenger& messenger = m_storage->GetMessenger();
  // Sent on a connection after the one the finish was answered on, the TransferComplete
  // itself proves nothing.
  const bool onFinishConnection =
      m_completeHandOver.order != 0 && m_completeHandOver.connection == m_completeConnection;
  // The wait is made once per TransferComplete; after it has failed, m_confirmAsked takes further
  // calls straight to the question.
  if (!m_confirmAsked) {
    more = true;
    if (onFinishConnection && messenger.WaitAnsweredAfter(m_completeHandOver, m_storage->GetStoreConfirmWaitMs(),
                                                           m_storage->GetStoreConfirmIdleMs())) {
      // The server read the TransferComplete before a request it has answered on that
      // connection.
      OnStored();
      return rcOk;
    }
    m_confirmAsked = true;
  }
  const auto* response = m_server.Step(mtGetFileStatus, "OnCompletingTransfer", more);
  if (!response) return rcOk;
  // Determined before the answer is taken, because an answer from a newer connection says nothing
  // of the order in which the server read the TransferComplete.
  const bool sameConnection = onFinishConnection && messenger.GetConnectionNumber() == m_completeConnection;
  if (!TakeLatestAnswer(*response, more)) return rcOk;
  // On the same connection it is enough that the server lists no differing version. After a change
  // of connection the stricter test below applies: the server must list a version, and it must be
  // this one.
  if (sameConnection && !m_server.ListsOtherThan(m_data.Size(), m_data.LastWriteTime(), m_hash)) {
    OnStored();
    return rcOk;
  }
  if (sameConnection) {
    SendAgainUnconfirmed("the server lists another version after the transfer");
    return rcOk;
  }
  if (m_server.HasLatest() && IsDupVersion()) {
    tbdprintf(TB_INFO, "%s::OnCompletingTransfer jobid: %s the connection ended after the transfer; the server holds "
              "this version\n", m_kind.className, JobIdText().c_str());
    OnStored();
    return rcOk;
  }
  SendAgainUnconfirmed("the connection ended after the transfer and the server does not hold this version");
  return rcOk;
}

void CRemoteBackupJob::SendAgainUnconfirmed(const char* why) {
  tbdprintf(TB_WARN, "%s::OnCompletingTransfer jobid: %s %s: it is sent again\n", m_kind.className,
            JobIdText().c_str(), why);
  m_completeSent = false;
  // ConfirmStored has just taken the server's answer, so OnStartingUpload need not ask again.
  // m_upload is kept, and its Start is called again there.
  m_latestAsked = true;
  // What the transfer sent was read in place, and its watch is let go: the file is taken again.
  if (m_data.SendsFileInPlace()) m_retakeUnlessHeld = true;
  SetState(bjsStartingUpload);
}

// The file is current at the server again, so the note that it is deleted there is removed;
// otherwise the next backup would send the whole file once more.
void CRemoteBackupJob::OnStored() {
  m_completeSent = false;
  m_upload.reset();
  m_storage->GetSigCache().ForgetDeletedAtServer(GetPath());
  SetState(bjsCacheingRsyncSig);
}

// The last step of a successful job, also called directly by OnPipeline for a duplicate version.
// Failing to store the signature is only traced and the job still completes, since the server
// holds the file by then.
int32_t CRemoteBackupJob::OnCacheingRsyncSig(bool& more) {
  const std::string jobId = JobIdText();
  tbdprintf(TbVerbose(), "%s::OnCacheingRsyncSig jobid: %s\n", m_kind.className, jobId.c_str());
  if (m_data.HasSignature() && GetResult() == jrRunning) {
    if (const int err = m_data.StoreSignature(); err != 0) {
      tbdprintf(TB_ERROR, "%s::OnCacheingRsyncSig failed MoveFileEx jobid: %s err: %u\n", m_kind.className,
                jobId.c_str(), static_cast<unsigned>(err));
    }
  }
  SetResult(jrCompletedOk);
  SetState(bjsFinished);
  more = false;
  SetCode(rcOk);
  return rcOk;
}

// Handles the outcome of a step to be repeated and returns the action, so that the caller can
// react further. Only a resync changes the state; other actions are reported and leave more as it
// was.
StepRetry CRemoteBackupJob::RetryStep(StepRetry action, bool& more) {
  if (action == StepRetry::kResync) {
    more = OnUnknownTransfer();
  } else {
    ReportStepRetry(*m_storage, action);
  }
  return action;
}

// The transfer id is gone at the server, but the pipeline's output is still good, so only the
// upload starts over. The result is the caller's new value of more.
bool CRemoteBackupJob::OnUnknownTransfer() {
  tbdprintf(TB_INFO, "%s::OnUnknownTransfer xferid: %s jobid: %s - will resync\n", m_kind.className,
            m_upload ? m_upload->GetXferId().c_str() : "", JobIdText().c_str());
  SetState(bjsStartingUpload);
  return true;
}

// Remembers the result the job had and marks it jrStopped, the one result that ReStart accepts.
// The state stays, as it tells ReStart where to go on.
void CRemoteBackupJob::Stop() {
  tbdprintf(TB_INFO, "%s::Stop jobid: %s\n", m_kind.className, JobIdText().c_str());
  m_data.DropReader();
  m_stopResult = GetResult();
  SetResult(jrStopped);
  Publish();
}

void CRemoteBackupJob::Cancel() {
  tbdprintf(TB_INFO, "%s::Cancel jobid: %s\n", m_kind.className, JobIdText().c_str());
  // Has to come before the state changes below, as it looks at how far the job had got.
  if (m_kind.reportsProgressToServer && GetJobState() <= bjsStartingUpload && m_storage) {
    SendClientProgress("ulPipeline", true);
  }
  // A running job leaves the cancelling of its transfer to its next step. One that isn't running
  // may get no further step, so its transfer is cancelled here, without a repeat if that fails.
  if (GetResult() == jrRunning) {
    SetState(bjsFinishingUpload);
  } else if (m_upload) {
    bool ignored = false;
    m_upload->Finish(true, ignored, kHashTypeCrc32, nullptr);
  }
  SetResult(jrCancelled);
  SetCode(rcOk);
  Publish();
}

void CRemoteBackupJob::Abort() {
  tbdprintf(TB_INFO, "%s::Abort jobid: %s\n", m_kind.className, JobIdText().c_str());
  Cancel();
  // Replaces the jrCancelled that Cancel set. DoWork returns early for jrCancelled alone, so an
  // aborted job can still take its remaining steps to bjsFinished.
  SetResult(jrAborted);
}

// Makes the upload usable after a restart. The snapshot may come back under another path, so the
// path is set before ReStart opens it. Without an upload there is nothing to do, since
// OnStartingUpload creates one.
int32_t CRemoteBackupJob::RestartUpload() {
  bool pathChanged = false;
  if (const int32_t code = m_data.RetakeSnapshotForUpload(m_justLoaded, pathChanged); code != rcOk) return code;
  if (pathChanged && m_upload) m_upload->SetPath(m_data.UploadPath());
  if (!m_upload) return rcOk;
  // Sent from the file read in place, whose watch did not survive: the server has every byte
  // (earlier states take the file again), and the file is not read by path.
  if (m_justLoaded && m_data.SendsFileInPlace()) return rcOk;
  return m_upload->ReStart(m_data.SectorPath());
}

// Drops the old run before building the new one, which reads the input from its beginning.
int32_t CRemoteBackupJob::RestartPipeline() {
  m_run.Drop(false);
  int32_t code = SetupPipeline();
  if (code == rcOk && m_run.IsBuilt()) code = Start();
  return code;
}

// Discards what the job wrote before the machine restarted. Before the transfer was finished, the
// copy is taken again and the upload dropped; afterwards only the signature is lost, which costs
// no more than leaving the cache as it is. Jobs that have no copy yet, or have ended, are left
// alone.
void CRemoteBackupJob::OnWorkFilesUntrusted() {
  const int32_t state = GetJobState();
  if (state < m_kind.copyState || state == bjsFinished) return;
  const bool sent = state >= bjsCompletingTransfer;
  tbdprintf(TB_INFO, "%s::OnWorkFilesUntrusted jobid: %s work files are from before the machine restarted: %s\n",
            m_kind.className, JobIdText().c_str(),
            sent ? "the new signature is not cached" : "taking the copy again");
  m_data.DropSignature();
  if (sent) return;
  m_data.DropUpload();
  m_data.DropCopy();
  m_upload.reset();
  SetState(m_kind.copyState);
}

// Such work is gone once the process ends, so ReStart asks this only for a job just loaded from
// its file.
bool CRemoteBackupJob::HeldWorkInMemory(int32_t state) const {
  return m_kind.generation == 1 && state > m_kind.copyState && state < bjsFinished && m_data.HeldInMemory();
}

int32_t CRemoteBackupJob::StartOverFromServer() {
  // What the server held when the job last asked may have changed since: a transfer of this
  // very version may have ended there. Asked again, the server's answer tells.
  tbdprintf(TB_INFO, "%s::ReStart jobid: %s its work was held in memory: it asks the server again\n",
            m_kind.className, JobIdText().c_str());
  m_upload.reset();
  m_data.ForgetOutputs();
  m_server.Clear();
  m_latestAsked = false;
  SetState(bjsWillBackup);
  return bjsWillBackup;
}

// Resumes a stopped job. It first moves the state back where data or checks did not survive, then
// reopens what the resulting state needs. Each SetState here is matched by the local state,
// because the later tests and the switch go by that. It returns 1 when the job wasn't stopped and
// otherwise rcOk; a failed resume shows in the job's result and code.
int32_t CRemoteBackupJob::ReStart() {
  int32_t state = GetJobState();
  tbdprintf(TB_INFO, "%s::ReStart jobid: %s state: %s\n", m_kind.className, JobIdText().c_str(),
            m_kind.stateName(state));
  if (GetResult() != jrStopped) return 1;
  if (m_justLoaded && HeldWorkInMemory(state)) state = StartOverFromServer();
  if (m_justLoaded && m_data.ReadsInPlace() && state < bjsStartingUpload) {
    // Its watch did not outlive the process: whatever the pipeline read is unchecked.
    tbdprintf(TB_INFO, "%s::ReStart jobid: %s its file was read in place: it is taken again\n", m_kind.className,
              JobIdText().c_str());
    m_data.DropCopy();
    SetState(m_kind.copyState);
    state = m_kind.copyState;
  }
  if (state == bjsCompletingTransfer && m_upload && IsBackup()) {
    // Whether the server stored the file was not confirmed: it is asked before anything is
    // sent again.
    m_completeSent = false;
    m_latestAsked = false;
    m_askBeforeResend = true;
    SetState(bjsStartingUpload);
    state = bjsStartingUpload;
  }
  // A backup that was in bjsCompletingTransfer has just been set to bjsStartingUpload and so falls
  // into this range too.
  const bool sentInPlace =
      m_justLoaded && m_data.SendsFileInPlace() && state >= bjsStartingUpload && state <= bjsFinishingUpload;
  if (sentInPlace) {
    // The upload read the file again, and its watch did not outlive the process either: unless
    // the server holds this version already (its finish was not recorded), the transfer is
    // given up and the file taken again.
    tbdprintf(TB_INFO, "%s::ReStart jobid: %s its file was read in place and sent as it is: it is taken again "
              "unless the server holds it\n", m_kind.className, JobIdText().c_str());
    m_retakeUnlessHeld = true;
    // Makes OnStartingUpload ask the server before it acts on m_retakeUnlessHeld; a version found
    // there clears that flag, and the file isn't read again.
    m_latestAsked = false;
    SetState(bjsStartingUpload);
    state = bjsStartingUpload;
  }
  int32_t code = rcOk;
  if (!m_storage) {
    code = rcInternal;
  } else if (sentInPlace) {
    // Nothing to open: the next step asks the server.
  } else if (state == m_kind.copyState) {
    bool held = false;
    code = m_data.RestartCopy(m_justLoaded, held);
    if (held) SetState(m_kind.afterCopyState);
  } else if (state >= m_kind.afterCopyState && state <= bjsSettingUp) {
    code = m_data.RetakeSnapshot(m_justLoaded);
  } else {
    switch (state) {
      case bjsWillBackup:
      case bjsCacheingRsyncSig:
      case bjsFinished: break;
      case bjsGettingSig:
        code = rcInternal;
        break;
      case bjsPipeline:
        if (m_justLoaded) {
          m_data.RetakeSnapshot(true);
          code = RestartPipeline();
          tbdprintf(TB_INFO, "  just deSerialized, pipeline re-setup code: %s\n", GetResultCodeName(code));
        } else if (m_run.IsBuilt() && m_run.HasInput()) {
          tbdprintf(TB_INFO, "   pipeline pct: %3.0f (%" PRId64 " of %" PRId64 ")\n",
                    m_data.Size() ? m_run.BytesRead() * 100.0 / static_cast<double>(m_data.Size()) : 0.0, m_run.BytesRead(),
                    m_data.Size());
        } else {
          code = RestartPipeline();
          tbdprintf(TB_ERROR, "  restart with missing pipeline, pipeline re-setup code: %s\n", GetResultCodeName(code));
        }
        break;
      case bjsStartingUpload:
        code = RestartUpload();
        break;
      case bjsUploadingChunks:
      case bjsFinishingUpload:
      case bjsCompletingTransfer:
        code = m_upload ? RestartUpload() : rcInternal;
        break;
      default:
        break;
    }
  }
  // From now on the job counts as live, so a later Stop and ReStart in this process keeps its
  // pipeline and snapshot.
  m_justLoaded = false;
  if (code == rcOk) {
    SetResult(jrRunning);
  } else {
    SetCode(code);
    SetResult(jrFailed);
    // With the result jrFailed, the next step cancels what was begun at the server and leads the
    // job to its end.
    SetState(bjsFinishingUpload);
  }
  tbdprintf(TB_INFO, "  restart code: %s\n", GetResultCodeName(code));
  Publish();
  return rcOk;
}

// Connects a job read from its file to the client. It doesn't resume the work: it leaves the job
// stopped, ready for ReStart. Storage is attached first, since the upload's Reattach needs the
// messenger it provides.
void CRemoteBackupJob::OnDeSerialized(CJobBackupClient* client) {
  m_justLoaded = true;
  m_client = client;
  m_storage = client ? client->GetJobStorage() : nullptr;
  m_server.Attach(m_storage);
  m_data.Attach(m_storage, m_client ? m_client->GetHost() : nullptr);
  if (m_upload && m_storage) {
    m_upload->Reattach(client, &m_storage->GetMessenger(), GetId(), m_data.LastWriteTime());
    AttachUpload();
  }
  // Another result means that the process ended without a Stop. It is set to jrStopped because
  // ReStart would refuse the job otherwise.
  if (GetResult() != jrStopped) {
    tbdprintf(TB_INFO, "%s:OnDeSerialized jobid: %s did not shut down cleanly, cleaning up\n", m_kind.className,
              JobIdText().c_str());
    SetResult(jrStopped);
  }
  // Outputs of an unfinished pipeline are of no use, as ReStart builds the pipeline anew from the
  // start of the input.
  if (GetJobState() <= bjsPipeline) {
    m_data.DropSignature();
    m_data.DropUpload();
  }
  Publish();
}

void CRemoteBackupJob::OnMessage(CMessage* message) {
  TakeServerProgress(message, bjsFinishingUpload, m_serverFinishN, m_serverFinishM);
}

// Writes lines that Deserialize reads back by position, so both must keep the same order. A new
// line needs a higher file version and a matching check there, and the upload's own lines come
// last, behind a flag that says whether there are any.
void CRemoteBackupJob::Serialize(CJobFileWriter& file) {
  file.WriteHeader(GetTypeName(), m_kind.fileVersion);
  CBackupJob::Serialize(file);
  file.WriteInt("compress", m_compress);
  file.WriteInt("isfull", m_isFull);
  m_data.WritePathLines(file);
  file.WriteInt("state", GetJobState());
  file.WriteInt("hashtype", m_hashType);
  file.WriteHex("hash", m_hash);
  m_data.WriteTakenLines(file);
  file.WriteInt("stopresult", m_stopResult);
  m_data.WriteOwnerUidLine(file);
  SerializeOwnLines(file);
  file.WriteInt("hasupload", m_upload ? 1 : 0);
  if (m_upload) m_upload->Serialize(file);
}

void CRemoteBackupJob::SerializeOwnLines(CJobFileWriter& file) {
  int64_t finishN;
  int64_t finishM;
  {
    // The counts are copied out so that the lock isn't held while the file is written.
    CTBCritSec hold(GetJobLock());
    finishN = m_serverFinishN;
    finishM = m_serverFinishM;
  }
  m_server.WriteLines(file);
  // 64-bit, so that a finish above 2 GiB reads back; older files hold 32-bit values.
  file.WriteInt64("serverfinishn", finishN);
  file.WriteInt64("serverfinishm", finishM);
  file.WriteInt("orighashtype", m_origHashType);
  file.WriteHex("orighash", m_origHash);
}

// Reads the lines in the order Serialize writes them, skipping those that the file's version
// didn't have yet. The first line that can't be read ends it with false, before Publish.
bool CRemoteBackupJob::Deserialize(CJobFileReader& file, int32_t version) {
  // Set before the first line is read, as it decides how text in older files is decoded.
  file.SetLegacyEscapes(version < m_kind.firstLineTextVersion);
  if (!CBackupJob::Deserialize(file, version)) return false;
  int32_t compress = 0;
  int32_t isFull = 0;
  int32_t state = 0;
  if (!file.ReadInt(compress) || !file.ReadInt(isFull) || !m_data.ReadPathLines(file) || !file.ReadInt(state)) {
    return false;
  }
  m_compress = compress != 0 ? 1 : 0;
  m_isFull = isFull != 0 ? 1 : 0;
  {
    CTBCritSec hold(GetJobLock());
    m_state = state;
  }
  if (version >= 1 && (!file.ReadInt(m_hashType) || !file.ReadHex(m_hash))) return false;
  // The last argument tells whether the job had got past its copy state.
  if (!m_data.ReadTakenLines(file, version, state > m_kind.copyState)) return false;
  if (version >= 5 && !file.ReadInt(m_stopResult)) return false;
  if (version >= m_kind.firstOwnerUidVersion && !m_data.ReadOwnerUidLine(file)) return false;
  // The copy this job holds keeps the owner and mode it had when copied; a copy taken again
  // records them anew.
  if (CStoredVersion stored; m_data.ReadBackVersion(stored)) SetStoredVersion(stored);
  if (!DeserializeOwnLines(file, version)) return false;
  int32_t hasUpload = 0;
  if (!file.ReadInt(hasUpload)) return false;
  if (hasUpload == 1) {
    m_upload = MakeUpload(nullptr);
    if (!m_upload->Deserialize(file)) {
      m_upload.reset();
      return false;
    }
    // These come from the lines read above, so m_data has to be read before the upload.
    m_upload->SetOwner(m_data.Owner());
    m_upload->SetAttributes(m_data.Attributes());
    m_upload->SetOrigSize(m_data.Size());
  }
  Publish();
  return true;
}

// A version 6 file holds the server's lines but neither the finish counts, which came with 7, nor
// the original hash, which came with 8. Fields without a line keep their initial values, and that
// is no error.
bool CRemoteBackupJob::DeserializeOwnLines(CJobFileReader& file, int32_t version) {
  if (version >= 6 && !m_server.ReadLines(file)) return false;
  if (version >= 7) {
    int64_t finishN = 0;
    int64_t finishM = 0;
    if (!file.ReadInt64(finishN) || !file.ReadInt64(finishM)) return false;
    CTBCritSec hold(GetJobLock());
    m_serverFinishN = finishN;
    m_serverFinishM = finishM;
  }
  return version < 8 || (file.ReadInt(m_origHashType) && file.ReadHex(m_origHash));
}

}  // namespace QuilletBackup_Client
