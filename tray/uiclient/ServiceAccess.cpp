/*
 * Checks the real user ID, not the effective one; root needs no group lookup.
 */
#include "tray/uiclient/ServiceAccess.h"

#include <unistd.h>

#include "platform/UserAccounts.h"
#include "platform/UserGroups.h"

bool IsServiceAdminUser() {
  const uid_t uid = getuid();
  return uid == 0 || qb::platform::IsUserInGroup(uid, qb::platform::kServiceAdminGroup);
}
