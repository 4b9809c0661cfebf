#include "shadowcopy/CSnapshotStore.h"

#include <fcntl.h>

#include <cerrno>
#include <vector>

#include "platform/Clock.h"
#include "platform/DirectIo.h"
#include "platform/FileSnapshot.h"
#include "platform/SparseFile.h"
#include "platform/UserFolder.h"
#include "platform/Volumes.h"

using qb::platform::FileHandle;
using qb::platform::GuidBytes;
using qb::platform::GuidToBracedString;

namespace {

// The top of the mount, reached without a user's link on the way.
int OpenVolume(const std::string& volume, FileHandle& out) {
  std::string top = volume;
  while (top.size() > 1 && top.back() == '/') top.pop_back();
  out = top == "/" ? qb::platform::OpenFile(top, O_RDONLY | O_DIRECTORY)
                   : qb::platform::OpenUserPath(top, O_RDONLY | O_DIRECTORY);
  return out.IsOpen() ? 0 : errno;
}

// The prefix of a store's name when another's object holds the usual name.
std::string SpareStorePrefix() { return std::string(CSnapshotStore::kFolderName) + "-"; }

// Errors that show the usual name is held by an object that is not our store.
bool IsForeignStore(int err) { return err == EPERM || err == ENOTDIR || err == ELOOP || err == EXDEV; }

// A store under a spare name at the top of the mount: one we made earlier (root owns it, which
// no user can fake), else, with create, a new one under a fresh random name.
int OpenSpareStore(int topFd, bool create, FileHandle& store, std::string& name) {
  std::vector<std::string> names;
  if (int err = qb::platform::ListNamesAt(topFd, names)) return err;
  for (const std::string& candidate : names) {
    if (candidate.rfind(SpareStorePrefix(), 0) != 0) continue;
    if (qb::platform::OpenPrivateDirAt(topFd, candidate, false, store) == 0) {
      name = candidate;
      return 0;
    }
  }
  if (!create) return ENOENT;
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string candidate = SpareStorePrefix() + qb::platform::NewGuidString().substr(0, 8);
    const int err = qb::platform::OpenPrivateDirAt(topFd, candidate, true, store);
    if (IsForeignStore(err)) continue;
    if (err == 0) name = candidate;
    return err;
  }
  return EEXIST;
}

// The store folder of the volume and its name; ENOENT when it has none and create is not set.
// A user who can write the top of the mount may hold the usual name with an object of their
// own: that is never used, and a store under a spare name serves instead.
int OpenStore(const FileHandle& top, bool create, FileHandle& store, std::string& name) {
  const int err = qb::platform::OpenPrivateDirAt(top.Get(), CSnapshotStore::kFolderName, create, store);
  if (err == 0) {
    name = CSnapshotStore::kFolderName;
    return 0;
  }
  if (err != ENOENT && !IsForeignStore(err)) return err;
  return OpenSpareStore(top.Get(), create && err != ENOENT, store, name);
}

// The set's folder, and the set's path ending with "/".
int OpenSet(const std::string& volume, const GuidBytes& set, bool create, FileHandle& out, std::string& path) {
  FileHandle top;
  if (int err = OpenVolume(volume, top)) return err;
  FileHandle store;
  std::string name;
  if (int err = OpenStore(top, create, store, name)) return err;
  path = volume + name + "/" + GuidToBracedString(set) + "/";
  return qb::platform::OpenPrivateDirAt(store.Get(), GuidToBracedString(set), create, out);
}

// A folder named by the snapshot in the set, with the file made in it.
int MakeCopyTarget(int setFd, const std::string& snapName, const std::string& name,
                   FileHandle& dst) {
  FileHandle folder;
  if (int err = qb::platform::OpenPrivateDirAt(setFd, snapName, true, folder)) return err;
  return qb::platform::CreateFileAt(folder.Get(), name, 0600, dst);
}

// Copies src into the snapshot's file dst until a copy holds every byte of an unchanged
// source; each try after the first copies into a new file. Each try first makes sure the
// copy leaves the reserve free on the store's file system (ENOSPC, with out's copy size and
// room set, when it would not).
int CopyChecked(int srcFd, int setFd, const std::string& snapName, const std::string& name, FileHandle& dst,
                const CSnapshotStore::Options& options, CSnapshotStore::Snapshot& out) {
  for (int attempt = 1;; ++attempt) {
    if (attempt > 1) {
      dst.Close();
      if (int err = qb::platform::RemoveTreeAt(setFd, snapName)) return err;
      if (int err = MakeCopyTarget(setFd, snapName, name, dst)) return err;
    }
    if (int err = qb::platform::AllocatedBytes(srcFd, out.copyBytes)) return err;
    if (int err = qb::platform::CheckRoomFor(dst.Get(), out.copyBytes, options.reserve, &out.room)) return err;
    qb::platform::FileStamp before;
    qb::platform::FileStamp after;
    uint64_t copied = 0;
    if (int err = qb::platform::GetFileStamp(srcFd, before)) return err;
    if (int err = qb::platform::CopyFileData(srcFd, dst.Get(), copied)) return err;
    if (options.afterCopy) options.afterCopy(attempt);
    if (int err = qb::platform::GetFileStamp(srcFd, after)) return err;
    if (before == after && copied == before.size) return 0;
    if (attempt >= options.copyTries) return EBUSY;
    qb::platform::SleepMs(options.copyPauseMs);
  }
}

}  // namespace

