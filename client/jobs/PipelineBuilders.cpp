#include "client/jobs/PipelineBuilders.h"

#include "client/jobs/CDeflateFilter.h"
#include "client/jobs/CParallelDeflateFilter.h"
#include "client/jobs/CParallelSigFilter.h"
#include "client/jobs/CPipelineThread.h"
#include "client/jobs/CRsyncSigCache.h"
#include "client/jobs/FileOpenModes.h"
#include "trace/Trace.h"

namespace QuilletBackup_Client {

namespace {

constexpr int kBlockBuffer = 8192;
constexpr int kDeflateBuffer2 = 4194304;
constexpr int kRsyncBuffer2 = 4096;
constexpr int kRulesBuffer = 4096;

// Up to this size a source's signature costs less than starting a thread for it.
constexpr int64_t kInlineSignatureMax = 1048576;
// Above this size a source is deflated and signed on worker threads, a segment each.
constexpr int64_t kParallelWorkMin = 4 << 20;

bool WorthWorkers(const CBackupPipelineConfig& config) { return config.sourceSize > kParallelWorkMin; }

int DeflateBufferFor(int generation) { return generation == 2 ? kDeflateBuffer2 : kBlockBuffer; }
int RsyncBufferFor(int generation) { return generation == 2 ? kRsyncBuffer2 : kBlockBuffer; }

// rsync signature -> 10-byte header placeholder -> sink; the signature made on worker threads
// when parallel.
std::unique_ptr<CPipelineElement> SignatureInto(int rsyncBuffer, std::unique_ptr<CPipelineElement> sink,
                                                bool parallel = false) {
  auto header = std::make_unique<CHeaderCreator>(kSigHeaderReserve, std::move(sink));
  if (parallel) {
    return std::make_unique<CParallelSigFilter>(std::move(header), kSigBlockLength, kSigStrongSumLength,
                                                CParallelSigFilter::DefaultWorkers(), "qbsignature");
  }
  return std::make_unique<CRsyncSigFilter>(std::move(header), kSigBlockLength,
                                           kSigStrongSumLength, rsyncBuffer);
}

// rsync signature -> 10-byte header placeholder -> "qbs" temporary file.
std::unique_ptr<CPipelineElement> MakeSignatureChain(int rsyncBuffer, const std::string& tempFolder,
                                                     CTempFileSink*& sigSink, bool parallel = false) {
  auto sink = std::make_unique<CTempFileSink>(nullptr, "qbs", tempFolder, false);
  sink->SetSyncOnFinish(false);
  sigSink = sink.get();
  return SignatureInto(rsyncBuffer, std::move(sink), parallel);
}

// The signature chain of a backup, on a thread of its own beside the data branch unless the
// source is small; a CRC of the source's bytes (when given) is taken there too, in front of
// the signature.
std::unique_ptr<CPipelineElement> MakeBackupSignatureChain(int rsyncBuffer, const CBackupPipelineConfig& config,
                                                           CTempFileSink*& sigSink, uint32_t* sourceBytesCrc) {
  std::unique_ptr<CPipelineElement> chain =
      config.sigBytes ? SignatureInto(rsyncBuffer, std::make_unique<CMemorySink>(config.sigBytes))
                      : MakeSignatureChain(rsyncBuffer, config.tempFolder, sigSink, WorthWorkers(config));
  if (sourceBytesCrc) chain = std::make_unique<CCRCPipelineElement>(sourceBytesCrc, std::move(chain));
  if (config.sourceSize >= 0 && config.sourceSize <= kInlineSignatureMax) return chain;
  return std::make_unique<CPipelineThread>(std::move(chain), "qbsignature");
}

// [deflate ->] "qbc" temporary file (or the bytes in memory) -> upload CRC.
std::unique_ptr<CPipelineElement> MakeUploadChain(const CBackupPipelineConfig& config,
                                                  CTempFileSink*& uploadSink) {
  auto crc = std::make_unique<CCRCPipelineElement>(config.uploadCrc);
  std::unique_ptr<CPipelineElement> sink;
  if (config.uploadBytes) {
    sink = std::make_unique<CMemorySink>(config.uploadBytes, std::move(crc));
  } else {
    auto file = std::make_unique<CTempFileSink>(std::move(crc), "qbc", config.tempFolder, false);
    file->SetSyncOnFinish(false);
    uploadSink = file.get();
    sink = std::move(file);
  }
  if (!config.compress) return sink;
  if (WorthWorkers(config)) {
    return std::make_unique<CParallelDeflateFilter>(std::move(sink), Z_DEFAULT_COMPRESSION,
                                                    CParallelSegmentFilter::DefaultWorkers(), "qbdeflate");
  }
  return std::make_unique<CDeflateFilter>(std::move(sink), DeflateBufferFor(config.generation), Z_DEFAULT_COMPRESSION);
}

}  // namespace

uint64_t RsyncSignatureBytes(int64_t sourceSize) {
  // Our header, the signature's own (magic, block length, strong-sum length), then a weak
  // and a strong sum per block.
  constexpr uint64_t kSigFileHeader = 12;
  const uint64_t size = sourceSize > 0 ? static_cast<uint64_t>(sourceSize) : 0;
  const uint64_t blocks = (size + kSigBlockLength - 1) / kSigBlockLength;
  return kSigHeaderReserve + kSigFileHeader + blocks * (4 + kSigStrongSumLength);
}

void BuildFullBackupPipeline(const CBackupPipelineConfig& config, CBackupPipeline& out) {
  if (config.sourceCrc) *config.sourceCrc = 0;
  if (config.uploadCrc) *config.uploadCrc = 0;
  out = CBackupPipeline();
  out.isFull = true;
  const int rsyncBuffer = RsyncBufferFor(config.generation);
  if (!config.compress) {
    // The source is the upload: its CRC is the upload CRC, taken beside the signature.
    out.head = MakeBackupSignatureChain(rsyncBuffer, config, out.sigSink, config.uploadCrc);
    return;
  }
  uint32_t* sourceCrc = config.generation != 2 ? config.sourceCrc : nullptr;
  auto sigChain = MakeBackupSignatureChain(rsyncBuffer, config, out.sigSink, sourceCrc);
  out.head = std::make_unique<CPipelineTee>(MakeUploadChain(config, out.uploadSink), std::move(sigChain));
  out.uploadBytes = config.uploadBytes;
}

void BuildDeltaBackupPipeline(const CBackupPipelineConfig& config, const std::string& sourcePath,
                              CRsyncSigCache& cache, CBackupPipeline& out) {
  if (config.sourceCrc) *config.sourceCrc = 0;
  if (config.uploadCrc) *config.uploadCrc = 0;
  out = CBackupPipeline();
  CTempFileSink* uploadSink = nullptr;
  std::unique_ptr<CPipelineElement> uploadChain = MakeUploadChain(config, uploadSink);
  auto delta = std::make_unique<CRsyncDeltaFilter>(
      std::move(uploadChain), RsyncBufferFor(config.generation), sourcePath, &cache);
  if (!delta->IsValid()) {
    tbdprintf(TB_WARN, "%s jobid: %s missing or invalid rsync sig\n",
              config.generation == 2 ? "CRemoteBackupJob2" : "CRemoteBackupJob",
              config.jobId.c_str());
    delta.reset();
    cache.DeleteSig(sourcePath);
    BuildFullBackupPipeline(config, out);
    return;
  }
  out.uploadSink = uploadSink;
  out.uploadBytes = config.uploadBytes;
  out.deltaFilter = delta.get();
  out.isFull = false;
  uint32_t* sourceCrc = config.generation != 2 ? config.sourceCrc : nullptr;
  auto sigChain = MakeBackupSignatureChain(RsyncBufferFor(config.generation), config, out.sigSink, sourceCrc);
  out.head = std::make_unique<CPipelineTee>(std::move(delta), std::move(sigChain));
}

void BuildRestorePipeline(uint32_t* restoreCrc, bool inflate, uint64_t maxOutput, const std::string& targetPath,
                          const std::string& tempFolder, CRsyncSigCache* cache, bool isLatest,
                          CRestorePipeline& out, const CRestoreOwner& owner, uint64_t inputBytes,
                          const std::shared_ptr<std::string>& sigBytes, qb::platform::UserFolder* targetFolder,
                          uint32_t* restoredCrc, qb::platform::Env& env) {
  out = CRestorePipeline();
  auto output =
      std::make_unique<CRestoreFileSink>(nullptr, targetPath, owner, true, targetFolder, env);
  out.outputSink = output.get();
  std::unique_ptr<CPipelineElement> fileSide = std::move(output);
  // The signature describes the restored file's own bytes, so it is taken after inflate.
  if (cache && isLatest && !cache->HasSig(targetPath)) {
    std::unique_ptr<CPipelineElement> sigChain =
        sigBytes ? SignatureInto(kBlockBuffer, std::make_unique<CMemorySink>(sigBytes))
                 : MakeSignatureChain(kBlockBuffer, tempFolder, out.sigSink,
                                      inputBytes > static_cast<uint64_t>(kInlineSignatureMax));
    fileSide = std::make_unique<CPipelineTee>(std::move(fileSide), std::move(sigChain));
  }
  if (maxOutput != kNoOutputCap) fileSide = std::make_unique<CSizeLimitElement>(maxOutput, std::move(fileSide));
  // A large file is written on a thread of its own, beside the inflate, in whole aligned
  // pieces: inflate's output ends wherever its input does, and a write that covers part of a
  // new page has the kernel clear that page first.
  if (inputBytes > static_cast<uint64_t>(kInlineSignatureMax)) {
    fileSide = std::make_unique<CPipelineThread>(std::move(fileSide), "qbrestore");
  }
  if (restoredCrc) fileSide = std::make_unique<CCRCPipelineElement>(restoredCrc, std::move(fileSide));
  if (inflate) fileSide = std::make_unique<CInflateFilter>(std::move(fileSide), kBlockBuffer);
  out.head = std::make_unique<CCRCPipelineElement>(restoreCrc, std::move(fileSide));
}

void BuildClientInfoPipeline(const std::string& tempFolder, uint32_t* uploadCrc,
                             std::unique_ptr<CPipelineElement>& head, CTempFileSink*& uploadSink) {
  CBackupPipelineConfig config;
  config.compress = true;
  config.tempFolder = tempFolder;
  config.uploadCrc = uploadCrc;
  head = MakeUploadChain(config, uploadSink);
}

std::unique_ptr<CPipelineReceiver> CreateListingReceiver(const std::string& listingPath, uint64_t maxBytes) {
  auto sink = std::make_unique<CFileSink>(nullptr, listingPath, modeCreate | modeWrite | typeBinary);
  auto limit = std::make_unique<CSizeLimitElement>(maxBytes, std::move(sink));
  auto inflate = std::make_unique<CInflateFilter>(std::move(limit), kBlockBuffer);
  return std::make_unique<CPipelineReceiver>(std::move(inflate), kBlockBuffer);
}

std::unique_ptr<CPipelineReceiver> CreateRulesReceiver(const std::string& tempFolder,
                                                       CTempFileSink*& rulesSink) {
  auto sink = std::make_unique<CTempFileSink>(nullptr, "qtr", tempFolder, false);
  rulesSink = sink.get();
  auto limit = std::make_unique<CSizeLimitElement>(kMaxRulesFileBytes, std::move(sink));
  auto inflate = std::make_unique<CInflateFilter>(std::move(limit), kRulesBuffer);
  return std::make_unique<CPipelineReceiver>(std::move(inflate), kRulesBuffer);
}

}  // namespace QuilletBackup_Client
