/*
 * Holds the protocol's message table and the lookup into it. The table is built once, in memory
 * that lasts until the program ends, and a lookup walks it row by row and hands back a pointer
 * into it. The rows describe messages but enforce nothing: CBusMsg reads and writes items without
 * consulting them, so a row and the code that builds or reads that message must be changed
 * together.
 */
#include "common/ipc/BusMsgTypes.h"

// The table is a function-local static, so it is built on the first call, once even when several
// threads call together, and the reference stays valid afterwards.
const std::vector<CBusMsgLayout>& BusMsgLayouts() {
  // The position of a letter is the item's index. In MSG_STATS letter 16 is the scanner's folder
  // and letter 17 the server link. A wrong letter matters to readers, because CBusMsg gives 0 or
  // "" for an item of another kind, not an error.
  static const std::vector<CBusMsgLayout> table = {
      {MSG_HELLO, "MSG_HELLO", "C", "si"},
      {MSG_WELCOME, "MSG_WELCOME", "S", "ssisis"},
      {MSG_GOODBYE, "MSG_GOODBYE", "C", "s"},
      {MSG_KEEPALIVE, "MSG_KEEPALIVE", "CS", "s"},
      {MSG_SERVICE_STOPPING, "MSG_SERVICE_STOPPING", "S", "s"},
      {MSG_GET_FILE_STATUS, "MSG_GET_FILE_STATUS", "C", "sis"},
      {MSG_FILE_STATUS, "MSG_FILE_STATUS", "S", "siii"},
      {MSG_BACK_THIS_UP, "MSG_BACK_THIS_UP", "C", "ss"},
      {MSG_DONT_BACK_THIS_UP, "MSG_DONT_BACK_THIS_UP", "C", "ss"},
      {MSG_BACKUP_ALL_OF_TYPE, "MSG_BACKUP_ALL_OF_TYPE", "C", "ss"},
      {MSG_DONT_BACKUP_ALL_OF_TYPE, "MSG_DONT_BACKUP_ALL_OF_TYPE", "C", "ss"},
      {MSG_BACKUP_ASAP, "MSG_BACKUP_ASAP", "C", "ss"},
      {MSG_REQUEST_RESTORE_LIST, "MSG_REQUEST_RESTORE_LIST", "C", "si"},
      {MSG_RESTORE_LIST, "MSG_RESTORE_LIST", "S", "ss"},
      {MSG_RESTORE_FILE, "MSG_RESTORE_FILE", "C", "ssssI"},
      {MSG_RESTORE_PATH, "MSG_RESTORE_PATH", "C", "ssssI"},
      {MSG_SET_BACKUP_SETTINGS, "MSG_SET_BACKUP_SETTINGS", "C", "siiiiiiiiiiiiiiI"},
      {MSG_REQUEST_BACKUP_STATS, "MSG_REQUEST_BACKUP_STATS", "C", "s"},
      {MSG_STATS, "MSG_STATS", "S", "siiiiiIIIsiiiiiisisii"},
      {MSG_REQUEST_RESTORE_STATS, "MSG_REQUEST_RESTORE_STATS", "C", "s"},
      {MSG_SHORT_STATS, "MSG_SHORT_STATS", "S", "siiIIsii"},
      {MSG_REQUEST_BACKUP_SETTINGS, "MSG_REQUEST_BACKUP_SETTINGS", "C", "s"},
      {MSG_USER_SETTINGS, "MSG_USER_SETTINGS", "S", "siiiiiiiiiiiiiiI"},
      {MSG_CANCEL_RESTORE, "MSG_CANCEL_RESTORE", "C", "s"},
      {MSG_NOOP, "MSG_NOOP", "C", "s"},
      {MSG_CLIENT_PID, "MSG_CLIENT_PID", "C", "si"},
      {MSG_UPGRADE_READY, "MSG_UPGRADE_READY", "S", "si"},
      {MSG_DO_THE_UPGRADE, "MSG_DO_THE_UPGRADE", "C", "s"},
      {MSG_CLIENT_RECD_UPGRADE_READY, "MSG_CLIENT_RECD_UPGRADE_READY", "C", "s"},
      {MSG_CLOSE_CLIENT, "MSG_CLOSE_CLIENT", "S", "s"},
      {MSG_CLIENT_DO_UPGRADE, "MSG_CLIENT_DO_UPGRADE", "S", "sis"},
      {MSG_SHUTDOWN_FOR_UPGRADE, "MSG_SHUTDOWN_FOR_UPGRADE", "C", "s"},
      {MSG_ASK_ACCOUNT_INFO, "MSG_ASK_ACCOUNT_INFO", "S", "s"},
      {MSG_SET_ACCOUNT_INFO, "MSG_SET_ACCOUNT_INFO", "C", "sssii"},
      {MSG_RESTORE_FILE_ERROR, "MSG_RESTORE_FILE_ERROR", "S", "ssisi"},
      {MSG_RETRY_BACKUP_ERRORS, "MSG_RETRY_BACKUP_ERRORS", "C", "s"},
      {MSG_RETRY_FILE, "MSG_RETRY_FILE", "C", "ss"},
      {MSG_SERVER_MESSAGE, "MSG_SERVER_MESSAGE", "S", "ss"},
      {MSG_FORCE_REAUTH, "MSG_FORCE_REAUTH", "C", "s"},
      {MSG_DONE_RESTORING, "MSG_DONE_RESTORING", "C", "s"},
      {MSG_ACCOUNT_PASSWORD, "MSG_ACCOUNT_PASSWORD", "C", "ss"},
      {MSG_REQUEST_FILELIST_COPY, "MSG_REQUEST_FILELIST_COPY", "C", "s"},
      {MSG_FILE_LIST_COPY, "MSG_FILE_LIST_COPY", "S", "ss"},
      {MSG_SHELL_NOTICE, "MSG_SHELL_NOTICE", "S", "ss"},
  };
  return table;
}

// Compares types instead of indexing, because the numbers have gaps: 26, 38 and 39 are unused, so
// type 27 sits in row 25. The pointer belongs to the table and must not be freed.
const CBusMsgLayout* FindBusMsgLayout(int32_t type) {
  for (const CBusMsgLayout& row : BusMsgLayouts()) {
    if (row.type == type) return &row;
  }
  return nullptr;
}