int CSnapshotStore::FindVolume(const std::string& folder, std::string& resolvedFolder,
                               std::string& volume) {
  qb::platform::UserFolder opened;
  if (!opened.Open(folder) || !opened.GetRealPath(resolvedFolder)) return errno;
  return qb::platform::MountRootOf(resolvedFolder, volume);
}

int CSnapshotStore::CreateSet(const std::string& volume, const GuidBytes& set) {
  FileHandle setDir;
  std::string path;
  return OpenSet(volume, set, true, setDir, path);
}

bool CSnapshotStore::IsStoreName(const std::string& name) {
  return name == kFolderName || (name.size() > SpareStorePrefix().size() && name.rfind(SpareStorePrefix(), 0) == 0);
}

int CSnapshotStore::TakeSnapshot(const std::string& volume, const GuidBytes& set,
                                 const GuidBytes& snapshot, const std::string& resolvedFolder,
                                 const std::string& name, const Options& options,
                                 Snapshot& out) {
  out = Snapshot();
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    return EINVAL;
  }
  const std::string folder = resolvedFolder == "/" ? resolvedFolder : resolvedFolder + "/";
  const std::string snapName = GuidToBracedString(snapshot);
  FileHandle setDir;
  std::string setPath;
  if (int err = OpenSet(volume, set, false, setDir, setPath)) return err;
  const std::string snapPath = setPath + snapName + "/";
  bool isDirect = false;
  FileHandle src = qb::platform::OpenRegularFile(folder + name, O_RDONLY, false, isDirect);
  if (!src.IsOpen()) return errno;

  FileHandle dst;
  if (int err = MakeCopyTarget(setDir.Get(), snapName, name, dst)) return err;
  out.reflinkError = qb::platform::CloneFileData(src.Get(), dst.Get());
  if (out.reflinkError == 0) {
    // The copy says whose data it holds and who could read it, as a snapshot of the whole
    // file system would; its folder is closed to everyone else.
    if (int err = qb::platform::CopyFileStatus(src.Get(), dst.Get())) return err;
    out.method = Method::kReflink;
    out.shadowPath = snapPath + name;
    return 0;
  }

  if (options.subvolumeSnapshots) {
    std::string root;
    out.subvolumeError = qb::platform::FindBtrfsSubvolumeRoot(folder, volume, root);
    if (out.subvolumeError == 0) {
      dst.Close();
      if (int err = qb::platform::RemoveTreeAt(setDir.Get(), snapName)) return err;
      out.subvolumeError = qb::platform::SnapshotBtrfsSubvolume(root, setDir.Get(), snapName);
      if (out.subvolumeError == 0) {
        out.method = Method::kSubvolume;
        out.shadowPath = snapPath + (folder + name).substr(root.size());
        return 0;
      }
      if (int err = MakeCopyTarget(setDir.Get(), snapName, name, dst)) return err;
    }
  }

  if (int err = CopyChecked(src.Get(), setDir.Get(), snapName, name, dst, options, out)) return err;
  if (int err = qb::platform::CopyFileStatus(src.Get(), dst.Get())) return err;
  out.method = Method::kCopy;
  out.shadowPath = snapPath + name;
  return 0;
}

int CSnapshotStore::DeleteSnapshot(const std::string& volume, const GuidBytes& set,
                                   const GuidBytes& snapshot) {
  FileHandle setDir;
  std::string path;
  int err = OpenSet(volume, set, false, setDir, path);
  if (err == ENOENT) return 0;
  if (err) return err;
  return qb::platform::RemoveTreeAt(setDir.Get(), GuidToBracedString(snapshot));
}

int CSnapshotStore::DeleteSet(const std::string& volume, const GuidBytes& set) {
  FileHandle top;
  if (int err = OpenVolume(volume, top)) return err;
  FileHandle store;
  std::string name;
  int err = OpenStore(top, false, store, name);
  if (err == ENOENT) return 0;
  if (err) return err;
  if (int removeErr = qb::platform::RemoveTreeAt(store.Get(), GuidToBracedString(set))) {
    return removeErr;
  }
  store.Close();
  qb::platform::RemoveEmptyDirAt(top.Get(), name);
  return 0;
}

int CSnapshotStore::FindSet(const GuidBytes& set, std::string& volume) {
  for (const auto& mount : qb::platform::ListMounts()) {
    // Network and automounted file systems are never stores, and asking them may hang.
    if (qb::platform::IsRemoteFsType(mount.fsType) || mount.fsType == "autofs") continue;
    FileHandle setDir;
    std::string path;
    if (OpenSet(mount.mountPoint, set, false, setDir, path) == 0) {
      volume = mount.mountPoint;
      return 0;
    }
  }
  return ENOENT;
}

const char* CSnapshotStore::MethodName(Method method) {
  switch (method) {
    case Method::kReflink:
      return "reflink";
    case Method::kSubvolume:
      return "btrfs subvolume snapshot";
    case Method::kCopy:
      return "checked copy";
    case Method::kNone:
      break;
  }
  return "none";
}
