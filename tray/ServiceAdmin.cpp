#include "tray/ServiceAdmin.h"

#include <unistd.h>

#include "platform/UserAccounts.h"

namespace {

std::optional<bool> g_adminForTest;

}  // namespace

bool IsServiceAdmin() {
  if (g_adminForTest) return *g_adminForTest;
  const uid_t uid = getuid();
  return uid == 0 || qb::platform::IsUserInGroup(uid, qb::platform::kServiceAdminGroup);
}

void SetAdminOnly(QWidget* control) {
  if (IsServiceAdmin()) return;
  control->setEnabled(false);
  control->setToolTip(QString::fromUtf8(kAdminOnlyTip));
}

void SetServiceAdminForTest(std::optional<bool> admin) { g_adminForTest = admin; }
