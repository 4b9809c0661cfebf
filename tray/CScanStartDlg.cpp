/*
 * Asks one question with two radio buttons, each with a picture and an explanation, and keeps the
 * answer as a number. The constructor lays out the widgets and checks the first button, a click on
 * either button refreshes m_choice through UpdateChoice, and OK refreshes it once more before it
 * accepts the dialog. As reject does nothing and the close event is ignored, a caller can read
 * GetChoice afterwards without looking at the dialog's result.
 */
#include "tray/CScanStartDlg.h"

#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QStyle>
#include <QVBoxLayout>

#include "tray/DialogParts.h"

namespace {

constexpr int kIconSize = 32;

QLabel* MakeChoiceIcon(QStyle::StandardPixmap picture, const QString& name, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setPixmap(parent->style()->standardIcon(picture).pixmap(kIconSize, kIconSize));
  label->setAccessibleName(name);
  label->setAlignment(Qt::AlignTop);
  return label;
}

QLabel* MakeText(const char* text, QWidget* parent) {
  auto* label = new QLabel(QString::fromUtf8(text), parent);
  label->setWordWrap(true);
  return label;
}

}  // namespace

CScanStartDlg::CScanStartDlg(QWidget* parent)
    : QDialog(parent),
      m_commonFiles(new QRadioButton(QStringLiteral("Include common files (recommended)"), this)),
      m_onlySelected(new QRadioButton(QStringLiteral("Only what I select"), this)) {
  setWindowTitle(QStringLiteral("What to Back Up"));
  auto* prompt = new QLabel(QStringLiteral("Please choose which items you would like to start backing up:"), this);
  QLabel* note = MakeText(
      "Files in any other folder are NOT backed up unless you select that folder yourself.",
      this);
  note->setObjectName(QStringLiteral("note"));
  m_commonFiles->setObjectName(QStringLiteral("commonFiles"));
  m_onlySelected->setObjectName(QStringLiteral("onlySelected"));
  SetBoldFont(*m_commonFiles, {prompt, m_commonFiles, m_onlySelected, note});

  auto* choices = new QGridLayout;
  choices->setColumnStretch(1, 1);
  // The picture spans rows 0 to 2, beside the radio button, its explanation and the note; the
  // second picture spans rows 3 and 4 likewise. A row added to a group needs a larger span and
  // moves the rows below it.
  choices->addWidget(MakeChoiceIcon(QStyle::SP_DriveHDIcon, QStringLiteral("Common files"), this), 0, 0, 3, 1);
  choices->addWidget(m_commonFiles, 0, 1);
  choices->addWidget(MakeText("Let Quillet Backup search this computer's disks and back up the files in every "
                              "user's Desktop, Documents, Music, Pictures and Videos folders.",
                              this),
                     1, 1);
  choices->addWidget(note, 2, 1);
  choices->addWidget(MakeChoiceIcon(QStyle::SP_DirOpenIcon, QStringLiteral("Only what I select"), this), 3, 0, 2, 1);
  choices->addWidget(m_onlySelected, 3, 1);
  choices->addWidget(MakeText("Only the folders and files I choose are backed up. To choose a folder, right-click it "
                              "in the file manager and choose \"Back up this folder\" from the Quillet Backup menu.",
                              this),
                     4, 1);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
  QObject::connect(buttons, &QDialogButtonBox::accepted, this, [this] { OnBnClickedOk(); });

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(prompt);
  layout->addLayout(choices);
  layout->addWidget(buttons);
  setMinimumWidth(480);

  // Both buttons have the dialog as parent, so Qt makes them exclusive and checking one unchecks
  // the other. This start state agrees with m_choice, which begins as 1.
  m_commonFiles->setChecked(true);
  for (QRadioButton* radio : {m_commonFiles, m_onlySelected}) {
    QObject::connect(radio, &QRadioButton::clicked, this, [this] { UpdateChoice(); });
  }
}

void CScanStartDlg::UpdateChoice() { m_choice = m_commonFiles->isChecked() ? 1 : 0; }

// Reads the buttons again before accepting, so the result matches what is checked even when no
// click was signalled.
void CScanStartDlg::OnBnClickedOk() {
  UpdateChoice();
  accept();
}

void CScanStartDlg::closeEvent(QCloseEvent* event) { event->ignore(); }
