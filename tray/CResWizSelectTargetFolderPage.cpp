/*
 * Turns the user's choice among three radio buttons into one target string, which the restore
 * request reads once the wizard finishes. The buttons steer two paths: a toggle greys or frees the
 * folder edit and Browse, and Finish computes the target from the button checked then. Browse
 * writes into the same edit a user types in, so a browsed folder passes through the same tests as
 * a typed one. An empty target stands for the original locations, so a refused folder must keep
 * the wizard open instead of leaving the target empty.
 */
#include "tray/CResWizSelectTargetFolderPage.h"

#include <unistd.h>

#include <QDir>
#include <cerrno>
#include <QGridLayout>
#include <QLabel>

#include "common/FileHelpers.h"
#include "platform/UserAccess.h"
#include "tray/CFolderDialog.h"
#include "tray/CResWizPropSheet.h"
#include "tray/DialogHost.h"
#include "tray/DialogParts.h"
#include "tray/TrayStrings.h"
#include "tray/UserFolders.h"

namespace {

// The folder typed, cleaned and with a trailing "/", when it is an absolute path without ".."
// that names an existing folder the user may open and write into; else "" with why: the user
// is told why the text typed cannot be taken.
std::string UsableFolder(const QString& typed, QString& why) {
  // The general text stays in place for the refusals below that set no reason of their own: an
  // empty edit, and an access error that is none of those named.
  why = QbText(122);
  const QString text = typed.trimmed();
  if (text.isEmpty()) return std::string();
  const QString browse = QStringLiteral(" or choose one with the Browse button.");
  if (!text.startsWith(QLatin1Char('/'))) {
    why = QStringLiteral("\"%1\" is not a full path. Type the folder's full path, starting with \"/\",").arg(text) + browse;
    return std::string();
  }
  // Compared part by part, so "/data/..old" passes and "/data/../old" is refused. This has to come
  // before cleanPath, which would fold the ".." away by text alone and could name another folder
  // than the system reaches through a symbolic link.
  for (const QString& part : text.split(QLatin1Char('/'))) {
    if (part == QStringLiteral("..")) {
      why = QStringLiteral("\"%1\" goes up with \"..\". Type the folder's full path without \"..\",").arg(text) + browse;
      return std::string();
    }
  }
  std::string folder = QDir::cleanPath(text).toStdString();
  const QString shown = QString::fromStdString(folder);
  const QString choose = QStringLiteral(" Choose a folder you may write to.");
  // Existence is asked first, apart from the rights, so that a missing folder, a closed parent and
  // a plain file each get their own explanation. EACCES here concerns a folder further up the
  // path, since F_OK asks for no right on the last one.
  const int reach = qb::platform::AccessError(folder, F_OK);
  if (reach == EACCES) {
    why = QStringLiteral("You may not open the folder \"%1\": a folder above it is closed to you.").arg(shown) + choose;
    return std::string();
  }
  if (reach == ENOENT || reach == ENOTDIR) {
    why = QStringLiteral("The folder \"%1\" does not exist. Create it first,").arg(shown) + browse;
    return std::string();
  }
  if (reach == 0 && !IsDirectoryLong(folder)) {
    why = QStringLiteral("\"%1\" is a file, not a folder. Choose a folder with the Browse button.").arg(shown);
    return std::string();
  }
  if (reach != 0) return std::string();
  if (qb::platform::AccessError(folder, R_OK | X_OK) != 0) {
    why = QStringLiteral("You may not open the folder \"%1\".").arg(shown) + choose;
    return std::string();
  }
  // Creating an entry in a folder takes the search right as well as the write right, hence both
  // flags. EROFS is told apart because changing permissions would not help there.
  if (const int write = qb::platform::AccessError(folder, W_OK | X_OK); write != 0) {
    why = write == EROFS ? QStringLiteral("The folder \"%1\" lies on a read-only disk.").arg(shown)
                         : QStringLiteral("You may not write into the folder \"%1\".").arg(shown);
    why += choose;
    return std::string();
  }
  AddTrailingBackslash(folder);
  return folder;
}

}  // namespace

