// The user programs' side of access to the service: who may make its admin-only requests
// (root, or a member of the group "quilletbackup"; the service decides again for every
// request, the tray and the file-manager extension only grey such commands out for everyone
// else) and the one text both show when a request did not reach the service. Thread-safe.
#pragma once

// Shown when a request is refused because the service is not connected.
inline constexpr char kServiceUnreachableText[] =
    "Quillet Backup cannot reach its backup service right now, so nothing was changed. If the service is not "
    "running, start it with \"sudo systemctl start QBService\" or ask your administrator, then try again.";

// Shown when a request that only asks to see something (the restore listing, the list of
// backed up files) cannot reach the service.
inline constexpr char kServiceUnreachableToShowText[] =
    "Quillet Backup cannot reach its backup service right now, so it cannot show what is backed up. If the "
    "service is not running, start it with \"sudo systemctl start QBService\" or ask your administrator, then "
    "try again.";

// What the user programs show while the service cannot be reached at all, and what to do.
inline constexpr char kServiceNotRunningState[] = "The backup service is not running";
inline constexpr char kStartServiceHint[] =
    "Nothing is backed up until it runs again. Start it with \"sudo systemctl start QBService\", "
    "or ask your administrator.";

// Whether the user running this program is such an administrator.
bool IsServiceAdminUser();
