// A backup job's pipeline while it runs: the elements built for the job (the head owns them,
// the sinks among them), the input it reads a block a step, the bytes read so far and the
// words the CRC-32s are computed into (partly on the pipeline's own thread; read once it has
// finished). Once closed, the output files belong to the paths the job's data source keeps.
// Used by one job on the thread that steps it only ("jobsched", or the side thread that runs
// a light job); not thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "client/jobs/CSampleRing.h"
#include "common/CPerfTimer.h"
#include "platform/FreeSpace.h"

namespace QuilletBackup_Client {

struct CBackupPipelineConfig;
class CPipelineElement;
class CRsyncSigCache;
class CRsyncDeltaFilter;
class CTempFileSink;
class CUnbufferedFile;

class CBackupPipelineRun {
 public:
  CBackupPipelineRun();
  ~CBackupPipelineRun();
  CBackupPipelineRun(const CBackupPipelineRun&) = delete;
  CBackupPipelineRun& operator=(const CBackupPipelineRun&) = delete;

  // Builds the pipeline of config, its CRC-32s computed into the words below: a delta against
  // the cached signature of path (delta), or a full backup (also when no signature can be
  // loaded); its output files held to reserve as they grow. Whether it is full; uploadBytes
  // takes the upload's bytes when they are made in memory. Nothing is read yet.
  bool Build(CBackupPipelineConfig& config, bool delta, const std::string& path, CRsyncSigCache& cache,
             const qb::platform::FreeSpaceReserve& reserve, std::shared_ptr<std::string>& uploadBytes);
  // Takes elements built elsewhere; head owns them.
  void Adopt(std::unique_ptr<CPipelineElement> head, CTempFileSink* uploadSink);
  bool IsBuilt() const { return m_head != nullptr; }
  CTempFileSink* UploadSink() const { return m_uploadSink; }
  CTempFileSink* SigSink() const { return m_sigSink; }
  // Whether every output file could be created.
  bool OutputsOpen() const;
  // Whether the delta found the file as the server holds it.
  bool IsWholeFileCopy() const;

  // The word a pipeline built elsewhere computes the upload's CRC-32 into.
  uint32_t* UploadCrcWord() { return &m_uploadCrc; }
  // The CRC-32s, once the pipeline has finished.
  uint32_t SourceCrc() const { return m_sourceCrc; }
  uint32_t UploadCrc() const { return m_uploadCrc; }

  // Takes the input to read (null: none could be opened).
  void SetInput(std::unique_ptr<CUnbufferedFile> input);
  bool HasInput() const { return m_input != nullptr; }
  // Reads up to bytes from the input and writes them on, or at its end finishes the pipeline.
  // The bytes read (0 at the end), or -1 when the read failed (errno). ok: the pipeline took
  // them. The time of a full step taken is kept, as clock tells it.
  int64_t Step(unsigned bytes, bool& ok, CPerfTimerMgr& clock);
  // The times of the last full steps (microseconds).
  const CSampleRing& StepTimes() const { return m_times; }
  // Bytes read so far.
  int64_t BytesRead() const { return m_bytesRead; }
  // After a failed step: closes the pipeline (the signature's sink is written on a thread of its
  // own until then) and gives the error of the first sink that failed (0 when none did),
  // traced under className and jobId when it was refused for the reserve.
  int OnFailedStep(const char* className, const std::string& jobId);
  // Fills the header of the new signature's file with the upload's CRC-32; false (traced
  // under className) when there is none.
  bool WriteSigHeader(const char* className, uint16_t hashType, uint32_t uploadCrc);

  // Closes the pipeline and lets go of it; the output files stay for the job's paths.
  void Close();
  // Lets go of the pipeline and its input, to be built again; keepOutputs leaves the output
  // files on disk.
  void Drop(bool keepOutputs);

 private:
  // Lets go of the elements; keepOutputs detaches the output files first, so they stay.
  void Release(bool keepOutputs);

  std::unique_ptr<CPipelineElement> m_head;
  CTempFileSink* m_uploadSink = nullptr;  // "qbc": compressed or delta output
  CTempFileSink* m_sigSink = nullptr;     // "qbs": the new signature
  CRsyncDeltaFilter* m_deltaFilter = nullptr;
  std::unique_ptr<CUnbufferedFile> m_input;
  int64_t m_bytesRead = 0;
  uint32_t m_sourceCrc = 0;
  uint32_t m_uploadCrc = 0;
  CSampleRing m_times{kPipelineRingSize};
};

}  // namespace QuilletBackup_Client
