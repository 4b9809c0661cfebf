/*
 * Asks for the user's rights through IsServiceAdmin, where a test's answer comes before the
 * system's, and disables controls accordingly.
 */
#include "tray/ServiceAdmin.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "tray/DialogParts.h"

namespace {

// Empty means no override; a stored false is still an answer and makes the user a non-admin.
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

void LayOutSettingsPage(QWidget& page, int pictureId, QWidget* controls) {
  // Disabling the container disables its children too. The note below is a child of the page
  // instead, so it stays readable.
  SetAdminOnly(controls);
  auto* column = new QVBoxLayout;
  if (!IsServiceAdmin()) {
    auto* note = new QLabel(QString::fromUtf8(kAdminOnlyNote), &page);
    note->setObjectName(QStringLiteral("adminOnly"));
    note->setWordWrap(true);
    column->addWidget(note);
  }
  column->addWidget(controls, 1);
  auto* layout = new QHBoxLayout(&page);
  layout->addWidget(MakePicture(pictureId, &page), 0, Qt::AlignTop);
  layout->addLayout(column, 1);
}

void SetServiceAdminForTest(std::optional<bool> admin) { g_adminForTest = admin; }
