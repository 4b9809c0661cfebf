// The disk scanner's bookkeeping for regular files with more than one name that were written
// under one of them, in the backup folders or outside: it finds their other names in the
// folders, so that the scanner records those changed whatever their size and time (a write may
// keep both). Names are known from earlier finds (a walk's, or a name with others made or
// renamed in the folders), kept while they still hold the file; a file with more other names
// than are known is looked for by the walk after a loss, at full speed, over the folders on its
// file system, which gives each name found but the written one. What a walk looked for
// and did not find is remembered per file system until something inside the folders there
// changes, or for a round (kRoundMs). Files asked for before a walk begins are all looked for
// by it; one asked for later by what is left of the walk, and when that does not find it (or
// a walk ended less than kWalkRestMs ago), by the next walk once that rest is over (traced).
// The scanner owns it and runs its walks; this class decides what they look for.
//
// Threads: Ask, HasAsked and NoteChangeInFolders may be called from any thread; the rest is
// for the scan thread only.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/File.h"

class CLinkedNameFinder {
 public:
  using Clock = std::function<uint64_t()>;  // milliseconds that never go back

  // Why a walk after a loss looks for such files, as its trace says.
  static constexpr char kWhy[] = "files with more than one name were written";
  // How long a file system's walk for such files holds for the files it did not find.
  static constexpr uint64_t kRoundMs = 5 * 60 * 1000;
  // The least rest of a file system between the end of one such walk and the next.
  static constexpr uint64_t kWalkRestMs = 20 * 1000;

  // clock must not be empty.
  explicit CLinkedNameFinder(Clock clock);
  CLinkedNameFinder(const CLinkedNameFinder&) = delete;
  CLinkedNameFinder& operator=(const CLinkedNameFinder&) = delete;

  enum class Asked { kAlready, kFirst, kQueued };
  // path, a name of a file with others, was written: kAlready when it waits to be taken
  // already (a stream of writes is asked once), kFirst when no other waited, else kQueued.
  Asked Ask(const std::string& path);
  // Whether a written path waits to be taken.
  bool HasAsked();
  // Something was made or renamed at path, inside the backup folders: what walks found on its
  // file system may no longer hold.
  void NoteChangeInFolders(const std::string& path);

  // What TakeRequests found: names in the folders to record as changed, and paths on the file
  // systems that the next walk after a loss must walk (asked for with kWhy).
  struct Taken {
    std::vector<std::string> known;
    std::vector<std::string> volumes;
  };
  // Takes the files written since the last turn: their known names but the written one are
  // given back; when fewer are known than the file has other names, those a walk of this round
  // did not find are passed over, the others looked for by
  // this round's walk; asked for once that walk had begun, by the rest of it when it still
  // runs, and by the next round's walk when that rest does not find them. walksBegun counts
  // the walks after a loss begun so far; walkUnderWay says one runs.
  Taken TakeRequests(uint64_t walksBegun, bool walkUnderWay);
  // Whether a write left to the next walk is due to be looked for.
  bool DeferredDue() const;
  // Whether the walk looks for any file still.
  bool LooksForAny() const { return !m_wanted.empty(); }
  // A file the walk after a loss came to: true when it is a name looked for (the name is kept
  // and is to be recorded as changed), false when it is not one of them, or is the name written
  // or one given back already.
  bool TakeFound(const std::string& path);
  // The walks after a loss up to walksBegun ended now.
  void WalksEnded(uint64_t walksBegun);
  // No walk is to come: what the last one did not find has no name in the backup folders for
  // this round, unless it was asked for after the walk began and may have been passed.
  void NoteMissed();

 private:
  // Scan thread only: a file looked for. One asked for once its round's walk had begun (late)
  // may have been passed: not found, it waits for the next round. given holds the name written
  // and the names given back for it; remaining counts its other names not found yet.
  struct Wanted {
    qb::platform::FileIdentity id;
    std::string path;
    bool late = false;
    std::vector<std::string> given;
    uint32_t remaining = 1;
  };
  // Scan thread only: per file system (device), when its last walk for such files began and
  // the inodes that walk did not find.
  struct Round {
    uint64_t startMs = 0;
    uint64_t walk = 0;       // the walk after a loss that looks for its files (see walksBegun)
    uint64_t walkEndMs = 0;  // when that walk ended; 0 while it is to come or runs
    std::vector<uint64_t> absent;
  };

  // Leaves a file to the next walk of its file system, which may begin once the last one
  // (ended at walkEndMs) has rested.
  void Defer(const qb::platform::FileIdentity& written, const std::string& path, uint64_t walkEndMs);
  // Keeps path as a name in the folders of the file it holds.
  void RememberName(const qb::platform::FileIdentity& id, const std::string& path);
  // The kept names of the file written but written itself that still hold it; the others are
  // forgotten.
  std::vector<std::string> KnownNames(const qb::platform::FileIdentity& written, const std::string& path);
  // Forgets what the walks found on the file systems of the paths changed in the folders.
  void ForgetWalksOfChanges();
  // Whether the walk for files of file system device may begin now.
  bool WalkRested(uint64_t device, uint64_t now) const;

  const Clock m_clock;
  std::mutex m_lock;
  std::vector<std::string> m_asked;             // guarded by m_lock: written under these outside names
  std::vector<std::string> m_changedInFolders;  // guarded by m_lock
  bool m_forgetAllRounds = false;               // guarded by m_lock
  std::atomic<bool> m_roundsKept{false};        // some round is remembered
  std::vector<Wanted> m_wanted;                                                  // scan thread only
  std::vector<std::pair<qb::platform::FileIdentity, std::string>> m_names;     // scan thread only
  std::map<uint64_t, Round> m_rounds;                                            // scan thread only
  std::vector<std::pair<qb::platform::FileIdentity, std::string>> m_deferred;  // scan thread only
};
