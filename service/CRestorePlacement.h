// Where a restored file goes and what it is made as: whether its requester may write the
// target (checked as that user), the target's folders made for the requester with the modes of
// the original's folders, a target moved under the requester's fallback folder when it is too
// long or its folder cannot be made, a free name there, and the owner, mode and time of a new
// file. Thread-safe: the checks as the user change the identity of the calling thread alone
// (RunAsUser), and only for their length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "catalog/CFileItem.h"
#include "client/jobs/CRestoreFileSink.h"
#include "platform/UserAccounts.h"

class CRestorePlacement {
 public:
  // A restore target this long or longer goes under the fallback folder (PATH_MAX).
  static constexpr size_t kMaxRestorePath = 4096;

  // The step of a target's check that refused it.
  enum class TargetStep { kFolder, kFile };
  // 0 when the requester uid may write the target (checked as that user), else the error
  // that refused it, with step saying whether the file already there or its folder did.
  static int RestoreTargetError(const std::string& target, int32_t uid, TargetStep& step);
  // Whether the requester uid may write the target (RestoreTargetError is 0).
  static bool MayRestoreTo(const std::string& target, int32_t uid);
  // Makes the folder and its parents, those it makes owned by the requester uid unless that
  // is root, for a file whose original lay in sourceFolder; false with error set.
  static bool MakeRestoreFolder(const std::string& folder, int32_t uid, const std::string& sourceFolder, int& error);
  // Makes the target's folder; moves the target under the requester's fallback folder when it
  // is too long or its folder cannot be made (once, from the target as asked). True when it
  // changed the target. error: 0, or why no usable folder was made (EACCES where the
  // requester may not write); no job may be queued then. The folders made for the restore
  // of source take the modes of source's own folders where they match.
  static bool FixRestorePath(std::string& target, const CRestoreRequester& requester, int& error,
                             const std::string& source = std::string());
  // Appends "_1", "_2" ... to the name when a file is already there.
  static void MakeUniqueRestorePath(std::string& path);
  // What the requester is told of a target refused with error at step; nullptr for other
  // failures.
  static const char* RefusalOfTarget(int error, TargetStep step = TargetStep::kFolder);
  // Who a new file of the restore belongs to: the requester uid when it is a user, else
  // unknown; and the mode its version was backed up with: as this machine recorded it for
  // that version (recorded), else as the listing carries it (listed); and the version's
  // last-write time, which the restored file takes.
  static QuilletBackup_Client::CRestoreOwner OwnerFor(int32_t uid, const CFileItemHistoryEntry& listed,
                                                      const std::vector<CFileItemHistoryEntry>& recorded);
  // The user account of a requester other than root, from the password database (a recent
  // answer: a restore asks for it several times for each of its files).
  static bool FindRequester(int32_t uid, qb::platform::UserAccount& account);
};
