/*
 * Wraps Qt's file dialog, set to show and accept directories only, and keeps the first selected
 * path for the caller to fetch after DoModal.
 */
#include "tray/CFolderDialog.h"

#include <QFileDialog>

#include "tray/DialogHost.h"

CFolderDialog::CFolderDialog(const QString& title, const QString& initialFolder, QWidget* parent)
    : m_title(title), m_initialFolder(initialFolder), m_parent(parent) {}

int CFolderDialog::DoModal() {
  QFileDialog browser(m_parent, m_title);
  browser.setFileMode(QFileDialog::Directory);
  browser.setOption(QFileDialog::ShowDirsOnly);
  browser.setAcceptMode(QFileDialog::AcceptOpen);
  if (!m_initialFolder.isEmpty()) browser.setDirectory(m_initialFolder);
  // Cancelling, like an empty selection below, returns before m_path is assigned, so a path from
  // an earlier run stays.
  if (DialogHost::Exec(browser) != QDialog::Accepted) return QDialog::Rejected;
  const QStringList chosen = browser.selectedFiles();
  if (chosen.isEmpty() || chosen.front().isEmpty()) return kNoPath;
  m_path = chosen.front();
  return QDialog::Accepted;
}
