// "DriverEvtCacheThread": the change-settling cache between the monitor's events and the
// catalogue. The driver-event manager feeds it creations, deletions, renames and
// modifications of file paths; creations and deletions wait until they are more than 3 whole
// seconds old (by a monotonic clock), so that a file created and deleted at once leaves no
// trace, a file deleted and created again (a save through a temporary file) counts as one
// modification, and a rename onto a name just deleted too. Modifications pass at the next
// turn. A folder moved away settles as the deletions of the catalogued files under it that
// are gone from the disk by then. A turn (every 1000 ms) applies what settled to the
// catalogue: a creation adds an item unless the file is no regular one or is empty, as the
// disk walk decides (examined without following a link; a file gone already is dropped, one
// that cannot be examined otherwise is left to the job), a deletion marks it deleted, a modification records the file's size and time and
// makes it pending (a file that cannot be examined keeps its stored size and time), and a
// modification of a file the catalogue lacks adds it when it now holds data, the rules take
// it and no creation of it still settles (a last-write time set counts as a modification
// unless the catalogue holds the file with the size and time it has then); each new item and
// each item that stops being backed up is queued for a shell refresh.
//
// Paths compare exactly. Pending paths live in hash maps on a memory pool, so that feeding the
// cache allocates nothing once the pool has grown to the load; after a burst the pool is given
// back once everything has settled.
//
// Thread-safety: the feeds may be called from any thread (the dispatch thread, under the
// driver-event manager's lock and the service's components guard); they and the turn take
// the cache's lock, which comes before the catalogue's, the rule manager's and the shell
// queue's. The turn takes the components guard shared and holds the cache's lock only to
// take what settled out of the maps: the catalogue work runs without it, so the dispatch
// thread is never held up by file examinations.
#pragma once

#include <cstdint>
#include <functional>
#include <memory_resource>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/CBaseWorkerThread.h"

class CFileList;

class CDrvEvtCache : public CBaseWorkerThread {
 public:
  // Milliseconds of a clock that never goes back.
  using Clock = std::function<uint64_t()>;
  static constexpr int64_t kSettleSeconds = 3;

  // The driver-event manager passes "DriverEvtCacheThread" and 1000; without a clock the
  // system's monotonic clock is used.
  CDrvEvtCache(const std::string& name, int intervalMs, Clock clock = {});
  // Runs after the owner stopped the thread; frees every pending entry.
  ~CDrvEvtCache() override;

  // A file was created: pending unless a creation of it is pending already; a pending
  // deletion of it turns into a modification; a file the rules refuse is not taken (a caller
  // that has just asked the rules says so, and they are not asked again).
  void AddCreate(std::string_view path, bool rulesAccepted = false);
  // A file was deleted: cancels a pending creation, else is pending when catalogued (a file
  // the catalogue does not hold has nothing to delete from the backup).
  void AddDelete(std::string_view path, bool catalogued = true);
  // A file was renamed: a creation of the old name still settling is dropped; onto a name
  // whose deletion is pending it is a modification of that name; otherwise the old name's deletion (when catalogued) and, when the rules take the
  // new name, its creation, a shell refresh and a modification.
  void AddRename(std::string_view oldPath, std::string_view newPath);
  // A file's contents or size changed (each path once per turn).
  void AddModified(std::string_view path);
  // A file's last-write time was set: at the turn a modification, unless the catalogue holds
  // the file with the size and time it has then (a modification of it in the same turn counts
  // whatever they are).
  void AddTimeSet(std::string_view path);
  // A folder (its path ending with "/") was renamed or moved away: once settled, every
  // catalogued file under it that is not on the disk any more is marked deleted, as its own
  // deletion would be (one back by then, a folder moved back say, is left as it is).
  void AddFolderDelete(std::string_view folder);

  // One turn; 0.
  int DoWork() override;

  // Runs at the start of every turn, outside every lock (the manager's restart of a monitor
  // that went away). Setting it waits for a call in progress to end; null removes it.
  void SetTurnHook(std::function<void()> hook);

  // What waits, each list sorted (for traces and tests).
  struct PendingView {
    std::vector<std::string> creations;
    std::vector<std::string> deletions;  // a path deleted twice is listed twice
    std::vector<std::string> modified;
    std::vector<std::string> folderDeletions;
  };
  PendingView GetPending();

 private:
  struct PathHash {
    using is_transparent = void;
    size_t operator()(std::string_view path) const { return std::hash<std::string_view>{}(path); }
  };
  using PathString = std::pmr::string;
  template <class Value>
  using PathMap = std::pmr::unordered_map<PathString, Value, PathHash, std::equal_to<>>;
  using CreationMap = PathMap<int64_t>;                       // queued second
  using DeletionMap = PathMap<std::pmr::vector<int64_t>>;     // queued seconds, oldest first
  struct Modification {
    uint64_t arrival;
    bool timeOnly;  // only a last-write time was set
  };
  using ModifiedMap = PathMap<Modification>;

  int64_t NowSeconds() const;
  // The feeds' steps; m_lock held.
  void AddCreateLocked(std::string_view path, bool rulesAccepted);
  void AddDeleteLocked(std::string_view path, bool catalogued = true);
  void AddModifiedLocked(std::string_view path, bool timeOnly = false);
  // Takes the newest pending deletion of path away; false when none is pending.
  bool CancelDeletionLocked(std::string_view path);
  // Moves what settled by now into the turn's lists; m_lock held.
  void TakeSettledLocked(int64_t now);
  // Applies the turn's lists to the catalogue; m_lock not held.
  void ApplyTurn();
  // Marks deleted the catalogued files under folder that are gone from the disk.
  void MarkGoneUnder(CFileList& list, const std::string& folder);
  // Empties the turn's lists and, once nothing is pending after a burst, gives the pool
  // back; m_lock held.
  void EndTurnLocked();

  Clock m_clock;

  std::mutex m_hookLock;         // held while the hook runs
  std::function<void()> m_hook;  // guarded by m_hookLock

  std::mutex m_lock;
  // Everything below is guarded by m_lock, except the turn's lists between TakeSettledLocked
  // and EndTurnLocked, which only the turn uses.
  std::pmr::unsynchronized_pool_resource m_pool;
  CreationMap m_creations{&m_pool};
  DeletionMap m_deletions{&m_pool};
  ModifiedMap m_modified{&m_pool};
  uint64_t m_arrivals = 0;
  size_t m_highWater = 0;  // most paths pending at once since the pool was last given back
  std::string m_feedPath;  // the feeds' path as the catalogue and the rules take it

  std::vector<CreationMap::node_type> m_turnCreated;
  std::vector<DeletionMap::node_type> m_turnDeleted;
  std::vector<std::string> m_turnDeletedAgain;  // settled deletions of paths deleted again since
  std::vector<std::pair<std::string, int64_t>> m_folderDeletions;  // folder, queued second
  std::vector<std::string> m_turnFolders;  // folder deletions that settled
  ModifiedMap m_turnModified{&m_pool};
  struct TurnModified {
    uint64_t arrival;
    const PathString* path;
    bool creationPending;  // the path's creation has not settled yet
    bool timeOnly;
  };
  std::vector<TurnModified> m_turnOrder;
  std::string m_turnPath;
};
