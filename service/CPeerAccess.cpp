/*
 * Judges paths for one connected peer, from its uid and an admin flag fixed at construction.
 * IsInCopyFolder, Reach and WriteIntoError first test the path as text with IsPlainAbsolute, so a
 * ".." can't slip past the prefix comparison or the climb to a parent folder. The copy folder is
 * worked out on first use and kept for the object's life.
 */
#include "service/CPeerAccess.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/UserAccess.h"
#include "platform/UserAccounts.h"
#include "platform/UserFolder.h"
#include "platform/UserGroups.h"

CPeerAccess::CPeerAccess(const qb::platform::PeerCredentials& peer, uint32_t serviceUid)
    : m_peer(peer), m_admin(qb::platform::IsServiceAdmin(peer, serviceUid)) {}

bool CPeerAccess::IsPlainAbsolute(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  size_t start = 1;
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string_view part(path.data() + start, end - start);
    // "/a//b" fails here on its empty part, while "/a/" passes: after "a" start is 3, the size,
    // and the loop ends.
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

bool CPeerAccess::IsFreeOfUserLinks(const std::string& path) {
  if (!IsPlainAbsolute(path)) return false;
  const std::string folder = path.substr(0, path.find_last_of('/') + 1);
  qb::platform::UserFolder walk;
  // Only ELOOP counts as a link; a walk that fails for another reason, such as a missing folder,
  // still gives true.
  return walk.Open(folder) || errno != ELOOP;
}

bool CPeerAccess::IsRegularOrMissing(const std::string& path) {
  struct statx st {};
  if (!qb::platform::StatUserPath(path, st, STATX_TYPE)) return errno == ENOENT || errno == ENOTDIR;
  return path.back() == '/' ? S_ISDIR(st.stx_mode) : S_ISREG(st.stx_mode);
}

bool CPeerAccess::Owns(const std::string& path) const { return qb::platform::IsOwner(m_peer.uid, path); }

bool CPeerAccess::MayRead(const std::string& path) const {
  // Tests the uid, not m_admin: an administrator who isn't root is still held to its own read
  // rights.
  if (m_peer.uid == 0) return true;
  return qb::platform::MayAccessAs(m_peer.uid, path, R_OK);
}

const std::string& CPeerAccess::CopyFolder() {
  if (!m_copyFolder) {
    std::string folder;
    qb::platform::UserAccount account;
    if (m_admin) {
      folder = "/";
    } else if (qb::platform::FindMachineAccount(m_peer.uid, account) && account.uid == m_peer.uid &&
               IsPlainAbsolute(account.home) && account.home != "/") {
      folder = account.home.back() == '/' ? account.home : account.home + "/";
    }
    // An empty result is kept too, so a failed account lookup isn't repeated.
    m_copyFolder = folder;
  }
  return *m_copyFolder;
}

bool CPeerAccess::IsInCopyFolder(const std::string& path) {
  const std::string& folder = CopyFolder();
  // The folder's trailing "/" keeps "/home/anna/x" out of "/home/ann/".
  return !folder.empty() && IsPlainAbsolute(path) && path.starts_with(folder);
}

int CPeerAccess::Reach(const std::string& path, struct statx& out) const {
  if (!IsPlainAbsolute(path)) return EINVAL;
  return qb::platform::StatAsUser(m_peer.uid, path, out, STATX_TYPE | STATX_MODE | STATX_UID);
}

int CPeerAccess::WriteIntoError(const std::string& folder) const {
  if (!IsPlainAbsolute(folder)) return EINVAL;
  std::string existing = folder;
  while (existing.size() > 1 && existing.back() == '/') existing.pop_back();
  for (;;) {
    struct statx st {};
    const int err = Reach(existing == "/" ? existing : existing + "/", st);
    if (err == 0) break;
    // A name missing in a folder the peer may search: the folder above is where files go.
    if (err != ENOENT || existing == "/") return err;
    // Cuts the last name: "/a/b" becomes "/a", then "/"; the minimum of 1 keeps the root's slash.
    existing.erase(std::max<size_t>(existing.find_last_of('/'), 1));
  }
  // Making an entry in a folder takes both write and search permission on it.
  return qb::platform::MayAccessAs(m_peer.uid, existing, W_OK | X_OK) ? 0 : EACCES;
}
