#include "tray/uiclient/ServiceAccess.h"

#include <unistd.h>

#include "platform/UserAccounts.h"

bool IsServiceAdminUser() {
  const uid_t uid = getuid();
  return uid == 0 || qb::platform::IsUserInGroup(uid, kServiceAdminGroup);
}
