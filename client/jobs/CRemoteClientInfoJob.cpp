/*
 * Fits one small upload into the steps of the first-generation backup job by replacing three of
 * them. SetupPipeline builds the deflating pipeline and hands its temporary file to the job as the
 * file to upload. The signature step becomes the successful end of the job, and an unknown
 * transfer becomes its failure.
 */
#include "client/jobs/CRemoteClientInfoJob.h"

#include "client/jobs/CFileSink.h"
#include "client/jobs/CJobStorage.h"
#include "client/jobs/CPipelineElement.h"
#include "client/jobs/PipelineBuilders.h"
#include "client/protocol/CFileVersion.h"
#include "trace/Trace.h"

namespace QuilletBackup_Client {

CRemoteClientInfoJob::CRemoteClientInfoJob() { SetType(jtClientInfo); }

CRemoteClientInfoJob::CRemoteClientInfoJob(const std::string& path, CJobStorage* storage, int forceShadow)
    : CRemoteBackupJob(path, kPriorityClientInfo, 1, storage, forceShadow) {
  SetType(jtClientInfo);
}

int32_t CRemoteClientInfoJob::SetupPipeline() {
  // Always the whole file, deflated; its CRC-32 is the upload's, as FinishTransfer carries it.
  m_hash = 0;
  m_origHash = 0;
  m_origHashType = kHashTypeCrc32;  // sent with its four bytes, as every first-generation upload
  m_compress = 1;
  m_isFull = 1;
  std::unique_ptr<CPipelineElement> head;
  CTempFileSink* sink = nullptr;
  BuildClientInfoPipeline(GetStorage()->GetTempPath(), GetPipeline().UploadCrcWord(), head, sink);
  // The sink is still read below, so it has to outlive this handover of the chain.
  GetPipeline().Adopt(std::move(head), sink);
  GetData().TakeUploadFile(sink->GetPath());
  SetType(jtClientInfo);
  // A temporary file that could not be created shows only here, as a negative descriptor.
  if (sink->GetFile() < 0) {
    tbdprintf(TB_ERROR, "CRemoteClientInfoJob::SetupPipeline jobid: %s failed creating temp file in: %s\n",
              JobIdText().c_str(), GetStorage()->GetTempPath().c_str());
    return rcBackupPipelineFailed;
  }
  return rcOk;
}

// Nothing is cached: this last step only records success, and more = false ends the stepping.
int32_t CRemoteClientInfoJob::OnCacheingRsyncSig(bool& more) {
  SetState(bjsFinished);
  more = false;
  SetResult(jrCompletedOk);
  SetCode(rcOk);
  return GetCode();
}

bool CRemoteClientInfoJob::OnUnknownTransfer() {
  tbdprintf(TB_INFO, "CRemoteClientInfoJob::OnUnknownTransfer xferid: %s jobid: %s - will terminate job.\n",
            GetXferId().c_str(), JobIdText().c_str());
  SetResult(jrFailed);
  SetCode(rcInternal);
  return false;
}

}  // namespace QuilletBackup_Client
