// The extension's string table: the menu caption, the menu and help texts, the status lines,
// the confirmations and the network-drive refusal, by their numbers. Thread-safe (constant).
#pragma once

enum ShellExtString {
  IDS_PROJNAME = 101,
  IDS_BACKUP_FILE = 102,
  IDS_DONT_BACKUP_FILE = 103,
  IDS_BACKUP_TYPE = 104,
  IDS_FILE_BACKED_UP = 105,
  IDS_DONT_BACKUP_TYPE = 106,
  IDS_FILE_AWAITING = 107,
  IDS_BACKUP_ASAP = 108,
  IDS_FILE_NOT_SELECTED = 109,
  IDS_FOLDER_SELECTED = 110,
  IDS_DONT_BACKUP_FOLDER = 111,
  IDS_FOLDER_AWAITING = 112,
  IDS_FOLDER_NOT_SELECTED = 113,
  IDS_BACKUP_FOLDER = 114,
  IDS_HELP_BACKUP_FILE = 115,
  IDS_HELP_DONT_BACKUP_FILE = 116,
  IDS_HELP_BACKUP_TYPE = 117,
  IDS_HELP_DONT_BACKUP_TYPE = 118,
  IDS_HELP_BACKUP_ASAP = 119,
  IDS_HELP_BACKUP_FOLDER = 120,
  IDS_HELP_DONT_BACKUP_FOLDER = 121,
  IDS_STATUS_UNKNOWN = 122,
  IDS_FILE_FAILED = 123,
  IDS_FOLDER_CANNOT_BE_SELECTED = 124,
  IDS_CONFIRM_BACKUP_FILE = 125,
  IDS_CONFIRM_DONT_BACKUP_FILE = 126,
  IDS_CONFIRM_BACKUP_TYPE = 127,
  IDS_CONFIRM_DONT_BACKUP_TYPE = 128,
  IDS_CONFIRM_BACKUP_FOLDER = 129,
  IDS_CONFIRM_DONT_BACKUP_FOLDER = 130,
  IDS_CONFIRM_BACKUP_ASAP = 131,
  IDS_NETWORK_DRIVE = 132,
  // Ours: a command the service did not get, and why type rules are greyed out.
  IDS_SERVICE_UNREACHABLE = 133,
  IDS_TYPE_RULES_ADMIN_ONLY = 134,
  // Ours: a command the service refused, with the path and the reason it gave.
  IDS_REQUEST_REFUSED = 135,
};

// The text of a string number; "" for a number the table does not hold.
const char* LoadShellExtString(int id);

// The check box of the show-once confirmation.
inline constexpr char kDontShowAgainText[] = "Don't show this message again";
