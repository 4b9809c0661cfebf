// What one peer of the service pipe may ask, judged by who the kernel says is at the other end
// of its connection (uid, pid, groups): administrators (root, the service's own user, members
// of the group "quilletbackup") may ask for everything; a local user may name paths it may
// read, and have listings, catalogue copies and restores only under its home folder (from
// the password database), restored into folders it may write. The checks ask the kernel as
// that user. One object judges one request on one thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/LocalSocket.h"

class CPeerAccess {
 public:
  CPeerAccess(const qb::platform::PeerCredentials& peer, uint32_t serviceUid);

  const qb::platform::PeerCredentials& Peer() const { return m_peer; }
  bool IsAdmin() const { return m_admin; }
  // Whether the peer may read path (a folder path may end with "/"); always for root.
  bool MayRead(const std::string& path) const;
  // The folder whose paths the peer's listings and copies hold: "/" for an administrator, else
  // the home folder with a trailing "/"; "" when the peer has no usable home folder.
  const std::string& CopyFolder();
  // Whether the absolute path (no "." or ".." components) lies in CopyFolder.
  bool IsInCopyFolder(const std::string& path);
  // Whether the peer may create files in folder (ends with "/"), or in the nearest folder
  // above it that exists when it does not exist yet, that folder found as the peer finds it
  // (Reach): 0, ELOOP (a link on the way), ENOTDIR (a file where a folder should be), or
  // EACCES (closed to the peer, whatever lies beyond, or not writable).
  int WriteIntoError(const std::string& folder) const;
  // The status of the object at the plain absolute path as the peer reaches it itself (its
  // folders walked with its identity as IsFreeOfUserLinks walks them): 0, or the errno that
  // says why not (EACCES for a folder closed to it, ENOENT, ENOTDIR, ELOOP).
  int Reach(const std::string& path, struct statx& out) const;

  // Whether the peer owns the object at path (a link itself, never its target).
  bool Owns(const std::string& path) const;

  // Whether path is absolute and free of "." and ".." components (and of empty ones but a
  // trailing "/").
  static bool IsPlainAbsolute(const std::string& path);
  // Whether nothing is at the plain absolute path, or what is there (never following a link,
  // folders reached as IsFreeOfUserLinks reaches them) is a regular file, or a folder for a
  // path ending with "/".
  static bool IsRegularOrMissing(const std::string& path);
  // Whether the folders of the plain absolute path (the path itself when it ends with "/") can
  // be reached from "/" without following a link that someone other than root owns. Folders
  // that do not exist yet, and a file where a folder should be, hold no link.
  static bool IsFreeOfUserLinks(const std::string& path);

 private:
  const qb::platform::PeerCredentials m_peer;
  const bool m_admin;
  std::optional<std::string> m_copyFolder;
};
