#include "tray/DialogParts.h"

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
