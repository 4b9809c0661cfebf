#include "client/jobs/CRemoteDownloadJob.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "client/comm/CMessage.h"
#include "client/comm/MessageTypes.h"
#include "client/jobs/CFileSink.h"
#include "client/jobs/CJobBackupClient.h"
#include "client/jobs/CJobFile.h"
#include "client/jobs/CJobHost.h"
#include "client/jobs/CJobStorage.h"
#include "client/jobs/CPipelineElement.h"
#include "client/jobs/CRestoreFileSink.h"
#include "client/jobs/CRsyncSigCache.h"
#include "client/jobs/CUnbufferedFile.h"
#include "client/jobs/FileOpenModes.h"
#include "client/jobs/JobProgress.h"
#include "client/jobs/PipelineBuilders.h"
#include "client/jobs/StepRetry.h"
#include "platform/Clock.h"
#include "platform/DirectIo.h"
#include "platform/FreeSpace.h"
#include "trace/Trace.h"

namespace QuilletBackup_Client {

using Brellix_CppComm::CMessage;

namespace {

// The most bytes deflate data inflates to per byte (zlib's greatest ratio is 1032:1), plus
// the stream's own framing.
constexpr uint64_t kInflateRatio = 1032;
constexpr uint64_t kInflateSlack = 1024;
// A job whose start was sent this many times in a row and never answered fails: a server that
// drops the connection at one file's start must not hold that file (and the connection) for ever.
constexpr int kStartsLostBeforeFailing = 5;
// A download up to this size comes in a window or so of chunks: its pipeline runs after it.
constexpr int64_t kFedDownloadMinBytes = int64_t{1} << 20;
// The most downloaded bytes one step of the chunks pushes through the pipeline.
constexpr int64_t kFedStepBytes = int64_t{4} << 20;

// Job result codes that a step leaves for the storage connection to act on.
void ReportRetry(CJobStorage& storage, int32_t code) {
  ReportStepRetry(storage, ClassifyStepRetry(code, {rcOk, rcTimedOut, rcTransferStillStarting}));
}

}  // namespace

const char* GetRestoreJobStateName(int32_t state) {
  static constexpr std::array<const char*, 6> kNames = {
      "None", "StartingDownload", "DownloadingChunks", "FinishingDownload", "dlPipeline", "Finishing",
  };
  if (state < 0 || static_cast<size_t>(state) >= kNames.size()) return "???";
  return kNames[static_cast<size_t>(state)];
}

const CPacedJob::Pacing CRemoteDownloadJob::kPacing = {.traceName = "CRemoteDownloadJob",
                                                       .stateName = GetRestoreJobStateName,
                                                       .immediatePriority = kPriorityImmediateRestore,
                                                       .progressKind = 2,
                                                       .reportsProgressToServer = true,
                                                       .firstWaitMs = 1,
                                                       .blockSize = kJobBlockSize,
                                                       .unpacedBlockSize = kUnpacedJobBlockSize};

CRemoteDownloadJob::CRemoteDownloadJob() : CPacedJob(kPacing, rjsNone) { Publish(); }

CRemoteDownloadJob::CRemoteDownloadJob(const std::string& path, const std::string& targetPath, int32_t priority,
                                       int64_t version, CJobStorage* storage, int32_t type,
                                       const CRestoreOwner& owner)
    : CPacedJob(kPacing, rjsNone, path, priority, type, storage),
      m_targetPath(targetPath),
      m_owner(owner),
      m_version(version) {
  Publish();
}

CRemoteDownloadJob::~CRemoteDownloadJob() {
  const int32_t result = GetResult();
  const bool deleteFiles = result != jrStopped && result != jrRunning;
  tbdprintf(TbVerbose(), "~CRemoteDownloadJob jobid: %s, state: %s result: %s deleteFiles? %d\n", JobIdText().c_str(),
            GetRestoreJobStateName(GetJobState()), CJobResultName(result), deleteFiles ? 1 : 0);
  {
    CTBCritSec hold(GetJobLock());
    m_download.reset();
  }
  CloseInput();
  // Sinks still in the pipeline delete their files with it.
  m_pipeline.reset();
  if (deleteFiles) {
    DeleteOutputFiles();
  } else {
    m_downloaded.Detach();
  }
}

void CRemoteDownloadJob::SetPerfClock(CPerfTimerMgr& clock) {
  m_clock = &clock;
  if (m_download) m_download->SetPerfClock(clock);
}

void CRemoteDownloadJob::DeleteOutputFiles() {
  if (!m_outputPath.empty()) CRestoreFileSink::Remove(m_outputFolder, m_outputPath, m_targetPath);
  m_outputPath.clear();
  m_outputFile.Close();
  m_sigBytes.reset();
  m_outputFolder = qb::platform::UserFolder();
  DeleteJobTempFile(m_storage, m_sigPath);
  m_sigPath.clear();
}

void CRemoteDownloadJob::ComputeProgress(int64_t& n, int64_t& m) {
  n = m = 0;
  switch (GetJobState()) {
    case rjsStartingDownload: {
      CTBCritSec hold(GetJobLock());
      n = m_serverDone;
      m = m_serverTotal;
      break;
    }
    case rjsDownloadingChunks:
      if (m_download) {
        n = m_download->GetNRecv();
        m = m_download->GetNToRecv();
      }
      break;
    case rjsPipeline:
      if (m_download) {
        n = m_pipelineBytes;
        m = m_download->GetNRecv();
      }
      break;
    default:
      break;
  }
}

CPacedJob::TransferShown CRemoteDownloadJob::ShownTransfer() {
  if (!m_download) return {};
  return {m_download->GetNRecv(), m_download->GetNToRecv(), m_download->GetPercent(), m_download->GetXferId()};
}

CChunkReceiver* CRemoteDownloadJob::GetChunkReceiver() {
  CTBCritSec hold(GetJobLock());
  if (!m_download) return nullptr;
  m_download->AddRef();
  return m_download.get();
}

int32_t CRemoteDownloadJob::GetChunkWaitMS() {
  switch (GetJobState()) {
    case rjsDownloadingChunks: return TransferWaitMs(m_download ? &m_download->GetChunkTimes() : nullptr);
    case rjsPipeline: return PipelineWaitMs(m_blockTimes);
    default: return 0;
  }
}

int32_t CRemoteDownloadJob::DoWork(bool& more) {
  more = false;
  if (GetResult() == jrCancelled) return rcOk;
  if (!m_storage) {
    // A job read back without its storage connection cannot reach the server.
    SetResult(jrFailed);
    SetCode(rcInternal);
    return rcInternal;
  }
  int32_t code = rcOk;
  switch (GetJobState()) {
    case rjsNone:
      // A target that cannot be written is known before anything is downloaded.
      // A light job is over in moments: the folder reached here takes its file.
      if (const int err = CRestoreFileSink::CheckTarget(m_targetPath, IsLight() ? &m_targetFolder : nullptr);
          err != 0) {
        tbdprintf(TB_ERROR, "CRemoteDownloadJob::DoWork jobid: %s cannot restore to: %s err: %d\n",
                  JobIdText().c_str(), m_targetPath.c_str(), err);
        SetNativeError(err);
        SetResult(jrFailed);
        SetCode(rcBadPath);
        code = rcBadPath;
        break;
      }
      m_lastProgressTick = qb::platform::MonotonicMs();
      SetState(rjsStartingDownload);
      SetResult(jrRunning);
      more = true;
      break;
    case rjsStartingDownload: code = OnStartingDownload(more); break;
    case rjsDownloadingChunks: code = OnDownloadingChunks(more); break;
    case rjsFinishingDownload: code = OnFinishingDownload(more); break;
    case rjsPipeline: code = OnPipeline(more); break;
    case rjsFinishing: code = OnFinishing(more); break;
    default: break;
  }
  Publish();
  return code;
}

void CRemoteDownloadJob::AskFor(const CRestoreVersion& version, bool earlierForm) {
  m_expectedSize = version.size;
  m_expectedCrc = version.sourceCrc;
  m_pathForm = earlierForm ? 1 : 0;
}

void CRemoteDownloadJob::AttachDownload() {
  m_download->SetRequestWaitMs(m_storage->GetRequestWaitMs());
  m_download->SetPerfClock(*m_clock);
}

bool CRemoteDownloadJob::MakeDownloadFile() {
  if (m_downloaded.Create("qbr", m_storage->GetTempPath()).IsOpen()) return true;
  SetNativeError(errno);
  tbdprintf(TB_ERROR, "CRemoteDownloadJob jobid: %s can't make the download's file in %s\n", JobIdText().c_str(),
            m_storage->GetTempPath().c_str());
  SetResult(jrCouldNotStart);
  SetCode(rcIOError);
  return false;
}

void CRemoteDownloadJob::CloseInput() {
  m_input.Close();
  m_inputBytes.reset();
  m_inputAt = 0;
}

ssize_t CRemoteDownloadJob::ReadInput(uint8_t* into, size_t bytes) {
  if (!m_inputBytes) return qb::platform::ReadSome(m_input.Get(), into, bytes);
  const size_t n = std::min(bytes, m_inputBytes->size() - m_inputAt);
  std::memcpy(into, m_inputBytes->data() + m_inputAt, n);
  m_inputAt += n;
  return static_cast<ssize_t>(n);
}

int64_t CRemoteDownloadJob::InputLength() const {
  if (m_inputBytes) return static_cast<int64_t>(m_inputBytes->size());
  return m_input.IsOpen() ? qb::platform::FileSizeOf(m_input.Get()) : -1;
}

int32_t CRemoteDownloadJob::OnStartingDownload(bool& more) {
  const std::string jobId = JobIdText();
  tbdprintf(TbVerbose(), "CRemoteDownloadJob::OnStartingDownload jobid: %s\n", jobId.c_str());
  more = false;
  if (GetResult() != jrRunning) return rcOk;
  if (!m_download) {
    // A light job's download is held in memory: killed, the job is queued anew and downloads
    // again. Any other goes into a "qbr" file, which its job file names.
    if (!IsLight() && m_downloaded.GetPath().empty() && !MakeDownloadFile()) return rcIOError;
    CRefPtr<CFileDownload> download(new CFileDownload(m_client, GetPath(), m_downloaded.GetPath(), GetType(),
                                                      m_version, &m_storage->GetMessenger(), GetId(),
                                                      kDownloadChunkSize));
    if (IsLight()) download->HoldInMemory();
    if (m_pathForm >= 0) download->AskUnderForm(m_pathForm == 1);
    CTBCritSec hold(GetJobLock());
    m_download = std::move(download);
    AttachDownload();
  }
  const int32_t code = m_download->Start(more);
  SetCode(code);
  if (more) {
    tbdprintf(TB_ERROR, "CRemoteDownloadJob::OnStartingDownload failed download Start: %s jobid: %s\n",
              GetResultCodeName(code), jobId.c_str());
    ReportRetry(*m_storage, code);
    if (m_download->GetStartsLost() >= kStartsLostBeforeFailing) {
      tbdprintf(TB_ERROR, "CRemoteDownloadJob::OnStartingDownload jobid: %s %d starts of %s in a row went unanswered, "
                "failing\n", jobId.c_str(), m_download->GetStartsLost(), GetPath().c_str());
      SetFailureReason("the server closed the connection at each of the last " +
                       std::to_string(kStartsLostBeforeFailing) + " starts of this file");
      more = false;
      SetCode(rcNetworkError);
      SetResult(jrFailed);
      return rcNetworkError;
    }
  } else if (code != rcOk) {
    // This trace and two below name CRemoteBackupJob, as the log always has; the code is the
    // download job's.
    tbdprintf(TB_INFO, "CRemoteBackupJob::OnStartingUpload, server never started transfer jobid: %s err: %s\n",
              jobId.c_str(), GetResultCodeName(code));
    SetResult(jrFailed);
  } else {
    // Stored data larger than a small file's (the listing the job was made from may be older
    // than the version) is not held in memory.
    const bool tooLarge = m_download->IsHeldInMemory() &&
                          m_download->GetNToRecv() > kSmallFileMaxBytes + static_cast<int64_t>(kInflateSlack);
    if (tooLarge && (!MakeDownloadFile() || !m_download->UseFile(m_downloaded.GetPath()))) {
      Cancel();
      SetResult(jrFailed);
      SetCode(rcIOError);
      return rcIOError;
    }
    // The stored data goes into the temporary file whole: room for it first (none for data
    // held in memory).
    const int64_t left = m_download->GetNToRecv() - m_download->GetNRecv();
    const std::string folder = m_storage->GetTempPath();
    const qb::platform::FreeSpaceReserve reserve = SpaceReserve();
    qb::platform::FreeSpace room;
    const int err =
        m_download->IsHeldInMemory()
            ? 0
            : qb::platform::CheckRoomFor(folder, left > 0 ? static_cast<uint64_t>(left) : 0, reserve, &room);
    if (err != 0) {
      tbdprintf(TB_ERROR, "CRemoteDownloadJob::OnStartingDownload jobid: %s no room for the download of %s in %s: %s\n",
                jobId.c_str(), GetPath().c_str(), folder.c_str(),
                err == ENOSPC ? qb::platform::DescribeRefusal(static_cast<uint64_t>(left), room, reserve).c_str()
                              : std::strerror(err));
      if (err == ENOSPC) SetFailureReason(qb::platform::DescribeRefusalForUser(folder, room, reserve));
      Cancel();
      SetNativeError(err);
      SetResult(jrFailed);
      SetCode(rcIOError);
      return rcIOError;
    }
    SetState(rjsDownloadingChunks);
    more = true;
    tbdprintf(TbVerbose(), "CRemoteBackupJob::OnStartingDownload starting chunks jobid: %s xferid: %s\n", jobId.c_str(),
              m_download->GetXferId().c_str());
    if (FeedsDuringDownload()) {
      const int32_t setup = SetupPipeline();
      if (setup != rcOk) {
        Cancel();
        SetResult(jrFailed);
        SetCode(setup);
        more = false;
        return setup;
      }
      tbdprintf(TbVerbose(), "CRemoteDownloadJob::OnStartingDownload jobid: %s pipeline fed as chunks arrive\n",
                jobId.c_str());
    }
  }
  return code;
}

uint8_t* CRemoteDownloadJob::Block(size_t bytes) {
  if (m_blockSize < bytes) {
    m_block.reset(new uint8_t[bytes]);
    m_blockSize = bytes;
  }
  return m_block.get();
}

bool CRemoteDownloadJob::FeedsDuringDownload() {
  return !m_readBack && m_download && m_download->GetNToRecv() > kFedDownloadMinBytes &&
         PipelineStepBytes() == kUnpacedJobBlockSize;
}

bool CRemoteDownloadJob::FeedPipeline(int64_t limit) {
  const int64_t arrived = m_download ? m_download->GetNRecv() : 0;
  uint8_t* block = Block(kUnpacedJobBlockSize);
  for (int64_t fed = 0; m_pipelineBytes < arrived && fed < limit;) {
    const size_t want = static_cast<size_t>(std::min({static_cast<int64_t>(kUnpacedJobBlockSize),
                                                      arrived - m_pipelineBytes, limit - fed}));
    ssize_t n = ReadInput(block, want);
    if (n <= 0) {
      // Bytes counted as arrived are in the file: their absence is an error of the file.
      SetNativeError(n < 0 ? errno : EIO);
      n = -1;
    }
    if (n < 0 || !m_pipeline->Write(block, 0, static_cast<size_t>(n))) {
      FailPipeline(n);
      return false;
    }
    m_pipelineBytes += n;
    fed += n;
  }
  return true;
}

void CRemoteDownloadJob::FailPipeline(ssize_t n) {
  // Closed first, so that no thread of the pipeline still writes the sinks read below.
  if (m_pipeline) m_pipeline->Close();
  // A write that failed says why (a full disk is ENOSPC, not an unknown error).
  if (n >= 0) {
    CFileSink* failed = m_outputSink->GetLastError() != 0 ? static_cast<CFileSink*>(m_outputSink)
                        : m_sigSink && m_sigSink->GetLastError() != 0 ? m_sigSink
                                                                     : nullptr;
    if (failed) {
      SetNativeError(failed->GetLastError());
      if (failed->RefusedForReserve()) {
        SetFailureReason(failed->DescribeRefusalForUser());
        tbdprintf(TB_ERROR, "CRemoteDownloadJob::OnPipeline jobid: %s no room for %s in %s: %s\n", JobIdText().c_str(),
                  m_targetPath.c_str(), failed->GetPath().c_str(), failed->DescribeRefusal().c_str());
      }
    }
  }
  tbdprintf(TB_ERROR, "CRemoteDownloadJob::OnPipeline, failed. jobid: %s nread: %u npipe: %" PRId64 " crc: %x\n",
            JobIdText().c_str(), static_cast<unsigned>(n < 0 ? 0 : n), m_pipelineBytes, m_crc);
  ClosePipeline();
  SetCode(rcIOError);
}

qb::platform::FreeSpaceReserve CRemoteDownloadJob::SpaceReserve() const {
  CJobHost* host = m_client ? m_client->GetHost() : nullptr;
  return host ? host->GetFreeSpaceReserve() : qb::platform::FreeSpaceReserve();
}

int32_t CRemoteDownloadJob::OnDownloadingChunks(bool& more) {
  more = false;
  if (!m_download) return rcInternal;
  // Chunks paced to the network share are asked for one at a time.
  m_download->SetWindowed(TransferUnpaced());
  const int32_t code = m_download->DoAChunk(more);
  SetCode(code);
  // What has arrived goes through the pipeline while the next chunks are on their way.
  if (m_pipeline && (more || code == rcOk || code == rcFinished) && !FeedPipeline(kFedStepBytes)) {
    more = false;
    Cancel();
    SetResult(jrFailed);
    SetCode(rcIOError);
    return rcIOError;
  }
  Progress();
  if (more) {
    ReportRetry(*m_storage, code);
  } else if (code != rcOk && code != rcFinished) {
    tbdprintf(TB_INFO, "CRemoteBackupJob::OnDownloadingChunks, server failed. jobid: %s err: %s\n",
              JobIdText().c_str(), GetResultCodeName(code));
    Cancel();
    SetResult(jrFailed);
    SetCode(code);
  } else {
    m_lastProgressTick = qb::platform::MonotonicMs();
    SetState(rjsFinishingDownload);
    more = true;
  }
  return code;
}

int32_t CRemoteDownloadJob::OnFinishingDownload(bool& more) {
  const std::string jobId = JobIdText();
  tbdprintf(TbVerbose(), "CRemoteDownloadJob::OnFinishingDownload jobid: %s\n", jobId.c_str());
  more = false;
  if (!m_download) return rcInternal;
  int32_t code = m_download->Finish(more, 0);
  SetCode(code);
  if (more) {
    ReportRetry(*m_storage, code);
    return code;
  }
  if (code != rcOk) {
    tbdprintf(TB_ERROR, "CRemoteDownloadJob, jobid: %s server failed: %s\n", jobId.c_str(), GetResultCodeName(code));
    Cancel();
    SetResult(jrFailed);
    SetCode(code);
    return code;
  }
  SetState(rjsPipeline);
  // A pipeline fed during the download goes on from where it stands.
  code = m_pipeline ? rcOk : SetupPipeline();
  SetCode(code);
  if (code != rcOk) {
    SetResult(jrFailed);
  } else {
    more = true;
  }
  return code;
}

int32_t CRemoteDownloadJob::SetupPipeline() {
  const std::string jobId = JobIdText();
  ClosePipeline();
  DeleteOutputFiles();
  m_crc = 0;
  m_restoredCrc = 0;
  const bool inflate = !m_download || m_download->GetCompression() == 1;
  CloseInput();
  m_inputBytes = m_download ? m_download->GetBytes() : nullptr;
  if (!m_inputBytes) {
    bool direct = false;
    m_input = qb::platform::OpenRegularFile(m_downloaded.GetPath(), OpenModeToFlags(modeRead | typeBinary), false,
                                            direct);
  }
  const int64_t length = std::max<int64_t>(InputLength(), 0);
  // The restored file holds at most what the download gives: its bytes (all of them
  // announced when the pipeline starts during the download), or their inflate bound.
  const int64_t announced = m_download ? std::max(length, m_download->GetNToRecv()) : length;
  const uint64_t downloaded = announced > 0 ? static_cast<uint64_t>(announced) : 0;
  CRestorePipeline built;
  // A light job's new signature is held in memory; the restored file has no name until it is
  // in place, where the file system allows it: killed, a job leaves nothing beside the target.
  m_sigBytes = IsLight() ? std::make_shared<std::string>() : nullptr;
  BuildRestorePipeline(&m_crc, inflate, inflate ? downloaded * kInflateRatio + kInflateSlack : downloaded,
                       m_targetPath, m_storage->GetTempPath(), &m_storage->GetSigCache(),
                       !m_download || m_download->IsLatest(), built, m_owner, downloaded, m_sigBytes,
                       &m_targetFolder, m_expectedCrc >= 0 ? &m_restoredCrc : nullptr, m_storage->GetEnv());
  m_targetFolder = qb::platform::UserFolder();
  m_pipeline = std::move(built.head);
  m_outputSink = built.outputSink;
  // The restored file is synced as the pipeline finishes: before the job moves it over its
  // target, and before its file records the check that a restart after a power cut trusts.
  // A light job has no file: its restored file is synced before it replaces one, and else by
  // whoever records the restore, with the others of its file system.
  if (IsLight() && m_outputSink->IsUnnamed()) m_outputSink->SetSyncOnFinish(false);
  m_sigSink = built.sigSink;
  m_outputSink->SetSpaceReserve(SpaceReserve());
  if (m_sigSink) m_sigSink->SetSpaceReserve(SpaceReserve());
  m_outputPath = m_outputSink->GetPath();
  m_sigPath = m_sigSink ? m_sigSink->GetPath() : std::string();
  if (m_outputSink->GetFile() < 0 || (m_sigSink && m_sigSink->GetFile() < 0)) {
    const int err = m_outputSink->GetFile() < 0 ? m_outputSink->GetLastError() : m_sigSink->GetLastError();
    tbdprintf(TB_ERROR, "CRemoteDownloadJob::SetupPipeline jobid: %s failed creating: %s err: %d\n", jobId.c_str(),
              m_outputSink->GetFile() < 0 ? m_targetPath.c_str() : m_sigPath.c_str(), err);
    SetNativeError(err);
    return rcIOError;
  }
  if (!InputOpen()) {
    SetNativeError(errno);
    tbdprintf(TB_ERROR, "CRemoteDownloadJob, can't open temp file for pipeline jobid: %s\n", jobId.c_str());
    return rcIOError;
  }
  m_pipelineBytes = 0;
  m_lastPercent = -1;
  return rcOk;
}

void CRemoteDownloadJob::ClosePipeline() {
  if (m_pipeline) m_pipeline->Close();
  CloseInput();
  // The files now belong to the job's paths.
  if (m_outputSink && m_outputSink->IsUnnamed()) {
    m_outputMade = m_outputSink->Made();
    m_outputFile = m_outputSink->DetachUnnamed(m_outputFolder);
  } else if (m_outputSink) {
    m_outputSink->Detach(m_outputFolder);
  }
  if (m_sigSink) DetachTempFile(*m_sigSink);
  m_pipeline.reset();
  m_outputSink = nullptr;
  m_sigSink = nullptr;
}

bool CRemoteDownloadJob::WriteRsyncSigHeader() {
  if (m_sigBytes && m_download && m_sigBytes->size() >= kSigHeaderSize) {
    m_sigBytes->replace(0, kSigHeaderSize, CRsyncSigCache::MakeHeader(kSigHashCrc32, m_download->GetOrigHash()));
    return true;
  }
  if (!m_sigSink) return true;
  if (m_sigSink->GetFile() < 0) {
    tbdprintf(TB_ERROR, "CRemoteDownloadJob::WriteRsyncSigHeader, no file obj\n");
    return false;
  }
  if (!m_download) {
    tbdprintf(TB_ERROR, "CRemoteDownloadJob::WriteRsyncSigHeader, no download obj\n");
    return false;
  }
  return CRsyncSigCache::WriteHeader(m_sigSink->GetFile(), kSigHashCrc32, m_download->GetOrigHash());
}

int32_t CRemoteDownloadJob::OnPipeline(bool& more) {
  more = false;
  if (!m_pipeline || !InputOpen()) return rcInternal;
  int32_t code = rcUnknown;
  CPerfTimer timer(*m_clock);
  timer.Start();
  // A step that no pause follows takes a larger block.
  const size_t blockBytes = PipelineStepBytes();
  uint8_t* block = Block(blockBytes);
  const ssize_t n = ReadInput(block, blockBytes);
  bool ok = false;
  if (n > 0) {
    ok = m_pipeline->Write(block, 0, static_cast<size_t>(n));
  } else if (n == 0) {
    ok = m_pipeline->Finish();
  } else {
    SetNativeError(errno);
  }
  if (ok) {
    m_pipelineBytes += n;
    Progress();
    MaybeSendClientProgress();
    code = rcOk;
    if (n == static_cast<ssize_t>(kJobBlockSize)) {
      const uint32_t elapsed = timer.GetElapsed();
      if (elapsed <= kMaxPipelineSampleUs) m_blockTimes.Add(elapsed);
    }
    if (n == 0) {
      if (m_expectedSize >= 0 && m_outputSink && m_outputSink->GetPosition() != m_expectedSize) {
        // Not the version asked for: it never reaches the target, and its files go with the job.
        tbdprintf(TB_ERROR, "CRemoteDownloadJob::OnPipeline jobid: %s restored %" PRId64 " bytes, the version asked "
                  "for holds %" PRId64 "\n", JobIdText().c_str(), m_outputSink->GetPosition(), m_expectedSize);
        code = rcFinishBitsInvalid;
      } else if (m_expectedCrc >= 0 && m_restoredCrc != static_cast<uint32_t>(m_expectedCrc)) {
        // Another version of that size: the server's own check of its stream cannot tell.
        tbdprintf(TB_ERROR, "CRemoteDownloadJob::OnPipeline jobid: %s restored bytes have crc %X, the version asked "
                  "for %X\n", JobIdText().c_str(), m_restoredCrc, static_cast<uint32_t>(m_expectedCrc));
        code = rcFinishBitsInvalid;
      } else if (WriteRsyncSigHeader()) {
        SendClientProgress("dlPipeline", true);
        SetState(rjsFinishing);
      } else {
        code = rcIOError;
      }
    }
  } else {
    FailPipeline(n);
    code = rcIOError;
  }
  SetCode(code);
  more = code == rcOk;
  if (code != rcOk || GetJobState() == rjsFinishing) ClosePipeline();
  if (code != rcOk) {
    SendClientProgress("dlPipeline", true);
    SetResult(jrFailed);
  }
  return GetCode();
}

void CRemoteDownloadJob::CacheSig() {
  if (m_sigBytes && !m_sigBytes->empty()) {
    if (const int err = m_storage->GetSigCache().StoreSigBytes(*m_sigBytes, m_targetPath); err != 0) {
      tbdprintf(TB_ERROR, "CRemoteDownloadJob::CacheSig failed MoveFileEx jobid: %s err: %u\n", JobIdText().c_str(),
                static_cast<unsigned>(err));
    }
    m_sigBytes.reset();
    return;
  }
  if (m_sigPath.empty()) return;
  const int err = m_storage->GetSigCache().StoreSig(m_sigPath, m_targetPath);
  if (err != 0) {
    tbdprintf(TB_ERROR, "CRemoteDownloadJob::CacheSig failed MoveFileEx jobid: %s err: %u\n", JobIdText().c_str(),
              static_cast<unsigned>(err));
    DeleteJobTempFile(m_storage, m_sigPath);
  }
  m_sigPath.clear();
}

int32_t CRemoteDownloadJob::OnFinishing(bool& more) {
  more = false;
  const std::string jobId = JobIdText();
  tbdprintf(TbVerbose(), "CRemoteDownloadJob::OnFinishing jobid: %s\n", jobId.c_str());
  if (!m_download) {
    SetResult(jrFailed);
    SetCode(rcInternal);
    return rcInternal;
  }
  if (m_download->GetHash() != m_crc) {
    tbdprintf(TB_ERROR, "CRemoteDownloadJob::OnFinishing jobid: %s failed crc.  servercrc: %X mycrc: %X\n",
              jobId.c_str(), m_download->GetHash(), m_crc);
    SetResult(jrFailed);
    SetCode(rcFinishBitsInvalid);
    return rcFinishBitsInvalid;
  }
  CacheSig();
  bool unsynced = false;
  const int err = m_outputFile.IsOpen()
                      ? CRestoreFileSink::LinkIntoPlace(m_outputFolder, m_outputFile.Get(), m_targetPath,
                                                        IsLight() ? &unsynced : nullptr)
                      : CRestoreFileSink::MoveIntoPlace(m_outputFolder, m_outputPath, m_targetPath);
  if (err == 0) {
    m_outputPath.clear();
    if (unsynced) {
      CTBCritSec hold(GetJobLock());
      m_unsyncedFile = std::make_shared<const CUnsyncedFile>(
          CUnsyncedFile{std::move(m_outputFile), m_outputMade.st_dev, m_outputMade.st_mode});
    }
    m_outputFile.Close();
    SetCode(rcOk);
    SetResult(jrCompletedOk);
    tbdprintf(TbVerbose(), "CRemoteDownloadJob::OnFinishing jobid: %s Finished.\n", jobId.c_str());
  } else {
    tbdprintf(TB_ERROR, "CRemoteDownloadJob::OnFinishing failed MoveFileEx jobid: %s err: %u\n", jobId.c_str(),
              static_cast<unsigned>(err));
    SetNativeError(err);
    SetResult(jrFailed);
    SetCode(rcIOError);
  }
  return GetCode();
}

std::shared_ptr<const CUnsyncedFile> CRemoteDownloadJob::GetUnsyncedFile() {
  CTBCritSec hold(GetJobLock());
  return m_unsyncedFile;
}

void CRemoteDownloadJob::Stop() {
  tbdprintf(TB_INFO, "CRemoteDownloadJob::Stop jobid: %s\n", JobIdText().c_str());
  m_stopResult = GetResult();
  SetResult(jrStopped);
  Publish();
}

void CRemoteDownloadJob::Cancel() {
  tbdprintf(TB_INFO, "CRemoteDownloadJob::Cancel jobid: %s\n", JobIdText().c_str());
  const int32_t state = GetJobState();
  // Once the download was finished the server holds no transfer to abandon.
  if (m_download && state < rjsPipeline) {
    bool more = false;
    m_download->Finish(more, 1);
  }
  if (state == rjsPipeline || state == rjsFinishing) SendClientProgress("dlPipeline", true);
  SetResult(jrCancelled);
  SetCode(rcOk);
  Publish();
}

void CRemoteDownloadJob::Abort() {
  tbdprintf(TB_INFO, "CRemoteDownloadJob::Abort jobid: %s\n", JobIdText().c_str());
  Cancel();
  SetResult(jrAborted);
  SetCode(rcOk);
}

int32_t CRemoteDownloadJob::ReStart() {
  const int32_t state = GetJobState();
  tbdprintf(TB_INFO, "CRemoteDownloadJob::ReStart jobid: %s state: %s\n", JobIdText().c_str(),
            GetRestoreJobStateName(state));
  if (GetResult() != jrStopped) return 1;
  SetResult(m_stopResult);
  int32_t code = 1;
  switch (state) {
    case rjsNone:
    case rjsFinishing:
      code = rcOk;
      break;
    case rjsStartingDownload:
      code = m_download ? m_download->ReStart() : rcOk;
      break;
    case rjsDownloadingChunks:
    case rjsFinishingDownload:
      code = m_download ? m_download->ReStart() : rcInternal;
      break;
    case rjsPipeline:
      if (m_justLoaded) {
        code = m_storage ? SetupPipeline() : rcInternal;
      } else if (m_pipeline && InputOpen()) {
        const int64_t length = InputLength();
        tbdprintf(TB_INFO, "   pipeline pct: %3.0f (%" PRId64 " of %" PRId64 ")\n",
                  length > 0 ? static_cast<double>(m_pipelineBytes) * 100.0 / static_cast<double>(length) : 0.0,
                  m_pipelineBytes, length);
        code = rcOk;
      } else {
        tbdprintf(TB_ERROR, "restart with missing pipeline or input\n");
        code = rcInternal;
      }
      break;
    default:
      break;
  }
  m_justLoaded = false;
  if (code != rcOk) {
    Cancel();
    SetResult(jrFailed);
    SetCode(code);
  } else {
    SetResult(jrRunning);
  }
  tbdprintf(TB_INFO, "  restart code: %s\n", GetResultCodeName(code));
  Publish();
  return code;
}

void CRemoteDownloadJob::OnMessage(CMessage* message) {
  TakeServerProgress(message, rjsStartingDownload, m_serverDone, m_serverTotal);
}

void CRemoteDownloadJob::OnDeSerialized(CJobBackupClient* client) {
  m_justLoaded = true;
  m_readBack = true;
  m_client = client;
  m_storage = client ? client->GetJobStorage() : nullptr;
  // Only a file of the storage connection's own temporary folder is the job's to delete.
  if (IsJobTempFile(m_storage, m_loadedTempPath)) m_downloaded.SetPath(m_loadedTempPath);
  if (m_download && m_storage) {
    m_download->Reattach(client, &m_storage->GetMessenger(), GetId());
    AttachDownload();
  }
  if (GetResult() != jrStopped) {
    tbdprintf(TB_INFO, "CRemoteDownloadJob:OnDeSerialized jobid: %s did not shut down cleanly, cleaning up\n",
              JobIdText().c_str());
    SetResult(jrStopped);
  }
  // A download that was held in memory names no file: it is taken again.
  if (m_download && m_download->GetPath().empty() && GetJobState() <= rjsPipeline && m_storage) {
    tbdprintf(TB_INFO, "CRemoteDownloadJob:OnDeSerialized jobid: %s its download was held in memory: taking it again\n",
              JobIdText().c_str());
    TakeDownloadAgain();
  }
  // A restored file that had no name went with the process that made it: it is made again.
  if (GetJobState() == rjsFinishing && m_outputPath.empty()) {
    tbdprintf(TB_INFO, "CRemoteDownloadJob:OnDeSerialized jobid: %s its restored file had no name: making it again\n",
              JobIdText().c_str());
    SetState(rjsPipeline);
  }
  // Before the check the restored file and the signature are made again from the download.
  if (GetJobState() <= rjsPipeline) DeleteOutputFiles();
  Publish();
}

void CRemoteDownloadJob::OnWorkFilesUntrusted() {
  if (GetJobState() < rjsDownloadingChunks || !m_storage) return;
  tbdprintf(TB_INFO,
            "CRemoteDownloadJob::OnWorkFilesUntrusted jobid: %s work files are from before the machine restarted: "
            "taking the download again\n",
            JobIdText().c_str());
  TakeDownloadAgain();
}

void CRemoteDownloadJob::TakeDownloadAgain() {
  DeleteOutputFiles();
  {
    CTBCritSec hold(GetJobLock());
    m_download.reset();
  }
  // The next start makes a new "qbr" file.
  m_downloaded.SetPath(std::string());
  m_loadedTempPath.clear();
  m_crc = 0;
  SetState(rjsStartingDownload);
}

bool CRemoteDownloadJob::UsesFile(const std::string& path) {
  return !path.empty() &&
         (path == m_outputPath || path == m_sigPath || path == m_downloaded.GetPath() || path == m_loadedTempPath);
}

void CRemoteDownloadJob::Serialize(CJobFileWriter& file) {
  file.WriteHeader(GetTypeName(), kFileVersion);
  CBackupJob::Serialize(file);
  int64_t serverDone;
  int64_t serverTotal;
  {
    CTBCritSec hold(GetJobLock());
    serverDone = m_serverDone;
    serverTotal = m_serverTotal;
  }
  file.WriteString("copy", m_targetPath);
  file.WriteString("temp", m_downloaded.GetPath().empty() ? m_loadedTempPath : m_downloaded.GetPath());
  file.WriteInt64("version", m_version);
  file.WriteInt("state", GetJobState());
  file.WriteString("tpath", m_outputPath);
  file.WriteInt("stopresult", m_stopResult);
  file.WriteString("tsigpath", m_sigPath);
  file.WriteHex("hash", m_crc);
  file.WriteInt64("serverstartn", serverDone);
  file.WriteInt64("serverstartm", serverTotal);
  file.WriteInt("hasdownload", m_download ? 1 : 0);
  if (m_download) m_download->Serialize(file);
  file.WriteInt("owneruid", m_owner.uid);
  file.WriteInt("ownergid", m_owner.gid);
  file.WriteInt("ownermode", m_owner.mode);
  file.WriteInt64("expectsize", m_expectedSize);
  file.WriteInt("pathform", m_pathForm);
  file.WriteInt64("modtime", m_owner.modTime);
  file.WriteInt64("sourcecrc", m_expectedCrc);
}

bool CRemoteDownloadJob::Deserialize(CJobFileReader& file, int32_t version) {
  file.SetLegacyEscapes(version < kFirstLineTextVersion);
  if (!CBackupJob::Deserialize(file, version)) return false;
  std::string downloaded;
  int32_t state = 0;
  if (!file.ReadString(m_targetPath) || !file.ReadString(downloaded) || !file.ReadInt64(m_version) ||
      !file.ReadInt(state)) {
    return false;
  }
  m_loadedTempPath = downloaded;
  {
    CTBCritSec hold(GetJobLock());
    m_state = state;
  }
  if (version >= 2 && !file.ReadString(m_outputPath)) return false;
  if (version >= 3 && (!file.ReadInt(m_stopResult) || !file.ReadString(m_sigPath) || !file.ReadHex(m_crc))) {
    return false;
  }
  if (version >= 4) {
    int64_t serverDone = 0;
    int64_t serverTotal = 0;
    if (!file.ReadInt64(serverDone) || !file.ReadInt64(serverTotal)) return false;
    CTBCritSec hold(GetJobLock());
    m_serverDone = serverDone;
    m_serverTotal = serverTotal;
  }
  int32_t hasDownload = 0;
  if (!file.ReadInt(hasDownload)) return false;
  if (hasDownload == 1) {
    m_download.reset(new CFileDownload());
    if (!m_download->Deserialize(file, version)) {
      m_download.reset();
      return false;
    }
  }
  // Files before version 5 name no owner: the folder's owner keeps new files.
  if (version >= 5 && (!file.ReadInt(m_owner.uid) || !file.ReadInt(m_owner.gid))) return false;
  // Nor before version 6 a mode: new files get 0600.
  if (version >= 6 && !file.ReadInt(m_owner.mode)) return false;
  // Nor before version 7 the size and form asked for (any size, the current form first) and
  // the version's time (the file keeps the time of the restore).
  if (version >= 7 && (!file.ReadInt64(m_expectedSize) || !file.ReadInt(m_pathForm) ||
                       !file.ReadInt64(m_owner.modTime))) {
    return false;
  }
  // Nor before version 8 the CRC of the version asked for (any).
  if (version >= 8 && !file.ReadInt64(m_expectedCrc)) return false;
  if (m_download && m_pathForm >= 0) m_download->AskUnderForm(m_pathForm == 1);
  Publish();
  return true;
}

}  // namespace QuilletBackup_Client
