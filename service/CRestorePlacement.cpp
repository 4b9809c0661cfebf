// Its trace lines keep the job source's names (CJobSourceThread::FixRestorePath), where the
// placement was first written.
#include "service/CRestorePlacement.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/FileHelpers.h"
#include "platform/FileAttributes.h"
#include "platform/UserAccess.h"
#include "platform/UserFolder.h"
#include "service/JobSourceTrace.h"

namespace {

constexpr int kMaxUniqueSuffix = 999999;

// The deepest part of folder that exists as a folder or a link (never following one): folder
// itself or a parent. A file planted on the way is passed over, as its folder cannot be made.
std::string DeepestExisting(std::string folder) {
  RemoveTrailingBackslash(folder);
  struct stat st {};
  auto missing = [&] {
    return lstat(folder.c_str(), &st) != 0 || (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode));
  };
  while (folder.size() > 1 && missing()) {
    const size_t slash = folder.find_last_of('/');
    folder = slash == 0 ? "/" : folder.substr(0, slash);
  }
  return folder.empty() ? "/" : folder;
}

// What the usual login umask (022) leaves of a folder's permission bits: a folder a restore
// makes is never wider.
constexpr mode_t kRestoredFolderModes = 0755;

// The mode of the folder made at made on the way to targetFolder, for a restored file whose
// original lay in sourceFolder: the original folder's at the same place from the end of
// both paths (same name, same names below it), within kRestoredFolderModes and keeping its
// set-gid and sticky bits; 0755 when there is none, or it is not a folder reached without a
// user's link.
mode_t RestoredFolderMode(const std::string& made, const std::string& targetFolder, const std::string& sourceFolder) {
  std::string target = targetFolder;
  std::string source = sourceFolder;
  RemoveTrailingBackslash(target);
  RemoveTrailingBackslash(source);
  if (source.empty() || target.compare(0, made.size(), made) != 0) return kRestoredFolderModes;
  const std::string below = target.substr(made.size());
  if (!below.empty() && below[0] != '/') return kRestoredFolderModes;
  if (source.size() <= below.size() || source.compare(source.size() - below.size(), below.size(), below) != 0) {
    return kRestoredFolderModes;
  }
  const std::string original = source.substr(0, source.size() - below.size());
  const auto name = [](const std::string& path) { return path.substr(path.find_last_of('/') + 1); };
  struct statx st {};
  if (original == "/" || name(original) != name(made) || !qb::platform::StatUserPath(original, st) ||
      !S_ISDIR(st.stx_mode)) {
    return kRestoredFolderModes;
  }
  return (st.stx_mode & kRestoredFolderModes) | (st.stx_mode & (S_ISGID | S_ISVTX));
}

}  // namespace

bool CRestorePlacement::FindRequester(int32_t uid, qb::platform::UserAccount& account) {
  return uid > 0 && (qb::platform::RecentMachineAccount(static_cast<uint32_t>(uid), account) ||
                     qb::platform::RecentUserAccount(static_cast<uint32_t>(uid), account));
}

QuilletBackup_Client::CRestoreOwner CRestorePlacement::OwnerFor(int32_t uid, const CFileItemHistoryEntry& listed,
                                                                const std::vector<CFileItemHistoryEntry>& recorded) {
  QuilletBackup_Client::CRestoreOwner owner;
  qb::platform::UserAccount account;
  if (FindRequester(uid, account)) {
    owner.uid = static_cast<int32_t>(account.uid);
    owner.gid = static_cast<int32_t>(account.gid);
  }
  uint32_t mode = 0;
  bool known = false;
  for (auto entry = recorded.begin(); !known && entry != recorded.end(); ++entry) {
    known = qb::platform::ModeOfAttributes(static_cast<uint32_t>(entry->m_nAttributes), mode);
  }
  if (!known) known = qb::platform::ModeOfAttributes(static_cast<uint32_t>(listed.m_nAttributes), mode);
  if (known) owner.mode = static_cast<int32_t>(mode & 0777);
  owner.modTime = listed.m_nModTime;
  return owner;
}

const char* CRestorePlacement::RefusalOfTarget(int error, TargetStep step) {
  switch (error) {
    case EACCES:
    case EPERM:
    case EROFS:
      // The error itself says why (no right, an immutable file, a read-only disk).
      if (step == TargetStep::kFile) return "the file already there may not be written";
      return error == EACCES ? "a folder you may not write" : "the folder it goes into may not be written";
    case ELOOP:
      return "a link in the path";
    case EINVAL:
      return "not a plain absolute path";
    default:
      return nullptr;
  }
}

bool CRestorePlacement::MayRestoreTo(const std::string& target, int32_t uid) {
  TargetStep step;
  return RestoreTargetError(target, uid, step) == 0;
}

