// The pipelines the jobs and item receivers build: full and delta backups (both generations),
// restores, the client-information report, the restore listing and the rules file. Each
// builder hands back the head, which owns every element, and plain pointers to the elements
// the job needs afterwards (valid while the head lives). Temporary files go only into the
// folders given. The backup pipelines make the new signature on a thread of their own
// (CPipelineThread); its elements may be used once the head has finished or closed. Not
// thread-safe; a pipeline belongs to one job.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "client/jobs/CFileSink.h"
#include "client/jobs/CPipelineElement.h"
#include "client/jobs/CPipelineReceiver.h"
#include "client/jobs/CRestoreFileSink.h"
#include "client/jobs/CRsyncFilter.h"

namespace QuilletBackup_Client {

class CRsyncSigCache;

// Signature chain settings shared by every pipeline.
constexpr int kSigBlockLength = 2048;
constexpr int kSigStrongSumLength = 8;
constexpr unsigned kSigHeaderReserve = 10;

// The bytes of the new signature of a source of sourceSize bytes, with its header.
uint64_t RsyncSignatureBytes(int64_t sourceSize);

struct CBackupPipelineConfig {
  int generation = 1;        // 1 the backup job, 2 the second-generation backup job
  bool compress = false;     // deflate the data to upload
  std::string tempFolder;    // the storage connection's temporary folder
  std::string jobId;         // for trace lines
  uint32_t* sourceCrc = nullptr;  // CRC-32 of the source file (first generation only)
  uint32_t* uploadCrc = nullptr;  // CRC-32 of the data to upload
  int64_t sourceSize = -1;        // the source's size when known; a small one keeps its
                                  // signature on the caller's thread, a big one is deflated
                                  // and signed on worker threads
  // When set (a small file's work held in memory), the data to upload and the new signature
  // go into these instead of "qbc" and "qbs" files.
  std::shared_ptr<std::string> uploadBytes;
  std::shared_ptr<std::string> sigBytes;
};

struct CBackupPipeline {
  std::unique_ptr<CPipelineElement> head;
  CTempFileSink* uploadSink = nullptr;       // "qbc"; null when the source is uploaded as it is
                                             // or the work is held in memory
  CTempFileSink* sigSink = nullptr;          // "qbs", the new signature; null in memory
  CRsyncDeltaFilter* deltaFilter = nullptr;  // null in a full backup
  bool isFull = true;
  std::shared_ptr<std::string> uploadBytes;  // the config's, when the upload is made in memory
};

// A full backup: when compressing, the source through deflate into "qbc", teed into a new
// signature whose thread also takes the source CRC (first generation). Without compression
// the source file itself is the upload and its CRC-32, taken beside the signature, is the
// upload CRC.
void BuildFullBackupPipeline(const CBackupPipelineConfig& config, CBackupPipeline& out);

// A delta backup against the cached signature of sourcePath, the source CRC (first generation)
// taken beside the new signature. When that signature is missing or
// cannot be loaded, traces it, deletes the cached signature and builds a full backup instead
// (isFull is then true).
void BuildDeltaBackupPipeline(const CBackupPipelineConfig& config, const std::string& sourcePath,
                              CRsyncSigCache& cache, CBackupPipeline& out);

constexpr uint64_t kNoOutputCap = UINT64_MAX;

struct CRestorePipeline {
  std::unique_ptr<CPipelineElement> head;
  CRestoreFileSink* outputSink = nullptr;  // hidden temporary file beside the target
  CTempFileSink* sigSink = nullptr;        // "qbs"; null when no signature is made
};

// A restore: CRC over the downloaded bytes, inflate when the data is stored compressed, then
// the restored file beside targetPath, refused past maxOutput bytes (kNoOutputCap: never). A new
// signature of the restored file's own bytes is made when a cache is given, the version is
// the latest and the cache holds none yet for targetPath; above a megabyte of downloaded
// inputBytes it is made on threads of its own (CParallelSigFilter), and the restored file is
// written on a thread of its own (CPipelineThread) whose elements may be used once the head
// has finished or closed. A new restored file
// belongs to owner when it is a user. The restored file has no name until it is moved into
// place, where the file system allows it, so that a process that ends meanwhile leaves nothing
// beside the target; a small file's restore that no job file keeps (light) puts the new
// signature into sigBytes instead of "qbs". targetFolder, when open on the
// target's folder, is taken over by the output sink. restoredCrc, when given, takes the
// CRC-32 of the restored bytes (after inflate). The restored file is written through env.
void BuildRestorePipeline(uint32_t* restoreCrc, bool inflate, uint64_t maxOutput, const std::string& targetPath,
                          const std::string& tempFolder, CRsyncSigCache* cache, bool isLatest,
                          CRestorePipeline& out, const CRestoreOwner& owner = {}, uint64_t inputBytes = 0,
                          const std::shared_ptr<std::string>& sigBytes = nullptr,
                          qb::platform::UserFolder* targetFolder = nullptr, uint32_t* restoredCrc = nullptr,
                          qb::platform::Env& env = qb::platform::Env::Default());

// The client-information report: deflate into "qbc", the file to upload, and the CRC-32 of
// that file's bytes into uploadCrc.
void BuildClientInfoPipeline(const std::string& tempFolder, uint32_t* uploadCrc,
                             std::unique_ptr<CPipelineElement>& head, CTempFileSink*& uploadSink);

// The most bytes a restore listing may inflate to: a catalogue of some millions of files.
constexpr uint64_t kMaxListingFileBytes = uint64_t{1} << 30;

// The restore listing item: inflate into the file at listingPath (created or truncated),
// refusing more than maxBytes.
std::unique_ptr<CPipelineReceiver> CreateListingReceiver(const std::string& listingPath,
                                                         uint64_t maxBytes = kMaxListingFileBytes);

// The most bytes a rules file may inflate to.
constexpr uint64_t kMaxRulesFileBytes = uint64_t{16} << 20;

// The rules item: inflate into a "qtr" temporary file in tempFolder, refusing more than
// kMaxRulesFileBytes; rulesSink receives the sink, whose file the caller detaches to keep it.
std::unique_ptr<CPipelineReceiver> CreateRulesReceiver(const std::string& tempFolder,
                                                       CTempFileSink*& rulesSink);

}  // namespace QuilletBackup_Client
