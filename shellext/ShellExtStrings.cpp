/*
 * Maps string numbers to fixed English texts through one constant table that LoadShellExtString
 * searches from the start. The table is never changed, so lookups need no lock.
 */
#include "shellext/ShellExtStrings.h"

#include "tray/uiclient/ServiceAccess.h"

namespace {

struct StringEntry {
  int id;
  const char* text;
};

// The order of entries does not matter to the lookup, but each number should appear once, since
// the first match wins. Every number of ShellExtString, 101 to 135, has an entry; a number added
// there without one still compiles and yields an empty text. IDS_REQUEST_REFUSED is a format with
// two %s, the path first and the reason second, so it needs exactly two string arguments in that
// order.
constexpr StringEntry kStrings[] = {
    {IDS_PROJNAME, "Quillet Backup"},
    {IDS_BACKUP_FILE, "Back up this file"},
    {IDS_DONT_BACKUP_FILE, "Don't back up this file"},
    {IDS_BACKUP_TYPE, "Back up all files of this type"},
    {IDS_FILE_BACKED_UP, "File is backed up"},
    {IDS_DONT_BACKUP_TYPE, "Don't back up files of this type"},
    {IDS_FILE_AWAITING, "File is awaiting backup"},
    {IDS_BACKUP_ASAP, "Back up this file as soon as possible"},
    {IDS_FILE_NOT_SELECTED, "File is not selected for backup"},
    {IDS_FOLDER_SELECTED, "Folder is selected for backup"},
    {IDS_DONT_BACKUP_FOLDER, "Don't back up this folder"},
    {IDS_FOLDER_AWAITING, "Folder contains files awaiting backup"},
    {IDS_FOLDER_NOT_SELECTED, "Folder is not selected for backup"},
    {IDS_BACKUP_FOLDER, "Back up this folder"},
    {IDS_HELP_BACKUP_FILE, "Add this file to the list of files that Quillet Backup will back up."},
    {IDS_HELP_DONT_BACKUP_FILE, "Remove this file from the list of files that Quillet Backup will back up."},
    {IDS_HELP_BACKUP_TYPE, "Back up all files of this file type within folders or drives selected for backup."},
    {IDS_HELP_DONT_BACKUP_TYPE, "Do not back up any files of this type."},
    {IDS_HELP_BACKUP_ASAP, "Back up this file as soon as possible."},
    {IDS_HELP_BACKUP_FOLDER, "Back up files in this folder and its sub-folders."},
    {IDS_HELP_DONT_BACKUP_FOLDER, "Do not back up this folder or its contents."},
    {IDS_STATUS_UNKNOWN, "Status Unknown"},
    {IDS_FILE_FAILED, "There is a error backing up this file"},
    {IDS_FOLDER_CANNOT_BE_SELECTED, "Folder cannot be selected for backup"},
    {IDS_CONFIRM_BACKUP_FILE, "File will be added to backup."},
    {IDS_CONFIRM_DONT_BACKUP_FILE, "File will not be backed up."},
    {IDS_CONFIRM_BACKUP_TYPE, "Files of this type will be backed up."},
    {IDS_CONFIRM_DONT_BACKUP_TYPE, "Files of this type will not be backed up."},
    {IDS_CONFIRM_BACKUP_FOLDER, "This folder will be backed up."},
    {IDS_CONFIRM_DONT_BACKUP_FOLDER, "This folder will not be backed up."},
    {IDS_CONFIRM_BACKUP_ASAP, "This file will be backed up ASAP."},
    {IDS_NETWORK_DRIVE,
     "This file is on a network drive and cannot be backed up with this version of Quillet Backup."},
    {IDS_SERVICE_UNREACHABLE, kServiceUnreachableText},
    {IDS_TYPE_RULES_ADMIN_ONLY,
     "Only an administrator of Quillet Backup (root or a member of the group \"quilletbackup\") can "
     "change which file types are backed up."},
    {IDS_REQUEST_REFUSED, "Quillet Backup did not take this request for %s. %s"},
};

}  // namespace

// The result points to constant storage that lasts as long as the library is loaded, so callers
// must not free it.
const char* LoadShellExtString(int id) {
  // For 110 the loop passes nine entries and returns the tenth, "Folder is selected for backup".
  for (const StringEntry& entry : kStrings) {
    if (entry.id == id) return entry.text;
  }
  // An empty text instead of nullptr lets callers pass the result straight on as a C string.
  return "";
}
