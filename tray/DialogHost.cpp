#include "tray/DialogHost.h"

#include <QCoreApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QScreen>
#include <algorithm>

#include "tray/TrayStrings.h"

namespace {

bool g_quitting = false;

DialogHost::Script& CurrentScript() {
  static DialogHost::Script script;
  return script;
}

QString IconName(QMessageBox::Icon icon) {
  switch (icon) {
    case QMessageBox::Information: return QStringLiteral("Information");
    case QMessageBox::Warning: return QStringLiteral("Warning");
    case QMessageBox::Critical: return QStringLiteral("Error");
    case QMessageBox::Question: return QStringLiteral("Question");
    default: return QString();
  }
}

}  // namespace

int DialogHost::Exec(QDialog& dialog) {
  if (g_quitting) return QDialog::Rejected;
  // A copy: the script may open dialogs of its own, or be replaced while it runs.
  const Script script = CurrentScript();
  if (!script) return dialog.exec();
  dialog.setResult(0);
  dialog.setWindowModality(Qt::ApplicationModal);
  dialog.show();
  QCoreApplication::processEvents();
  script(dialog);
  if (dialog.isVisible()) dialog.reject();
  return dialog.result();
}

QMessageBox::StandardButton DialogHost::MessageBox(QWidget* parent, const QString& text, QMessageBox::Icon icon,
                                                   QMessageBox::StandardButtons buttons, const QString& whole) {
  QMessageBox box(icon, QbText(130), text, buttons, parent);
  box.setTextFormat(Qt::PlainText);
  for (QLabel* label : box.findChildren<QLabel*>()) {
    // The icon is a picture without text: give it a name a screen reader can say.
    if (label->text().isEmpty()) label->setAccessibleName(IconName(icon));
    if (whole.isEmpty() || label->text() != text) continue;
    const QScreen* screen = box.screen();
    const int widest = screen ? screen->availableGeometry().width() * 3 / 4 : 1000;
    // A width set here is all the box gives the label: as wide as its widest line, or a line
    // longer than whole would be cut off.
    const QFontMetrics metrics(label->font());
    int needed = metrics.horizontalAdvance(whole);
    for (const QString& line : text.split(QLatin1Char('\n'))) needed = std::max(needed, metrics.horizontalAdvance(line));
    label->setMinimumWidth(std::min(widest, needed + 2));
  }
  const int result = Exec(box);
  return buttons.testFlag(static_cast<QMessageBox::StandardButton>(result))
             ? static_cast<QMessageBox::StandardButton>(result)
             : QMessageBox::NoButton;
}

void DialogHost::QuitProgram(int code) {
  g_quitting = true;
  QCoreApplication::exit(code);
}

bool DialogHost::IsQuitting() { return g_quitting; }

void DialogHost::SetScript(Script script) { CurrentScript() = std::move(script); }

bool DialogHost::IsScripted() { return static_cast<bool>(CurrentScript()); }
