/*
 * Shows three radio buttons, each with a note, and turns the checked one into an install type.
 * Every click runs UpdateInstallType, which stores the value in m_installType, so the type can
 * still be read after the dialog has closed.
 */
#include "tray/CInstallTypeDlg.h"

#include <QLabel>
#include <QVBoxLayout>

#include "tray/CClientStartupThread.h"
#include "tray/DialogParts.h"

namespace {

// A choice and its note, indented below it.
void AddChoice(QVBoxLayout& layout, QRadioButton* radio, const char* note) {
  // The note takes the radio button's parent, so both belong to the dialog before the layout
  // places them.
  auto* text = new QLabel(QString::fromUtf8(note), radio->parentWidget());
  text->setWordWrap(true);
  text->setIndent(24);
  layout.addWidget(radio);
  layout.addWidget(text);
}

}  // namespace

CInstallTypeDlg::CInstallTypeDlg(QWidget* parent)
    : QDialog(parent),
      m_newInstall(new QRadioButton(QStringLiteral("New Installation"), this)),
      m_restore(new QRadioButton(QStringLiteral("Restore"), this)),
      m_moving(new QRadioButton(QStringLiteral("Moving Account"), this)) {
  setWindowTitle(QStringLiteral("Quillet Backup"));
  auto* prompt = new QLabel(QStringLiteral("Please select the reason for this installation of Quillet Backup:"), this);
  prompt->setWordWrap(true);
  m_newInstall->setObjectName(QStringLiteral("newInstallation"));
  m_restore->setObjectName(QStringLiteral("restore"));
  m_moving->setObjectName(QStringLiteral("moving"));
  SetBoldFont(*m_newInstall, {prompt, m_newInstall, m_restore, m_moving});

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(prompt);
  AddChoice(*layout, m_newInstall, "I am creating a new account or adding a new computer to an existing account.");
  AddChoice(*layout, m_restore, "I need to restore my data to this computer.");
  AddChoice(*layout, m_moving, "I am moving my Quillet Backup account to a different computer.");
  layout->addWidget(MakeButtonBox(*this, QDialogButtonBox::Ok));
  setMinimumWidth(420);

  // Checking a button in code emits no clicked signal, so UpdateInstallType does not run here;
  // m_installType already starts at 1, the value for a new installation. Code that checks another
  // button later has to call UpdateInstallType itself.
  m_newInstall->setChecked(true);
  for (QRadioButton* radio : {m_newInstall, m_restore, m_moving}) {
    QObject::connect(radio, &QRadioButton::clicked, this, [this] { UpdateInstallType(); });
  }
}

// With no button checked the stored type stays as it was.
void CInstallTypeDlg::UpdateInstallType() {
  if (m_newInstall->isChecked()) {
    m_installType = kInstallNew;
  } else if (m_restore->isChecked()) {
    m_installType = kInstallRestoring;
  } else if (m_moving->isChecked()) {
    m_installType = kInstallMoving;
  }
}
