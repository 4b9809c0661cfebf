/*
 * Builds the notice from fixed labels, texts looked up by number and two buttons, and leaves the
 * parts that depend on the flags to SetUpgradeFlags. The constructor ends by calling it with 0, so
 * a dialog that is never given flags still reads as an optional upgrade without a reboot.
 */
#include "tray/CUpgradeNoticeDlg.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "tray/DialogParts.h"
#include "tray/ServiceAdmin.h"
#include "tray/TrayResources.h"
#include "tray/TrayStrings.h"

CUpgradeNoticeDlg::CUpgradeNoticeDlg(QWidget* parent)
    : QDialog(parent),
      m_headline(new QLabel(QStringLiteral("Software Upgrade Available"), this)),
      m_upgradeText(new QLabel(this)),
      m_note(new QLabel(
          QStringLiteral("Note: You will need to complete this upgrade before you can continue backing up your data."), this)),
      m_rebootLabel(new QLabel(QStringLiteral("Reboot Required: "), this)),
      m_rebootAnswer(new QLabel(this)),
      m_yes(new QPushButton(QbText(193), this)) {
  setWindowTitle(QbText(130));
  SetBoldFont(*m_headline, {m_headline, m_rebootLabel, m_rebootAnswer});
  m_upgradeText->setWordWrap(true);
  m_note->setWordWrap(true);
  auto* choice = new QLabel(QStringLiteral("Click 'YES' to upgrade now or click 'NO' to be notified again later."), this);
  choice->setWordWrap(true);

  auto* reboot = new QHBoxLayout;
  reboot->addWidget(m_rebootLabel);
  reboot->addWidget(m_rebootAnswer);
  reboot->addStretch();

  auto* texts = new QVBoxLayout;
  texts->addWidget(m_headline);
  texts->addWidget(m_upgradeText);
  texts->addWidget(m_note);
  texts->addWidget(choice);
  texts->addLayout(reboot);

  QDialogButtonBox* buttons = MakeButtonBox(*this);
  buttons->addButton(m_yes, QDialogButtonBox::AcceptRole);
  buttons->addButton(QbText(194), QDialogButtonBox::RejectRole);
  m_yes->setObjectName(QStringLiteral("yes"));
  m_upgradeText->setObjectName(QStringLiteral("upgradeText"));
  m_note->setObjectName(QStringLiteral("note"));
  m_rebootAnswer->setObjectName(QStringLiteral("rebootAnswer"));
  SetAdminOnly(m_yes);
  LayOutNotice(*this, kIconApplication, texts, buttons, 420);
  SetUpgradeFlags(0);
}

// Can be called again at any time: each call rewrites the flag-dependent parts from the new value
// alone. Flags 3 give text 135, the note and answer 193; flags 2 give text 136, no note and again
// 193.
void CUpgradeNoticeDlg::SetUpgradeFlags(int flags) {
  m_flags = flags;
  const bool required = (flags & kUpgradeRequired) != 0;
  // Text 134 is the format and takes text 135 or 136 as its argument, so its placeholder must stay
  // a single %s.
  m_upgradeText->setText(QString::asprintf(QbString(134), QbString(required ? 135 : 136)));
  m_note->setVisible(required);
  // The same two texts label the buttons, so a new wording changes both places.
  m_rebootAnswer->setText(QbText((flags & kRebootRequired) ? 193 : 194));
}
