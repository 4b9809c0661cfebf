/*
 * Walks a widget tree depth first and collects a line for each control whose accessible name is
 * empty. Walk asks IsControl whether to stop at a widget or go on to its children, and NameOf what
 * assistive tools would be told. The walk only reads the widgets.
 */
#include "tray/AccessibleNames.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QAccessible>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QTabBar>
#include <QTextEdit>

namespace {

bool IsControl(const QWidget& widget) {
  // Labels are settled here: one with text counts as plain text and is passed over.
  if (auto* label = qobject_cast<const QLabel*>(&widget)) return label->text().isEmpty() && !label->pixmap().isNull();
  return qobject_cast<const QAbstractButton*>(&widget) || qobject_cast<const QComboBox*>(&widget) ||
         qobject_cast<const QLineEdit*>(&widget) || qobject_cast<const QTextEdit*>(&widget) ||
         qobject_cast<const QPlainTextEdit*>(&widget) || qobject_cast<const QAbstractSpinBox*>(&widget) ||
         qobject_cast<const QAbstractSlider*>(&widget) || qobject_cast<const QProgressBar*>(&widget) ||
         qobject_cast<const QAbstractItemView*>(&widget) || qobject_cast<const QTabBar*>(&widget);
}

QString NameOf(QWidget& widget) {
  // A combo box is judged by its set name alone, even when that is empty.
  if (!widget.accessibleName().isEmpty() || qobject_cast<QComboBox*>(&widget)) return widget.accessibleName();
  QAccessibleInterface* face = QAccessible::queryAccessibleInterface(&widget);
  // A widget without an accessibility interface, or with a name of blanks only, counts as unnamed.
  return face ? face->text(QAccessible::Name).trimmed() : QString();
}

void Walk(QWidget& widget, QStringList& missing) {
  if (IsControl(widget)) {
    if (NameOf(widget).isEmpty()) {
      missing << QStringLiteral("%1 \"%2\"").arg(QString::fromUtf8(widget.metaObject()->className()),
                                                 widget.objectName());
    }
    return;  // the parts of a control (scroll bars, headers, a combo box's list) are its own
  }
  // Direct children only, because Walk recurses itself: a full search would report deeper controls
  // repeatedly and reach the inner parts of controls.
  for (QWidget* child : widget.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) Walk(*child, missing);
}

}  // namespace

QStringList FindControlsWithoutAccessibleName(const QWidget& root) {
  QStringList missing;
  Walk(const_cast<QWidget&>(root), missing);
  return missing;
}
