#include "tray/ServiceAdmin.h"

namespace {

std::optional<bool> g_adminForTest;

}  // namespace

bool IsServiceAdmin() {
  if (g_adminForTest) return *g_adminForTest;
  return IsServiceAdminUser();
}

void SetAdminOnly(QWidget* control) {
  if (IsServiceAdmin()) return;
  control->setEnabled(false);
  control->setToolTip(QString::fromUtf8(kAdminOnlyTip));
}

void SetServiceAdminForTest(std::optional<bool> admin) { g_adminForTest = admin; }
