#include "shadowcopy/CSnapshotStore.h"

#include <fcntl.h>

#include <cerrno>

#include "platform/Clock.h"
#include "platform/DirectIo.h"
#include "platform/FileAttributes.h"
#include "platform/FileSnapshot.h"
#include "platform/UserAccounts.h"
#include "platform/Volumes.h"

using qb::platform::FileHandle;
using qb::platform::GuidBytes;
using qb::platform::GuidToBracedString;

namespace {

int OpenVolume(const std::string& volume, FileHandle& out) {
  out = qb::platform::OpenFile(volume, O_RDONLY | O_DIRECTORY);
  return out.IsOpen() ? 0 : errno;
}

// The store folder of the volume; ENOENT when it has none and create is not set.
int OpenStore(const std::string& volume, bool create, FileHandle& store) {
  FileHandle top;
  if (int err = OpenVolume(volume, top)) return err;
  return qb::platform::OpenPrivateDirAt(top.Get(), CSnapshotStore::kFolderName, create, store);
}

int OpenSet(const std::string& volume, const GuidBytes& set, bool create, FileHandle& out) {
  FileHandle store;
  if (int err = OpenStore(volume, create, store)) return err;
  return qb::platform::OpenPrivateDirAt(store.Get(), GuidToBracedString(set), create, out);
}

std::string SetPath(const std::string& volume, const GuidBytes& set) {
  return volume + CSnapshotStore::kFolderName + "/" + GuidToBracedString(set) + "/";
}

int CopyChecked(int srcFd, int dstFd, const CSnapshotStore::Options& options) {
  for (int attempt = 1;; ++attempt) {
    qb::platform::FileStamp before;
    qb::platform::FileStamp after;
    uint64_t copied = 0;
    if (int err = qb::platform::GetFileStamp(srcFd, before)) return err;
    if (int err = qb::platform::CopyFileData(srcFd, dstFd, copied)) return err;
    if (options.afterCopy) options.afterCopy(attempt);
    if (int err = qb::platform::GetFileStamp(srcFd, after)) return err;
    if (before == after && copied == before.size) return 0;
    if (attempt >= options.copyTries) return EBUSY;
    qb::platform::SleepMs(options.copyPauseMs);
  }
}

// A folder named by the snapshot in the set, with the file made in it.
int MakeCopyTarget(int setFd, const std::string& snapName, const std::string& name,
                   FileHandle& dst) {
  FileHandle folder;
  if (int err = qb::platform::OpenPrivateDirAt(setFd, snapName, true, folder)) return err;
  return qb::platform::CreateFileAt(folder.Get(), name, 0600, dst);
}

}  // namespace

int CSnapshotStore::FindVolume(const std::string& folder, std::string& resolvedFolder,
                               std::string& volume) {
  if (!qb::platform::ResolvePath(folder, resolvedFolder)) return EINVAL;
  return qb::platform::MountRootOf(resolvedFolder, volume);
}

int CSnapshotStore::CreateSet(const std::string& volume, const GuidBytes& set) {
  FileHandle setDir;
  return OpenSet(volume, set, true, setDir);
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
  const std::string snapPath = SetPath(volume, set) + snapName + "/";
  FileHandle setDir;
  if (int err = OpenSet(volume, set, false, setDir)) return err;
  bool isDirect = false;
  FileHandle src = qb::platform::OpenRegularFile(folder + name, O_RDONLY, false, isDirect);
  if (!src.IsOpen()) return errno;

  FileHandle dst;
  if (int err = MakeCopyTarget(setDir.Get(), snapName, name, dst)) return err;
  out.reflinkError = qb::platform::CloneFileData(src.Get(), dst.Get());
  if (out.reflinkError == 0) {
    qb::platform::CopyFileTimes(src.Get(), dst.Get());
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

  if (int err = CopyChecked(src.Get(), dst.Get(), options)) return err;
  qb::platform::CopyFileTimes(src.Get(), dst.Get());
  out.method = Method::kCopy;
  out.shadowPath = snapPath + name;
  return 0;
}

int CSnapshotStore::DeleteSnapshot(const std::string& volume, const GuidBytes& set,
                                   const GuidBytes& snapshot) {
  FileHandle setDir;
  int err = OpenSet(volume, set, false, setDir);
  if (err == ENOENT) return 0;
  if (err) return err;
  return qb::platform::RemoveTreeAt(setDir.Get(), GuidToBracedString(snapshot));
}

int CSnapshotStore::DeleteSet(const std::string& volume, const GuidBytes& set) {
  FileHandle top;
  if (int err = OpenVolume(volume, top)) return err;
  FileHandle store;
  int err = qb::platform::OpenPrivateDirAt(top.Get(), kFolderName, false, store);
  if (err == ENOENT) return 0;
  if (err) return err;
  if (int removeErr = qb::platform::RemoveTreeAt(store.Get(), GuidToBracedString(set))) {
    return removeErr;
  }
  store.Close();
  qb::platform::RemoveEmptyDirAt(top.Get(), kFolderName);
  return 0;
}

int CSnapshotStore::FindSet(const GuidBytes& set, std::string& volume) {
  const std::string relative = std::string(kFolderName) + "/" + GuidToBracedString(set);
  for (const auto& mount : qb::platform::ListMounts()) {
    // Network and automounted file systems are never stores, and asking them may hang.
    if (qb::platform::IsRemoteFsType(mount.fsType) || mount.fsType == "autofs") continue;
    if (qb::platform::FileAttributesOf(mount.mountPoint + relative) !=
        qb::platform::kInvalidAttributes) {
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
