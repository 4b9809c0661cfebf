// Runs the tray program's modal dialogs and message boxes. Every modal dialog of the program
// goes through Exec, so that tests can answer in place of a user: with a script installed,
// Exec shows the dialog application-modal, lets the work it queued at its start run (a
// dialog may close itself at once), hands it to the script, and rejects it when the script
// left it open. Without a script it is QDialog::exec. Either way a modal dialog is the
// program's active modal widget while it runs ("the main window is disabled").
// Once the program is ending (QuitProgram), every modal loop under way returns and Exec opens
// no dialog any more: it answers QDialog::Rejected at once, and callers that ask again until
// they get an answer stop asking (IsQuitting).
// GUI thread only.
#pragma once

#include <QDialog>
#include <QMessageBox>
#include <QString>
#include <functional>

class DialogHost {
 public:
  // Plays the user's part for one dialog: clicks, types, or leaves it open to be rejected.
  // Dialogs opened by the script's clicks come to the script in turn, nested.
  using Script = std::function<void(QDialog& dialog)>;

  // Runs dialog modally; its result (QDialog::Accepted, QDialog::Rejected, or the code the
  // dialog ended with).
  static int Exec(QDialog& dialog);

  // A message box titled "Quillet Backup" with text, icon and buttons, run through Exec; the
  // button chosen, or QMessageBox::NoButton when it was closed without one. The box is wide
  // enough to show whole (a line of text, such as an address) and every other line of text
  // unbroken, up to the screen's width.
  static QMessageBox::StandardButton MessageBox(QWidget* parent, const QString& text, QMessageBox::Icon icon,
                                                QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                                const QString& whole = QString());

  // Ends the program's event loops, the modal ones under way included, with code.
  static void QuitProgram(int code);
  // True once QuitProgram was called.
  static bool IsQuitting();

  // Tests: answer every dialog with script from now on; an empty script restores exec.
  static void SetScript(Script script);
  static bool IsScripted();
};
