// Point-in-time copies of single files on their own file system, and the private folders that
// hold them: a reflink, a read-only btrfs snapshot of the subvolume that holds the file, or a
// plain copy whose source is checked for changes. Work inside a folder goes through its open
// descriptor and never follows a link. Functions are thread-safe.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/File.h"

namespace qb::platform {

// Opens the folder name inside the open folder parent, creating it (mode 0700) when create is
// set and it is missing. It must be a real folder (never a link) on the parent's mount, owned
// by this process's user; its mode is then set to 0700. 0, or an errno value (EPERM when
// another user owns it, EXDEV when something is mounted on it).
int OpenPrivateDirAt(int parentFd, const std::string& name, bool create, FileHandle& out);

// Creates name inside the open folder with O_EXCL and the given mode, open for writing,
// never following a link. 0, or an errno value.
int CreateFileAt(int dirFd, const std::string& name, mode_t mode, FileHandle& out);

// Makes dst share all of src's data (FICLONE), in one step that no writer interleaves with.
// 0, or an errno value (EOPNOTSUPP, EXDEV or EINVAL when the file system cannot).
int CloneFileData(int srcFd, int dstFd);

// Copies src into dst, a file just made and still empty, keeping src's holes: only the
// stretches that hold data are copied, in the kernel where it can (copy_file_range) and by
// reading and writing where it cannot, and dst then gets src's length. dst is never cut
// (on ext4 a file cut to nothing is flushed to disk whole when it is closed). copied
// receives src's length, or less when src ended early. 0, or an errno value.
int CopyFileData(int srcFd, int dstFd, uint64_t& copied);

// The file at from (a link is never followed) copied whole to path through an
// AtomicFileWriter, piece by piece, so that a large file is never held in memory.
bool CopyFileAtomic(const std::string& from, const std::string& path, mode_t mode = 0600,
                    Durability durability = Durability::kSynced);

// What shows that a file changed: its size and its modification and status-change times.
struct FileStamp {
  uint64_t size = 0;
  int64_t mtimeSec = 0;
  int64_t mtimeNsec = 0;
  int64_t ctimeSec = 0;
  int64_t ctimeNsec = 0;
  bool operator==(const FileStamp&) const = default;
};
// 0, or an errno value; with status, the whole status the stamp was taken from.
int GetFileStamp(int fd, FileStamp& out, struct stat* status = nullptr);
// The stamp of a status already taken.
FileStamp StampOf(const struct stat& st);

// Gives dst the owner, group, permission bits (set-id and sticky bits too) and the access and
// modification times of src, so that a copy says what its source said when it was taken.
// 0, or an errno value.
int CopyFileStatus(int srcFd, int dstFd);

// The folder at or above folder, and at or below limit (both absolute paths without links;
// limit ends with "/"), that is the root of the btrfs subvolume holding folder; root ends
// with "/". 0, ENOENT when there is none between them or the file system is not btrfs, else
// an errno value.
int FindBtrfsSubvolumeRoot(const std::string& folder, const std::string& limit,
                           std::string& root);

// Makes a read-only snapshot of the subvolume whose root is source, as name inside the open
// folder destDirFd on the same file system. 0, or an errno value.
int SnapshotBtrfsSubvolume(const std::string& source, int destDirFd, const std::string& name);

// Removes name inside the open folder: a file, or a folder tree whose folders are entered
// without following links and never across a mount; btrfs subvolumes in it are deleted as
// subvolumes. 0 when it is gone (also when it never was), else an errno value.
int RemoveTreeAt(int dirFd, const std::string& name);

// The names in the open folder dirFd (opened for reading), "." and ".." left out. 0, or an
// errno value.
int ListNamesAt(int dirFd, std::vector<std::string>& names);

// Removes the folder name inside the open folder when it is empty. 0, or an errno value
// (ENOTEMPTY when it holds something).
int RemoveEmptyDirAt(int dirFd, const std::string& name);

}  // namespace qb::platform