int CRestorePlacement::RestoreTargetError(const std::string& target, int32_t uid, TargetStep& step) {
  step = TargetStep::kFolder;
  if (uid < 0) return EACCES;
  std::string folder, name;
  SplitPath(target, folder, name);
  struct stat st {};
  const bool exists = lstat(target.c_str(), &st) == 0;
  std::string deepest = folder;
  RemoveTrailingBackslash(deepest);
  // One identity switch for the checks as the user. A target that exists was reached through
  // its folder: that folder is the deepest that exists. Else the usual case, a folder that is
  // there (a folder, or a link to one) and open to the user, is known from the check itself.
  int error = 0;
  const bool ran = qb::platform::RunAsUser(static_cast<uint32_t>(uid), [&] {
    if (exists) {
      error = qb::platform::AccessError(target, W_OK);
      if (error != 0) {
        step = TargetStep::kFile;
        return;
      }
      error = qb::platform::AccessError(deepest, W_OK | X_OK);
    } else {
      error = qb::platform::AccessError(deepest == "/" ? deepest : deepest + "/", W_OK | X_OK);
    }
  });
  if (!ran) return EACCES;
  if (error == 0 || exists) return error;
  // The deepest folder that exists, as root finds it, then the check on it as the user.
  const std::string existing = DeepestExisting(folder);
  if (!qb::platform::RunAsUser(static_cast<uint32_t>(uid),
                               [&] { error = qb::platform::AccessError(existing, W_OK | X_OK); })) {
    return EACCES;
  }
  return error;
}

bool CRestorePlacement::MakeRestoreFolder(const std::string& folder, int32_t uid, const std::string& sourceFolder,
                                          int& error) {
  tbdprintf(TbVerbose(), "CJobSourceThread::FixRestorePath() Creating Folder: %s\n", folder.c_str());
  qb::platform::UserFolder made;
  // A user's restore into a new place makes folders that user owns.
  qb::platform::UserAccount account;
  if (FindRequester(uid, account)) made.SetNewOwner(account.uid, account.gid);
  made.SetNewFolderModes([&](const std::string& path) { return RestoredFolderMode(path, folder, sourceFolder); });
  if (made.Open(folder, true)) return true;
  error = errno;
  tbdprintf(JsError(), "CJobSourceThread::FixRestorePath() ERROR creating Folder: %s (%s)\n", folder.c_str(),
            std::strerror(error));
  return false;
}

bool CRestorePlacement::FixRestorePath(std::string& target, const CRestoreRequester& requester, int& error,
                                       const std::string& source) {
  error = 0;
  std::string folder, name;
  SplitPath(target, folder, name);
  std::string sourceFolder, sourceName;
  if (!source.empty()) SplitPath(source, sourceFolder, sourceName);
  tbdprintf(TbVerbose(), "CJobSourceThread::FixRestorePath() RestorePath=%s\n", target.c_str());
  const std::string& fallback = requester.folder;
  bool changed = false;
  std::string fixed = target;
  if (fixed.size() >= kMaxRestorePath) {
    tbdprintf(JsError(), "CJobSourceThread::FixRestorePath() PATH TOO LONG - truncating:\n");
    if (fallback.empty()) {
      error = ENAMETOOLONG;
      return false;
    }
    fixed = fallback + name;
    MakeUniqueRestorePath(fixed);
    if (fixed.size() >= kMaxRestorePath) {
      tbdprintf(JsError(), "CJobSourceThread::FixRestorePath() NEW PATH TOO LONG - truncating again:\n");
    }
    SplitPath(fixed, folder, name);
    changed = true;
    if (!MayRestoreTo(fixed, requester.uid)) {
      error = EACCES;
      target = fixed;
      return true;
    }
  }
  int made = 0;
  if (!MakeRestoreFolder(folder, requester.uid, sourceFolder, made)) {
    if (fallback.empty()) {
      error = made;
      return changed;
    }
    // Under the fallback folder, with the target's whole path below it.
    std::string nested = fallback + target.substr(1);
    if (nested.size() >= kMaxRestorePath) {
      tbdprintf(JsError(), "CJobSourceThread::FixRestorePath() nested path too long %s\n", nested.c_str());
      nested = fallback + name;
    }
    SplitPath(nested, folder, name);
    MakeUniqueRestorePath(nested);
    fixed = nested;
    changed = true;
    // The fallback folder is made only where the requester may write; a job is queued only
    // when it was made.
    if (!MayRestoreTo(nested, requester.uid)) {
      error = EACCES;
    } else if (!MakeRestoreFolder(folder, requester.uid, sourceFolder, made)) {
      error = made;
    }
  }
  if (changed) target = fixed;
  return changed;
}

void CRestorePlacement::MakeUniqueRestorePath(std::string& path) {
  if (!IsPlainFile(path)) return;
  std::string folder, name, ext;
  SplitPath(path, folder, name, ext);
  for (int n = 1; n <= kMaxUniqueSuffix; ++n) {
    const std::string candidate = folder + name + "_" + std::to_string(n) + ext;
    if (!IsPlainFile(candidate)) {
      path = candidate;
      return;
    }
  }
}
