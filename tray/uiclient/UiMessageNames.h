// Names of the user-interface messages that the service interface posts. The tray program
// and the file-manager extension register the same names.
#pragma once

inline constexpr const char* WM_RESTORE_LIST_RECVD = "quilletbackup.WM_RESTORE_LIST_RECVD";
inline constexpr const char* WM_RESTORE_STATS_RECVD = "quilletbackup.WM_RESTORE_STATS_RECVD";
inline constexpr const char* WM_BACKUP_STATS_RECVD = "quilletbackup.WM_BACKUP_STATS_RECVD";
inline constexpr const char* WM_BACKUP_SETTINGS_RECVD = "quilletbackup.WM_BACKUP_SETTINGS_RECVD";
inline constexpr const char* WM_QB_SERVICE_CONNECTED = "quilletbackup.WM_QB_SERVICE_CONNECTED";
inline constexpr const char* WM_QB_SERVICE_STOPPING = "quilletbackup.WM_QB_SERVICE_STOPPING";
inline constexpr const char* WM_QB_SERVICE_DISCONNECTED = "quilletbackup.WM_QB_SERVICE_DISCONNECTED";
inline constexpr const char* WM_UPGRADE_READY = "quilletbackup.WM_UPGRADE_READY";
inline constexpr const char* WM_CLOSE_CLIENT = "quilletbackup.WM_CLOSE_CLIENT";
inline constexpr const char* WM_CLIENT_DO_UPGRADE = "quilletbackup.WM_CLIENT_DO_UPGRADE";
inline constexpr const char* WM_ASK_CLIENT_ACCOUNT_INFO = "quilletbackup.WM_ASK_CLIENT_ACCOUNT_INFO";
inline constexpr const char* WM_RESTORE_FILE_ERROR = "quilletbackup.WM_RESTORE_FILE_ERROR";
inline constexpr const char* WM_DELIVER_FILELIST_COPY = "quilletbackup.WM_DELIVER_FILELIST_COPY";
inline constexpr const char* WM_BALLOON_TO_USER = "quilletbackup.WM_BALLOON_TO_USER";
// The service has handled the requests sent before a CQBServiceInterface::AskWhenHandled
// (wParam: its ticket), or the connection ended first (wParam: the ticket negated).
inline constexpr const char* WM_REQUEST_HANDLED = "quilletbackup.WM_REQUEST_HANDLED";

// Every name above, in that order.
inline constexpr const char* kUiMessageNames[] = {
    WM_RESTORE_LIST_RECVD,      WM_RESTORE_STATS_RECVD,  WM_BACKUP_STATS_RECVD,
    WM_BACKUP_SETTINGS_RECVD,   WM_QB_SERVICE_CONNECTED, WM_QB_SERVICE_STOPPING,
    WM_QB_SERVICE_DISCONNECTED, WM_UPGRADE_READY,        WM_CLOSE_CLIENT,
    WM_CLIENT_DO_UPGRADE,       WM_ASK_CLIENT_ACCOUNT_INFO, WM_RESTORE_FILE_ERROR,
    WM_DELIVER_FILELIST_COPY,   WM_BALLOON_TO_USER,      WM_REQUEST_HANDLED};
