// The folder browser of the restore wizard: the user picks an existing folder, shown as a
// modal folder dialog through the dialog host. GUI thread only.
#pragma once

#include <QString>
#include <QWidget>

class CFolderDialog {
 public:
  // Returned by DoModal when the chosen item is no folder of the file system.
  static constexpr int kNoPath = -1;

  // initialFolder is selected when the browser opens (none when empty).
  CFolderDialog(const QString& title, const QString& initialFolder, QWidget* parent);

  // QDialog::Accepted with a folder, QDialog::Rejected when the user cancelled, kNoPath.
  int DoModal();
  // The chosen folder (without a trailing "/" unless it is "/").
  const QString& GetFolderPath() const { return m_path; }

 private:
  QString m_title;
  QString m_initialFolder;
  QWidget* m_parent;
  QString m_path;
};
