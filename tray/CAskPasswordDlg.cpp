/*
 * Lays out a notice with one masked password field and an OK button, and keeps the typed text, as
 * UTF-8, only when accept runs. Closing the dialog another way leaves the held password as it was,
 * which is empty unless an earlier accept filled it.
 */
#include "tray/CAskPasswordDlg.h"

#include <QFormLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "common/SecretSeal.h"
#include "tray/DialogParts.h"
#include "tray/TrayResources.h"

CAskPasswordDlg::CAskPasswordDlg(QWidget* parent) : QDialog(parent), m_edit(new QLineEdit(this)) {
  setWindowTitle(QStringLiteral("Quillet Backup - Enter Password"));
  auto* text = new QLabel(QStringLiteral("Quillet Backup failed to connect and needs you to re-enter your password.  "
                                         "Please re-enter the password for your Quillet Backup account."),
                          this);
  text->setWordWrap(true);
  SetBoldFont(*text, {text});
  m_edit->setObjectName(QStringLiteral("password"));
  m_edit->setEchoMode(QLineEdit::Password);

  auto* form = new QFormLayout;
  form->addRow(QStringLiteral("Password:"), m_edit);
  auto* texts = new QVBoxLayout;
  texts->addWidget(text);
  texts->addLayout(form);
  LayOutNotice(*this, kIconApplication, texts, MakeButtonBox(*this, QDialogButtonBox::Ok), 420);
  m_edit->setFocus();
}

CAskPasswordDlg::~CAskPasswordDlg() { WipeSecret(m_password); }

void CAskPasswordDlg::accept() {
  // An earlier password is wiped first, because the assignment below may reuse or free its buffer.
  WipeSecret(m_password);
  m_password = m_edit->text().toStdString();
  QDialog::accept();
}
