// The snapshot object of both snapshot libraries; each build derives its named class from it
// and says what differs (its class name in the trace, its texts, whether it may take btrfs
// subvolume snapshots).
//
// While a snapshot is held, the machine hive's "State" section of the service records it:
// "VSSSnapshotSetID" and "VSSSnapshotID" hold the braced GUIDs of the set and the snapshot,
// and are empty otherwise. A snapshot left by a crash is found there and deleted at the next
// CreateShadowCopy of any object; one that cannot be deleted yet is listed in
// "VSSOrphanedSnapshots" ("{set}/{snapshot}" entries separated by ";") and tried again at
// every later call, while new snapshots are still made. The service also deletes them at its
// start (CleanUpOrphans), so a large copy left by a crash does not wait for the next snapshot.
//
// A checked copy is made only when it leaves the service's free-space reserve on the file
// system ("Settings" values "FreeSpaceReservePct" and "FreeSpaceReserveMB", read and never
// written here); otherwise the snapshot fails and says so.
//
// Used by one thread at a time; it has no lock of its own.
#pragma once

#include <string>
#include <vector>

#include "common/CRegIntItem.h"
#include "common/CRegStrItem.h"
#include "platform/Guid.h"
#include "shadowcopy/CSnapshotStore.h"
#include "shadowcopy/IVssHelper.h"

class CVssHelperBase : public IVssHelper {
 public:
  // What a build of the library is.
  struct Build {
    const char* className;    // begins every trace line
    bool xpTexts;             // the older build's spelling of a few trace texts
    bool subvolumeSnapshots;  // may take read-only btrfs subvolume snapshots
  };

  ~CVssHelperBase() override;
  CVssHelperBase(const CVssHelperBase&) = delete;
  CVssHelperBase& operator=(const CVssHelperBase&) = delete;

  int CreateShadowCopy(const char* path, const char** shadowPath) override;
  int ReleaseShadowCopy(const char* shadowPath) override;
  void SetTraceCallback(TraceCallback callback) override;

  // Deletes every snapshot the "State" values record as left over, keeping in
  // "VSSOrphanedSnapshots" those that cannot be deleted yet. Only while no snapshot is held.
  void CleanUpOrphans();

  // Most entries "VSSOrphanedSnapshots" keeps; the oldest goes first beyond it.
  static constexpr size_t kMaxOrphans = 12;

 protected:
  explicit CVssHelperBase(const Build& build);

 private:
  struct Orphan {
    qb::platform::GuidBytes set{};
    qb::platform::GuidBytes snapshot{};
  };

  // The steps after the orphan clean-up; 0, or the failing status (an errno value, or -1)
  // with message saying why.
  int MakeSnapshot(const std::string& folder, const std::string& name, std::string& message);
  void CleanUpOrphans(const char* method);
  // True when the orphan is gone from every mounted file system.
  bool DeleteOrphan(const Orphan& orphan, const char* method);
  void Cleanup();
  void CleanupSteps();
  std::vector<Orphan> LoadOrphans() const;
  void StoreOrphans(const std::vector<Orphan>& orphans);
  void Trace(int level, const char* method, const char* format, ...)
      __attribute__((format(printf, 4, 5)));

  const Build& m_build;
  bool m_bUsed = false;
  qb::platform::GuidBytes m_SnapshotSetId{};
  qb::platform::GuidBytes m_SnapshotId{};
  bool m_bInProgress = false;
  bool m_bSnapshotCreated = false;
  bool m_bSetStarted = false;  // a set was begun and is not cleaned up yet
  std::string m_volume;        // the mount the set lives on, once known
  std::string m_szShadowPath;
  CRegStrItem m_regSnapshotSetId;
  CRegStrItem m_regSnapshotId;
  CRegStrItem m_regOrphans;
  CRegIntItem m_regReservePct;
  CRegIntItem m_regReserveMB;
};
