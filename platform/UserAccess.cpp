#include "platform/UserAccess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/Acl.h"
#include "platform/File.h"
#include "platform/FolderReachCache.h"
#include "platform/UserAccounts.h"
#include "platform/UserFolder.h"

namespace qb::platform {

namespace {

// The raw calls change the calling thread only; glibc's setgroups would change every thread.
uid_t CurrentFsUid() { return static_cast<uid_t>(::syscall(SYS_setfsuid, -1)); }
gid_t CurrentFsGid() { return static_cast<gid_t>(::syscall(SYS_setfsgid, -1)); }

bool SetFsUid(uid_t uid) {
  ::syscall(SYS_setfsuid, uid);
  return CurrentFsUid() == uid;
}

bool SetFsGid(gid_t gid) {
  ::syscall(SYS_setfsgid, gid);
  return CurrentFsGid() == gid;
}

bool SetThreadGroups(const std::vector<uint32_t>& groups) {
  return ::syscall(SYS_setgroups, groups.size(), groups.data()) == 0;
}

bool ThreadGroups(std::vector<uint32_t>& out) {
  const long n = ::syscall(SYS_getgroups, 0, nullptr);
  if (n < 0) return false;
  out.resize(static_cast<size_t>(n));
  return ::syscall(SYS_getgroups, out.size(), out.data()) == n;
}

[[noreturn]] void CannotRestore() {
  static const char kText[] = "UserAccess: the thread's own identity could not be restored\n";
  (void)!::write(STDERR_FILENO, kText, sizeof kText - 1);
  std::abort();
}

// The calling thread's file-system identity, switched to a user's for the guard's life.
class FsIdentityGuard {
 public:
  FsIdentityGuard() = default;
  ~FsIdentityGuard() { Restore(); }
  FsIdentityGuard(const FsIdentityGuard&) = delete;
  FsIdentityGuard& operator=(const FsIdentityGuard&) = delete;

  bool Switch(uid_t uid, gid_t gid, const std::vector<uint32_t>& groups) {
    m_uid = CurrentFsUid();
    m_gid = CurrentFsGid();
    if (!ThreadGroups(m_groups)) return false;
    // The groups first: changing them needs the capabilities that a new fsuid drops.
    m_groupsSet = SetThreadGroups(groups);
    m_gidSet = m_groupsSet && SetFsGid(gid);
    m_uidSet = m_gidSet && SetFsUid(uid);
    return m_uidSet;
  }

 private:
  // Only what was changed is given back, in the reverse order.
  void Restore() {
    if (m_uidSet && !SetFsUid(m_uid)) CannotRestore();
    if (m_gidSet && !SetFsGid(m_gid)) CannotRestore();
    if (m_groupsSet && !SetThreadGroups(m_groups)) CannotRestore();
  }

  bool m_groupsSet = false;
  bool m_gidSet = false;
  bool m_uidSet = false;
  uid_t m_uid = 0;
  gid_t m_gid = 0;
  std::vector<uint32_t> m_groups;
};

// Gives the calling thread the identity of the account uid for identity's life: its primary
// group and every group of the group database. The account and its groups come from recent
// answers, as one user's files are checked one after the other and each fresh answer reads
// the whole password or group database (and may ask other sources). False when the account
// or its groups are unknown.
bool SwitchToAccount(uint32_t uid, FsIdentityGuard& identity) {
  UserAccount account;
  std::vector<uint32_t> groups;
  return RecentUserAccount(uid, account) && RecentAccountGroupIds(account, groups) &&
         identity.Switch(uid, account.gid, groups);
}

// faccessat2 with AT_EACCESS checks with the thread's file-system identity as it stands;
// glibc's faccessat may emulate it in user space without the groups and the ACLs.
bool AccessWithThreadIdentity(const std::string& path, int mode) {
  return ::syscall(SYS_faccessat2, AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0;
}

}  // namespace

bool MayAccessAs(uint32_t uid, const std::string& path, int mode) {
  if (path.empty() || (mode & ~(R_OK | W_OK | X_OK)) != 0) return false;
  bool may = false;
  return RunAsUser(uid, [&] { may = AccessWithThreadIdentity(path, mode); }) && may;
}

int FolderSearchError(const std::string& path) {
  UserFolder folder;
  if (!folder.Open(path)) return errno;
  return ::syscall(SYS_faccessat2, folder.Get(), "", X_OK, AT_EACCESS | AT_EMPTY_PATH) == 0 ? 0 : errno;
}

bool RunAsUser(uint32_t uid, const std::function<void()>& work) {
  if (uid == CurrentFsUid() && uid == ::geteuid()) {
    work();
    return true;
  }
  FsIdentityGuard identity;
  if (!SwitchToAccount(uid, identity)) return false;
  work();
  return true;
}

int AccessError(const std::string& path, int mode) {
  if (path.empty() || (mode & ~(R_OK | W_OK | X_OK)) != 0) return EINVAL;
  return AccessWithThreadIdentity(path, mode) ? 0 : errno;
}

int StatAsUser(uint32_t uid, const std::string& path, struct statx& out, unsigned mask) {
  auto stat = [&] {
    if (path.size() > 1 && path.back() == '/') {
      // A folder's path: walked into, so a link as its last folder counts as one on the way.
      UserFolder folder;
      if (!folder.Open(path)) return errno;
      return ::statx(folder.Get(), "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, mask, &out) == 0 ? 0 : errno;
    }
    return StatUserPath(path, out, mask) ? 0 : errno;
  };
  if (uid == CurrentFsUid() && uid == ::geteuid()) return stat();
  FsIdentityGuard identity;
  if (!SwitchToAccount(uid, identity)) return EACCES;
  return stat();
}

bool IsOwner(uint32_t uid, const std::string& path) {
  struct stat st {};
  return !path.empty() && ::lstat(path.c_str(), &st) == 0 && st.st_uid == uid;
}

int OthersMayUse(int fd, const struct stat& st) {
  const mode_t group = S_ISDIR(st.st_mode) ? S_IXGRP : S_IRGRP;
  const mode_t others = S_ISDIR(st.st_mode) ? S_IXOTH : S_IROTH;
  // The folders of a walk are held with O_PATH.
  if (AccessAclOf(fd, S_ISDIR(st.st_mode)) != AclKind::kNone) return -1;
  const bool byGroup = (st.st_mode & group) != 0;
  if (byGroup != ((st.st_mode & others) != 0)) return -1;
  return byGroup ? 1 : 0;
}

int OthersMayReachOpened(int fd, const std::string& path) { return FolderReachCache::Judge(fd, path); }

}  // namespace qb::platform
