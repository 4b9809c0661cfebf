/*
 * Builds the message a user sees when the service reports a failure. A lookup picks a fixed pair
 * of phrases, what happened and what to do, and DescribeRefusal joins them, with a detail in
 * brackets between when there is one. The errno value is tried first; the result code decides only
 * when that value is zero or not listed. Both are matched against fixed lists that end in a
 * general answer, so there is a text for any input.
 */
#include "tray/uiclient/RefusalText.h"

#include <cerrno>
#include <cstring>

#include "client/protocol/ResultCodes.h"

namespace {

// The first phrase carries no full stop, because DescribeRefusal may add a bracket before it
// writes one. The second is complete, with its own full stop.
struct Explanation {
  const char* happened;
  const char* toDo;
};

constexpr Explanation kAdminOnly = {"Only an administrator of Quillet Backup may do this",
                                    "Ask root or a member of the group \"quilletbackup\" to do it for you."};
// The service's reason says which right was missing.
constexpr Explanation kNotYours = {
    "Quillet Backup may not do this for you",
    "Choose a file of your own, and a folder you may write to; an administrator can restore other users' "
    "files."};
constexpr Explanation kLink = {"The path goes through a symbolic link, which Quillet Backup does not follow",
                               "Choose the file or folder the link points to instead, and try again."};
constexpr Explanation kMissing = {"The file or folder was not found",
                                  "Check that it still exists where it was, and try again."};
constexpr Explanation kListingGone = {"The list of backed-up files the restore wizard showed is out of date",
                                     "Close the Restore Wizard, open it again and choose again."};
constexpr Explanation kNoSpace = {"There is not enough free space on the disk",
                                  "Free some space, or restore to a folder on another disk, and try again."};
constexpr Explanation kReadOnly = {"The disk is mounted read-only",
                                   "Restore to a folder on a disk you can write to."};
constexpr Explanation kBadRequest = {"The request was refused",
                                     "Choose a plain file or folder by its full path, and try again."};
constexpr Explanation kServers = {"The backup servers could not be reached or did not answer in time",
                                  "Check the Internet connection; Quillet Backup tries again, or try later."};
constexpr Explanation kNoVersion = {"The version asked for was not restored",
                                    "Choose the newest version, or restore the folder that holds the file; if the "
                                    "restore wizard's list is out of date, open it again."};
constexpr Explanation kWrite = {"The file could not be read or written on this computer",
                                "Check the folder you restore to and the disk it is on, and try again."};
// What an administrator is told where a user is told kNotYours: the system refused the
// service itself.
constexpr Explanation kSystemRefused = {"The system refused access to the file or folder",
                                        "Check the folder you restore to, or restore to another folder."};
// EPERM on a file or folder: no right of anyone's would let it be changed.
constexpr Explanation kUnchangeable = {
    "The system does not let the file or folder be changed: it may be marked immutable or append-only, or lie on "
    "a file system that refuses changes",
    "Check the file's attributes and the folder you restore to, or restore to another folder."};
constexpr Explanation kWrongBytes = {"The restored file's contents did not match the backed-up version, so it was "
                                     "not put in place",
                                     "Try again; if it keeps failing, choose another version in the restore wizard."};
constexpr Explanation kNotAFolder = {"A folder on the way to where the file goes is now a file",
                                     "Choose another folder to restore to, or move that file away, and try again."};
constexpr Explanation kOther = {"The backup service could not do this",
                                "Try again; if it keeps failing, the service's log "
                                "(/var/lib/quilletbackup/QBService.log) says more."};

// Returns a reference to one of the constants above, which live as long as the program, so the
// caller may keep it. The admin flag matters only for EPERM and EACCES.
const Explanation& ExplanationOf(int32_t code, int32_t osError, bool admin) {
  using namespace QuilletBackup_Client;
  // A listed errno value wins over the result code: rcIOError with ENOSPC gives kNoSpace, not the
  // vaguer kWrite.
  switch (osError) {
    // The pipe's refusals of what only an administrator may ask name no path (Native).
    case EPERM: return code == rcNative && !admin ? kAdminOnly : kUnchangeable;
    // The advice in kNotYours sends the reader to an administrator, which would be no help to
    // someone who is one already.
    case EACCES: return admin ? kSystemRefused : kNotYours;
    case ELOOP: return kLink;
    case ENOENT: return kMissing;
    case ESTALE: return kListingGone;
    case ENOSPC:
    case EDQUOT: return kNoSpace;
    case EROFS: return kReadOnly;
    case ENOTDIR: return kNotAFolder;
    case EINVAL:
    case ERANGE: return kBadRequest;
    // Zero and unlisted values go on to the result code, so rcIOError with EIO gives kWrite.
    default: break;
  }
  switch (code) {
    case rcCantConnect:
    case rcSendFailed:
    case rcNetworkError:
    case rcTimedOut:
    case rcStorageServerNotAllowing:
    case rcStorageServerNotResponding:
    case rcNotBackingUp: return kServers;
    // ENOENT has been answered with kMissing by now, so rcFileNotFound arrives here only without
    // that errno value and is explained as a version that was not restored.
    case rcFileNotFound:
    case rcUnknownVersion: return kNoVersion;
    case rcIOError:
    case rcCopyForBackupFailed: return kWrite;
    case rcBadPath: return kBadRequest;
    case rcFinishBitsInvalid:
    case rcFinishOffsetWrong:
    case rcChunkOffsetWrong:
    case rcRsyncPatchFailed: return kWrongBytes;
    default: return kOther;
  }
}

}  // namespace

// With ENOSPC and an empty reason the result begins "There is not enough free space on the disk
// (No space left on device). Free some space".
std::string DescribeRefusal(int32_t code, const std::string& reason, int32_t osError, bool admin) {
  const Explanation& explanation = ExplanationOf(code, osError, admin);
  std::string text = explanation.happened;
  // The service's own words say which case it was; a bare code name says nothing to a user.
  if (reason.find(' ') != std::string::npos) {
    // A space is the test for words: "a link in the path" is quoted, while "rcBadPath" or an empty
    // reason is not.
    text += " (" + reason + ")";
  } else if (osError > 0 && osError != EPERM && osError != EACCES) {
    // strerrordesc_np gives null for a number it does not know, and then no bracket is added;
    // appending null to a string would be undefined behaviour. EPERM and EACCES stay out, as their
    // phrases already speak of the refusal.
    if (const char* description = strerrordesc_np(osError)) text += std::string(" (") + description + ")";
  }
  return text + ". " + explanation.toDo;
}
