// Where the snapshot libraries keep snapshots, and how they make and delete them.
//
// The mount that holds a file gets one store folder at its top, owned by root and mode 0700,
// so the copies of users' files in it are closed to everyone else and reflinks stay on the
// file's own file system. It is named ".QBSnapshots"; when something that is not our store
// holds that name (a user who may write the top of the mount made it first), the store is a
// root-owned folder ".QBSnapshots-" + 8 random hexadecimal digits instead, found again by its
// owner, so no user can deny snapshots on a volume. A snapshot set is a folder in the store
// named by the set's braced GUID; a snapshot is an entry of the set named by its own braced
// GUID: a folder holding a reflink or a checked copy of the file, or a read-only snapshot of
// the btrfs subvolume that holds the file. Names come from GUIDs only, so no stored text can
// name another path.
//
// Stateless and thread-safe; failures are errno values.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/FreeSpace.h"
#include "platform/Guid.h"

class CSnapshotStore {
 public:
  static constexpr char kFolderName[] = ".QBSnapshots";

  enum class Method { kNone, kReflink, kSubvolume, kCopy };

  struct Options {
    bool subvolumeSnapshots = false;  // a btrfs subvolume snapshot may be taken
    int copyTries = 4;                // copies made before a changing file is given up
    uint32_t copyPauseMs = 200;       // pause between two copies
    // Room a checked copy leaves free on the store's file system.
    qb::platform::FreeSpaceReserve reserve;
    // Runs after each copy, before the source is looked at again.
    std::function<void(int attempt)> afterCopy;
  };

  struct Snapshot {
    Method method = Method::kNone;
    std::string shadowPath;  // the file inside the snapshot
    int reflinkError = 0;    // why no reflink was made, when it was not
    int subvolumeError = 0;  // why no subvolume snapshot was made, when one was tried
    uint64_t copyBytes = 0;    // what a checked copy takes: the data the file holds
    qb::platform::FreeSpace room;  // the store's file system before the checked copy
  };

  // The absolute folder with its links resolved, and the top of the mount that holds it
  // (ending with "/"). The folder is reached as a root service reaches a user's folder
  // (UserFolder): a link on the way that root does not own fails it with ELOOP.
  static int FindVolume(const std::string& folder, std::string& resolvedFolder,
                        std::string& volume);
  // Whether a folder of that name at the top of a mount may be a store.
  static bool IsStoreName(const std::string& name);
  // Creates the store folder of the volume when missing, then the set's folder.
  static int CreateSet(const std::string& volume, const qb::platform::GuidBytes& set);
  // Takes the snapshot of resolvedFolder + "/" + name (opened as OpenRegularFile does, never
  // through a user's link) into the set, trying a reflink, then
  // (when allowed) a btrfs subvolume snapshot, then a checked copy: a copy counts only when
  // the file's size and times were the same before and after it and it holds every byte.
  // The copy keeps the file's holes and is made only when its data leaves the reserve free
  // on the file system; ENOSPC, with the copy's size and the room found in out, when not.
  static int TakeSnapshot(const std::string& volume, const qb::platform::GuidBytes& set,
                          const qb::platform::GuidBytes& snapshot,
                          const std::string& resolvedFolder, const std::string& name,
                          const Options& options, Snapshot& out);
  // Delete the snapshot, and the set with anything left in it (the store folder too once it
  // is empty). 0 also when there was nothing to delete.
  static int DeleteSnapshot(const std::string& volume, const qb::platform::GuidBytes& set,
                            const qb::platform::GuidBytes& snapshot);
  static int DeleteSet(const std::string& volume, const qb::platform::GuidBytes& set);
  // The volume whose store holds the set, looked for on every local mount; ENOENT when none.
  static int FindSet(const qb::platform::GuidBytes& set, std::string& volume);

  static const char* MethodName(Method method);
};
