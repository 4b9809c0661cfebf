#include "tray/DialogParts.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "tray/TrayResources.h"
#include "tray/TrayStrings.h"

void SetBoldFont(const QWidget& source, std::initializer_list<QWidget*> targets) {
  QFont bold = source.font();
  bold.setWeight(QFont::Bold);
  for (QWidget* target : targets) target->setFont(bold);
}

QLabel* MakeIconLabel(int iconId, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setPixmap(LoadQbIcon(iconId).pixmap(32, 32));
  label->setAccessibleName(QbText(130));
  label->setAlignment(Qt::AlignTop);
  return label;
}

QDialogButtonBox* MakeButtonBox(QDialog& dialog, QDialogButtonBox::StandardButtons buttons) {
  auto* box = new QDialogButtonBox(buttons, &dialog);
  QObject::connect(box, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(box, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  return box;
}

void LayOutNotice(QDialog& dialog, int iconId, QLayout* texts, QWidget* buttons, int minimumWidth) {
  auto* top = new QHBoxLayout;
  top->addWidget(MakeIconLabel(iconId, &dialog));
  top->addLayout(texts, 1);
  auto* layout = new QVBoxLayout(&dialog);
  layout->addLayout(top);
  if (buttons) layout->addWidget(buttons);
  dialog.setMinimumWidth(minimumWidth);
}
