/*
 * Looks texts up by number with a binary search over a constant table, whose order is checked at
 * build time. QbString hands out a pointer into that table and QbText converts the same text to a
 * QString. Neither fills in placeholders; that is left to the caller, and the way to do it depends
 * on the text: 155 uses Qt's %1 and %2, while others, such as 107 and 131, use printf conversions.
 * A number without a row gives an empty text, so a mistyped number shows up as a blank label, not
 * as a failure.
 */
#include "tray/TrayStrings.h"

#include <algorithm>
#include <iterator>

namespace {

// One row of the table. The number is the key, and the text need not be unique: 157 and 167 are
// both "File", and 108 and 199 are the same as well. The text points to a string literal, so it
// lives as long as the program and must not be freed. Where a long text is split over several
// source lines, the compiler joins the pieces with nothing between them, so the space between two
// words has to stand inside one of the pieces.
struct StringEntry {
  int id;
  const char* text;
};

// Sorted by number.
constexpr StringEntry kStrings[] = {
    {101, "&About Quillet Backup Client..."},
    {102, "Backup Status"},
    {107, "Quillet Backup - Status: %s (%d%% of the bytes backed up)"},
    {108, "%d%% Complete"},
    {109, "Files Backed Up:"},
    {110, "Files Awaiting Backup:"},
    {111, "Storage Used:"},
    {112, "State:"},
    {113, "Active"},
    {114, "Suspended"},
    {119, "Restored Files"},
    {120, "Please select the folder you wish to restore your files to:"},
    {121, "You must select an item to restore."},
    {122, "You must select a valid folder to restore to."},
    {123, "%c"},
    {124, "There was an error communicating with the Quillet Backup servers. Unable to complete the request at "
          "this time. Please check your Internet connection and try again later."},
    {125, "A higher priority backs up your files faster but uses more of your computer's resources.  A lower "
          "priority interferes less with the use of your computer but backs up more slowly."},
    {126, "Do you want to save the changes you've made?"},
    {127, "Resume Backing Up"},
    {128, "Quillet Backup is now active."},
    {129, "There are no files currently being restored"},
    {130, "Quillet Backup"},
    {131, "Backup Status: %s\n%d files backed up\n%d%% of the bytes backed up"},
    {132, "Restore operation complete."},
    {133, "Suspended: Will resume at %c"},
    {134, "Quillet Backup needs to upgrade your software.  This upgrade is %s."},
    {135, "required"},
    {136, "optional"},
    {137, " /servicepid %d /clientpid %d"},
    {138, "Welcome to Quillet Backup"},
    {139, "Please wait while Quillet Backup configures your installation.  This may take a few moments, so "
          "please be patient.  You're on your way to protecting all of your important data..."},
    {140, "With Quillet Backup, you're always protected against data loss.  Rest assured that your important "
          "data is backed up securely.  You can even access your files from any computer with Internet access.  "
          "Just log on to your account."},
    {141, "Connecting to the Quillet Backup web site"},
    {142, "Verifying Account"},
    {143, "Downloading Configuration"},
    {144, "Connecting to the backup servers"},
    {145, "Done."},
    {146, "Quillet Backup will monitor all of your files, and even maintain multiple versions to protect you "
          "against unintended changes."},
    // 147, 149 and 151 name the web site's host with their first %s.
    {147, "Recommend Quillet Backup to your friends and family, and receive bonus credits for your account!  "
          "Visit %s for more details"},
    {148, "Congratulations!  Quillet Backup is now installed and configured.  It will run silently in the "
          "background without interfering with the use of your computer.  Simple, Safe, Secure.\n\n"
          "Click 'Done' to return to your computer."},
    {149, "There was an error confirming your account.  Please\ngo to %s to verify your account.\n\n"
          "Error Code=%d %s"},
    {150, "Try Again"},
    {151, "There was an error connecting to the server or verifying your account.  Please visit %s to verify "
          "your account name and password, then press the 'Try Again' button to reconnect."},
    {152, "*** An error has occurred. ***"},
    {153, "Done"},
    {154, "Login failed.  Please re-enter the email address and password for your Quillet Backup Account."},
    {155, "There was an error restoring the following file:\n%1\n%2"},
    {156, "BackupErrors.log"},
    {157, "File"},
    {158, "Location"},
    {159, "OS Error"},
    {160, "QB Error"},
    {161, "Are you sure you want to remove all of the files listed from your backup?"},
    {162, "Are you sure you want to remove the selected files from your backup?"},
    {165, "Quillet Backup Client Version %s"},
    {166, "Client ID: %s"},
    {167, "File"},
    {168, "Status"},
    {169, "Last Backup"},
    {170, "Size"},
    {171, "Folder"},
    {173, "Software Upgrade Required"},
    {177, "Quillet Backup - Software update required."},
    {180, "Software update is required to continue backing up!"},
    {188, "Currently Backing Up:"},
    {189, "None"},
    {190, "Uploading File:"},
    {193, "Yes"},
    {194, "No"},
    {195, "     Congratulations!"},
    {196, "Next Backup"},
    {197, "Quillet Backup Control Center"},
    {198, "Quillet Backup Control Center - Restore Mode"},
    {199, "%d%% Complete"},
    {200, "Quillet Backup - Restore Mode"},
    {201, "QB Restored Files Exceptions"},
    {202, "Connecting to server and preparing restore operation..."},
    {203, "You must enter a valid email address and password (6 characters minimum)."},
    {204, "Copying File:"},
    {205, "Preparing File:"},
    {206, "No File in Progress:"},
    {207, "File will be retried in a moment."},
    {208, "File will be removed from backup."},
    {209, "File will be backed up ASAP."},
    {210, "Files of this type will not be backed up."},
    {212, "Please enter the email address, password, and corporate Federation Key for your Quillet Backup "
          "account."},
    {213, "You must enter a valid email address, password (6 characters minimum) and Federation Key."},
    {214, "Account login failed.  Please re-enter the email address, password and Federation Key for your "
          "Quillet Backup Account."},
    {220, "User Email: %s"},
    {221, "Currently Preparing:"},
    {222, "Currently Downloading:"},
    {223, "Currently Finishing:"},
    {224, "Entries of the list of backed up files that could not be read and are not shown: %d"},
    {225, "The list of your backed up files arrived but could not be read. Please try again later."},
};

// The binary search in QbString finds rows reliably only in ascending order, so a row added in the
// wrong place stops the build here and not as a missing text at run time. Equal neighbours pass
// this check, so a new row needs a number not yet taken: of two rows with one number, the search
// would return the first.
static_assert(std::is_sorted(std::begin(kStrings), std::end(kStrings),
                             [](const StringEntry& a, const StringEntry& b) { return a.id < b.id; }));

}  // namespace

const char* QbString(int id) {
  // Finds the first row whose number is not below id, which is not yet a match. For 155 it is the
  // row of 155 itself; for 103, which has no row, it is the row of 107.
  auto it = std::lower_bound(std::begin(kStrings), std::end(kStrings), id,
                             [](const StringEntry& entry, int wanted) { return entry.id < wanted; });
  // The end test has to come first, since a number above the last row, such as 226, leaves nothing
  // to dereference. The second test turns the near miss of 103 landing on 107 into "". The result
  // is never null.
  return it != std::end(kStrings) && it->id == id ? it->text : "";
}

// Builds a new QString on each call, with placeholders and doubled percent signs still as they
// stand in the table. A missing number gives an empty QString.
QString QbText(int id) { return QString::fromUtf8(QbString(id)); }
