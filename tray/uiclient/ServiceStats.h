// The statistics the service reports to the user programs: the backup counts (message 19)
// and the restore progress (message 21), each in the order of its items. Plain values.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

struct BackupStats {
  int32_t files = 0;
  int32_t pendingReady = 0;
  int32_t pendingWaiting = 0;
  int32_t completed = 0;
  int32_t neverCompleted = 0;
  int64_t totalBytes = 0;
  int64_t backedUpBytes = 0;  // with the bytes already sent of the backup in progress
  int64_t waitingBytes = 0;
  std::string currentFile;  // of the backup in progress
  int32_t phase = 0;
  int32_t percent = 0;
  int32_t suspended = 0;
  int32_t failedFiles = 0;  // 1 when files failed too often
  // The disk scanner: its state (101 while its first walk runs), the files examined since the
  // walk began and the folder it is in.
  int32_t scanState = 0;
  int32_t scanFiles = 0;
  std::string scanFolder;
  int32_t serverLink = 0;   // a kServerLink value (BusMsgTypes.h); 0 from a service that does not tell
  // A file that waits for snapshots ("" for none) and the seconds until they may be used.
  std::string snapshotWaitFile;
  int32_t snapshotWaitSecs = 0;
  // The servers' minimum interval between two backups of a file (seconds); 0 when not told.
  int32_t minIntervalSecs = 0;

  bool operator==(const BackupStats&) const = default;
};

// The disk scanner's state while it walks for the first time (after the set-up, or through a
// folder just added): what was found so far is not all there is.
inline constexpr int32_t kScannerFirstWalk = 101;

inline bool IsFirstWalk(const BackupStats& stats) { return stats.scanState == kScannerFirstWalk; }

// The share of the bytes backed up, in percent: 100 when there is nothing to back up, never
// 100 while files still await backup.
inline int PercentBackedUp(const BackupStats& stats) {
  const bool awaiting = stats.pendingReady + stats.pendingWaiting > 0;
  if (stats.totalBytes <= 0) return awaiting ? 0 : 100;
  const int percent = static_cast<int>(stats.backedUpBytes * 100 / stats.totalBytes);
  return awaiting ? std::min(percent, 99) : percent;
}

struct RestoreStats {
  int32_t filesLeft = 0;
  int32_t filesTotal = 0;
  int64_t fileBytes = 0;  // of the file being restored
  int64_t fileBytesDone = 0;
  std::string currentFile;
  int32_t percent = 0;
  int32_t phase = 0;
  // Whether the files counted are the asking user's own alone (a service that does not say
  // shows a user only its own), and the names of the users who asked for them.
  bool own = true;
  std::string whose;

  bool operator==(const RestoreStats&) const = default;
};