// The radio buttons share this page as parent, so Qt keeps exactly one checked. In restore mode
// the original locations are preselected, otherwise the Desktop folder. That first choice is made
// before the signals are connected, which is why UpdateControls is called by hand at the end.
CResWizSelectTargetFolderPage::CResWizSelectTargetFolderPage(CResWizPropSheet& sheet, bool restoreMode)
    : m_sheet(sheet),
      m_desktop(new QRadioButton(QStringLiteral("Restore to a \"Restored Files\" folder on my Desktop"), this)),
      m_custom(new QRadioButton(QStringLiteral("Custom Folder"), this)),
      m_folder(new QLineEdit(this)),
      m_browse(new QPushButton(QStringLiteral("Browse..."), this)),
      m_original(new QRadioButton(QStringLiteral("Original File Location(s)"), this)) {
  setWindowTitle(QStringLiteral("Select Restore Location"));
  auto* heading =
      new QLabel(QStringLiteral("Please choose the location where you would like to store the restored files:"), this);
  heading->setWordWrap(true);
  SetBoldFont(*heading, {heading, m_desktop, m_custom, m_original});
  m_folder->setAccessibleName(QStringLiteral("Custom folder"));
  (restoreMode ? m_original : m_desktop)->setChecked(true);

  auto* layout = new QGridLayout(this);
  layout->addWidget(heading, 0, 0, 1, 3);
  layout->setRowMinimumHeight(1, 8);
  layout->addWidget(m_desktop, 2, 0, 1, 3);
  layout->addWidget(m_custom, 3, 0, 1, 3);
  // The empty first column indents the edit and Browse under the "Custom Folder" button, while the
  // buttons themselves span all three columns.
  layout->setColumnMinimumWidth(0, 24);
  layout->addWidget(m_folder, 4, 1);
  layout->addWidget(m_browse, 4, 2);
  layout->addWidget(m_original, 5, 0, 1, 3);
  layout->setRowStretch(6, 1);
  layout->setColumnStretch(1, 1);

  for (QRadioButton* radio : {m_desktop, m_custom, m_original}) {
    connect(radio, &QRadioButton::toggled, this, &CResWizSelectTargetFolderPage::UpdateControls);
  }
  connect(m_browse, &QPushButton::clicked, this, &CResWizSelectTargetFolderPage::OnBrowse);
  UpdateControls();
}

std::string CResWizSelectTargetFolderPage::RestoredFilesFolder() { return DesktopFolder() + QbString(119) + "/"; }

void CResWizSelectTargetFolderPage::OnSetActive() { m_sheet.SetWizardSize(CResWizPropSheet::kTargetPage, this); }

void CResWizSelectTargetFolderPage::UpdateControls() {
  const bool custom = m_custom->isChecked();
  m_folder->setEnabled(custom);
  m_browse->setEnabled(custom);
}

// A cancelled dialog changes neither the edit nor the target. The folder accepted here is not
// final: validatePage reads the edit again and tests what it finds.
void CResWizSelectTargetFolderPage::OnBrowse() {
  // The folder typed, when it is one, else the user's home.
  const QString typed = m_folder->text().trimmed();
  const QString start = !typed.isEmpty() && QFileInfo(typed).isDir() ? typed : QDir::homePath();
  CFolderDialog browser(QbText(120), start, this);
  if (browser.DoModal() != QDialog::Accepted) return;
  std::string folder = browser.GetFolderPath().toStdString();
  AddTrailingBackslash(folder);
  m_strTargetFolder = folder;
  m_folder->setText(QString::fromStdString(folder));
}

// A refused custom folder returns false before the target is touched, and QWizard then stays on
// this page with the text still there to correct.
bool CResWizSelectTargetFolderPage::validatePage() {
  if (m_desktop->isChecked()) {
    m_strTargetFolder = RestoredFilesFolder();
  } else if (m_custom->isChecked()) {
    QString why;
    const std::string folder = UsableFolder(m_folder->text(), why);
    if (folder.empty()) {
      DialogHost::MessageBox(this, why, QMessageBox::Warning);
      return false;
    }
    m_strTargetFolder = folder;
  } else {
    // Browse may have stored a folder before the user switched to the original locations; without
    // clearing it, the files would go there.
    m_strTargetFolder.clear();
  }
  return true;
}
