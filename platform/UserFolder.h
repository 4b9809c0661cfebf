// A folder of a user's into which a process running as root writes (restores) without ever
// following a link that a user could have planted. A path without any link on its way is
// opened in one call that refuses every link (RESOLVE_NO_SYMLINKS); any other is reached from
// "/" one component at a time through its parent's descriptor: a symbolic link on the way is
// followed only when root owns it (an administrator's link such as /home -> /data/home),
// and every folder is opened with RESOLVE_NO_SYMLINKS. Missing folders can be made on the
// way, each with mkdirat through its parent's descriptor, owned like its parent or by the
// owner given for new objects, mode 0700 or the one given for new folders.
// Inside the folder, new files are created O_EXCL under fresh names and given the owner and
// mode of the file they are to replace (else 0600 and the new objects' owner, or the
// folder's owner), and moved over their target with renameat, so a link swapped in at any
// moment never redirects a write. Set-id bits are never given to what is made.
// A UserFolder owns its descriptor and is used by one thread at a time; the free functions
// are thread-safe.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "platform/File.h"

namespace qb::platform {

// Splits an absolute path into its folder and last name. False (EINVAL) for a relative path,
// an empty name, a path that ends with "/" and one with "." or ".." components.
bool SplitUserPath(const std::string& path, std::string& folder, std::string& name);

// Opens the object at the absolute path with open(2) flags, its folder reached as
// UserFolder::Open reaches one (a link on the way is followed only when root owns it) and a
// link as its last component never followed. A closed handle with errno set on failure:
// ELOOP for a refused link, EINVAL for a relative path or one with "." or ".." components.
FileHandle OpenUserPath(const std::string& path, int flags, mode_t mode = 0600);

// The status of the object at the absolute path (statx with mask: the basic figures and the
// birth time), its folder reached as OpenUserPath reaches one and a link as its last
// component never followed; "/" and a trailing "/" name a folder. False with errno set:
// ELOOP for a link on the way that root does not own, EINVAL for a relative path or one with
// "." or ".." components.
bool StatUserPath(const std::string& path, struct statx& out, unsigned mask = STATX_BASIC_STATS | STATX_BTIME);

class UserFolder {
 public:
  UserFolder() = default;
  UserFolder(const UserFolder&) = delete;
  UserFolder& operator=(const UserFolder&) = delete;
  UserFolder(UserFolder&&) = default;
  UserFolder& operator=(UserFolder&&) = default;

  // Folders and files made from now on (when no file is replaced) belong to uid:gid instead
  // of the folder's owner, as when they are made for a user who asked for them.
  void SetNewOwner(uid_t uid, gid_t gid) {
    m_newUid = uid;
    m_newGid = gid;
    m_hasNewOwner = true;
  }

  // Files made from now on when no file is replaced get mode's permission bits (set-id and
  // sticky bits dropped) instead of 0600.
  void SetNewMode(mode_t mode) { m_newMode = mode & 0777; }
  // Folders Open makes from now on get the mode modeOf gives for their path (the path given to
  // Open cut after their name; set-uid dropped) instead of 0700. A folder made on the way of
  // a link it follows gets 0700.
  void SetNewFolderModes(std::function<mode_t(const std::string& path)> modeOf) { m_folderModes = std::move(modeOf); }

  // Reaches the absolute folder path (no "." or ".." components) as said above; with
  // makeMissing, missing folders are created. False with errno set: ELOOP for a link that
  // root does not own (or too many links), ENOTDIR, ENOENT, EINVAL for a bad path.
  bool Open(const std::string& path, bool makeMissing = false);
  bool IsOpen() const { return m_dir.IsOpen(); }
  // The folder's descriptor (O_PATH), for *at() calls; the folder keeps owning it.
  int Get() const { return m_dir.Get(); }
  const std::string& GetPath() const { return m_path; }
  // The path by which the kernel names the open folder, every link resolved; false (errno
  // set) when it has none (the folder was removed).
  bool GetRealPath(std::string& out) const;

  // The object name in the folder, never following a link; false (errno set) when it is not
  // there.
  bool Stat(const std::string& name, struct stat& st) const;
  // A new file named prefix + 8 hexadecimal digits + ".tmp", created O_EXCL for writing,
  // with the owner and permission bits (set-id bits dropped) of the regular file named like,
  // or, when like is no regular file here, the new files' mode (0600 unless SetNewMode said
  // otherwise) owned by the new objects' owner, else by the folder's owner and group. name receives the new name. A closed handle (errno set) on failure; nothing is left behind then.
  FileHandle CreateLike(const std::string& prefix, const std::string& like, std::string& name) const;
  // Moves the regular file from over to (both names in this folder; an existing to is
  // replaced), then syncs the folder. 0, or the errno of the failure.
  int Replace(const std::string& from, const std::string& to) const;
  // A file with no name in the folder (O_TMPFILE), owned and moded as CreateLike makes one:
  // a process that ends before LinkOver names it leaves nothing behind. A closed handle
  // (errno set) where the file system makes no such files. made, when given, receives the new
  // file's status as it was made (device, inode, owner and mode as given).
  FileHandle CreateUnnamedLike(const std::string& like, struct stat* made = nullptr) const;
  // Names the file with no name fd to: at once when the name is free, else under a fresh
  // name (prefix, 8 hexadecimal digits, ".tmp") moved over the file there; then syncs the
  // folder. 0, or the errno of the failure.
  // With leftUnsynced, a file whose name was free is named without any sync (*leftUnsynced
  // is then true, and the caller syncs its file system before it counts the file as written);
  // a file that replaces another is synced before it does, then the folder.
  int LinkOver(int fd, const std::string& to, const std::string& prefix, bool* leftUnsynced = nullptr) const;
  // Removes the file or link name (never a folder). 0 when it is gone, else the errno.
  int Remove(const std::string& name) const;

 private:
  // The owner and permission bits a new file gets (see CreateLike); false (errno set) when
  // the folder cannot be read.
  bool OwnerAndModeLike(const std::string& like, uid_t& uid, gid_t& gid, mode_t& mode) const;

  FileHandle m_dir;
  std::string m_path;
  bool m_hasNewOwner = false;
  uid_t m_newUid = 0;
  gid_t m_newGid = 0;
  mode_t m_newMode = 0600;
  std::function<mode_t(const std::string&)> m_folderModes;  // empty: 0700
};

}  // namespace qb::platform
