/*
 * Fills a combo box from a fixed table, so that a row's index is also its table index. The choice
 * lives in m_selected, which the constructor sets to the default and accept overwrites, so Cancel
 * leaves it alone. GetHours turns that index back into hours through the same table.
 */
#include "tray/CSuspendDlg.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>
#include <iterator>

#include "tray/DialogParts.h"
#include "tray/ServiceAdmin.h"
#include "tray/TrayResources.h"

namespace {

struct SuspendChoice {
  const char* text;
  int hours;
};

constexpr SuspendChoice kChoices[] = {{"1 hour", 1},   {"2 hours", 2},   {"4 hours", 4}, {"8 hours", 8},
                                      {"24 hours", 24}, {"48 hours", 48}, {"1 week", 168}};
// An index into kChoices, not hours: row 2 is "4 hours". It must follow that row if the table is
// reordered.
constexpr int kFirstChoice = 2;

}  // namespace

CSuspendDlg::CSuspendDlg(QWidget* parent) : QDialog(parent), m_hours(new QComboBox(this)), m_ok(nullptr) {
  setWindowTitle(QStringLiteral("Suspend Backup"));
  auto* explanation = new QLabel(
      QStringLiteral("Suspending Quillet Backup stops all backup operations for the time you choose. This may help "
                     "while you watch streaming video or use an Internet telephone service."),
      this);
  explanation->setWordWrap(true);

  auto* label = new QLabel(QStringLiteral("Suspend Quillet Backup for"), this);
  label->setBuddy(m_hours);
  for (const SuspendChoice& choice : kChoices) m_hours->addItem(QString::fromUtf8(choice.text));
  m_hours->setCurrentIndex(kFirstChoice);
  m_hours->setAccessibleName(QStringLiteral("Suspend Quillet Backup for"));
  m_hours->setObjectName(QStringLiteral("hours"));
  m_selected = kFirstChoice;

  auto* row = new QHBoxLayout;
  row->addWidget(label);
  row->addWidget(m_hours);
  row->addStretch();

  auto* texts = new QVBoxLayout;
  texts->addWidget(explanation);
  texts->addLayout(row);

  QDialogButtonBox* buttons = MakeButtonBox(*this, QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  m_ok = buttons->button(QDialogButtonBox::Ok);
  SetAdminOnly(m_ok);
  LayOutNotice(*this, kIconApplication, texts, buttons, 400);
}

// Index 6 gives 168; an index outside the table, such as the -1 of a combo box without a current
// item, gives 0.
int CSuspendDlg::GetHours() const {
  return m_selected >= 0 && m_selected < static_cast<int>(std::size(kChoices)) ? kChoices[m_selected].hours : 0;
}

// Stores the choice before QDialog::accept closes the dialog, so a caller woken by the close reads
// the new value.
void CSuspendDlg::accept() {
  m_selected = m_hours->currentIndex();
  QDialog::accept();
}
