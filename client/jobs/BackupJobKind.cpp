/*
 * Turns state numbers into names by array index, and names into stages by a search that covers the
 * names of both job generations.
 */
#include "client/jobs/BackupJobKind.h"

#include <array>
#include <utility>

namespace QuilletBackup_Client {

const char* GetBackupJobStateName(int32_t state) {
  static constexpr std::array<const char*, 11> kNames = {
      "WillBackup",      "ulCopy",          "SettingUp",          "IGettingSig",      "ulPipeline", "StartingUpload",
      "UploadingChunks", "FinishingUpload", "CompletingTransfer", "CacheingRsyncSig", "Finished",
  };
  if (state < 0 || static_cast<size_t>(state) >= kNames.size()) return "???";
  return kNames[static_cast<size_t>(state)];
}

BackupStage GetBackupStage(const std::string& stateName) {
  // The first generation's names, then the second's where they differ.
  static const std::pair<const char*, BackupStage> kStages[] = {
      {"ulCopy", BackupStage::Copy},
      {"ulPipeline", BackupStage::Pipeline},
      {"UploadingChunks", BackupStage::UploadingChunks},
      {"FinishingUpload", BackupStage::FinishingUpload},
      {"MakingCopy", BackupStage::Copy},
      {"Pipeline", BackupStage::Pipeline},
  };
  for (const auto& [name, stage] : kStages) {
    // The match is exact, case included; a state without a row, such as "SettingUp", ends as
    // Other.
    if (stateName == name) return stage;
  }
  return BackupStage::Other;
}

}  // namespace QuilletBackup_Client
