/*
 * Builds a fixed notice of a headline, a reason and three steps, then hands the text column to the
 * shared notice layout with an icon and an OK button.
 */
#include "tray/CRestoreModeNoticeDlg.h"

#include <QLabel>
#include <QVBoxLayout>

#include "tray/DialogParts.h"
#include "tray/TrayResources.h"

CRestoreModeNoticeDlg::CRestoreModeNoticeDlg(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Quillet Backup Restore Mode"));
  auto* headline = new QLabel(QStringLiteral("Quillet Backup is in Restore Mode."), this);
  auto* why = new QLabel(QStringLiteral("Quillet Backup started in Restore Mode because your files are being restored "
                                        "to a new PC. To finish:"),
                         this);
  auto* step1 = new QLabel(QStringLiteral("1) Use the Restore Wizard to restore your files."), this);
  auto* step2 = new QLabel(QStringLiteral("2) Any files you choose not to restore will remain available for 30 days."), this);
  auto* step3 = new QLabel(QStringLiteral("3) When you are finished, select \"Done Restoring\" to return to automatic "
                                          "backup."),
                           this);
  SetBoldFont(*headline, {headline, step1, step2, step3});
  auto* texts = new QVBoxLayout;
  texts->addWidget(headline);
  // The headline is already in the column and stays on one line; the longer texts wrap to the
  // dialog's width, so a larger font makes the notice taller and cuts nothing off.
  for (QLabel* label : {why, step1, step2, step3}) {
    label->setWordWrap(true);
    texts->addWidget(label);
  }
  LayOutNotice(*this, kIconApplication, texts, MakeButtonBox(*this, QDialogButtonBox::Ok), 420);
}
