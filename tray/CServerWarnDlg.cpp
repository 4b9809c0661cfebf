/*
 * Shows a fixed warning text with a check box and an OK button, and keeps the state of the box for
 * the caller. The constructor only builds and lays out the widgets; the box is read in accept, and
 * GetDontShowAgain hands out that copy.
 */
#include "tray/CServerWarnDlg.h"

#include <QLabel>
#include <QVBoxLayout>

#include "tray/DialogParts.h"
#include "tray/TrayResources.h"

CServerWarnDlg::CServerWarnDlg(QWidget* parent)
    : QDialog(parent), m_dontShow(new QCheckBox(QStringLiteral("Don't show this warning again"), this)) {
  setWindowTitle(QStringLiteral("Warning: Installing on a Server"));
  auto* warning = new QLabel(QStringLiteral("Warning:"), this);
  warning->setObjectName(QStringLiteral("warning"));
  SetBoldFont(*warning, {warning});
  auto* text = new QLabel(
      QStringLiteral("You have installed Quillet Backup on a server (this computer starts without a graphical "
                     "desktop by default).  Quillet Backup will operate on this server, but this version is not "
                     "designed to be able to back up certain data files common on a server such as:\n\n"
                     "* database files (PostgreSQL, MySQL, MariaDB)\n"
                     "* mail server stores\n"
                     "* virtual machine disk images\n\n"
                     "Please be advised of these and other possible limitations.  For servers, we recommend Quillet "
                     "Backup Professional."),
      this);
  text->setWordWrap(true);
  m_dontShow->setObjectName(QStringLiteral("dontShow"));

  auto* texts = new QVBoxLayout;
  texts->addWidget(warning);
  texts->addWidget(text);
  texts->addWidget(m_dontShow);
  LayOutNotice(*this, kIconWarning, texts, MakeButtonBox(*this, QDialogButtonBox::Ok), 460);
}

// Copies the box before the base class ends the dialog. Escape goes through reject instead, so a
// box ticked before it leaves m_dontShowAgain as it was, 0 at first.
void CServerWarnDlg::accept() {
  m_dontShowAgain = m_dontShow->isChecked() ? 1 : 0;
  QDialog::accept();
}
