// Message types of the service pipe and the items each carries, in order. Item 0 of every
// message is the sender's id: "Service" from the service, the client id from a client.
#pragma once

#include <cstdint>
#include <vector>

constexpr int32_t MSG_HELLO = 1;
constexpr int32_t MSG_WELCOME = 2;
constexpr int32_t MSG_GOODBYE = 3;
constexpr int32_t MSG_KEEPALIVE = 4;
constexpr int32_t MSG_SERVICE_STOPPING = 5;
constexpr int32_t MSG_GET_FILE_STATUS = 6;
constexpr int32_t MSG_FILE_STATUS = 7;
constexpr int32_t MSG_BACK_THIS_UP = 8;
constexpr int32_t MSG_DONT_BACK_THIS_UP = 9;
constexpr int32_t MSG_BACKUP_ALL_OF_TYPE = 10;
constexpr int32_t MSG_DONT_BACKUP_ALL_OF_TYPE = 11;
constexpr int32_t MSG_BACKUP_ASAP = 12;
constexpr int32_t MSG_REQUEST_RESTORE_LIST = 13;
constexpr int32_t MSG_RESTORE_LIST = 14;
constexpr int32_t MSG_RESTORE_FILE = 15;
constexpr int32_t MSG_RESTORE_PATH = 16;
constexpr int32_t MSG_SET_BACKUP_SETTINGS = 17;
constexpr int32_t MSG_REQUEST_BACKUP_STATS = 18;
constexpr int32_t MSG_STATS = 19;
constexpr int32_t MSG_REQUEST_RESTORE_STATS = 20;
constexpr int32_t MSG_SHORT_STATS = 21;
constexpr int32_t MSG_REQUEST_BACKUP_SETTINGS = 22;
constexpr int32_t MSG_USER_SETTINGS = 23;
constexpr int32_t MSG_CANCEL_RESTORE = 24;
constexpr int32_t MSG_NOOP = 25;
constexpr int32_t MSG_CLIENT_PID = 27;
constexpr int32_t MSG_UPGRADE_READY = 28;
constexpr int32_t MSG_DO_THE_UPGRADE = 29;
constexpr int32_t MSG_CLIENT_RECD_UPGRADE_READY = 30;
constexpr int32_t MSG_CLOSE_CLIENT = 31;
constexpr int32_t MSG_CLIENT_DO_UPGRADE = 32;
constexpr int32_t MSG_SHUTDOWN_FOR_UPGRADE = 33;
constexpr int32_t MSG_ASK_ACCOUNT_INFO = 34;
constexpr int32_t MSG_SET_ACCOUNT_INFO = 35;
constexpr int32_t MSG_RESTORE_FILE_ERROR = 36;
constexpr int32_t MSG_RETRY_BACKUP_ERRORS = 37;
constexpr int32_t MSG_RETRY_FILE = 40;
constexpr int32_t MSG_SERVER_MESSAGE = 41;
constexpr int32_t MSG_FORCE_REAUTH = 42;
constexpr int32_t MSG_DONE_RESTORING = 43;
constexpr int32_t MSG_ACCOUNT_PASSWORD = 44;
constexpr int32_t MSG_REQUEST_FILELIST_COPY = 45;
constexpr int32_t MSG_FILE_LIST_COPY = 46;
// A path whose backup state changed, for the file manager to redraw its emblems.
constexpr int32_t MSG_SHELL_NOTICE = 47;

// The int32 item of MSG_STATS after the scanner's folder: the service's link to the backup
// servers. A reader that finds no such item knows nothing of the link. After it come a file
// that waits for snapshots (string, "" for none) and the seconds until they may be used
// (int32, 0 when no file waits); a reader that finds none knows of no such wait. Last, the
// servers' minimum interval between two backups of a file (int32 seconds); a reader that
// finds none does not know it.
constexpr int32_t kServerLinkUnknown = 0;      // no attempt yet (the client waits to start)
constexpr int32_t kServerLinkConnected = 1;    // in the storage server, backing up
constexpr int32_t kServerLinkConnecting = 2;   // logging in or entering, no failure yet
constexpr int32_t kServerLinkUnreachable = 3;  // the last attempt failed: no server answered

// The sender id of everything the service sends.
constexpr const char* kServiceSenderId = "Service";

// One row of the message table.
struct CBusMsgLayout {
  int32_t type;
  const char* name;
  // Who sends it: "C" a client, "S" the service, "CS" both.
  const char* direction;
  // One letter per item in order: 's' text, 'i' int32, 'I' int64.
  const char* items;
};

// Every message type, by type.
const std::vector<CBusMsgLayout>& BusMsgLayouts();
// The row of a type, or nullptr for a type the protocol does not have.
const CBusMsgLayout* FindBusMsgLayout(int32_t type);
