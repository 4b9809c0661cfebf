/*
 * Puts a bold headline and a wrapped text in one column and passes it with the icon and the
 * buttons to the shared notice layout. The class keeps no state, so a caller learns the answer
 * from the dialog result alone.
 */
#include "tray/CFinishedRestoringDlg.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "tray/DialogParts.h"
#include "tray/TrayResources.h"
#include "tray/TrayStrings.h"

CFinishedRestoringDlg::CFinishedRestoringDlg(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Finished Restoring Files"));
  auto* headline = new QLabel(QStringLiteral("Finished Restoring?"), this);
  SetBoldFont(*headline, {headline});
  auto* text = new QLabel(QStringLiteral("Click 'Done' to leave Restore Mode and return to automatic backup. Any files "
                                         "you have not restored will remain available for 30 days.\n\n"
                                         "Click 'Cancel' to return to the Restore Wizard."),
                          this);
  text->setWordWrap(true);
  auto* texts = new QVBoxLayout;
  texts->addWidget(headline);
  texts->addWidget(text);

  QDialogButtonBox* buttons = MakeButtonBox(*this);
  // The role, not the label, makes the box emit accepted() for this button; the standard Cancel
  // button emits rejected().
  buttons->addButton(QbText(153), QDialogButtonBox::AcceptRole);
  buttons->addButton(QDialogButtonBox::Cancel);
  LayOutNotice(*this, kIconApplication, texts, buttons, 380);
}
