/*
 * Offers three ways on from an empty backup selection. The handlers record a choice and close the
 * dialog; backing up everything is left to the caller, which reads GetChoice after the dialog was
 * accepted.
 */
#include "tray/CNoFilesNagDlg.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "tray/DialogParts.h"
#include "tray/ServiceAdmin.h"
#include "tray/TrayResources.h"
#include "tray/WebPages.h"

CNoFilesNagDlg::CNoFilesNagDlg(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("No Files Selected"));
  auto* headline =
      new QLabel(QStringLiteral("You do not have any files selected for backup!  Would you like to:"), this);
  headline->setWordWrap(true);
  auto* learnHow = new QPushButton(QStringLiteral("Learn How To Select Files..."), this);
  auto* backupAll = new QPushButton(QStringLiteral("Back Up All My Stuff"), this);
  auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
  learnHow->setObjectName(QStringLiteral("learnHow"));
  backupAll->setObjectName(QStringLiteral("backupAll"));
  cancel->setObjectName(QStringLiteral("cancel"));
  SetBoldFont(*headline, {headline, learnHow, backupAll, cancel});
  SetAdminOnly(backupAll);
  connect(learnHow, &QPushButton::clicked, this, &CNoFilesNagDlg::OnBnClickedLearnHow);
  connect(backupAll, &QPushButton::clicked, this, &CNoFilesNagDlg::OnBnClickedBackupAll);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

  auto* choices = new QVBoxLayout;
  choices->addWidget(headline);
  choices->addWidget(learnHow);
  choices->addWidget(backupAll);
  choices->addWidget(cancel);

  // No button box is passed, as the push buttons in the column already close the dialog.
  LayOutNotice(*this, kIconApplication, choices, nullptr, 380);
}

void CNoFilesNagDlg::OnBnClickedBackupAll() {
  // Set before accept, which ends the dialog and lets the caller read it.
  m_choice = 1;
  accept();
}

void CNoFilesNagDlg::OnBnClickedLearnHow() {
  // m_choice stays 0 here, so acceptance alone does not mean that a backup of everything was asked
  // for.
  OpenUrl(GetShowArticleUrl(kArticleSelectFiles));
  accept();
}
