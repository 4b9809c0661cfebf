// The states of the backup job, their names, and what tells the two generations of the job
// apart in the steps they share. Constants and pure functions: thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace QuilletBackup_Client {

enum BackupJobState : int32_t {
  bjsWillBackup = 0,
  bjsCopy = 1,
  bjsSettingUp = 2,
  bjsGettingSig = 3,
  bjsPipeline = 4,
  bjsStartingUpload = 5,
  bjsUploadingChunks = 6,
  bjsFinishingUpload = 7,
  bjsCompletingTransfer = 8,
  bjsCacheingRsyncSig = 9,
  bjsFinished = 10,
};

// The name of a backup job state, "???" for any other value.
const char* GetBackupJobStateName(int32_t state);

// The stage of a backup job of either generation, told from its state's name: the numbers
// differ (state 1 copies in the first generation and asks the server in the second), the
// names do not.
enum class BackupStage { Other, Copy, Pipeline, UploadingChunks, FinishingUpload };
BackupStage GetBackupStage(const std::string& stateName);

// What tells the generations of the backup job apart in the steps they share. Both number
// their states alike from SettingUp on.
struct BackupJobKind {
  const char* className;                    // the class named in trace lines
  const char* typeName;                     // the job file's type word
  int32_t fileVersion;                      // the job file's format version
  int32_t firstLineTextVersion;             // the first version whose values are in CLineText's form
  int32_t firstOwnerUidVersion;             // the first version that keeps the copied file's uid
  const char* (*stateName)(int32_t state);  // "???" for an unknown state
  int32_t copyState;                        // the state that copies the file
  int32_t afterCopyState;                   // the state the finished copy leads to
  int generation;                           // 1 or 2: the backup pipelines built (CBackupPipelineConfig), and
                                            // the small differences of traces and codes
  unsigned blockSize;                       // bytes per copy and pipeline step
  unsigned unpacedBlockSize;                // bytes per pipeline step when no pause follows it (0: blockSize)
  int32_t firstWaitMs;                      // the pause after a step before any step time was sampled
  bool pacesChunksItself;                   // the scheduler does not pause between chunks
  bool reportsProgressToServer;             // ClientProgress messages
  bool asksShadowCopyDelay;                 // the host says whether a snapshot may be made yet
  bool readsInPlace;                        // a file to be read from a snapshot is read where it lies
                                            // while nothing writes it (ReadInPlace)
  bool checksDuplicateVersion;              // a file equal to the server's latest version is not sent
  bool unchangedFileCompletes;              // an empty delta ends CompletedOk (else Failed)
};

}  // namespace QuilletBackup_Client
