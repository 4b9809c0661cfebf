/*
 * Shows a message until the user ticks it away: ShowMessageBoxNoShow reads the stored value, runs
 * the dialog when it is 0 and writes the tick back.
 */
#include "tray/CMessageBoxNoShow.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QVBoxLayout>

#include "common/CRegIntItem.h"
#include "tray/DialogHost.h"
#include "tray/DialogParts.h"
#include "tray/TrayResources.h"
#include "tray/TrayStrings.h"

CMessageBoxNoShow::CMessageBoxNoShow(int messageId, QWidget* parent)
    : QDialog(parent), m_messageId(messageId), m_check(new QCheckBox(QStringLiteral("Don't show this message again"), this)) {
  setWindowTitle(QbText(130));
  auto* message = new QLabel(QbText(m_messageId), this);
  message->setWordWrap(true);
  SetBoldFont(*message, {message});
  m_check->setObjectName(QStringLiteral("doNotShow"));

  auto* texts = new QVBoxLayout;
  texts->addWidget(message);
  texts->addStretch();
  texts->addWidget(m_check);

  LayOutNotice(*this, kIconApplication, texts, MakeButtonBox(*this, QDialogButtonBox::Ok), 360);
}

void CMessageBoxNoShow::accept() {
  // Read only on OK: when the dialog is rejected instead, m_doNotShow stays 0, so the message
  // comes again next time.
  m_doNotShow = m_check->isChecked() ? 1 : 0;
  QDialog::accept();
}

void ShowMessageBoxNoShow(int messageId, const char* valueName, QWidget* parent) {
  CRegIntItem noShow(kNoShowSubkey, valueName, 0);
  if (noShow.GetValue() != 0) return;
  CMessageBoxNoShow box(messageId, parent);
  DialogHost::Exec(box);
  // Written after each showing, ticked or not.
  noShow.SetValue(box.GetDoNotShow());
}
